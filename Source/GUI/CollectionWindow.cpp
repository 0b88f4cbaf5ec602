/*
 * CollectionWindow.cpp: the collection search window.
 */
#include "CollectionWindow.h"

#include "FileTypeConverter.h"
#include "KVNDocumentController.h"
#include "KVNTreeModel.h"
#include "KVNTreePaths.h"
#include "KVNWindowController.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>
#include <QVBoxLayout>

using korvane::CollectionIndex;
using korvane::SearchHit;
using korvane::SearchQuery;

// Searches a catalog database by name, type and size, and opens the image that holds a chosen
// entry. setDatabase opens the index, search turns the fields into a query and keeps the result in
// fHits, ShowHits fills the table from it, and openSelected goes from a table row back to its hit.
// Rows refer to hits by their position in fHits, so each change of fHits must be followed by
// ShowHits. The path of the last database opened is kept in the settings under this key, and the
// constructor opens it again.
const char* const CollectionWindow::kDatabaseKey = "KVNCollectionDatabaseKey";

namespace {

// A search that matches most of a large collection shows this many rows and says so.
constexpr size_t kMaxRows = 5000;

// The function-local static is created on first use, so the hook does not depend on the order in
// which static objects are initialised. Returning a reference lets setDatabaseChooser replace it
// in place.
CollectionWindow::DatabaseChooser& ChooserHook()
{
    static CollectionWindow::DatabaseChooser chooser;
    return chooser;
}

}  // namespace

// Returns the previous chooser so that a caller can put it back afterwards. An empty chooser
// brings back the file dialog.
CollectionWindow::DatabaseChooser CollectionWindow::setDatabaseChooser(DatabaseChooser chooser)
{
    DatabaseChooser old = std::move(ChooserHook());
    ChooserHook() = std::move(chooser);
    return old;
}

CollectionWindow::CollectionWindow(QWidget* parent) : QWidget(parent, Qt::Window)
{
    setWindowTitle(tr("Collection"));
    setObjectName(QStringLiteral("collectionWindow"));
    auto* layout = new QVBoxLayout(this);

    auto* form = new QFormLayout();
    auto* dbRow = new QHBoxLayout();
    fDatabaseField = new QLineEdit(this);
    fDatabaseField->setReadOnly(true);
    fDatabaseField->setPlaceholderText(tr("A catalog made with korvane index"));
    auto* choose = new QPushButton(tr("Choose..."), this);
    choose->setObjectName(QStringLiteral("collectionChoose"));
    dbRow->addWidget(fDatabaseField, 1);
    dbRow->addWidget(choose);
    form->addRow(tr("Database:"), dbRow);

    fNames = new QLineEdit(this);
    fNames->setObjectName(QStringLiteral("collectionNames"));
    fNames->setPlaceholderText(tr("File names, such as *.TXT HELLO (any may match)"));
    form->addRow(tr("Names:"), fNames);

    auto* filterRow = new QHBoxLayout();
    fType = new QComboBox(this);
    fType->addItem(tr("Any type"));
    // Type t sits at index t + 1, after "Any type", and carries its number as item data, which
    // search() reads. The number is padded to two hex digits, so 4 ends in "($04)" and 255 in
    // "($FF)".
    for (uint32_t t = 0; t < 256; t++)
        fType->addItem(QStringLiteral("%1 ($%2)")
                           .arg(QString::fromStdString(FileTypeConverter::stringWithFileType(t)).trimmed())
                           .arg(t, 2, 16, QLatin1Char('0'))
                           .toUpper(),
                       t);
    fMinSize = new QLineEdit(this);
    fMinSize->setPlaceholderText(tr("at least (4k)"));
    fMaxSize = new QLineEdit(this);
    fMaxSize->setPlaceholderText(tr("at most (1m)"));
    filterRow->addWidget(fType);
    filterRow->addWidget(new QLabel(tr("Size:"), this));
    filterRow->addWidget(fMinSize);
    filterRow->addWidget(fMaxSize);
    auto* searchButton = new QPushButton(tr("Search"), this);
    searchButton->setDefault(true);
    filterRow->addWidget(searchButton);
    form->addRow(tr("Type:"), filterRow);
    layout->addLayout(form);

    fTable = new QTableWidget(0, kColumnCount, this);
    fTable->setHorizontalHeaderLabels({ tr("Image"), tr("Path"), tr("Type"), tr("Size") });
    fTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    fTable->setSelectionMode(QAbstractItemView::SingleSelection);
    fTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    fTable->verticalHeader()->hide();
    // Set before sorting is ever switched on: setSortingEnabled(true) sorts at once by the column
    // the indicator names, so the first results appear ordered by image.
    fTable->horizontalHeader()->setSortIndicator(kColumnImage, Qt::AscendingOrder);
    fTable->horizontalHeader()->setSectionResizeMode(kColumnImage, QHeaderView::Stretch);
    fTable->horizontalHeader()->setSectionResizeMode(kColumnPath, QHeaderView::Stretch);
    layout->addWidget(fTable, 1);

    auto* bottom = new QHBoxLayout();
    fStatus = new QLabel(this);
    fStatus->setWordWrap(true);
    fOpen = new QPushButton(tr("Open"), this);
    fOpen->setEnabled(false);
    bottom->addWidget(fStatus, 1);
    bottom->addWidget(fOpen);
    layout->addLayout(bottom);

    connect(choose, &QPushButton::clicked, this, [this]() { ChooseDatabase(); });
    connect(searchButton, &QPushButton::clicked, this, [this]() { search(); });
    // Return in a text field has to be connected by hand, since this is a plain QWidget without
    // the default button handling of QDialog.
    for (QLineEdit* field : { fNames, fMinSize, fMaxSize })
        connect(field, &QLineEdit::returnPressed, this, [this]() { search(); });
    connect(fOpen, &QPushButton::clicked, this, [this]() { openSelected(); });
    connect(fTable, &QTableWidget::cellDoubleClicked, this, [this](int, int) { openSelected(); });
    connect(fTable, &QTableWidget::itemSelectionChanged, this,
            [this]() { fOpen->setEnabled(!fTable->selectedItems().isEmpty()); });

    // Comes after all widgets are built, because setDatabase writes to the field, the table and
    // the status line. If the remembered database no longer opens, the reason is shown there.
    const QString remembered = QSettings().value(QString::fromLatin1(kDatabaseKey)).toString();
    if (!remembered.isEmpty())
        setDatabase(remembered);
    else
        fStatus->setText(tr("Choose a catalog database made with korvane index."));
    resize(820, 520);
}

