/*
 * KVNProgressState.cpp: progress texts and the estimate of the time left.
 */
#include "KVNProgressState.h"

#include "ModelLog.h"

#include <chrono>
#include <cmath>

namespace {

// A steady clock does not jump when the system time is changed, so differences between two
// readings are valid elapsed times.
double SteadySeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

KVNProgressState::KVNProgressState() : fClock(SteadySeconds) {}

// Lets the caller supply the time source; BeginRun and Estimate read time only through it.
KVNProgressState::KVNProgressState(Clock clock) : fClock(std::move(clock)) {}

void KVNProgressState::startTwirling()
{
    action = "Please wait...";
    message = "Calculating...";
    isIndeterminate = true;
    isBarpole = true;
}

void KVNProgressState::stopTwirling()
{
    isIndeterminate = false;
}

/* A run starts: the bar empty, the estimate at its start value, the clock running. */
void KVNProgressState::BeginRun(const char* startMessage, bool copying)
{
    isIndeterminate = false;
    progress = 0;
    remainingTime = kInitialRemainingTime;
    message = startMessage;
    startTime = fClock();
    fCopying = copying;
}

void KVNProgressState::didBeginFileCopyOperations()
{
    // Byte updates add to this sum, so without the reset a second copy would start with the first
    // one's bytes.
    sizeWritten = 0;
    BeginRun("Starting File Copying...", true);
}

void KVNProgressState::didUpdateCopyFileCount(uint64_t count)
{
    // The count replaces the old value, whereas byte updates are increments. It is stored even
    // when the text stays unchanged, because didUpdateBytesWritten shows it later.
    fileCount = count;
    // The operations hand over the bytes of several entries and their count together, the bytes
    // first; the line of files copied follows the count too, so that it never trails the bar.
    if (fCopying && sizeWritten > 0)
        action = StringPrintf("Copied %lld file(s)...", (long long) count);
}

// Assumes a constant rate: 10 seconds at 25 percent give 10 * 100 / 25 - 10 = 30 seconds left.
// Needs startTime and remainingTime from BeginRun.
void KVNProgressState::Estimate()
{
    // Without progress there is no rate, and the division below would be by zero.
    if (progress <= 0)
        return;
    const double elapsed = fClock() - startTime;
    const double estimate = elapsed * 100.0 / progress - elapsed;
    // The shown time never grows during a run.
    if (estimate < remainingTime)
        remainingTime = estimate;
}

void KVNProgressState::didUpdateBytesWritten(uint64_t bytes)
{
    sizeWritten += bytes;
    // With no known total a percentage cannot be formed, so the bar turns indeterminate and
    // progress stays as it was.
    isIndeterminate = totalSize == 0;
    if (totalSize != 0) {
        progress = (double) sizeWritten * 100.0 / (double) totalSize;
        Estimate();
    }
    message = StringPrintf("%.1f K of %.1f K written", (double) sizeWritten / 1024.0, (double) totalSize / 1024.0);
    action = StringPrintf("Copied %lld file(s)...", (long long) fileCount);
}

void KVNProgressState::didEndFileCopyOperations()
{
    progress = 100;
    remainingTime = 0;
    isIndeterminate = false;
    action = StringPrintf("Finish copying %lld file(s)", (long long) totalCount);
    message = "Copying Done...";
    fCopying = false;
}

void KVNProgressState::didBeginFileDeleteOperations()
{
    BeginRun("Deleting file(s)...", false);
}

void KVNProgressState::didUpdateDeleteFileCount(uint64_t count)
{
    fileCount = count;
    isIndeterminate = count == 0;
    if (count != 0) {
        // If the total is unknown, progress keeps the 0 set by BeginRun and Estimate returns
        // without a result.
        if (totalCount != 0)
            progress = (double) count * 100.0 / (double) totalCount;
        Estimate();
        action = StringPrintf("Deleted %lld file(s)...", (long long) count);
    }
}

void KVNProgressState::didEndDeleteOperations()
{
    progress = 100;
    remainingTime = 0;
    isIndeterminate = false;
    action = StringPrintf("Finish deleting %lld file(s)", (long long) totalCount);
    message = "Please wait...";
}

void KVNProgressState::didCancel()
{
    progress = 0;
    remainingTime = 0;
    isIndeterminate = true;
    action = "Cancelling file operations...";
    message = "Please wait...";
    // A count update arriving after this no longer replaces the cancelling text, since
    // didUpdateCopyFileCount tests the flag.
    fCopying = false;
}

std::string KVNProgressState::remainingTimeText() const
{
    // The initial value stands for no estimate yet. NaN needs its own test because both
    // comparisons are false for it.
    if (remainingTime >= kInitialRemainingTime || remainingTime <= 0 || std::isnan(remainingTime))
        return std::string();
    // Rounding up keeps a fraction of a second from showing as 0: 0.2 becomes 1 second.
    const long long secs = (long long) std::ceil(remainingTime);
    if (secs < 60)
        return StringPrintf("About %lld second%s left", secs, secs == 1 ? "" : "s");
    // Rounds to the nearest minute: 89 seconds give 1 and 90 give 2. From 3570 seconds the result
    // is 60, shown as 1 h 00 min.
    const long long mins = (secs + 30) / 60;
    if (mins < 60)
        return StringPrintf("About %lld minute%s left", mins, mins == 1 ? "" : "s");
    const long long hours = mins / 60;
    return StringPrintf("About %lld h %02lld min left", hours, mins % 60);
}
