/*
 * Arbitrary bytes offered to each plain container's test; a matching container is prepared and its
 * data stream read end to end.
 */
#include "DiskImgDetail.h"

#include <memory>
#include <vector>

using namespace DiskImgLib;

// Offers one in-memory buffer to four container types in turn, and drains the data stream of each
// that accepts it. A match does not stop the sequence, so one input can exercise several wrappers.
// The template relies on each wrapper having the same static Test and the same Prep signature.
template <typename Wrapper>
static void TryContainer(GenericFD* pGFD, di_off_t length)
{
    if (Wrapper::Test(pGFD, length) != kDIErrNone)
        return;
    Wrapper wrapper;
    di_off_t dataLen = 0;
    DiskImg::PhysicalFormat physical = DiskImg::kPhysicalFormatUnknown;
    DiskImg::SectorOrder order = DiskImg::kSectorOrderUnknown;
    int16_t volNum = -1;
    LinearBitmap* pBadBlocks = nullptr;
    // Null until Prep sets it, so the deletes below also work when Prep fails early.
    GenericFD* pData = nullptr;
    if (wrapper.Prep(pGFD, length, true, &dataLen, &physical, &order, &volNum, &pBadBlocks, &pData) == kDIErrNone) {
        uint8_t buf[4096];
        size_t actual;
        // The stream is read from its start, wherever Prep left the position.
        pData->Rewind();
        while (pData->Read(buf, sizeof(buf), &actual) == kDIErrNone && actual > 0)
            ;
    }
    // Both objects belong to this function once Prep returns, whether or not it succeeded.
    delete pData;
    delete pBadBlocks;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = Global::AppInit() == kDIErrNone;
    if (!started || size == 0 || size > 16 * 1024 * 1024)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    GFDBuffer buf;
    if (buf.Open(copy.data(), (di_off_t) copy.size(), false, false, true) != kDIErrNone)
        return 0;
    TryContainer<WrapperUnadornedSector>(&buf, (di_off_t) size);
    TryContainer<WrapperUnadornedNibble>(&buf, (di_off_t) size);
    TryContainer<WrapperSim2eHDV>(&buf, (di_off_t) size);
    TryContainer<WrapperDiskCopy42>(&buf, (di_off_t) size);
    return 0;
}
