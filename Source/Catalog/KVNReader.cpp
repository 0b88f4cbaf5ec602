/*
 * KVNReader.cpp: catalog records from a mounted volume.
 */
#include "KVNReader.h"

#include "OstrelLog.h"
#include "StoredNames.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

using namespace DiskImgLib;

// Flattens the entries of a mounted volume into catalog records through one shared walk.
// VisitVolumeRecords goes over one volume and hands each entry to a visitor, VisitDiskFSContents
// runs it over the volume and then over the volumes nested inside it, and LoadDiskFSContents is a
// visitor that copies what it is given into a growing array. The two directory functions walk on
// their own, starting at the directory's entry and stopping at the first entry outside it.
// AnalyzeFile decides kind and sizes for them all, and must run before FillRecord, which takes
// both as arguments.
const char kBlankFileName[] = "<blank filename>";

namespace {

// Both the first capacity of the array and the smallest step it grows by.
constexpr uint32_t kRecordGrowth = 50;
// The outer volume is depth 0 and depth 8 is still searched, so folders nest at most nine deep;
// this bounds the recursion.
constexpr int kMaxSubVolumeDepth = 8;

// Allocates with malloc because FreeDataRecords releases the path with free. Null means memory ran
// out, and callers test for it.
char* CopyString(const char* str)
{
    const size_t len = strlen(str);
    auto* copy = (char*) malloc(len + 1);
    if (copy != nullptr)
        memcpy(copy, str, len + 1);
    return copy;
}

/* Fills every field but the path from the entry. */
void FillRecord(DataRecord* pRec, A2File* pFile, RecordKind kind, uint64_t totalLen, DiskImg::FSFormat fsFormat)
{
    pRec->isLeaf = kind != kRecordDirectory;
    pRec->createWhen = (int64_t) pFile->GetCreateWhen();
    pRec->modWhen = (int64_t) pFile->GetModWhen();
    pRec->fileType = pFile->GetFileType();
    pRec->auxType = pFile->GetAuxType();
    pRec->fsFormat = (uint32_t) fsFormat;
    pRec->totalLength = totalLen;
    pRec->access = pFile->GetAccess();
}

/* An entry's path in the records' form; an empty one shows as kBlankFileName. */
std::string RecordPath(const A2File* pFile)
{
    std::string path = TreePathOfEntry(pFile);
    return path.empty() ? std::string(kBlankFileName) : path;
}

/* Whether the entry lies inside the directory: its path starts with the directory's and a separator. */
bool IsInside(const A2File* pEntry, const char* dirPath, size_t dirPathLen, char fssep)
{
    const char* path = pEntry->GetPathName();
    // The separator test keeps out neighbours that share the beginning of the name: for "GAMES",
    // the entry "GAMES/CHESS" has the separator at index 5 and is inside, while "GAMES2" has '2'
    // there and is not. Without the last test, a volume with no separator would match an entry
    // whose path equals the directory's, since its terminator sits at that index.
    return path != nullptr && strncmp(path, dirPath, dirPathLen) == 0 && path[dirPathLen] == fssep &&
           fssep != '\0';
}

/* The first component of every entry's path: the names a sub-volume's folder must not take. */
std::set<std::string> TopLevelNames(DiskFS* pDiskFS)
{
    std::set<std::string> names;
    for (A2File* pFile = pDiskFS->GetNextFile(nullptr); pFile != nullptr; pFile = pDiskFS->GetNextFile(pFile)) {
        if (pFile->IsVolumeDirectory())
            continue;
        const std::string path = RecordPath(pFile);
        // A path without "/" makes find return npos, and substr then keeps the whole path.
        names.insert(path.substr(0, path.find('/')));
    }
    return names;
}

void AddSubVolumeFolders(DiskFS* pDiskFS, const std::string& base, int depth, std::vector<SubVolumeFolder>* pOut)
{
    // Testing for a first sub-volume here spares ordinary volumes the walk over all their entries
    // in TopLevelNames.
    if (depth > kMaxSubVolumeDepth || pDiskFS->GetNextSubVolume(nullptr) == nullptr)
        return;
    std::set<std::string> taken = TopLevelNames(pDiskFS);
    for (DiskFS::SubVolume* pSub = pDiskFS->GetNextSubVolume(nullptr); pSub != nullptr;
         pSub = pDiskFS->GetNextSubVolume(pSub)) {
        DiskFS* pSubFS = pSub->GetDiskFS();
        if (pSubFS == nullptr)
            continue;
        const char* volName = pSubFS->GetVolumeName();
        const std::string shown =
            "_" + PathComponentFromName(volName != nullptr ? volName : "", VolumeFormat(pSubFS));
        std::string name = shown;
        // The number is added to shown, not to the previous attempt, so a third "_DOS001" becomes
        // "_DOS001 (3)" and not "_DOS001 (2) (3)".
        for (int n = 2; taken.count(name) != 0; n++)
            name = shown + " (" + std::to_string(n) + ")";
        // Later sub-volumes must avoid this folder too, not only the entries of the volume.
        taken.insert(name);
        const std::string prefix = base.empty() ? name : base + "/" + name;
        // Stored before the recursion, so that a folder comes ahead of those nested in it.
        pOut->push_back({ pSubFS, name, prefix });
        AddSubVolumeFolders(pSubFS, prefix, depth + 1, pOut);
    }
}

/* Grows the array when record n would fill it; false when memory ran out. */
bool MakeRoom(DataRecord** pRecords, uint32_t* pCapacity, uint32_t n)
{
    // Grows one record early: with a capacity of 50, record 49 already triggers it. The capacities
    // run 50, 100, 150, 225, as half the old size overtakes the fixed step.
    if (n + 1 < *pCapacity)
        return true;
    // Growing by half keeps the copying in proportion to the number of records.
    const uint32_t capacity = *pCapacity + std::max(kRecordGrowth, *pCapacity / 2);
    // The result goes into its own variable because a failed realloc leaves the old block
    // allocated; the caller still holds it and can free it.
    auto* grown = (DataRecord*) realloc(*pRecords, capacity * sizeof(DataRecord));
    if (grown == nullptr)
        return false;
    *pRecords = grown;
    *pCapacity = capacity;
    return true;
}

/* Gives visit the record of every entry of the volume (its directory left out), each path led by
 * prefix; false as soon as visit returns false. */
bool VisitVolumeRecords(DiskFS* pDiskFS, const std::string& prefix, const RecordVisitor& visit)
{
    const auto fsFormat = VolumeFormat(pDiskFS);
    std::string path;
    for (A2File* pFile = pDiskFS->GetNextFile(nullptr); pFile != nullptr; pFile = pDiskFS->GetNextFile(pFile)) {
        ListedRecord rec;
        AnalyzeFile(pFile, &rec.kind, &rec.totalLength, &rec.compressedLength);
        if (rec.kind == kRecordVolumeDirectory)
            continue;

        assert(pFile->GetPathName() != nullptr);
        // RecordPath, led by the prefix, written into the one buffer of the walk.
        path.clear();
        if (!prefix.empty()) {
            path += prefix;
            path += '/';
        }
        // Remembers where the entry's own path begins. With the prefix "_DOS001" that is 8, so an
        // entry that appends nothing is recognised even though the buffer is not empty.
        const size_t at = path.size();
        AppendTreePathOfEntry(&path, pFile);
        if (path.size() == at)
            path += kBlankFileName;
        // The record only views the buffer, so it is set after the last append, which could have
        // moved the text.
        rec.path = path;
        rec.fsFormat = fsFormat;
        rec.source = { pFile, pDiskFS };
        if (!visit(rec))
            return false;
    }
    return true;
}

}  // namespace

