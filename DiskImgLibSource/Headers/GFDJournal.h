/*
 * GFDJournal.h: a host file too large to stage in memory, changed in place under a rollback journal.
 *
 * Writes are held in memory, page by page, until the end of the operation (Flush). Before any page
 * of the image is overwritten, its old contents are saved in a journal file beside the image
 * (".NAME.korvane-journal") and the journal is synced; then the pages are written in place, the
 * image is synced, and the journal is removed. An operation that holds more changed pages than
 * fit in memory writes them early, journal first, in the same way. Whatever stops the process,
 * the next open finds the journal and puts the old pages back: the image holds the volume as it
 * was before the operation, or with the whole operation.
 *
 * The writer holds an exclusive advisory lock on the image while it is open, so that no other
 * process rolls back a journal that is still being written.
 */
#ifndef DISKIMG_GFDJOURNAL_H
#define DISKIMG_GFDJOURNAL_H

#include "DiskImgPriv.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace DiskImgLib {

class GFDJournaledFile : public GenericFD {
public:
    static constexpr size_t kPageSize = 4096;

    GFDJournaledFile() = default;
    ~GFDJournaledFile() override;

    /* Opens the file for reading and writing and takes its lock (kDIErrNoExclusiveAccess if held). */
    DIError Open(const char* pathName);
    DIError Read(void* buf, size_t length, size_t* pActual = nullptr) override;
    DIError Write(const void* buf, size_t length, size_t* pActual = nullptr) override;
    DIError Seek(di_off_t offset, DIWhence whence) override;
    di_off_t Tell() override { return fFd >= 0 ? fPos : -1; }
    DIError Truncate() override;
    /* Ends the operation: journal, pages in place, sync, journal removed. */
    DIError Flush() override;
    /* Flushes what is still pending, then closes the file. */
    DIError Close() override;
    const char* GetPathName() const override { return fFd >= 0 ? fPathName.c_str() : nullptr; }
    bool GetDefersWrites() const override { return true; }

    /*
     * Puts back the old pages a journal beside pathName holds (an operation that was stopped), then
     * removes the journal. Nothing happens when there is none, or while another process holds the
     * image's lock (its journal is still in use). *pRolledBack says whether pages were put back.
     */
    static DIError Recover(const char* pathName, bool* pRolledBack = nullptr);
    /* Where the journal for the image at realPath lives. */
    static std::string JournalPathFor(const std::string& realPath);

protected:
    /* The file operations that reach the disk (a test may fail or stop at any of them). */
    virtual DIError WriteAt(int fd, const uint8_t* buf, size_t length, di_off_t offset);
    virtual DIError SyncFd(int fd);
    virtual DIError TruncateFd(int fd, di_off_t length);
    /* Removes a file; a file already gone is no error. */
    virtual DIError UnlinkFile(const std::string& path);

    /* Lets go of the file as a stopped process would: nothing more reaches the disk. */
    void Abandon();

    /* Changed pages held before they are written early. */
    size_t fMaxHeldBytes = 32 * 1024 * 1024;

private:
    using Page = std::unique_ptr<uint8_t[]>;

    DIError ReadFromFile(uint8_t* buf, size_t length, di_off_t offset) const;
    DIError HeldPage(uint64_t index, uint8_t** ppPage);
    DIError JournalOldPages(uint64_t firstIndex, uint64_t endIndex, bool onlyHeld);
    DIError WriteHeldPages();
    DIError WriteOut();
    DIError SyncJournal();
    DIError RollBackNow();
    DIError RemoveJournal();

    int fFd = -1;
    int fJournalFd = -1;
    bool fJournalSynced = false;
    bool fBroken = false;              // a failed flush could not keep the file and the copy agreeing
    bool fWroteEarly = false;          // pages of this operation were written before its end
    di_off_t fPos = 0;
    di_off_t fSize = 0;                // the file's length as the caller sees it
    di_off_t fDiskSize = 0;            // the file's length on the host
    di_off_t fStartSize = 0;           // the file's length when the operation began
    di_off_t fLowSize = 0;             // host bytes from here on are not the caller's (cut off)
    di_off_t fJournalEnd = 0;
    std::map<uint64_t, Page> fHeld;    // changed pages not yet written, in file order
    std::set<uint64_t> fJournaled;     // pages whose old contents the journal holds
    std::string fPathName;             // the file as named by the caller
    std::string fRealPath;             // where it really lives
    std::string fJournalPath;
};

}  // namespace DiskImgLib

#endif
