/*
 * ReplaceTests.cpp: writing over an existing file and the room a file needs, on every volume kind
 * the program writes: a replace that cannot fit leaves the old file exactly as it was, a replace
 * that fits (beside the old file or only in its room) leaves the new file and nothing else, and the
 * check made before a transfer follows the same rule as the writer (sparse files included).
 */
#include "Fixtures.h"
#include "ModelTestUtil.h"

#include "DiskImg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <sys/stat.h>

using namespace modeltest;
using DiskImgLib::DiskImg;

namespace {

struct VolumeCase {
    const char* name;
    uint32_t format;
    uint32_t blocks;
    uint32_t order;
};

/* The case by its name in test output, not as a dump of its bytes. */
void PrintTo(const VolumeCase& c, std::ostream* os)
{
    *os << c.name;
}


const VolumeCase kVolumes[] = {
    { "ProDOS", DiskImg::kFormatProDOS, 280, DiskImg::kSectorOrderProDOS },
    { "DOS33", DiskImg::kFormatDOS33, 280, DiskImg::kSectorOrderDOS },
    { "Pascal", DiskImg::kFormatPascal, 280, DiskImg::kSectorOrderProDOS },
    { "HFS", DiskImg::kFormatMacHFS, 1600, DiskImg::kSectorOrderProDOS },
};

std::vector<uint8_t> Pattern(size_t length, uint8_t seed)
{
    return Bytes(testimages::PatternBytes(length, seed));
}

FileAttributes TypedAttrs(uint32_t fileType)
{
    FileAttributes attrs;
    attrs.fileTypes = fileType;
    attrs.auxTypes = 0x2000;
    attrs.filePermissions = 0xE3;
    attrs.fileCreationDate = 0;
    attrs.fileModificationDate = 0;
    return attrs;
}

/* Every name on the volume, in order. */
std::vector<std::string> Names(KVNDocument& doc)
{
    std::vector<std::string> names;
    for (DiskImgLib::A2File* f = doc.diskFS()->GetNextFile(nullptr); f != nullptr; f = doc.diskFS()->GetNextFile(f)) {
        if (!f->IsVolumeDirectory())
            names.push_back(f->GetPathName());
    }
    return names;
}

class Replace : public TempDirTest, public ::testing::WithParamInterface<VolumeCase> {
protected:
    std::shared_ptr<KVNDocument> Make()
    {
        fImage = Path(std::string(GetParam().name) + ".img");
        return CreateAndOpen(fImage, GetParam().format, GetParam().blocks, GetParam().order);
    }

    /* Writes a filler so that about `leftover` bytes stay free, by the volume's own rule. */
    void FillLeaving(KVNDocument& doc, uint64_t leftover)
    {
        doc.calculateFreeSpace();
        const uint64_t freeBytes = doc.freeSpace() * 1024;
        ASSERT_GT(freeBytes, leftover);
        const FileAttributes text = TypedAttrs(0x04);
        uint64_t size = freeBytes - leftover;
        std::vector<uint8_t> fill = Pattern(size, 7);
        while (size > 512 && doc.spaceNeededAtPath("FILL", fill, &text, nullptr).value_or(UINT64_MAX) >
                                 freeBytes - leftover) {
            size -= 256;
            fill.resize(size);
        }
        ASSERT_TRUE(doc.createFileAtPath("FILL", fill, &text, false));
    }

