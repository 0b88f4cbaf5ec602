/* PC volumes from arbitrary bytes: the test with both leniencies, the scan and the notice file read back. */
#include "DiskImgDetail.h"
#include "FuzzVolumes.h"

#include <cstring>
#include <memory>
#include <vector>

using namespace DiskImgLib;

namespace {

constexpr size_t kMinImage = 4 * 512;   // floppies too: small images are checked against their FAT
constexpr size_t kMaxImage = 2880 * 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzcommon::StartLibraryOnce();
    // Gives between 368640 and 1474560 bytes; a shorter input is followed by zeros.
    std::vector<uint8_t> buf = fuzzcommon::BlockImage(data, size, kMinImage, kMaxImage, 0);

    DiskImg img;
    if (img.OpenImageFromBufferRO(buf.data(), (long) buf.size()) != kDIErrNone || img.AnalyzeImage() != kDIErrNone)
        return 0;
    if (!fuzzcommon::ClaimAtHighLeniency<DiskFSFAT>(&img, DiskImg::kFormatMSDOS))
        return 0;
    std::unique_ptr<DiskFS> pFS = fuzzcommon::OpenScanned(&img);
    if (pFS == nullptr)
        return 0;
    for (A2File* pFile = pFS->GetNextFile(nullptr); pFile != nullptr; pFile = pFS->GetNextFile(pFile)) {
        A2FileDescr* pDescr = nullptr;
        if (pFile->Open(&pDescr, true, false) != kDIErrNone)
            continue;
        // The 16 spare bytes make the read ask for more than the file holds, and keep the buffer
        // non-empty for a zero-length file: 100 bytes of data give a request for 116.
        std::vector<uint8_t> text((size_t) pFile->GetDataLength() + 16);
        size_t actual = 0;
        (void) pDescr->Read(text.data(), text.size(), &actual);
        (void) pDescr->Seek(0, kSeekSet);
        (void) pDescr->Read(text.data(), 7, nullptr);
        pDescr->Close();
    }
    return 0;
}
