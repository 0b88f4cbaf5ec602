/*
 * KVNWindowController.h: the main window of one open image. It shows the image's folder tree in
 * an outline and, in a second tab, the image's files as a flat list filtered by a search field;
 * it carries the commands a user applies to entries (copy, paste, delete, new folder, get info,
 * change file types, rename in place, open by double-click), owns the one-at-a-time operation
 * queue on which every transfer of this document runs, drives the progress windows while they run,
 * and moves entries between images, the clipboard and host folders by drag and drop.
 *
 * Rules: one operation at a time per window, and no new command while the queue holds one; every
 * image path comes from a node's place in the tree; after a change the tree is edited in place
 * when the result is known, rebuilt from the image otherwise; a read-only document offers no
 * command that would change it and says why.
 *
 * Calls the document, the operations, the progress controllers, KVNTreePaths, KVNCommandRules and
 * KVNTransferPlan. Called by the document controller, the views and the tests.
 */
#ifndef KORVANE_GUI_KVNWINDOWCONTROLLER_H
#define KORVANE_GUI_KVNWINDOWCONTROLLER_H

#include "FileOperations.h"
#include "KVNCommandRules.h"
#include "KVNDocument.h"
#include "KVNTransferPlan.h"
#include "CatalogWindowController.h"
#include "Notifications.h"
#include "OperationQueue.h"

#include <QMainWindow>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QTableView>
#include <QTreeView>
#include <QUrl>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class AppModalDialogController;
class DocModalDialogController;
class KVNEntriesMimeData;
class KVNSearchModel;
class KVNTreeModel;
class KVNWindowController;
class PasteWindowController;
class QLabel;
class QLineEdit;
class QMenu;
class QMimeData;
class QSortFilterProxyModel;
class QTabWidget;
struct KVNPboardEntries;

/* The outline of the tree: drags, drops, name editing and the escape key. */
class KVNOutlineView : public QTreeView {
    Q_OBJECT
public:
    explicit KVNOutlineView(KVNWindowController* controller);

    KVNWindowController* controller() const { return fController; }
    /* The folder a drop at this point goes into: a folder row, a file's folder, or the top level. */
    QModelIndex dropTargetAt(const QPoint& pos) const;

protected:
    void startDrag(Qt::DropActions supportedActions) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    KVNWindowController* fController;
};

/* The search results: rows are dragged out as host files. */
class KVNSearchTableView : public QTableView {
    Q_OBJECT
public:
    explicit KVNSearchTableView(KVNWindowController* controller);

protected:
    void startDrag(Qt::DropActions supportedActions) override;

private:
    KVNWindowController* fController;
};

class KVNWindowController : public QMainWindow {
    Q_OBJECT
public:
    /* The operations this window queues, so that a note's sender can be told apart. */
    enum class OpKind { kCopy, kDelete, kExport, kPaste, kImport };

    /* openedForReadingOnly: the image file could not be written, so the document was opened to read. */
    KVNWindowController(std::shared_ptr<KVNDocument> document, bool openedForReadingOnly);
    ~KVNWindowController() override;

    /* ---- What the window holds ---- */

    KVNDocument* document() const { return fDocument.get(); }
    const std::shared_ptr<KVNDocument>& documentPtr() const { return fDocument; }
    OperationQueue& kvOperationQueue() { return *fQueue; }
    KVNOutlineView* kvOutlineView() const { return fOutline; }
    QTableView* kvTableView() const { return fTable; }
    QLineEdit* searchField() const { return fSearchField; }
    QTabWidget* tabView() const { return fTabView; }
    QMenu* outlineViewContextMenu() const { return fContextMenu; }
    KVNTreeModel* treeModel() const { return fTreeModel; }
    KVNSearchModel* searchModel() const { return fSearchModel; }
    QSortFilterProxyModel* arrayController() const { return fArrayController; }
    QAction* contextAction(int tag) const;
    QAction* menuAction(KVNMenuAction action) const;
    QLabel* statusBanner() const { return fBanner; }
    AppModalDialogController* appModalProgressController() const { return fAppModal; }
    DocModalDialogController* docModalProgressController() const { return fDocModal; }
    PasteWindowController* pasteWinController() const { return fPasteWindow; }
    CatalogWindowController* catalogWindowController() const { return fCatalogWindow; }

    /* The lists of the transfer being prepared. */
    const std::vector<std::string>& arrayOfSourcePaths() const { return fLists.sources; }
    const std::vector<std::string>& arrayOfDestinationPaths() const { return fLists.destinations; }
    const std::vector<std::string>& arrayOfPathnames() const { return fArrayOfPathnames; }
    const std::string& dropDirPath() const { return fDropDirPath; }
    bool fileOperationsCancelled() const { return fFileOperationsCancelled; }
    bool needsToRebuiltTree() const;
    /* The entries that failed in the last run under a progress window. */
    const std::vector<OperationFailure>& lastFailures() const { return fLastFailures; }

