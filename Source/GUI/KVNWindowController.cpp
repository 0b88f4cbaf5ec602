/*
 * KVNWindowController.cpp: the main window: set-up, commands, renaming, double-click, search,
 * progress and closing. Drag and drop and the clipboard are in KVNWindowTransfers.cpp.
 */
#include "KVNWindowController.h"

#include "Alerts.h"
#include "AppDelegate.h"
#include "CatalogWindowController.h"
#include "EntriesMimeData.h"
#include "HostServices.h"
#include "KVNDocumentController.h"
#include "KVNDocumentStatus.h"
#include "KVNPropertyLogic.h"
#include "KVNTreeModel.h"
#include "KVNTreePaths.h"
#include "ProgressControllers.h"
#include "PropertyWindows.h"
#include "StoredNames.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QEventLoop>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QSortFilterProxyModel>
#include <QStatusBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

// The flush after the newline makes a line reach a pipe or log file at once, where stdout is block
// buffered and would otherwise hold it back.
void WriteLine(const char* line)
{
    fprintf(stdout, "%s\n", line);
    fflush(stdout);
}

/* Edits names in the outline: the window validates and applies when editing ends. */
class KVNRenameDelegate : public QStyledItemDelegate {
public:
    KVNRenameDelegate(KVNWindowController* controller, QObject* parent)
        : QStyledItemDelegate(parent), fController(controller)
    {
    }

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        auto* editor = new QLineEdit(parent);
        editor->setFrame(false);
        // The event filter receives nothing but the editor widget, so the index being edited is
        // kept here for Finish to hand to the window. createEditor is const in Qt's interface,
        // hence the mutable member.
        fIndex = index;
        return editor;
    }

    void setEditorData(QWidget* editor, const QModelIndex& index) const override
    {
        // Loads the same role that Finish compares against later, so an editor left untouched is
        // recognised as no change.
        static_cast<QLineEdit*>(editor)->setText(index.data(Qt::EditRole).toString());
    }

    // The rename itself happens when editing ends (eventFilter): nothing is written back here.
    void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}

protected:
    // Takes over the keys and the focus loss by which Qt's delegate would commit and close the
    // editor. The base handling has no way to refuse a name and keep the editor open; here Return
    // asks the window first, through Finish.
    bool eventFilter(QObject* object, QEvent* event) override
    {
        auto* editor = qobject_cast<QLineEdit*>(object);
        if (editor == nullptr)
            return QStyledItemDelegate::eventFilter(object, event);
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                // Validation can show an alert with its own event loop. A second Return arriving
                // during it is swallowed, so the same rename is not started twice.
                if (!fValidating)
                    Finish(editor, false);
                return true;
            }
            if (key == Qt::Key_Escape) {
                // The editor is closed before cancelOperation gives the focus back to the outline.
                // The typed text is dropped without asking the window.
                emit closeEditor(editor, QAbstractItemDelegate::RevertModelCache);
                fController->cancelOperation();
                return true;
            }
            // The base delegate would commit on Tab and move the editor to another item, bypassing
            // the validation; both keys are used up instead.
            if (key == Qt::Key_Tab || key == Qt::Key_Backtab)
                return true;
        } else if (event->type() == QEvent::FocusOut) {
            // An alert of the rename takes the focus for a moment; that ends nothing.
            if (fValidating || QApplication::activeModalWidget() != nullptr)
                return true;
            // The user has gone elsewhere, so this passes leaving as true: a refused name closes
            // the editor and the old name stays.
            Finish(editor, true);
            return true;
        }
        return QStyledItemDelegate::eventFilter(object, event);
    }

private:
    // Ends editing in one of three ways. Unchanged text closes the editor without touching the
    // volume. An accepted name closes it too. A refused one keeps the editor open with the typed
    // text after Return, but reverts and closes when the focus has left.
    void Finish(QLineEdit* editor, bool leaving)
    {
        const QString text = editor->text();
        const QString old = fIndex.data(Qt::EditRole).toString();
        if (text == old) {
            emit closeEditor(editor, QAbstractItemDelegate::NoHint);
            return;
        }
        // An alert shown inside the call takes the focus from the editor. The resulting FocusOut
        // would run Finish again for the same text if this flag did not hold it off.
        fValidating = true;
        const bool ok = fController->textShouldEndEditing(fIndex, text);
        fValidating = false;
        if (ok || leaving)
            emit closeEditor(editor, ok ? QAbstractItemDelegate::NoHint : QAbstractItemDelegate::RevertModelCache);
        else
            editor->setFocus();
    }

    KVNWindowController* fController;
    // A persistent index follows its row when the model moves rows, and becomes invalid if the row
    // goes away while the editor is open.
    mutable QPersistentModelIndex fIndex;
    bool fValidating = false;
};

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Views */

KVNOutlineView::KVNOutlineView(KVNWindowController* controller) : QTreeView(controller), fController(controller)
{
    setObjectName(QStringLiteral("kvOutlineView"));
}

// Turns a position into the folder a drop would go to, as a column 0 index. A folder is its own
// target; a file stands for the folder that holds it. An invalid result means the top level, which
// is what empty space and a file at the top level both give.
QModelIndex KVNOutlineView::dropTargetAt(const QPoint& pos) const
{
    const QModelIndex index = indexAt(pos);
    if (!index.isValid())
        return QModelIndex();
    // The pointer may be over any column, while rows are looked up and parented through column 0.
    const QModelIndex row = index.sibling(index.row(), 0);
    auto* model = static_cast<KVNTreeModel*>(this->model());
    KVNTreeObject* node = model->nodeForIndex(row);
    if (node != nullptr && !node->isLeaf())
        return row;
    return row.parent();
}

void KVNOutlineView::startDrag(Qt::DropActions)
{
    QModelIndexList rows = selectionModel()->selectedRows(0);
    if (rows.isEmpty())
        return;
    // The window decides what a drag carries; a null result means that these rows start no drag.
    // Once set, the data belongs to the QDrag.
    QMimeData* data = fController->dragDataForIndexes(rows);
    if (data == nullptr)
        return;
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    drag->setPixmap(style()->standardIcon(rows.size() > 1 ? QStyle::SP_DirIcon : QStyle::SP_FileIcon).pixmap(32));
    // Inside the application entries are copied or moved; elsewhere they can only be copied.
    drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
}

// Asks the window before the base class sees the event, so a refused drag never enters the view's
// own drag state. The action is set again after the base call because the base handler may settle
// on another one.
void KVNOutlineView::dragEnterEvent(QDragEnterEvent* event)
{
    const Qt::DropAction action =
        fController->validateDrop(event->mimeData(), event->source(), dropTargetAt(event->position().toPoint()));
    if (action == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    QTreeView::dragEnterEvent(event);
    event->setDropAction(action);
    event->accept();
}

void KVNOutlineView::dragMoveEvent(QDragMoveEvent* event)
{
    // The base class runs first here because it does the auto-scrolling and draws the drop
    // indicator. The window's verdict then replaces whatever the base class decided about the
    // event.
    QTreeView::dragMoveEvent(event);
    const Qt::DropAction action =
        fController->validateDrop(event->mimeData(), event->source(), dropTargetAt(event->position().toPoint()));
    if (action == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    event->setDropAction(action);
    event->accept();
}

// Checks the drop once more, accepts it, and leaves the work to a zero timer, so that alerts and
// progress windows do not run inside the drag's own event handling.
void KVNOutlineView::dropEvent(QDropEvent* event)
{
    const QModelIndex target = dropTargetAt(event->position().toPoint());
    const Qt::DropAction action = fController->validateDrop(event->mimeData(), event->source(), target);
    // QTreeView::dropEvent is not called, because it would pass the data to the model. Its tidying
    // up is therefore done by hand: stop scrolling, leave the dragging state and repaint away the
    // drop indicator.
    stopAutoScroll();
    setState(NoState);
    viewport()->update();
    if (action == Qt::IgnoreAction) {
        event->ignore();
        return;
    }
    event->setDropAction(action);
    event->accept();
    // The drag's data goes away with the drag: keep a copy, and act once the drop has returned.
    auto* copy = new QMimeData;
    // Reading the data here also makes a source that produces it on demand do so while the drag
    // still exists. URLs go through setUrls, the other formats as raw bytes.
    for (const QString& format : event->mimeData()->formats()) {
        if (format == QString::fromLatin1(kKVNUriListType))
            copy->setUrls(event->mimeData()->urls());
        else
            copy->setData(format, event->mimeData()->data(format));
    }
    // The source widget may be destroyed before the timer fires; the guarded pointer then yields
    // null instead of a dangling address.
    QPointer<QObject> source = event->source();
    QPersistentModelIndex persistentTarget(target);
    // An invalid persistent index could mean the top level or a target row removed in the
    // meantime. This flag tells them apart: without it, a drop on a folder that has vanished would
    // land at the top level.
    const bool topLevel = !target.isValid();
    QPointer<KVNWindowController> controller = fController;
    QTimer::singleShot(0, fController, [controller, copy, source, persistentTarget, topLevel]() {
        // Takes ownership ahead of the checks, so the early return frees the copy as well.
        std::unique_ptr<QMimeData> owned(copy);
        if (!controller || (!topLevel && !persistentTarget.isValid()))
            return;
        controller->acceptDrop(owned.get(), source.data(), QModelIndex(persistentTarget));
    });
}

void KVNOutlineView::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        fController->cancelOperation();
        return;
    }
    // The viewer is asked for plain Space, not with a modifier held. When it reports that it did
    // nothing, the key falls through to the tree's usual handling.
    if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier && fController->showFileViewer())
        return;
    QTreeView::keyPressEvent(event);
}

