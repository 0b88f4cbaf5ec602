/*
 * HFS volumes too large to stage in memory are changed in place under a journal: the image file
 * changes only when an operation ends, and a kill at any write to the disk leaves, after the next
 * open, the volume as it was or with the whole change, never a damaged one.
 */
#include "FaultyJournal.h"
#include "HFSVolumeTestUtil.h"
#include "HostFiles.h"

#include <filesystem>

using namespace hfsvoltest;
using testcommon::FaultyJournaledFile;
using testcommon::Killed;
using testcommon::ReadFile;
using testcommon::WriteFile;

namespace {

const std::vector<std::string> kKept = { "Keep One", "Docs:Keep Two" };
const std::vector<std::string> kReplaced = { "Swap One", "Docs:Swap Two" };

std::vector<uint8_t> OldData(const std::string& name) { return Pattern(3000 + name.size() * 700, (unsigned) name[0]); }
std::vector<uint8_t> NewData(const std::string& name) { return Pattern(9000 + name.size() * 300, (unsigned) name[1] + 50); }

std::vector<uint8_t> MakeBefore(long blocks)
{
    std::vector<uint8_t> bytes = MakeFormatted(blocks);
    Volume vol;
    EXPECT_EQ(vol.Open(bytes), kDIErrNone);
    EXPECT_EQ(Create(vol.FS(), "Docs", kDir), kDIErrNone);
    for (const std::vector<std::string>* names : { &kKept, &kReplaced }) {
        for (const std::string& name : *names)
            EXPECT_EQ(AddFile(vol.FS(), name.c_str(), OldData(name)), kDIErrNone);
    }
    vol.Close();
    return bytes;
}

/* The change: new files in two folders, and the files to replace deleted and written again. */
void Change(DiskFS* pFS)
{
    for (int i = 0; i < 8; i++) {
        const std::string name = (i % 2 ? "Docs:New " : "New ") + std::to_string(i);
        ASSERT_EQ(AddFile(pFS, name.c_str(), NewData(name)), kDIErrNone) << name;
    }
    for (const std::string& name : kReplaced) {
        ASSERT_EQ(pFS->DeleteFile(pFS->GetFileByName(name.c_str(), DiskFSHFS::CompareMacFileNames)), kDIErrNone);
        ASSERT_EQ(AddFile(pFS, name.c_str(), NewData(name)), kDIErrNone) << name;
    }
}

void ExpectWholeState(std::vector<uint8_t> bytes, bool changed)
{
    const HFSCheck::Report report = HFSCheck::Check(bytes);
    EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    Volume vol;
    ASSERT_EQ(vol.Open(bytes, true), kDIErrNone);
    for (const std::string& name : kKept)
        EXPECT_EQ(ReadFork(vol.File(name.c_str())), OldData(name)) << name;
    for (const std::string& name : kReplaced)
        EXPECT_EQ(ReadFork(vol.File(name.c_str())), changed ? NewData(name) : OldData(name)) << name;
    EXPECT_EQ(vol.File("New 0") != nullptr, changed);
    EXPECT_EQ(vol.File("Docs:New 7") != nullptr, changed);
}

}  // namespace

TEST(HFSVolumeJournal, ALargeImageChangesOnlyWhenTheOperationEnds)
{
    testcommon::TempDir dir;
    const std::string path = dir.File("big.hdv");
    // 70 MB: over the size staged in memory.
    const std::vector<uint8_t> before = MakeBefore(140000);
    WriteFile(path, before);
    Volume vol;
    ASSERT_EQ(vol.OpenPath(path, false), kDIErrNone);
    Change(vol.FS());
    EXPECT_EQ(ReadFile(path) == before, true);
    ASSERT_EQ(vol.FS()->Flush(DiskImg::kFlushAll), kDIErrNone);
    EXPECT_FALSE(std::filesystem::exists(GFDJournaledFile::JournalPathFor(path)));
    vol.Close();
    ExpectWholeState(ReadFile(path), true);
}

TEST(HFSVolumeJournal, AKillAtEveryDiskWriteLeavesTheVolumeAsItWasOrWithTheWholeChange)
{
    testcommon::TempDir dir;
    const std::string path = dir.File("disk.hdv");
    const std::vector<uint8_t> before = MakeBefore(3200);
    // Held to the end, and written early in small batches while the change is made.
    for (const size_t maxHeld : { (size_t) 0, 6 * GFDJournaledFile::kPageSize }) {
        SCOPED_TRACE(maxHeld == 0 ? "held" : "written early");
        long total = -1;
        for (long n = 0; total < 0; n++) {
            SCOPED_TRACE("killed at disk operation " + std::to_string(n));
            WriteFile(path, before);
            auto* pFile = new FaultyJournaledFile(n, true, maxHeld);
            ASSERT_EQ(pFile->Open(path.c_str()), kDIErrNone);
            {
                DiskImg img;
                ASSERT_EQ(img.OpenImageFromGFD(pFile, path.c_str(), false), kDIErrNone);
                ASSERT_EQ(img.AnalyzeImage(), kDIErrNone);
                std::unique_ptr<DiskFS> fs(img.OpenAppropriateDiskFS(false));
                ASSERT_EQ(fs->Initialize(&img, DiskFS::kInitModeFull), kDIErrNone);
                try {
                    Change(fs.get());
                    EXPECT_EQ(fs->Flush(DiskImg::kFlushAll), kDIErrNone);
                } catch (const Killed&) {
                }
                if (!pFile->Fired())
                    total = pFile->Ops();
                fs.reset();
            }
            ASSERT_EQ(GFDJournaledFile::Recover(path.c_str()), kDIErrNone);
            ExpectWholeState(ReadFile(path), total >= 0);
        }
        EXPECT_GT(total, 4);
    }
}