    /* Other windows of the document (info, catalog); they close with it. */
    void addWindowController(QWidget* window);
    QList<QWidget*> windowControllers() const;

    /* ---- Commands ---- */

    /* The main menu's edit commands, on the selection. */
    void copy();
    void paste();
    void deleteSelection();
    void createDirectory();

    /* Records the right-clicked row (none for empty space) and updates the context menu's items. */
    void menuNeedsUpdate(const QModelIndex& clicked);
    void handleCopy();
    void handlePaste();
    void handleDelete();
    void handleCreateDirectory();
    void handleGetFileInfo();
    void handleChangeFileTypes();
    void handleCut();

    void handleDoubleClick(const QModelIndex& index);
    /* Opens the file viewer on the one selected file (space bar; double-click on a file the host
     * does not open); returns it, or null when the selection is not one file. */
    class FileViewerWindow* showFileViewer();
    void handleSearchQuery(const QString& text);
    /* Validates and applies a rename typed in the outline; false keeps the editor open. */
    bool textShouldEndEditing(const QModelIndex& index, const QString& newName);
    /* Escape in the outline: the name editor is abandoned and the outline keeps the focus. */
    void cancelOperation();

    void printCatalog();
    void printDocument();
    bool saveDocument();
    /*
     * File > Save As: a save dialog offering the containers that can hold the volume, then a copy of
     * the image in the chosen one; the window then shows the new file. False when cancelled or refused.
     */
    bool saveDocumentAs();
    /* The save dialog's answer: the path typed and the index of the filter chosen; none when cancelled. */
    struct SaveAsAnswer {
        QString path;
        int filterIndex = 0;
    };
    /* Answers the Save As dialog instead of a person (tests): gets the filters and the suggested path. */
    using SaveAsChooser =
        std::function<std::optional<SaveAsAnswer>(QWidget* parent, const QStringList& filters, int selectedFilter,
                                                  const QString& suggestedPath)>;
    static SaveAsChooser setSaveAsChooser(SaveAsChooser chooser);

    /* True (after the "Please wait" alert) when operations are queued. */
    bool checkIfBusy();
    bool isBusy() const;
    bool hasSupportedTypes() const;
    std::vector<std::string> catalog() const;
    QString windowTitleForDocumentDisplayName() const;

    /* The document reads the image again; the tree keeps its open folders. */
    void rebuildTree();
    /* Updates the main menu's edit commands. */
    void validateMenuItems();
    /* The volume's name and free space below the window. */
    void updateStatusBar();

    /* ---- Progress ---- */

    void enqueue(std::shared_ptr<FileOperation> operation, OpKind kind);
    void monitorAppModal();
    void closeAppModal();
    void cancelAppModal();
    void abortAppModal();
    void showDocumentModal();
    void closeDocumentModal();
    void showPasteWindow();
    void closePasteWindow();

    /* ---- Transfers ---- */

    /* What a drag of these rows would carry; host files are exported at once. */
    QMimeData* dragDataForIndexes(const QModelIndexList& indexes);
    QMimeData* dragDataForSearchRows(const QModelIndexList& rows);
    /* The drop action a drag would get over the target folder (Qt::IgnoreAction: refused). */
    Qt::DropAction validateDrop(const QMimeData* data, QObject* source, const QModelIndex& targetFolder);
    /* Handles a drop into the folder (invalid index: the top level); source is the dragging widget. */
    bool acceptDrop(const QMimeData* data, QObject* source, const QModelIndex& targetFolder);
    /* Host files or folders imported into the folder at the index path (paste and drops). */
    void handleDropsFromFinder(const std::vector<std::string>& hostPaths, const KVNIndexPath& parent);
    /* Exports the entries to a new staging folder while the caller waits; their host files. */
    QList<QUrl> provideFileNames(const std::vector<KVNIndexPath>& indexPaths, bool forDrag);

    /* Opens image files dropped outside the outline. */
    void openDroppedImages(const QList<QUrl>& urls);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    /*
     * What the notification handlers share with the window. They run on the operations' threads
     * and may outlive the window, so they hold this, not the window.
     */
    struct NoteState {
        std::atomic<bool> needsToRebuiltTree{ false };
        std::mutex lock;
        std::map<const void*, OpKind> ownOps;  // the operations queued by this window
        bool alive = true;                     // read and written on the main thread only
        KVNWindowController* window = nullptr;
    };
    struct Selection {
        std::vector<std::shared_ptr<KVNTreeObject>> nodes;  // in tree order
    };

    void BuildWindow();
    void BuildMenus();
    void BuildContextMenu();
    void ShowReadOnlyBanner();

