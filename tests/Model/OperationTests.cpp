/*
 * The transfer operations: copies between images, deletes, exports to host folders and imports,
 * with their progress, notes, failures, cancellation and the round trip of forks, types and dates.
 */
#include "FileTypeConverter.h"
#include "HostFileManager.h"
#include "ModelTestUtil.h"

#include "DiskImg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>
#include <sys/xattr.h>

using namespace modeltest;
using namespace testimages;
using DiskImgLib::DiskImg;

namespace {

// The two dates differ, so a created and modified date that got swapped would show. No seconds are
// given because ProDOS stores times to the minute, which lets the tests compare dates exactly
// after a trip through an image.
const time_t kCreated = MakeTime(2019, 7, 8, 9, 10);
const time_t kModified = MakeTime(2022, 11, 12, 13, 14);

// Takes the entry by value, so it can wrap a Dir, File or Forked straight inside an entry list and
// hand back the stamped copy.
Entry Dated(Entry e)
{
    e.createWhen = kCreated;
    e.modWhen = kModified;
    return e;
}

class Operations : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
    }
    void TearDown() override {
        // Forcing sidecars is a static setting that outlives a test. Resetting it here, where
        // gtest comes even after a failed ASSERT, keeps the sidecar round trip from changing how
        // later tests export.
        HostFileManager::SetForceAppleDouble(false);
        TempDirTest::TearDown();
    }
};

TEST_F(Operations, CopiesAFolderBetweenImages)
{
    // Entry names for the image maker separate folders with a colon, while the document's own
    // paths below use a slash.
    auto src = OpenProDOS(Path("a.po"), { Dir("D"), File("D:ONE", "1111", 0x04, 0), File("D:TWO", "22", 0x06, 0x0300) });
    auto dest = CreateAndOpen(Path("b.po"), DiskImg::kFormatProDOS, 800);
    RecordingDelegate delegate;
    NoteCounter notes;
    // The two path lists are parallel: item i of the first is copied to item i of the second. The
    // folder comes before its files so that it exists when they arrive.
    auto op = std::make_shared<KVNFileCopyOperation>(std::vector<std::string>{ "D", "D/ONE", "D/TWO" }, src,
                                                     std::vector<std::string>{ "D", "D/ONE", "D/TWO" }, dest);
    op->setDelegate(&delegate);
    RunOnQueue({ op });
    EXPECT_EQ(delegate.copyCount, 3u);
    EXPECT_EQ(delegate.totalCount, 3u);
    std::optional<KVNError> sizeErr;
    // The files give 4 + 2 = 6 bytes. The folder adds whatever size the source document reports
    // for it, so that part is read rather than written as a constant.
    EXPECT_EQ(delegate.totalSize, 6u + *src->attributesOfItemAtPath("D", &sizeErr)->fileSize);
    EXPECT_EQ(delegate.began, 1);
    // Folders count in the total, so they count as written too: the bar ends at 100%.
    EXPECT_EQ(delegate.bytesWritten, delegate.totalSize);
    EXPECT_FALSE(delegate.bytesBeforeBegin);  // progress never overtakes the messages before it
    EXPECT_EQ(notes.errors, 0);
    EXPECT_TRUE(op->failures().empty());
    // Reopen builds a separate document from the file on disk, so the flush has to come first. The
    // checks after it then cover what was stored, not what this document holds in memory.
    ASSERT_TRUE(dest->flush());
    dest.reset();
    auto back = Reopen(Path("b.po"));
    std::optional<KVNError> error;
    EXPECT_TRUE(back->isDirectory("D"));
    EXPECT_EQ(*back->contentsAtPath("D/ONE", false), Bytes("1111"));
    std::optional<FileAttributes> a = back->attributesOfItemAtPath("D/TWO", &error);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a->fileTypes, 0x06u);
    EXPECT_EQ(*a->auxTypes, 0x0300u);
}

