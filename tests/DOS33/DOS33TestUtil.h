/*
 * Helpers for the DOS 3.3 tests: volumes made in memory with the library's own writer, opened fresh
 * from their bytes, files written in one piece, and a SHA-256 for comparing with other tools' hashes.
 */
#ifndef KORVANE_TESTS_DOS33_TESTUTIL_H
#define KORVANE_TESTS_DOS33_TESTUTIL_H

#include "DiskImgDetail.h"
#include "Forks.h"
#include "Patterns.h"
#include "HostFiles.h"
#include "Sha256.h"
#include "Volumes.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <unistd.h>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dos33test {

using namespace DiskImgLib;

constexpr int kSct = 256;

/* Byte offset of a sector in an image stored in DOS order (the file-system order of DOS). */
inline size_t Offset(int track, int sector, int spt = 16)
{
    return ((size_t) track * spt + sector) * kSct;
}

/* A fresh folder named for this suite, removed with its contents at the end of the test. */
struct TempDir : testcommon::TempDir { TempDir() : testcommon::TempDir("korvane-dos33") {} };

/* An image and its volume, opened from a byte buffer; the buffer must outlive it. */
class Volume : public testcommon::ImageVolume {
public:
    /* Opens and analyses the buffer; Initialize runs only when the analysis found DOS. */
    DIError Open(std::vector<uint8_t>& bytes, bool readOnly = false,
                 DiskFS::InitMode mode = DiskFS::kInitModeFull)
    {
        DIError dierr = OpenImageOn(bytes, readOnly);
        if (dierr != kDIErrNone)
            return dierr;
        if (fImg->GetFSFormat() != DiskImg::kFormatDOS33 && fImg->GetFSFormat() != DiskImg::kFormatDOS32)
            return kDIErrFilesystemNotFound;
        fFS.reset(fImg->OpenAppropriateDiskFS(false));
        if (fFS == nullptr)
            return kDIErrUnsupportedFSFmt;
        return fFS->Initialize(fImg.get(), mode);
    }

    DIError OpenPath(const std::string& path, bool readOnly = true)
    {
        DIError dierr = OpenImageAt(path, readOnly);
        if (dierr != kDIErrNone)
            return dierr;
        fFS.reset(fImg->OpenAppropriateDiskFS(false));
        if (fFS == nullptr)
            return kDIErrFilesystemNotFound;
        return fFS->Initialize(fImg.get(), DiskFS::kInitModeFull);
    }

    DiskFSDOS33* FS() const { return static_cast<DiskFSDOS33*>(fFS.get()); }
    A2FileDOS* File(const char* name) const { return static_cast<A2FileDOS*>(fFS->GetFileByName(name)); }

    long FreeSectors() const
    {
        long total = 0, freeUnits = 0;
        int unit = 0;
        EXPECT_EQ(fFS->GetFreeSpaceCount(&total, &freeUnits, &unit), kDIErrNone);
        return freeUnits;
    }

    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (A2File* p = fFS->GetNextFile(nullptr); p != nullptr; p = fFS->GetNextFile(p))
            names.push_back(p->GetFileName());
        return names;
    }
};

/* A blank image of the given geometry, formatted by the library; "DOS" asks for the system tracks. */
inline std::vector<uint8_t> MakeFormatted(long numTracks = 35, int numSect = 16, const char* volName = nullptr,
                                          int volNum = DiskImg::kVolumeNumNotSet)
{
    std::vector<uint8_t> bytes((size_t) numTracks * numSect * kSct, 0);
    DiskImg img;
    EXPECT_EQ(img.OpenImageFromBufferRW(bytes.data(), (long) bytes.size()), kDIErrNone);
    EXPECT_EQ(img.AnalyzeImage(), kDIErrNone);
    EXPECT_EQ(img.GetNumSectPerTrack(), numSect);
    EXPECT_EQ(img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericDOSOrd,
                                 DiskImg::kSectorOrderDOS),
              kDIErrNone);
    if (volNum != DiskImg::kVolumeNumNotSet)
        img.SetDOSVolumeNum(volNum);
    EXPECT_EQ(img.FormatImage(numSect == 13 ? DiskImg::kFormatDOS32 : DiskImg::kFormatDOS33, volName), kDIErrNone);
    EXPECT_EQ(img.CloseImage(), kDIErrNone);
    return bytes;
}

/* Creates a file and writes its whole contents: the calling order every writer uses. */
inline DIError AddFile(DiskFS* pFS, const char* name, uint32_t fileType, uint32_t auxType,
                       const std::vector<uint8_t>& data, A2File** ppFile = nullptr, uint32_t access = 0xc3)
{
    DiskFS::CreateParms parms = {};
    parms.pathName = name;
    parms.fssep = '\0';
    parms.storageType = DiskFSDOS33::kStorageSeedling;
    parms.fileType = fileType;
    parms.auxType = auxType;
    parms.access = access;
    A2File* pFile = nullptr;
    DIError dierr = pFS->CreateFile(&parms, &pFile);
    if (dierr != kDIErrNone)
        return dierr;
    if (ppFile != nullptr)
        *ppFile = pFile;
    return testcommon::WriteFork(pFile, data);
}

/* The whole data fork. */
inline std::vector<uint8_t> ReadAll(A2File* pFile, DIError* pErr = nullptr)
{
    std::vector<uint8_t> data((size_t) std::max<di_off_t>(0, pFile->GetDataLength()));
    A2FileDescr* pOpen = nullptr;
    DIError dierr = pFile->Open(&pOpen, true);
    if (dierr == kDIErrNone) {
        size_t actual = 0;
        dierr = pOpen->Read(data.data(), data.size(), &actual);
        if (dierr == kDIErrNone && actual != data.size())
            dierr = kDIErrReadFailed;
        pOpen->Close();
    }
    if (pErr != nullptr)
        *pErr = dierr;
    else
        EXPECT_EQ(dierr, kDIErrNone) << pFile->GetPathName();
    return data;
}

/* Data sector idx of a file, as its open descriptor reports it. */
inline std::pair<int, int> DataSector(A2File* pFile, long idx)
{
    A2FileDescr* pOpen = nullptr;
    long track = -1, sector = -1;
    if (pFile->Open(&pOpen, true) == kDIErrNone) {
        pOpen->GetStorage(idx, &track, &sector);
        pOpen->Close();
    }
    return { (int) track, (int) sector };
}

/* Bytes that are never zero, so text lengths survive a reread. */
inline std::vector<uint8_t> Pattern(size_t len, unsigned seed = 1)
{
    return testcommon::LcgBytes(len, seed, 1, 0x01);
}

using testcommon::Sha256;

}  // namespace dos33test

#endif
