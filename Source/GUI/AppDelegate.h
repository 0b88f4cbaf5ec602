/*
 * AppDelegate.h: the application object. It starts and stops the catalog module, keeps the user
 * defaults, installs the document controller, sends standard error to the log file
 * "messages.log" (in $XDG_DATA_HOME/Korvane), decides whether the application may quit, and
 * answers the commands that belong to no document: preferences, the collection search, Read Me,
 * show log and clear log.
 * Every window's menus carry these commands; without an open image a small start window offers
 * them, and opening images.
 *
 * Calls the catalog module, the document controller, KVNAppLog and the host services. Called by
 * main() and the windows' menus.
 */
#ifndef KORVANE_GUI_APPDELEGATE_H
#define KORVANE_GUI_APPDELEGATE_H

#include "KVNAppLog.h"

#include <QDialog>
#include <QMainWindow>
#include <QPointer>

#include <optional>

class CollectionWindow;
class KVNDocumentController;
class QLineEdit;
class QMenu;
class QMenuBar;

/* The preferences: the folder offered for new images and the program for NuFX archives. */
class PreferencesWindowController : public QDialog {
    Q_OBJECT
public:
    explicit PreferencesWindowController(QWidget* parent = nullptr);
    void load();
    void save();

    QLineEdit* locationField;
    QLineEdit* archiveApplicationField;
};

/* The window shown while no image is open: open, create, and drop images on it. */
class KVNStartWindow : public QMainWindow {
    Q_OBJECT
public:
    KVNStartWindow();

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
};

class AppDelegate : public QObject {
    Q_OBJECT
public:
    /* Starts the catalog module and registers the user defaults. */
    AppDelegate();
    /* Shuts the catalog module down. */
    ~AppDelegate() override;

    static AppDelegate* shared();

    /* Creates the document controller; sends standard error to the log file when redirectLog is set. */
    void applicationWillFinishLaunching(bool redirectLog = true);
    bool applicationShouldTerminate();
    void applicationWillTerminate();

    /* Asks to quit: refused while the key window's transfers run; otherwise every window closes. */
    void quit();

    void showPreferencesPanel();
    /* The collection search window (one for the application). */
    CollectionWindow* showCollectionWindow();
    void openReadMe();
    void showLogs();
    void removeLogs();

    /* The log file, creating its folder; nothing (after an alert) when the folder cannot be used. */
    std::optional<QString> urlOfLogFile();
    KVNAppLog& log() { return fLog; }
    KVNDocumentController* documentController() const { return fDocumentController; }

    /* The commands of every window's menus. */
    void addApplicationMenus(QMainWindow* window, QMenu* fileMenu, QMenu* editMenu, QMenu* helpMenu);
    /* Shows the start window when no image is open. */
    void showStartWindowIfNeeded();
    KVNStartWindow* startWindow() const { return fStartWindow; }

    /* Where the Read Me is: installed, or beside the sources. */
    static QString readMePath();

private:
    KVNAppLog fLog;
    KVNDocumentController* fDocumentController = nullptr;
    QPointer<PreferencesWindowController> fPreferences;
    QPointer<CollectionWindow> fCollection;
    QPointer<KVNStartWindow> fStartWindow;
    bool fLibraryStarted = false;
};

#endif  // KORVANE_GUI_APPDELEGATE_H