// DOS 3.3 has no resource forks, so the forked file cannot be copied whole. That failure ends the
// copy, and AFTER is left uncopied although nothing is wrong with it.
TEST_F(Operations, ForkedFileStopsACopyToDOS)
{
    auto src = OpenProDOS(Path("a.po"), { File("PLAIN", "p"), Forked("FORKED", "d", "r"), File("AFTER", "a") });
    // 280 blocks of 512 bytes are 143,360 bytes, the same as 35 tracks of 16 sectors of 256 bytes,
    // which is the size of a DOS 3.3 floppy.
    auto dest = CreateAndOpen(Path("d.do"), DiskImg::kFormatDOS33, 280, DiskImg::kSectorOrderDOS);
    RecordingDelegate delegate;
    NoteCounter notes;
    const std::vector<std::string> paths = { "PLAIN", "FORKED", "AFTER" };
    auto copy = std::make_shared<KVNFileCopyOperation>(paths, src, paths, dest);
    auto del = std::make_shared<KVNFileDeleteOperation>(paths, src);
    // Copy plus dependent delete makes a move. The dependency holds the delete back until the copy
    // has ended and also lets it learn which paths were really copied.
    del->addDependency(copy);
    copy->setDelegate(&delegate);
    del->setDelegate(&delegate);
    RunOnQueue({ copy, del });
    EXPECT_TRUE(dest->fileExistsAtPath("PLAIN"));
    EXPECT_FALSE(dest->fileExistsAtPath("FORKED"));
    EXPECT_FALSE(dest->fileExistsAtPath("AFTER"));
    // AFTER is not listed as a failure: it was not tried, so the list names just the file that
    // stopped the copy.
    ASSERT_EQ(copy->failures().size(), 1u);
    EXPECT_EQ(copy->failures()[0].path, "FORKED");
    EXPECT_GE(notes.errors, 1);
    // The move's delete only removes what the copy completed.
    EXPECT_FALSE(src->fileExistsAtPath("PLAIN"));
    EXPECT_TRUE(src->fileExistsAtPath("FORKED"));
    EXPECT_TRUE(src->fileExistsAtPath("AFTER"));
    // A copy that failed partway does not cancel its delete, which still runs to its end for
    // PLAIN. A cancelled copy is different, as CancellationStopsBetweenEntries shows.
    EXPECT_EQ(delegate.deleteEnded, 1);
}

// Two failures with opposite outcomes: a missing source is noted and the copy goes on to the next
// path, while too little room aborts the whole operation.
TEST_F(Operations, VanishedSourceAndTooLittleRoom)
{
    auto src = OpenProDOS(Path("a.po"), { File("ONE", "1"), File("TWO", "2") });
    auto dest = CreateAndOpen(Path("b.po"), DiskImg::kFormatProDOS, 800);
    NoteCounter notes;
    auto op = std::make_shared<KVNFileCopyOperation>(std::vector<std::string>{ "ONE", "GONE", "TWO" }, src,
                                                     std::vector<std::string>{ "ONE", "GONE", "TWO" }, dest);
    RunOnQueue({ op });
    EXPECT_EQ(notes.errors, 1);
    EXPECT_TRUE(dest->fileExistsAtPath("ONE"));
    EXPECT_TRUE(dest->fileExistsAtPath("TWO"));

    // 100 KB of pattern needs 200 data blocks of 512 bytes, twice what the whole 100-block volume
    // has.
    auto big = OpenProDOS(Path("big.po"), { File("BIG", PatternBytes(100 * 1024)) });
    auto tiny = CreateAndOpen(Path("tiny.po"), DiskImg::kFormatProDOS, 100);
    RecordingDelegate delegate;
    auto over = std::make_shared<KVNFileCopyOperation>(std::vector<std::string>{ "BIG" }, big,
                                                       std::vector<std::string>{ "BIG" }, tiny);
    over->setDelegate(&delegate);
    RunOnQueue({ over });
    EXPECT_EQ(delegate.aborted, 1);
    EXPECT_TRUE(over->wasAborted());
    // The recording delegate merely counts abortOperation and cancels nothing, so the cancelled
    // state must come from the operation itself.
    EXPECT_TRUE(over->isCancelled());
    EXPECT_FALSE(tiny->fileExistsAtPath("BIG"));
}

