/*
 * FuzzReader.cpp: arbitrary bytes as an archive. The bytes go into an in-memory file that is
 * opened read-only by path; every thread of every record is extracted. Archives that open are
 * then rewritten once (the first record deleted) and the result must open again with one record
 * fewer.
 */
#include "NufxLib.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// Threads longer than this are skipped: the allocation would be the caller's, not ours.
constexpr uint32_t kMaxExtract = 16u << 20;

std::string MemFile(const uint8_t* data, size_t size)
{
    int fd = memfd_create("nufx-fuzz", 0);
    if (fd < 0)
        abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size))
        abort();
    return "/proc/self/fd/" + std::to_string(fd);
}

void CloseMemFile(const std::string& path)
{
    close(std::stoi(path.substr(path.rfind('/') + 1)));
}

uint32_t WalkAndExtract(NuArchive* archive)
{
    NuAttr count = 0;
    if (NuGetAttr(archive, kNuAttrNumRecords, &count) != kNuErrNone)
        abort();
    for (uint32_t i = 0; i < count; i++) {
        NuRecordIdx idx = 0;
        const NuRecord* record = nullptr;
        if (NuGetRecordIdxByPosition(archive, i, &idx) != kNuErrNone ||
            NuGetRecord(archive, idx, &record) != kNuErrNone)
            abort();
        for (uint32_t t = 0; t < NuRecordGetNumThreads(record); t++) {
            const NuThread* thread = NuGetThread(record, t);
            for (short expand = 0; expand <= 1; expand++) {
                uint32_t len = expand ? thread->actualThreadEOF : thread->thCompThreadEOF;
                if (len > kMaxExtract)
                    continue;
                std::vector<uint8_t> buf(len);
                NuDataSink* sink = nullptr;
                if (NuCreateDataSinkForBuffer(expand, kNuConvertOff, buf.data(), len, &sink) !=
                    kNuErrNone)
                    abort();
                NuExtractThread(archive, thread->threadIdx, sink);
                NuFreeDataSink(sink);
            }
        }
    }
    return count;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string path = MemFile(data, size);
    NuArchive* archive = nullptr;
    if (NuOpenRO(path.c_str(), &archive) != kNuErrNone) {
        CloseMemFile(path);
        return 0;
    }
    const uint32_t count = WalkAndExtract(archive);
    NuClose(archive);
    CloseMemFile(path);
    if (count == 0)
        return 0;

    // Rewrite through a real folder in memory-backed /dev/shm when there is one.
    char dir[] = "/dev/shm/nufx-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 0;
    const std::string file = std::string(dir) + "/a.shk";
    const std::string temp = std::string(dir) + "/t_XXXXXX";
    FILE* fp = fopen(file.c_str(), "wb");
    if (fp == nullptr || fwrite(data, 1, size, fp) != size)
        abort();
    fclose(fp);
    if (NuOpenRW(file.c_str(), temp.c_str(), 0, &archive) == kNuErrNone) {
        NuRecordIdx first = 0;
        if (NuGetRecordIdxByPosition(archive, 0, &first) != kNuErrNone ||
            NuDeleteRecord(archive, first) != kNuErrNone)
            abort();
        NuError err = NuFlush(archive, nullptr);
        if (err != kNuErrNone && err != kNuErrIsBinary2)
            abort();
        NuAbort(archive);
        NuClose(archive);
        if (err == kNuErrNone) {
            if (NuOpenRO(file.c_str(), &archive) != kNuErrNone)
                abort();
            if (WalkAndExtract(archive) != count - 1)
                abort();
            NuClose(archive);
        }
    }
    unlink(file.c_str());
    rmdir(dir);
    return 0;
}
