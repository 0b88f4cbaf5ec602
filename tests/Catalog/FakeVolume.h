/*
 * FakeVolume.h: a volume held in memory, for the record cases no real file system writes: empty
 * names, 256-byte allocation units, odd unit sizes and a failing free-space count.
 */
#ifndef KORVANE_TESTS_FAKEVOLUME_H
#define KORVANE_TESTS_FAKEVOLUME_H

#include "DiskImg.h"

#include <string>

namespace testimages {

// Supplies a volume and its files from plain values, with no image bytes read, so a test can state
// exactly what a catalog reader will see. Add builds each FakeFile with the volume's own separator
// and puts it on the list kept by the DiskFS base class. The getters answer from constructor
// arguments or fixed constants, and a file's forks can't be opened. Free-space figures start at
// zero with 512-byte units and change through SetFreeSpace, which must run before the query meant
// to see them.
class FakeFile : public DiskImgLib::A2File {
public:
    FakeFile(DiskImgLib::DiskFS* pDiskFS, const std::string& path, char fssep, bool isDir, bool isVolumeDir,
             DiskImgLib::di_off_t dataLen, DiskImgLib::di_off_t rsrcLen)
        : A2File(pDiskFS), fPath(path), fFssep(fssep), fIsDir(isDir), fIsVolumeDir(isVolumeDir), fDataLen(dataLen),
          fRsrcLen(rsrcLen)
    {}

    const char* GetFileName() const override
    {
        // A '\0' separator means the path has no components, so the whole path is the name.
        // Otherwise the name starts after the last separator: "A:B" with ':' gives "B", and "A:"
        // gives an empty name. The result points into fPath and lives no longer than this object.
        const size_t pos = fFssep == '\0' ? std::string::npos : fPath.rfind(fFssep);
        return fPath.c_str() + (pos == std::string::npos ? 0 : pos + 1);
    }
    const char* GetPathName() const override { return fPath.c_str(); }
    char GetFssep() const override { return fFssep; }
    uint32_t GetFileType() const override { return fIsDir ? 0x0F : 0x04; }
    uint32_t GetAuxType() const override { return 0x1234; }
    uint32_t GetAccess() const override { return 0xC3; }
    time_t GetCreateWhen() const override { return 1000; }
    time_t GetModWhen() const override { return 2000; }
    DiskImgLib::di_off_t GetDataLength() const override { return fDataLen; }
    DiskImgLib::di_off_t GetDataSparseLength() const override { return fDataLen / 2; }
    DiskImgLib::di_off_t GetRsrcLength() const override { return fRsrcLen; }
    // A negative length stands for no resource fork. It needs its own case because -1 / 2 is 0 in
    // C++, which would turn a missing fork into an empty one.
    DiskImgLib::di_off_t GetRsrcSparseLength() const override { return fRsrcLen < 0 ? -1 : fRsrcLen / 2; }
    bool IsDirectory() const override { return fIsDir; }
    bool IsVolumeDirectory() const override { return fIsVolumeDir; }
    DiskImgLib::DIError Open(DiskImgLib::A2FileDescr**, bool, bool) override { return DiskImgLib::kDIErrNotSupported; }
    void CloseDescr(DiskImgLib::A2FileDescr*) override {}
    bool IsFileOpen() const override { return false; }
    void Dump() const override {}

private:
    std::string fPath;
    char fFssep;
    bool fIsDir, fIsVolumeDir;
    DiskImgLib::di_off_t fDataLen, fRsrcLen;
};

class FakeVolume : public DiskImgLib::DiskFS {
public:
    explicit FakeVolume(char fssep = ':') : fFssep(fssep) {}

    // The path is stored as given: parents are not created or checked, and an empty path is
    // accepted. By default the entry is a 10-byte file without a resource fork.
    FakeFile* Add(const std::string& path, bool isDir = false, DiskImgLib::di_off_t dataLen = 10,
                  DiskImgLib::di_off_t rsrcLen = -1, bool isVolumeDir = false)
    {
        auto* pFile = new FakeFile(this, path, fFssep, isDir, isVolumeDir, dataLen, rsrcLen);
        AddFileToList(pFile);
        return pFile;
    }
    void SetFreeSpace(long total, long free, int unitSize, DiskImgLib::DIError err = DiskImgLib::kDIErrNone)
    {
        fTotal = total;
        fFree = free;
        fUnitSize = unitSize;
        fFreeErr = err;
    }

    DiskImgLib::DIError Initialize(DiskImgLib::DiskImg* pImg, InitMode) override
    {
        SetDiskImg(pImg);
        return DiskImgLib::kDIErrNone;
    }
    const char* GetVolumeName() const override { return "FAKE"; }
    const char* GetVolumeID() const override { return "Fake /FAKE"; }
    const char* GetBareVolumeName() const override { return "FAKE"; }
    bool GetReadWriteSupported() const override { return false; }
    bool GetFSDamaged() const override { return false; }
    DiskImgLib::DIError GetFreeSpaceCount(long* pTotal, long* pFree, int* pUnitSize) const override
    {
        // On a set error the three outputs are left untouched, so a caller can't take figures from
        // a failed count.
        if (fFreeErr != DiskImgLib::kDIErrNone)
            return fFreeErr;
        *pTotal = fTotal;
        *pFree = fFree;
        *pUnitSize = fUnitSize;
        return DiskImgLib::kDIErrNone;
    }

private:
    char fFssep;
    long fTotal = 0, fFree = 0;
    int fUnitSize = 512;
    DiskImgLib::DIError fFreeErr = DiskImgLib::kDIErrNone;
};

}  // namespace testimages

#endif  // KORVANE_TESTS_FAKEVOLUME_H