CollectionWindow::~CollectionWindow() = default;

QString CollectionWindow::database() const
{
    return fDatabasePath;
}

void CollectionWindow::Fail(const QString& reason)
{
    fStatus->setText(reason);
}

// The new index is opened into a local variable first, so a failure leaves the previous index,
// path and results in use and only changes the status line. The path is remembered in the settings
// only after a successful open.
bool CollectionWindow::setDatabase(const QString& path)
{
    std::string error;
    std::unique_ptr<CollectionIndex> index = CollectionIndex::Open(path.toStdString(), false, &error);
    if (!index) {
        Fail(tr("%1: %2 (make it with korvane index DIR --db FILE)").arg(path, QString::fromStdString(error)));
        return false;
    }
    fIndex = std::move(index);
    fDatabasePath = path;
    fDatabaseField->setText(path);
    QSettings().setValue(QString::fromLatin1(kDatabaseKey), path);
    size_t images = 0, entries = 0, failed = 0;
    if (fIndex->Counts(&images, &entries, &failed, &error))
        fStatus->setText(tr("%1 images, %2 entries in the catalog.").arg(images).arg(entries));
    // The old hits came from the previous database. ShowHits does not touch the status line, so
    // the counts just written stay visible.
    fHits.clear();
    ShowHits();
    return true;
}

void CollectionWindow::ChooseDatabase()
{
    const DatabaseChooser& hook = ChooserHook();
    const QString path = hook ? hook(this, fDatabasePath)
                              : QFileDialog::getOpenFileName(this, tr("Choose a Catalog Database"),
                                                             QFileInfo(fDatabasePath).absolutePath(),
                                                             tr("Catalog databases (*.db *.sqlite *.sqlite3);;All files (*)"));
    if (!path.isEmpty())
        setDatabase(path);
}

