// Folders, paths, name collation and renaming.

#include "TestUtil.h"

#include <functional>
#include <map>

namespace {

// Gives each test a freshly formatted, mounted volume of 1600 blocks and checks the medium when
// the test is done. The tests change the volume through library calls with paths, then compare
// what Stat, List and ReadFork report. TearDown flushes before it runs the checker, because the
// checker reads the bytes in disk and not the library's state, and it closes the volume last
// because the flush needs it. A test must therefore leave vol mounted and consistent.
class Dirs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(disk.Format(), 0);
        vol = disk.Open();
        ASSERT_NE(vol, nullptr) << ErrText();
    }
    void TearDown() override {
        EXPECT_CONSISTENT(vol, disk);
        EXPECT_EQ(hfs_callback_close(vol), 0) << ErrText();
    }
    hfsdirent Stat(const std::string& path) {
        // Zeroed first, so a failed lookup is reported as a test failure and the caller still
        // compares defined values.
        hfsdirent ent{};
        EXPECT_EQ(hfs_stat(vol, path.c_str(), &ent), 0) << path << ": " << ErrText();
        return ent;
    }
    MemDisk disk{1600};
    hfsvolume* vol = nullptr;
};

TEST_F(Dirs, MakeAndRemoveKeepValencesAndCounts) {
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:A"), 0);
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:A:B"), 0);
    ASSERT_TRUE(WriteFile(vol, "Test Volume:A:B:f1", Pattern(5)));
    ASSERT_TRUE(WriteFile(vol, "Test Volume:A:f2", Pattern(5)));
    ASSERT_TRUE(WriteFile(vol, "Test Volume:f3", Pattern(5)));
    // Valence counts direct entries only. The root holds A and f3, A holds B and f2, and B holds
    // f1.
    EXPECT_EQ(Stat("Test Volume:").u.dir.valence, 2);
    EXPECT_EQ(Stat("Test Volume:A").u.dir.valence, 2);
    EXPECT_EQ(Stat("Test Volume:A:B").u.dir.valence, 1);
    EXPECT_EQ(Stat("Test Volume:A:B").flags, HFS_ISDIR);
    EXPECT_EQ(Stat("Test Volume:A:B").parid, Stat("Test Volume:A").cnid);
    hfsvolinfo info;
    hfs_vstat(vol, &info);
    // The root itself is not counted, so A and B make two.
    EXPECT_EQ(info.numdirs, 2ul);
    EXPECT_EQ(info.numfiles, 3ul);
    EXPECT_CONSISTENT(vol, disk);

    struct Case {
        const char* path;
        int err;
    } refusals[] = {
        {"Test Volume:A", ENOTEMPTY}, {"Test Volume:f3", ENOTDIR}, {"Test Volume:", EINVAL},
        {"Test Volume:none", ENOENT}, {"Test Volume:A:B", ENOTEMPTY},
    };
    for (const Case& c : refusals) {
        // Cleared before each call, so an error left by the previous case cannot satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(hfs_rmdir(vol, c.path), -1) << c.path;
        EXPECT_EQ(errno, c.err) << c.path;
    }
    EXPECT_EQ(hfs_mkdir(vol, "Test Volume:A"), -1);
    EXPECT_EQ(errno, EEXIST);
    // Missing parents are not created on the way: x does not exist, so making y fails.
    EXPECT_EQ(hfs_mkdir(vol, "Test Volume:x:y"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(hfs_mkdir(vol, "Elsewhere:"), -1);
    EXPECT_EQ(errno, EINVAL);

    // The file has to go first, since a folder with entries is refused. Afterwards A holds just
    // f2, and the volume has one folder and two files.
    ASSERT_EQ(hfs_delete(vol, "Test Volume:A:B:f1"), 0);
    ASSERT_EQ(hfs_rmdir(vol, "Test Volume:A:B"), 0);
    EXPECT_EQ(Stat("Test Volume:A").u.dir.valence, 1);
    hfs_vstat(vol, &info);
    EXPECT_EQ(info.numdirs, 1ul);
    EXPECT_EQ(info.numfiles, 2ul);
}

TEST_F(Dirs, EntriesComeInCollationOrder) {
    // 0x8E is e-acute in Mac OS Roman: it sorts right after plain e and E.
    // Long names differ in case past their first eight bytes before they differ for good.
    const std::vector<std::string> names = {"Zebra", "banana", "\x8E" "clair", "eagle", "Apple", "apricot", "Fig", "eclair", "10", "2",
                                            "quarterly report b", "Quarterly Report A", "Quarterly report", "Quarterly r\x8E" "port"};
    for (const std::string& n : names) ASSERT_TRUE(WriteFile(vol, "Test Volume:" + n, {})) << n;
    // Names compare character by character, so "10" comes before "2". A name that is the start of
    // another comes first, and the accented "r\x8Eport" follows each "report" because its letter
    // weighs more than a plain e, whatever comes after it.
    const std::vector<std::string> want = {"10", "2", "Apple", "apricot", "banana", "eagle", "eclair", "\x8E" "clair", "Fig",
                                           "Quarterly report", "Quarterly Report A", "quarterly report b", "Quarterly r\x8E" "port",
                                           "Zebra"};
    EXPECT_EQ(List(vol, "Test Volume:"), want);
    EXPECT_STREQ(Stat("Test Volume:QUARTERLY REPORT B").name, "quarterly report b");

    // Lookups ignore case and accents that share a weight; the stored case is kept.
    EXPECT_STREQ(Stat("Test Volume:APPLE").name, "Apple");
    EXPECT_STREQ(Stat("test volume:zebra").name, "Zebra");
    // Names that differ only in case are the same key, so the second file cannot be created.
    EXPECT_EQ(hfs_create(vol, "Test Volume:BANANA", "TEXT", "ttxt"), nullptr);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(hfs_charorder['a'], hfs_charorder['A']);
    EXPECT_EQ(hfs_charorder[0x8E], 0x62);
    // The accented letter has a weight of its own between e and f, which puts "\x8E" "clair" after
    // "eclair" and before "Fig".
    EXPECT_LT(hfs_charorder['e'], hfs_charorder[0x8E]);
    EXPECT_LT(hfs_charorder[0x8E], hfs_charorder['f']);
}

TEST_F(Dirs, ReadingPastTheEndKeepsSayingNoMoreEntries) {
    ASSERT_TRUE(WriteFile(vol, "Test Volume:only", {}));
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:sub"), 0);
    ASSERT_TRUE(WriteFile(vol, "Test Volume:sub:inner", {}));
    hfsdirhandle* d = hfs_opendir(vol, "Test Volume:");
    ASSERT_NE(d, nullptr);
    hfsdirent ent;
    ASSERT_EQ(hfs_readdir(d, &ent), 0);
    EXPECT_STREQ(ent.name, "only");
    ASSERT_EQ(hfs_readdir(d, &ent), 0);
    EXPECT_STREQ(ent.name, "sub");
    EXPECT_EQ(ent.u.dir.valence, 1);
    // Reaching the end is a lasting state: each further call must set the error anew. "inner" must
    // not turn up here, as it belongs to another folder.
    for (int i = 0; i < 3; ++i) {
        errno = 0;
        EXPECT_EQ(hfs_readdir(d, &ent), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(ErrText(), "no more entries");
    }
    EXPECT_EQ(hfs_closedir(d), 0);
    EXPECT_EQ(hfs_opendir(vol, "Test Volume:only"), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    // An empty path names nothing, not even the current folder, which is written as ":".
    EXPECT_EQ(hfs_opendir(vol, ""), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(List(vol, "Test Volume:sub"), std::vector<std::string>{"inner"});
}

TEST_F(Dirs, ListingSurvivesChangesBetweenEntries) {
    // The numbers start at 100 so that all names have three digits and their catalog order equals
    // the order of creation.
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(WriteFile(vol, "Test Volume:f" + std::to_string(100 + i), {}));
    hfsdirhandle* d = hfs_opendir(vol, "Test Volume:");
    ASSERT_NE(d, nullptr);
    hfsdirent ent;
    std::vector<std::string> seen;
    while (hfs_readdir(d, &ent) == 0) {
        seen.push_back(ent.name);
        // Deleting the entry just returned and adding one that sorts before it reshape the tree.
        ASSERT_EQ(hfs_delete(vol, ("Test Volume:" + std::string(ent.name)).c_str()), 0);
        // For "f100" this adds "af100", which sorts before every f name and so lies behind the
        // listing. The handle must find its place again in the changed tree without skipping or
        // repeating an entry.
        ASSERT_TRUE(WriteFile(vol, "Test Volume:a" + std::string(ent.name), {}));
    }
    hfs_closedir(d);
    ASSERT_EQ(seen.size(), 60u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(seen[size_t(i)], "f" + std::to_string(100 + i));
}

TEST_F(Dirs, EntriesAddedAheadOfTheListingAreSeen) {
    // An entry created just after the one returned lands in the leaf the handle last read: the
    // next readdir must see the changed leaf, not the copy it kept.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(WriteFile(vol, "Test Volume:f" + std::to_string(100 + i), {}));
    hfsdirhandle* d = hfs_opendir(vol, "Test Volume:");
    ASSERT_NE(d, nullptr);
    hfsdirent ent;
    std::vector<std::string> seen;
    while (hfs_readdir(d, &ent) == 0) {
        const std::string name = ent.name;
        seen.push_back(name);
        // Only the original four-character names get a follower. "f100x" has five, so it adds
        // nothing and the loop ends.
        if (name.size() == 4) {
            ASSERT_TRUE(WriteFile(vol, "Test Volume:" + name + "x", {}));
        }
    }
    hfs_closedir(d);
    // Each "f100x" sorts between "f100" and "f101", so originals and followers alternate: 40 of
    // each, at even and odd positions.
    ASSERT_EQ(seen.size(), 80u);
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(seen[size_t(2 * i)], "f" + std::to_string(100 + i));
        EXPECT_EQ(seen[size_t(2 * i + 1)], "f" + std::to_string(100 + i) + "x");
    }
}

TEST_F(Dirs, PathSyntax) {
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:d"), 0);
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:d:e"), 0);
    ASSERT_TRUE(WriteFile(vol, "Test Volume:d:e:file", Pattern(3)));
    ASSERT_TRUE(WriteFile(vol, "Test Volume:top", Pattern(3)));
    const std::string long31(31, 'x'), long32(32, 'x');
    ASSERT_TRUE(WriteFile(vol, "Test Volume:" + long31, {}));
    // A path with a leading colon, or with no colon, starts at the current folder, here the root;
    // otherwise the first part names the volume. Each extra colon goes up one level: ":d::top"
    // enters d, returns to the root and finds top. Going above the root gives ENOENT. Volume names
    // end at 27 characters and other names at 31, so the prefix of 28 and the name of 32 are too
    // long.
    struct Case {
        const char* path;
        const char* name;  // expected entry, or null for an error
        int err;
    } cases[] = {
        {"Test Volume:", "Test Volume", 0},
        {"TEST VOLUME:", "Test Volume", 0},
        {":", "Test Volume", 0},
        {"top", "top", 0},
        {":top", "top", 0},
        {":d:e:file", "file", 0},
        {"Test Volume:d:e:", "e", 0},
        {"Test Volume:d:e::", "d", 0},
        {"Test Volume:d:e::e:file", "file", 0},
        {":d::top", "top", 0},
        {"Test Volume:d:e:::top", "top", 0},
        {"", nullptr, ENOENT},
        {"Other:top", nullptr, ENOENT},
        {"Test Volume:top:x", nullptr, ENOTDIR},
        {"Test Volume:none:x", nullptr, ENOENT},
        {"Test Volume::", nullptr, ENOENT},
        {"0123456789012345678901234567:top", nullptr, ENAMETOOLONG},
        {":" "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", nullptr, ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        hfsdirent ent;
        errno = 0;
        const int rc = hfs_stat(vol, c.path, &ent);
        if (c.name) {
            EXPECT_EQ(rc, 0) << c.path << ": " << ErrText();
            // The name is compared only after a success, because ent is not initialised before the
            // call.
            if (rc == 0) { EXPECT_STREQ(ent.name, c.name) << c.path; }
        } else {
            EXPECT_EQ(rc, -1) << c.path;
            EXPECT_EQ(errno, c.err) << c.path;
        }
    }
    EXPECT_STREQ(Stat(":" + long31).name, long31.c_str());
    EXPECT_EQ(hfs_create(vol, (":" + long32).c_str(), "TEXT", "ttxt"), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST_F(Dirs, CurrentDirectory) {
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:d"), 0);
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:d:e"), 0);
    ASSERT_TRUE(WriteFile(vol, "Test Volume:d:e:file", Pattern(3)));
    // The root folder of an HFS volume has id 2, and a new mount starts there.
    EXPECT_EQ(hfs_getcwd(vol), 2ul);
    ASSERT_EQ(hfs_chdir(vol, ":d:e"), 0);
    const unsigned long eid = hfs_getcwd(vol);
    EXPECT_EQ(eid, Stat("Test Volume:d:e").cnid);
    EXPECT_STREQ(Stat("file").name, "file");
    // A lone colon means the current folder itself and a second one its parent.
    EXPECT_STREQ(Stat(":").name, "e");
    EXPECT_STREQ(Stat("::").name, "d");
    EXPECT_EQ(List(vol, ":"), std::vector<std::string>{"file"});
    EXPECT_EQ(hfs_chdir(vol, "file"), -1);
    EXPECT_EQ(errno, ENOTDIR);

    // hfs_dirinfo takes a folder id, fills in that folder's name and replaces the id with the
    // parent's. Repeated calls therefore climb from e to d to the root, whose parent is given as
    // 1.
    unsigned long id = eid;
    // Room for 31 characters and the terminating zero.
    char name[32];
    ASSERT_EQ(hfs_dirinfo(vol, &id, name), 0);
    EXPECT_STREQ(name, "e");
    EXPECT_EQ(id, Stat("Test Volume:d").cnid);
    ASSERT_EQ(hfs_dirinfo(vol, &id, name), 0);
    EXPECT_STREQ(name, "d");
    EXPECT_EQ(id, 2ul);
    ASSERT_EQ(hfs_dirinfo(vol, &id, name), 0);
    EXPECT_STREQ(name, "Test Volume");
    EXPECT_EQ(id, 1ul);

    ASSERT_EQ(hfs_setcwd(vol, 2), 0);
    EXPECT_STREQ(Stat("d").name, "d");
    EXPECT_EQ(hfs_setcwd(vol, 12345), -1);
    // A refused change leaves the current folder where it was.
    EXPECT_EQ(hfs_getcwd(vol), 2ul);
    ASSERT_EQ(hfs_setcwd(vol, eid), 0);
    // The bare name is looked up in e, which setcwd has just made current again. The folder must
    // be empty before it can be removed.
    ASSERT_EQ(hfs_delete(vol, "file"), 0);
    ASSERT_EQ(hfs_rmdir(vol, "Test Volume:d:e"), 0);
    EXPECT_EQ(hfs_getcwd(vol), 2ul) << "removing the current directory moves it to the root";
}

TEST_F(Dirs, FolderAttributes) {
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:d"), 0);
    // Starts from the stored entry, so the fields not changed below go back with the values they
    // had.
    hfsdirent ent = Stat("Test Volume:d");
    ent.u.dir.rect = {10, 20, 300, 400};
    ent.fdflags = HFS_FNDR_ISINVISIBLE;
    ent.crdate = 123456;
    ASSERT_EQ(hfs_setattr(vol, "Test Volume:d", &ent), 0);
    const hfsdirent got = Stat("Test Volume:d");
    EXPECT_EQ(got.u.dir.rect.top, 10);
    EXPECT_EQ(got.u.dir.rect.left, 20);
    EXPECT_EQ(got.u.dir.rect.bottom, 300);
    EXPECT_EQ(got.u.dir.rect.right, 400);
    EXPECT_EQ(got.fdflags, HFS_FNDR_ISINVISIBLE);
    EXPECT_EQ(got.crdate, 123456);
    EXPECT_EQ(got.u.dir.valence, 0);
}

TEST_F(Dirs, Rename) {
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:A"), 0);
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:A:Inner"), 0);
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:B"), 0);
    ASSERT_TRUE(WriteFile(vol, "Test Volume:f", Pattern(100)));
    ASSERT_TRUE(WriteFile(vol, "Test Volume:g", Pattern(200)));
    ASSERT_TRUE(WriteFile(vol, "Test Volume:B:g", Pattern(300)));
    ASSERT_TRUE(WriteFile(vol, "Test Volume:A:Inner:deep", Pattern(400)));

    // An existing folder as destination means "move into it under the same name". That is why g to
    // B fails: it would become B:g, which exists. A cannot go to A:Inner for the same kind of
    // reason, as it would end up below itself.
    struct Case {
        const char* from;
        const char* to;
        int err;            // 0 for success
        const char* text;   // expected hfs_error on failure, or null
    } refusals[] = {
        {"Test Volume:f", "Test Volume:g", EEXIST, "can't use destination name"},
        {"Test Volume:g", "Test Volume:B", EEXIST, "can't use destination name"},
        {"Test Volume:A", "Test Volume:A:Inner", EINVAL, "can't move directory inside itself"},
        {"Test Volume:A", "Test Volume:A:Inner:new", EINVAL, "can't move directory inside itself"},
        {"Test Volume:", "Test Volume:B:x", EINVAL, "can't move root directory"},
        {"Test Volume:f", "Other:", EINVAL, "can't move above root directory"},
        {"Test Volume:f", "Test Volume:none:x", ENOENT, "bad destination path"},
        {"Test Volume:none", "Test Volume:x", ENOENT, nullptr},
        {"Test Volume:", "0123456789012345678901234567:", ENAMETOOLONG, nullptr},
    };
    for (const Case& c : refusals) {
        errno = 0;
        // A marker in place of the last message, so that an expected text must have been set by
        // this very call.
        hfs_error = "untouched";
        EXPECT_EQ(hfs_rename(vol, c.from, c.to), -1) << c.from << " -> " << c.to;
        EXPECT_EQ(errno, c.err) << c.from << " -> " << c.to;
        if (c.text) { EXPECT_EQ(ErrText(), c.text) << c.from << " -> " << c.to; }
    }
    // Refused renames must not leave half a move behind in the catalog.
    EXPECT_CONSISTENT(vol, disk);

    // Own name: nothing happens. Case variant: the new case is stored.
    disk.ResetCounters();
    // The lookup ignores case and finds the file itself under the new name; this must not count as
    // a name already in use.
    EXPECT_EQ(hfs_rename(vol, "Test Volume:f", "Test Volume:F"), 0);
    EXPECT_STREQ(Stat("Test Volume:f").name, "F");
    EXPECT_EQ(hfs_rename(vol, "Test Volume:F", "Test Volume:F"), 0);

    // Plain rename and a move into an existing folder under the same name.
    const unsigned long fid = Stat("Test Volume:F").cnid;
    ASSERT_EQ(hfs_rename(vol, "Test Volume:F", "Test Volume:renamed"), 0);
    // The destination is an existing folder, so the file becomes A:renamed. Its id stays the same,
    // which shows that the record was moved and not made anew.
    ASSERT_EQ(hfs_rename(vol, "Test Volume:renamed", "Test Volume:A"), 0);
    EXPECT_EQ(Stat("Test Volume:A:renamed").cnid, fid);
    EXPECT_EQ(ReadFork(vol, "Test Volume:A:renamed"), Pattern(100));
    ASSERT_EQ(hfs_rename(vol, "Test Volume:A:renamed", "Test Volume:B:moved"), 0);
    EXPECT_EQ(ReadFork(vol, "Test Volume:B:moved"), Pattern(100));
    // Valences follow the moves: B now holds g and moved, while A is back to Inner alone.
    EXPECT_EQ(Stat("Test Volume:B").u.dir.valence, 2);
    EXPECT_EQ(Stat("Test Volume:A").u.dir.valence, 1);

    // A folder moves with everything inside.
    ASSERT_EQ(hfs_rename(vol, "Test Volume:A:Inner", "Test Volume:B:Moved Inner"), 0);
    // Entries are keyed by their folder's id, which the move keeps, so "deep" is found without
    // being touched itself.
    EXPECT_EQ(ReadFork(vol, "Test Volume:B:Moved Inner:deep"), Pattern(400));
    EXPECT_EQ(List(vol, "Test Volume:A"), std::vector<std::string>{});
    unsigned long id = Stat("Test Volume:B:Moved Inner").cnid;
    char name[32];
    // Looks the folder up by id, which goes through its thread record. A move that changed just
    // the folder record would still give the old name and parent here.
    ASSERT_EQ(hfs_dirinfo(vol, &id, name), 0);
    EXPECT_STREQ(name, "Moved Inner") << "the thread follows the folder";
    EXPECT_EQ(id, Stat("Test Volume:B").cnid);
    EXPECT_CONSISTENT(vol, disk);

    // The root directory's rename renames the volume.
    ASSERT_EQ(hfs_rename(vol, "Test Volume:", "New Name:"), 0);
    hfsvolinfo info;
    hfs_vstat(vol, &info);
    EXPECT_STREQ(info.name, "New Name");
    EXPECT_EQ(ReadFork(vol, "New Name:g"), Pattern(200));
    hfsdirent e;
    // The volume name is part of the path, so the old one stops working at once.
    EXPECT_EQ(hfs_stat(vol, "Test Volume:g", &e), -1);
    ASSERT_EQ(hfs_rename(vol, "New Name:", "new name:"), 0);
    hfs_vstat(vol, &info);
    EXPECT_STREQ(info.name, "new name");
    ASSERT_EQ(hfs_rename(vol, "new name:", "Test Volume:"), 0);
}

TEST_F(Dirs, RenamingAnOpenFileKeepsItsHandleWorking) {
    // The handle is opened before the file changes both name and folder. The later write and close
    // must update the record at its new place.
    hfsfilehandle* f = hfs_create(vol, "Test Volume:open", "TEXT", "ttxt");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(hfs_mkdir(vol, "Test Volume:d"), 0);
    ASSERT_EQ(hfs_rename(vol, "Test Volume:open", "Test Volume:d:still open"), 0);
    ASSERT_EQ(hfs_write(f, "data", 4), 4);
    ASSERT_EQ(hfs_close(f), 0) << ErrText();
    EXPECT_EQ(ReadFork(vol, "Test Volume:d:still open").size(), 4u);
}

}  // namespace

namespace {

// What one walk of the catalog handed over, by parent id: (name, id, is a folder) in walk order.
struct WalkRecord {
    std::string name;
    unsigned long cnid;
    bool dir;
};
// Collects the entries of one catalog walk under their parent's id. Within a folder they stay in
// the order of the walk, so a list can be compared directly with hfs_readdir's. The walk's result
// goes to rc because the map is the return value.
std::map<unsigned long, std::vector<WalkRecord>> WalkByParent(hfsvolume* vol, int* rc) {
    std::map<unsigned long, std::vector<WalkRecord>> byParent;
    *rc = hfs_walkcatalog(
        vol,
        [](void* ctx, const hfsdirent* ent) {
            // The lambda captures nothing and gets the map through the context pointer; the type
            // here must match the one passed in below.
            auto* m = static_cast<std::map<unsigned long, std::vector<WalkRecord>>*>(ctx);
            (*m)[ent->parid].push_back({ent->name, ent->cnid, (ent->flags & HFS_ISDIR) != 0});
            return 0;
        },
        &byParent);
    return byParent;
}

}  // namespace

TEST_F(Dirs, CatalogWalkGivesEveryFolderAsItsListingDoes) {
    // Nested folders, names whose catalog order is not their byte order, and a folder moved into one
    // made after it (its record then follows its own entries in the catalog).
    for (const char* d : {"Test Volume:Zeta", "Test Volume:alpha", "Test Volume:Zeta:inner", "Test Volume:later"})
        ASSERT_EQ(hfs_mkdir(vol, d), 0) << d;
    const char* files[] = {"Test Volume:b", "Test Volume:B2", "Test Volume:\x8a" "clair", "Test Volume:a",
                           "Test Volume:Zeta:inner:deep", "Test Volume:alpha:one", "Test Volume:alpha:Two"};
    for (const char* f : files) ASSERT_TRUE(WriteFile(vol, f, Pattern(50))) << f;
    for (int i = 0; i < 60; ++i) ASSERT_TRUE(WriteFile(vol, "Test Volume:later:n" + std::to_string(i), {}));
    // Leaves Zeta empty and gives inner a parent with a higher id than its own.
    ASSERT_EQ(hfs_rename(vol, "Test Volume:Zeta:inner", "Test Volume:later:inner"), 0);
    ASSERT_EQ(hfs_flush(vol), 0);

    int rc = -1;
    const auto byParent = WalkByParent(vol, &rc);
    ASSERT_EQ(rc, 0) << ErrText();
    // Every folder reached from the root, by its path, lists what the walk gave for its id.
    size_t seen = 0;
    // Folders still to be compared, starting with the root. The id finds the walk's entries, the
    // path is what List needs.
    std::vector<std::pair<unsigned long, std::string>> folders{{2, "Test Volume:"}};
    while (!folders.empty()) {
        // Copies the pair, since pop_back destroys the element.
        const auto [id, path] = folders.back();
        folders.pop_back();
        const auto it = byParent.find(id);
        std::vector<std::string> names;
        // An empty folder such as Zeta is no entry's parent and has no list in the map; its names
        // stay empty, as its listing must be.
        if (it != byParent.end()) {
            for (const WalkRecord& r : it->second) {
                names.push_back(r.name);
                if (r.dir) folders.push_back({r.cnid, path + r.name + ":"});
            }
            seen += it->second.size();
        }
        EXPECT_EQ(names, List(vol, path)) << path;
    }
    // Four folders, seven named files and the 60 in "later" make 71. The total shows that all of
    // them were reached from the root, which is not counted itself.
    EXPECT_EQ(seen, 4u + std::size(files) + 60u);
}
