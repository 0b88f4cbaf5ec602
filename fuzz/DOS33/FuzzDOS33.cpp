/*
 * fuzz_dos33: arbitrary bytes as an image; the DOS test at both leniencies, then a full volume
 * scan, every file read through its descriptor, and the volume's own queries. A volume found sound
 * is changed on a writable copy (create, write, rename, retype and lock, rewrite an existing file,
 * delete, new volume number) and scanned again. The volume is also opened as a listing opens it,
 * its put-off checks run last: they must find it damaged exactly when the full scan did.
 */
#include "DiskImgDetail.h"
#include "FuzzVolumes.h"

#include <climits>
#include <cstdint>
#include <vector>

using namespace DiskImgLib;

namespace {

// Scans the input as a DOS volume on a read-only image and reads every file that opens, then
// repeats the scan on a copy that has been changed. ClaimDOS must accept an image before
// DiskFSDOS33 is initialised on it, and it runs again for the copy, which is a separate image.
// Only a volume that initialised and is not marked damaged goes on to ChangeVolume. That function
// makes its changes through one file system object and reads the result back through another.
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

/* The image told the DOS format the test accepted; false when no DOS test accepts it. */
bool ClaimDOS(DiskImg* pImg)
{
    if (pImg->AnalyzeImage() != kDIErrNone || !pImg->GetHasSectors())
        return false;
    fuzzcommon::Accepted accepted;
    fuzzcommon::TestBothLeniencies(DiskFSDOS33::TestFS, pImg, false, &accepted);
    if (!accepted.found)
        return false;
    // When the analysis already chose a DOS format, its own format and order stay. The override is
    // only for images it took for something else.
    if (pImg->GetFSFormat() == DiskImg::kFormatDOS33 || pImg->GetFSFormat() == DiskImg::kFormatDOS32)
        return true;
    return pImg->OverrideFormat(pImg->GetPhysicalFormat(), accepted.format, accepted.order) == kDIErrNone;
}

// Opens the file for writing and closes it even when the write fails, since the rename and delete
// calls that follow expect no open descriptor.
void WriteWhole(A2File* pFile, const uint8_t* data, size_t len)
{
    A2FileDescr* pOpen = nullptr;
    if (pFile->Open(&pOpen, false) != kDIErrNone)
        return;
    (void) pOpen->Write(data, len);
    pOpen->Close();
}

void ChangeVolume(std::vector<uint8_t>& bytes)
{
    DiskImg img;
    if (img.OpenImageFromBufferRW(bytes.data(), (long) bytes.size()) != kDIErrNone || !ClaimDOS(&img))
        return;
    {
        // The inner scope ends this object before the second scan, so again builds its file list
        // from the changed image and not from this one's state.
        DiskFSDOS33 fs;
        if (fs.Initialize(&img, DiskFS::kInitModeFull) != kDIErrNone || fs.GetFSDamaged())
            return;

        // Seven bytes are given and the other 2993 are zero. The full length needs 12 sectors of
        // 256 bytes.
        static const uint8_t data[3000] = { 0x00, 0x20, 0xa0, 0x0b, 0xc1, 0xc2, 0x8d };
        DiskFS::CreateParms parms = {};
        parms.pathName = "FUZZ FILE";
        parms.fssep = ':';
        parms.storageType = DiskFSDOS33::kStorageSeedling;
        parms.fileType = 0x06;
        parms.auxType = 0x2000;
        parms.access = 0xc3;
        A2File* pFile = nullptr;
        if (fs.CreateFile(&parms, &pFile) == kDIErrNone) {
            // The order matters: write and rename need the new file, and the second SetFileInfo
            // restores access 0xc3 after 0x01, so the delete meets the access the file was created
            // with.
            WriteWhole(pFile, data, sizeof(data));
            (void) fs.RenameFile(pFile, "RENAMED");
            (void) fs.SetFileInfo(pFile, 0x04, 0, 0x01);
            (void) fs.SetFileInfo(pFile, 0xfc, 0x0801, 0xc3);
            (void) fs.DeleteFile(pFile);
        }
        // Once the new file is deleted, the first entry is one that came with the input. Its 700
        // new bytes take three sectors.
        if (A2File* pFirst = fs.GetNextFile(nullptr); pFirst != nullptr && pFirst->GetQuality() == A2File::kFileGood) {
            WriteWhole(pFirst, data, 700);
            (void) fs.DeleteFile(pFirst);
        }
        (void) fs.RenameVolume("17");
    }
    DiskFSDOS33 again;
    if (again.Initialize(&img, DiskFS::kInitModeFull) == kDIErrNone)
        ReadEveryFile(&again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcommon::StartLibraryOnce();
    if (size == 0 || size > 2 * 1024 * 1024)
        return 0;

    bool sound = false;
    {
        DiskImg img;
        if (img.OpenImageFromBufferRO(data, (long) size) != kDIErrNone || !ClaimDOS(&img))
            return 0;
        DiskFSDOS33 fs;
        if (fs.Initialize(&img, DiskFS::kInitModeFull) == kDIErrNone) {
            long total, freeUnits;
            int unit;
            (void) fs.GetFreeSpaceCount(&total, &freeUnits, &unit);
            (void) fs.GetVolumeID();
            ReadEveryFile(&fs);
            sound = !fs.GetFSDamaged();
            DiskImg listed;
            if (listed.OpenImageFromBufferRO(data, (long) size) == kDIErrNone && ClaimDOS(&listed)) {
                DiskFSDOS33 listing;
                fuzzcommon::ListThenCheck(&listing, &listed, !sound);
            }
        }
    }
    if (sound) {
        std::vector<uint8_t> bytes(data, data + size);
        ChangeVolume(bytes);
    }
    return 0;
}
