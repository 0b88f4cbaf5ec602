/*
 * The main of the library suites: starts the library once for the whole suite. Debug messages go to
 * stderr when KORVANE_DEBUG is set, and to the listener a test installs (DebugMessages.h).
 */
#include "DebugMessages.h"

#include "DiskImg.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace {

bool gPrintDebug = false;
std::function<void(const char*)> gDebugListener;

void DebugHandler(const char* file, int line, const char* msg)
{
    if (gDebugListener)
        gDebugListener(msg);
    if (gPrintDebug)
        fprintf(stderr, "%s:%d: %s\n", file, line, msg);
}

}  // namespace

namespace testcommon {

/* The handler is in place only while someone reads the messages, so the library does not format
 * them for nobody. */
void SetDebugListener(std::function<void(const char*)> fn)
{
    gDebugListener = std::move(fn);
    DiskImgLib::Global::SetDebugMsgHandler(gDebugListener || gPrintDebug ? DebugHandler : nullptr);
}

}  // namespace testcommon

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    gPrintDebug = getenv("KORVANE_DEBUG") != nullptr;
    if (gPrintDebug)
        DiskImgLib::Global::SetDebugMsgHandler(DebugHandler);
    if (DiskImgLib::Global::AppInit() != DiskImgLib::kDIErrNone) {
        fprintf(stderr, "library start-up failed\n");
        return 1;
    }
    int result = RUN_ALL_TESTS();
    DiskImgLib::Global::AppCleanup();
    return result;
}
