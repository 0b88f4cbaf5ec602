/*
 * OperationQueue.h: background operations and the queue that runs them: one worker thread, first
 * in first out, at most one operation running at a time, a cancel flag that each operation reads at
 * its own points, and a wait until the queue is empty.
 *
 * Calls nothing of the model. Called by the file operations (which derive from Operation) and by
 * whoever starts them: the GUI's windows, the command line's verbs and the tests.
 */
#ifndef KORVANE_MODEL_OPERATIONQUEUE_H
#define KORVANE_MODEL_OPERATIONQUEUE_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class Operation {
public:
    Operation() = default;
    virtual ~Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    /* The work; runs on the queue's thread (or the caller's, through start). */
    virtual void main() = 0;

    /* Runs main unless the operation was cancelled before it began, then marks it finished. */
    void start();

    void cancel() { fCancelled.store(true); }
    bool isCancelled() const { return fCancelled.load(); }
    bool isExecuting() const { return fExecuting.load(); }
    bool isFinished() const;
    void waitUntilFinished();

    /* This operation starts only after the other has finished. */
    void addDependency(std::shared_ptr<Operation> other);
    const std::vector<std::shared_ptr<Operation>>& dependencies() const { return fDependencies; }

private:
    std::atomic<bool> fCancelled{ false };
    std::atomic<bool> fExecuting{ false };
    mutable std::mutex fLock;
    std::condition_variable fFinishedCond;
    bool fFinished = false;
    std::vector<std::shared_ptr<Operation>> fDependencies;
};

class OperationQueue {
public:
    OperationQueue() = default;
    /* Waits for the queued operations to finish, then stops the worker. */
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    void addOperation(std::shared_ptr<Operation> operation);

    /* Operations queued or running. */
    size_t operationCount() const;
    /* Cancels every queued and running operation. */
    void cancelAllOperations();
    void waitUntilAllOperationsAreFinished();

    /* The queue runs one operation at a time; the count is fixed at 1. */
    int maxConcurrentOperationCount() const { return 1; }

private:
    void WorkerLoop();

    mutable std::mutex fLock;
    std::condition_variable fWorkCond;
    std::condition_variable fIdleCond;
    std::deque<std::shared_ptr<Operation>> fPending;
    std::shared_ptr<Operation> fRunning;
    std::thread fWorker;
    bool fStopping = false;
};

#endif  // KORVANE_MODEL_OPERATIONQUEUE_H
