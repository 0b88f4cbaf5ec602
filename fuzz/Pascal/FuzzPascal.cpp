/*
 * Apple Pascal volumes from arbitrary bytes: the test with both leniencies, a full scan, every file
 * read and its storage queried; on volumes found sound, one round of changes and a second scan.
 * The volume is also opened as a listing opens it, its put-off checks run last: they must find it
 * damaged exactly when the full scan did.
 */
#include "DiskImgDetail.h"
#include "FuzzVolumes.h"

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

using namespace DiskImgLib;

namespace {

// Turns the input into a block image and tries it as an Apple Pascal volume in up to three passes
// over one buffer. The first opens it read-only and reads every file. If the file system is not
// marked damaged, the second opens the buffer read-write and creates, renames and deletes, and the
// third reads the result read-only. Most library results are ignored, since errors are normal for
// arbitrary bytes.
constexpr size_t kMinImage = 280 * 512;
// The limits come to 143360 bytes (280 blocks, 140 KB) and 819200 bytes (1600 blocks, 800 KB).
constexpr size_t kMaxImage = 1600 * 512;

void ReadEveryFile(DiskFS* pFS)
{
    std::vector<uint8_t> chunk(8192);
    for (A2File* pFile = pFS->GetNextFile(nullptr); pFile != nullptr; pFile = pFS->GetNextFile(pFile)) {
        (void) pFile->GetFileType();
        (void) pFile->GetModWhen();
        A2FileDescr* pDescr = nullptr;
        if (pFile->Open(&pDescr, true, false) != kDIErrNone)
            continue;
        fuzzcommon::ReadToEnd(pDescr, chunk, LONG_MAX);
        long block, track, sector;
        // Queries at most the first four blocks, then the index equal to the count, which is one
        // past the end. For a two-block file that means 0 and 1, then 2.
        for (long i = 0; i < pDescr->GetBlockCount() && i < 4; i++)
            (void) pDescr->GetStorage(i, &block);
        (void) pDescr->GetStorage(pDescr->GetBlockCount(), &block);
        (void) pDescr->GetStorage(1, &track, &sector);
        (void) pDescr->Seek(-1, kSeekEnd);
        pDescr->Close();
    }
    long total, freeUnits;
    int unitSize;
    (void) pFS->GetFreeSpaceCount(&total, &freeUnits, &unitSize);
}

/* Opens the buffer as a Pascal volume; null when it is not one. */
DiskFS* OpenPascal(DiskImg* pImg, uint8_t* buf, size_t len, bool readOnly)
{
    DIError dierr = readOnly ? pImg->OpenImageFromBufferRO(buf, (long) len)
                             : pImg->OpenImageFromBufferRW(buf, (long) len);
    // The tests run in order, so analysis only follows a successful open. Images without block
    // access are turned away.
    if (dierr != kDIErrNone || pImg->AnalyzeImage() != kDIErrNone || !pImg->GetHasBlocks())
        return nullptr;

    if (!fuzzcommon::ClaimAtHighLeniency<DiskFSPascal>(pImg, DiskImg::kFormatPascal))
        return nullptr;
    // release() hands ownership to the caller, which must wrap the pointer again; a null result
    // passes through unchanged.
    return fuzzcommon::OpenScanned(pImg).release();
}

void ChangeVolume(DiskFS* pFS)
{
    DiskFS::CreateParms parms = {};
    parms.pathName = "FUZZ.TEXT";
    parms.storageType = 1;
    parms.fileType = 0x04;
    // Set before CreateFile so that it is in force for the create below.
    pFS->SetParameter(DiskFS::kParmCreateUnique, 1);
    A2File* pNew = nullptr;
    if (pFS->CreateFile(&parms, &pNew) == kDIErrNone) {
        A2FileDescr* pDescr = nullptr;
        if (pNew->Open(&pDescr, false, false) == kDIErrNone) {
            // 1300 bytes fill two 512-byte blocks and put 276 bytes in a third, so the write
            // covers both full and partial blocks.
            std::vector<uint8_t> data(1300, 0x41);
            (void) pDescr->Write(data.data(), data.size(), nullptr);
            pDescr->Close();
        }
        (void) pFS->RenameFile(pNew, "RENAMED");
        (void) pFS->SetFileInfo(pNew, 0x02, 0, 0);
    }
    // On a volume that had no files this can be the file just created, so pNew must not be used
    // after the delete.
    A2File* pFirst = pFS->GetNextFile(nullptr);
    if (pFirst != nullptr)
        (void) pFS->DeleteFile(pFirst);
    (void) pFS->RenameVolume("FUZZED");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcommon::StartLibraryOnce();
    // Short inputs become the front of a 140 KB disk; long ones are cut to whole blocks.
    std::vector<uint8_t> buf = fuzzcommon::BlockImage(data, size, kMinImage, kMaxImage, 0);

    bool sound = false;
    {
        DiskImg img;
        std::unique_ptr<DiskFS> pFS(OpenPascal(&img, buf.data(), buf.size(), true));
        if (pFS == nullptr)
            return 0;
        ReadEveryFile(pFS.get());
        sound = !pFS->GetFSDamaged();
    }
    {
        DiskImg listed;
        if (listed.OpenImageFromBufferRO(buf.data(), (long) buf.size()) == kDIErrNone &&
            listed.AnalyzeImage() == kDIErrNone && listed.GetHasBlocks() &&
            fuzzcommon::ClaimAtHighLeniency<DiskFSPascal>(&listed, DiskImg::kFormatPascal)) {
            std::unique_ptr<DiskFS> listing(listed.OpenAppropriateDiskFS(false));
            if (listing != nullptr)
                fuzzcommon::ListThenCheck(listing.get(), &listed, !sound);
        }
    }
    if (!sound)
        return 0;

    {
        DiskImg img;
        std::unique_ptr<DiskFS> pFS(OpenPascal(&img, buf.data(), buf.size(), false));
        if (pFS != nullptr)
            ChangeVolume(pFS.get());
    }
    DiskImg img;
    std::unique_ptr<DiskFS> pFS(OpenPascal(&img, buf.data(), buf.size(), true));
    if (pFS != nullptr)
        ReadEveryFile(pFS.get());
    return 0;
}
