/*
 * A change interrupted at every write: the image file under a volume is a byte stream that fails
 * (a full host disk) or stops for good (a kill) after its Nth write, for every N the change makes.
 * Whatever N is, the file on the host holds either the volume as it was before the change or the
 * volume with the whole change; never a damaged volume, never a lost file.
 */
#include "ProDOSTestUtil.h"

#include "DiskImgPriv.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>

using namespace prodostest;
using testcommon::ReadFile;
using testcommon::WriteFile;

namespace {

/* Thrown where the process would have been killed. */
struct Killed {};

/*
 * A staged image file whose writes to the host fail with a full disk, or stop the process, at the
 * Nth piece; every piece after that fails too, as nothing more could reach the disk.
 */
class FaultyStagedFile : public GFDStagedFile {
public:
    FaultyStagedFile(long failAt, bool kill) : fFailAt(failAt), fKill(kill) { fChunkSize = 16 * 1024; }
    // Closed here, while the faults still apply (the base class would write through its own pieces).
    ~FaultyStagedFile() override { (void) Close(); }
    long Pieces() const { return fPieces; }
    bool Fired() const { return fFired; }

protected:
    DIError WriteChunk(int fd, const uint8_t* buf, size_t length) override
    {
        if (fFired || fPieces == fFailAt) {
            const bool first = !fFired;
            fFired = true;
            if (fKill && first) {
                close(fd);    // as the system does for a process that dies
                throw Killed{};
            }
            return (DIError) ENOSPC;
        }
        fPieces++;
        return GFDStagedFile::WriteChunk(fd, buf, length);
    }

private:
    long fFailAt;
    bool fKill;
    long fPieces = 0;
    bool fFired = false;
};

const std::vector<std::string> kKept = { "KEEP1", "KEEP2", "DOCS:KEEP3" };
const std::vector<std::string> kReplaced = { "SWAP1", "DOCS:SWAP2" };

std::vector<uint8_t> OldData(const std::string& name) { return Pattern(3000 + name.size() * 700, (unsigned) name[0]); }
std::vector<uint8_t> NewData(const std::string& name) { return Pattern(9000 + name.size() * 300, (unsigned) name[1] + 50); }

/* An 800 KB volume with files to keep and files to replace. */
std::vector<uint8_t> MakeBefore()
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    Volume vol;
    EXPECT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(Create(vol.FS(), "DOCS", A2FileProDOS::kStorageDirectory), kDIErrNone);
    for (const std::vector<std::string>* names : { &kKept, &kReplaced }) {
        for (const std::string& name : *names)
            EXPECT_EQ(AddFile(vol.FS(), name.c_str(), OldData(name)), kDIErrNone);
    }
    EXPECT_EQ(vol.Img()->FlushImage(DiskImg::kFlushAll), kDIErrNone);
    return bytes;
}

/* The change: twenty new files, and the files to replace written again with other contents. */
void Change(DiskFS* pFS)
{
    for (int i = 0; i < 20; i++) {
        const std::string name = (i % 2 ? "DOCS:NEW" : "NEW") + std::to_string(i);
        ASSERT_EQ(AddFile(pFS, name.c_str(), NewData(name)), kDIErrNone) << name;
    }
    for (const std::string& name : kReplaced) {
        ASSERT_EQ(pFS->DeleteFile(pFS->GetFileByName(name.c_str())), kDIErrNone);
        ASSERT_EQ(AddFile(pFS, name.c_str(), NewData(name)), kDIErrNone) << name;
    }
}

/* The hidden temporary files left in a folder. */
std::vector<std::string> Leftovers(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    for (dirent* e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d)) {
        if (std::string(e->d_name).find(".korvane-") != std::string::npos)
            names.push_back(e->d_name);
    }
    if (d != nullptr)
        closedir(d);
    return names;
}

/* Opens the host file afresh and checks the volume holds exactly one of the two states. */
void ExpectWholeState(const std::string& path, bool changed)
{
    std::vector<uint8_t> bytes = ReadFile(path);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes, true), kDIErrNone);
    EXPECT_FALSE(vol.FS()->GetFSDamaged());
    ExpectBitmapMatchesUsage(vol);
    for (const std::string& name : kKept)
        EXPECT_EQ(ReadFork(vol.File(name.c_str())), OldData(name)) << name;
    for (const std::string& name : kReplaced)
        EXPECT_EQ(ReadFork(vol.File(name.c_str())), changed ? NewData(name) : OldData(name)) << name;
    EXPECT_EQ(vol.File("NEW0") != nullptr, changed);
    EXPECT_EQ(vol.File("DOCS:NEW19") != nullptr, changed);
}

