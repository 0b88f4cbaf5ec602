/*
 * Notifications.h: process-wide notifications posted and observed by name, and messages handed to
 * the main thread without waiting.
 *
 * Calls nothing. Called by the file operations (which post) and by the GUI, the command line and the
 * tests (which observe and which run the main thread). The GUI installs a main-thread hook built on
 * queued Qt calls; the command line and the tests run a MainThreadLoop.
 */
#ifndef KORVANE_MODEL_NOTIFICATIONS_H
#define KORVANE_MODEL_NOTIFICATIONS_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

/* The three notes of the file operations. */
extern const char* const kFileErrorsOperationsNote;   // "fileErrorsOperationsNote"
extern const char* const kCancelledOperationsNote;    // "cancelledOperationsNote"
extern const char* const kFinishedOperationsNote;     // "finishedOperationsNote"

class NotificationCenter {
public:
    /* The observer gets the note's name and its object (may be null). */
    using Observer = std::function<void(const std::string& name, const void* object)>;
    using Token = uint64_t;

    static NotificationCenter& defaultCenter();

    /* Observes one name from any sender. */
    Token addObserver(const std::string& name, Observer observer);
    void removeObserver(Token token);

    /* Calls every observer of the name on the posting thread, in the order they were added. */
    void postNotificationName(const std::string& name, const void* object = nullptr);

private:
    struct Entry {
        Token token;
        std::string name;
        Observer observer;
    };
    std::mutex fLock;
    std::vector<Entry> fEntries;
    Token fNextToken = 1;
};

/* Removes its observation when it goes away. */
class ScopedObserver {
public:
    ScopedObserver(const std::string& name, NotificationCenter::Observer observer,
                   NotificationCenter& center = NotificationCenter::defaultCenter())
        : fCenter(center), fToken(center.addObserver(name, std::move(observer))) {}
    ~ScopedObserver() { fCenter.removeObserver(fToken); }
    ScopedObserver(const ScopedObserver&) = delete;
    ScopedObserver& operator=(const ScopedObserver&) = delete;

private:
    NotificationCenter& fCenter;
    NotificationCenter::Token fToken;
};

/*
 * The main thread. The thread that first calls SetMainThread (or the first to touch this, when none
 * did) is the main thread. Post hands a call to it: directly when already on it, through the installed
 * hook otherwise; without a hook the call runs at once on the calling thread.
 */
namespace MainThread {

using Call = std::function<void()>;
using Hook = std::function<void(Call)>;

void SetMainThread();
bool IsMainThread();
/* Installs the hook that delivers calls to the main thread; returns the previous one. */
Hook SetHook(Hook hook);
/* Runs the call on the main thread without waiting for it. */
void Post(Call call);
/* Runs the call on the main thread and returns when it has run. */
void PostAndWait(Call call);

}  // namespace MainThread

/*
 * A queue of calls that the main thread drains: the main-thread hook of programs without an event
 * loop of their own. Install it from the main thread; then run it while waiting for background work.
 */
class MainThreadLoop {
public:
    MainThreadLoop();
    ~MainThreadLoop();  // uninstalls the hook, dropping nothing: pending calls are run first
    MainThreadLoop(const MainThreadLoop&) = delete;
    MainThreadLoop& operator=(const MainThreadLoop&) = delete;

    /* Runs pending calls until done() is true; looks at the queue and done() every tick. */
    void RunUntil(const std::function<bool()>& done, int tickMillis = 50);
    /* Runs the calls pending now. */
    void Drain();
    /* Wakes a RunUntil before its tick ends, so that it runs its calls and checks done() at once. */
    void Wake();

private:
    void Enqueue(MainThread::Call call);

    std::mutex fLock;
    std::condition_variable fCond;
    std::deque<MainThread::Call> fCalls;
    MainThread::Hook fPreviousHook;
};

#endif  // KORVANE_MODEL_NOTIFICATIONS_H
