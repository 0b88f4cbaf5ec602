/*
 * Arbitrary bytes as a gzip file and as a ZIP archive: test, load, and read the uncompressed bytes.
 * gzip is read by file name, so the input goes through a temporary file.
 */
#include "OuterWrapperImpl.h"

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace DiskImgLib;

template <typename Outer>
static void TryOuter(GenericFD* pGFD, di_off_t length)
{
    if (Outer::Test(pGFD, length) != kDIErrNone)
        return;
    Outer outer;
    di_off_t wrappedLen = 0;
    GenericFD* pWrapped = nullptr;
    if (outer.Load(pGFD, length, true, &wrappedLen, &pWrapped) == kDIErrNone) {
        uint8_t buf[4096];
        size_t actual;
        pWrapped->Rewind();
        while (pWrapped->Read(buf, sizeof(buf), &actual) == kDIErrNone && actual > 0)
            ;
        (void) outer.GetExtension();
    }
    delete pWrapped;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool started = Global::AppInit() == kDIErrNone;
    static std::string path = "/tmp/korvane-fuzz-outer-" + std::to_string(getpid());
    if (!started || size == 0 || size > 4 * 1024 * 1024)
        return 0;

    FILE* fp = fopen(path.c_str(), "wb");
    if (fp == nullptr)
        return 0;
    fwrite(data, 1, size, fp);
    fclose(fp);
    GFDFile file;
    if (file.Open(path.c_str(), true) == kDIErrNone) {
        TryOuter<OuterGzip>(&file, (di_off_t) size);
        TryOuter<OuterZip>(&file, (di_off_t) size);
    }
    return 0;
}