    std::string fImage;
};

const FileAttributes kBinary = TypedAttrs(0x06);

TEST_P(Replace, ThatCannotFitKeepsTheOldFile)
{
    std::shared_ptr<KVNDocument> doc = Make();
    const std::vector<uint8_t> old = Pattern(3000, 1);
    ASSERT_TRUE(doc->createFileAtPath("OLD", old, &kBinary, false));
    doc->calculateFreeSpace();
    const uint64_t freeKB = doc->freeSpace();
    const std::vector<std::string> before = Names(*doc);

    // More than the free space and the old file's room together.
    // (A text file: a binary one this big is over the DOS size limit, tested on its own below.)
    const std::vector<uint8_t> big = Pattern((freeKB + 8) * 1024, 2);
    const FileAttributes text = TypedAttrs(0x04);
    EXPECT_FALSE(doc->createFileAtPath("OLD", big, &text, false));
    ASSERT_TRUE(doc->lastError());
    EXPECT_EQ(doc->lastError()->code(), DiskImgLib::kDIErrDiskFull);
    EXPECT_EQ(*doc->contentsAtPath("OLD", false), old);
    ASSERT_TRUE(doc->flush());

    std::shared_ptr<KVNDocument> back = Reopen(fImage);
    EXPECT_EQ(*back->contentsAtPath("OLD", false), old);
    EXPECT_EQ(Names(*back), before);
    back->calculateFreeSpace();
    EXPECT_EQ(back->freeSpace(), freeKB);
}

TEST_P(Replace, ThatFitsOnlyInTheOldRoomReplaces)
{
    std::shared_ptr<KVNDocument> doc = Make();
    const std::vector<uint8_t> old = Pattern(20000, 1);
    ASSERT_TRUE(doc->createFileAtPath("OLD", old, &kBinary, false));
    FillLeaving(*doc, 8000);

    // The same size again: no room beside the old file, room in its place.
    const std::vector<uint8_t> fresh = Pattern(20000, 9);
    ASSERT_TRUE(doc->createFileAtPath("OLD", fresh, &kBinary, false)) << doc->lastError()->localizedFailureReason();
    ASSERT_TRUE(doc->flush());

    std::shared_ptr<KVNDocument> back = Reopen(fImage);
    EXPECT_EQ(*back->contentsAtPath("OLD", false), fresh);
    std::vector<std::string> names = Names(*back);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ "FILL", "OLD" }));
}

TEST_P(Replace, BesideTheOldFileLeavesNoTemporaryEntry)
{
    std::shared_ptr<KVNDocument> doc = Make();
    ASSERT_TRUE(doc->createFileAtPath("OLD", Pattern(3000, 1), &kBinary, false));
    ASSERT_TRUE(doc->createFileAtPath("NEXT", Pattern(100, 3), &kBinary, false));
    doc->calculateFreeSpace();
    const uint64_t freeKB = doc->freeSpace();

    const std::vector<uint8_t> fresh = Pattern(5000, 4);
    FileAttributes other = TypedAttrs(0x06);
    other.auxTypes = 0x0800;
    ASSERT_TRUE(doc->createFileAtPath("OLD", fresh, &other, false));
    EXPECT_EQ(*doc->contentsAtPath("OLD", false), fresh);
    ASSERT_TRUE(doc->flush());

    std::shared_ptr<KVNDocument> back = Reopen(fImage);
    EXPECT_EQ(*back->contentsAtPath("OLD", false), fresh);
    EXPECT_EQ(*back->contentsAtPath("NEXT", false), Pattern(100, 3));
    std::vector<std::string> names = Names(*back);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{ "NEXT", "OLD" }));
    // The old file's room came back: only the growth is gone.
    back->calculateFreeSpace();
    EXPECT_LE(back->freeSpace(), freeKB);
    EXPECT_GE(back->freeSpace() + 4, freeKB);
}

/* A text file of 256,018 bytes that holds a short record every 16 KB and zeros between. */
std::vector<uint8_t> SparseText()
{
    std::vector<uint8_t> data(256018, 0);
    for (size_t n = 0; n * 16384 < data.size(); n++) {
        const std::string record = "RECORD " + std::to_string(n) + "\r";
        std::copy(record.begin(), record.end(), data.begin() + (long) (n * 16384));
    }
    data.back() = '\r';
    return data;
}