KVNSearchTableView::KVNSearchTableView(KVNWindowController* controller) : QTableView(controller), fController(controller)
{
    setObjectName(QStringLiteral("kvTableView"));
}

void KVNSearchTableView::startDrag(Qt::DropActions)
{
    QModelIndexList rows = selectionModel()->selectedRows(0);
    if (rows.isEmpty())
        return;
    // These rows are indexes of the sorting and filtering proxy the table shows, not of the search
    // model beneath it, so row numbers must be mapped before they are used with the records.
    QMimeData* data = fController->dragDataForSearchRows(rows);
    if (data == nullptr)
        return;
    auto* drag = new QDrag(this);
    drag->setMimeData(data);
    drag->setPixmap(style()->standardIcon(QStyle::SP_FileIcon).pixmap(32));
    // Search results can be copied out but not moved, inside the application as well as outside
    // it.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

/* ---------------------------------------------------------------------------------------------- */
/* Set-up */

KVNWindowController::KVNWindowController(std::shared_ptr<KVNDocument> document, bool openedForReadingOnly)
    : QMainWindow(nullptr), fDocument(std::move(document)), fOpenedForReadingOnly(openedForReadingOnly),
      fQueue(std::make_unique<OperationQueue>())
{
    // An accepted close deletes the window, so the waiting and cleaning up in the destructor
    // happen as part of closing.
    setAttribute(Qt::WA_DeleteOnClose);
    setAcceptDrops(true);
    // Observers and calls posted to the main thread hold this shared state rather than the window.
    // It can outlive the window, and its alive flag tells late calls whether the raw window
    // pointer may still be used.
    fNotes = std::make_shared<NoteState>();
    fNotes->window = this;

    // The widgets come first: the menus and the refresh calls at the end of this constructor use
    // the outline, the banner and the status label made here.
    BuildWindow();
    BuildMenus();
    BuildContextMenu();
    fAppModal = new AppModalDialogController(this);
    fDocModal = new DocModalDialogController(this);
    fPasteWindow = new PasteWindowController(this);

    // Each observer captures the shared state and not this, because a note is delivered on an
    // operation's thread and can overlap with the window's destruction.
    std::shared_ptr<NoteState> state = fNotes;
    for (const char* name : { kCancelledOperationsNote, kFinishedOperationsNote, kFileErrorsOperationsNote }) {
        fObservers.push_back(std::make_unique<ScopedObserver>(
            name, [state](const std::string& note, const void* object) { OnNote(state, note, object); }));
    }

    setWindowTitle(windowTitleForDocumentDisplayName());
    ShowReadOnlyBanner();
    updateStatusBar();
    validateMenuItems();
    resize(900, 560);
}

KVNWindowController::~KVNWindowController()
{
    // The order matters. Clearing the flag disarms calls already posted, dropping the observers
    // stops new notes, and then the operations are cancelled and waited for. Posted calls are
    // drained while the members still exist. The document is closed last because operations work
    // on it until the queue is empty.
    fNotes->alive = false;
    fObservers.clear();
    fQueue->cancelAllOperations();
    fQueue->waitUntilAllOperationsAreFinished();
    KVNHost::deliverPendingCalls();
    fQueue.reset();
    if (KVNDocumentController* dc = KVNDocumentController::sharedDocumentController())
        dc->windowClosed(this);
    fDocument->close();
}

void KVNWindowController::BuildWindow()
{
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(6, 6, 6, 0);

    fBanner = new QLabel(central);
    fBanner->setObjectName(QStringLiteral("readOnlyBanner"));
    fBanner->setWordWrap(true);
    fBanner->setStyleSheet(QStringLiteral(
        "QLabel { background: #fff4c2; color: #3a3000; border: 1px solid #d8c060; padding: 6px; }"));
    fBanner->hide();
    layout->addWidget(fBanner);

    // The model is given the address of the document's own list, not a copy. Changes to that list
    // therefore belong between BeginTreeChange and EndTreeChange, so that the view does not use
    // indexes of a tree that has been replaced.
    fTreeModel = new KVNTreeModel(&fDocument->arrayOfRootObjects(), this);
    fTreeModel->setEditable(!fDocument->isReadOnly());
    fTreeModel->setDropTypes({ QString::fromLatin1(kKVNPboardType), QString::fromLatin1(kKVNPromiseType),
                               QString::fromLatin1(kKVNUriListType) });
    fOutline = new KVNOutlineView(this);
    fOutline->setModel(fTreeModel);
    fOutline->setSelectionMode(QAbstractItemView::ExtendedSelection);
    fOutline->setSelectionBehavior(QAbstractItemView::SelectRows);
    fOutline->setDragEnabled(true);
    fOutline->setAcceptDrops(true);
    fOutline->setDropIndicatorShown(true);
    fOutline->setDragDropMode(QAbstractItemView::DragDrop);
    fOutline->setEditTriggers(QAbstractItemView::EditKeyPressed | QAbstractItemView::SelectedClicked);
    // The rename delegate is set for the name column alone; the other columns keep the default
    // one.
    fOutline->setItemDelegateForColumn(KVNTreeModel::kColumnFileName, new KVNRenameDelegate(this, fOutline));
    fOutline->setContextMenuPolicy(Qt::CustomContextMenu);
    fOutline->setUniformRowHeights(true);
    fOutline->setAlternatingRowColors(true);
    fOutline->setAllColumnsShowFocus(true);
    fOutline->header()->setStretchLastSection(false);
    // The name column takes the width left over, and the columns after it are sized to their
    // contents.
    fOutline->header()->setSectionResizeMode(KVNTreeModel::kColumnFileName, QHeaderView::Stretch);
    for (int c = 1; c < KVNTreeModel::kColumnCount; c++)
        fOutline->header()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    // Every folder starts collapsed.
    fOutline->collapseAll();

    fSearchModel = new KVNSearchModel(this);
    // Sorting and filtering happen in the proxy, so typing in the search field changes a filter
    // and leaves the records as they are.
    fArrayController = new QSortFilterProxyModel(this);
    fArrayController->setSourceModel(fSearchModel);
    fArrayController->setFilterKeyColumn(KVNSearchModel::kColumnFileName);
    fArrayController->setFilterCaseSensitivity(Qt::CaseInsensitive);
    fArrayController->setSortCaseSensitivity(Qt::CaseInsensitive);
    fTable = new KVNSearchTableView(this);
    fTable->setModel(fArrayController);
    fTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    fTable->setSelectionMode(QAbstractItemView::ExtendedSelection);
    fTable->setDragEnabled(true);
    fTable->setDragDropMode(QAbstractItemView::DragOnly);
    fTable->setSortingEnabled(true);
    fTable->setAlternatingRowColors(true);
    fTable->verticalHeader()->hide();
    fTable->verticalHeader()->setDefaultSectionSize(fTable->fontMetrics().height() + 6);
    // One line per file: a long path takes the room the row has and is elided in the middle.
    fTable->setWordWrap(false);
    fTable->setTextElideMode(Qt::ElideMiddle);
    fTable->horizontalHeader()->setStretchLastSection(false);
    for (int c = 0; c < KVNSearchModel::kColumnCount; c++)
        fTable->horizontalHeader()->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    // Room for the longest names the volumes hold, whatever the results are.
    fTable->horizontalHeader()->setSectionResizeMode(KVNSearchModel::kColumnFileName, QHeaderView::Interactive);
    // The width is measured in the table's own font, as a run of the wide letter M plus a small
    // icon and 16 pixels of margin, so it follows the font and style in use. The section is
    // interactive, so the user can still drag it.
    fTable->horizontalHeader()->resizeSection(
        KVNSearchModel::kColumnFileName,
        fTable->fontMetrics().horizontalAdvance(QStringLiteral("MMMMMMMMMMMMMMM")) +
            fTable->style()->pixelMetric(QStyle::PM_SmallIconSize) + 16);
    // Set after the loop above so that it replaces the sizing the loop gave this column.
    fTable->horizontalHeader()->setSectionResizeMode(KVNSearchModel::kColumnPath, QHeaderView::Stretch);
    fTable->setEditTriggers(QAbstractItemView::NoEditTriggers);

    fTabView = new QTabWidget(central);
    // The tab order is relied on: handleSearchQuery switches to index 0 for the files and index 1
    // for the results.
    fTabView->addTab(fOutline, tr("Files"));
    fTabView->addTab(fTable, tr("Search Results"));
    layout->addWidget(fTabView, 1);
    setCentralWidget(central);

    fStatusLabel = new QLabel(this);
    statusBar()->addWidget(fStatusLabel, 1);

    auto* toolbar = addToolBar(tr("Search"));
    toolbar->setMovable(false);
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    fSearchField = new QLineEdit(toolbar);
    fSearchField->setObjectName(QStringLiteral("searchField"));
    fSearchField->setPlaceholderText(tr("Search file names"));
    fSearchField->setClearButtonEnabled(true);
    fSearchField->setFixedWidth(240);
    toolbar->addWidget(fSearchField);

    // textChanged also fires when the field is emptied with its clear button, which is how the
    // window gets back to the Files tab.
    connect(fSearchField, &QLineEdit::textChanged, this, [this](const QString& text) { handleSearchQuery(text); });
    connect(fOutline, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) { handleDoubleClick(index); });
    connect(fOutline, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        // This must run before the popup. It records the clicked row and enables the items, and
        // the item handlers read that record when one of them is chosen.
        menuNeedsUpdate(fOutline->indexAt(pos));
        fContextMenu->popup(fOutline->viewport()->mapToGlobal(pos));
    });
    // Connected after setModel, because setting a model gives the view a new selection model and a
    // connection to the earlier one would be lost.
    connect(fOutline->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this]() { validateMenuItems(); });
    // Whether Paste can be used depends on the clipboard, which other applications change too.
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this]() { validateMenuItems(); });
}