// Each step is written to *pFailed before it is tried, so an early return already names the right
// one, and only full success resets it to kNone.
DIError OpenAndIdentifyImage(DiskImg* pDiskImg, const char* pathName, bool readOnly, DiskImg::FSFormat* pFormat,
                             OpenStep* pFailed)
{
    *pFailed = OpenStep::kOpen;
    DIError dierr = pDiskImg->OpenImage(pathName, kDIFssep, readOnly);
    if (dierr != kDIErrNone)
        return dierr;
    *pFailed = OpenStep::kAnalyze;
    dierr = pDiskImg->AnalyzeImage();
    if (dierr != kDIErrNone)
        return dierr;
    *pFailed = OpenStep::kIdentify;
    if (pDiskImg->GetFSFormat() == DiskImg::kFormatUnknown || pDiskImg->GetSectorOrder() == DiskImg::kSectorOrderUnknown)
        return kDIErrUnsupportedFSFmt;
    *pFailed = OpenStep::kNone;
    *pFormat = pDiskImg->GetFSFormat();
    return kDIErrNone;
}

// A negative resource length means no fork at all, while 0 is an empty fork and still makes the
// file forked: 1000 data bytes with an empty fork give kRecordForkedFile and a total of 1000. The
// volume directory is tested ahead of ordinary directories, so an entry that answers to both is
// classed as the volume's.
void AnalyzeFile(A2File* pFile, RecordKind* pKind, uint64_t* pTotalLen, uint64_t* pTotalCompLen)
{
    if (pFile->IsVolumeDirectory()) {
        assert(pFile->GetRsrcLength() < 0);
        *pKind = kRecordVolumeDirectory;
        *pTotalLen = *pTotalCompLen = (uint64_t) pFile->GetDataLength();
    } else if (pFile->IsDirectory()) {
        assert(pFile->GetRsrcLength() < 0);
        *pKind = kRecordDirectory;
        *pTotalLen = *pTotalCompLen = (uint64_t) pFile->GetDataLength();
    } else if (pFile->GetRsrcLength() >= 0) {
        *pKind = kRecordForkedFile;
        *pTotalLen = (uint64_t) (pFile->GetDataLength() + pFile->GetRsrcLength());
        *pTotalCompLen = (uint64_t) (pFile->GetDataSparseLength() + pFile->GetRsrcSparseLength());
    } else {
        *pKind = kRecordPlainFile;
        *pTotalLen = (uint64_t) pFile->GetDataLength();
        *pTotalCompLen = (uint64_t) pFile->GetDataSparseLength();
    }
}