TEST_P(Replace, SparseCopyFollowsTheWritersRule)
{
    // The source keeps the file sparse; the destination takes it sparse where its writer can.
    const std::vector<uint8_t> sparse = SparseText();
    std::shared_ptr<KVNDocument> src = CreateAndOpen(Path("src.po"), DiskImg::kFormatProDOS, 1600);
    const FileAttributes text = TypedAttrs(0x04);
    ASSERT_TRUE(src->createFileAtPath("TREE1", sparse, &text, false));
    std::shared_ptr<KVNDocument> dest = Make();
    const bool holesKept = GetParam().format == DiskImg::kFormatProDOS || GetParam().format == DiskImg::kFormatDOS33;
    const bool fits = holesKept || GetParam().format == DiskImg::kFormatMacHFS;

    auto op = std::make_shared<KVNFileCopyOperation>(std::vector<std::string>{ "TREE1" }, src,
                                                     std::vector<std::string>{ "TREE1" }, dest);
    RecordingDelegate delegate;
    op->setDelegate(&delegate);
    RunOnQueue({ op });
    EXPECT_EQ(op->wasAborted(), !fits);
    EXPECT_TRUE(op->failures().empty()) << op->failures()[0].reason;
    ASSERT_TRUE(dest->flush());

    std::shared_ptr<KVNDocument> back = Reopen(fImage);
    if (fits) {
        EXPECT_EQ(*back->contentsAtPath("TREE1", false), sparse);
    } else {
        EXPECT_FALSE(back->fileExistsAtPath("TREE1"));
        EXPECT_TRUE(Names(*back).empty());
    }
}

TEST_P(Replace, RoomNamedIsRoomTaken)
{
    std::shared_ptr<KVNDocument> doc = Make();
    auto freeBytes = [&doc]() {
        long total = 0, freeUnits = 0;
        int unit = 0;
        EXPECT_EQ(doc->diskFS()->GetFreeSpaceCount(&total, &freeUnits, &unit), DiskImgLib::kDIErrNone);
        return (uint64_t) freeUnits * (uint64_t) unit;
    };
    const FileAttributes text = TypedAttrs(0x04);
    const size_t sizes[] = { 0, 1, 600, 5000, 40000 };
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string name = "F" + std::to_string(size);
        const std::vector<uint8_t> data = Pattern(size, 1);
        const std::optional<uint64_t> needed = doc->spaceNeededAtPath(name, data, &text, nullptr);
        ASSERT_TRUE(needed);
        const uint64_t before = freeBytes();
        ASSERT_TRUE(doc->createFileAtPath(name, data, &text, false));
        EXPECT_EQ(*needed, before - freeBytes());
    }
}

INSTANTIATE_TEST_SUITE_P(Volumes, Replace, ::testing::ValuesIn(kVolumes),
                         [](const ::testing::TestParamInfo<VolumeCase>& info) { return std::string(info.param.name); });

/* Files over a volume kind's size limit are refused before the old file is touched. */
TEST(ReplaceLimits, OverTheSizeLimitKeepsTheOldFile)
{
    struct Case {
        const char* name;
        uint32_t format;
        uint32_t blocks;
        uint32_t order;
        uint32_t fileType;
        size_t size;
    };
    const Case cases[] = {
        // A DOS binary file keeps its length in 16 bits.
        { "DOSBINARY", DiskImg::kFormatDOS33, 280, DiskImg::kSectorOrderDOS, 0x06, 70000 },
        // A ProDOS end of file has 24 bits (20 MB onto a 32 MB volume).
        { "PRODOS20MB", DiskImg::kFormatProDOS, 65536, DiskImg::kSectorOrderProDOS, 0x06, 20u << 20 },
    };
    const std::string dir = testimages::MakeTempDir();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string image = dir + "/" + c.name + (c.format == DiskImg::kFormatDOS33 ? ".do" : ".po");
        std::shared_ptr<KVNDocument> doc = CreateAndOpen(image, c.format, c.blocks, c.order);
        const std::vector<uint8_t> old = { 'x' };
        const FileAttributes attrs = TypedAttrs(c.fileType);
        ASSERT_TRUE(doc->createFileAtPath("BIG", old, &attrs, false));
        EXPECT_FALSE(doc->createFileAtPath("BIG", Pattern(c.size, 5), &attrs, false));
        ASSERT_TRUE(doc->flush());
        std::shared_ptr<KVNDocument> back = Reopen(image);
        EXPECT_EQ(*back->contentsAtPath("BIG", false), old);
    }
    testimages::RemoveTree(dir);
}

