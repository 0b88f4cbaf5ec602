/*
 * CP/M volumes from arbitrary bytes: the test with both leniencies, a full scan, and every file read
 * and its storage queried.
 */
#include "DiskImgDetail.h"
#include "FuzzVolumes.h"

#include <cstring>
#include <memory>
#include <vector>

using namespace DiskImgLib;

namespace {

// An input has to pass a chain of gates, and failing one ends the run: it is sized to fit between
// these two limits, opened and analysed, claimed as CP/M, then scanned. What gets through has its
// files walked one at a time, each opened, read, asked for its storage and closed before the next.
constexpr size_t kMinImage = 280 * 512;
constexpr size_t kMaxImage = 1600 * 512;
constexpr di_off_t kMaxReadPerFile = 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcommon::StartLibraryOnce();
    // A 1,000-byte input becomes a 143,360-byte image whose tail is 0xE5, the byte CP/M keeps in
    // an unused directory entry.
    std::vector<uint8_t> buf = fuzzcommon::BlockImage(data, size, kMinImage, kMaxImage, 0xE5);

    DiskImg img;
    if (img.OpenImageFromBufferRO(buf.data(), (long) buf.size()) != kDIErrNone || img.AnalyzeImage() != kDIErrNone)
        return 0;
    if (!fuzzcommon::ClaimAtHighLeniency<DiskFSCPM>(&img, DiskImg::kFormatCPM))
        return 0;
    std::unique_ptr<DiskFS> pFS = fuzzcommon::OpenScanned(&img);
    if (pFS == nullptr)
        return 0;

    std::vector<uint8_t> chunk(16384);
    for (A2File* pFile = pFS->GetNextFile(nullptr); pFile != nullptr; pFile = pFS->GetNextFile(pFile)) {
        (void) pFile->GetBlocksUsed();
        A2FileDescr* pDescr = nullptr;
        if (pFile->Open(&pDescr, true, false) != kDIErrNone)
            continue;
        di_off_t total = 0;
        // Starts at 1 only to let the loop in; a read that returns 0 bytes ends it.
        size_t actual = 1;
        while (actual > 0 && total < kMaxReadPerFile &&
               pDescr->Read(chunk.data(), chunk.size(), &actual) == kDIErrNone) {
            total += (di_off_t) actual;
        }
        long block, track, sector;
        for (long i = 0; i < pDescr->GetBlockCount() && i < 64; i++)
            (void) pDescr->GetStorage(i, &block);
        for (long i = 0; i < pDescr->GetSectorCount() && i < 64; i++)
            (void) pDescr->GetStorage(i, &track, &sector);
        (void) pDescr->Seek(-1, kSeekEnd);
        uint8_t last;
        (void) pDescr->Read(&last, 1, nullptr);
        pDescr->Close();
    }
    return 0;
}