std::vector<SubVolumeFolder> ListSubVolumeFolders(DiskFS* pDiskFS)
{
    std::vector<SubVolumeFolder> folders;
    AddSubVolumeFolders(pDiskFS, std::string(), 0, &folders);
    return folders;
}

bool VisitDiskFSContents(DiskFS* pDiskFS, const char* volName, const RecordVisitor& visit)
{
    std::string prefix;
    if (volName != nullptr && volName[0] != '\0')
        prefix = "_" + PathComponentFromName(volName, VolumeFormat(pDiskFS));

    if (!VisitVolumeRecords(pDiskFS, prefix, visit))
        return false;
    // The volumes inside this one follow, each under its own folder.
    for (const SubVolumeFolder& folder : ListSubVolumeFolders(pDiskFS)) {
        // Folder prefixes are relative to pDiskFS, so the outer name is put in front here: "_HD"
        // and "_DOS001" give "_HD/_DOS001".
        const std::string path = prefix.empty() ? folder.prefix : prefix + "/" + folder.prefix;
        // The folder a volume inside another is shown as, so that an empty volume shows too.
        ListedRecord rec;
        rec.path = path;
        rec.kind = kRecordDirectory;
        rec.fsFormat = VolumeFormat(folder.diskFS);
        // The null file marks a folder with no entry behind it; visitors must test it before
        // reading from the entry.
        rec.source = { nullptr, folder.diskFS };
        if (!visit(rec) || !VisitVolumeRecords(folder.diskFS, path, visit))
            return false;
    }
    return true;
}

