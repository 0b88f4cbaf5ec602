/*
 * A large image changed in place under a rollback journal: it reads and writes like the file, the
 * file changes only when the operation ends, and a stop or a failure at any write to the disk
 * leaves, once the next open has rolled back, the file exactly as it was or exactly as changed.
 */
#include "FaultyJournal.h"
#include "Patterns.h"
#include "TestUtil.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <atomic>
#include <thread>

using namespace DiskImgLib;
using testcommon::ReadFile;
using testcommon::WriteFile;
using testcommon::FaultyJournaledFile;
using testcommon::Killed;

namespace {

constexpr size_t kPage = GFDJournaledFile::kPageSize;

std::vector<uint8_t> Initial() { return testcommon::LcgBytes(20 * kPage + 100, 7, 0, 0); }

/*
 * One operation on both the file and a model of its bytes: scattered writes, a write past the end
 * leaving a hole, a cut and a write across the cut. Returns the first error the file gave.
 */
DIError Change(GenericFD* pFile, std::vector<uint8_t>* pModel)
{
    std::mt19937 rng(42);
    auto write = [&](size_t offset, size_t length) {
        std::vector<uint8_t> bytes(length);
        for (uint8_t& b : bytes)
            b = (uint8_t) rng();
        if (pModel->size() < offset + length)
            pModel->resize(offset + length, 0);
        std::copy(bytes.begin(), bytes.end(), pModel->begin() + (long) offset);
        DIError dierr = pFile->Seek((di_off_t) offset, kSeekSet);
        return dierr != kDIErrNone ? dierr : pFile->Write(bytes.data(), length);
    };
    for (int i = 0; i < 12; i++) {
        DIError dierr = write(rng() % (pModel->size() - 10), 1 + rng() % (3 * kPage));
        if (dierr != kDIErrNone)
            return dierr;
    }
    DIError dierr = write(pModel->size() + 3 * kPage + 17, 2 * kPage);
    if (dierr != kDIErrNone)
        return dierr;
    const size_t cut = 9 * kPage + 300;
    pModel->resize(cut);
    if ((dierr = pFile->Seek((di_off_t) cut, kSeekSet)) != kDIErrNone || (dierr = pFile->Truncate()) != kDIErrNone)
        return dierr;
    return write(cut - 200, kPage + 1000);
}

std::vector<uint8_t> ReadAll(GenericFD* pFile)
{
    EXPECT_EQ(pFile->Seek(0, kSeekEnd), kDIErrNone);
    std::vector<uint8_t> bytes((size_t) pFile->Tell());
    EXPECT_EQ(pFile->Seek(0, kSeekSet), kDIErrNone);
    EXPECT_EQ(pFile->Read(bytes.data(), bytes.size()), kDIErrNone);
    return bytes;
}

struct HeldCase {
    const char* name;
    size_t maxHeld;    // 0: the default, the whole change held until the end
};
const HeldCase kHeldCases[] = { { "held", 0 }, { "written early", 2 * kPage } };

}  // namespace

TEST(JournaledFile, ReadsLikeTheFileAndChangesItWholeAtTheEnd)
{
    for (const HeldCase& c : kHeldCases) {
        SCOPED_TRACE(c.name);
        testcommon::TempDir dir;
        const std::string path = dir.File("big.hdv");
        const std::vector<uint8_t> before = Initial();
        WriteFile(path, before);
        std::vector<uint8_t> model = before;
        {
            FaultyJournaledFile file(-1, false, c.maxHeld);
            ASSERT_EQ(file.Open(path.c_str()), kDIErrNone);
            ASSERT_EQ(Change(&file, &model), kDIErrNone);
            EXPECT_EQ(ReadAll(&file), model);
            if (c.maxHeld == 0) {
                EXPECT_EQ(ReadFile(path), before);
            }
            ASSERT_EQ(file.Flush(), kDIErrNone);
            EXPECT_EQ(ReadFile(path), model);
            EXPECT_FALSE(std::filesystem::exists(GFDJournaledFile::JournalPathFor(path)));
            // The next operation starts from there.
            std::vector<uint8_t> second = model;
            ASSERT_EQ(Change(&file, &second), kDIErrNone);
            ASSERT_EQ(file.Close(), kDIErrNone);
            EXPECT_EQ(ReadFile(path), second);
        }
    }
}