TEST(ProDOSInterrupt, StagedImageIsWholeAfterAFaultAtEveryWrite)
{
    testcommon::TempDir dir;
    const std::string path = dir.File("disk.po");
    const std::vector<uint8_t> before = MakeBefore();
    for (const bool kill : { false, true }) {
        SCOPED_TRACE(kill ? "killed" : "host disk full");
        long pieces = -1;
        for (long n = 0; pieces < 0; n++) {
            SCOPED_TRACE("after write " + std::to_string(n));
            WriteFile(path, before);
            auto* pStaged = new FaultyStagedFile(n, kill);
            ASSERT_EQ(pStaged->Open(path.c_str()), kDIErrNone);
            {
                DiskImg img;
                ASSERT_EQ(img.OpenImageFromGFD(pStaged, path.c_str(), false), kDIErrNone);
                ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
                std::unique_ptr<DiskFS> fs(img.OpenAppropriateDiskFS(false));
                ASSERT_EQ(fs->Initialize(&img, DiskFS::kInitModeFull), kDIErrNone);
                Change(fs.get());
                // Nothing reaches the file while the change is made.
                EXPECT_EQ(ReadFile(path), before);
                bool killed = false;
                DIError dierr = kDIErrNone;
                try {
                    dierr = fs->Flush(DiskImg::kFlushAll);
                } catch (const Killed&) {
                    killed = true;
                }
                if (!pStaged->Fired()) {
                    EXPECT_EQ(dierr, kDIErrNone);
                    pieces = n;  // the whole file was written: every earlier N has been tried
                } else {
                    EXPECT_EQ(killed, kill);
                    if (!kill) {
                        EXPECT_NE(dierr, kDIErrNone);
                    }
                    EXPECT_EQ(ReadFile(path), before);
                }
                fs.reset();
            }
            // A failed write takes its temporary file away; only a kill leaves one behind, and the
            // next open for a change removes it.
            std::vector<std::string> left = Leftovers(dir.Path().string());
            if (pieces < 0 && kill) {
                EXPECT_EQ(left.size(), 1u);
                DiskImg next;
                ASSERT_EQ(next.OpenImage(path.c_str(), '/', false), kDIErrNone);
                EXPECT_EQ(next.CloseImage(), kDIErrNone);
                left = Leftovers(dir.Path().string());
            }
            EXPECT_TRUE(left.empty());
            ExpectWholeState(path, pieces >= 0);
        }
        // An 800 KB volume in 16 KB pieces.
        EXPECT_EQ(pieces, 50);
    }
}

/*
 * The bytes of an image changed in place (a volume too large to stage), as far as they reached the
 * disk: every write after the Nth is lost, as when the process is killed there.
 */
class StoppingStream : public GenericFD {
public:
    StoppingStream(std::vector<uint8_t>* pDisk, long stopAfter) : fDisk(pDisk), fStopAfter(stopAfter)
    {
        fReadOnly = false;
        fView = *pDisk;
    }
    long Writes() const { return fWrites; }

    DIError Read(void* buf, size_t length, size_t* pActual = nullptr) override
    {
        // The program reads what it wrote (its own caches hold it), not what reached the disk.
        const size_t avail = fPos < (di_off_t) fView.size() ? fView.size() - (size_t) fPos : 0;
        const size_t n = std::min(length, avail);
        memcpy(buf, fView.data() + fPos, n);
        fPos += (di_off_t) n;
        if (pActual != nullptr)
            *pActual = n;
        return n == length || pActual != nullptr ? kDIErrNone : kDIErrEOF;
    }
    DIError Write(const void* buf, size_t length, size_t* /*pActual*/ = nullptr) override
    {
        if (fPos + (di_off_t) length > (di_off_t) fView.size())
            return kDIErrWritePastEOF;
        memcpy(fView.data() + fPos, buf, length);
        if (fWrites++ < fStopAfter)
            memcpy(fDisk->data() + fPos, buf, length);
        fPos += (di_off_t) length;
        return kDIErrNone;
    }
    DIError Seek(di_off_t offset, DIWhence whence) override
    {
        const di_off_t base = whence == kSeekSet ? 0 : whence == kSeekCur ? fPos : (di_off_t) fView.size();
        if (base + offset < 0)
            return kDIErrInvalidArg;
        fPos = base + offset;
        return kDIErrNone;
    }
    di_off_t Tell() override { return fPos; }
    DIError Truncate() override { return kDIErrNotSupported; }
    DIError Close() override { return kDIErrNone; }
    const char* GetPathName() const override { return nullptr; }

private:
    std::vector<uint8_t>* fDisk;
    std::vector<uint8_t> fView;
    long fStopAfter;
    long fWrites = 0;
    di_off_t fPos = 0;
};

