/*
 * KVNReader.h: catalog records. Flattens the file list of a mounted volume into one array of
 * DataRecords and answers questions about single entries: one record, the records and totals of a
 * directory's contents, the free space, whether a file has a resource fork.
 *
 * Calls only the disk-image library's public interface. Called by the application's catalog module
 * (Ostrel), the plug-ins' catalog module (OstrelModule), the document model and the programs.
 *
 * Every record array and every pathName is allocated with malloc/realloc; the caller frees each
 * record's pathName, then the array (FreeDataRecords does both).
 */
#ifndef KORVANE_CATALOG_KVNREADER_H
#define KORVANE_CATALOG_KVNREADER_H

#include "DiskImg.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

/* One catalog entry. */
struct DataRecord {
    char* pathName;        // full tree path (StoredNames.h: "/" between components), volume character set, owned
    uint32_t fileType;
    uint32_t auxType;
    bool isLeaf;           // false for a directory
    int64_t createWhen;    // seconds since 1970 UTC, 0 when the file system keeps no date
    int64_t modWhen;
    uint32_t fsFormat;     // DiskImg::FSFormat of the image holding the volume
    uint64_t totalLength;  // data plus resource fork for a forked file
    uint32_t access;
};

/* The classification AnalyzeFile produces. */
enum RecordKind : int32_t {
    kRecordPlainFile = 2,
    kRecordForkedFile = 3,
    kRecordDirectory = 4,
    kRecordVolumeDirectory = 5,
};

/* The step of OpenAndIdentifyImage that failed. */
enum class OpenStep { kNone, kOpen, kAnalyze, kIdentify };

/*
 * Opens the host file as an image, analyses it and checks that its file system and sector order
 * are known; then *pFormat is the file system (else left as it was, kDIErrUnsupportedFSFmt when
 * only the last check failed). *pFailed says which step failed. Both catalog modules open so.
 */
DiskImgLib::DIError OpenAndIdentifyImage(DiskImgLib::DiskImg* pDiskImg, const char* pathName, bool readOnly,
                                         DiskImgLib::DiskImg::FSFormat* pFormat, OpenStep* pFailed);

/* Shown in the loader's records in place of an empty path. */
extern const char kBlankFileName[];

/* Classifies one entry; the compressed total counts only the bytes actually stored. */
void AnalyzeFile(DiskImgLib::A2File* pFile, RecordKind* pKind, uint64_t* pTotalLen,
                 uint64_t* pTotalCompLen);

/*
 * A volume found inside another one (a partition, a half of a dual-volume disk, a volume hidden in a
 * ProDOS disk) and the folder it is shown as: "_" and its volume name, made unique among the names
 * beside it with " (2)", " (3)"...; a volume inside a sub-volume lies inside that one's folder.
 * prefix is the folder's tree path (components joined by "/", Mac OS Roman); the volume name goes
 * through the path rule of StoredNames.h.
 */
struct SubVolumeFolder {
    DiskImgLib::DiskFS* diskFS;
    std::string name;    // the folder's own name, "_DOS001" or "_DOS001 (2)"
    std::string prefix;  // its path: the folders it lies in and its name
};

/* Every volume inside pDiskFS at any depth, each listed before the volumes inside it. */
std::vector<SubVolumeFolder> ListSubVolumeFolders(DiskImgLib::DiskFS* pDiskFS);

/*
 * Every path is a tree path (StoredNames.h): each stored name through the path rule, "/" between.
 * Records of every entry of the volume in its file order, the volume directory left out, followed
 * for every volume inside it by a directory record for its folder (ListSubVolumeFolders; no dates,
 * type or size) and its entries, their paths led by that folder. A non-empty volName prefixes each path with "_volName/". *pErr is
 * kDIErrNone or kDIErrMalloc (then the result is null). An empty volume gives a valid array with a
 * count of 0.
 */
DataRecord* LoadDiskFSContents(DiskImgLib::DiskFS* pDiskFS, const char* volName, uint32_t* pCount,
                               DiskImgLib::DIError* pErr);

/* Where one record came from: its entry (null for a volume's folder) and the volume it lies in or stands for. */
struct RecordSource {
    DiskImgLib::A2File* file;
    DiskImgLib::DiskFS* diskFS;
};

/* LoadDiskFSContents that also gives, in *pSources, the source of each record, in record order. */
DataRecord* LoadDiskFSContents(DiskImgLib::DiskFS* pDiskFS, const char* volName, uint32_t* pCount,
                               DiskImgLib::DIError* pErr, std::vector<RecordSource>* pSources);

/* One record of LoadDiskFSContents as the walk gives it; the path is valid only during the visit. */
struct ListedRecord {
    std::string_view path;  // tree path, volume character set
    RecordKind kind = kRecordDirectory;
    uint64_t totalLength = 0;       // as AnalyzeFile gives them; 0 for a volume's folder
    uint64_t compressedLength = 0;
    uint32_t fsFormat = 0;
    RecordSource source = { nullptr, nullptr };
};

/* Returns false to stop the walk. */
using RecordVisitor = std::function<bool(const ListedRecord&)>;

/*
 * The records LoadDiskFSContents makes, in its order, each given to visit without being stored: a
 * caller that reads the fields from the entries themselves copies nothing it does not keep. False
 * when visit stopped the walk.
 */
bool VisitDiskFSContents(DiskImgLib::DiskFS* pDiskFS, const char* volName, const RecordVisitor& visit);

/* One new record for the file, with its bare path; null when memory ran out. */
DataRecord* GetDataRecord(DiskImgLib::DiskFS* pDiskFS, DiskImgLib::A2File* pFile);

/* Records of everything inside the directory at any depth; null with a count of 0 when empty. */
DataRecord* ReadDirectoryDataRecords(DiskImgLib::DiskFS* pDiskFS, DiskImgLib::A2File* pDir,
                                     uint32_t* pCount);

/*
 * Counts everything inside the directory at any depth and fills the record's dates (the directory's
 * own) and totalLength (the sum over the files inside). Always true.
 */
bool GetDirectoryInformation(DiskImgLib::DiskFS* pDiskFS, DiskImgLib::A2File* pDir, DataRecord* pRecord,
                             uint32_t* pCount);

/* Free space in whole kilobytes; left as the caller set it for unit sizes other than 256 and 512. */
DiskImgLib::DIError GetFreeSpace(DiskImgLib::DiskFS* pDiskFS, uint32_t* pFreeKB);

/* Whether the file at the path (volume form) has a non-empty resource fork. */
bool FileHasResourceFork(DiskImgLib::DiskFS* pDiskFS, const char* path);

/* Frees every record's pathName and then the array; null is allowed. */
void FreeDataRecords(DataRecord* pRecords, uint32_t count);

#endif  // KORVANE_CATALOG_KVNREADER_H
