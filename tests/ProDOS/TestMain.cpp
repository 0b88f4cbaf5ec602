/* Starts the library once for the whole suite; debug messages go to stderr when KORVANE_DEBUG is set. */
#include "ProDOSTestUtil.h"

#include <cstdio>
#include <cstdlib>

static void DebugToStderr(const char* file, int line, const char* msg)
{
    fprintf(stderr, "%s:%d: %s\n", file, line, msg);
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (getenv("KORVANE_DEBUG") != nullptr)
        DiskImgLib::Global::SetDebugMsgHandler(DebugToStderr);
    if (DiskImgLib::Global::AppInit() != DiskImgLib::kDIErrNone) {
        fprintf(stderr, "library start-up failed\n");
        return 1;
    }
    int result = RUN_ALL_TESTS();
    DiskImgLib::Global::AppCleanup();
    return result;
}