void KVNWindowController::BuildMenus()
{
    QMenu* file = menuBar()->addMenu(tr("&File"));
    QAction* close = file->addAction(tr("&Close"));
    close->setShortcut(QKeySequence::Close);
    connect(close, &QAction::triggered, this, &QWidget::close);
    QAction* save = file->addAction(tr("&Save"));
    save->setShortcut(QKeySequence::Save);
    connect(save, &QAction::triggered, this, [this]() { saveDocument(); });
    QAction* saveAs = file->addAction(tr("Save &As..."));
    saveAs->setObjectName(QStringLiteral("saveAsAction"));
    saveAs->setShortcut(QKeySequence::SaveAs);
    connect(saveAs, &QAction::triggered, this, [this]() { saveDocumentAs(); });
    file->addSeparator();
    QAction* catalog = file->addAction(tr("Show Catalog"));
    connect(catalog, &QAction::triggered, this, [this]() { printCatalog(); });
    QAction* print = file->addAction(tr("&Print Catalog..."));
    print->setShortcut(QKeySequence::Print);
    connect(print, &QAction::triggered, this, [this]() { printDocument(); });

    QMenu* edit = menuBar()->addMenu(tr("&Edit"));
    // Adds an Edit item and files its action under its command, where validateMenuItems finds it
    // to enable or disable it. An item added without this helper would not take part in that.
    auto add = [this, edit](KVNMenuAction which, const QString& title, QKeySequence key, void (KVNWindowController::*slot)()) {
        QAction* a = edit->addAction(title);
        if (!key.isEmpty())
            a->setShortcut(key);
        connect(a, &QAction::triggered, this, [this, slot]() { (this->*slot)(); });
        fMenuActions[which] = a;
    };
    add(KVNMenuAction::kCut, tr("Cu&t"), QKeySequence::Cut, &KVNWindowController::handleCut);
    add(KVNMenuAction::kCopy, tr("&Copy"), QKeySequence::Copy, &KVNWindowController::copy);
    add(KVNMenuAction::kPaste, tr("&Paste"), QKeySequence::Paste, &KVNWindowController::paste);
    add(KVNMenuAction::kDelete, tr("&Delete"), QKeySequence::Delete, &KVNWindowController::deleteSelection);
    edit->addSeparator();
    add(KVNMenuAction::kCreateDirectory, tr("New &Folder"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_N),
        &KVNWindowController::createDirectory);
    // Checks the items again as the menu opens, to cover changes that send neither a selection nor
    // a clipboard signal, such as the document's read-only state.
    connect(edit, &QMenu::aboutToShow, this, [this]() { validateMenuItems(); });

    QMenu* help = menuBar()->addMenu(tr("&Help"));
    // The shared application menus are added last, and left out when there is no application
    // delegate.
    if (AppDelegate* app = AppDelegate::shared())
        app->addApplicationMenus(this, file, edit, help);
}

void KVNWindowController::BuildContextMenu()
{
    fContextMenu = new QMenu(this);
    fContextMenu->setObjectName(QStringLiteral("outlineViewContextMenu"));
    // One row of the context menu. The tag serves both as the action's data and as its key in
    // fContextActions, and menuNeedsUpdate uses it to ask whether the item is enabled.
    struct Item {
        int tag;
        const char* title;
        void (KVNWindowController::*slot)();
    };
    const Item items[] = {
        { kTagNewFolder, "New Folder", &KVNWindowController::handleCreateDirectory },
        { kTagCopy, "Copy", &KVNWindowController::handleCopy },
        { kTagPaste, "Paste", &KVNWindowController::handlePaste },
        { kTagDelete, "Delete", &KVNWindowController::handleDelete },
        { kTagGetInfo, "Get Info", &KVNWindowController::handleGetFileInfo },
        { kTagChangeFileTypes, "Change File Types...", &KVNWindowController::handleChangeFileTypes },
        { kTagCut, "Cut", &KVNWindowController::handleCut },
    };
    for (const Item& item : items) {
        if (item.tag == kTagDelete || item.tag == kTagCut)
            fContextMenu->addSeparator();
        QAction* a = fContextMenu->addAction(tr(item.title));
        a->setData(item.tag);
        // Copied out because the table is local to this method, while the connected lambda lives
        // as long as the action.
        auto slot = item.slot;
        connect(a, &QAction::triggered, this, [this, slot]() { (this->*slot)(); });
        fContextActions[item.tag] = a;
    }
}

// Looks up without inserting: an unknown tag gives null, where operator[] would add an empty entry
// that menuNeedsUpdate would later dereference.
QAction* KVNWindowController::contextAction(int tag) const
{
    auto it = fContextActions.find(tag);
    return it == fContextActions.end() ? nullptr : it->second;
}

// As with contextAction, a command that has no item gives null and leaves the map unchanged.
QAction* KVNWindowController::menuAction(KVNMenuAction action) const
{
    auto it = fMenuActions.find(action);
    return it == fMenuActions.end() ? nullptr : it->second;
}

// Builds the banner from the document's state on each call, so it can be repeated after Save As.
// Reasons A and B read "This image can only be read: A; B. Nothing in it can be changed.",
// followed by one line for each note. A writable image hides the banner, and its notes are not
// shown here.
void KVNWindowController::ShowReadOnlyBanner()
{
    if (!fDocument->isReadOnly()) {
        fBanner->hide();
        return;
    }
    const std::vector<std::string> reasons = KVNDocumentStatus::readOnlyReasons(*fDocument, fOpenedForReadingOnly);
    QStringList parts;
    for (const std::string& r : reasons)
        parts << QString::fromStdString(r);
    QString text = tr("This image can only be read: %1. Nothing in it can be changed.").arg(parts.join(QStringLiteral("; ")));
    QStringList warnings;
    for (const std::string& note : KVNDocumentStatus::notes(*fDocument))
        warnings << QString::fromStdString(note);
    if (!warnings.isEmpty())
        text += QStringLiteral("\n") + warnings.join(QStringLiteral("\n"));
    fBanner->setText(text);
    fBanner->show();
}

// Writes the format, the volume name and the free space. Format F, volume V and 1234 free give "F
// volume V, 1,234 KB free" in an English locale; with no volume name the text starts with the
// format alone.
void KVNWindowController::updateStatusBar()
{
    const QString volume = QString::fromStdString(fDocument->volumeName());
    const QString format = QString::fromStdString(FileTypeConverter::fileSystemText(fDocument->diskFormat()));
    QString text = volume.isEmpty() ? format : tr("%1 volume %2").arg(format, volume);
    text += tr(", %1 KB free").arg(QLocale().toString((qulonglong) fDocument->freeSpace()));
    fStatusLabel->setText(text);
}

QString KVNWindowController::windowTitleForDocumentDisplayName() const
{
    return QString::fromStdString(KVNWindowTitle(fDocument->displayName(), fDocument->isReadOnly()));
}

void KVNWindowController::addWindowController(QWidget* window)
{
    // The guarded pointer turns null when the window is deleted, so the list needs no notice of
    // closing. windowControllers skips such entries.
    fWindowControllers.append(QPointer<QWidget>(window));
}

QList<QWidget*> KVNWindowController::windowControllers() const
{
    QList<QWidget*> list;
    for (const auto& w : fWindowControllers) {
        if (w)
            list.append(w);
    }
    return list;
}

/* ---------------------------------------------------------------------------------------------- */
/* Selection and tree helpers */