TEST(JournaledFile, AStopOrAFailureAtEveryDiskWriteLeavesTheOldOrTheNewFile)
{
    testcommon::TempDir dir;
    const std::string path = dir.File("big.hdv");
    const std::string journal = GFDJournaledFile::JournalPathFor(path);
    const std::vector<uint8_t> before = Initial();
    std::vector<uint8_t> after = before;
    {
        WriteFile(path, before);
        GFDJournaledFile scratch;
        ASSERT_EQ(scratch.Open(path.c_str()), kDIErrNone);
        ASSERT_EQ(Change(&scratch, &after), kDIErrNone);
    }
    for (const HeldCase& c : kHeldCases) {
        for (const bool kill : { true, false }) {
            SCOPED_TRACE(std::string(c.name) + (kill ? ", killed" : ", host disk full"));
            long total = -1;
            for (long n = 0; total < 0; n++) {
                SCOPED_TRACE("at disk operation " + std::to_string(n));
                WriteFile(path, before);
                bool killed = false;
                DIError dierr = kDIErrNone;
                {
                    FaultyJournaledFile file(n, kill, c.maxHeld);
                    ASSERT_EQ(file.Open(path.c_str()), kDIErrNone);
                    std::vector<uint8_t> model = before;
                    try {
                        dierr = Change(&file, &model);
                        if (dierr == kDIErrNone)
                            dierr = file.Flush();
                    } catch (const Killed&) {
                        killed = true;
                    }
                    if (!file.Fired()) {
                        ASSERT_EQ(dierr, kDIErrNone);
                        total = file.Ops();
                    } else if (!kill) {
                        EXPECT_NE(dierr, kDIErrNone);
                        // A failure puts the old bytes back at once.
                        EXPECT_EQ(ReadFile(path), before);
                        EXPECT_FALSE(std::filesystem::exists(journal));
                    }
                }
                EXPECT_EQ(killed, kill && total < 0);
                bool rolledBack = false;
                ASSERT_EQ(GFDJournaledFile::Recover(path.c_str(), &rolledBack), kDIErrNone);
                EXPECT_FALSE(std::filesystem::exists(journal));
                EXPECT_EQ(ReadFile(path) == (total < 0 ? before : after), true);
            }
            EXPECT_GT(total, 4);
        }
    }
}

TEST(JournaledFile, AJournalInUseIsLeftAloneAndTheImageRefusedToASecondWriter)
{
    testcommon::TempDir dir;
    const std::string path = dir.File("big.hdv");
    const std::vector<uint8_t> before = Initial();
    WriteFile(path, before);
    GFDJournaledFile first;
    ASSERT_EQ(first.Open(path.c_str()), kDIErrNone);
    std::vector<uint8_t> model = before;
    ASSERT_EQ(Change(&first, &model), kDIErrNone);

    // A journal left by a writer that is still running is not rolled back by another process.
    WriteFile(GFDJournaledFile::JournalPathFor(path), std::vector<uint8_t>(64, 0xAA));
    bool rolledBack = true;
    EXPECT_EQ(GFDJournaledFile::Recover(path.c_str(), &rolledBack), kDIErrNone);
    EXPECT_FALSE(rolledBack);
    EXPECT_TRUE(std::filesystem::exists(GFDJournaledFile::JournalPathFor(path)));
    GFDJournaledFile second;
    EXPECT_EQ(second.Open(path.c_str()), kDIErrNoExclusiveAccess);

    // A journal without a whole header: nothing had been written in place, it just goes.
    ASSERT_EQ(first.Close(), kDIErrNone);
    WriteFile(GFDJournaledFile::JournalPathFor(path), std::vector<uint8_t>(10, 0));
    const std::vector<uint8_t> now = ReadFile(path);
    EXPECT_EQ(GFDJournaledFile::Recover(path.c_str(), &rolledBack), kDIErrNone);
    EXPECT_FALSE(rolledBack);
    EXPECT_EQ(ReadFile(path), now);
    EXPECT_FALSE(std::filesystem::exists(GFDJournaledFile::JournalPathFor(path)));
}

