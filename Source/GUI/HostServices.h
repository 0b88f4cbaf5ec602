/*
 * HostServices.h: what the windows need from the Linux desktop and from Qt around the model: the
 * main-thread hook that delivers the operations' messages through Qt's event loop, waiting for a
 * window's queue while those messages still arrive, opening files with the desktop's application
 * (xdg-open), staging folders for exports that the desktop picks up, and the user defaults kept in
 * QSettings.
 *
 * Calls Qt, the model's notification and queue classes and its user-default folders. Called by
 * every window and by the application object.
 */
#ifndef KORVANE_GUI_HOSTSERVICES_H
#define KORVANE_GUI_HOSTSERVICES_H

#include <QString>

#include <functional>

class OperationQueue;

namespace KVNHost {

/* Delivers MainThread::Post calls through the Qt event loop; call once, on the main thread. */
void installMainThreadHook();

/* Runs the calls that operations have handed to the main thread so far. */
void deliverPendingCalls();

/*
 * Returns when the queue is empty, meanwhile handling everything but user input, so that the
 * operations' messages (progress, an alert for lack of space) still reach their windows.
 */
void waitForQueue(OperationQueue& queue);

/* Opens the file with the desktop's application for it (or with the given program). */
using Opener = std::function<bool(const QString& path, const QString& program)>;
bool openFile(const QString& path, const QString& program = QString());
/* Tests replace the opener; returns the previous one. */
Opener setOpener(Opener opener);

/*
 * A new, private folder in the temporary folder for exported entries. Folders of drags and of the
 * clipboard are removed when the program ends; folders of opened files stay (an application may
 * still be editing them).
 */
enum class StagingKind { kDrag, kClipboard, kOpen };
QString makeStagingFolder(StagingKind kind);
void removeStagingFolders();

/* User defaults (QSettings). */
extern const char* const kArchiveApplicationKey;  // program for NuFX archives; empty: the desktop's
void registerDefaults();
QString newPlatterLocation();
void setNewPlatterLocation(const QString& folder);
QString archiveApplication();
void setArchiveApplication(const QString& program);

}  // namespace KVNHost

#endif  // KORVANE_GUI_HOSTSERVICES_H