TEST_F(Operations, DeleteCountsOnlyExistingPaths)
{
    auto doc = OpenProDOS(Path("a.po"), { Dir("D"), File("D:X", "x"), File("Y", "y") });
    RecordingDelegate delegate;
    // D/X is listed before D, so the folder's content goes ahead of the folder.
    auto op = std::make_shared<KVNFileDeleteOperation>(std::vector<std::string>{ "D/X", "NOPE", "D", "Y" }, doc);
    op->setDelegate(&delegate);
    RunOnQueue({ op });
    // The total counts the four paths asked for, while the delete count leaves out NOPE and ends
    // at three.
    EXPECT_EQ(delegate.deleteCount, 3u);
    EXPECT_EQ(delegate.totalCount, 4u);
    EXPECT_EQ(delegate.deleteBegan, 1);
    EXPECT_EQ(delegate.deleteEnded, 1);
    EXPECT_FALSE(doc->fileExistsAtPath("D"));
    EXPECT_FALSE(doc->fileExistsAtPath("Y"));
}

TEST_F(Operations, ExportCarriesTypesForksAndDates)
{
    auto doc = OpenProDOS(Path("a.po"), { Dated(Dir("DOCS")), Dated(File("DOCS:NOTE", "hello\r", 0x04, 0)),
                                          Dated(File("BIN", "bin", 0x06, 0x2000)),
                                          Dated(Forked("FORKED", "data", "fork")) });
    const std::string out = Path("out");
    RecordingDelegate delegate;
    NoteCounter notes;
    const std::vector<std::string> src = { "DOCS", "DOCS/NOTE", "BIN", "FORKED" };
    std::vector<std::string> dest;
    for (const std::string& s : src)
        dest.push_back(out + "/" + s);
    auto op = std::make_shared<ReadFromArchiveWriteToFinderOperation>(src, doc, dest);
    op->setDestinationRoot(out);
    op->setDelegate(&delegate);
    RunOnQueue({ op });
    EXPECT_EQ(notes.finished, 1);
    EXPECT_EQ(notes.errors, 0);
    EXPECT_EQ(delegate.ended, 1);
    // Four paths go in and DOCS is not counted. This differs from the copy between images, where
    // the folder counts as one of the three.
    EXPECT_EQ(delegate.copyCount, 3u);  // files only
    EXPECT_EQ(delegate.bytesWritten, delegate.totalSize);  // the folder's size is reported as done too

    HostFileManager& fm = HostFileManager::defaultManager();
    std::string error;
    std::optional<FileAttributes> note = fm.attributesOfItemAtPath(out + "/DOCS/NOTE", &error);
    ASSERT_TRUE(note);
    // Type 0x04 with aux type 0 maps to the plain text code, with pdos as creator. Types without
    // such a mapping are packed into the code itself, as for BIN below.
    EXPECT_EQ(*note->fileHFSTypeCode, MakeFourCC('T', 'E', 'X', 'T'));
    EXPECT_EQ(*note->fileHFSCreatorCode, MakeFourCC('p', 'd', 'o', 's'));
    EXPECT_EQ(*note->fileModificationDate, (int64_t) kModified);
    EXPECT_EQ(*note->fileCreationDate, (int64_t) kCreated);
    std::optional<FileAttributes> bin = fm.attributesOfItemAtPath(out + "/BIN", &error);
    // The packed form is the letter p, the file type, then the high and low bytes of the aux type:
    // 0x06 and 0x2000 give p, 0x06, 0x20, 0x00.
    EXPECT_EQ(*bin->fileHFSTypeCode, MakeFourCC('p', 0x06, 0x20, 0x00));
    EXPECT_EQ(ReadHostFile(out + "/FORKED"), "data");
    EXPECT_EQ(*fm.resourceForkAtPath(out + "/FORKED", &error), Bytes("fork"));
    // The folder's date survives the files written into it afterwards.
    struct stat sb;
    ASSERT_EQ(stat((out + "/DOCS").c_str(), &sb), 0);
    // Creating NOTE inside DOCS makes the host set the folder's modification time to the present,
    // so this holds only if the folder's date is applied after its files are written.
    EXPECT_EQ(sb.st_mtime, kModified);
}

