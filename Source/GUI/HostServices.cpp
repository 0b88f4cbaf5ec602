/*
 * HostServices.cpp: the main-thread hook, queue waits, xdg-open, staging folders and settings.
 */
#include "HostServices.h"

#include "Notifications.h"
#include "OperationQueue.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QEventLoop>
#include <QProcess>
#include <QSettings>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

namespace KVNHost {

// Connects the model to Qt and the desktop: calls posted by operations become queued events on the
// application object, files go to an external program, exports get temporary folders, and settings
// live in QSettings. installMainThreadHook() has to run on the main thread before operations post
// anything. waitForQueue() relies on that hook, as it keeps the event loop turning until the queue
// is empty.
const char* const kArchiveApplicationKey = "KVNArchiveApplicationKey";

namespace {

std::mutex gOpenerLock;
Opener gOpener;

struct Staging {
    QString path;
    StagingKind kind;
};
std::vector<Staging> gStaging;

}  // namespace

void installMainThreadHook()
{
    MainThread::SetMainThread();
    MainThread::SetHook([](MainThread::Call call) {
        QCoreApplication* app = QCoreApplication::instance();
        // Without an application object there is no event loop to deliver the call, so it is
        // dropped.
        if (app == nullptr)
            return;
        QMetaObject::invokeMethod(app, std::move(call), Qt::QueuedConnection);
    });
}

void deliverPendingCalls()
{
    // Only queued calls to the application object are run; its other events and those of other
    // objects keep waiting.
    if (QCoreApplication* app = QCoreApplication::instance())
        QCoreApplication::sendPostedEvents(app, QEvent::MetaCall);
}

void waitForQueue(OperationQueue& queue)
{
    if (queue.operationCount() != 0) {
        QEventLoop loop;
        QTimer poll;
        poll.setInterval(5);
        // The queue is polled every 5 ms on this thread; the loop ends at the first check that
        // finds no operations left.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&]() {
            if (queue.operationCount() == 0)
                loop.quit();
        });
        poll.start();
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    // Messages an operation posted just before it finished are still waiting.
    deliverPendingCalls();
}

Opener setOpener(Opener opener)
{
    std::lock_guard<std::mutex> lock(gOpenerLock);
    Opener old = std::move(gOpener);
    gOpener = std::move(opener);
    return old;
}

bool openFile(const QString& path, const QString& program)
{
    Opener opener;
    {
        // The opener is copied under the lock but called outside it, so an opener that itself
        // calls setOpener() does not deadlock.
        std::lock_guard<std::mutex> lock(gOpenerLock);
        opener = gOpener;
    }
    if (opener)
        return opener(path, program);
    if (!program.isEmpty())
        return QProcess::startDetached(program, { path });
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

QString makeStagingFolder(StagingKind kind)
{
    const char* tag = kind == StagingKind::kDrag ? "drag" : kind == StagingKind::kClipboard ? "copy" : "open";
    // mkdtemp() replaces the six X's in this buffer with a unique suffix and creates the folder
    // for this user alone. The path must therefore be read back from the buffer afterwards.
    QByteArray templ = QDir(QDir::tempPath()).filePath(QStringLiteral("korvane-%1-XXXXXX").arg(tag)).toLocal8Bit();
    if (mkdtemp(templ.data()) == nullptr)
        return QString();
    const QString path = QString::fromLocal8Bit(templ);
    gStaging.push_back({ path, kind });
    return path;
}

void removeStagingFolders()
{
    for (const Staging& s : gStaging) {
        if (s.kind == StagingKind::kOpen)
            continue;
        // With an error code, a folder that cannot be removed is passed over and the remaining
        // ones are still tried.
        std::error_code ec;
        std::filesystem::remove_all(s.path.toStdString(), ec);
    }
    gStaging.clear();
}

namespace {

QString DefaultNewPlatterLocation()
{
    // Without a desktop folder, new images go to the home folder.
    const std::string desktop = XDGDesktopFolder();
    return QString::fromStdString(desktop.empty() ? HomeFolder() : desktop);
}

}  // namespace

void registerDefaults()
{
    QSettings settings;
    // The default is written only when the key is missing, so a folder the user chose survives
    // each start.
    if (!settings.contains(KVNNewPlatterLocationKey))
        settings.setValue(KVNNewPlatterLocationKey, DefaultNewPlatterLocation());
}

QString newPlatterLocation()
{
    QSettings settings;
    return settings.value(KVNNewPlatterLocationKey, DefaultNewPlatterLocation()).toString();
}

void setNewPlatterLocation(const QString& folder)
{
    QSettings settings;
    settings.setValue(KVNNewPlatterLocationKey, folder);
}

QString archiveApplication()
{
    QSettings settings;
    return settings.value(kArchiveApplicationKey, QString()).toString();
}

void setArchiveApplication(const QString& program)
{
    QSettings settings;
    settings.setValue(kArchiveApplicationKey, program);
}

}  // namespace KVNHost