// Reads all fields before asking the index. A bad size or a failed search returns false with a
// reason in the status line, and the earlier results stay in the table.
bool CollectionWindow::search()
{
    if (!fIndex) {
        Fail(tr("Choose a catalog database first."));
        return false;
    }
    SearchQuery query;
    // Spaces separate the patterns and empty parts are dropped, so "*.TXT  HELLO" with two spaces
    // gives two patterns and a blank field gives none.
    for (const QString& glob : fNames->text().split(QLatin1Char(' '), Qt::SkipEmptyParts))
        query.nameGlobs.push_back(glob.toStdString());
    // Index 0 is "Any type" and leaves the query's type unset. For the others the type comes from
    // the item data, not the index: index 5 stands for type 4.
    if (fType->currentIndex() > 0)
        query.fileType = fType->currentData().toUInt();
    // Pairs each field with its place in the query so that both go through the same parsing. A
    // blank field is passed over and its limit stays unset.
    struct SizeField {
        QLineEdit* field;
        std::optional<uint64_t>* target;
        const char* what;
    } sizes[] = { { fMinSize, &query.minSize, "least" }, { fMaxSize, &query.maxSize, "most" } };
    for (const SizeField& s : sizes) {
        const std::string text = s.field->text().trimmed().toStdString();
        if (text.empty())
            continue;
        uint64_t value = 0;
        if (!korvane::ParseSizeText(text, &value)) {
            Fail(tr("\"%1\" is not a size (such as 512, 4k or 1m) for the files' data at %2.")
                     .arg(QString::fromStdString(text), QString::fromLatin1(s.what)));
            return false;
        }
        *s.target = value;
    }
    // Asks for one hit more than is shown, to tell a full table from a cut one. With 5001 hits
    // returned, the last is dropped and the status says there are others; with exactly 5000 all
    // are shown and counted as found.
    query.limit = kMaxRows + 1;
    std::vector<SearchHit> hits;
    std::string error;
    if (!fIndex->Search(query, &hits, &error)) {
        Fail(tr("%1: %2").arg(fDatabasePath, QString::fromStdString(error)));
        return false;
    }
    const bool more = hits.size() > kMaxRows;
    if (more)
        hits.resize(kMaxRows);
    fHits = std::move(hits);
    ShowHits();
    if (more)
        fStatus->setText(tr("The first %1 entries found; narrow the search to see the others.").arg(kMaxRows));
    else
        fStatus->setText(fHits.size() == 1 ? tr("1 entry found.") : tr("%1 entries found.").arg(fHits.size()));
    return true;
}

void CollectionWindow::ShowHits()
{
    // With sorting on, setItem could move a row as soon as its sort column is filled, and the
    // remaining cells would land in another row. Sorting is therefore off until all rows are
    // complete.
    fTable->setSortingEnabled(false);
    fTable->clearContents();
    fTable->setRowCount((int) fHits.size());
    for (size_t i = 0; i < fHits.size(); i++) {
        const SearchHit& h = fHits[i];
        auto* image = new QTableWidgetItem(QString::fromStdString(h.image));
        image->setData(Qt::UserRole, (qulonglong) i);  // the hit, whatever order the rows are sorted in
        fTable->setItem((int) i, kColumnImage, image);
        fTable->setItem((int) i, kColumnPath, new QTableWidgetItem(QString::fromStdString(h.path)));
        fTable->setItem((int) i, kColumnType,
                        new QTableWidgetItem(QString::fromStdString(FileTypeConverter::stringWithFileType(h.fileType))));
        auto* size = new QTableWidgetItem();
        // Stored as a number, not text, so that the column sorts by value: 900 comes before 1000,
        // while as text "1000" would come first.
        size->setData(Qt::DisplayRole, (qulonglong) h.dataLength);
        size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        fTable->setItem((int) i, kColumnSize, size);
    }
    fTable->setSortingEnabled(true);
    fOpen->setEnabled(!fTable->selectedItems().isEmpty());
}

KVNWindowController* CollectionWindow::openSelected()
{
    const QList<QTableWidgetItem*> selected = fTable->selectedItems();
    if (selected.isEmpty())
        return nullptr;
    // The selected cell may be in any column, but only the image cell carries the position in
    // fHits. The row number will not do, since after sorting the top row may be hit 7.
    const QTableWidgetItem* imageItem = fTable->item(selected.front()->row(), kColumnImage);
    const size_t which = imageItem->data(Qt::UserRole).toULongLong();
    if (which >= fHits.size())
        return nullptr;
    const SearchHit& hit = fHits[which];
    KVNDocumentController* dc = KVNDocumentController::sharedDocumentController();
    if (dc == nullptr)
        return nullptr;
    KVNWindowController* window = dc->openDocumentWithContentsOfURL(QString::fromStdString(hit.image), this);
    if (window == nullptr)
        return nullptr;
    // The found entry is shown selected, its folders open.
    if (KVNTreeObject* node = KVNTreePaths::nodeWithPath(window->treeModel()->roots(), hit.path)) {
        const QModelIndex index = window->treeModel()->indexForNode(node);
        // Expands from the nearest folder up to the top level, where parent() gives an invalid
        // index. For an entry C in A/B that is B, then A. When the path is not found in the tree,
        // the window is still returned, with nothing selected by this method.
        for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent())
            window->kvOutlineView()->expand(parent);
        window->kvOutlineView()->setCurrentIndex(index);
        window->kvOutlineView()->scrollTo(index);
    }
    return window;
}