/*
 * Files written on the writer threads: failures come back in entry order, whatever thread met
 * them, and every other file is written whole; progress still ends at the totals.
 */
TEST_F(Operations, ExportReportsWriteFailuresInEntryOrder)
{
    constexpr int kFiles = 200;
    // Lengths run from 100 to 100 + 199 * 37 = 7463 bytes, and each file has its own seed, since
    // 199 still fits in a byte. Content that landed in the wrong file would therefore show.
    auto bytesOf = [](int i) { return PatternBytes(100 + (size_t) i * 37, (uint8_t) i); };
    std::vector<testimages::Entry> entries = { Dir("D") };
    std::vector<std::string> src = { "D" };
    for (int i = 0; i < kFiles; i++) {
        entries.push_back(File("D:F" + std::to_string(i), bytesOf(i), 0x06, 0));
        src.push_back("D/F" + std::to_string(i));
    }
    // The files hold 756,300 bytes, at least 1478 blocks, and the 188 files longer than 512 bytes
    // need an index block each. That is more than the default 1600 blocks.
    auto doc = OpenProDOS(Path("a.po"), entries, 4000);
    const std::string out = Path("out");
    std::vector<std::string> dest;
    for (const std::string& s : src)
        dest.push_back(out + "/" + s);
    // Folders in the way of some of the files.
    const std::vector<int> blocked = { 3, 50, 51, 120, 199 };
    // This also creates out/D before the export starts, so the export has to accept a folder that
    // already exists. D is not among the expected failures.
    for (int i : blocked)
        ASSERT_TRUE(std::filesystem::create_directories(out + "/D/F" + std::to_string(i)));
    // Index 0 is D and index i + 1 is file i, so position 10 lies between F8 and F9. The same
    // insertion in dest keeps the lists parallel.
    src.insert(src.begin() + 10, "D/MISSING");  // an entry the image lacks, reported in its place too
    dest.insert(dest.begin() + 10, out + "/D/MISSING");

    RecordingDelegate delegate;
    auto op = std::make_shared<ReadFromArchiveWriteToFinderOperation>(src, doc, dest);
    op->setDestinationRoot(out);
    op->setDelegate(&delegate);
    RunOnQueue({ op });

    const std::vector<OperationFailure> failures = op->failures();
    std::vector<std::string> failed;
    for (const OperationFailure& f : failures)
        failed.push_back(f.path);
    EXPECT_EQ(failed, (std::vector<std::string>{ "D/F3", "D/MISSING", "D/F50", "D/F51", "D/F120", "D/F199" }));
    ASSERT_FALSE(failures.empty());
    EXPECT_NE(failures.front().reason.find("a folder of that name is in the way"), std::string::npos)
        << failures.front().reason;
    // Just 195 files are written, yet the count ends at 200: it follows files dealt with,
    // including blocked ones, so progress does not stall on failures.
    EXPECT_EQ(delegate.copyCount, (uint64_t) kFiles);
    EXPECT_EQ(delegate.bytesWritten, delegate.totalSize);
    for (int i = 0; i < kFiles; i++) {
        if (std::find(blocked.begin(), blocked.end(), i) != blocked.end())
            continue;
        // Comparing inside EXPECT_TRUE keeps a failure message down to the file's name, where
        // EXPECT_EQ would print the bytes as well.
        EXPECT_TRUE(ReadHostFile(out + "/D/F" + std::to_string(i)) == bytesOf(i)) << "D/F" << i << " differs";
    }
}

