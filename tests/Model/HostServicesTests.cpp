/*
 * Host services: files with their Apple metadata in extended attributes or an AppleDouble sidecar,
 * safe writing below a destination root, the operation queue, notifications and user defaults.
 */
#include "AppleDouble.h"
#include "FileTypeConverter.h"
#include "HostFileManager.h"
#include "ModelTestUtil.h"
#include "UserDefaults.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

using namespace modeltest;

namespace {

// Reads the attribute of the path itself, since lgetxattr does not follow a final symbolic link.
// Any failure gives nullopt, whether the attribute is missing or its value is longer than the
// 4096-byte buffer.
std::optional<std::string> Xattr(const std::string& path, const char* name)
{
    char buf[4096];
    ssize_t n = lgetxattr(path.c_str(), name, buf, sizeof(buf));
    if (n < 0)
        return std::nullopt;
    // The length is passed explicitly so that zero bytes inside binary values survive; the 32-byte
    // Finder info is mostly zeros.
    return std::string(buf, (size_t) n);
}

// The mask can only be read by setting it, so it is 0 for a moment before being put back. Call
// this while no other thread is creating files.
mode_t GetUmask()
{
    const mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// Sorted, because readdir promises no order and callers compare against whole lists. A folder that
// cannot be opened gives an empty list, just like an empty folder.
std::vector<std::string> Names(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (d != nullptr) {
        struct dirent* e = readdir(d);
        if (e == nullptr)
            break;
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    if (d != nullptr)
        closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// The same type information is given twice, and the two must agree: the type code holds 'p', then
// 0x06, then 0x20 0x00, which are fileTypes 0x06 and auxTypes 0x2000. The two dates differ so that
// a mix-up between them would show.
FileAttributes ExportAttrs()
{
    FileAttributes a;
    a.fileHFSTypeCode = MakeFourCC('p', 0x06, 0x20, 0x00);
    a.fileHFSCreatorCode = MakeFourCC('p', 'd', 'o', 's');
    a.fileCreationDate = 1000000000;
    a.fileModificationDate = 1200000000;
    a.fileTypes = 0x06;
    a.auxTypes = 0x2000;
    a.filePermissions = 0xE3;
    return a;
}

class HostFiles : public TempDirTest {
protected:
    // The sidecar switch is static and outlives a test. Resetting it here also covers tests that
    // leave early through a failed ASSERT.
    void TearDown() override {
        HostFileManager::SetForceAppleDouble(false);
        TempDirTest::TearDown();
    }
};

TEST_F(HostFiles, ExportedFileCarriesTheNamedAttributes)
{
    HostFileManager& fm = HostFileManager::defaultManager();
    const std::string path = Path("PROG");
    const FileAttributes attrs = ExportAttrs();
    const std::vector<uint8_t> rsrc = Bytes("resource bytes");
    std::string error;
    ASSERT_TRUE(fm.createFileAtPath(path, Bytes("data"), &attrs, &error, &rsrc)) << error;

    std::optional<std::string> finder = Xattr(path, "user.com.apple.FinderInfo");
    ASSERT_TRUE(finder);
    ASSERT_EQ(finder->size(), 32u);
    // The explicit length of 8 is needed because the zero byte at index 3 would otherwise end the
    // string after three characters.
    EXPECT_EQ(finder->substr(0, 8), std::string("p\x06\x20\x00pdos", 8));
    EXPECT_EQ(finder->substr(8), std::string(24, '\0'));
    EXPECT_EQ(Xattr(path, "user.com.apple.ResourceFork"), std::string("resource bytes"));
    EXPECT_EQ(Xattr(path, "user.korvane.creationDate"), std::string("1000000000"));
    // Hex digits in the order type, aux type, access: 06, 2000, E3.
    EXPECT_EQ(Xattr(path, "user.korvane.info"), std::string("062000E3"));
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    // The modification date is checked on the file's own timestamp, while the creation date above
    // is checked as an attribute.
    EXPECT_EQ(sb.st_mtime, 1200000000);
    EXPECT_EQ(Names(fDir), std::vector<std::string>{ "PROG" });  // no temporary file, no sidecar

    std::optional<FileAttributes> back = fm.attributesOfItemAtPath(path, &error);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->fileHFSTypeCode, *attrs.fileHFSTypeCode);
    EXPECT_EQ(*back->fileHFSCreatorCode, *attrs.fileHFSCreatorCode);
    EXPECT_EQ(*back->fileCreationDate, 1000000000);
    EXPECT_EQ(*back->fileModificationDate, 1200000000);
    EXPECT_EQ(*back->fileTypes, 0x06u);
    EXPECT_EQ(*back->auxTypes, 0x2000u);
    EXPECT_EQ(*back->filePermissions, 0xE3u);
    EXPECT_EQ(*back->fileSize, 4u);
    // "resource bytes" is 14 characters long.
    EXPECT_EQ(fm.resourceForkLengthAtPath(path, &error), 14);
    EXPECT_EQ(*fm.resourceForkAtPath(path, &error), rsrc);
}

TEST_F(HostFiles, ZeroDatesAreNotWrittenAsRealOnes)
{
    // 0 is what a file system without dates (DOS 3.3, CP/M) reports: the host keeps its own dates.
    HostFileManager& fm = HostFileManager::defaultManager();
    for (bool sidecar : { false, true }) {
        SCOPED_TRACE(sidecar ? "sidecar" : "attributes");
        HostFileManager::SetForceAppleDouble(sidecar);
        const std::string path = Path(sidecar ? "UNDATED2" : "UNDATED");
        FileAttributes attrs = ExportAttrs();
        attrs.fileCreationDate = 0;
        attrs.fileModificationDate = 0;
        // Taken before the write, so that a kept host date can be told from a written zero, which
        // would read as 1970. The checks allow one second of slack because file timestamps may lag
        // slightly behind time().
        const time_t before = time(nullptr);
        std::string error;
        ASSERT_TRUE(fm.createFileAtPath(path, Bytes("data"), &attrs, &error, nullptr)) << error;
        EXPECT_FALSE(Xattr(path, "user.korvane.creationDate"));
        struct stat sb;
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        EXPECT_GE(sb.st_mtime, before - 1);
        HostDestination dest;
        std::string setError;
        // Setting zero dates has to succeed while leaving the timestamp alone, which the second
        // stat confirms.
        EXPECT_TRUE(dest.setDates(path, attrs, &setError)) << setError;
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        EXPECT_GE(sb.st_mtime, before - 1);
        // Switched off before reading, so the second pass shows that the sidecar is read without
        // the switch.
        HostFileManager::SetForceAppleDouble(false);
        std::optional<FileAttributes> back = fm.attributesOfItemAtPath(path, &error);
        ASSERT_TRUE(back);
        // A missing date counts as 0 here and fails as well, so the reader has to supply some real
        // date although none was stored.
        EXPECT_NE(back->fileCreationDate.value_or(0), 0);
    }
}

TEST_F(HostFiles, SidecarWhereAttributesAreRefused)
{
    HostFileManager& fm = HostFileManager::defaultManager();
    HostFileManager::SetForceAppleDouble(true);
    const std::string path = Path("PROG");
    const FileAttributes attrs = ExportAttrs();
    const std::vector<uint8_t> rsrc = Bytes("fork");
    std::string error;
    ASSERT_TRUE(fm.createFileAtPath(path, Bytes("data"), &attrs, &error, &rsrc)) << error;
    // '.' sorts before 'P', so the sidecar comes first. The extra parentheses keep the comma in
    // the braces from splitting the macro's arguments.
    EXPECT_EQ(Names(fDir), (std::vector<std::string>{ "._PROG", "PROG" }));
    EXPECT_FALSE(Xattr(path, "user.com.apple.FinderInfo"));

    // The sidecar is a standard AppleDouble file with the resource fork as its last entry.
    std::string side = testimages::ReadHostFile(Path("._PROG"));
    std::optional<AppleDoubleData> decoded = AppleDouble::Decode((const uint8_t*) side.data(), side.size());
    ASSERT_TRUE(decoded);
    // The AppleDouble magic number 0x00051607 followed by version 0x00020000, both big-endian. The
    // length of 8 keeps the zero bytes.
    EXPECT_EQ(side.substr(0, 8), std::string("\x00\x05\x16\x07\x00\x02\x00\x00", 8));
    EXPECT_EQ(side.substr(side.size() - 4), "fork");
    EXPECT_EQ(*decoded->creationDate, 1000000000);

    HostFileManager::SetForceAppleDouble(false);
    std::optional<FileAttributes> back = fm.attributesOfItemAtPath(path, &error);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back->fileHFSTypeCode, *attrs.fileHFSTypeCode);
    EXPECT_EQ(*back->fileCreationDate, 1000000000);
    EXPECT_EQ(*back->auxTypes, 0x2000u);
    EXPECT_EQ(*back->filePermissions, 0xE3u);
    EXPECT_EQ(*fm.resourceForkAtPath(path, &error), rsrc);

    // Written again where attributes work, the stale sidecar goes.
    ASSERT_TRUE(fm.createFileAtPath(path, Bytes("data"), &attrs, &error, &rsrc)) << error;
    EXPECT_EQ(Names(fDir), std::vector<std::string>{ "PROG" });
}

TEST_F(HostFiles, ForksTooLargeForAnAttributeGoToASidecar)
{
    // ext4 keeps no attribute value larger than a block, and no system one above 64 KB.
    HostFileManager& fm = HostFileManager::defaultManager();
    const FileAttributes attrs = ExportAttrs();
    // 10000 bytes exceed a 4 KB block but stay under 64 KB, while 100000 exceed both limits. Only
    // the round trip is checked, not where the fork ended up, so the test also holds on file
    // systems that accept larger values.
    for (size_t size : { (size_t) 10000, (size_t) 100000 }) {
        const std::string path = Path("F" + std::to_string(size));
        const std::vector<uint8_t> rsrc = Bytes(testimages::PatternBytes(size));
        std::string error;
        ASSERT_TRUE(fm.createFileAtPath(path, Bytes("data"), &attrs, &error, &rsrc)) << error;
        EXPECT_EQ(fm.resourceForkLengthAtPath(path, &error), (long long) size);
        EXPECT_EQ(*fm.resourceForkAtPath(path, &error), rsrc);
        std::optional<FileAttributes> back = fm.attributesOfItemAtPath(path, &error);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back->fileHFSTypeCode, *attrs.fileHFSTypeCode);
        EXPECT_EQ(*back->filePermissions, 0xE3u);
    }
}

TEST_F(HostFiles, AppleDoubleRefusesBrokenBytes)
{
    AppleDoubleData data;
    data.resourceFork = Bytes("abc");
    // An all-zero Finder info still counts as present, which gives the file the second entry that
    // the offset case below needs.
    data.finderInfo = std::array<uint8_t, 32>{};
    std::vector<uint8_t> good = AppleDouble::Encode(data);
    ASSERT_TRUE(AppleDouble::Decode(good.data(), good.size()));
    // The cuts leave nothing at all, part of the 26-byte header, part of the first 12-byte entry
    // descriptor (bytes 26 to 37), and a file that lacks just its last byte.
    for (size_t cut : { (size_t) 0, (size_t) 10, (size_t) 30, good.size() - 1 })
        EXPECT_FALSE(AppleDouble::Decode(good.data(), cut)) << cut;
    std::vector<uint8_t> bad = good;
    // 26 header bytes, 12 for the first descriptor and 4 for the second one's id lead to byte 42,
    // the high byte of a big-endian offset. With 0x7f there, the offset is at least 0x7f000000.
    bad[26 + 12 + 4] = 0x7f;  // second entry's offset far beyond the end
    EXPECT_FALSE(AppleDouble::Decode(bad.data(), bad.size()));
    // Starts again from the good bytes, so that the changed magic number is the single defect in
    // this case.
    bad = good;
    bad[1] = 0;
    EXPECT_FALSE(AppleDouble::Decode(bad.data(), bad.size()));
}

TEST_F(HostFiles, NeverFollowsLinksBelowTheRoot)
{
    const std::string outside = Path("outside");
    const std::string root = Path("root");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_TRUE(testimages::WriteHostFile(outside + "/victim", "keep"));
    // Two traps inside the root: a folder link and a file link, both leading to the outside folder
    // whose content must stay as it is.
    ASSERT_EQ(symlink(outside.c_str(), (root + "/DOCS").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/victim").c_str(), (root + "/LINK").c_str()), 0);

    HostDestination dest(root);
    std::string error;
    // A planted folder link is refused.
    EXPECT_FALSE(dest.createFile(root + "/DOCS/victim", (const uint8_t*) "evil", 4, nullptr, nullptr, &error));
    // The message is checked too, so that a refusal for some unrelated reason does not pass.
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    EXPECT_FALSE(dest.createDirectory(root + "/DOCS/SUB", nullptr, &error));
    // A link at the final name is replaced, never written through.
    EXPECT_TRUE(dest.createFile(root + "/LINK", (const uint8_t*) "new", 3, nullptr, nullptr, &error)) << error;
    struct stat sb;
    // lstat looks at the name itself. Plain stat would follow a surviving link to the victim and
    // report a regular file as well.
    ASSERT_EQ(lstat((root + "/LINK").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    // "." and ".." components and names are refused.
    EXPECT_FALSE(dest.createFile(root + "/../escape", (const uint8_t*) "x", 1, nullptr, nullptr, &error));
    // "A" does not exist, and the two ".." steps would lead to the same place beside the root as
    // the path above.
    EXPECT_FALSE(dest.createFile(root + "/A/../../escape", (const uint8_t*) "x", 1, nullptr, nullptr, &error));
    EXPECT_FALSE(dest.createFile(root + "/..", (const uint8_t*) "x", 1, nullptr, nullptr, &error));
    EXPECT_EQ(testimages::ReadHostFile(outside + "/victim"), "keep");
    EXPECT_EQ(Names(outside), std::vector<std::string>{ "victim" });
    // An "escape" file written by one of the ".." paths would show up in this listing.
    EXPECT_EQ(Names(fDir), (std::vector<std::string>{ "outside", "root" }));
}

TEST_F(HostFiles, FailedWriteLeavesNothingBehind)
{
    const std::string dir = Path("X");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string error;
    // The final name is taken by a folder: the rename fails and the temporary file goes.
    EXPECT_FALSE(HostFileManager::defaultManager().createFileAtPath(dir, Bytes("data"), nullptr, &error));
    EXPECT_EQ(Names(fDir), std::vector<std::string>{ "X" });
    EXPECT_TRUE(Names(dir).empty());
}

/* The two ways a file reaches its name: linked in unnamed, or renamed from a temporary name. */
struct WriteWay {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    bool avoidUnnamed;
};

class HostFileWrites : public HostFiles, public ::testing::WithParamInterface<WriteWay> {
protected:
    void SetUp() override
    {
        HostFiles::SetUp();
        // Another static switch, set before the test body creates its destination and reset in
        // TearDown, so that later tests do not inherit it.
        HostFileManager::SetAvoidUnnamedFiles(GetParam().avoidUnnamed);
    }
    void TearDown() override
    {
        HostFileManager::SetAvoidUnnamedFiles(false);
        HostFiles::TearDown();
    }
};

TEST_P(HostFileWrites, WriteReplaceAndRefuseLeaveNoTemporaryFile)
{
    const std::string root = Path("root");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    HostDestination dest(root);
    const FileAttributes attrs = ExportAttrs();
    std::string error;

    // A new file, with its attributes and date.
    ASSERT_TRUE(dest.createFile(root + "/NEW", (const uint8_t*) "first", 5, &attrs, nullptr, &error)) << error;
    EXPECT_EQ(testimages::ReadHostFile(root + "/NEW"), "first");
    EXPECT_EQ(Xattr(root + "/NEW", kCreationDateXattr), "1000000000");
    struct stat sb;
    ASSERT_EQ(stat((root + "/NEW").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mtime, 1200000000);
    // The permissions must be those of an ordinarily created file whichever way it got its name: a
    // umask of 022 gives 0644, and 077 gives 0600.
    EXPECT_EQ(sb.st_mode & 0777, 0644u & ~GetUmask());

    // Replacing it, and the sidecar an earlier export left beside it.
    ASSERT_TRUE(testimages::WriteHostFile(root + "/._NEW", "stale"));
    ASSERT_TRUE(dest.createFile(root + "/NEW", (const uint8_t*) "second!", 7, nullptr, nullptr, &error)) << error;
    EXPECT_EQ(testimages::ReadHostFile(root + "/NEW"), "second!");

    // A folder in the way is reported and kept.
    ASSERT_EQ(mkdir((root + "/DIR").c_str(), 0755), 0);
    EXPECT_FALSE(dest.createFile(root + "/DIR", (const uint8_t*) "x", 1, nullptr, nullptr, &error));
    EXPECT_NE(error.find("a folder of that name is in the way"), std::string::npos) << error;

    // A forced sidecar goes beside the file, under its final name.
    HostFileManager::SetForceAppleDouble(true);
    HostDestination sidecarDest(root);
    ASSERT_TRUE(sidecarDest.createFile(root + "/SIDE", (const uint8_t*) "s", 1, &attrs, nullptr, &error)) << error;
    EXPECT_EQ(testimages::ReadHostFile(root + "/SIDE"), "s");

    // One listing covers all the steps above: no temporary name remains from the writes, the
    // replacement or the refusal.
    EXPECT_EQ(Names(root), (std::vector<std::string>{ "._SIDE", "DIR", "NEW", "SIDE" }));
    EXPECT_TRUE(Names(root + "/DIR").empty());
}

INSTANTIATE_TEST_SUITE_P(Ways, HostFileWrites,
                         ::testing::Values(WriteWay{ "UnnamedThenLinked", false },
                                           WriteWay{ "TemporaryNameThenRenamed", true }),
                         [](const ::testing::TestParamInfo<WriteWay>& info) { return std::string(info.param.name); });

TEST_F(HostFiles, CreationDateFallsBackToBirthTime)
{
    const std::string path = Path("plain");
    ASSERT_TRUE(testimages::WriteHostFile(path, "x"));
    std::string error;
    std::optional<FileAttributes> attrs = HostFileManager::defaultManager().attributesOfItemAtPath(path, &error);
    ASSERT_TRUE(attrs);
    EXPECT_FALSE(attrs->fileHFSTypeCode);
    EXPECT_FALSE(attrs->fileTypes);
    EXPECT_NEAR((double) *attrs->fileCreationDate, (double) time(nullptr), 60.0);
    EXPECT_EQ(HostFileManager::defaultManager().resourceForkLengthAtPath(path, &error), 0);
    // None of these folders exist, yet the query has to answer for the file system they would be
    // created on.
    std::optional<FileSystemAttributes> fs =
        HostFileManager::defaultManager().attributesOfFileSystemForPath(Path("not/yet/there"), &error);
    ASSERT_TRUE(fs);
    EXPECT_GT(*fs->systemFreeSize, 0u);
}

TEST(OperationQueueTest, RunsInOrderOneAtATime)
{
    // Each step checks that it runs alone: fetch_add returns the previous count, which is 0 unless
    // another step is still inside main. The sleep widens the window in which an overlap would be
    // noticed. The log has no lock and relies on the same rule.
    struct Step : Operation {
        Step(std::vector<int>* log, std::atomic<int>* running, int id) : fLog(log), fRunning(running), fId(id) {}
        void main() override {
            EXPECT_EQ(fRunning->fetch_add(1), 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            fLog->push_back(fId);
            fRunning->fetch_sub(1);
        }
        std::vector<int>* fLog;
        std::atomic<int>* fRunning;
        int fId;
    };
    // The steps keep raw pointers to the log and the counter, so both are declared before the
    // queue and outlive it.
    std::vector<int> log;
    std::atomic<int> running{ 0 };
    OperationQueue queue;
    std::vector<std::shared_ptr<Operation>> ops;
    for (int i = 0; i < 5; i++) {
        ops.push_back(std::make_shared<Step>(&log, &running, i));
        queue.addOperation(ops.back());
    }
    // Steps 0 to 2 sleep 2 ms each and run one after another, which leaves about 6 ms to cancel
    // step 3 before its turn.
    ops[3]->cancel();  // a cancelled operation that has not started does not run
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(log, (std::vector<int>{ 0, 1, 2, 4 }));
    EXPECT_EQ(queue.operationCount(), 0u);
    // The cancelled step has to report itself finished too, although its main never ran.
    for (const auto& op : ops)
        EXPECT_TRUE(op->isFinished());
}

TEST(OperationQueueTest, MainThreadMessagesAndNotes)
{
    struct Poster : Operation {
        void main() override {
            // The closure holds a bare this, so the operation must live until the message is
            // delivered; the test's own shared pointer sees to that. RunOnQueue has to deliver it
            // before returning for onMain to be true below.
            MainThread::Post([this]() { onMain = MainThread::IsMainThread(); });
            NotificationCenter::defaultCenter().postNotificationName("testNote", this);
        }
        bool onMain = false;
    };
    auto op = std::make_shared<Poster>();
    const void* seen = nullptr;
    // Registered before the operation runs, or the note would be missed. It is declared after
    // seen, which it captures by reference, and so is destroyed first.
    ScopedObserver observer("testNote", [&seen](const std::string&, const void* object) { seen = object; });
    RunOnQueue({ op });
    EXPECT_TRUE(op->onMain);
    EXPECT_EQ(seen, op.get());
}

TEST_F(HostFiles, UserDefaultsPersist)
{
    // The folders conf/Korvane do not exist yet, so synchronize has to create them in order to
    // succeed.
    const std::string file = Path("conf/Korvane/defaults");
    {
        UserDefaults defaults(file);
        defaults.registerDefaults({ { "A", "default" } });
        EXPECT_EQ(*defaults.stringForKey("A"), "default");
        // The newline and the equals sign would corrupt a plain key=value line, so the stored form
        // has to protect them.
        defaults.setString("A", "line one\nwith = sign");
        defaults.setString("B", "2");
        EXPECT_TRUE(defaults.synchronize());
    }
    // A second object on the same file, created after the first is gone, so the values can only
    // come from disk.
    UserDefaults reread(file);
    EXPECT_EQ(*reread.stringForKey("A"), "line one\nwith = sign");
    EXPECT_EQ(*reread.stringForKey("B"), "2");
    EXPECT_FALSE(reread.stringForKey("C"));

    // The new-image folder defaults to the desktop folder, or home when there is none.
    const char* oldHome = getenv("HOME");
    // Copied into a string because the setenv call below may invalidate the pointer that getenv
    // returned.
    std::string savedHome = oldHome != nullptr ? oldHome : "";
    setenv("HOME", fDir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (fDir + "/cfg").c_str(), 1);
    UserDefaults d(Path("d"));
    d.registerApplicationDefaults();
    EXPECT_EQ(*d.stringForKey(KVNNewPlatterLocationKey), fDir);
    ASSERT_EQ(mkdir(Path("Desktop").c_str(), 0755), 0);
    // Registering again has to look afresh: the Desktop folder now exists, so the new default
    // replaces the home folder registered before.
    d.registerApplicationDefaults();
    EXPECT_EQ(*d.stringForKey(KVNNewPlatterLocationKey), fDir + "/Desktop");
    setenv("XDG_DATA_HOME", "/data", 1);
    EXPECT_EQ(ApplicationSupportFolder(), "/data/Korvane");
    unsetenv("XDG_DATA_HOME");
    // Without XDG_DATA_HOME the folder falls back to .local/share below HOME, which still points
    // to the temporary folder here.
    EXPECT_EQ(ApplicationSupportFolder(), fDir + "/.local/share/Korvane");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", savedHome.c_str(), 1);
}

}  // namespace
