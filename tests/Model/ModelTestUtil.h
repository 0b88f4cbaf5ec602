/*
 * ModelTestUtil.h: what the model tests share: a temporary folder per test, images made with the
 * project's own writers, documents opened on them, and running operations on a queue while the test
 * thread plays the main thread.
 */
#ifndef KORVANE_TESTS_MODEL_MODELTESTUTIL_H
#define KORVANE_TESTS_MODEL_MODELTESTUTIL_H

#include "FileOperations.h"
#include "KVNDocument.h"
#include "Notifications.h"
#include "OperationQueue.h"
#include "TestImages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace modeltest {

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override { fDir = testimages::MakeTempDir(); }
    void TearDown() override { testimages::RemoveTree(fDir); }
    std::string Path(const std::string& name) const { return fDir + "/" + name; }

    std::string fDir;
};

/* A ProDOS image made by the library with the entries, opened as a document. */
inline std::shared_ptr<KVNDocument> OpenProDOS(const std::string& path, const std::vector<testimages::Entry>& entries,
                                               long blocks = 1600, const char* volName = "TEST")
{
    std::string why = testimages::MakeProDOSImage(path, volName, blocks, entries);
    EXPECT_EQ(why, "");
    auto doc = std::make_shared<KVNDocument>();
    std::optional<KVNError> error;
    EXPECT_TRUE(doc->readFromURL(path, "", &error)) << (error ? error->localizedDescription() : "");
    return doc;
}

/* A new image made through the document class, opened as a document. */
inline std::shared_ptr<KVNDocument> CreateAndOpen(const std::string& path, uint32_t fsFormat, uint32_t blocks,
                                                  uint32_t order = DiskImgLib::DiskImg::kSectorOrderProDOS)
{
    NewImageAttributes attrs;
    attrs.fileFormat = DiskImgLib::DiskImg::kFileFormatUnadorned;
    attrs.sectorOrder = order;
    attrs.fsFormat = fsFormat;
    attrs.dos33Volume = 254;
    std::optional<KVNError> error;
    EXPECT_TRUE(KVNDocument::createPlatterAtPath(path, attrs, blocks, &error))
        << (error ? error->localizedDescription() : "");
    auto doc = std::make_shared<KVNDocument>();
    EXPECT_TRUE(doc->readFromURL(path, "", &error)) << (error ? error->localizedDescription() : "");
    return doc;
}

/* Reopens an image file in a fresh document, so that checks read what reached the file. */
inline std::shared_ptr<KVNDocument> Reopen(const std::string& path)
{
    auto doc = std::make_shared<KVNDocument>();
    std::optional<KVNError> error;
    EXPECT_TRUE(doc->readFromURL(path, "", &error)) << (error ? error->localizedDescription() : "");
    return doc;
}

inline std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

/* Records what an operation tells its delegate (on the test thread). */
class RecordingDelegate : public OperationDelegate {
public:
    void abortOperation(Operation*) override { aborted++; }
    void didBeginFileCopyOperations() override { began++; }
    void didUpdateTotalSize(uint64_t v) override { totalSize = v; }
    void didUpdateTotalCount(uint64_t v) override { totalCount = v; }
    void didUpdateCopyFileCount(uint64_t v) override { copyCount = v; }
    void didUpdateBytesWritten(uint64_t v) override {
        bytesWritten += v;
        if (began == 0)
            bytesBeforeBegin = true;
    }
    void didEndFileCopyOperations() override { ended++; }
    void didBeginFileDeleteOperations() override { deleteBegan++; }
    void didUpdateDeleteFileCount(uint64_t v) override { deleteCount = v; }
    void didEndDeleteOperations() override { deleteEnded++; }

    int aborted = 0, began = 0, ended = 0, deleteBegan = 0, deleteEnded = 0;
    bool bytesBeforeBegin = false;
    uint64_t totalSize = 0, totalCount = 0, copyCount = 0, bytesWritten = 0, deleteCount = 0;
};

/* Counts the three notes while it lives. */
class NoteCounter {
public:
    NoteCounter()
        : fErrors(kFileErrorsOperationsNote, [this](const std::string&, const void*) { errors++; }),
          fCancelled(kCancelledOperationsNote, [this](const std::string&, const void*) { cancelled++; }),
          fFinished(kFinishedOperationsNote, [this](const std::string&, const void*) { finished++; })
    {
    }
    std::atomic<int> errors{ 0 }, cancelled{ 0 }, finished{ 0 };

private:
    ScopedObserver fErrors, fCancelled, fFinished;
};

/* Runs the operations on a queue's thread while this thread drains the main-thread messages. */
inline void RunOnQueue(const std::vector<std::shared_ptr<Operation>>& ops)
{
    MainThreadLoop loop;
    OperationQueue queue;
    for (const auto& op : ops)
        queue.addOperation(op);
    loop.RunUntil([&queue]() { return queue.operationCount() == 0; }, 5);
}

}  // namespace modeltest

#endif  // KORVANE_TESTS_MODEL_MODELTESTUTIL_H