/* Exports everything of the source, imports it into a fresh volume, and compares entry by entry. */
void RoundTrip(const std::string& dir, bool sidecar)
{
    // The entries cover a folder, mapped and packed types, and small and large forks. The
    // 90,000-byte fork exceeds the 65,536 bytes Linux allows in one extended attribute value, so
    // it cannot travel as a single attribute.
    auto doc = OpenProDOS(dir + "/a.po",
                          { Dated(Dir("DOCS")), Dated(File("DOCS:NOTE", "hello\r", 0x04, 0)),
                            Dated(File("SYS.FILE", "sys", 0xFF, 0x2000)), Dated(File("S16", "s16", 0xB3, 0x0100)),
                            Dated(Forked("FORKED", "data", PatternBytes(700))), Dated(Forked("BIGFORK", "d", PatternBytes(90000, 5))),
                            Dated(File("LOCKED", "l", 0x06, 0x0800)) });
    std::optional<KVNError> error;
    FileAttributes locked;
    locked.fileTypes = 0x06;
    locked.auxTypes = 0x0800;
    // 0x21 is 33, not the 195 that ImportRules finds on a plainly imported file, so an import that
    // dropped the permissions would fail the comparison below.
    locked.filePermissions = 0x21;
    ASSERT_TRUE(doc->setAttributes(locked, "LOCKED", &error));
    HostFileManager::SetForceAppleDouble(sidecar);

    const std::vector<std::string> paths = { "DOCS", "DOCS/NOTE", "SYS.FILE", "S16", "FORKED", "BIGFORK", "LOCKED" };
    const std::string out = dir + "/out";
    std::vector<std::string> hostPaths;
    for (const std::string& p : paths)
        hostPaths.push_back(out + "/" + p);
    auto exportOp = std::make_shared<ReadFromArchiveWriteToFinderOperation>(paths, doc, hostPaths);
    exportOp->setDestinationRoot(out);
    RunOnQueue({ exportOp });
    ASSERT_TRUE(exportOp->failures().empty());

    auto fresh = CreateAndOpen(dir + "/b.po", DiskImg::kFormatProDOS, 800);
    // The lists swap roles here: the host paths the export wrote are now the sources, and the
    // image paths are the destinations.
    auto importOp = std::make_shared<ReadFromFinderWriteToArchiveOperation>(hostPaths, paths, fresh);
    RunOnQueue({ importOp });
    // gtest evaluates the streamed message only when the assertion fails, so failures()[0] is not
    // read from an empty list.
    ASSERT_TRUE(importOp->failures().empty()) << importOp->failures()[0].reason;
    ASSERT_TRUE(fresh->flush());
    fresh.reset();
    auto back = Reopen(dir + "/b.po");
    for (const std::string& p : paths) {
        // The original document is still open and serves as the reference, while the other side
        // comes from the reopened file.
        std::optional<FileAttributes> a = doc->attributesOfItemAtPath(p, &error);
        std::optional<FileAttributes> b = back->attributesOfItemAtPath(p, &error);
        ASSERT_TRUE(a && b) << p;
        EXPECT_EQ(*a->fileTypes, *b->fileTypes) << p;
        EXPECT_EQ(*a->auxTypes, *b->auxTypes) << p;
        EXPECT_EQ(*a->filePermissions, *b->filePermissions) << p;
        EXPECT_EQ(*a->fileCreationDate, *b->fileCreationDate) << p;
        EXPECT_EQ(*a->fileModificationDate, *b->fileModificationDate) << p;
        if (!doc->isDirectory(p)) {
            EXPECT_EQ(*doc->contentsAtPath(p, false), *back->contentsAtPath(p, false)) << p;
            EXPECT_EQ(*doc->contentsAtPath(p, true), *back->contentsAtPath(p, true)) << p;
            // Equal bytes might not tell an empty fork from no fork, so the presence of the fork
            // is compared separately.
            EXPECT_EQ(doc->hasResourceForkAtPath(p), back->hasResourceForkAtPath(p)) << p;
        }
    }
}