/* A host file over the size limit fails alone, by name; the old file of its name and the others stay. */
TEST(ReplaceLimits, AnImportOverTheLimitFailsAloneAndKeepsTheOldFile)
{
    const std::string dir = testimages::MakeTempDir();
    const std::string image = dir + "/LIMIT.po";
    std::shared_ptr<KVNDocument> doc = CreateAndOpen(image, DiskImg::kFormatProDOS, 65536);
    const FileAttributes attrs = TypedAttrs(0x06);
    ASSERT_TRUE(doc->createFileAtPath("BIG", { 'x' }, &attrs, false));
    doc->calculateFreeSpace();
    ASSERT_TRUE(testimages::WriteHostFile(dir + "/BIG", testimages::PatternBytes(20u << 20, 3)));
    ASSERT_TRUE(testimages::WriteHostFile(dir + "/SMALL", "small"));
    auto op = std::make_shared<ReadFromFinderWriteToArchiveOperation>(
        std::vector<std::string>{ dir + "/BIG", dir + "/SMALL" }, std::vector<std::string>{ "BIG", "SMALL" }, doc);
    RunOnQueue({ op });
    EXPECT_FALSE(op->wasAborted());
    ASSERT_EQ(op->failures().size(), 1u);
    EXPECT_EQ(op->failures()[0].path, dir + "/BIG");
    ASSERT_TRUE(doc->flush());
    std::shared_ptr<KVNDocument> back = Reopen(image);
    EXPECT_EQ(*back->contentsAtPath("BIG", false), std::vector<uint8_t>{ 'x' });
    EXPECT_EQ(*back->contentsAtPath("SMALL", false), Bytes("small"));
    testimages::RemoveTree(dir);
}

/* A drop that replaces entries deletes first only what the import does not write again. */
TEST(ReplaceDrop, OnlyEntriesNotWrittenAgainGoFirst)
{
    const std::string dir = testimages::MakeTempDir();
    const std::string image = dir + "/DROP.po";
    std::shared_ptr<KVNDocument> doc = CreateAndOpen(image, DiskImg::kFormatProDOS, 65536);
    const FileAttributes attrs = TypedAttrs(0x06);
    ASSERT_TRUE(doc->createDirectoryAtPath("FOLDER", nullptr));
    for (const char* path : { "FOLDER/A", "FOLDER/B", "FILE" })
        ASSERT_TRUE(doc->createFileAtPath(path, Bytes(path), &attrs, false));

    // The host side: FOLDER holding A, and a FILE over the volume's size limit.
    ASSERT_EQ(mkdir((dir + "/FOLDER").c_str(), 0755), 0);
    ASSERT_TRUE(testimages::WriteHostFile(dir + "/FOLDER/A", "new a"));
    ASSERT_TRUE(testimages::WriteHostFile(dir + "/FILE", testimages::PatternBytes(20u << 20, 3)));
    const std::vector<std::string> hostPaths = { dir + "/FOLDER", dir + "/FOLDER/A", dir + "/FILE" };
    const std::vector<std::string> destPaths = { "FOLDER", "folder/a", "FILE" };
    const std::vector<std::string> replaced = { "FOLDER/A", "FOLDER/B", "FOLDER", "FILE" };
    const std::vector<std::string> remove = EntriesNotRewritten(replaced, destPaths, *doc);
    EXPECT_EQ(remove, (std::vector<std::string>{ "FOLDER/B" }));

    auto del = std::make_shared<KVNFileDeleteOperation>(remove, doc);
    auto import = std::make_shared<ReadFromFinderWriteToArchiveOperation>(hostPaths, destPaths, doc);
    import->addDependency(del);
    RunOnQueue({ del, import });
    ASSERT_TRUE(doc->flush());
    std::shared_ptr<KVNDocument> back = Reopen(image);
    EXPECT_EQ(*back->contentsAtPath("FOLDER/A", false), Bytes("new a"));
    EXPECT_FALSE(back->fileExistsAtPath("FOLDER/B"));
    // The file that could not be written keeps its old contents.
    EXPECT_EQ(*back->contentsAtPath("FILE", false), Bytes("FILE"));
    testimages::RemoveTree(dir);
}