KVNWindowController::Selection KVNWindowController::SelectedNodes() const
{
    // The selection model reports rows in no promised order, so each node is paired with its index
    // path and sorted into tree order before use. The shared pointers keep the nodes alive even if
    // the tree is replaced while a command still works on them.
    std::vector<std::pair<KVNIndexPath, std::shared_ptr<KVNTreeObject>>> found;
    for (const QModelIndex& row : fOutline->selectionModel()->selectedRows(0)) {
        const KVNIndexPath ip = fTreeModel->indexPathForIndex(row);
        if (auto node = KVNTreePaths::sharedNodeAtIndexPath(fTreeModel->roots(), ip))
            found.emplace_back(ip, node);
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Selection sel;
    for (auto& f : found)
        sel.nodes.push_back(f.second);
    return sel;
}

KVNTreeObject* KVNWindowController::ClickedNode() const
{
    return fClick.rowClicked ? fTreeModel->nodeForIndex(fClickedIndex) : nullptr;
}

// Turns the rule's choice into nodes: the whole selection, the clicked row by itself, or an empty
// result when the command applies to nothing or the clicked row is no longer in the tree.
KVNWindowController::Selection KVNWindowController::NodesActedOn(KVNActOn target) const
{
    if (target == KVNActOn::kSelection)
        return SelectedNodes();
    Selection sel;
    if (target == KVNActOn::kClickedRow) {
        if (auto node = KVNTreePaths::sharedNodeAtIndexPath(fTreeModel->roots(), fTreeModel->indexPathForIndex(fClickedIndex)))
            sel.nodes.push_back(node);
    }
    return sel;
}

// Replaces the selection with full rows for the given nodes. Nodes the model does not know are
// passed over, and an empty list clears the selection.
void KVNWindowController::SelectNodes(const std::vector<KVNTreeObject*>& nodes)
{
    QItemSelection selection;
    for (KVNTreeObject* node : nodes) {
        const QModelIndex first = fTreeModel->indexForNode(node, 0);
        if (first.isValid())
            selection.select(first, fTreeModel->indexForNode(node, KVNTreeModel::kColumnCount - 1));
    }
    // The ranges are applied in one call, so the menus are validated once for the change rather
    // than once per node.
    fOutline->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

// Opens the node and the chain of folders above it, since a row shows only when its ancestors are
// open. Null does nothing, so the parent of a top-level entry can be passed as it is.
void KVNWindowController::ExpandNode(const KVNTreeObject* node)
{
    for (const KVNTreeObject* n = node; n != nullptr; n = n->parent())
        fOutline->expand(fTreeModel->indexForNode(n));
}

// Records open folders by path name, because node pointers and indexes do not survive the
// replacement of the tree while a path can be looked up again.
std::set<std::string> KVNWindowController::ExpandedPaths() const
{
    std::set<std::string> paths;
    for (const KVNTreePaths::Visit& v : KVNTreePaths::preOrder(fTreeModel->roots())) {
        if (!v.node->isLeaf() && fOutline->isExpanded(fTreeModel->indexForNode(v.node)))
            paths.insert(KVNTreePaths::pathnameAtNode(v.node));
    }
    return paths;
}

// Opens the folders whose paths were saved. A saved path with no folder in the new tree is simply
// not met, and new folders stay collapsed.
void KVNWindowController::RestoreExpandedPaths(const std::set<std::string>& paths)
{
    for (const KVNTreePaths::Visit& v : KVNTreePaths::preOrder(fTreeModel->roots())) {
        if (!v.node->isLeaf() && paths.count(KVNTreePaths::pathnameAtNode(v.node)) != 0)
            fOutline->expand(fTreeModel->indexForNode(v.node));
    }
}

namespace {

// What the outline shows, kept as path names so that it can be applied to a tree made of different
// nodes.
struct TreeViewState {
    std::set<std::string> expanded;
    std::vector<std::string> selected;
};

// A stack: BeginTreeChange pushes and EndTreeChange pops the newest state. There is one for the
// whole process, so pairs must be properly nested, across windows too, or a window would get
// another's state.
std::vector<TreeViewState>& PendingStates()
{
    static std::vector<TreeViewState> states;
    return states;
}

}  // namespace

// Opens a tree change. The view state has to be read before the model is told, while its indexes
// still describe the old tree. Each call needs its EndTreeChange, on failure as well, as
// saveDocumentAs shows.
void KVNWindowController::BeginTreeChange()
{
    TreeViewState state;
    state.expanded = ExpandedPaths();
    for (const auto& node : SelectedNodes().nodes)
        state.selected.push_back(KVNTreePaths::pathnameAtNode(node.get()));
    PendingStates().push_back(std::move(state));
    fTreeModel->beginTreeChange();
}

// Closes a tree change. The model must finish first, because restoring needs indexes of the new
// tree. Expanded folders and selection are then found again by path, and selected entries that
// have vanished drop out.
void KVNWindowController::EndTreeChange()
{
    fTreeModel->endTreeChange();
    // The search records were read from the earlier contents. They are not reread now but at the
    // next query, so a series of changes costs one read.
    fSearchStale = true;
    if (PendingStates().empty())
        return;
    TreeViewState state = std::move(PendingStates().back());
    PendingStates().pop_back();
    RestoreExpandedPaths(state.expanded);
    std::vector<KVNTreeObject*> nodes;
    for (const std::string& path : state.selected) {
        if (KVNTreeObject* node = KVNTreePaths::nodeWithPath(fTreeModel->roots(), path))
            nodes.push_back(node);
    }
    SelectNodes(nodes);
    updateStatusBar();
}

// Has the document build its tree afresh. This is the route after changes whose exact effect is
// not known here, such as a delete that stopped half way.
void KVNWindowController::rebuildTree()
{
    BeginTreeChange();
    fDocument->rebuildTree();
    EndTreeChange();
}

std::vector<std::string> KVNWindowController::catalog() const
{
    return KVNTreePaths::catalog(fDocument->arrayOfRootObjects());
}

/* ---------------------------------------------------------------------------------------------- */
/* Enabling and busy rules */

bool KVNWindowController::isBusy() const
{
    // The window counts as busy as long as its queue holds an operation, including one that has
    // been cancelled but not yet removed.
    return fQueue->operationCount() > 0;
}

// The quiet check used by most commands: it writes the command's message to stdout and returns
// true, which tells the caller to give up. checkIfBusy is the form that also shows an alert.
bool KVNWindowController::Busy(KVNCommand command) const
{
    if (!isBusy())
        return false;
    WriteLine(KVNBusyMessage(command));
    return true;
}

// The check for saving, renaming and closing, where the user must be told why nothing happens.
// Widgets belong to the main thread, so a call from another thread posts the alert and returns
// without waiting for it.
bool KVNWindowController::checkIfBusy()
{
    if (!isBusy())
        return false;
    WriteLine(kKVNBusyLine);
    auto alert = [this]() { KVNAlerts::show(this, tr(kKVNBusyAlertTitle), tr(kKVNBusyAlertText)); };
    if (MainThread::IsMainThread())
        alert();
    else
        MainThread::Post(alert);
    return true;
}

bool KVNWindowController::hasSupportedTypes() const
{
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data == nullptr)
        return false;
    const QStringList formats = data->formats();
    // These are the same three types the outline's model is set up to accept as drops.
    return formats.contains(QString::fromLatin1(kKVNPboardType)) || formats.contains(QString::fromLatin1(kKVNPromiseType)) ||
           formats.contains(QString::fromLatin1(kKVNUriListType));
}

// Sets the Edit items from the selection, the clipboard and the read-only state. It is called
// whenever one of them may have changed, since the actions' shortcuts work without the menu being
// opened.
void KVNWindowController::validateMenuItems()
{
    const bool selected = fOutline->selectionModel() != nullptr && fOutline->selectionModel()->hasSelection();
    const bool readOnly = fDocument->isReadOnly();
    const bool supported = hasSupportedTypes();
    for (auto& [which, action] : fMenuActions)
        action->setEnabled(KVNValidateMenuAction(which, selected, supported, readOnly));
}

// Records what was clicked and enables the context items to match. A click on empty space leaves
// the situation at its defaults apart from the selection count. The handlers use this record
// later, so the clicked row is held as a persistent index.
void KVNWindowController::menuNeedsUpdate(const QModelIndex& clicked)
{
    const QModelIndex row = clicked.isValid() ? clicked.sibling(clicked.row(), 0) : QModelIndex();
    fClickedIndex = QPersistentModelIndex(row);
    fClick = KVNClickSituation();
    // A clicked folder may belong to a volume inside the image, with folders where the disk has none.
    bool hierarchical = fDocument->isHierarchical();
    if (row.isValid()) {
        KVNTreeObject* node = fTreeModel->nodeForIndex(row);
        fClick.rowClicked = true;
        // A click can land outside the selection; the target rules need to know this to choose
        // between the clicked row and the selected rows.
        fClick.clickedIsSelected = fOutline->selectionModel()->isRowSelected(row.row(), row.parent());
        fClick.clickedIsFolder = node != nullptr && !node->isLeaf();
        if (fClick.clickedIsFolder)
            hierarchical = fDocument->isHierarchical(KVNTreePaths::pathnameAtNode(node));
    }
    fClick.selectedCount = (size_t) fOutline->selectionModel()->selectedRows(0).size();
    fMenuState.menuNeedsUpdate(fClick, hierarchical, hasSupportedTypes());
    for (auto& [tag, action] : fContextActions)
        action->setEnabled(fMenuState.isEnabled(tag, fDocument->isReadOnly()));
}

/* ---------------------------------------------------------------------------------------------- */
/* Copy, paste, delete, new folder */

void KVNWindowController::copy()
{
    if (Busy(KVNCommand::kCopy))
        return;
    // The Edit menu command works on the selection, whatever was last clicked with the context
    // menu.
    CopyNodes(SelectedNodes());
}

void KVNWindowController::handleCopy()
{
    if (Busy(KVNCommand::kCopy))
        return;
    // The context menu can act on the clicked row instead of the selection; KVNCopyTargets decides
    // from the recorded click.
    CopyNodes(NodesActedOn(KVNCopyTargets(fClick)));
}

void KVNWindowController::paste()
{
    if (Busy(KVNCommand::kPaste) || fDocument->isReadOnly())
        return;
    // An empty index path stands for the top level, which is where the Edit menu pastes whatever
    // is selected.
    PasteInto(KVNIndexPath());
}

void KVNWindowController::handlePaste()
{
    if (Busy(KVNCommand::kPaste) || fDocument->isReadOnly())
        return;
    const KVNFolderTarget target = KVNPasteTarget(fClick);
    if (target == KVNFolderTarget::kNothing)
        return;
    // kNothing has already returned, so a target other than the top level is the clicked folder.
    PasteInto(target == KVNFolderTarget::kTopLevel ? KVNIndexPath() : fTreeModel->indexPathForIndex(fClickedIndex));
}

// Pastes files from the host. Local file URLs are collected and handed to the same method as
// dropped files; other URLs are skipped, and if none is left nothing happens.
void KVNWindowController::PasteInto(const KVNIndexPath& folder)
{
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    if (data == nullptr || !data->hasFormat(QString::fromLatin1(kKVNUriListType)))
        return;
    std::vector<std::string> hostPaths;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            hostPaths.push_back(url.toLocalFile().toStdString());
    }
    if (hostPaths.empty())
        return;
    handleDropsFromFinder(hostPaths, folder);
}

