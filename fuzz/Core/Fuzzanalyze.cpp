/*
 * Arbitrary bytes as an image in memory: open, analyse, initialise whatever volume is found with
 * full sub-volume scanning, then walk every entry and read both forks.
 */
#include "DiskImg.h"

#include <cstdint>
#include <memory>
#include <vector>

using namespace DiskImgLib;

// The entry point turns the input into an initialised volume and hands it to ReadAllForks, which
// calls itself for each sub-volume with depth one higher. An input that cannot be opened, analysed
// or initialised never gets that far.
static void ReadAllForks(DiskFS* pDiskFS, int depth)
{
    for (A2File* pFile = pDiskFS->GetNextFile(nullptr); pFile != nullptr; pFile = pDiskFS->GetNextFile(pFile)) {
        (void) pFile->GetPathName();
        (void) pFile->GetBlocksUsed();
        for (bool rsrc : { false, true }) {
            A2FileDescr* pDescr = nullptr;
            if (pFile->Open(&pDescr, true, rsrc) != kDIErrNone)
                continue;
            uint8_t buf[4096];
            size_t actual = 0;
            int guard = 0;
            // Stops at the end, on an error or after the 40,000th read, so a fork with a damaged
            // length costs at most about 164 MB of reading.
            while (pDescr->Read(buf, sizeof(buf), &actual) == kDIErrNone && actual > 0 && ++guard < 40000)
                ;
            pDescr->Close();
        }
    }
    // Tested after the file walk, so a volume at depth 5 still has its files read but its
    // sub-volumes are not entered.
    if (depth > 4)
        return;
    for (DiskFS::SubVolume* pSub = pDiskFS->GetNextSubVolume(nullptr); pSub != nullptr;
         pSub = pDiskFS->GetNextSubVolume(pSub)) {
        ReadAllForks(pSub->GetDiskFS(), depth + 1);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = Global::AppInit() == kDIErrNone;
    if (!started || size == 0 || size > 64 * 1024 * 1024)
        return 0;

    std::vector<uint8_t> copy(data, data + size);
    DiskImg img;
    if (img.OpenImageFromBufferRO(copy.data(), (long) copy.size()) != kDIErrNone)
        return 0;
    if (img.AnalyzeImage() != kDIErrNone)
        return 0;
    std::unique_ptr<DiskFS> pDiskFS(img.OpenAppropriateDiskFS(true));
    if (pDiskFS == nullptr)
        return 0;
    // Set before Initialize, so the mode is in force when the volume is scanned.
    pDiskFS->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
    if (pDiskFS->Initialize(&img, DiskFS::kInitModeFull) == kDIErrNone) {
        long total, freeUnits;
        int unitSize;
        (void) pDiskFS->GetFreeSpaceCount(&total, &freeUnits, &unitSize);
        (void) pDiskFS->GetVolumeName();
        ReadAllForks(pDiskFS.get(), 0);
    }
    return 0;
}
