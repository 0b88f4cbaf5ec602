/*
 * Pieces the volume fuzz targets share: the library started once, an input made into a whole image,
 * a file system's test run at both leniencies (and the image told the format when the analysis chose
 * another), the volume opened and scanned in full, and files read and their storage asked.
 */
#ifndef KORVANE_FUZZ_COMMON_FUZZVOLUMES_H
#define KORVANE_FUZZ_COMMON_FUZZVOLUMES_H

#include "DiskImgDetail.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace fuzzcommon {

using namespace DiskImgLib;

/* Starts the library on the first input. */
inline void StartLibraryOnce()
{
    static const bool started = [] {
        Global::AppInit();
        return true;
    }();
    (void) started;
}

/* Short inputs become the front of a minLen image (the rest fill); long ones are cut to whole blocks
 * of at most maxLen. */
inline std::vector<uint8_t> BlockImage(const uint8_t* data, size_t size, size_t minLen, size_t maxLen, uint8_t fill)
{
    size_t len = size < minLen ? minLen : (size > maxLen ? maxLen : size & ~(size_t) 511);
    std::vector<uint8_t> buf(len, fill);
    memcpy(buf.data(), data, std::min(size, len));
    return buf;
}

/* The test at no leniency, then high leniency, which must accept; the image then holds the format. */
template <class FS>
bool ClaimAtHighLeniency(DiskImg* pImg, DiskImg::FSFormat want)
{
    DiskImg::SectorOrder order = pImg->GetSectorOrder();
    DiskImg::FSFormat format = DiskImg::kFormatUnknown;
    (void) FS::TestFS(pImg, &order, &format, DiskFS::kLeniencyNone);
    order = pImg->GetSectorOrder();
    if (FS::TestFS(pImg, &order, &format, DiskFS::kLeniencyHigh) != kDIErrNone)
        return false;
    return pImg->GetFSFormat() == want ||
           pImg->OverrideFormat(pImg->GetPhysicalFormat(), want, order) == kDIErrNone;
}

/* The test at both leniencies; unless the analysis found the format, either must accept, and the
 * image is told the format in the order the high leniency found (or else the strict one). */
template <class FS>
bool ClaimAtEitherLeniency(DiskImg* pImg, DiskImg::FSFormat want)
{
    DiskImg::SectorOrder order = pImg->GetSectorOrder();
    DiskImg::FSFormat format = DiskImg::kFormatUnknown;
    const DIError none = FS::TestFS(pImg, &order, &format, DiskFS::kLeniencyNone);
    DiskImg::SectorOrder orderHigh = pImg->GetSectorOrder();
    const DIError high = FS::TestFS(pImg, &orderHigh, &format, DiskFS::kLeniencyHigh);
    if (pImg->GetFSFormat() == want)
        return true;
    if (none != kDIErrNone && high != kDIErrNone)
        return false;
    return pImg->OverrideFormat(pImg->GetPhysicalFormat(), want, high == kDIErrNone ? orderHigh : order) ==
           kDIErrNone;
}

/* What the first test run to accept the image reported. */
struct Accepted {
    bool found = false;
    DiskImg::SectorOrder order = DiskImg::kSectorOrderUnknown;
    DiskImg::FSFormat format = DiskImg::kFormatUnknown;
};

/* Runs the test at no and at high leniency, each from the image's order and from no format (or the
 * image's, with fromImageFormat); keeps the first acceptance in *pAccepted. */
inline void TestBothLeniencies(FSTestFunc test, DiskImg* pImg, bool fromImageFormat, Accepted* pAccepted)
{
    for (DiskFS::FSLeniency leniency : { DiskFS::kLeniencyNone, DiskFS::kLeniencyHigh }) {
        DiskImg::SectorOrder order = pImg->GetSectorOrder();
        DiskImg::FSFormat format = fromImageFormat ? pImg->GetFSFormat() : DiskImg::kFormatUnknown;
        if (test(pImg, &order, &format, leniency) == kDIErrNone && !pAccepted->found) {
            pAccepted->found = true;
            pAccepted->order = order;
            pAccepted->format = format;
        }
    }
}

/* The image's volume initialised in full; null when there is none or it does not initialise. */
inline std::unique_ptr<DiskFS> OpenScanned(DiskImg* pImg)
{
    std::unique_ptr<DiskFS> pFS(pImg->OpenAppropriateDiskFS(false));
    if (pFS != nullptr && pFS->Initialize(pImg, DiskFS::kInitModeFull) != kDIErrNone)
        pFS.reset();
    return pFS;
}

/*
 * Initialises pFS as a listing does (the usage checks put off), walks the entries as a listing shows
 * them, then runs the checks put off: the damage verdict must be the one a full open reached.
 */
inline void ListThenCheck(DiskFS* pFS, DiskImg* pImg, bool damagedInFull)
{
    if (pFS->Initialize(pImg, DiskFS::kInitModeListing) != kDIErrNone)
        return;
    for (A2File* pFile = pFS->GetNextFile(nullptr); pFile != nullptr; pFile = pFS->GetNextFile(pFile)) {
        (void) pFile->GetPathName();
        (void) pFile->GetBlocksUsed();
    }
    (void) pFS->CompleteUsageScan();
    if (pFS->GetFSDamaged() != damagedInFull)
        abort();
}

/* Reads chunk after chunk until the end, a failure, or maxChunks chunks. */
inline void ReadToEnd(A2FileDescr* pOpen, std::vector<uint8_t>& buf, long maxChunks)
{
    size_t actual = 1;
    for (long i = 0; i < maxChunks && actual > 0; i++) {
        if (pOpen->Read(buf.data(), buf.size(), &actual) != kDIErrNone)
            break;
    }
}

/* The first limit sectors of the file, and its first limit blocks where the image has blocks. */
inline void QueryStorage(const DiskFS* pFS, A2FileDescr* pOpen, long limit)
{
    long track, sector, block;
    for (long i = 0; i < pOpen->GetSectorCount() && i < limit; i++)
        (void) pOpen->GetStorage(i, &track, &sector);
    if (pFS->GetDiskImg()->GetHasBlocks()) {
        for (long i = 0; i < pOpen->GetBlockCount() && i < limit; i++)
            (void) pOpen->GetStorage(i, &block);
    }
}

/* Reads the open fork from the start, up to maxRead bytes a buffer at a time, then its last buffer's
 * worth, so the end of a long block list is reached too. */
inline void ReadHeadAndTail(A2FileDescr* pOpen, std::vector<uint8_t>& buf, di_off_t maxRead)
{
    const size_t chunk = buf.size();
    (void) pOpen->Seek(0, kSeekEnd);
    const di_off_t len = pOpen->Tell();
    (void) pOpen->Seek(0, kSeekSet);
    di_off_t done = 0;
    while (done < len && done < maxRead) {
        size_t actual = 0;
        if (pOpen->Read(buf.data(), chunk, &actual) != kDIErrNone || actual == 0)
            break;
        done += (di_off_t) actual;
    }
    if (len > (di_off_t) chunk && pOpen->Seek(-(di_off_t) chunk, kSeekEnd) == kDIErrNone)
        (void) pOpen->Read(buf.data(), chunk);
}

}  // namespace fuzzcommon

#endif