TEST_F(Operations, RoundTripThroughExtendedAttributes)
{
    // A failed ASSERT inside RoundTrip leaves that function but not this test, so code added after
    // the call could not count on its success.
    RoundTrip(fDir, false);
}

TEST_F(Operations, RoundTripThroughSidecars)
{
    RoundTrip(fDir, true);
}

TEST_F(Operations, ImportRules)
{
    auto doc = CreateAndOpen(Path("a.po"), DiskImg::kFormatProDOS, 800);
    auto dos = CreateAndOpen(Path("d.do"), DiskImg::kFormatDOS33, 280, DiskImg::kSectorOrderDOS);
    const std::string emptyFork = Path("emptyfork");
    ASSERT_TRUE(WriteHostFile(emptyFork, "x"));
    // The attribute exists but has length zero. The import must take that as no fork, and store a
    // plain file instead of a forked one.
    ASSERT_EQ(setxattr(emptyFork.c_str(), "user.com.apple.ResourceFork", "", 0, 0), 0);
    const std::string forked = Path("forked");
    const std::vector<uint8_t> fork = Bytes("fork");
    std::string error;
    ASSERT_TRUE(HostFileManager::defaultManager().createFileAtPath(forked, Bytes("d"), nullptr, &error, &fork));
    const std::string named = Path("my notes.txt");
    ASSERT_TRUE(WriteHostFile(named, "text"));

    auto op = std::make_shared<ReadFromFinderWriteToArchiveOperation>(
        std::vector<std::string>{ emptyFork, named, Path("missing") },
        std::vector<std::string>{ "EMPTYFORK", "my notes.txt", "MISSING" }, doc);
    NoteCounter notes;
    RunOnQueue({ op });
    EXPECT_TRUE(doc->fileExistsAtPath("EMPTYFORK"));
    EXPECT_FALSE(doc->hasResourceForkAtPath("EMPTYFORK"));
    std::optional<KVNError> kerr;
    EXPECT_EQ(doc->attributesOfItemAtPath("EMPTYFORK", &kerr)->filePermissions, 195u);
    // ProDOS names cannot contain spaces, yet the document must find the file under the very name
    // that was given to the import.
    ASSERT_TRUE(doc->fileExistsAtPath("my notes.txt"));
    EXPECT_EQ(*doc->contentsAtPath("my notes.txt", false), Bytes("text"));
    // The one failure is the missing host file. It comes last in the list, and the two before it
    // are imported as usual.
    ASSERT_EQ(op->failures().size(), 1u);
    EXPECT_EQ(notes.errors, 1);

    // A volume without resource forks takes no forked file rather than losing its fork.
    auto toDos = std::make_shared<ReadFromFinderWriteToArchiveOperation>(std::vector<std::string>{ forked },
                                                                         std::vector<std::string>{ "FORKED" }, dos);
    RunOnQueue({ toDos });
    EXPECT_FALSE(dos->fileExistsAtPath("FORKED"));
    ASSERT_EQ(toDos->failures().size(), 1u);
}

