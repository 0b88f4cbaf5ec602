/*
 * The model tests' main: the library is started once, this thread is the main thread, and model
 * log lines are kept quiet unless KORVANE_DEBUG is set.
 */
#include "ModelLog.h"
#include "Notifications.h"
#include "Ostrel.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>

int main(int argc, char** argv)
{
    setlocale(LC_ALL, "");
    MainThread::SetMainThread();
    const char* debug = getenv("KORVANE_DEBUG");
    if (debug == nullptr || debug[0] == '\0')
        SetLogSink([](const std::string&) {});
    InitOstrelModule();
    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    ShutdownOstrelModule();
    return result;
}
