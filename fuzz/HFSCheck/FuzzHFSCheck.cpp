/*
 * fuzz_hfs_check: arbitrary bytes as an HFS volume, checked from its raw blocks the way korvane
 * check reads it. Where the check finds what the volume uses, the bitmap and free count are
 * rewritten from it (korvane check --fix-bitmap) and a second check must find both right. Inputs
 * shorter than an 800 KB disk are the start of one (the rest zeros); the seeds are the HFS volume
 * target's.
 */
#include "DiskImg.h"
#include "FuzzVolumes.h"
#include "VolumeCheck.h"

#include <cstdlib>
#include <vector>

using namespace DiskImgLib;

namespace {

constexpr size_t kDiskSize = 1600 * 512;
constexpr size_t kMaxInput = 8 * 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Global::AppInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > kMaxInput)
        return 0;
    std::vector<uint8_t> bytes = fuzzcommon::BlockImage(data, size, kDiskSize, kMaxInput, 0);

    DiskImg img;
    if (img.OpenImageFromBufferRW(bytes.data(), (long) bytes.size()) != kDIErrNone)
        return 0;
    if (img.AnalyzeImage() != kDIErrNone || !img.GetHasBlocks())
        return 0;
    HFSCheckResult result;
    if (CheckHFSVolume(&img, &result) != kDIErrNone || !result.allocationKnown)
        return 0;
    if (WriteHFSAllocation(&img, result) != kDIErrNone)
        return 0;
    HFSCheckResult again;
    if (CheckHFSVolume(&img, &again) != kDIErrNone || !again.usedNotMarked.empty() || !again.markedNotUsed.empty() ||
        again.mdbFreeBlocks != again.bitmapFreeBlocks || again.mdbFreeBlocks != again.usedFreeBlocks)
        abort();
    return 0;
}
