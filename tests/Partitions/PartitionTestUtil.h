/*
 * Helpers for the partition and DOS-family tests: an image opened the way the application opens one
 * (analysis, the volume it finds, full sub-volume scanning), the tree of sub-volumes, whole-file reads,
 * and a debug-message recorder.
 */
#ifndef KORVANE_TESTS_PARTITIONS_TESTUTIL_H
#define KORVANE_TESTS_PARTITIONS_TESTUTIL_H

#include "PartitionBuilders.h"
#include "Volumes.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace parttest {

using namespace DiskImgLib;
using namespace partbuild;

/* An image and the volume the analysis found on it. */
class Opened : public testcommon::ImageVolume {
public:
    DIError Open(std::vector<uint8_t>& bytes, bool readOnly = true,
                 DiskFS::SubVolumeScanMode scan = DiskFS::kSubVolScanFull)
    {
        // The old volume was initialised on the old image, so it is closed before fImg is
        // replaced.
        Close();
        fImg = std::make_unique<DiskImg>();
        DIError dierr = testcommon::OpenBuffer(fImg.get(), bytes, readOnly);
        return dierr != kDIErrNone ? dierr : Finish(scan);
    }

    // Unlike Open, this works on a host file, so with readOnly false flushed changes reach that
    // file.
    DIError OpenPath(const std::string& path, bool readOnly = true,
                     DiskFS::SubVolumeScanMode scan = DiskFS::kSubVolScanFull)
    {
        Close();
        fImg = std::make_unique<DiskImg>();
        DIError dierr = fImg->OpenImage(path.c_str(), '/', readOnly);
        return dierr != kDIErrNone ? dierr : Finish(scan);
    }

    // The object keeps ownership; the pointer must not be used after another Open or OpenPath.
    DiskFS* FS() const { return fFS.get(); }

    /* The sub-volumes in list order. */
    std::vector<DiskFS*> Subs() const { return SubsOf(fFS.get()); }

    // Passing null to GetNextSubVolume starts the walk, and each result leads to the next. pFS
    // must not be null. The pointers returned still belong to the container.
    static std::vector<DiskFS*> SubsOf(const DiskFS* pFS)
    {
        std::vector<DiskFS*> subs;
        for (DiskFS::SubVolume* p = pFS->GetNextSubVolume(nullptr); p != nullptr; p = pFS->GetNextSubVolume(p))
            subs.push_back(p->GetDiskFS());
        return subs;
    }

private:
    // The shared second half of Open and OpenPath. If Initialize fails, fFS is already set, so
    // callers must go by the returned code and not by FS().
    DIError Finish(DiskFS::SubVolumeScanMode scan)
    {
        DIError dierr = fImg->AnalyzeImage();
        if (dierr != kDIErrNone)
            return dierr;
        fFS.reset(fImg->OpenAppropriateDiskFS(true));
        if (fFS == nullptr)
            return kDIErrUnsupportedFSFmt;
        // The mode has to be set before Initialize, which does the scanning.
        fFS->SetSubVolumeScanMode(scan);
        return fFS->Initialize(fImg.get(), DiskFS::kInitModeFull);
    }
};

/* The volume names of a container's sub-volumes. */
inline std::vector<std::string> SubNames(const DiskFS* pFS)
{
    std::vector<std::string> names;
    for (const DiskFS* pSub : Opened::SubsOf(pFS))
        names.push_back(pSub->GetVolumeName());
    return names;
}

using testcommon::FileNames;

/* The whole data fork, read in one request. */
inline std::vector<uint8_t> ReadAll(A2File* pFile, DIError* pErr = nullptr)
{
    // A negative length would turn into a huge size_t, so it is raised to zero first.
    std::vector<uint8_t> data((size_t) std::max<di_off_t>(0, pFile->GetDataLength()));
    A2FileDescr* pOpen = nullptr;
    DIError dierr = pFile->Open(&pOpen, true);
    if (dierr == kDIErrNone) {
        size_t actual = 0;
        dierr = pOpen->Read(data.data(), data.size(), &actual);
        // Trims the buffer after a short read, so a comparison also sees the missing length. If
        // Open fails, this is not reached and the zero-filled buffer keeps its full size.
        data.resize(actual);
        pOpen->Close();
    }
    // A caller that passes pErr judges the error itself; otherwise an error fails the test, though
    // the data is still returned.
    if (pErr != nullptr)
        *pErr = dierr;
    else
        EXPECT_EQ(dierr, kDIErrNone) << pFile->GetPathName();
    return data;
}

/* A sparse host file of numBlocks zero blocks. */
inline bool MakeSparseFile(const std::string& path, long numBlocks)
{
    FILE* fp = fopen(path.c_str(), "wb");
    if (fp == nullptr)
        return false;
    // Extending the empty file makes it read as zeros without writing them. The cast comes before
    // the multiplication so that the product is computed as off_t.
    const bool ok = ftruncate(fileno(fp), (off_t) numBlocks * kBlk) == 0;
    fclose(fp);
    return ok;
}

/* Records the library's debug messages while it lives. */
class DebugLog {
public:
    // Empties the shared list before installing the handler, so messages from an earlier log are
    // not found.
    DebugLog()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().clear();
        fPrev = Global::SetDebugMsgHandler(Handler);
    }
    // Puts back the handler that was active before, so nested logs must end in reverse order.
    ~DebugLog() { Global::SetDebugMsgHandler(fPrev); }
    DebugLog(const DebugLog&) = delete;
    DebugLog& operator=(const DebugLog&) = delete;

    bool Contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> lock(Mutex());
        for (const std::string& line : Lines()) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().clear();
    }

private:
    // The handler is a plain function with no object passed to it, so the lines and their mutex
    // are static and shared by all logs. Each access takes the lock, as messages may come from
    // another thread.
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::mutex& Mutex()
    {
        static std::mutex m;
        return m;
    }
    static void Handler(const char*, int, const char* msg)
    {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().push_back(msg);
    }

    Global::DebugMsgHandler fPrev;
};

inline size_t CountOf(const std::string& haystack, const std::string& needle)
{
    size_t count = 0;
    // Moving on by one character also counts overlapping matches: "aa" is found twice in "aaa".
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1))
        count++;
    return count;
}

}  // namespace parttest

#endif
