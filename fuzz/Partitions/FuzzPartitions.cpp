/*
 * Fuzz targets for the partitioned and dual-volume containers and the Gutenberg and RDOS volumes,
 * one source built once per target (FUZZ_MACPART, FUZZ_CFFA, ...).
 *
 * The input is a selector byte that picks the image size, then sparse records of 256-byte sectors
 * (PartitionBuilders.h); everything else is zero. The image is opened read-only from memory, the
 * target's tests run at both leniencies, and when one passes the volume is initialised with full
 * sub-volume scanning (through the analysis result, or an override when the analysis chose another
 * format), every file of every sub-volume is read, and the volumes' queries are asked.
 */
#include "../../tests/Partitions/PartitionBuilders.h"
#include "FuzzVolumes.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <vector>

using namespace DiskImgLib;

namespace {

void ReadEveryFile(DiskFS* pFS)
{
    std::vector<uint8_t> buf(8192);
    for (A2File* pFile = pFS->GetNextFile(nullptr); pFile != nullptr; pFile = pFS->GetNextFile(pFile)) {
        (void) pFile->GetFileType();
        (void) pFile->GetAuxType();
        (void) pFile->GetPathName();
        (void) pFile->GetDataSparseLength();
        A2FileDescr* pOpen = nullptr;
        if (pFile->Open(&pOpen, true) != kDIErrNone)
            continue;
        fuzzcommon::ReadToEnd(pOpen, buf, 4096);
        fuzzcommon::QueryStorage(pFS, pOpen, 4096);
        (void) pOpen->Seek(0, kSeekEnd);
        (void) pOpen->Tell();
        (void) pOpen->Rewind();
        size_t actual = 0;
        (void) pOpen->Read(buf.data(), 1, &actual);
        pOpen->Close();
    }
}

void WalkVolume(DiskFS* pFS, int depth)
{
    long total, freeUnits;
    int unitSize;
    (void) pFS->GetFreeSpaceCount(&total, &freeUnits, &unitSize);
    (void) pFS->GetVolumeName();
    (void) pFS->GetVolumeID();
    (void) pFS->GetFSNumBlocks();
    (void) pFS->GetDiskImg()->GetNotes();
    ReadEveryFile(pFS);
    if (depth > 8)
        return;
    for (DiskFS::SubVolume* pSub = pFS->GetNextSubVolume(nullptr); pSub != nullptr;
         pSub = pFS->GetNextSubVolume(pSub))
        WalkVolume(pSub->GetDiskFS(), depth + 1);
}

struct Target {
    FSTestFunc tests[3];
    bool (*isOurs)(const DiskImg& img);
    size_t (*imageSize)(uint8_t selector);
};

bool IsFormat(const DiskImg& img, std::initializer_list<DiskImg::FSFormat> formats)
{
    for (DiskImg::FSFormat f : formats) {
        if (img.GetFSFormat() == f)
            return true;
    }
    return false;
}

#if defined(FUZZ_MACPART)
const Target kTarget = {
    { DiskFSMacPart::TestFS, nullptr, nullptr },
    [](const DiskImg& img) { return IsFormat(img, { DiskImg::kFormatMacPart }); },
    [](uint8_t sel) -> size_t { return (size_t) (2048 + sel * 32) * 512; },
};
#elif defined(FUZZ_MICRODRIVE)
const Target kTarget = {
    { DiskFSMicroDrive::TestFS, nullptr, nullptr },
    [](const DiskImg& img) { return IsFormat(img, { DiskImg::kFormatMicroDrive }); },
    [](uint8_t sel) -> size_t { return (size_t) (2048 + sel * 32) * 512; },
};
#elif defined(FUZZ_FOCUSDRIVE)
const Target kTarget = {
    { DiskFSFocusDrive::TestFS, nullptr, nullptr },
    [](const DiskImg& img) { return IsFormat(img, { DiskImg::kFormatFocusDrive }); },
    [](uint8_t sel) -> size_t { return (size_t) (2048 + sel * 32) * 512; },
};
#elif defined(FUZZ_CFFA)
// Layouts around every decision of the slot scan; the largest is the most a memory image may hold.
const Target kTarget = {
    { DiskFSCFFA::TestFS, nullptr, nullptr },
    [](const DiskImg& img) { return IsFormat(img, { DiskImg::kFormatCFFA4, DiskImg::kFormatCFFA8 }); },
    [](uint8_t sel) -> size_t {
        static const size_t kBlocks[8] = { 66560, 2 * 65536, 4 * 65536, 4 * 65536 + 1000,
                                           5 * 65536, 6 * 65536, 7 * 65536 + 1000, 8 * 65536 };
        return kBlocks[sel % 8] * 512;
    },
};
#elif defined(FUZZ_DUALDOS)
const Target kTarget = {
    { DiskFSUNIDOS::TestWideFS, DiskFSUNIDOS::TestFS, DiskFSOzDOS::TestFS },
    [](const DiskImg& img) {
        return IsFormat(img, { DiskImg::kFormatUNIDOS, DiskImg::kFormatOzDOS }) ||
               (img.GetFSFormat() == DiskImg::kFormatDOS33 && img.GetNumSectPerTrack() == 32);
    },
    [](uint8_t sel) -> size_t { return (sel & 1) ? 819200 : 409600; },
};
#elif defined(FUZZ_GUTENBERG)
const Target kTarget = {
    { DiskFSGutenberg::TestFS, nullptr, nullptr },
    [](const DiskImg& img) { return IsFormat(img, { DiskImg::kFormatGutenberg }); },
    [](uint8_t sel) -> size_t {
        static const size_t kSizes[3] = { 143360, 163840, 116480 };
        return kSizes[sel % 3];
    },
};
#elif defined(FUZZ_RDOS)
const Target kTarget = {
    { DiskFSRDOS::TestFS, nullptr, nullptr },
    [](const DiskImg& img) {
        return IsFormat(img, { DiskImg::kFormatRDOS33, DiskImg::kFormatRDOS32, DiskImg::kFormatRDOS3 });
    },
    [](uint8_t sel) -> size_t {
        static const size_t kSizes[3] = { 143360, 116480, 163840 };
        return kSizes[sel % 3];
    },
};
#else
#error "define the fuzz target"
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcommon::StartLibraryOnce();
    if (size < 1 || size > 4 * 1024 * 1024)
        return 0;