DataRecord* LoadDiskFSContents(DiskFS* pDiskFS, const char* volName, uint32_t* pCount, DIError* pErr)
{
    return LoadDiskFSContents(pDiskFS, volName, pCount, pErr, nullptr);
}

DataRecord* LoadDiskFSContents(DiskFS* pDiskFS, const char* volName, uint32_t* pCount, DIError* pErr,
                               std::vector<RecordSource>* pSources)
{
    *pErr = kDIErrNone;
    *pCount = 0;
    if (pSources != nullptr)
        pSources->clear();

    uint32_t capacity = kRecordGrowth;
    // Allocated before the walk, so that an empty volume still returns an array and null is left
    // to mean failure.
    auto* records = (DataRecord*) malloc(capacity * sizeof(DataRecord));
    if (records == nullptr) {
        *pErr = kDIErrMalloc;
        return nullptr;
    }
    uint32_t n = 0;
    // The visitor returns false only when an allocation failed, which is why a stopped walk is
    // reported as kDIErrMalloc below.
    const bool ok = VisitDiskFSContents(pDiskFS, volName, [&](const ListedRecord& rec) {
        if (!MakeRoom(&records, &capacity, n))
            return false;
        // Taken after MakeRoom, because growing may move the array.
        DataRecord* pRec = &records[n];
        *pRec = DataRecord {};
        // A string_view need not end in a null character, so the path passes through a std::string
        // first.
        pRec->pathName = CopyString(std::string(rec.path).c_str());
        if (pRec->pathName == nullptr)
            return false;
        if (rec.source.file != nullptr)
            FillRecord(pRec, rec.source.file, rec.kind, rec.totalLength, (DiskImg::FSFormat) rec.fsFormat);
        else
            pRec->fsFormat = rec.fsFormat;  // a volume's folder: no dates, type or size
        // Counted only once the record owns its path, so that the clean-up after a failure frees
        // exactly the finished records.
        n++;
        if (pSources != nullptr)
            pSources->push_back(rec.source);
        return true;
    });
    if (!ok) {
        FreeDataRecords(records, n);
        *pErr = kDIErrMalloc;
        if (pSources != nullptr)
            pSources->clear();
        return nullptr;
    }
    *pCount = n;
    return records;
}

// The record comes from malloc uninitialised, so a field added to DataRecord must also be set in
// FillRecord. The path has no volume prefix, and an empty one stays empty.
DataRecord* GetDataRecord(DiskFS* pDiskFS, A2File* pFile)
{
    auto* pRec = (DataRecord*) malloc(sizeof(DataRecord));
    if (pRec == nullptr)
        return nullptr;
    pRec->pathName = CopyString(TreePathOfEntry(pFile).c_str());
    if (pRec->pathName == nullptr) {
        free(pRec);
        return nullptr;
    }
    RecordKind kind;
    uint64_t totalLen, compLen;
    AnalyzeFile(pFile, &kind, &totalLen, &compLen);
    FillRecord(pRec, pFile, kind, totalLen, (DiskImg::FSFormat) VolumeFormat(pDiskFS));
    return pRec;
}

