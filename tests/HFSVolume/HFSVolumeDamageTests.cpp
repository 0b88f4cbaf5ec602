/*
 * Damaged catalogs: whatever can be read is listed, the volume says it is damaged and refuses
 * changes, and nothing crashes or runs away.
 */
#include "HFSVolumeTestUtil.h"

#include <random>

namespace hfsvoltest {
namespace {

constexpr int kMdbAlBlkSiz = 0x14;
constexpr int kMdbAlBlSt = 0x1C;
constexpr int kMdbCTExtRec = 0x96;

/* Offset of the leaf record keyed (parent id, one-character name), or npos. */
size_t FindLeafRecord(const std::vector<uint8_t>& bytes, uint32_t parentId, char name)
{
    const uint8_t key[8] = { 7, 0, (uint8_t) (parentId >> 24), (uint8_t) (parentId >> 16), (uint8_t) (parentId >> 8),
                             (uint8_t) parentId, 1, (uint8_t) name };
    for (size_t off = 0; off + sizeof(key) < bytes.size(); off++) {
        if (memcmp(bytes.data() + off, key, sizeof(key)) == 0)
            return off;
    }
    return std::string::npos;
}

/* Reads a fork in pieces, at most 1 MB of it: a damaged record may claim any length. */
void ReadSome(A2File* pFile, bool rsrc)
{
    A2FileDescr* pOpen = nullptr;
    if (pFile->Open(&pOpen, true, rsrc) != kDIErrNone)
        return;
    uint8_t buf[16384];
    size_t total = 0, actual = 0;
    while (total < (1u << 20) && pOpen->Read(buf, sizeof(buf), &actual) == kDIErrNone && actual > 0)
        total += actual;
    pOpen->Close();
}

/* F (id 16) holding the folders X (17) and Y (18) and a file in each. */
std::vector<uint8_t> MakeTwoFolders()
{
    std::vector<uint8_t> bytes = MakeFormatted(1600);
    Volume vol;
    EXPECT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(Create(vol.FS(), "F", kDir), kDIErrNone);
    EXPECT_EQ(Create(vol.FS(), "F:X", kDir), kDIErrNone);
    EXPECT_EQ(Create(vol.FS(), "F:Y", kDir), kDIErrNone);
    EXPECT_EQ(AddFile(vol.FS(), "F:X:in x", Pattern(100)), kDIErrNone);
    EXPECT_EQ(AddFile(vol.FS(), "F:Y:in y", Pattern(200)), kDIErrNone);
    return bytes;
}

TEST(HFSVolumeDamage, FolderProblemsMakeTheVolumeReadOnly)
{
    struct Case {
        const char* what;
        char record;          // the folder record in F to change
        int offset;           // within the record, counted from its key
        uint8_t value[4];
        size_t len;
    };
    // Record layout: key (8 bytes here), then type, reserved, flags (2), valence (2), folder id (4).
    const Case cases[] = {
        { "second folder with the first one's id", 'Y', 8 + 6, { 0, 0, 0, 17 }, 4 },
        { "folder name with a colon", 'X', 7, { ':' }, 1 },
        { "folder id without its thread", 'Y', 8 + 6, { 0, 0, 0x12, 0x34 }, 4 },
    };
    const std::vector<uint8_t> good = MakeTwoFolders();
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        const size_t off = FindLeafRecord(bytes, 16, c.record);
        ASSERT_NE(off, std::string::npos) << c.what;
        ASSERT_EQ(bytes[off + 8], 1) << "a folder record";
        memcpy(bytes.data() + off + c.offset, c.value, c.len);

        Volume vol;
        ASSERT_EQ(vol.Open(bytes), kDIErrNone) << c.what;
        EXPECT_TRUE(vol.FS()->GetFSDamaged()) << c.what;
        EXPECT_NE(vol.Notes().find("damaged"), std::string::npos) << c.what;
        // The sound folder and its file are still there.
        const char* sound = c.record == 'Y' ? "F:X:in x" : "F:Y:in y";
        ASSERT_NE(vol.File(sound), nullptr) << c.what;
        EXPECT_FALSE(ReadFork(vol.File(sound)).empty());
        EXPECT_EQ(Create(vol.FS(), "New"), kDIErrDamagedFilesystem);
        EXPECT_EQ(vol.FS()->DeleteFile(vol.File(sound)), kDIErrDamagedFilesystem);
        EXPECT_EQ(vol.FS()->RenameVolume("Other"), kDIErrDamagedFilesystem);
        A2FileDescr* pOpen = nullptr;
        EXPECT_EQ(vol.File(sound)->Open(&pOpen, false), kDIErrDamagedFilesystem);
    }
}

/* Node n of the catalog, which these volumes keep in the first extent. */
uint8_t* CatalogNode(std::vector<uint8_t>& bytes, uint32_t n)
{
    const uint8_t* mdb = bytes.data() + 2 * kBlk;
    const size_t perAlloc = GetLongBE(mdb + kMdbAlBlkSiz) / kBlk;
    EXPECT_LT(n, GetShortBE(mdb + kMdbCTExtRec + 2) * perAlloc);
    return bytes.data() + ((size_t) GetShortBE(mdb + kMdbAlBlSt) + GetShortBE(mdb + kMdbCTExtRec) * perAlloc + n) * kBlk;
}

/* Nested folders, and enough files for a catalog of many leaves. */
std::vector<uint8_t> MakeManyLeaves()
{
    std::vector<uint8_t> bytes = MakeFormatted(4000);
    Volume vol;
    EXPECT_EQ(vol.Open(bytes), kDIErrNone);
    for (const char* d : { "Zeta", "alpha", "Zeta:inner", "later" })
        EXPECT_EQ(Create(vol.FS(), d, kDir), kDIErrNone) << d;
    for (int i = 0; i < 90; i++) {
        const std::string path = std::string(i % 3 == 0 ? "alpha" : i % 3 == 1 ? "Zeta:inner" : "later") +
                                 ":file " + std::to_string(i);
        EXPECT_EQ(AddFile(vol.FS(), path.c_str(), Pattern((size_t) i * 11)), kDIErrNone) << path;
    }
    return bytes;
}

/*
 * A record count in the tree header that does not match the leaves makes the catalog walk give up,
 * and the volume is listed folder by folder: both listings must be the same, entry for entry.
 */
TEST(HFSVolumeDamage, FolderByFolderListingMatchesTheCatalogWalk)
{
    std::vector<uint8_t> bytes = MakeManyLeaves();
    std::vector<std::string> walked;
    {
        Volume vol;
        ASSERT_EQ(vol.Open(bytes, true), kDIErrNone);
        EXPECT_FALSE(vol.FS()->GetFSDamaged());
        walked = vol.Paths();
    }
    ASSERT_EQ(walked.size(), 94u);
    uint8_t* header = CatalogNode(bytes, 0) + 14;
    PutLongBE(header + 6, GetLongBE(header + 6) + 1);
    Volume vol;
    ASSERT_EQ(vol.Open(bytes, true), kDIErrNone);
    EXPECT_FALSE(vol.FS()->GetFSDamaged()) << vol.Notes();
    EXPECT_EQ(vol.Paths(), walked);
}

/* Everything a listing shows of a volume, one line an entry, then the notes. */
std::vector<std::string> Listing(const Volume& vol)
{
    std::vector<std::string> lines;
    for (A2File* p = vol.FS()->GetNextFile(nullptr); p != nullptr; p = vol.FS()->GetNextFile(p)) {
        char line[200];
        snprintf(line, sizeof(line), "%s|%d|%08x|%08x|%02x|%lld|%lld|%lld|%lld|%p", p->GetPathName(), p->IsDirectory(),
                 p->GetFileType(), p->GetAuxType(), p->GetAccess(), (long long) p->GetDataLength(),
                 (long long) p->GetRsrcLength(), (long long) p->GetCreateWhen(), (long long) p->GetModWhen(),
                 (void*) nullptr);
        lines.push_back(line + std::string(p->GetParent() != nullptr ? p->GetParent()->GetPathName() : "-"));
    }
    lines.push_back(vol.Notes());
    lines.push_back(vol.FS()->GetFSDamaged() ? "damaged" : "sound");
    return lines;
}

/*
 * Random damage to the catalog, each volume opened twice: as it is, and with the header's record
 * count off by one, which always sends the open to the folder-by-folder listing. Whichever way each
 * is listed, both show the same entries, notes and damage.
 */
TEST(HFSVolumeDamage, CatalogWalkAndFolderListingAgreeOnDamagedCatalogs)
{
    const std::vector<uint8_t> good = MakeManyLeaves();
    std::vector<uint8_t> probe = good;
    const size_t catStart = (size_t) (CatalogNode(probe, 0) - probe.data());
    const size_t catLen = (size_t) GetShortBE(good.data() + 2 * kBlk + kMdbCTExtRec + 2) *
                          (GetLongBE(good.data() + 2 * kBlk + kMdbAlBlkSiz) / kBlk) * kBlk;
    std::mt19937 rng(19);
    int compared = 0;
    for (int iter = 0; iter < 200; iter++) {
        std::vector<uint8_t> bytes = good;
        const int flips = 1 + (int) (rng() % 4);
        for (int i = 0; i < flips; i++)
            bytes[catStart + kBlk + rng() % (catLen - kBlk)] ^= (uint8_t) (1u << (rng() % 8));
        std::vector<uint8_t> byFolder = bytes;
        uint8_t* header = CatalogNode(byFolder, 0) + 14;
        PutLongBE(header + 6, GetLongBE(header + 6) + 1);

        Volume walked, listed;
        const DIError a = walked.Open(bytes, true);
        const DIError b = listed.Open(byFolder, true);
        ASSERT_EQ(a, b) << "iteration " << iter;
        if (a != kDIErrNone)
            continue;
        ASSERT_EQ(Listing(walked), Listing(listed)) << "iteration " << iter;
        compared++;
    }
    EXPECT_GT(compared, 100);
}

/* Leaf links that loop or point past the tree: the open ends, the volume is noted as damaged. */
TEST(HFSVolumeDamage, BrokenLeafLinksAreNotedNotFollowed)
{
    const std::vector<uint8_t> good = MakeManyLeaves();
    struct Case {
        const char* what;
        bool toItself;      // else past the node count
    };
    const Case cases[] = { { "first leaf linked to itself", true }, { "first leaf linked past the tree", false } };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        const uint32_t first = GetLongBE(CatalogNode(bytes, 0) + 14 + 10);
        PutLongBE(CatalogNode(bytes, first), c.toItself ? first : 60000);
        Volume vol;
        ASSERT_EQ(vol.Open(bytes, true), kDIErrNone) << c.what;
        EXPECT_TRUE(vol.FS()->GetFSDamaged()) << c.what;
        EXPECT_NE(vol.Notes().find("damaged"), std::string::npos) << c.what;
        EXPECT_LT(vol.Paths().size(), 94u) << c.what;
    }
}