void KVNWindowController::deleteSelection()
{
    if (Busy(KVNCommand::kDelete))
        return;
    DeleteNodes(SelectedNodes());
}

void KVNWindowController::handleDelete()
{
    fNotes->needsToRebuiltTree = false;
    if (Busy(KVNCommand::kDelete))
        return;
    DeleteNodes(NodesActedOn(KVNCopyTargets(fClick)));
}

// Deletes the nodes' entries from the volume in a queued operation, then brings the tree into
// line. It returns when the queue has finished or been cancelled, after any failures have been
// shown.
void KVNWindowController::DeleteNodes(const Selection& nodes)
{
    // Cleared before the run, so that if it is set afterwards an operation has reported file
    // errors since. The choice of how to update the tree below depends on it.
    fNotes->needsToRebuiltTree = false;
    if (fDocument->isReadOnly())
        return;
    // One volume folder among the nodes refuses the whole command, and this is checked before
    // anything is queued, so the refusal leaves no partial delete behind.
    for (const auto& node : nodes.nodes) {
        const std::string path = KVNTreePaths::pathnameAtNode(node.get());
        if (fDocument->isVolumeFolder(path)) {
            KVNAlerts::show(this, tr("The folder %1 holds a volume of the image and cannot be deleted.")
                                      .arg(QString::fromStdString(path)),
                            tr("Delete the entries inside it instead."));
            return;
        }
    }
    fArrayOfPathnames.clear();
    std::vector<KVNIndexPath> remembered;
    for (const auto& node : nodes.nodes) {
        // An entry the volume no longer has is left out of both lists; if that empties them, no
        // operation is started.
        if (!fDocument->fileExistsAtPath(KVNTreePaths::pathnameAtNode(node.get())))
            continue;
        KVNTransferPlan::deleteItemAtNode(node.get(), &fArrayOfPathnames);
        // Index paths are taken while the tree is still unchanged. They name positions, so they
        // must be applied to the same arrangement, before any other change to the tree.
        remembered.push_back(KVNTreePaths::indexPathOfNode(fTreeModel->roots(), node.get()));
    }
    if (remembered.empty())
        return;
    BeginRun();
    auto op = std::make_shared<KVNFileDeleteOperation>(fArrayOfPathnames, fDocument);
    op->setDelegate(fAppModal);
    enqueue(op, OpKind::kDelete);
    // Runs a nested event loop until the queue is empty or the user stops it. closeAppModal then
    // makes sure nothing is left running before the tree is touched.
    monitorAppModal();
    closeAppModal();
    // After a clean run the remembered nodes are taken out of the existing tree without reading
    // the volume again. After a cancel or an error it is not known which entries went, so the tree
    // is built again.
    if (!fFileOperationsCancelled && !needsToRebuiltTree()) {
        BeginTreeChange();
        // Works on a copy of the list and hands it back in one step; the links and paths must be
        // put right after nodes have been removed.
        KVNNodeList roots = fDocument->arrayOfRootObjects();
        KVNTreePaths::removeNodesAtIndexPaths(roots, remembered);
        KVNTreePaths::fixLinksAndPaths(roots);
        fDocument->setArrayOfRootObjects(std::move(roots));
        EndTreeChange();
        AfterChange(false);
    } else {
        rebuildTree();
        AfterChange(true);
    }
    // Left until the tree is up to date, because the alert waits for the user.
    ReportFailures(tr("Some items could not be deleted"));
}

void KVNWindowController::createDirectory()
{
    if (Busy(KVNCommand::kCreateDirectory) || fDocument->isReadOnly())
        return;
    CreateDirectoryIn(nullptr);
}

void KVNWindowController::handleCreateDirectory()
{
    if (Busy(KVNCommand::kCreateDirectory) || fDocument->isReadOnly())
        return;
    const KVNFolderTarget target = KVNCreateDirectoryTarget(fClick);
    if (target == KVNFolderTarget::kNothing)
        return;
    CreateDirectoryIn(target == KVNFolderTarget::kClickedFolder ? ClickedNode() : nullptr);
}

void KVNWindowController::CreateDirectoryIn(KVNTreeObject* folder)
{
    const std::string base = folder != nullptr ? KVNTreePaths::pathnameAtNode(folder) : std::string();
    std::string path;
    // Tries numbers from 1 upwards until a name is free. If the names for 1 and 2 exist in that
    // folder, the one for 3 is used; gaps are filled, so a free 1 is taken even when 2 exists.
    for (unsigned n = 1;; n++) {
        const std::string name = KVNTreePaths::makeUntitledName(n);
        path = base.empty() ? name : base + "/" + name;
        if (!fDocument->fileExistsAtPath(path))
            break;
    }
    FileAttributes attrs;
    attrs.fileCreationDate = (int64_t) time(nullptr);
    attrs.fileModificationDate = attrs.fileCreationDate;
    // Cleared so that a reason read after a failure belongs to this call and not to an earlier
    // one.
    fDocument->clearLastError();
    if (!fDocument->createDirectoryAtPath(path, &attrs)) {
        const std::string reason =
            fDocument->lastError() ? fDocument->lastError()->localizedFailureReason() : std::string("the volume refused it");
        KVNAlerts::show(this, tr("The folder %1 could not be created.").arg(QString::fromStdString(path)),
                        QString::fromStdString(reason));
        return;
    }
    rebuildTree();
    std::optional<KVNError> error;
    std::shared_ptr<KVNTreeObject> made = fDocument->treeObjectAtPath(path);
    // The rebuild replaced the tree, so the new folder is looked up by path, preferring the path
    // of the object the volume returns over the name that was asked for.
    KVNTreeObject* node = KVNTreePaths::nodeWithPath(fTreeModel->roots(), made ? KVNTreePaths::pathnameAtNode(made.get()) : path);
    if (node == nullptr && made) {
        // The volume may have given the folder another form of the name; find it by its own path.
        std::string madePath = made->pathName();
        // A folder's path name ends in "/", which the lookup does not expect: "A/B/" becomes
        // "A/B".
        while (!madePath.empty() && madePath.back() == '/')
            madePath.pop_back();
        node = KVNTreePaths::nodeWithPath(fTreeModel->roots(), madePath);
    }
    if (node != nullptr) {
        // The parent is opened first; a row inside a collapsed folder cannot be scrolled to.
        ExpandNode(node->parent());
        SelectNodes({ node });
        fOutline->scrollTo(fTreeModel->indexForNode(node));
    }
}

void KVNWindowController::handleCut()
{
    KVNAlerts::show(this, tr("Contextual Menu Cut"), tr("This option may never be available"));
}

/* ---------------------------------------------------------------------------------------------- */
/* Info and types */

void KVNWindowController::handleGetFileInfo()
{
    if (Busy(KVNCommand::kGetFileInfo))
        return;
    ShowInfo(NodesActedOn(KVNInfoTargets(fClick)));
}

// Opens one window per node: file information for a file, statistics for a folder.
void KVNWindowController::ShowInfo(const Selection& nodes)
{
    for (const auto& node : nodes.nodes) {
        if (node->isLeaf())
            showFileInfo(node.get());
        else
            showFolderStatistics(node.get());
    }
}

void KVNWindowController::showFileInfo(KVNTreeObject* node)
{
    const std::string path = KVNTreePaths::pathnameAtNode(node);
    if (!fDocument->fileExistsAtPath(path)) {
        KVNAlerts::show(this, tr("The file %1 does not exist.").arg(QString::fromStdString(path)),
                        tr("You can't display/modify its information."));
        return;
    }
    // One window per entry, found again by the entry it shows.
    for (QWidget* w : windowControllers()) {
        auto* info = qobject_cast<InfoWindowController*>(w);
        if (info != nullptr && info->path() == path) {
            info->show();
            info->raise();
            info->activateWindow();
            return;
        }
    }
    // The window needs shared ownership of the node, so the raw pointer is turned into the tree's
    // own shared pointer by way of its index path.
    std::shared_ptr<KVNTreeObject> shared =
        KVNTreePaths::sharedNodeAtIndexPath(fTreeModel->roots(), KVNTreePaths::indexPathOfNode(fTreeModel->roots(), node));
    auto* info = new InfoWindowController(shared, path, this);
    addWindowController(info);
    info->show();
}

