/*
 * NuFXFS.h: NuFX file archives (.shk, .bxy) shown as a volume: the archive (DiskFSNuFX), its
 * records and the folders their stored paths imply (A2FileNuFX), and open forks (A2FDArchive, an
 * in-memory fork shared with the Binary II volume).
 *
 * The archive is read and rewritten through the NuFX library by the file's path: listing reads
 * only the record and thread headers; a fork is expanded when it is opened. Every change (a new
 * record, a fork written, a delete, a rename, new types) is queued in the library and flushed at
 * once, which rewrites the whole archive through a temporary file beside it and replaces the
 * archive only when the rewrite is complete. The disk-image threads of a mixed archive are
 * sub-volumes, read-only.
 *
 * Calls the NuFX library, the DiskFS framework and, for sub-volumes, DiskImg. Called by the
 * analysis tables in DiskImgAnalysis.cpp.
 */
#ifndef DISKIMG_NUFXFS_H
#define DISKIMG_NUFXFS_H

#include "DiskImgPriv.h"

#include <memory>
#include <string>
#include <vector>

struct NuArchive;

namespace DiskImgLib {

class A2FileNuFX;

/*
 * A stored path as the names of its folders and its entry, for the NuFX and Binary II volumes: split
 * at sep (empty components dropped), our own separator inside a name shown as '/' (as the Finder
 * shows HFS names), NUL as '_', and "." or ".." with their dots made '_', so that a name never
 * climbs out of its folder. *pChanged is set when a name had to change; never empty.
 */
std::vector<std::string> ArchivePathNames(const std::string& stored, char sep, bool* pChanged);

/*
 * An open fork held in memory: a read-only descriptor serves the bytes a volume expanded; a
 * writable one collects what is written and hands it to its volume on Close.
 */
class A2FDArchive : public A2FileDescr {
public:
    /* Called by Close of a writable descriptor that was written to; the fork's new bytes. */
    typedef DIError (*CommitFunc)(A2FDArchive* pDescr, const std::vector<uint8_t>& data);

    A2FDArchive(A2File* pFile, std::vector<uint8_t> data, bool readOnly, bool rsrcFork, CommitFunc commit)
        : A2FileDescr(pFile), fData(std::move(data)), fOffset(0), fReadOnly(readOnly), fRsrcFork(rsrcFork),
          fModified(false), fCommit(commit) {}

    DIError Read(void* buf, size_t len, size_t* pActual = nullptr) override;
    DIError Write(const void* buf, size_t len, size_t* pActual = nullptr) override;
    DIError Seek(di_off_t offset, DIWhence whence) override;
    di_off_t Tell() override { return fOffset; }
    DIError Close() override;
    DIError GetStorage(long sectorIdx, long* pTrack, long* pSector) const override;
    DIError GetStorage(long blockIdx, long* pBlock) const override;
    long GetSectorCount() const override { return (long) ((fData.size() + 255) / 256); }
    long GetBlockCount() const override { return (long) ((fData.size() + 511) / 512); }

    bool IsRsrcFork() const { return fRsrcFork; }
    /* Makes Close hand the fork to the volume even when nothing is written (a new, empty file). */
    void SetModified() { fModified = true; }

private:
    std::vector<uint8_t> fData;
    di_off_t fOffset;
    bool fReadOnly;
    bool fRsrcFork;
    bool fModified;
    CommitFunc fCommit;
};

class DiskFSNuFX : public DiskFS {
public:
    /* The separator of the paths the volume hands out (record names are split by their own). */
    static constexpr char kFssep = ':';
    static constexpr int kMaxNameLen = 255;
    /* Record file system and separator written for new records: ProDOS, ':'. */
    static constexpr uint16_t kNewFileSysInfo = ':';

    DiskFSNuFX();
    ~DiskFSNuFX() override;

    /* kDIErrNone when the host file is a NuFX archive that is not a one-disk archive (any number
       of file records, several disks, or none at all). */
    static DIError TestArchive(GenericFD* pGFD, di_off_t length);

    DIError Initialize(DiskImg* pImg, InitMode initMode) override;
    DIError CreateFile(const CreateParms* pParms, A2File** ppNewFile) override;
    DIError DeleteFile(A2File* pFile) override;
    DIError RenameFile(A2File* pFile, const char* newName) override;
    DIError SetFileInfo(A2File* pFile, uint32_t fileType, uint32_t auxType, uint32_t accessFlags) override;
    const char* GetVolumeName() const override { return fVolumeName.c_str(); }
    const char* GetVolumeID() const override { return fVolumeID.c_str(); }
    const char* GetBareVolumeName() const override { return fVolumeName.c_str(); }
    bool GetReadWriteSupported() const override { return true; }
    bool GetFSDamaged() const override { return fDamaged; }
    DIError GetFreeSpaceCount(long* pTotalUnits, long* pFreeUnits, int* pUnitSize) const override;
    /* The master header: version, record count, dates; and how many records carry a comment. */
    void GetFields(std::vector<std::pair<std::string, std::string>>* pFields) const override;

    /* A name one record path component may take: 1 to 255 bytes, no NUL, no separator, not "." or "..". */
    static bool IsValidFileName(const char* name);
    /* Writes an empty archive (a master header only) at pathName, replacing nothing: the file
       must not exist. */
    static DIError CreateEmptyArchive(const char* pathName);

    NuArchive* GetArchive() const { return fpArchive; }

private:
    friend class A2FileNuFX;

