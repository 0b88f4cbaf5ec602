/*
 * KVNDocumentController.cpp: opening documents, new images and volume renames.
 */
#include "KVNDocumentController.h"

#include "Alerts.h"
#include "KVNDocument.h"
#include "KVNWindowController.h"
#include "NewPlatterWindowController.h"
#include "PropertyWindows.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>

namespace {

// Keeps the open image windows and decides which one commands apply to. Opening first looks for a
// window on the same file, then reads the document, if need be for reading only, and wraps it in a
// new window that joins fWindows and becomes fCurrent. Both hold guarded pointers that turn null
// when a window is destroyed, so readers of the list skip null entries. Windows report back
// through setCurrentWindow and windowClosed. gShared points to the controller in use and does not
// own it.
KVNDocumentController* gShared = nullptr;

}  // namespace

KVNDocumentController::KVNDocumentController(QObject* parent) : QObject(parent)
{
    // The first controller made becomes the shared one; later ones leave it in place, and the
    // destructor clears gShared only for the one it points to.
    if (gShared == nullptr)
        gShared = this;
}

KVNDocumentController::~KVNDocumentController()
{
    delete fNewPlatter;
    if (gShared == this)
        gShared = nullptr;
}

KVNDocumentController* KVNDocumentController::sharedDocumentController()
{
    // The application object is the parent and deletes this controller, so the application must
    // exist before the first call.
    if (gShared == nullptr)
        gShared = new KVNDocumentController(qApp);
    return gShared;
}

KVNWindowController* KVNDocumentController::openDocumentWithContentsOfURL(const QString& path, QWidget* alertParent)
{
    const QFileInfo info(path);
    // The canonical path resolves links, so a link and its target count as one image. It is empty
    // for a file that does not exist, and then the absolute path serves for the error that
    // follows.
    const QString canonical = info.canonicalFilePath().isEmpty() ? info.absoluteFilePath() : info.canonicalFilePath();
    // The same image twice would mean two writers of one file.
    for (const auto& w : fWindows) {
        if (w && QFileInfo(QString::fromStdString(w->document()->fileURL())).canonicalFilePath() == canonical) {
            w->show();
            w->raise();
            w->activateWindow();
            return w;
        }
    }

    auto doc = std::make_shared<KVNDocument>();
    std::optional<KVNError> error;
    bool readOnlyFile = false;
    if (!doc->readFromURL(canonical.toStdString(), "", &error)) {
        // The domain is tested with the code because the same number can mean something else in
        // another domain. The second try starts with a fresh document, so nothing is left over
        // from the failed read.
        if (error && error->code() == kKVNFileWriteNoPermissionError && error->domain() == KVNCocoaErrorDomain) {
            // The user may read the image but not write it: show it, without the changing commands.
            doc = std::make_shared<KVNDocument>();
            std::optional<KVNError> readError;
            if (doc->openForReading(canonical.toStdString(), &readError)) {
                readOnlyFile = true;
            } else {
                // Falls back to the first error, which the test above has shown to be present.
                KVNAlerts::showError(alertParent, readError.value_or(*error));
                return nullptr;
            }
        } else {
            KVNAlerts::showError(alertParent, error.value_or(KVNError::errorWithCode(DiskImgLib::kDIErrGeneric)));
            return nullptr;
        }
    }
    auto* window = new KVNWindowController(doc, readOnlyFile);
    fWindows.append(window);
    // Current at once, without waiting for the window to be activated, so a command run straight
    // after opening finds it.
    fCurrent = window;
    window->show();
    window->raise();
    emit documentsChanged();
    return window;
}

void KVNDocumentController::openDocument(QWidget* parent)
{
    const QStringList files = QFileDialog::getOpenFileNames(
        parent, tr("Open Disk Image"), QString(),
        QString::fromStdString(KVNFileFilters::openImageFilter()) + QStringLiteral(";;") + tr("All files (*)"));
    // Each file is opened on its own: one that fails shows its alert and the rest still open. A
    // cancelled dialog gives an empty list.
    for (const QString& f : files)
        openDocumentWithContentsOfURL(f, parent);
}

void KVNDocumentController::newDocument()
{
    newPlatterWindowController()->showWindow();
}

NewPlatterWindowController* KVNDocumentController::newPlatterWindowController()
{
    if (fNewPlatter == nullptr)
        fNewPlatter = new NewPlatterWindowController(this);
    return fNewPlatter;
}

bool KVNDocumentController::validateRenameVolume() const
{
    // Asks only whether a document is open; renameVolume itself turns away a read-only one.
    return !documents().isEmpty();
}

void KVNDocumentController::renameVolume()
{
    KVNWindowController* window = currentDocument();
    if (window == nullptr || window->document()->isReadOnly())
        return;
    RenameWindowController rename(window);
    rename.editVolumeName();
}

QList<KVNWindowController*> KVNDocumentController::documents() const
{
    QList<KVNWindowController*> list;
    for (const auto& w : fWindows) {
        if (w)
            list.append(w);
    }
    return list;
}

KVNWindowController* KVNDocumentController::currentDocument() const
{
    if (fCurrent)
        return fCurrent;
    // With no current window, the one opened last among those still alive is used.
    const QList<KVNWindowController*> list = documents();
    return list.isEmpty() ? nullptr : list.back();
}

void KVNDocumentController::setCurrentWindow(KVNWindowController* window)
{
    fCurrent = window;
}

void KVNDocumentController::windowClosed(KVNWindowController* window)
{
    // The window leaves the list and fCurrent before the signal, so listeners that ask for the
    // documents no longer get it.
    fWindows.removeAll(QPointer<KVNWindowController>(window));
    if (fCurrent == window)
        fCurrent = nullptr;
    emit documentsChanged();
}