DataRecord* ReadDirectoryDataRecords(DiskFS* pDiskFS, A2File* pDir, uint32_t* pCount)
{
    *pCount = 0;
    const char* dirPath = pDir->GetPathName();
    const size_t dirPathLen = strlen(dirPath);
    const char fssep = pDir->GetFssep();
    const auto fsFormat = (DiskImg::FSFormat) VolumeFormat(pDiskFS);

    DataRecord* records = nullptr;
    uint32_t n = 0;
    // Relies on the library listing a directory's contents directly after it: the first entry
    // outside ends the walk. Entries of nested directories share the path's beginning and are
    // included.
    for (A2File* pFile = pDiskFS->GetNextFile(pDir); pFile != nullptr && IsInside(pFile, dirPath, dirPathLen, fssep);
         pFile = pDiskFS->GetNextFile(pFile)) {
        // The first call passes null, which realloc treats as malloc. With nothing inside the
        // directory it is never reached, and the result stays null.
        auto* grown = (DataRecord*) realloc(records, (n + 1) * sizeof(DataRecord));
        if (grown == nullptr) {
            FreeDataRecords(records, n);
            return nullptr;
        }
        records = grown;
        DataRecord* pRec = &records[n];
        pRec->pathName = CopyString(TreePathOfEntry(pFile).c_str());
        if (pRec->pathName == nullptr) {
            FreeDataRecords(records, n);
            return nullptr;
        }
        RecordKind kind;
        uint64_t totalLen, compLen;
        AnalyzeFile(pFile, &kind, &totalLen, &compLen);
        FillRecord(pRec, pFile, kind, totalLen, fsFormat);
        n++;
    }
    *pCount = n;
    return records;
}

bool GetDirectoryInformation(DiskFS* pDiskFS, A2File* pDir, DataRecord* pRecord, uint32_t* pCount)
{
    const char* dirPath = pDir->GetPathName();
    const size_t dirPathLen = strlen(dirPath);
    const char fssep = pDir->GetFssep();

    uint32_t count = 0;
    uint64_t total = 0;
    for (A2File* pFile = pDiskFS->GetNextFile(pDir); pFile != nullptr && IsInside(pFile, dirPath, dirPathLen, fssep);
         pFile = pDiskFS->GetNextFile(pFile)) {
        count++;
        RecordKind kind;
        uint64_t totalLen, compLen;
        AnalyzeFile(pFile, &kind, &totalLen, &compLen);
        // Directories are counted but their own size is not added: a subdirectory holding one
        // 1000-byte file gives a count of 2 and a total of 1000.
        if (kind == kRecordPlainFile || kind == kRecordForkedFile)
            total += totalLen;
    }
    *pCount = count;
    pRecord->createWhen = (int64_t) pDir->GetCreateWhen();
    pRecord->modWhen = (int64_t) pDir->GetModWhen();
    pRecord->totalLength = total;
    return true;
}

DIError GetFreeSpace(DiskFS* pDiskFS, uint32_t* pFreeKB)
{
    long totalUnits = 0, freeUnits = 0;
    int unitSize = 0;
    DIError dierr = pDiskFS->GetFreeSpaceCount(&totalUnits, &freeUnits, &unitSize);
    if (dierr != kDIErrNone)
        return dierr;
    // Two 512-byte blocks or four 256-byte sectors make a kilobyte, and the shift rounds down: 7
    // free blocks give 3, 7 free sectors give 1.
    if (unitSize == 512)
        *pFreeKB = (uint32_t) (freeUnits >> 1);
    else if (unitSize == 256)
        *pFreeKB = (uint32_t) (freeUnits >> 2);
    return kDIErrNone;
}

bool FileHasResourceFork(DiskFS* pDiskFS, const char* path)
{
    A2File* pFile = pDiskFS->GetFileByName(path, nullptr);
    if (pFile == nullptr) {
        OstrelLog("FileHasResourceFork - File: %s not found\n", path);
        return false;
    }
    // Stricter than AnalyzeFile: a file with an empty fork is classed as forked there but gives
    // false here.
    return pFile->GetRsrcLength() > 0;
}

// The count must cover only records whose pathName has been set, since each one is passed to free.
void FreeDataRecords(DataRecord* pRecords, uint32_t count)
{
    if (pRecords == nullptr)
        return;
    for (uint32_t i = 0; i < count; i++)
        free(pRecords[i].pathName);
    free(pRecords);
}
