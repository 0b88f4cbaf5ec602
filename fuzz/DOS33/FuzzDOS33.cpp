/*
 * fuzz_dos33: arbitrary bytes as an image; the DOS test at both leniencies, then a full volume
 * scan, every file read through its descriptor, and the volume's own queries.
 */
#include "DiskImgDetail.h"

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
        size_t actual = 1;
        while (actual > 0 && pOpen->Read(buf.data(), buf.size(), &actual) == kDIErrNone) {
        }
        long track, sector, block;
        for (long i = 0; i < pOpen->GetSectorCount(); i++)
            (void) pOpen->GetStorage(i, &track, &sector);
        if (pFS->GetDiskImg()->GetHasBlocks()) {
            for (long i = 0; i < pOpen->GetBlockCount(); i++)
                (void) pOpen->GetStorage(i, &block);
        }
        (void) pOpen->Seek(0, kSeekEnd);
        (void) pOpen->Seek(-1, kSeekCur);
        (void) pOpen->Read(buf.data(), 1, &actual);
        pOpen->Close();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool started = [] {
        Global::AppInit();
        return true;
    }();
    (void) started;
    if (size == 0 || size > 2 * 1024 * 1024)
        return 0;

    DiskImg img;
    if (img.OpenImageFromBufferRO(data, (long) size) != kDIErrNone || img.AnalyzeImage() != kDIErrNone)
        return 0;
    if (!img.GetHasSectors())
        return 0;

    bool found = false;
    DiskImg::SectorOrder foundOrder = DiskImg::kSectorOrderUnknown;
    DiskImg::FSFormat foundFormat = DiskImg::kFormatUnknown;
    for (DiskFS::FSLeniency leniency : { DiskFS::kLeniencyNone, DiskFS::kLeniencyHigh }) {
        DiskImg::SectorOrder order = img.GetSectorOrder();
        DiskImg::FSFormat format = DiskImg::kFormatUnknown;
        if (DiskFSDOS33::TestFS(&img, &order, &format, leniency) == kDIErrNone && !found) {
            found = true;
            foundOrder = order;
            foundFormat = format;
        }
    }
    if (!found)
        return 0;
    if (img.GetFSFormat() != DiskImg::kFormatDOS33 && img.GetFSFormat() != DiskImg::kFormatDOS32) {
        if (img.OverrideFormat(img.GetPhysicalFormat(), foundFormat, foundOrder) != kDIErrNone)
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