// Shows one statistics window per folder, matched by path. Unlike the file window, which is just
// brought forward, an open one is given newly read figures.
void KVNWindowController::showFolderStatistics(KVNTreeObject* node)
{
    const std::string path = KVNTreePaths::pathnameAtNode(node);
    DirInfoWindowController* window = nullptr;
    for (QWidget* w : windowControllers()) {
        auto* dir = qobject_cast<DirInfoWindowController*>(w);
        if (dir != nullptr && dir->path() == path)
            window = dir;
    }
    if (window == nullptr) {
        window = new DirInfoWindowController(path, this);
        addWindowController(window);
    }
    window->updateWithStatistics(fDocument->folderInformationAtPath(path));
    window->show();
    window->raise();
}

void KVNWindowController::handleChangeFileTypes()
{
    if (Busy(KVNCommand::kChangeFileTypes) || fDocument->isReadOnly())
        return;
    const KVNActOn target = KVNInfoTargets(fClick);
    // The second argument is true when the command applies to the clicked row by itself, and
    // affects nothing but the wording of the line written for a skipped folder.
    ChangeTypes(NodesActedOn(target), target == KVNActOn::kClickedRow);
}

// Collects the files among the nodes and skips folders with a line to stdout; their contents are
// not searched. With no file left, no window opens.
void KVNWindowController::ChangeTypes(const Selection& nodes, bool folderClickedAlone)
{
    std::vector<std::shared_ptr<KVNTreeObject>> files;
    for (const auto& node : nodes.nodes) {
        if (node->isLeaf())
            files.push_back(node);
        else
            WriteLine(folderClickedAlone ? "Ignore folder" : "Ignore folders");
    }
    if (files.empty())
        return;
    // The controller lives on the stack and is gone on return, so the change has to be complete
    // when the call comes back.
    ChangeWindowController change(this);
    change.changeFileTypesOfItems(files, this);
}

/* ---------------------------------------------------------------------------------------------- */
/* Renaming */

bool KVNWindowController::textShouldEndEditing(const QModelIndex& index, const QString& newNameText)
{
    // Applies a rename and tells the delegate whether editing may end. The checks run before the
    // volume is touched, and the node is updated after the volume has accepted the name, so a
    // refusal leaves both the volume and the outline as they were.
    if (newNameText.isEmpty())
        return false;
    const std::string newName = newNameText.toStdString();
    if (checkIfBusy())
        return false;
    KVNTreeObject* node = fTreeModel->nodeForIndex(index.sibling(index.row(), 0));
    if (node == nullptr)
        return false;
    const std::string path = KVNTreePaths::pathnameAtNode(node);
    // Splits off the last component: "A/B/C" gives folder "A/B", and the new name D makes "A/B/D".
    // A top-level entry has no slash, so its folder is empty and the new path is the name itself.
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    // The name is a path component: "/" separates, the volume's rules say the rest (a ":" is a
    // DOS name's own, "/" on HFS).
    if (!fDocument->validateFileName(newName, folder) || newName.find('/') != std::string::npos) {
        KVNAlerts::show(this, tr("The file name is invalid. Please try again."));
        return false;
    }
    const std::string newPath = slash == std::string::npos ? newName : path.substr(0, slash + 1) + newName;
    // Typing the stored name is no change; editing ends without a write to the volume.
    if (newName == node->fileName())
        return true;
    // A new spelling of the same name is not another file.
    if (fDocument->fileExistsAtPath(newPath) && FoldCase(newPath) != FoldCase(path)) {
        // The check compares paths with case folded: renaming "readme" to "README" passes although
        // the volume already finds that path, while the name of a different entry is refused.
        KVNAlerts::show(this, tr("The file already exists. Please try again."));
        return false;
    }
    std::optional<KVNError> error;
    if (!fDocument->changePath(path, newPath, &error)) {
        KVNAlerts::showError(this, error.value_or(KVNError::errorWithCode(DiskImgLib::kDIErrGeneric)),
                             tr("After dismissing this alert, press ESC to exit line editing."));
        return false;
    }
    // The volume may store the name in its own form.
    std::string stored = newName, shown = newName;
    // If the entry cannot be read back, the typed name serves as both the stored and the shown
    // one.
    if (std::shared_ptr<KVNTreeObject> made = fDocument->treeObjectAtPath(newPath)) {
        stored = made->fileName();
        shown = made->displayName();
    }
    const std::string storedPath = slash == std::string::npos ? stored : path.substr(0, slash + 1) + stored;
    // The node is changed in place and its row refreshed, with no tree change yet: the editor is
    // still open on this row, and the delegate goes on using it after this method returns.
    node->setFileName(stored);
    node->setDisplayName(shown);
    // A folder's path name carries a closing slash and a file's does not: "A/B/" against "A/B".
    node->setPathName(node->isLeaf() ? storedPath : storedPath + "/");
    fTreeModel->nodeChanged(node);
    fSearchStale = true;
    // Keep the folder sorted once the editor has gone.
    QTimer::singleShot(0, this, [this, storedPath]() {
        // An operation may have started between the rename and this call. The sorting is then
        // skipped, since the tree must not be replaced under it.
        if (isBusy())
            return;
        BeginTreeChange();
        KVNNodeList roots = fDocument->arrayOfRootObjects();
        KVNTreePaths::sortTree(roots);
        KVNTreePaths::fixLinksAndPaths(roots);
        fDocument->setArrayOfRootObjects(std::move(roots));
        EndTreeChange();
        // Sorting may have moved the row, so it is found by the stored path and selected again.
        if (KVNTreeObject* renamed = KVNTreePaths::nodeWithPath(fTreeModel->roots(), storedPath))
            SelectNodes({ renamed });
    });
    return true;
}

// Closes an editor open on the current row, if there is one, and gives the outline the focus.
// Escape leads here from both the rename editor and the outline itself.
void KVNWindowController::cancelOperation()
{
    if (QWidget* editor = fOutline->indexWidget(fOutline->currentIndex()))
        editor->close();
    fOutline->setFocus();
}

/* ---------------------------------------------------------------------------------------------- */
/* Double-click and search */

void KVNWindowController::handleDoubleClick(const QModelIndex&)
{
    // The clicked index is ignored and the selection is used. Files that qualify are copied to a
    // temporary folder on the host and opened from there; if none qualifies, the file viewer is
    // tried instead.
    KVNPathLists lists;
    for (const auto& node : SelectedNodes().nodes) {
        if (KVNOpensOnDoubleClick(node->isLeaf(), node->fileTypeText(), node->auxTypeText()))
            lists.add(KVNTreePaths::pathnameAtNode(node.get()), node->fileName());
    }
    if (lists.empty()) {
        showFileViewer();
        return;
    }
    if (Busy(KVNCommand::kCopyToHost))
        return;
    const QString folder = KVNHost::makeStagingFolder(KVNHost::StagingKind::kOpen);
    if (folder.isEmpty()) {
        KVNAlerts::show(this, tr("The files could not be opened."), tr("No temporary folder could be made."));
        return;
    }
    const std::string root = folder.toStdString();
    std::set<std::string> used;
    fLists.clear();
    for (size_t i = 0; i < lists.sources.size(); i++) {
        const std::string name = KVNTransferPlan::safeHostName(lists.destinations[i]);
        // Two files of the same name from different folders each get their own folder.
        std::string dest = root + "/" + name;
        // Three files named READ become root/READ, root/2/READ and root/3/READ. The host name
        // stays as it was, and no copy overwrites another.
        for (unsigned n = 2; used.count(dest) != 0; n++)
            dest = root + "/" + std::to_string(n) + "/" + name;
        used.insert(dest);
        fLists.add(lists.sources[i], dest);
    }
    BeginRun();
    doIterativeCopy(root);
    // The copies must be complete before they can be opened, so this waits for the queue to empty.
    KVNHost::waitForQueue(*fQueue);
    closeDocumentModal();
    ReportFailures(tr("Some files could not be opened"));
    for (size_t i = 0; i < fLists.sources.size(); i++) {
        std::optional<KVNError> error;
        std::optional<FileAttributes> attrs = fDocument->attributesOfItemAtPath(fLists.sources[i], &error);
        // A file whose copy failed has been reported above; it is passed over here, and the others
        // are still opened.
        if (!attrs || !QFileInfo::exists(QString::fromStdString(fLists.destinations[i])))
            continue;
        // A file without a type is treated as type 0. Text goes to the host's default application
        // and an archive to the archive application; another kind is not opened here.
        const KVNHostOpenKind kind = KVNHostOpenKindForFileType(attrs->fileTypes.value_or(0));
        const QString hostPath = QString::fromStdString(fLists.destinations[i]);
        if (kind == KVNHostOpenKind::kText)
            KVNHost::openFile(hostPath);
        else if (kind == KVNHostOpenKind::kArchive)
            KVNHost::openFile(hostPath, KVNHost::archiveApplication());
    }
}

