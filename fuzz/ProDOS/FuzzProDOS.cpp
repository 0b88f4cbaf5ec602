/*
 * fuzz_prodos: arbitrary bytes as a ProDOS volume. The recogniser runs with both leniencies; a volume
 * it accepts is initialised in full with sub-volume scanning, every fork of every entry (sub-volumes
 * included) is read, and an undamaged volume is changed on a writable copy: create, write, rename,
 * retype, delete. The volume is also opened as a listing opens it, its put-off checks run last:
 * they must find it damaged exactly when the full open did.
 */
#include "DiskImgDetail.h"
#include "FuzzVolumes.h"

#include <cstring>
#include <memory>
#include <vector>

using namespace DiskImgLib;

namespace {

constexpr size_t kFloppySize = 143360;
constexpr size_t kMaxInput = 33 * 1024 * 1024;
constexpr size_t kChunk = 64 * 1024;
constexpr di_off_t kMaxForkRead = 2 * 1024 * 1024;

void ReadForkSampled(A2File* pFile, bool rsrc)
{
    A2FileDescr* pOpen = nullptr;
    if (pFile->Open(&pOpen, true, rsrc) != kDIErrNone)
        return;
    static std::vector<uint8_t> buf(kChunk);
    fuzzcommon::ReadHeadAndTail(pOpen, buf, kMaxForkRead);
    long block, track, sector;
    for (long i = 0; i < pOpen->GetBlockCount() && i < 8; i++) {
        (void) pOpen->GetStorage(i, &block);
        (void) pOpen->GetStorage(i * 2 + 1, &track, &sector);
    }
    pOpen->Close();
}

void WalkVolume(DiskFS* pFS, int depth)
{
    for (A2File* p = pFS->GetNextFile(nullptr); p != nullptr; p = pFS->GetNextFile(p)) {
        (void) p->GetPathName();
        (void) p->GetDataLength();
        (void) p->GetDataSparseLength();
        (void) p->GetCreateWhen();
        ReadForkSampled(p, false);
        if (p->GetRsrcLength() >= 0)
            ReadForkSampled(p, true);
    }
    long total, freeUnits;
    int unit;
    (void) pFS->GetFreeSpaceCount(&total, &freeUnits, &unit);
    if (depth > 3)
        return;
    for (DiskFS::SubVolume* pSub = pFS->GetNextSubVolume(nullptr); pSub != nullptr;
         pSub = pFS->GetNextSubVolume(pSub))
        WalkVolume(pSub->GetDiskFS(), depth + 1);
}

/* Opens the bytes as ProDOS, through analysis or by overriding it; null when ProDOS does not fit. */
DiskFS* OpenProDOS(DiskImg* pImg)
{
    if (pImg->AnalyzeImage() != kDIErrNone || !pImg->GetHasBlocks())
        return nullptr;
    if (!fuzzcommon::ClaimAtEitherLeniency<DiskFSProDOS>(pImg, DiskImg::kFormatProDOS))
        return nullptr;
    DiskFS* pFS = pImg->OpenAppropriateDiskFS(false);
    if (pFS != nullptr)
        pFS->SetSubVolumeScanMode(DiskFS::kSubVolScanFull);
    return pFS;
}

void ChangeVolume(std::vector<uint8_t>& bytes)
{
    DiskImg img;
    if (img.OpenImageFromBufferRW(bytes.data(), (long) bytes.size()) != kDIErrNone)
        return;
    std::unique_ptr<DiskFS> fs(OpenProDOS(&img));
    if (fs == nullptr || fs->Initialize(&img, DiskFS::kInitModeFull) != kDIErrNone || fs->GetFSDamaged())
        return;

    static const uint8_t data[1500] = { 1, 2, 3 };
    DiskFS::CreateParms parms = {};
    parms.pathName = "FUZZ.DIR:NEW.FILE";
    parms.fssep = ':';
    parms.storageType = A2FileProDOS::kStorageSeedling;
    parms.fileType = 0x06;
    parms.access = 0xc3;
    A2File* pFile = nullptr;
    if (fs->CreateFile(&parms, &pFile) == kDIErrNone) {
        A2FileDescr* pOpen = nullptr;
        if (pFile->Open(&pOpen, false) == kDIErrNone) {
            (void) pOpen->Write(data, sizeof(data));
            pOpen->Close();
        }
        (void) fs->RenameFile(pFile, "Renamed");
        (void) fs->SetFileInfo(pFile, 0x04, 0x1234, 0x21);
        (void) fs->DeleteFile(pFile);
    }
    parms.pathName = "TOP";
    parms.storageType = A2FileProDOS::kStorageExtended;
    if (fs->CreateFile(&parms, &pFile) == kDIErrNone)
        (void) fs->DeleteFile(pFile);
    (void) fs->RenameVolume("FUZZED");
    WalkVolume(fs.get(), 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Global::AppInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1024 || size > kMaxInput)
        return 0;
    // Short inputs become the front of a 140K floppy, so every byte lands in a block the volume uses.
    std::vector<uint8_t> bytes(data, data + size);
    if (bytes.size() < kFloppySize)
        bytes.resize(kFloppySize, 0);

    bool undamaged = false;
    {
        DiskImg img;
        if (img.OpenImageFromBufferRO(bytes.data(), (long) bytes.size()) != kDIErrNone)
            return 0;
        std::unique_ptr<DiskFS> fs(OpenProDOS(&img));
        if (fs == nullptr)
            return 0;
        if (fs->Initialize(&img, DiskFS::kInitModeFull) == kDIErrNone) {
            WalkVolume(fs.get(), 0);
            undamaged = !fs->GetFSDamaged();
            DiskImg listed;
            if (listed.OpenImageFromBufferRO(bytes.data(), (long) bytes.size()) == kDIErrNone) {
                std::unique_ptr<DiskFS> listing(OpenProDOS(&listed));
                if (listing != nullptr)
                    fuzzcommon::ListThenCheck(listing.get(), &listed, !undamaged);
            }
        }
    }
    if (undamaged)
        ChangeVolume(bytes);
    return 0;
}
