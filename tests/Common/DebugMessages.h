/*
 * The library's debug messages as the suites' shared main hands them on: to stderr when KORVANE_DEBUG
 * is set, and to one listener a test installs to watch for a message.
 */
#ifndef KORVANE_TESTS_COMMON_DEBUGMESSAGES_H
#define KORVANE_TESTS_COMMON_DEBUGMESSAGES_H

#include <functional>

namespace testcommon {

/* Every debug message goes to fn until it is replaced; nullptr stops listening. */
void SetDebugListener(std::function<void(const char*)> fn);

}  // namespace testcommon

#endif