// Runs for each change of the search text. Empty text goes back to the Files tab; other text
// filters the records and shows the results.
void KVNWindowController::handleSearchQuery(const QString& text)
{
    if (text.isEmpty()) {
        fTabView->setCurrentIndex(0);
        return;
    }
    // The volume is read again when the tree has changed since the last search. While an operation
    // runs, the old records are searched and the stale mark stays, so a later query catches up.
    if (fSearchStale && !isBusy()) {
        std::optional<std::vector<KVNTreeRecord>> entries = KVNDocumentStatus::readFileEntries(*fDocument);
        // If the entries cannot be read, the list is emptied rather than left showing files from
        // before the change.
        fSearchModel->setRecords(entries ? std::move(*entries) : std::vector<KVNTreeRecord>());
        fSearchStale = false;
    }
    // The text is matched literally anywhere in the name, without regard to case; "*" and "?" have
    // no special meaning.
    fArrayController->setFilterFixedString(text);
    fTabView->setCurrentIndex(1);
}

/* ---------------------------------------------------------------------------------------------- */
/* Catalog, printing, saving */

void KVNWindowController::printCatalog()
{
    // Reuses the catalog window while it exists, with a fresh listing. The pointer is a guarded
    // one, so it is null again after the window has been deleted and a new one is made.
    if (fCatalogWindow) {
        fCatalogWindow->setListing(catalog());
        fCatalogWindow->show();
        fCatalogWindow->raise();
        return;
    }
    fCatalogWindow = new CatalogWindowController(QString::fromStdString(fDocument->displayName()), this);
    addWindowController(fCatalogWindow);
    fCatalogWindow->show();
    fCatalogWindow->setListing(catalog());
}

void KVNWindowController::printDocument()
{
    // Printing goes through the catalog window, which is made first when there is none.
    if (!fCatalogWindow)
        printCatalog();
    fCatalogWindow->printDocumentWithSettings(true);
}

bool KVNWindowController::saveDocument()
{
    if (checkIfBusy())
        return false;
    std::optional<KVNError> error;
    // Saves to the document's present location; no format name is passed because the container
    // stays the same.
    return fDocument->saveToURL(fDocument->fileURL(), "", KVNDocument::kSaveOperation, &error);
}

