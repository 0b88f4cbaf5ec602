/* Starts the library once for the suite; debug messages go to stderr when KORVANE_DEBUG is set. */
#include "TracksTestUtil.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>

namespace trktest {
std::function<void(const char*)> gDebugListener;
}

static bool gPrintDebug = false;

static void DebugHandler(const char* file, int line, const char* msg)
{
    // Calling an empty std::function throws, hence the test; a listener gets messages even when
    // printing is off.
    if (trktest::gDebugListener)
        trktest::gDebugListener(msg);
    if (gPrintDebug)
        fprintf(stderr, "%s:%d: %s\n", file, line, msg);
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Only presence counts, so KORVANE_DEBUG=0 also turns printing on.
    gPrintDebug = getenv("KORVANE_DEBUG") != nullptr;
    // Installed before AppInit so that messages sent during start-up can reach it.
    DiskImgLib::Global::SetDebugMsgHandler(DebugHandler);
    if (DiskImgLib::Global::AppInit() != DiskImgLib::kDIErrNone) {
        fprintf(stderr, "library start-up failed\n");
        return 1;
    }
    // Held so that AppCleanup runs after the last test but before the status is returned.
    int result = RUN_ALL_TESTS();
    DiskImgLib::Global::AppCleanup();
    return result;
}
