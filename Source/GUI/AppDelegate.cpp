/*
 * AppDelegate.cpp: start-up, the log file, quitting and the application's own commands.
 */
#include "AppDelegate.h"

#include "Alerts.h"
#include "CollectionWindow.h"
#include "FileTypeConverter.h"
#include "HostServices.h"
#include "KVNDocument.h"
#include "KVNDocumentController.h"
#include "KVNWindowController.h"
#include "Notifications.h"
#include "Ostrel.h"
#include "UserDefaults.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QVBoxLayout>

#include <syslog.h>

namespace {

// Carries the application from start to exit and gives every window its common menus. The
// constructor starts the disk image library and installs process-wide handlers,
// applicationWillFinishLaunching creates the document controller and opens the log, and the
// destructor takes the handlers away again. Both start-up steps have to run before a menu command
// is used, because the menu actions use fDocumentController without testing it. Quitting goes from
// quit() through applicationShouldTerminate and the closing of the documents to Qt's aboutToQuit
// signal, which runs applicationWillTerminate. Windows find the one delegate through this pointer,
// which shared() returns.
AppDelegate* gDelegate = nullptr;

// Title and message are copied into the closure, so a posted alert does not depend on the caller's
// error object still existing. Widgets may only be used on the main thread, hence the detour
// through Post from other threads. The parent window is looked up when the closure runs, not when
// the error occurred.
void ShowDocumentAlert(const KVNError& alert)
{
    auto show = [title = alert.alertTitle(), message = alert.alertMessage()]() {
        KVNAlerts::show(QApplication::activeWindow(), QString::fromStdString(title), QString::fromStdString(message));
    };
    if (MainThread::IsMainThread())
        show();
    else
        MainThread::Post(show);
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */

PreferencesWindowController::PreferencesWindowController(QWidget* parent) : QDialog(parent)
{
    setWindowTitle(tr("Preferences"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    locationField = new QLineEdit(this);
    locationField->setMinimumWidth(320);
    auto* choose = new QPushButton(tr("Choose..."), this);
    auto* row = new QHBoxLayout;
    row->addWidget(locationField, 1);
    row->addWidget(choose);
    archiveApplicationField = new QLineEdit(this);
    archiveApplicationField->setPlaceholderText(tr("the desktop's application for the file"));
    form->addRow(tr("New disk images go to:"), row);
    form->addRow(tr("Open NuFX archives with:"), archiveApplicationField);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(choose, &QPushButton::clicked, this, [this]() {
        const QString dir = QFileDialog::getExistingDirectory(this, tr("Select Directory"), locationField->text());
        // A cancelled dialog returns an empty string, which must not wipe out the folder already
        // entered.
        if (!dir.isEmpty())
            locationField->setText(dir);
    });
    connect(buttons, &QDialogButtonBox::accepted, this, [this]() {
        save();
        accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    load();
}

void PreferencesWindowController::load()
{
    locationField->setText(KVNHost::newPlatterLocation());
    archiveApplicationField->setText(KVNHost::archiveApplication());
}

// Both values are stored without surrounding blanks, so " /images " becomes "/images". An emptied
// field is stored as an empty string, not skipped.
void PreferencesWindowController::save()
{
    KVNHost::setNewPlatterLocation(locationField->text().trimmed());
    KVNHost::setArchiveApplication(archiveApplicationField->text().trimmed());
}

/* ---------------------------------------------------------------------------------------------- */

KVNStartWindow::KVNStartWindow()
{
    setWindowTitle(QApplication::applicationDisplayName());
    setAcceptDrops(true);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    auto* label = new QLabel(tr("Open an Apple II disk image, drop one here, or create a new one."), central);
    label->setWordWrap(true);
    auto* buttons = new QHBoxLayout;
    auto* newButton = new QPushButton(tr("New Image..."), central);
    auto* openButton = new QPushButton(tr("Open..."), central);
    buttons->addStretch(1);
    buttons->addWidget(newButton);
    buttons->addWidget(openButton);
    layout->addWidget(label);
    layout->addStretch(1);
    layout->addLayout(buttons);
    setCentralWidget(central);
    connect(newButton, &QPushButton::clicked, this,
            []() { KVNDocumentController::sharedDocumentController()->newDocument(); });
    connect(openButton, &QPushButton::clicked, this,
            [this]() { KVNDocumentController::sharedDocumentController()->openDocument(this); });

    QMenu* file = menuBar()->addMenu(tr("&File"));
    QMenu* edit = menuBar()->addMenu(tr("&Edit"));
    QMenu* help = menuBar()->addMenu(tr("&Help"));
    // The delegate must exist before this window is built, otherwise the three menus stay empty.
    if (AppDelegate* app = AppDelegate::shared())
        app->addApplicationMenus(this, file, edit, help);
    resize(440, 180);
}

void KVNStartWindow::dragEnterEvent(QDragEnterEvent* event)
{
    // Accepts a drag with any kind of URL; dropEvent sorts out the ones that are not local files.
    if (event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void KVNStartWindow::dropEvent(QDropEvent* event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    event->acceptProposedAction();
    // The URLs are copied and opened from the event loop, so the drop is finished for the program
    // that started the drag before an image is opened or an alert appears. With this window as the
    // context object, the call is dropped if the window is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this, urls]() {
            for (const QUrl& url : urls) {
                if (url.isLocalFile())
                    KVNDocumentController::sharedDocumentController()->openDocumentWithContentsOfURL(url.toLocalFile(),
                                                                                                this);
            }
        },
        Qt::QueuedConnection);
}

/* ---------------------------------------------------------------------------------------------- */

AppDelegate::AppDelegate()
{
    gDelegate = this;
    KVNHost::installMainThreadHook();
    // Only success is remembered. Start-up goes on after a failure, and the destructor then leaves
    // out the matching shutdown.
    fLibraryStarted = InitOstrelModule() == DiskImgLib::kDIErrNone;
    KVNHost::registerDefaults();
    MacTypeFormatter::SetBeepHandler([]() { QApplication::beep(); });
    KVNDocument::SetAlertHandler(ShowDocumentAlert);
}

AppDelegate::~AppDelegate()
{
    // The preferences, collection and start windows have no parent: they go with the application object.
    delete fPreferences.data();
    delete fCollection.data();
    delete fStartWindow.data();
    // The handlers go after the windows, so that an alert raised while a window is torn down still
    // reaches the user, and before the library is shut down.
    KVNDocument::SetAlertHandler(nullptr);
    MacTypeFormatter::SetBeepHandler(nullptr);
    if (fLibraryStarted)
        ShutdownOstrelModule();
    // The pointer is cleared only if it still names this object; a delegate constructed later
    // would have replaced it.
    if (gDelegate == this)
        gDelegate = nullptr;
}

AppDelegate* AppDelegate::shared()
{
    return gDelegate;
}

void AppDelegate::applicationWillFinishLaunching(bool redirectLog)
{
    // Ours must exist before anything asks for the shared one.
    fDocumentController = new KVNDocumentController(this);
    // The window is hidden, not closed, because closing would delete it (showStartWindowIfNeeded
    // sets WA_DeleteOnClose). The same window can thus be shown again later.
    connect(fDocumentController, &KVNDocumentController::documentsChanged, this, [this]() {
        if (fStartWindow && !fDocumentController->documents().isEmpty())
            fStartWindow->hide();
    });
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this]() { applicationWillTerminate(); });
    if (!redirectLog)
        return;
    // When no path comes back, urlOfLogFile has already shown an alert, so only a failed open is
    // reported here. Neither case stops the start-up.
    std::optional<QString> url = urlOfLogFile();
    if (url && !fLog.open(url->toStdString()))
        syslog(LOG_WARNING, "Could not open the console log file. All messages will be sent to system log.");
}

std::optional<QString> AppDelegate::urlOfLogFile()
{
    // The model's support folder is the Korvane folder itself; the alerts name the folder around it.
    std::string support = ApplicationSupportFolder();
    const std::string suffix = "/Korvane";
    // Cuts the last folder only when something remains before it: "/data/Korvane" has 13
    // characters, loses 8 and becomes "/data". A bare "/Korvane" is not longer than the suffix and
    // stays whole, where cutting would leave an empty path.
    if (support.size() > suffix.size() && support.compare(support.size() - suffix.size(), suffix.size(), suffix) == 0)
        support.resize(support.size() - suffix.size());
    std::string message;
    std::optional<std::string> path = KVNAppLog::urlOfLogFile(support, &message);
    if (!path) {
        KVNAlerts::show(nullptr, QString::fromStdString(message), QString::fromLatin1(KVNAppLog::kFileInPlaceInformative));
        fLog.close();
        return std::nullopt;
    }
    return QString::fromStdString(*path);
}

// Looks at one document only: the active window if it is a document window, otherwise the
// controller's current document, as when a dialog or the start window is in front. Without either,
// KVNMayQuit gets false for both the key window and its being busy.
bool AppDelegate::applicationShouldTerminate()
{
    const bool anyOpen = fDocumentController != nullptr && !fDocumentController->documents().isEmpty();
    auto* key = qobject_cast<KVNWindowController*>(QApplication::activeWindow());
    if (key == nullptr && fDocumentController != nullptr)
        key = fDocumentController->currentDocument();
    if (KVNMayQuit(anyOpen, key != nullptr, key != nullptr && key->isBusy()))
        return true;
    KVNAlerts::show(key, tr("You can't quit Korvane"), tr("File Transfer operations in progress"));
    return false;
}

// Closes the document windows one after another, and the first that refuses ends the attempt. If
// the second of three refuses, the first is already closed, the third is untouched and the
// application keeps running.
void AppDelegate::quit()
{
    if (!applicationShouldTerminate())
        return;
    if (fDocumentController != nullptr) {
        for (KVNWindowController* w : fDocumentController->documents()) {
            if (!w->close())
                return;
        }
    }
    QCoreApplication::quit();
}

// Runs from aboutToQuit, so it also covers an exit that did not come through quit(). The log is
// closed last, so that messages from the earlier steps can still be written to it.
void AppDelegate::applicationWillTerminate()
{
    // No window stays the owner of clipboard data it would have to export later.
    if (QClipboard* clipboard = QGuiApplication::clipboard())
        clipboard->clear();
    KVNHost::removeStagingFolders();
    fLog.close();
}

CollectionWindow* AppDelegate::showCollectionWindow()
{
    if (!fCollection)
        fCollection = new CollectionWindow();
    fCollection->show();
    fCollection->raise();
    return fCollection;
}

void AppDelegate::showPreferencesPanel()
{
    if (!fPreferences)
        fPreferences = new PreferencesWindowController();
    // The dialog is reused, so its fields are read again each time; otherwise text abandoned with
    // Cancel would reappear.
    fPreferences->load();
    fPreferences->show();
    fPreferences->raise();
}

// The first candidate that is a regular file wins, and an empty string means none was found. The
// second one is relative to the program, so a tree moved as a whole still works: a program in
// /opt/k/bin finds /opt/k/share/doc/korvane/README.md.
QString AppDelegate::readMePath()
{
    const QStringList candidates = {
        QStringLiteral(KORVANE_INSTALL_DOCDIR "/README.md"),
        QCoreApplication::applicationDirPath() + QStringLiteral("/../share/doc/korvane/README.md"),
        QStringLiteral(KORVANE_SOURCE_README),
    };
    for (const QString& c : candidates) {
        if (QFileInfo(c).isFile())
            return QFileInfo(c).absoluteFilePath();
    }
    return QString();
}

void AppDelegate::openReadMe()
{
    const QString path = readMePath();
    if (path.isEmpty()) {
        KVNAlerts::show(nullptr, tr("The Read Me could not be found."),
                        tr("It is installed as %1.").arg(QStringLiteral(KORVANE_INSTALL_DOCDIR "/README.md")));
        return;
    }
    if (!KVNHost::openFile(path))
        KVNAlerts::show(nullptr, tr("The Read Me could not be opened."), path);
}

void AppDelegate::showLogs()
{
    if (!fLog.isOpen())
        return;
    // Writes out buffered messages first, so that the program opened on the file sees the latest
    // ones.
    fLog.flush();
    if (!KVNHost::openFile(QString::fromStdString(fLog.path())))
        KVNAlerts::show(nullptr, tr("The log could not be opened."), QString::fromStdString(fLog.path()));
}

void AppDelegate::removeLogs()
{
    if (!fLog.isOpen())
        return;
    fLog.clear();
}

void AppDelegate::addApplicationMenus(QMainWindow* window, QMenu* fileMenu, QMenu* editMenu, QMenu* helpMenu)
{
    // The window may have filled its File menu already. The new actions go before its first entry
    // and Quit goes to the end: Save, Close becomes New Image, Open, Collection, separator, Save,
    // Close, separator, Quit. For an empty menu this is null, and insertAction then appends.
    QAction* first = fileMenu->actions().isEmpty() ? nullptr : fileMenu->actions().front();
    auto* newImage = new QAction(tr("&New Image..."), window);
    newImage->setShortcut(QKeySequence::New);
    connect(newImage, &QAction::triggered, this, [this]() { fDocumentController->newDocument(); });
    auto* open = new QAction(tr("&Open..."), window);
    open->setShortcut(QKeySequence::Open);
    // The window is the context object here because the closure holds its pointer; the connection
    // ends when the window does.
    connect(open, &QAction::triggered, window, [this, window]() { fDocumentController->openDocument(window); });
    auto* collection = new QAction(tr("Co&llection..."), window);
    collection->setObjectName(QStringLiteral("collectionAction"));
    connect(collection, &QAction::triggered, this, [this]() { showCollectionWindow(); });
    fileMenu->insertAction(first, newImage);
    fileMenu->insertAction(first, open);
    fileMenu->insertAction(first, collection);
    if (first != nullptr)
        fileMenu->insertSeparator(first);
    fileMenu->addSeparator();
    QAction* quitAction = fileMenu->addAction(tr("&Quit"));
    quitAction->setShortcut(QKeySequence::Quit);
    connect(quitAction, &QAction::triggered, this, [this]() { quit(); });

    editMenu->addSeparator();
    QAction* rename = editMenu->addAction(tr("Rename Volume..."));
    connect(rename, &QAction::triggered, this, [this]() { fDocumentController->renameVolume(); });
    // The state is worked out each time the menu opens, since the current document can change in
    // between. The null test has to stand before the call to document().
    connect(editMenu, &QMenu::aboutToShow, rename, [this, rename]() {
        KVNWindowController* current = fDocumentController->currentDocument();
        rename->setEnabled(fDocumentController->validateRenameVolume() && current != nullptr &&
                           !current->document()->isReadOnly());
    });
    QAction* prefs = editMenu->addAction(tr("Preferences..."));
    prefs->setShortcut(QKeySequence::Preferences);
    connect(prefs, &QAction::triggered, this, [this]() { showPreferencesPanel(); });

    QAction* readMe = helpMenu->addAction(tr("Read Me"));
    connect(readMe, &QAction::triggered, this, [this]() { openReadMe(); });
    helpMenu->addSeparator();
    QAction* showLog = helpMenu->addAction(tr("Show Log"));
    connect(showLog, &QAction::triggered, this, [this]() { showLogs(); });
    QAction* clearLog = helpMenu->addAction(tr("Clear Log"));
    connect(clearLog, &QAction::triggered, this, [this]() { removeLogs(); });
    connect(helpMenu, &QMenu::aboutToShow, this, [this, showLog, clearLog]() {
        showLog->setEnabled(fLog.isOpen());
        clearLog->setEnabled(fLog.isOpen());
    });
}

void AppDelegate::showStartWindowIfNeeded()
{
    if (fDocumentController != nullptr && !fDocumentController->documents().isEmpty())
        return;
    if (!fStartWindow)
        fStartWindow = new KVNStartWindow();
    // Closing destroys the window and the QPointer turns null, so the next call builds a new one.
    fStartWindow->setAttribute(Qt::WA_DeleteOnClose);
    fStartWindow->show();
}