TEST(ProDOSInterrupt, InPlaceChangeStoppedAtEveryWriteLeavesNoDamage)
{
    // New files only: an in-place change stopped anywhere may leave blocks marked used that no
    // file owns, and the file it was writing may be there without its contents yet, but every
    // file there before is whole and no block a file uses is free for another.
    const std::vector<uint8_t> before = MakeBefore();
    long total = -1;
    for (long n = 0; total < 0 || n <= total; n++) {
        SCOPED_TRACE("stopped after write " + std::to_string(n));
        std::vector<uint8_t> disk = before;
        auto* pStream = new StoppingStream(&disk, n);
        {
            DiskImg img;
            ASSERT_EQ(img.OpenImageFromGFD(pStream, "disk.po", false), kDIErrNone);
            ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
            std::unique_ptr<DiskFS> fs(img.OpenAppropriateDiskFS(false));
            ASSERT_EQ(fs->Initialize(&img, DiskFS::kInitModeFull), kDIErrNone);
            for (int i = 0; i < 6; i++) {
                const std::string name = (i % 2 ? "DOCS:NEW" : "NEW") + std::to_string(i);
                ASSERT_EQ(AddFile(fs.get(), name.c_str(), NewData(name)), kDIErrNone) << name;
            }
            ASSERT_EQ(fs->Flush(DiskImg::kFlushAll), kDIErrNone);
            if (total < 0)
                total = pStream->Writes();
            fs.reset();
        }

        Volume vol;
        ASSERT_EQ(vol.Open(disk, true), kDIErrNone);
        EXPECT_FALSE(vol.FS()->GetFSDamaged());
        const DiskFS::VolumeUsage* pUsage = vol.FS()->GetVolumeUsage();
        long markedNotUsed = 0, usedNotMarked = 0, conflicts = 0;
        pUsage->CountMismatches(&markedNotUsed, &usedNotMarked, &conflicts);
        EXPECT_EQ(usedNotMarked, 0);
        EXPECT_EQ(conflicts, 0);
        for (const std::vector<std::string>* names : { &kKept, &kReplaced }) {
            for (const std::string& name : *names)
                EXPECT_EQ(ReadFork(vol.File(name.c_str())), OldData(name)) << name;
        }
        for (int i = 0; i < 6; i++) {
            const std::string name = (i % 2 ? "DOCS:NEW" : "NEW") + std::to_string(i);
            A2FileProDOS* pFile = vol.File(name.c_str());
            if (pFile != nullptr && pFile->GetDataLength() > 0) {
                EXPECT_EQ(ReadFork(pFile), NewData(name)) << name;
            }
        }
    }
    EXPECT_GT(total, 20);
}

}  // namespace

TEST(ProDOSInterrupt, ACopyBeingWrittenIsNotTakenForALeftover)
{
    testcommon::TempDir dir;
    const std::string path = dir.File("disk.po");
    WriteFile(path, MakeBefore());
    const std::string copy = dir.File(".disk.po.korvane-Ab12Cd");
    WriteFile(copy, { 1, 2, 3 });
    int fd = open(copy.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);    // another program is writing it
    for (const bool held : { true, false }) {
        if (!held)
            close(fd);
        DiskImg img;
        ASSERT_EQ(img.OpenImage(path.c_str(), '/', false), kDIErrNone);
        EXPECT_EQ(img.CloseImage(), kDIErrNone);
        EXPECT_EQ(std::filesystem::exists(copy), held);
    }
}