/* Random bytes changed in the catalog of a populated volume, many times over. */
TEST(HFSVolumeDamage, RandomCatalogDamage)
{
    std::vector<uint8_t> good = MakeFormatted(4000);
    {
        Volume vol;
        ASSERT_EQ(vol.Open(good), kDIErrNone);
        for (int i = 0; i < 150; i++) {
            const std::string path = "D" + std::to_string(i % 5) + ":S" + std::to_string(i % 3) + ":file " +
                                     std::to_string(i);
            const std::vector<uint8_t> rsrc = Pattern((size_t) (i % 4) * 300, (unsigned) i);
            ASSERT_EQ(AddFile(vol.FS(), path.c_str(), Pattern((size_t) i * 37, (unsigned) i), &rsrc), kDIErrNone);
        }
    }
    const uint8_t* mdb = good.data() + 2 * kBlk;
    const uint32_t allocBlocks = GetLongBE(mdb + kMdbAlBlkSiz) / kBlk;
    const size_t catStart = ((size_t) GetShortBE(mdb + kMdbAlBlSt) + GetShortBE(mdb + kMdbCTExtRec) * allocBlocks) * kBlk;
    const size_t catLen = (size_t) GetShortBE(mdb + kMdbCTExtRec + 2) * allocBlocks * kBlk;
    ASSERT_GT(catLen, 0u);

    std::mt19937 rng(77);
    int opened = 0, damaged = 0;
    for (int iter = 0; iter < 300; iter++) {
        std::vector<uint8_t> bytes = good;
        const int flips = 1 + (int) (rng() % 6);
        for (int i = 0; i < flips; i++)
            bytes[catStart + rng() % catLen] ^= (uint8_t) (1u << (rng() % 8));

        Volume vol;
        if (vol.Open(bytes, iter % 2 == 0) != kDIErrNone)
            continue;
        opened++;
        if (vol.FS()->GetFSDamaged())
            damaged++;
        // Every entry follows its folder in the list; every fork reads or fails cleanly.
        for (A2File* p = vol.FS()->GetNextFile(nullptr); p != nullptr; p = vol.FS()->GetNextFile(p)) {
            if (p->IsVolumeDirectory())
                continue;
            bool parentSeen = false;
            for (A2File* q = vol.FS()->GetNextFile(nullptr); q != p; q = vol.FS()->GetNextFile(q))
                parentSeen |= q == p->GetParent();
            EXPECT_TRUE(parentSeen) << p->GetPathName();
            if (!p->IsDirectory()) {
                ReadSome(p, false);
                ReadSome(p, true);
            }
        }
        if (!vol.Img()->GetReadOnly() && !vol.FS()->GetFSDamaged()) {
            Create(vol.FS(), "D9:after damage");
            A2File* pFirst = vol.FS()->GetNextFile(vol.FS()->GetNextFile(nullptr));
            if (pFirst != nullptr && !pFirst->IsDirectory())
                vol.FS()->DeleteFile(pFirst);
        }
    }
    EXPECT_GT(opened, 0);
    RecordProperty("opened", opened);
    RecordProperty("damaged", damaged);
}

}  // namespace
}  // namespace hfsvoltest
