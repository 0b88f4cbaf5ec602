/*
 * Notifications.cpp: the notification centre, the main-thread hook and the main-thread loop.
 */
#include "Notifications.h"

#include <algorithm>
#include <future>
#include <thread>

// Delivers named notes to observers and carries calls from background threads to the main thread.
// Notes run on the posting thread, so an observer that needs the main thread has to go through
// MainThread itself. Post hands a background thread's call to the installed hook; the hook of
// MainThreadLoop queues it, and Drain or RunUntil runs it on the thread that calls them.
// Observers, hooks and queued calls run with the locks released.
const char* const kFileErrorsOperationsNote = "fileErrorsOperationsNote";
const char* const kCancelledOperationsNote = "cancelledOperationsNote";
const char* const kFinishedOperationsNote = "finishedOperationsNote";

NotificationCenter& NotificationCenter::defaultCenter()
{
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Observer observer)
{
    std::lock_guard<std::mutex> lock(fLock);
    Token token = fNextToken++;
    fEntries.push_back(Entry{ token, name, std::move(observer) });
    return token;
}

void NotificationCenter::removeObserver(Token token)
{
    std::lock_guard<std::mutex> lock(fLock);
    fEntries.erase(std::remove_if(fEntries.begin(), fEntries.end(),
                                  [token](const Entry& e) { return e.token == token; }),
                   fEntries.end());
}

void NotificationCenter::postNotificationName(const std::string& name, const void* object)
{
    // Observers run outside the lock so that they may add or remove observations.
    std::vector<Observer> targets;
    {
        // An observer removed after this copy is taken still gets the current note, so whatever it
        // captures must live that long.
        std::lock_guard<std::mutex> lock(fLock);
        for (const Entry& e : fEntries) {
            if (e.name == name)
                targets.push_back(e.observer);
        }
    }
    for (const Observer& observer : targets)
        observer(name, object);
}

namespace MainThread {

namespace {

std::mutex gHookLock;
Hook gHook;

std::thread::id& MainId()
{
    static std::thread::id id = std::this_thread::get_id();
    return id;
}

}  // namespace

void SetMainThread()
{
    MainId() = std::this_thread::get_id();
}

bool IsMainThread()
{
    return std::this_thread::get_id() == MainId();
}

Hook SetHook(Hook hook)
{
    std::lock_guard<std::mutex> lock(gHookLock);
    Hook old = std::move(gHook);
    gHook = std::move(hook);
    return old;
}

void Post(Call call)
{
    if (IsMainThread()) {
        call();
        return;
    }
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(gHookLock);
        hook = gHook;
    }
    if (hook)
        hook(std::move(call));
    else
        call();
}

void PostAndWait(Call call)
{
    if (IsMainThread()) {
        call();
        return;
    }
    // std::function needs a copyable callable and std::promise can only be moved, so the promise
    // is shared. With no hook the call has already run inside Post, and the wait returns at once.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    Post([call = std::move(call), done]() {
        call();
        done->set_value();
    });
    finished.wait();
}

}  // namespace MainThread

MainThreadLoop::MainThreadLoop()
{
    MainThread::SetMainThread();
    fPreviousHook = MainThread::SetHook([this](MainThread::Call call) { Enqueue(std::move(call)); });
}

MainThreadLoop::~MainThreadLoop()
{
    Drain();
    MainThread::SetHook(std::move(fPreviousHook));
    // Picks up calls queued between the first Drain and the hook swap.
    Drain();
}

void MainThreadLoop::Enqueue(MainThread::Call call)
{
    // No wake-up here: the loop looks at its queue every tick, so a busy operation that posts a
    // message per entry does not bounce the main thread awake thousands of times a second.
    std::lock_guard<std::mutex> lock(fLock);
    fCalls.push_back(std::move(call));
}

void MainThreadLoop::Wake()
{
    fCond.notify_all();
}

void MainThreadLoop::Drain()
{
    while (true) {
        MainThread::Call call;
        {
            // The lock covers only the removal, so a call may itself add work to the queue; the
            // loop also runs calls added meanwhile.
            std::lock_guard<std::mutex> lock(fLock);
            if (fCalls.empty())
                return;
            call = std::move(fCalls.front());
            fCalls.pop_front();
        }
        call();
    }
}

void MainThreadLoop::RunUntil(const std::function<bool()>& done, int tickMillis)
{
    while (true) {
        Drain();
        if (done())
            break;
        std::unique_lock<std::mutex> lock(fLock);
        // No predicate is needed: a timeout, a Wake or a spurious wake-up just leads to another
        // Drain and another look at done().
        fCond.wait_for(lock, std::chrono::milliseconds(tickMillis));
    }
    // Runs calls that were queued after the last Drain but before done() turned true, such as an
    // operation's final message.
    Drain();
}