    DIError OpenArchive();
    DIError LoadRecords();
    void AddDiskSubVolume(A2FileNuFX* pFile);

    /* Writing (NuFXFSWrite.cpp). */
    DIError CheckWritable() const override;
    A2FileNuFX* FindEntry(const std::string& path) const;
    DIError MakeFolders(const std::vector<std::string>& parts, A2FileNuFX** ppParent);
    /* Gives a new entry the header fields every new record has. */
    void SetNewRecordFields(A2FileNuFX* pEntry, const CreateParms* pParms);
    DIError WriteNewRecord(A2FileNuFX* pEntry, const CreateParms* pParms, const char* what, A2File** ppNewFile);
    /* Queues the records of new files not written or queued yet; part of every flush. */
    DIError QueuePendingCreates();
    /* Queues the replacement of pFile's record (or a new record when it has none) by one with
       its current header fields; a fork in pNewFork replaces that fork's thread. */
    DIError QueueRewrite(A2FileNuFX* pFile, const std::vector<uint8_t>* pNewFork, bool rsrcFork);
    /* Writes the queued changes; on failure drops them and returns the error. */
    DIError FlushChanges(const char* what);
    /* Discards the queued changes; returns why, for the caller to pass on. */
    DIError DropChanges(DIError why);
    void RecomputePaths(A2FileNuFX* pTop);
    static DIError CommitFork(A2FDArchive* pDescr, const std::vector<uint8_t>& data);

    /* Records queued for rewriting, with the index of the record replacing each, and the
       buffers their threads are read from until the flush. */
    std::vector<std::pair<A2FileNuFX*, uint32_t>> fQueued;
    std::vector<std::unique_ptr<std::vector<uint8_t>>> fQueuedBuffers;

    NuArchive* fpArchive;
    std::string fPathName;
    std::string fTempTemplate;
    std::string fVolumeName;
    std::string fVolumeID;
    bool fDamaged;
    /* Disk images of the records shown as sub-volumes; they must outlive those volumes. */
    std::vector<std::unique_ptr<std::vector<uint8_t>>> fSubVolumeData;
};

/* A record of the archive, or a folder its stored path implies, or the archive itself. */
class A2FileNuFX : public A2File {
public:
    explicit A2FileNuFX(DiskFS* pDiskFS);
    ~A2FileNuFX() override;

    const char* GetFileName() const override { return fFileName.c_str(); }
    const char* GetPathName() const override { return fPathName.c_str(); }
    char GetFssep() const override { return DiskFSNuFX::kFssep; }
    uint32_t GetFileType() const override { return fFileType; }
    uint32_t GetAuxType() const override { return fAuxType; }
    uint32_t GetAccess() const override { return fAccess; }
    time_t GetCreateWhen() const override { return fCreateWhen; }
    time_t GetModWhen() const override { return fModWhen; }
    di_off_t GetDataLength() const override { return fDataLength; }
    di_off_t GetDataSparseLength() const override { return fDataLength; }
    di_off_t GetRsrcLength() const override { return fRsrcLength; }
    di_off_t GetRsrcSparseLength() const override { return fRsrcLength; }
    bool IsDirectory() const override { return fIsDir; }
    bool IsVolumeDirectory() const override { return fIsVolumeDir; }
    DIError Open(A2FileDescr** ppOpenFile, bool readOnly, bool rsrcFork = false) override;
    void CloseDescr(A2FileDescr* pOpenFile) override;
    A2File* GetParent() const override { return fpParent; }
    bool IsFileOpen() const override { return fpOpenFile != nullptr; }
    void Dump() const override;
    void SetParent(A2File* pParent) override { fpParent = pParent; }

    /* The record's comment (its comment thread, expanded when asked for); empty when none. */
    DIError GetComment(std::string* pComment) const override;
    bool HasComment() const { return fCommentThread != 0; }
    bool IsRecord() const { return fRecordIdx != 0; }
    uint32_t GetRecordIdx() const { return fRecordIdx; }
    /* The record's name exactly as stored, and the separator it uses. */
    const std::string& GetStoredName() const { return fStoredName; }

    /* Sets the header fields and thread indices from the library's record. */
    void LoadFromRecord(const void* pNuRecord);
    void SetPathName();

    std::string fFileName;
    std::string fPathName;
    std::string fStoredName;
    char fStoredSep;
    bool fIsDir;
    bool fIsVolumeDir;
    uint32_t fFileType;
    uint32_t fAuxType;
    uint32_t fAccess;
    uint32_t fFileSysID;
    uint16_t fStorageType;
    time_t fCreateWhen;
    time_t fModWhen;
    di_off_t fDataLength;
    di_off_t fRsrcLength;
    uint32_t fRecordIdx;
    uint32_t fDataThread;       // data fork thread, 0 for none
    uint32_t fRsrcThread;       // resource fork thread, 0 for none
    uint32_t fDiskThread;       // disk-image thread, 0 for none (its bytes are the data fork then)
    uint32_t fCommentThread;    // comment thread, 0 for none
    bool fWantRsrc;             // created with a resource fork that has not been written yet
    bool fPendingCreate;        // created, its record written with its first fork (or the next change)
    DiskFS* fpSubVolume;        // the volume of its disk image, shown as a sub-volume; null for none
    const std::vector<uint8_t>* fpSubVolumeData;   // the disk image's bytes that volume reads
    A2File* fpParent;
    A2FDArchive* fpOpenFile;
};

}  // namespace DiskImgLib

#endif  // DISKIMG_NUFXFS_H