TEST_F(Operations, CancellationStopsBetweenEntries)
{
    auto doc = OpenProDOS(Path("a.po"), { File("A", "a"), File("B", "b"), File("C", "c") });
    struct Canceller : RecordingDelegate {
        void didUpdateCopyFileCount(uint64_t v) override {
            RecordingDelegate::didUpdateCopyFileCount(v);
            // Cancelling from inside the progress callback, right after the first file is counted,
            // fixes the moment exactly: A is finished and B has not been exported.
            if (v == 1)
                op->cancel();
        }
        Operation* op = nullptr;
    } delegate;
    const std::string out = Path("out");
    auto op = std::make_shared<ReadFromArchiveWriteToFinderOperation>(
        std::vector<std::string>{ "A", "B", "C" }, doc,
        std::vector<std::string>{ out + "/A", out + "/B", out + "/C" });
    op->setDestinationRoot(out);
    // The callback calls cancel through this pointer, so it must be set before start.
    delegate.op = op.get();
    op->setDelegate(&delegate);
    NoteCounter notes;
    op->start();  // on this thread: the delegate is called directly
    EXPECT_EQ(notes.cancelled, 1);
    EXPECT_EQ(notes.finished, 0);
    EXPECT_TRUE(HostFileManager::defaultManager().fileExistsAtPath(out + "/A"));
    EXPECT_FALSE(HostFileManager::defaultManager().fileExistsAtPath(out + "/B"));

    // A delete that depends on a cancelled copy cancels itself and deletes nothing.
    auto copy = std::make_shared<KVNFileCopyOperation>(std::vector<std::string>{ "A" }, doc,
                                                       std::vector<std::string>{ "A2" }, doc);
    // Cancelled before it is queued, the copy has not produced A2. A delete that went ahead anyway
    // would lose the sole copy of A.
    copy->cancel();
    auto del = std::make_shared<KVNFileDeleteOperation>(std::vector<std::string>{ "A" }, doc);
    del->addDependency(copy);
    RunOnQueue({ copy, del });
    EXPECT_TRUE(del->isCancelled());
    EXPECT_TRUE(doc->fileExistsAtPath("A"));
}

}  // namespace

namespace {

TEST_F(Operations, SparseFilesFitWhereTheyCameFrom)
{
    // 200 KB of mostly zeros on a 140 KB volume: ProDOS stores only the blocks that hold data.
    std::string sparse(200 * 1024, '\0');
    // Both replacements keep the length at 204,800 bytes, or 400 blocks, of which just the first
    // and last hold data. With two index blocks and a master index block, ProDOS can store the
    // file in 5 blocks.
    sparse.replace(0, 5, "start");
    sparse.replace(sparse.size() - 3, 3, "end");
    auto src = OpenProDOS(Path("a.po"), { File("SPARSE", sparse) }, 280);
    const std::string out = Path("out");
    auto exportOp = std::make_shared<ReadFromArchiveWriteToFinderOperation>(
        std::vector<std::string>{ "SPARSE" }, src, std::vector<std::string>{ out + "/SPARSE" });
    exportOp->setDestinationRoot(out);
    RunOnQueue({ exportOp });
    ASSERT_TRUE(exportOp->failures().empty());
    EXPECT_EQ(ReadHostFile(out + "/SPARSE"), sparse);
    struct stat sb;
    ASSERT_EQ(stat((out + "/SPARSE").c_str(), &sb), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size. The limit is
    // 204,800 / 4 = 51,200 bytes, or 100 units, which a fully written file would far exceed.
    EXPECT_LT((uint64_t) sb.st_blocks * 512, (uint64_t) sparse.size() / 4);  // holes on the host too

    // Both ways into an image are tried, from another image and from the host file, each on its
    // own new 280-block volume.
    for (bool fromHost : { false, true }) {
        auto dest = CreateAndOpen(Path(fromHost ? "c.po" : "b.po"), DiskImg::kFormatProDOS, 280);
        std::shared_ptr<FileOperation> op;
        if (fromHost)
            op = std::make_shared<ReadFromFinderWriteToArchiveOperation>(std::vector<std::string>{ out + "/SPARSE" },
                                                                         std::vector<std::string>{ "SPARSE" }, dest);
        else
            op = std::make_shared<KVNFileCopyOperation>(std::vector<std::string>{ "SPARSE" }, src,
                                                        std::vector<std::string>{ "SPARSE" }, dest);
        RunOnQueue({ op });
        // A room check that set the full 204,800 bytes against the 143,360-byte volume would abort
        // here, so the estimate has to leave out the empty blocks on both routes.
        EXPECT_FALSE(op->wasAborted()) << fromHost;
        EXPECT_TRUE(op->failures().empty()) << fromHost;
        EXPECT_EQ(*dest->contentsAtPath("SPARSE", false), Bytes(sparse)) << fromHost;
    }
}

}  // namespace