/* The sparse text file of another tool's DOS disk, copied and added back. */
class SparseFixture : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        fFixture = testcommon::FixturePath("images/a2kit/dos33-bigfiles.do");
        if (!std::filesystem::exists(fFixture))
            GTEST_SKIP() << "fixture folder absent: " << fFixture;
        fSrc = std::make_shared<KVNDocument>();
        std::optional<KVNError> error;
        ASSERT_TRUE(fSrc->openForReading(fFixture, &error));
        fTree1 = *fSrc->contentsAtPath("TREE1", false);
        ASSERT_EQ(fTree1.size(), 256018u);
    }

    std::string fFixture;
    std::shared_ptr<KVNDocument> fSrc;
    std::vector<uint8_t> fTree1;
};

TEST_F(SparseFixture, CopiesToDOSAndIsRefusedWholeByPascal)
{
    const struct {
        uint32_t format;
        uint32_t order;
        bool fits;
    } cases[] = {
        { DiskImg::kFormatDOS33, DiskImg::kSectorOrderDOS, true },
        { DiskImg::kFormatPascal, DiskImg::kSectorOrderProDOS, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string image = Path("dest" + std::to_string(c.format) + ".img");
        std::shared_ptr<KVNDocument> dest = CreateAndOpen(image, c.format, 280, c.order);
        auto op = std::make_shared<KVNFileCopyOperation>(std::vector<std::string>{ "TREE1" }, fSrc,
                                                         std::vector<std::string>{ "TREE1" }, dest);
        RunOnQueue({ op });
        EXPECT_EQ(op->wasAborted(), !c.fits);
        EXPECT_TRUE(op->failures().empty());
        ASSERT_TRUE(dest->flush());
        std::shared_ptr<KVNDocument> back = Reopen(image);
        EXPECT_EQ(back->fileExistsAtPath("TREE1"), c.fits);
        if (c.fits) {
            EXPECT_EQ(*back->contentsAtPath("TREE1", false), fTree1);
        }
    }
}

TEST_F(SparseFixture, AddedBackOverItself)
{
    const std::string image = Path("bigfiles.do");
    std::filesystem::copy_file(fFixture, image);
    std::shared_ptr<KVNDocument> doc = Reopen(image);
    std::optional<KVNError> err;
    const FileAttributes attrs = *doc->attributesOfItemAtPath("TREE1", &err);
    const std::vector<std::string> before = Names(*doc);
    std::vector<std::vector<uint8_t>> contents;
    for (const std::string& name : before)
        contents.push_back(*doc->contentsAtPath(name, false));

    ASSERT_TRUE(doc->createFileAtPath("TREE1", fTree1, &attrs, false)) << doc->lastError()->localizedFailureReason();
    ASSERT_TRUE(doc->flush());
    std::shared_ptr<KVNDocument> back = Reopen(image);
    std::vector<std::string> after = Names(*back);
    std::sort(after.begin(), after.end());
    std::vector<std::string> sorted = before;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(after, sorted);
    for (size_t i = 0; i < before.size(); i++)
        EXPECT_EQ(*back->contentsAtPath(before[i], false), contents[i]) << before[i];
}

}  // namespace
