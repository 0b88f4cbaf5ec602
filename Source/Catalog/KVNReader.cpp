/*
 * KVNReader.cpp: catalog records from a mounted volume.
 */
#include "KVNReader.h"

#include "OstrelLog.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace DiskImgLib;

const char kBlankFileName[] = "<blank filename>";

namespace {

constexpr uint32_t kRecordGrowth = 50;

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

DiskImg::FSFormat VolumeFormat(const DiskFS* pDiskFS)
{
    const DiskImg* pImg = pDiskFS->GetDiskImg();
    return pImg != nullptr ? pImg->GetFSFormat() : DiskImg::kFormatUnknown;
}

/* Whether the entry lies inside the directory: its path starts with the directory's and a separator. */
bool IsInside(const A2File* pEntry, const char* dirPath, size_t dirPathLen, char fssep)
{
    const char* path = pEntry->GetPathName();
    return path != nullptr && strncmp(path, dirPath, dirPathLen) == 0 && path[dirPathLen] == fssep &&
           fssep != '\0';
}

}  // namespace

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

DataRecord* LoadDiskFSContents(DiskFS* pDiskFS, const char* volName, uint32_t* pCount, DIError* pErr)
{
    *pErr = kDIErrNone;
    *pCount = 0;

    uint32_t capacity = kRecordGrowth;
    auto* records = (DataRecord*) malloc(capacity * sizeof(DataRecord));
    if (records == nullptr) {
        *pErr = kDIErrMalloc;
        return nullptr;
    }

    const DiskImg::FSFormat fsFormat = VolumeFormat(pDiskFS);
    std::string prefix;
    if (volName != nullptr && volName[0] != '\0')
        prefix = std::string("_") + volName;

    uint32_t n = 0;
    for (A2File* pFile = pDiskFS->GetNextFile(nullptr); pFile != nullptr; pFile = pDiskFS->GetNextFile(pFile)) {
        RecordKind kind;
        uint64_t totalLen, compLen;
        AnalyzeFile(pFile, &kind, &totalLen, &compLen);
        if (kind == kRecordVolumeDirectory)
            continue;

        const char* ccp = pFile->GetPathName();
        assert(ccp != nullptr);
        if (ccp == nullptr || ccp[0] == '\0')
            ccp = kBlankFileName;
        std::string name = prefix.empty() ? std::string(ccp) : prefix + ":" + ccp;

        if (n + 1 >= capacity) {
            auto* grown = (DataRecord*) realloc(records, (capacity + kRecordGrowth) * sizeof(DataRecord));
            if (grown == nullptr) {
                FreeDataRecords(records, n);
                *pErr = kDIErrMalloc;
                *pCount = 0;
                return nullptr;
            }
            records = grown;
            capacity += kRecordGrowth;
        }

        DataRecord* pRec = &records[n];
        pRec->pathName = CopyString(name.c_str());
        if (pRec->pathName == nullptr) {
            FreeDataRecords(records, n);
            *pErr = kDIErrMalloc;
            *pCount = 0;
            return nullptr;
        }
        FillRecord(pRec, pFile, kind, totalLen, fsFormat);
        n++;
        *pCount = n;
    }
    return records;
}

DataRecord* GetDataRecord(DiskFS* pDiskFS, A2File* pFile)
{
    auto* pRec = (DataRecord*) malloc(sizeof(DataRecord));
    if (pRec == nullptr)
        return nullptr;
    const char* path = pFile->GetPathName();
    pRec->pathName = CopyString(path != nullptr ? path : "");
    if (pRec->pathName == nullptr) {
        free(pRec);
        return nullptr;
    }
    RecordKind kind;
    uint64_t totalLen, compLen;
    AnalyzeFile(pFile, &kind, &totalLen, &compLen);
    FillRecord(pRec, pFile, kind, totalLen, VolumeFormat(pDiskFS));
    return pRec;
}

DataRecord* ReadDirectoryDataRecords(DiskFS* pDiskFS, A2File* pDir, uint32_t* pCount)
{
    *pCount = 0;
    const char* dirPath = pDir->GetPathName();
    const size_t dirPathLen = strlen(dirPath);
    const char fssep = pDir->GetFssep();
    const DiskImg::FSFormat fsFormat = VolumeFormat(pDiskFS);

    DataRecord* records = nullptr;
    uint32_t n = 0;
    for (A2File* pFile = pDiskFS->GetNextFile(pDir); pFile != nullptr && IsInside(pFile, dirPath, dirPathLen, fssep);
         pFile = pDiskFS->GetNextFile(pFile)) {
        auto* grown = (DataRecord*) realloc(records, (n + 1) * sizeof(DataRecord));
        if (grown == nullptr) {
            FreeDataRecords(records, n);
            return nullptr;
        }
        records = grown;
        DataRecord* pRec = &records[n];
        pRec->pathName = CopyString(pFile->GetPathName());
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
    return pFile->GetRsrcLength() > 0;
}

void FreeDataRecords(DataRecord* pRecords, uint32_t count)
{
    if (pRecords == nullptr)
        return;
    for (uint32_t i = 0; i < count; i++)
        free(pRecords[i].pathName);
    free(pRecords);
}
