/*
 * Helpers for the ProDOS tests: volumes formatted in memory by the library's own writer, opened
 * fresh from their bytes, files written in one piece, raw block access for damaging an image on
 * purpose, and a SHA-256 for comparing with other tools' checksums.
 */
#ifndef KORVANE_TESTS_PRODOS_TESTUTIL_H
#define KORVANE_TESTS_PRODOS_TESTUTIL_H

#include "DiskImgDetail.h"
#include "Forks.h"
#include "Fixtures.h"
#include "Patterns.h"
#include "HostFiles.h"
#include "Sha256.h"
#include "Volumes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace prodostest {

using namespace DiskImgLib;

constexpr int kBlk = 512;

using testcommon::FixturePath;

using testcommon::ReadHostFile;

/* Block n of an image stored in ProDOS order. */
inline uint8_t* Block(std::vector<uint8_t>& bytes, long block)
{
    return bytes.data() + block * kBlk;
}

/* An image and its volume, opened from a byte buffer that must outlive it. */
class Volume : public testcommon::ImageVolume {
public:
    DIError Open(std::vector<uint8_t>& bytes, bool readOnly = false, DiskFS::InitMode mode = DiskFS::kInitModeFull,
                 DiskFS::SubVolumeScanMode scan = DiskFS::kSubVolScanOff)
    {
        DIError dierr = OpenImageOn(bytes, readOnly);
        if (dierr != kDIErrNone)
            return dierr;
        return Attach(mode, scan);
    }

    DIError OpenPath(const std::string& path, bool readOnly = true)
    {
        DIError dierr = OpenImageAt(path, readOnly);
        if (dierr != kDIErrNone)
            return dierr;
        return Attach(DiskFS::kInitModeFull, DiskFS::kSubVolScanFull);
    }

    DiskFSProDOS* FS() const { return static_cast<DiskFSProDOS*>(fFS.get()); }
    A2FileProDOS* File(const char* path) const
    {
        return static_cast<A2FileProDOS*>(fFS->GetFileByName(path));
    }
    std::string Notes() const { return fImg->GetNotes(); }

    long FreeBlocks() const { return testcommon::FreeBlocks(fFS.get()); }

    std::vector<std::string> Paths() const { return testcommon::FileNames(fFS.get()); }

private:
    DIError Attach(DiskFS::InitMode mode, DiskFS::SubVolumeScanMode scan)
    {
        if (fImg->GetFSFormat() != DiskImg::kFormatProDOS)
            return kDIErrFilesystemNotFound;
        fFS.reset(fImg->OpenAppropriateDiskFS(false));
        if (fFS == nullptr)
            return kDIErrUnsupportedFSFmt;
        fFS->SetSubVolumeScanMode(scan);
        return fFS->Initialize(fImg.get(), mode);
    }
};

/* A blank image of numBlocks blocks in ProDOS order, formatted by the library. */
inline std::vector<uint8_t> MakeFormatted(long numBlocks = 280, const char* volName = "TEST.VOL",
                                          bool allowLowerCase = true)
{
    std::vector<uint8_t> bytes((size_t) numBlocks * kBlk, 0);
    DiskImg img;
    EXPECT_EQ(img.OpenImageFromBufferRW(bytes.data(), (long) bytes.size()), kDIErrNone);
    EXPECT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericProDOSOrd,
                                 DiskImg::kSectorOrderProDOS),
              kDIErrNone);
    if (allowLowerCase) {
        EXPECT_EQ(img.FormatImage(DiskImg::kFormatProDOS, volName), kDIErrNone);
    } else {
        DiskFSProDOS fs;
        fs.SetParameter(DiskFS::kParmProDOSAllowLowerCase, 0);
        EXPECT_EQ(fs.Format(&img, volName), kDIErrNone);
    }
    EXPECT_EQ(img.CloseImage(), kDIErrNone);
    return bytes;
}

inline DIError Create(DiskFS* pFS, const char* path, int storageType, uint32_t fileType = 0x06,
                      uint32_t auxType = 0, A2File** ppFile = nullptr, time_t when = 0)
{
    DiskFS::CreateParms parms = {};
    parms.pathName = path;
    parms.fssep = ':';
    parms.storageType = storageType;
    parms.fileType = fileType;
    parms.auxType = auxType;
    parms.access = storageType == A2FileProDOS::kStorageDirectory ? 0xe3 : 0xc3;
    parms.createWhen = parms.modWhen = when;
    A2File* pFile = nullptr;
    DIError dierr = pFS->CreateFile(&parms, &pFile);
    if (ppFile != nullptr)
        *ppFile = pFile;
    return dierr;
}

using testcommon::WriteFork;
using testcommon::WriteForks;

/* Creates a file and writes its data fork (and resource fork, when given). */
inline DIError AddFile(DiskFS* pFS, const char* path, const std::vector<uint8_t>& data, uint32_t fileType = 0x06,
                       uint32_t auxType = 0, const std::vector<uint8_t>* pRsrc = nullptr, A2File** ppFile = nullptr)
{
    A2File* pFile = nullptr;
    DIError dierr = Create(pFS, path, pRsrc != nullptr ? A2FileProDOS::kStorageExtended
                                                       : A2FileProDOS::kStorageSeedling,
                           fileType, auxType, &pFile);
    if (dierr != kDIErrNone)
        return dierr;
    if (ppFile != nullptr)
        *ppFile = pFile;
    return WriteForks(pFile, data, pRsrc);
}

using testcommon::ReadFork;

/* Bytes that are never zero, so no block is left out as sparse. */
inline std::vector<uint8_t> Pattern(size_t len, unsigned seed = 1)
{
    return testcommon::LcgBytes(len, seed, 7, 0x01);
}

/* Checks the bitmap against the usage map of a freshly opened volume: every block is either free
 * in both, or marked used and owned. */
inline void ExpectBitmapMatchesUsage(const Volume& vol)
{
    const DiskFS::VolumeUsage* pUsage = vol.FS()->GetVolumeUsage();
    long orphan = 0, unmarked = 0, conflicts = 0;
    for (long b = 0; b < pUsage->GetTotalChunks(); b++) {
        DiskFS::VolumeUsage::ChunkState cs;
        ASSERT_EQ(pUsage->GetChunkState(b, &cs), kDIErrNone);
        if (cs.isMarkedUsed && !cs.isUsed)
            orphan++;
        if (cs.isUsed && !cs.isMarkedUsed)
            unmarked++;
        if (cs.isUsed && cs.purpose == DiskFS::VolumeUsage::kPurposeConflict)
            conflicts++;
    }
    EXPECT_EQ(orphan, 0);
    EXPECT_EQ(unmarked, 0);
    EXPECT_EQ(conflicts, 0);
    EXPECT_EQ(pUsage->GetActualFreeChunks(), vol.FreeBlocks());
}

using testcommon::Sha256;

}  // namespace prodostest

#endif  // KORVANE_TESTS_PRODOS_TESTUTIL_H
