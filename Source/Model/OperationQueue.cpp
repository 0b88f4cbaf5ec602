/*
 * OperationQueue.cpp: operations and their one-thread queue.
 */
#include "OperationQueue.h"

// Runs operations one after another on a worker thread that the first addOperation starts.
// WorkerLoop takes the oldest entry and calls start, which waits for the dependencies, skips main
// if the operation is cancelled by then, and marks it finished either way so that waiters wake. An
// operation must be queued after its dependencies, since waiting for a later entry of the same
// queue would block its only worker.
void Operation::start()
{
    for (const auto& dep : fDependencies)
        dep->waitUntilFinished();
    if (!isCancelled()) {
        fExecuting.store(true);
        main();
        fExecuting.store(false);
    }
    {
        std::lock_guard<std::mutex> lock(fLock);
        fFinished = true;
    }
    fFinishedCond.notify_all();
}

bool Operation::isFinished() const
{
    std::lock_guard<std::mutex> lock(fLock);
    return fFinished;
}

void Operation::waitUntilFinished()
{
    std::unique_lock<std::mutex> lock(fLock);
    fFinishedCond.wait(lock, [this]() { return fFinished; });
}

void Operation::addDependency(std::shared_ptr<Operation> other)
{
    // An operation that waited for itself would never finish. fDependencies has no lock, so add
    // dependencies before the operation is queued.
    if (other && other.get() != this)
        fDependencies.push_back(std::move(other));
}

OperationQueue::~OperationQueue()
{
    waitUntilAllOperationsAreFinished();
    {
        std::lock_guard<std::mutex> lock(fLock);
        // Set under the lock so that the worker cannot miss it between testing its condition and
        // going to sleep.
        fStopping = true;
    }
    fWorkCond.notify_all();
    if (fWorker.joinable())
        fWorker.join();
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation)
{
    if (!operation)
        return;
    std::lock_guard<std::mutex> lock(fLock);
    fPending.push_back(std::move(operation));
    if (!fWorker.joinable())
        fWorker = std::thread([this]() { WorkerLoop(); });
    fWorkCond.notify_all();
}

size_t OperationQueue::operationCount() const
{
    std::lock_guard<std::mutex> lock(fLock);
    return fPending.size() + (fRunning ? 1 : 0);
}

void OperationQueue::cancelAllOperations()
{
    std::lock_guard<std::mutex> lock(fLock);
    for (const auto& op : fPending)
        op->cancel();
    if (fRunning)
        fRunning->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished()
{
    std::unique_lock<std::mutex> lock(fLock);
    fIdleCond.wait(lock, [this]() { return fPending.empty() && !fRunning; });
}

void OperationQueue::WorkerLoop()
{
    std::unique_lock<std::mutex> lock(fLock);
    while (true) {
        fWorkCond.wait(lock, [this]() { return fStopping || !fPending.empty(); });
        if (fPending.empty()) {
            if (fStopping)
                return;
            continue;
        }
        // Filling fRunning under the same lock as the pop keeps the entry visible to
        // operationCount, cancelAllOperations and the idle wait.
        fRunning = std::move(fPending.front());
        fPending.pop_front();
        std::shared_ptr<Operation> op = fRunning;
        lock.unlock();
        op->start();
        op.reset();
        lock.lock();
        fRunning.reset();
        if (fPending.empty())
            fIdleCond.notify_all();
    }
}