namespace {

// Holds the replacement for the Save As dialog. It starts empty, which makes saveDocumentAs use
// the real dialog.
KVNWindowController::SaveAsChooser& SaveAsChooserHook()
{
    static KVNWindowController::SaveAsChooser chooser;
    return chooser;
}

std::optional<KVNWindowController::SaveAsAnswer> RunSaveAsDialog(QWidget* parent, const QStringList& filters,
                                                                   int selectedFilter, const QString& suggestedPath)
{
    QFileDialog dialog(parent, QObject::tr("Save As"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters(filters);
    dialog.selectNameFilter(filters.value(selectedFilter));
    dialog.selectFile(suggestedPath);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    // The filter is returned as its position in the list. indexOf gives -1 for a filter it does
    // not find, and saveDocumentAs rejects that value before using it as an index.
    return KVNWindowController::SaveAsAnswer{ dialog.selectedFiles().front(),
                                              (int) filters.indexOf(dialog.selectedNameFilter()) };
}

}  // namespace

// Returns the chooser that was set before, so a caller can put it back afterwards; passing an
// empty one brings the dialog back.
KVNWindowController::SaveAsChooser KVNWindowController::setSaveAsChooser(SaveAsChooser chooser)
{
    SaveAsChooser old = std::move(SaveAsChooserHook());
    SaveAsChooserHook() = std::move(chooser);
    return old;
}

bool KVNWindowController::saveDocumentAs()
{
    // Chooses a container and path, asks about overwriting, saves, and then refreshes what depends
    // on the file. Each return before the save leaves the document and the window as they were.
    if (checkIfBusy())
        return false;
    DiskImgLib::DiskImg* img = fDocument->diskImg();
    if (img == nullptr)
        return false;
    const std::vector<KVNSaveAsChoice> choices = KVNSaveAsChoices(*img);
    if (choices.empty()) {
        KVNAlerts::show(this, tr("The image cannot be saved in another container."),
                        tr("No container this program writes can hold its volume."));
        return false;
    }
    // The suggestion: a copy beside the file, in the container it is in now when that is offered.
    QStringList filters;
    int selected = -1;
    const QFileInfo current(QString::fromStdString(fDocument->fileURL()));
    for (size_t i = 0; i < choices.size(); i++) {
        filters << QString::fromStdString(choices[i].filter);
        // The first choice offering the file's extension is preselected. If choice 0 offers "x"
        // and choice 1 offers "y" and "z", the file "disk.Z" selects 1, since case is ignored.
        // With no match the first choice is used.
        for (const std::string& ext : choices[i].extensions) {
            if (current.suffix().compare(QString::fromStdString(ext), Qt::CaseInsensitive) == 0 && selected < 0)
                selected = (int) i;
        }
    }
    if (selected < 0)
        selected = 0;
    const KVNSaveAsChoice& suggestedChoice = choices[selected];
    const std::string suggestedExt =
        suggestedChoice.extensions.empty() ? suggestedChoice.formatName : suggestedChoice.extensions.front();
    // Builds a name in the same folder from all but the last extension: "a.b.x" with the suggested
    // extension "y" becomes "a.b copy.y".
    const QString suggested = current.absoluteDir().filePath(
        tr("%1 copy.%2").arg(current.completeBaseName(), QString::fromStdString(suggestedExt)));

    const SaveAsChooser& hook = SaveAsChooserHook();
    const std::optional<SaveAsAnswer> answer =
        hook ? hook(this, filters, selected, suggested) : RunSaveAsDialog(this, filters, selected, suggested);
    // The filter index is used to pick from the choices below, so a value outside them is treated
    // like a cancelled dialog.
    if (!answer || answer->path.isEmpty() || answer->filterIndex < 0 || answer->filterIndex >= (int) choices.size())
        return false;
    const auto [path, formatName] = KVNSaveAsTarget(answer->path.toStdString(), choices[answer->filterIndex]);
    // The dialog asked about the name typed; an extension added here may name another existing file.
    if (QString::fromStdString(path) != answer->path && QFileInfo::exists(QString::fromStdString(path))) {
        KVNAlert alert;
        alert.title = tr("\"%1\" already exists. Do you want to replace it?").arg(QFileInfo(QString::fromStdString(path)).fileName());
        alert.message = tr("Replacing it overwrites its contents.");
        alert.buttons = { tr("Cancel"), tr("Replace") };
        alert.warning = true;
        // Buttons count from 0, so 1 is Replace; another answer gives up the save.
        if (KVNAlerts::run(this, alert).button != 1)
            return false;
    }
    // Replacing an image another window has open would leave two writers of one file.
    const QString canonical = QFileInfo(QString::fromStdString(path)).canonicalFilePath();
    // The canonical path resolves links and relative parts, so two spellings of one file compare
    // equal. It is empty when the file does not exist, and then there is nothing to compare. This
    // window is left out of the search, as saving over its own file is not a conflict with another
    // window.
    if (KVNDocumentController* dc = KVNDocumentController::sharedDocumentController(); dc != nullptr && !canonical.isEmpty()) {
        for (KVNWindowController* other : dc->documents()) {
            if (other != this &&
                QFileInfo(QString::fromStdString(other->document()->fileURL())).canonicalFilePath() == canonical) {
                KVNAlerts::show(this, tr("The image could not be saved as \"%1\".").arg(QFileInfo(canonical).fileName()),
                                tr("That image is open in another window; close it first."));
                return false;
            }
        }
    }
    std::optional<KVNError> error;
    // The save runs inside a tree change, so that a tree the document replaces on the way is
    // picked up by the outline, with its expanded folders and selection restored by path.
    BeginTreeChange();
    bool saved = fDocument->saveToURL(path, formatName, KVNDocument::kSaveAsOperation, &error);
    // Data the new container cannot keep is the one error that gets a second attempt, and that
    // needs the user's consent. Other errors fall through as a failed save.
    if (!saved && error && error->domain() == KVNAlertErrorDomain && error->code() == kKVNAlertSaveAsDropsDataError) {
        // The new container cannot hold everything: the user decides.
        KVNAlert alert;
        alert.title = QString::fromStdString(error->localizedDescription());
        alert.message = QString::fromStdString(error->alertMessage() + " " + error->localizedRecoverySuggestion());
        alert.buttons = { tr("Cancel"), tr("Save Anyway") };
        alert.warning = true;
        if (KVNAlerts::run(this, alert).button == 1)
            saved = fDocument->saveAsDroppingWhatCannotBeKept(path, formatName, &error);
    }
    // Reached after success, failure and a declined second attempt alike, because the pending view
    // state has to be taken off the stack.
    EndTreeChange();
    if (!saved)
        return false;
    // Worked out again for the new file, since the banner's reasons below are built from it.
    fOpenedForReadingOnly = !QFileInfo(QString::fromStdString(path)).isWritable();
    // The catalog window is named after the old file; the next Show Catalog makes one for the new.
    delete fCatalogWindow.data();
    setWindowTitle(windowTitleForDocumentDisplayName());
    ShowReadOnlyBanner();
    updateStatusBar();
    validateMenuItems();
    return true;
}

/* ---------------------------------------------------------------------------------------------- */
/* Progress */

bool KVNWindowController::needsToRebuiltTree() const
{
    // Read here on the main thread and set on an operation's thread, hence the atomic load.
    return fNotes->needsToRebuiltTree.load();
}

void KVNWindowController::enqueue(std::shared_ptr<FileOperation> operation, OpKind kind)
{
    {
        // The operation is registered before it is queued. It can start and send a note at once,
        // and OnNote ignores a note from an operation it does not find here.
        std::lock_guard<std::mutex> lock(fNotes->lock);
        fNotes->ownOps[operation.get()] = kind;
    }
    // Keeps the operation alive after the queue has let go of it, so that ReportFailures can read
    // its failures.
    fRunOps.push_back(operation);
    fQueue->addOperation(operation);
}

// Forgets the previous run before new operations are queued. The kinds are keyed by the
// operation's address, so an old entry left behind could be taken for a new operation at the same
// address.
void KVNWindowController::BeginRun()
{
    fLastFailures.clear();
    fRunOps.clear();
    {
        std::lock_guard<std::mutex> lock(fNotes->lock);
        fNotes->ownOps.clear();
    }
    fAppModal->resetForRun();
}

// Gathers the failures of the run's operations and shows them in one alert, or shows nothing if
// there are none. At most 12 are listed: 15 failures give 12 lines and "and 3 more.", and exactly
// 12 give no extra line.
void KVNWindowController::ReportFailures(const QString& what)
{
    for (const auto& op : fRunOps) {
        for (const OperationFailure& f : op->failures())
            fLastFailures.push_back(f);
    }
    fRunOps.clear();
    if (fLastFailures.empty())
        return;
    QStringList lines;
    const size_t shown = std::min<size_t>(fLastFailures.size(), 12);
    for (size_t i = 0; i < shown; i++)
        lines << QStringLiteral("%1: %2").arg(QString::fromStdString(fLastFailures[i].path),
                                              QString::fromStdString(fLastFailures[i].reason));
    if (fLastFailures.size() > shown)
        lines << tr("and %n more.", nullptr, (int) (fLastFailures.size() - shown));
    KVNAlert alert;
    alert.warning = true;
    alert.title = what;
    alert.message = lines.join(QLatin1Char('\n'));
    KVNAlerts::run(this, alert);
}

void KVNWindowController::AfterChange(bool rebuilt)
{
    // The window has nothing unsaved: a change made in place is written out now.
    if (!rebuilt)
        fDocument->flush();
    fDocument->setEdited(false);
    updateStatusBar();
}

// Shows the progress window and blocks the caller in a nested event loop, which keeps the window
// painting and its buttons working. A timer looks every 5 milliseconds whether the queue is empty;
// the loop is skipped if it already is.
void KVNWindowController::monitorAppModal()
{
    fAppModal->show();
    fAppModal->raise();
    if (fQueue->operationCount() > 0) {
        QEventLoop loop;
        // Published so that the close, cancel and abort methods, called from within this loop, can
        // end it. It is reset before the loop object goes out of scope.
        fModalLoop = &loop;
        QTimer poll;
        poll.setInterval(5);
        connect(&poll, &QTimer::timeout, &loop, [this, &loop]() {
            if (fQueue->operationCount() == 0)
                loop.quit();
        });
        poll.start();
        loop.exec();
        fModalLoop = nullptr;
    }
    // Messages an operation posted just before it finished (an abort, the last progress) arrive now.
    KVNHost::deliverPendingCalls();
    fAppModal->hide();
}

// Ends a run for certain. After an abort the loop has returned while operations may still be
// queued; they are cancelled and waited for here, so the caller can change the tree without one
// working beside it.
void KVNWindowController::closeAppModal()
{
    if (fQueue->operationCount() > 0) {
        fQueue->cancelAllOperations();
        KVNHost::waitForQueue(*fQueue);
    }
    if (fModalLoop)
        fModalLoop->quit();
}

// The flag is set first, for DeleteNodes to read once the loop has returned. The queue is drained
// before the loop is told to quit, so monitorAppModal resumes with no operation left.
void KVNWindowController::cancelAppModal()
{
    fFileOperationsCancelled = true;
    fAppModal->didCancel();
    fQueue->cancelAllOperations();
    KVNHost::waitForQueue(*fQueue);
    if (fModalLoop)
        fModalLoop->quit();
}

// Differs from cancelling in that it neither cancels the queue nor waits for it: it just ends the
// loop, and closeAppModal, which the caller runs next, does the rest.
void KVNWindowController::abortAppModal()
{
    fFileOperationsCancelled = true;
    if (fModalLoop)
        fModalLoop->exit(1);
}

void KVNWindowController::showDocumentModal()
{
    // Reset before it is shown, so that the window does not open with the previous run's state.
    fDocModal->resetForRun();
    fDocModal->show();
    fDocModal->raise();
}

// May be called from an operation's thread, in which case it posts itself to the main thread. The
// posted call holds the shared state and checks that the window is still alive.
void KVNWindowController::closeDocumentModal()
{
    if (!MainThread::IsMainThread()) {
        std::shared_ptr<NoteState> state = fNotes;
        MainThread::Post([state]() {
            if (state->alive)
                state->window->closeDocumentModal();
        });
        return;
    }
    fDocModal->hide();
}

void KVNWindowController::showPasteWindow()
{
    fPasteWindow->show();
    fPasteWindow->raise();
}

// Follows the same pattern as closeDocumentModal: off the main thread it reposts itself, guarded
// by the alive flag.
void KVNWindowController::closePasteWindow()
{
    if (!MainThread::IsMainThread()) {
        std::shared_ptr<NoteState> state = fNotes;
        MainThread::Post([state]() {
            if (state->alive)
                state->window->closePasteWindow();
        });
        return;
    }
    fPasteWindow->hide();
}

void KVNWindowController::OnNote(const std::shared_ptr<NoteState>& state, const std::string& name, const void* object)
{
    // On the operation's thread: set a flag, or hand the work to the main thread.
    if (name == kFileErrorsOperationsNote) {
        // The flag is atomic, so it is set without the lock and without waiting for the main
        // thread.
        state->needsToRebuiltTree = true;
        return;
    }
    OpKind kind;
    {
        // The map is cleared and filled on the main thread, so it is read under the lock. The kind
        // is copied out so that the lock is not held while the call is posted. An operation not
        // listed was not started by this window's current run, and its note is ignored.
        std::lock_guard<std::mutex> lock(state->lock);
        auto it = state->ownOps.find(object);
        if (it == state->ownOps.end())
            return;
        kind = it->second;
    }
    // The window is reached on the main thread and after the alive check. The destructor clears
    // that flag, so a note that arrives late does nothing.
    MainThread::Post([state, name, kind]() {
        if (state->alive)
            state->window->NoteArrived(name, kind);
    });
}

void KVNWindowController::NoteArrived(const std::string& name, OpKind kind)
{
    // Hides the progress window that belongs to the kind of operation. Deletes need nothing here,
    // since monitorAppModal watches the queue and hides its own window.
    if (name == kCancelledOperationsNote) {
        if (kind == OpKind::kExport || kind == OpKind::kImport)
            closeDocumentModal();
    } else if (name == kFinishedOperationsNote) {
        if (kind == OpKind::kExport || kind == OpKind::kImport)
            closeDocumentModal();
        else if (kind == OpKind::kPaste)
            closePasteWindow();
    }
}

/* ---------------------------------------------------------------------------------------------- */
/* Window events */

void KVNWindowController::closeEvent(QCloseEvent* event)
{
    // A close event after the first accepted one passes straight through, so the flush and the
    // closing of the other windows are done once.
    if (fClosing) {
        event->accept();
        return;
    }
    // An operation still running refuses the close, with an alert, instead of being cut off.
    if (checkIfBusy()) {
        event->ignore();
        return;
    }
    fQueue->cancelAllOperations();
    KVNHost::waitForQueue(*fQueue);
    // Information and catalog windows refer back to this one, so they are closed before it goes.
    for (QWidget* w : windowControllers())
        w->close();
    // Changes are written out before the event is accepted, because acceptance leads to the
    // window's deletion.
    fDocument->flush();
    fClosing = true;
    event->accept();
}

void KVNWindowController::changeEvent(QEvent* event)
{
    // The event arrives on losing activation as well; the test makes the window report itself as
    // current when it gains it.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) {
        if (KVNDocumentController* dc = KVNDocumentController::sharedDocumentController())
            dc->setCurrentWindow(this);
    }
    QMainWindow::changeEvent(event);
}

// A null source means that the drag comes from another application. Entries dragged within this
// one are not images to open and are not accepted here.
void KVNWindowController::dragEnterEvent(QDragEnterEvent* event)
{
    // Outside the outline, files are images to open.
    if (event->source() == nullptr && event->mimeData()->hasUrls())
        event->acceptProposedAction();
}

void KVNWindowController::dropEvent(QDropEvent* event)
{
    const QList<QUrl> urls = event->mimeData()->urls();
    event->acceptProposedAction();
    // The URLs are copied into the lambda because the event is gone by the time it runs. Opening
    // is put off until the drop has returned, as an image can bring up alerts.
    QTimer::singleShot(0, this, [this, urls]() { openDroppedImages(urls); });
}

void KVNWindowController::openDroppedImages(const QList<QUrl>& urls)
{
    // Each local file is opened in turn; URLs that do not name a local file are skipped.
    for (const QUrl& url : urls) {
        if (url.isLocalFile())
            KVNDocumentController::sharedDocumentController()->openDocumentWithContentsOfURL(url.toLocalFile(), this);
    }
}
