/*
 * fuzz_dos33: arbitrary bytes as an image; the DOS test at both leniencies, then a full volume
 * scan, every file read through its descriptor, and the volume's own queries.
 */
#include "DiskImgDetail.h"
#include "FuzzVolumes.h"

#include <climits>
#include <cstdint>
#include <vector>

using namespace DiskImgLib;

namespace {

void ReadEveryFile(DiskFS* pFS)
{
    std::vector<uint8_t> buf(4096);
    for (A2File* pFile = pFS->GetNextFile(nullptr); pFile != nullptr; pFile = pFS->GetNextFile(pFile)) {
        (void) pFile->GetFileType();
        (void) pFile->GetAuxType();
        (void) pFile->GetDataSparseLength();
        A2FileDescr* pOpen = nullptr;
        if (pFile->Open(&pOpen, true) != kDIErrNone)
            continue;
        fuzzcommon::ReadToEnd(pOpen, buf, LONG_MAX);
        fuzzcommon::QueryStorage(pFS, pOpen, LONG_MAX);
        (void) pOpen->Seek(0, kSeekEnd);
        (void) pOpen->Seek(-1, kSeekCur);
        size_t actual = 0;
        (void) pOpen->Read(buf.data(), 1, &actual);
        pOpen->Close();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcommon::StartLibraryOnce();
    if (size == 0 || size > 2 * 1024 * 1024)
        return 0;

    DiskImg img;
    if (img.OpenImageFromBufferRO(data, (long) size) != kDIErrNone || img.AnalyzeImage() != kDIErrNone)
        return 0;
    if (!img.GetHasSectors())
        return 0;

    fuzzcommon::Accepted accepted;
    fuzzcommon::TestBothLeniencies(DiskFSDOS33::TestFS, &img, false, &accepted);
    if (!accepted.found)
        return 0;
    if (img.GetFSFormat() != DiskImg::kFormatDOS33 && img.GetFSFormat() != DiskImg::kFormatDOS32) {
        if (img.OverrideFormat(img.GetPhysicalFormat(), accepted.format, accepted.order) != kDIErrNone)
            return 0;
    }

    DiskFSDOS33 fs;
    if (fs.Initialize(&img, DiskFS::kInitModeFull) == kDIErrNone) {
        long total, freeUnits;
        int unit;
        (void) fs.GetFreeSpaceCount(&total, &freeUnits, &unit);
        (void) fs.GetVolumeID();
        ReadEveryFile(&fs);
    }
    return 0;
}
