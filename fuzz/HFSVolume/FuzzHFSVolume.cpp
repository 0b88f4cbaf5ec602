/*
 * fuzz_hfs_volume: arbitrary bytes as an HFS volume inside a disk image. Inputs shorter than an
 * 800 KB disk are the start of one (the rest zeros), so seeds can stay small. The recogniser runs
 * with both leniencies; a volume it accepts (through analysis, or by overriding it) is initialised in
 * full, every fork of every entry is read, and a volume that is not damaged is changed on a writable
 * copy: create, write both forks, rename, retype, delete, rename the volume, and listed again.
 */
#include "DiskImgDetail.h"
#include "FuzzVolumes.h"

#include <cstring>
#include <memory>
#include <vector>

using namespace DiskImgLib;

namespace {

constexpr size_t kDiskSize = 1600 * 512;
constexpr size_t kMaxInput = 8 * 1024 * 1024;
constexpr size_t kChunk = 16 * 1024;
constexpr di_off_t kMaxForkRead = 1024 * 1024;

void ReadFork(A2File* pFile, bool rsrc)
{
    A2FileDescr* pOpen = nullptr;
    if (pFile->Open(&pOpen, true, rsrc) != kDIErrNone)
        return;
    static std::vector<uint8_t> buf(kChunk);
    fuzzcommon::ReadHeadAndTail(pOpen, buf, kMaxForkRead);
    (void) pOpen->GetBlockCount();
    (void) pOpen->GetSectorCount();
    pOpen->Close();
}

void WalkVolume(DiskFS* pFS)
{
    for (A2File* p = pFS->GetNextFile(nullptr); p != nullptr; p = pFS->GetNextFile(p)) {
        (void) p->GetPathName();
        (void) p->GetFileType();
        (void) p->GetAuxType();
        (void) p->GetAccess();
        (void) p->GetModWhen();
        if (p->IsDirectory())
            continue;
        ReadFork(p, false);
        ReadFork(p, true);
    }
    long total, freeUnits;
    int unit;
    (void) pFS->GetFreeSpaceCount(&total, &freeUnits, &unit);
}

/* Opens the image's volume as HFS, through analysis or by overriding it; null when HFS does not fit. */
DiskFS* OpenHFS(DiskImg* pImg)
{
    if (pImg->AnalyzeImage() != kDIErrNone || !pImg->GetHasBlocks())
        return nullptr;
    if (!fuzzcommon::ClaimAtEitherLeniency<DiskFSHFS>(pImg, DiskImg::kFormatMacHFS))
        return nullptr;
    return pImg->OpenAppropriateDiskFS(false);
}

void Change(DiskFS* pFS)
{
    DiskFS::CreateParms parms = {};
    parms.pathName = "Fuzz:New File";
    parms.fssep = ':';
    parms.storageType = A2FileProDOS::kStorageExtended;
    parms.fileType = 0x06;
    parms.auxType = 0x2000;
    parms.access = 0xC3;
    A2File* pNew = nullptr;
    if (pFS->CreateFile(&parms, &pNew) == kDIErrNone) {
        static const uint8_t data[3000] = { 1, 2, 3 };
        for (bool rsrc : { false, true }) {
            A2FileDescr* pOpen = nullptr;
            if (pNew->Open(&pOpen, false, rsrc) == kDIErrNone) {
                (void) pOpen->Write(data, rsrc ? 700 : sizeof(data));
                pOpen->Close();
            }
        }
        (void) pFS->SetFileInfo(pNew, 0x04, 0x0000, 0x01);
        (void) pFS->RenameFile(pNew, "Renamed");
    }
    // Change an entry that was on the volume before.
    A2File* pOld = pFS->GetNextFile(pFS->GetNextFile(nullptr));
    if (pOld != nullptr && pOld != pNew) {
        (void) pFS->SetFileInfo(pOld, 0x00, 0x0000, 0xC7);
        (void) pFS->RenameFile(pOld, "Old One");
        (void) pFS->DeleteFile(pOld);
    }
    (void) pFS->RenameVolume("Fuzzed");
    WalkVolume(pFS);
}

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

    bool intact = false;
    {
        DiskImg img;
        if (img.OpenImageFromBufferRO(bytes.data(), (long) bytes.size()) != kDIErrNone)
            return 0;
        std::unique_ptr<DiskFS> pFS(OpenHFS(&img));
        if (pFS == nullptr)
            return 0;
        (void) pFS->Initialize(&img, DiskFS::kInitModeHeaderOnly);
        pFS.reset(img.OpenAppropriateDiskFS(false));
        if (pFS->Initialize(&img, DiskFS::kInitModeFull) == kDIErrNone) {
            WalkVolume(pFS.get());
            intact = !pFS->GetFSDamaged();
        }
    }
    if (!intact)
        return 0;

    // Changes on a writable copy.
    DiskImg img;
    if (img.OpenImageFromBufferRW(bytes.data(), (long) bytes.size()) != kDIErrNone)
        return 0;
    std::unique_ptr<DiskFS> pFS(OpenHFS(&img));
    if (pFS != nullptr && pFS->Initialize(&img, DiskFS::kInitModeFull) == kDIErrNone)
        Change(pFS.get());
    return 0;
}