TEST(JournaledFile, BytesCutOffStayZeroWhenTheFileGrowsBack)
{
    struct Case {
        const char* name;
        bool byWrite;       // grown back by a write leaving a gap after the cut, or by lengthening
        bool failFirst;     // the first flush meets a full disk; a second one, once there is room
    };
    const Case cases[] = {
        { "lengthened", false, false },
        { "lengthened, first flush fails", false, true },
        { "written past the cut", true, false },
        { "written past the cut, first flush fails", true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testcommon::TempDir dir;
        const std::string path = dir.File("big.hdv");
        const std::vector<uint8_t> before = Initial();
        WriteFile(path, before);
        std::vector<uint8_t> model(before.begin(), before.begin() + 5 * kPage);
        FaultyJournaledFile file(c.failFirst ? 0 : -1, false, 0);
        ASSERT_EQ(file.Open(path.c_str()), kDIErrNone);
        ASSERT_EQ(file.Seek((di_off_t) model.size(), kSeekSet), kDIErrNone);
        ASSERT_EQ(file.Truncate(), kDIErrNone);
        if (c.byWrite) {
            const std::vector<uint8_t> page(kPage, 0x5A);
            model.resize(8 * kPage, 0);
            model.insert(model.end(), page.begin(), page.end());
            ASSERT_EQ(file.Seek(8 * (di_off_t) kPage, kSeekSet), kDIErrNone);
            ASSERT_EQ(file.Write(page.data(), page.size()), kDIErrNone);
        } else {
            model.resize(before.size(), 0);
            ASSERT_EQ(file.Seek((di_off_t) before.size(), kSeekSet), kDIErrNone);
            ASSERT_EQ(file.Truncate(), kDIErrNone);
        }
        if (c.failFirst) {
            EXPECT_NE(file.Flush(), kDIErrNone);
            EXPECT_TRUE(ReadFile(path) == before);
            EXPECT_TRUE(ReadAll(&file) == model);
            file.Heal();
        }
        ASSERT_EQ(file.Flush(), kDIErrNone);
        EXPECT_TRUE(ReadAll(&file) == model);
        EXPECT_TRUE(ReadFile(path) == model);
    }
}

/* A journal that cannot be removed once the change is complete is emptied, so that the next open
   keeps the change instead of undoing it. */
TEST(JournaledFile, AJournalLeftAfterACompleteChangeUndoesNothing)
{
    testcommon::TempDir dir;
    const std::string path = dir.File("big.hdv");
    WriteFile(path, Initial());
    std::vector<uint8_t> model = Initial();
    {
        FaultyJournaledFile file(-1, false, 0);
        ASSERT_EQ(file.Open(path.c_str()), kDIErrNone);
        ASSERT_EQ(Change(&file, &model), kDIErrNone);
        file.RefuseRemoval();
        EXPECT_EQ(file.Flush(), kDIErrNone);
    }
    EXPECT_TRUE(std::filesystem::exists(GFDJournaledFile::JournalPathFor(path)));
    bool rolledBack = true;
    ASSERT_EQ(GFDJournaledFile::Recover(path.c_str(), &rolledBack), kDIErrNone);
    EXPECT_FALSE(rolledBack);
    EXPECT_TRUE(ReadFile(path) == model);
}

/* An open that looks for a journal while another writer ends its operation and lets go finds nothing
   to undo, instead of failing on the journal that went away between its look and its lock. */
TEST(JournaledFile, RecoveryRacingAWriterThatFinishesFindsNothingToUndo)
{
    testcommon::TempDir dir;
    const std::string path = dir.File("big.hdv");
    WriteFile(path, Initial());
    std::atomic<bool> done{ false };
    std::thread writer([&] {
        for (int i = 0; i < 3000; i++) {
            GFDJournaledFile file;
            if (file.Open(path.c_str()) != kDIErrNone)
                continue;    // the recovery holds the lock just then
            const uint8_t b = (uint8_t) i;
            (void) file.Write(&b, 1);
            (void) file.Close();
        }
        done = true;
    });
    long failures = 0, calls = 0;
    while (!done) {
        calls++;
        if (GFDJournaledFile::Recover(path.c_str()) != kDIErrNone)
            failures++;
    }
    writer.join();
    EXPECT_EQ(failures, 0) << "of " << calls << " recoveries";
}