    Selection SelectedNodes() const;
    Selection NodesActedOn(KVNActOn target) const;
    KVNTreeObject* ClickedNode() const;
    void SelectNodes(const std::vector<KVNTreeObject*>& nodes);
    void ExpandNode(const KVNTreeObject* node);
    std::set<std::string> ExpandedPaths() const;
    void RestoreExpandedPaths(const std::set<std::string>& paths);
    /* Around an in-place change of the tree's shape. */
    void BeginTreeChange();
    void EndTreeChange();

    bool Busy(KVNCommand command) const;
    void CopyNodes(const Selection& nodes);
    void DeleteNodes(const Selection& nodes);
    void CreateDirectoryIn(KVNTreeObject* folder);
    void PasteInto(const KVNIndexPath& folder);
    void ShowInfo(const Selection& nodes);
    void ChangeTypes(const Selection& nodes, bool folderClickedAlone);
    void showFileInfo(KVNTreeObject* node);
    void showFolderStatistics(KVNTreeObject* node);

    /* Runs what was queued under the application-modal window; false when cancelled or aborted. */
    bool RunAppModal();
    void BeginRun();
    /* The failures of the run, told to the user. */
    void ReportFailures(const QString& what);
    void AfterChange(bool rebuilt);

    void handleInternalDrops(const KVNPboardEntries& entries, const KVNIndexPath& parent);
    void handleInterDocumentDrops(const KVNPboardEntries& entries, KVNWindowController* source,
                                  const KVNIndexPath& parent);
    void handleDropsFromApplication();
    KVNClashResult checkForDuplicates(const std::vector<std::string>& names, const std::string& destFolder,
                                      KVNDocument* destination);
    void doIterativeCopy(const std::string& hostRoot);
    bool sendToFinder(const std::string& hostRoot);
    bool replaceAndCopy();
    /* An empty staging folder for an export (path empty: busy, or none could be made); the lists are cleared. */
    std::string BeginStaging(bool forDrag);
    /* Exports what the lists hold into the staging folder and tells the failures; false when they hold nothing. */
    bool ExportStaged(const std::string& hostRoot, const QString& failures);
    /* The folder a drop goes into (null: the volume's top) and its path in fDropDirPath; false when it is gone. */
    bool ResolveDropTarget(const KVNIndexPath& parent, KVNTreeObject** target);
    /* Puts the nodes read back after a copy into the tree in place, under target, removing those replaced. */
    void InsertFreshNodes(const KVNNodeList& fresh, const std::vector<KVNIndexPath>& replaced, KVNTreeObject* target);
    /* Takes the replaced entries' nodes out of the tree, lets place put nodes in, and puts the tree back
     * in order. */
    void PlaceNodes(const std::vector<KVNIndexPath>& replaced, const std::function<void(KVNNodeList&)>& place);
    void ExpandDropFolder();
    /* After a run that changed the image in ways not followed: the tree read again, failures, the drop folder open. */
    void ShowRebuiltTree(const QString& failures);

    static void OnNote(const std::shared_ptr<NoteState>& state, const std::string& name, const void* object);
    void NoteArrived(const std::string& name, OpKind kind);

    std::shared_ptr<KVNDocument> fDocument;
    bool fOpenedForReadingOnly;
    std::unique_ptr<OperationQueue> fQueue;

    KVNTreeModel* fTreeModel = nullptr;
    KVNOutlineView* fOutline = nullptr;
    KVNSearchModel* fSearchModel = nullptr;
    QSortFilterProxyModel* fArrayController = nullptr;
    KVNSearchTableView* fTable = nullptr;
    QLineEdit* fSearchField = nullptr;
    QTabWidget* fTabView = nullptr;
    QLabel* fBanner = nullptr;
    QLabel* fStatusLabel = nullptr;
    QMenu* fContextMenu = nullptr;
    std::map<int, QAction*> fContextActions;
    std::map<KVNMenuAction, QAction*> fMenuActions;

    AppModalDialogController* fAppModal = nullptr;
    DocModalDialogController* fDocModal = nullptr;
    PasteWindowController* fPasteWindow = nullptr;
    QPointer<CatalogWindowController> fCatalogWindow;
    QList<QPointer<QWidget>> fWindowControllers;

    KVNContextMenuState fMenuState;
    KVNClickSituation fClick;
    QPersistentModelIndex fClickedIndex;

    KVNPathLists fLists;
    std::vector<std::string> fArrayOfPathnames;
    KVNClashResult fClash;
    std::string fDropDirPath;
    bool fFileOperationsCancelled = false;
    std::vector<OperationFailure> fLastFailures;
    bool fSearchStale = true;
    bool fClosing = false;

    QPointer<class QEventLoop> fModalLoop;

    std::shared_ptr<NoteState> fNotes;
    // The operations of the run in progress, for their failure lists.
    std::vector<std::shared_ptr<FileOperation>> fRunOps;

    std::vector<std::unique_ptr<ScopedObserver>> fObservers;
};

#endif  // KORVANE_GUI_KVNWINDOWCONTROLLER_H
