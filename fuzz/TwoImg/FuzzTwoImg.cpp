/*
 * Arbitrary bytes as a 2IMG file: the container's test, then its prep and a read of all its data;
 * the header and chunks also go through the host-stream reader.
 */
#include "TwoImg.h"

#include <cstdio>
#include <memory>

using namespace DiskImgLib;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = Global::AppInit() == kDIErrNone;
    if (!started || size == 0)
        return 0;

    GFDBuffer gfd;
    if (gfd.Open(const_cast<uint8_t*>(data), (di_off_t) size, false, false, true) != kDIErrNone)
        return 0;
    if (Wrapper2MG::Test(&gfd, (di_off_t) size) != kDIErrNone)
        return 0;

    Wrapper2MG wrapper;
    di_off_t dataLen = 0;
    DiskImg::PhysicalFormat physical = DiskImg::kPhysicalFormatUnknown;
    DiskImg::SectorOrder order = DiskImg::kSectorOrderUnknown;
    int16_t volNum = -1;
    LinearBitmap* pBadBlocks = nullptr;
    GenericFD* pData = nullptr;
    if (wrapper.Prep(&gfd, (di_off_t) size, true, &dataLen, &physical, &order, &volNum, &pBadBlocks, &pData) ==
        kDIErrNone) {
        std::unique_ptr<GenericFD> dataFD(pData);
        uint8_t buf[4096];
        di_off_t left = dataLen;
        dataFD->Rewind();
        while (left > 0) {
            size_t want = left < (di_off_t) sizeof(buf) ? (size_t) left : sizeof(buf);
            // The header promised this much data inside the file: reading it must succeed.
            if (dataFD->Read(buf, want) != kDIErrNone)
                __builtin_trap();
            left -= (di_off_t) want;
        }
    }
    delete pBadBlocks;

    FILE* fp = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (fp != nullptr) {
        TwoImgHeader header;
        (void) header.ReadHeader(fp, (di_off_t) size);
        fclose(fp);
    }
    return 0;
}
