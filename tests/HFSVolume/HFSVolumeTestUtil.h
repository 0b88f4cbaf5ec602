/*
 * Helpers for the HFS volume tests: volumes formatted in memory by the library's own writer, opened
 * fresh from their bytes, files written in one piece and read back, and the independent checker run
 * over the image's bytes.
 */
#ifndef KORVANE_TESTS_HFSVOLUME_TESTUTIL_H
#define KORVANE_TESTS_HFSVOLUME_TESTUTIL_H

#include "DiskImgDetail.h"
#include "Forks.h"
#include "HFSCheck.h"
#include "Patterns.h"
#include "Volumes.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hfsvoltest {

using namespace DiskImgLib;

constexpr int kBlk = 512;
constexpr int kFile = A2FileProDOS::kStorageSeedling;
constexpr int kFileRsrc = A2FileProDOS::kStorageExtended;
constexpr int kDir = A2FileProDOS::kStorageDirectory;

/* Four characters as a big-endian code. */
constexpr uint32_t Code(const char (&s)[5])
{
    return (uint32_t) (uint8_t) s[0] << 24 | (uint32_t) (uint8_t) s[1] << 16 | (uint32_t) (uint8_t) s[2] << 8 |
           (uint32_t) (uint8_t) s[3];
}

/* An image and its HFS volume, opened from a byte buffer that must outlive it. */
class Volume : public testcommon::ImageVolume {
public:
    ~Volume() { Close(); }

    DIError Open(std::vector<uint8_t>& bytes, bool readOnly = false, DiskFS::InitMode mode = DiskFS::kInitModeFull)
    {
        Close();
        DIError dierr = OpenImageOn(bytes, readOnly);
        if (dierr != kDIErrNone)
            return dierr;
        return Attach(mode);
    }

    DIError OpenPath(const std::string& path, bool readOnly)
    {
        Close();
        DIError dierr = OpenImageAt(path, readOnly);
        if (dierr != kDIErrNone)
            return dierr;
        return Attach(DiskFS::kInitModeFull);
    }

    /* The volume goes first, then the image: the library volume is closed while its blocks exist. */
    void Close()
    {
        fFS.reset();
        if (fImg != nullptr && fMounted) {
            EXPECT_EQ(fImg->CloseImage(), kDIErrNone);
        }
        fImg.reset();
        fMounted = false;
    }

    DiskFSHFS* FS() const { return static_cast<DiskFSHFS*>(fFS.get()); }
    A2FileHFS* File(const char* path) const
    {
        return static_cast<A2FileHFS*>(fFS->GetFileByName(path, DiskFSHFS::CompareMacFileNames));
    }
    std::string Notes() const
    {
        const char* notes = fImg->GetNotes();
        return notes != nullptr ? notes : "";
    }

    long FreeBlocks() const { return testcommon::FreeBlocks(fFS.get()); }

    /* Every entry's path below the volume directory, in list order. */
    std::vector<std::string> Paths() const
    {
        std::vector<std::string> paths;
        for (A2File* p = fFS->GetNextFile(nullptr); p != nullptr; p = fFS->GetNextFile(p)) {
            if (!p->IsVolumeDirectory())
                paths.push_back(p->GetPathName());
        }
        return paths;
    }

private:
    DIError Attach(DiskFS::InitMode mode)
    {
        if (fImg->GetFSFormat() != DiskImg::kFormatMacHFS)
            return kDIErrFilesystemNotFound;
        fFS.reset(fImg->OpenAppropriateDiskFS(false));
        if (fFS == nullptr)
            return kDIErrUnsupportedFSFmt;
        fFS->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
        DIError dierr = fFS->Initialize(fImg.get(), mode);
        fMounted = dierr == kDIErrNone;
        return dierr;
    }

    bool fMounted = false;
};

/* Formats bytes (already sized) as HFS through DiskImg::FormatImage. */
inline DIError FormatBytes(std::vector<uint8_t>& bytes, const char* volName)
{
    DiskImg img;
    DIError dierr = img.OpenImageFromBufferRW(bytes.data(), (long) bytes.size());
    if (dierr == kDIErrNone)
        dierr = img.AnalyzeImage();
    if (dierr == kDIErrNone)
        dierr = img.OverrideFormat(DiskImg::kPhysicalFormatSectors, DiskImg::kFormatGenericProDOSOrd,
                                   DiskImg::kSectorOrderProDOS);
    if (dierr == kDIErrNone)
        dierr = img.FormatImage(DiskImg::kFormatMacHFS, volName);
    EXPECT_EQ(img.CloseImage(), kDIErrNone);
    return dierr;
}

/* A blank HFS volume of numBlocks blocks, formatted by the library. */
inline std::vector<uint8_t> MakeFormatted(long numBlocks = 1600, const char* volName = "Test Volume")
{
    std::vector<uint8_t> bytes((size_t) numBlocks * kBlk, 0);
    EXPECT_EQ(FormatBytes(bytes, volName), kDIErrNone);
    return bytes;
}

inline DIError Create(DiskFS* pFS, const char* path, int storageType = kFile, uint32_t fileType = 0x06,
                      uint32_t auxType = 0, A2File** ppFile = nullptr, time_t when = 0, uint32_t access = 0xC3,
                      char fssep = ':')
{
    DiskFS::CreateParms parms = {};
    parms.pathName = path;
    parms.fssep = fssep;
    parms.storageType = storageType;
    parms.fileType = fileType;
    parms.auxType = auxType;
    parms.access = access;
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
inline DIError AddFile(DiskFS* pFS, const char* path, const std::vector<uint8_t>& data,
                       const std::vector<uint8_t>* pRsrc = nullptr, A2File** ppFile = nullptr,
                       uint32_t fileType = 0x06, uint32_t auxType = 0, time_t when = 0)
{
    A2File* pFile = nullptr;
    DIError dierr = Create(pFS, path, pRsrc != nullptr ? kFileRsrc : kFile, fileType, auxType, &pFile, when);
    if (dierr != kDIErrNone)
        return dierr;
    if (ppFile != nullptr)
        *ppFile = pFile;
    return WriteForks(pFile, data, pRsrc);
}

using testcommon::ReadFork;

/*
 * Bytes with the high bit set: an 800 KB volume's file data can lie where a CP/M directory would, and
 * bytes like these never read as CP/M directory entries.
 */
inline std::vector<uint8_t> Pattern(size_t len, unsigned seed = 1)
{
    return testcommon::LcgBytes(len, seed, 7, 0x80);
}

/* The independent checker over the image's bytes. */
#define EXPECT_HFS_CONSISTENT(bytes)                                            \
    do {                                                                         \
        const HFSCheck::Report report_ = HFSCheck::Check(bytes);                 \
        EXPECT_TRUE(report_.ok()) << report_.Text();                             \
    } while (0)

}  // namespace hfsvoltest

#endif  // KORVANE_TESTS_HFSVOLUME_TESTUTIL_H
