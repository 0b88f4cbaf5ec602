/*
 * KVNProgressState.h: what a progress window shows while transfer operations run: the two text
 * lines, the bar (percentage, indeterminate, barpole), the totals and the estimate of the time
 * left, updated from the operations' delegate messages. The estimate starts above any real value
 * and never grows during a run.
 *
 * Qt-free; the clock can be replaced (tests). Calls nothing of the model. Held by the
 * application-modal and document-modal progress windows.
 */
#ifndef KORVANE_GUI_KVNPROGRESSSTATE_H
#define KORVANE_GUI_KVNPROGRESSSTATE_H

#include <cstdint>
#include <functional>
#include <string>

class KVNProgressState {
public:
    /* Seconds; the value a new run starts from, which any real estimate undercuts. */
    static constexpr double kInitialRemainingTime = 978307200.0;

    using Clock = std::function<double()>;  // seconds, monotonic

    KVNProgressState();
    explicit KVNProgressState(Clock clock);

    /* The delegate messages. */
    void startTwirling();
    void stopTwirling();
    void didUpdateTotalSize(uint64_t total) { totalSize = total; }
    void didUpdateTotalCount(uint64_t total) { totalCount = total; }
    void didUpdateCopyFileCount(uint64_t count);
    void didBeginFileCopyOperations();
    void didUpdateBytesWritten(uint64_t bytes);
    void didEndFileCopyOperations();
    void didBeginFileDeleteOperations();
    void didUpdateDeleteFileCount(uint64_t count);
    void didEndDeleteOperations();
    /* The stop button was pressed. */
    void didCancel();

    /* The time left as a person reads it; empty while there is no estimate yet. */
    std::string remainingTimeText() const;

    std::string message;
    std::string action;
    double progress = 0;  // percent
    double remainingTime = kInitialRemainingTime;
    bool isIndeterminate = false;
    bool isBarpole = false;
    double startTime = 0;
    uint64_t totalSize = 0;
    uint64_t sizeWritten = 0;
    uint64_t totalCount = 0;
    uint64_t fileCount = 0;

private:
    void Estimate();
    void BeginRun(const char* startMessage, bool copying);

    Clock fClock;
    bool fCopying = false;  // between the start and the end of a copy run
};

#endif  // KORVANE_GUI_KVNPROGRESSSTATE_H
