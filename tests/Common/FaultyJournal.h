/*
 * A journaled image file for tests whose disk operations (writes, syncs, truncations) fail with a
 * full disk, or stop the process, at the Nth; every one after that fails too.
 */
#ifndef KORVANE_TESTS_FAULTYJOURNAL_H
#define KORVANE_TESTS_FAULTYJOURNAL_H

#include "GFDJournal.h"

#include <cerrno>

namespace testcommon {

using DiskImgLib::DIError;
using DiskImgLib::di_off_t;
using DiskImgLib::kDIErrNone;

/* Thrown where the process would have been killed. */
struct Killed {};

class FaultyJournaledFile : public DiskImgLib::GFDJournaledFile {
public:
    FaultyJournaledFile(long failAt, bool kill, size_t maxHeld) : fFailAt(failAt), fKill(kill)
    {
        if (maxHeld != 0)
            fMaxHeldBytes = maxHeld;
    }
    // Closed here, while the faults still apply.
    ~FaultyJournaledFile() override { (void) Close(); }
    bool Fired() const { return fFired; }
    long Ops() const { return fOps; }
    /* The journal cannot be removed (its folder was made read-only during the operation). */
    void RefuseRemoval() { fRefuseRemoval = true; }
    /* The disk works again (the full disk was cleared). */
    void Heal()
    {
        fFired = false;
        fFailAt = -1;
    }

protected:
    DIError WriteAt(int fd, const uint8_t* buf, size_t length, di_off_t offset) override
    {
        DIError dierr = Fault();
        return dierr != kDIErrNone ? dierr : DiskImgLib::GFDJournaledFile::WriteAt(fd, buf, length, offset);
    }
    DIError SyncFd(int fd) override
    {
        DIError dierr = Fault();
        return dierr != kDIErrNone ? dierr : DiskImgLib::GFDJournaledFile::SyncFd(fd);
    }
    DIError TruncateFd(int fd, di_off_t length) override
    {
        DIError dierr = Fault();
        return dierr != kDIErrNone ? dierr : DiskImgLib::GFDJournaledFile::TruncateFd(fd, length);
    }

    DIError UnlinkFile(const std::string& path) override
    {
        return fRefuseRemoval ? (DIError) EACCES : DiskImgLib::GFDJournaledFile::UnlinkFile(path);
    }

private:
    DIError Fault()
    {
        if (fFired || fOps == fFailAt) {
            const bool first = !fFired;
            fFired = true;
            if (fKill && first) {
                // Nothing more reaches the disk: no roll-back, no flush on the way out.
                fKilled = true;
                Abandon();
                throw Killed{};
            }
            return (DIError) ENOSPC;
        }
        fOps++;
        return kDIErrNone;
    }

    long fFailAt;
    bool fKill;
    long fOps = 0;
    bool fFired = false;
    bool fKilled = false;
    bool fRefuseRemoval = false;
};

}  // namespace testcommon

#endif