    const size_t imageLen = kTarget.imageSize(data[0]);
    // Fresh anonymous pages read as zero without being touched, so a big sparse image costs little
    // (the sanitiser's allocator would poison and quarantine the whole of it on every run).
    void* mem = mmap(nullptr, imageLen, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mem == MAP_FAILED)
        return 0;
    auto* image = static_cast<uint8_t*>(mem);
    partbuild::SparseDecode(data, size, image, imageLen);
    {
        DiskImg img;
        if (img.OpenImageFromBufferRO(image, (long) imageLen) == kDIErrNone && img.AnalyzeImage() == kDIErrNone) {
            fuzzcommon::Accepted accepted;
            for (FSTestFunc test : kTarget.tests) {
                if (test != nullptr)
                    fuzzcommon::TestBothLeniencies(test, &img, true, &accepted);
            }
            bool ours = kTarget.isOurs(img);
            if (!ours && accepted.found && accepted.format != DiskImg::kFormatDOS33)
                ours = img.OverrideFormat(img.GetPhysicalFormat(), accepted.format, accepted.order) == kDIErrNone;
            if (ours) {
                DiskFS* pFS = img.OpenAppropriateDiskFS(false);
                if (pFS != nullptr) {
                    pFS->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
                    if (pFS->Initialize(&img, DiskFS::kInitModeFull) == kDIErrNone)
                        WalkVolume(pFS, 0);
                    delete pFS;
                }
            }
        }
    }
    munmap(mem, imageLen);
    return 0;
}
