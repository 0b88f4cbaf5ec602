/*
 * The main window as a person uses it: the outline against the image, the commands' enabling and
 * busy rules, new folders, renaming in place, deleting under the progress window, read-only and
 * unreadable images, the search tab, the catalog and its printing, and opening files by
 * double-click.
 */
#include "GUITestSupport.h"
#include "../Partitions/PartitionBuilders.h"

#include "AppDelegate.h"
#include "CatalogWindowController.h"
#include "EntriesMimeData.h"
#include "HostServices.h"
#include "KVNDocumentController.h"
#include "KVNPropertyLogic.h"
#include "KVNTreeModel.h"
#include "KVNTreePaths.h"
#include "KVNWindowController.h"
#include "ProgressControllers.h"

#include <QAbstractItemModelTester>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QSortFilterProxyModel>
#include <QTabWidget>

#include <sys/stat.h>
#include <unistd.h>

using namespace guitest;
using DiskImgLib::DiskImg;

namespace {

// Parents come before their children so each path has a folder to go into. The top-level files are
// deliberately not in name order: README is listed before HELLO and PROG, yet the outline is
// expected to show HELLO, PROG, README. Other tests depend on the seven entries: the delete test
// counts the four that are DOCS and its contents, and the busy test expects a listing of exactly
// 7.
std::vector<Entry> SampleEntries()
{
    return {
        Dir("DOCS"),
        File("DOCS/CHAP1", "Chapter one\r"),
        Dir("DOCS/OLD"),
        File("DOCS/OLD/NOTE", "old note\r"),
        File("README", "Read me\r"),
        File("HELLO", "10 PRINT\r", 0xFC, 0x0801),
        File("PROG", std::string(300, '\x60'), 0x06, 0x2000),
    };
}

// The match is exact and case-sensitive. Folders in an image listing end in a slash, so "DOCS"
// would not find "DOCS/"; the callers here ask only about files.
bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

/* Puts back the Save As chooser a test replaced, when the test ends. */
struct ChooserRestore {
    // The chooser is shared by the whole class, not held per window, so one left in place would
    // answer for later tests too. Restoring it in the destructor also covers a failed QVERIFY,
    // which returns from the test early.
    KVNWindowController::SaveAsChooser old;
    ~ChooserRestore() { KVNWindowController::setSaveAsChooser(std::move(old)); }
};

}  // namespace

// QtTest runs each private slot as a test of its own, with init() before it and cleanup() after
// it. A failed QVERIFY or QCOMPARE returns from the slot at once, so anything that must be undone
// belongs in a destructor or in cleanup(). Many tests check a change twice, once in the window's
// model and once by listing the image file from disk, because either could be right without the
// other.
class MainWindowTests : public QObject {
    Q_OBJECT

private:
    KVNWindowController* Open(const std::string& path)
    {
        return OpenWindow(path);
    }

    // Writes the image file and returns its path without opening a window. The default of 1600
    // blocks of 512 bytes makes an 800K volume, which the Save As test relies on when it expects
    // no 5.25-inch container to be offered.
    std::string NewImage(const char* name, uint32_t fs = DiskImg::kFormatProDOS, uint32_t blocks = 1600,
                         std::vector<Entry> entries = SampleEntries())
    {
        return NewImageFile(name, fs, blocks, entries);
    }

private slots:
    // A leftover clipboard would change the paste rules: one test expects Paste to be disabled
    // before anything is copied.
    void init() { QGuiApplication::clipboard()->clear(); }
    // Runs after failed tests too, so a window left open by one test cannot count as an open
    // document in the next.
    void cleanup() { CloseAllWindows(); }

    void outlineMatchesTheImage()
    {
        const std::string path = NewImage("WORK.po");
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        // The tester stays attached until the end of the test and rechecks the model's consistency
        // on its signals, so it also covers the rebuildTree() call below.
        QAbstractItemModelTester tester(w->treeModel(), QAbstractItemModelTester::FailureReportingMode::QtTest);

        // Two spaces stand for one level of depth. Entries are in name order within their folder,
        // not in the order they were created.
        const QStringList expected = { "DOCS", "  CHAP1", "  OLD", "    NOTE", "HELLO", "PROG", "README" };
        QCOMPARE(ModelListing(w->treeModel(), QModelIndex()), expected);
        // The listing of the window is the image's listing.
        const std::vector<std::string> image = ImageListing(path);
        // The same seven entries as whole paths; here a trailing slash marks a folder, where the
        // outline uses indentation.
        QCOMPARE(image, (std::vector<std::string>{ "DOCS/", "DOCS/CHAP1", "DOCS/OLD/", "DOCS/OLD/NOTE", "HELLO", "PROG",
                                                   "README" }));
        QCOMPARE(w->windowTitle(), QStringLiteral("WORK.po"));

        // Find() gives the index of the name cell; the other columns are reached as siblings in
        // the same row.
        const QModelIndex prog = Find(w, "PROG");
        QCOMPARE(prog.sibling(prog.row(), KVNTreeModel::kColumnType).data().toString(), QStringLiteral("BIN"));
        QCOMPARE(prog.sibling(prog.row(), KVNTreeModel::kColumnAux).data().toString(), QStringLiteral("$2000"));
        QCOMPARE(prog.sibling(prog.row(), KVNTreeModel::kColumnAccess).data().toString(), QStringLiteral("dn--wr"));
        // The expected text comes from the same formatter as the cell, so the test fixes the
        // moment, 1700000000 seconds after the Unix epoch, and not its wording.
        QCOMPARE(prog.sibling(prog.row(), KVNTreeModel::kColumnModified).data().toString(),
                 QString::fromStdString(KVNTreeObject::DateText(1700000000)));
        const QModelIndex docs = Find(w, "DOCS");
        QCOMPARE(docs.sibling(docs.row(), KVNTreeModel::kColumnType).data().toString(), QStringLiteral("DIR"));

        // Folders start collapsed; an expanded folder stays open when the tree is read again.
        QVERIFY(!w->kvOutlineView()->isExpanded(docs));
        w->kvOutlineView()->expandAll();
        w->rebuildTree();
        // The index is looked up again because a plain QModelIndex taken before the rebuild may no
        // longer be valid.
        QVERIFY(w->kvOutlineView()->isExpanded(Find(w, "DOCS/OLD")));
        QCOMPARE(ModelListing(w->treeModel(), QModelIndex()), expected);
        Select(w, { "DOCS/CHAP1" });
        Screenshot(w, QStringLiteral("main-window-expanded"));
    }

    void saveAsCopiesIntoTheChosenContainerAndTheWindowShowsTheCopy()
    {
        const std::string path = NewImage("WORK.po");
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        const QString dir = QFileInfo(QString::fromStdString(path)).absolutePath();
        // The choices depend on the open image, so the test looks containers up by name instead of
        // assuming positions.
        const std::vector<KVNSaveAsChoice> choices = KVNSaveAsChoices(*w->document()->diskImg());
        // Gives the position in choices, or -1 when the format is not offered. The same number
        // serves as the chooser's selected filter, since filters and choices are in the same
        // order.
        auto indexOf = [&choices](const char* format) {
            for (size_t i = 0; i < choices.size(); i++) {
                if (choices[i].formatName == format)
                    return (int) i;
            }
            return -1;
        };
        QVERIFY(indexOf("2mg") >= 0);
        QCOMPARE(indexOf("nib"), -1);  // an 800K volume has no 5.25-inch container

        struct Asked {
            QStringList filters;
            int selected = -1;
            QString suggested;
        } asked;
        // Empty means the user cancelled. The chooser below captures this by reference, so
        // assigning a new value decides what the next trigger() is answered with.
        std::optional<KVNWindowController::SaveAsAnswer> answer;
        // The replacement records what the window asked for and returns at once, so no real dialog
        // waits for input.
        auto previous = KVNWindowController::setSaveAsChooser(
            [&](QWidget*, const QStringList& filters, int selected, const QString& suggested) {
                asked = { filters, selected, suggested };
                return answer;
            });
        // Declared after asked and answer, so it is destroyed before them, and the lambda that
        // refers to them is uninstalled while they still exist.
        const ChooserRestore restore{ std::move(previous) };
        AlertRecorder alerts;
        QAction* saveAs = w->findChild<QAction*>(QStringLiteral("saveAsAction"));
        QVERIFY(saveAs != nullptr);

        // Cancelled: nothing changes.
        saveAs->trigger();
        // One filter per choice, in the same order; the index that comes back in an answer means
        // nothing otherwise.
        QCOMPARE(asked.filters.size(), (qsizetype) choices.size());
        for (size_t i = 0; i < choices.size(); i++)
            QCOMPARE(asked.filters[(qsizetype) i], QString::fromStdString(choices[i].filter));
        // The image's present container is preselected, and the suggested name sits beside the
        // original with " copy" before the extension.
        QCOMPARE(asked.selected, indexOf("po"));
        QCOMPARE(asked.suggested, dir + QStringLiteral("/WORK copy.po"));
        QCOMPARE(w->windowTitle(), QStringLiteral("WORK.po"));

        // A container that cannot hold the volume, typed by hand: refused with the reason.
        answer = KVNWindowController::SaveAsAnswer{ dir + QStringLiteral("/COPY.nib"), indexOf("2mg") };
        // The typed extension wins over the selected filter: the answer says 2mg but the name ends
        // in .nib, and it is the nib container that gets refused. The document must stay on its
        // old path and no partial file may remain.
        saveAs->trigger();
        QCOMPARE(alerts.seen().size(), size_t(1));
        QVERIFY2(alerts.seen()[0].title.contains(QStringLiteral("COPY.nib")), qPrintable(alerts.seen()[0].title));
        QVERIFY2(alerts.seen()[0].message.contains(QStringLiteral("5.25-inch")), qPrintable(alerts.seen()[0].message));
        QCOMPARE(w->document()->fileURL(), path);
        QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/COPY.nib")));

        // An image open in another window is not replaced under it.
        const std::string other = NewImage("OTHER.po");
        // Taken before the attempt, so the later comparison shows that the refused save left the
        // other file's contents alone.
        const std::vector<std::string> otherListing = ImageListing(other);
        KVNWindowController* second = Open(other);
        QVERIFY(second != nullptr && second != w);
        answer = KVNWindowController::SaveAsAnswer{ QString::fromStdString(other), indexOf("po") };
        saveAs->trigger();
        // The recorder accumulates, so the count goes from 1 to 2 and the new alert is at index 1.
        QCOMPARE(alerts.seen().size(), size_t(2));
        QVERIFY2(alerts.seen()[1].message.contains(QStringLiteral("open in another window")),
                 qPrintable(alerts.seen()[1].message));
        QCOMPARE(w->document()->fileURL(), path);
        QCOMPARE(ImageListing(other), otherListing);
        // Closing the second window and clearing the alerts gives the successful save a fresh
        // start; the check for no alerts further down then covers only what follows.
        second->close();
        alerts.clear();

        // A name without an extension takes the chosen container's.
        w->kvOutlineView()->expandAll();
        // The catalog is opened under the old name first, so that the later title check covers an
        // existing catalog window being brought up to date with the renamed document.
        w->printCatalog();
        QVERIFY(w->catalogWindowController()->windowTitle().contains(QStringLiteral("WORK.po")));
        // COPY has no extension, so the 2mg choice supplies it and the file becomes COPY.2mg.
        answer = KVNWindowController::SaveAsAnswer{ dir + QStringLiteral("/COPY"), indexOf("2mg") };
        saveAs->trigger();
        const std::string copy = (dir + QStringLiteral("/COPY.2mg")).toStdString();
        QCOMPARE(w->document()->fileURL(), copy);
        QCOMPARE(w->windowTitle(), QStringLiteral("COPY.2mg"));
        QCOMPARE(ImageListing(copy), ImageListing(path));
        QCOMPARE(ModelListing(w->treeModel(), QModelIndex()),
                 QStringList({ "DOCS", "  CHAP1", "  OLD", "    NOTE", "HELLO", "PROG", "README" }));
        // The window has moved to another file, but the folders expanded before the save must
        // still be open.
        QVERIFY(w->kvOutlineView()->isExpanded(Find(w, "DOCS/OLD")));
        w->printCatalog();
        QCOMPARE(w->catalogWindowController()->windowTitle(), QStringLiteral("Catalog of COPY.2mg"));
        // The first four bytes show that the container itself was converted. A raw image merely
        // renamed to .2mg would pass the listing checks but not this one.
        QFile f(QString::fromStdString(copy));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.read(4), QByteArray("2IMG"));
        QVERIFY(alerts.seen().empty());

        // The window now changes the copy, not the original.
        Select(w, { "README" });
        w->deleteSelection();
        // Deletion runs on the window's operation queue, so the test waits for the queue to drain
        // before it reads either file.
        KVNHost::waitForQueue(w->kvOperationQueue());
        QVERIFY(!Contains(ImageListing(copy), "README"));
        QVERIFY(Contains(ImageListing(path), "README"));
    }

    void saveAsThatWouldDropDataAsksFirst()
    {
        // A 2IMG with a comment, which a raw image has no place for.
        const std::string work = NewImage("WORK.po");
        // Dropping three characters removes ".po", so WORK.po becomes WORK.2mg in the same folder.
        const std::string two = work.substr(0, work.size() - 3) + ".2mg";
        {
            // The inner scope ends the document's life before the file it wrote is edited by hand
            // below.
            KVNDocument doc;
            std::optional<KVNError> error;
            QVERIFY(doc.readFromURL(work, "", &error));
            QVERIFY(doc.saveToURL(two, "", KVNDocument::kSaveAsOperation, &error));
        }
        QFile f(QString::fromStdString(two));
        QVERIFY(f.open(QIODevice::ReadWrite));
        // The present end of the file is where the comment will be appended, so the size is taken
        // before anything is written. The file was just opened, so the read that follows starts at
        // byte 0.
        const qint64 offset = f.size();
        QByteArray header = f.read(0x28);
        // Patches two little-endian 32-bit fields of the 2IMG header: the comment's offset at 0x20
        // and its length at 0x24. For a file of 819264 bytes, 0xC8040, the offset is stored as 40
        // 80 0C 00; the length 6, for "Side A", as 06 00 00 00. Reading 0x28 bytes is just enough
        // to include both fields.
        for (int i = 0; i < 4; i++) {
            header[0x20 + i] = (char) (offset >> (8 * i));
            header[0x24 + i] = (char) (6 >> (8 * i));
        }
        f.seek(0);
        f.write(header);
        f.seek(offset);
        f.write("Side A");
        // Closing flushes the buffered writes, so the window opened next reads the patched header
        // and the comment.
        f.close();

        KVNWindowController* w = Open(two);
        QVERIFY(w != nullptr);
        const std::vector<KVNSaveAsChoice> choices = KVNSaveAsChoices(*w->document()->diskImg());
        int po = -1;
        for (size_t i = 0; i < choices.size(); i++) {
            if (choices[i].formatName == "po")
                po = (int) i;
        }
        QVERIFY(po >= 0);
        const QString raw = QFileInfo(QString::fromStdString(two)).absolutePath() + QStringLiteral("/RAW.po");
        // This chooser gives the same answer each time; only the reply to the alert differs
        // between the two attempts.
        auto previous = KVNWindowController::setSaveAsChooser([&](QWidget*, const QStringList&, int, const QString&) {
            return std::optional<KVNWindowController::SaveAsAnswer>(KVNWindowController::SaveAsAnswer{ raw, po });
        });
        const ChooserRestore restore{ std::move(previous) };
        AlertRecorder alerts;
        QAction* saveAs = w->findChild<QAction*>(QStringLiteral("saveAsAction"));
        QVERIFY(saveAs != nullptr);

        // Cancelled at the question: nothing written, the window stays on its file.
        alerts.answer(QStringLiteral("Cancel"));
        saveAs->trigger();
        QCOMPARE(alerts.seen().size(), size_t(1));
        // The question quotes the comment that would be lost, so the user can judge whether it
        // matters.
        QVERIFY2(alerts.seen()[0].message.contains(QStringLiteral("Side A")), qPrintable(alerts.seen()[0].message));
        QCOMPARE(alerts.seen()[0].buttons, (QStringList{ QStringLiteral("Cancel"), QStringLiteral("Save Anyway") }));
        QVERIFY(!QFileInfo::exists(raw));
        QCOMPARE(w->document()->fileURL(), two);

        // Saved anyway: the copy is written without the comment and the window shows it.
        alerts.answer(QStringLiteral("Save Anyway"));
        saveAs->trigger();
        // One question per attempt: the count includes the cancelled one above.
        QCOMPARE(alerts.seen().size(), size_t(2));
        QVERIFY(QFileInfo::exists(raw));
        QCOMPARE(w->document()->fileURL(), raw.toStdString());
        QCOMPARE(w->windowTitle(), QStringLiteral("RAW.po"));
    }

    void theOutlineShowsStoredNamesAndEditsTheirPathComponents()
    {
        // A slash separates folders in the paths used here, so a name that contains a slash is
        // carried with a colon in its place. The single file therefore sits at the top level and
        // is not inside a folder called Excel.
        const std::string path =
            NewImage("NAMES.hfs", DiskImg::kFormatMacHFS, 1600, { File("Excel:Word Plus", "text", 0x04, 0) });
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        // Lookup uses the path form with the colon. Only the display role turns it into the slash;
        // the editor and the tooltip keep the colon, so text taken from the editor can go back
        // into a path unchanged.
        const QModelIndex index = Find(w, "Excel:Word Plus");
        QVERIFY(index.isValid());
        QCOMPARE(index.data(Qt::DisplayRole).toString(), QStringLiteral("Excel/Word Plus"));
        QCOMPARE(index.data(Qt::EditRole).toString(), QStringLiteral("Excel:Word Plus"));
        QCOMPARE(index.data(Qt::ToolTipRole).toString(), QStringLiteral("Excel:Word Plus"));
    }

    void volumesInsideTheImageAreFolders()
    {
        // A dual-volume disk: each half is a folder of the outline, with its files inside.
        std::vector<uint8_t> disk;
        // Builds the whole disk in memory and reports failure through its return value. OTHER is
        // given before MORE in the second half, which lets the expected listing below show that
        // names are ordered inside a volume too.
        QCOMPARE(partbuild::MakeUNIDOS({ { "HELLO", 0x04, { 0xc8, 0xc9, 0x8d } } },
                                       { { "OTHER", 0x04, { 0xcf, 0x8d } }, { "MORE", 0x06, { 1, 2, 3, 4 } } }, &disk),
                 DiskImgLib::kDIErrNone);
        const QString dir = NewTempDir();
        const std::string path = (dir + QStringLiteral("/TWO.dsk")).toStdString();
        QVERIFY(partbuild::WriteHostFile(path, disk));
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        const QStringList expected = { "_DOS001", "  HELLO", "_DOS002", "  MORE", "  OTHER" };
        // Expanding is for the screenshot; the listing is read from the model, which does not
        // depend on what the view has open.
        w->kvOutlineView()->expandAll();
        QCOMPARE(ModelListing(w->treeModel(), QModelIndex()), expected);
        QVERIFY(!w->document()->isReadOnly());
        // The volume's folder name is the first component of the path, as for an ordinary folder.
        const QModelIndex more = Find(w, "_DOS002/MORE");
        QVERIFY(more.isValid());
        QCOMPARE(more.sibling(more.row(), KVNTreeModel::kColumnFileSystem).data().toString(), QStringLiteral("DOS 3.3"));
        // DOS keeps no dates: the cells stay empty rather than showing 1970.
        QCOMPARE(more.sibling(more.row(), KVNTreeModel::kColumnModified).data().toString(), QString());
        QCOMPARE(more.sibling(more.row(), KVNTreeModel::kColumnCreated).data().toString(), QString());
        Select(w, { "_DOS002/MORE" });
        Screenshot(w, QStringLiteral("main-window-dual-volume"));
    }

    void aPartitionTakesNewFoldersThroughItsFolder()
    {
        // A partition map around two ProDOS partitions: the map has no folders, the partitions do.
        std::vector<uint8_t> img;
        QCOMPARE(partbuild::MakeTwoProDOSPartitions({ { "README", 0x04, { 'h', 'i' } } }, &img),
                 DiskImgLib::kDIErrNone);
        const std::string path = (NewTempDir() + QStringLiteral("/PARTS.po")).toStdString();
        QVERIFY(partbuild::WriteHostFile(path, img));
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);

        // Right-clicking empty space with nothing selected aims the command at the image's root,
        // which here is the partition map.
        w->kvOutlineView()->selectionModel()->clearSelection();
        w->menuNeedsUpdate(QModelIndex());
        QVERIFY(!w->contextAction(kTagNewFolder)->isEnabled());
        // Enabling is worked out for the clicked index each time menuNeedsUpdate() is called, so
        // it has to be called again before the action's state is read or the action is triggered.
        w->menuNeedsUpdate(Find(w, "_FIRST"));
        QVERIFY(w->contextAction(kTagNewFolder)->isEnabled());
        w->contextAction(kTagNewFolder)->trigger();
        std::vector<std::string> listing = ImageListing(path);
        // Both sides are compared in upper case, because the test does not care in which case the
        // new folder's name is stored. The lambda takes an unsigned char since toupper() is
        // undefined for negative values.
        for (std::string& line : listing)
            std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return (char) toupper(c); });
        // The map's own entry shows as a placeholder volume; the empty partition shows too.
        QCOMPARE(listing, (std::vector<std::string>{ "_[APPLE_PARTITION_MAP]/", "_FIRST/", "_FIRST/README",
                                                     "_FIRST/UNTITLED1/", "_SECOND/" }));
        // Find() needs the exact name, so either spelling is accepted.
        QVERIFY(Find(w, "_FIRST/Untitled1").isValid() || Find(w, "_FIRST/UNTITLED1").isValid());
    }

    void commandsAreEnabledByTheClickAndTheSelection()
    {
        KVNWindowController* w = Open(NewImage("RULES.po"));
        QVERIFY(w != nullptr);
        w->kvOutlineView()->selectionModel()->clearSelection();
        // The main menu's states are recomputed only on request here. With nothing selected,
        // Create Directory stays enabled because the new folder can go into the root, while Copy,
        // Cut and Delete have nothing to act on.
        w->validateMenuItems();
        QVERIFY(!w->menuAction(KVNMenuAction::kCopy)->isEnabled());
        QVERIFY(!w->menuAction(KVNMenuAction::kDelete)->isEnabled());
        QVERIFY(w->menuAction(KVNMenuAction::kCreateDirectory)->isEnabled());
        QVERIFY(!w->menuAction(KVNMenuAction::kCut)->isEnabled());

        // Right-clicking one file.
        Select(w, { "README" });
        w->menuNeedsUpdate(Find(w, "README"));
        // The tag is the failure message, since a loop would otherwise not show which command
        // broke the rule.
        for (int tag : { kTagDelete, kTagGetInfo, kTagChangeFileTypes, kTagCut })
            QVERIFY2(w->contextAction(tag)->isEnabled(), qPrintable(QString::number(tag)));
        // A file cannot hold other entries, and init() emptied the clipboard, so neither New
        // Folder nor Paste has anything to work with.
        for (int tag : { kTagNewFolder, kTagPaste })
            QVERIFY2(!w->contextAction(tag)->isEnabled(), qPrintable(QString::number(tag)));
        w->outlineViewContextMenu()->adjustSize();
        Screenshot(w->outlineViewContextMenu(), QStringLiteral("context-menu-file"));
        w->outlineViewContextMenu()->hide();

        // With entries on the clipboard, a folder takes a paste.
        Select(w, { "PROG" });
        // The selection is the source and the clicked row is the target: PROG is copied, then the
        // menu is asked about DOCS while PROG is still selected.
        w->copy();
        QVERIFY(QGuiApplication::clipboard()->mimeData()->hasFormat(QString::fromLatin1(kKVNPboardType)));
        w->menuNeedsUpdate(Find(w, "DOCS"));
        QVERIFY(w->contextAction(kTagPaste)->isEnabled());
        QVERIFY(w->contextAction(kTagNewFolder)->isEnabled());

        // Empty space on a volume without folders.
        KVNWindowController* dos = Open(NewImage("FLAT.do", DiskImg::kFormatDOS33, 280, { File("HELLO", "x") }));
        QVERIFY(dos != nullptr);
        dos->menuNeedsUpdate(QModelIndex());
        for (int tag : { kTagNewFolder, kTagDelete, kTagGetInfo, kTagChangeFileTypes })
            QVERIFY2(!dos->contextAction(tag)->isEnabled(), qPrintable(QString::number(tag)));
    }

    void newFoldersAreNumbered()
    {
        const std::string path = NewImage("FOLDERS.po", DiskImg::kFormatProDOS, 1600, {});
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        // The second call finds the first number taken and moves on to the next, giving 1 and then
        // 2.
        w->createDirectory();
        w->createDirectory();
        std::vector<std::string> listing = ImageListing(path);
        for (std::string& line : listing)
            std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return (char) toupper(c); });
        QCOMPARE(listing, (std::vector<std::string>{ "UNTITLED1/", "UNTITLED2/" }));
        QCOMPARE(w->treeModel()->rowCount(), 2);
        // The new folder is selected.
        QCOMPARE(w->kvOutlineView()->selectionModel()->selectedRows().size(), 1);
    }

    void renameInPlace()
    {
        const std::string path = NewImage("NAMES.po");
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        w->show();
        // The editor takes real key events, so the window must be on screen before editing starts.
        QVERIFY(QTest::qWaitForWindowExposed(w));
        AlertRecorder alerts;
        Select(w, { "DOCS/CHAP1" });
        QModelIndex index = Find(w, "DOCS/CHAP1");
        w->kvOutlineView()->setCurrentIndex(index);
        w->kvOutlineView()->edit(index);
        // For a row being edited the view returns its open editor here, and null when there is
        // none; the checks below use that to tell whether editing has ended.
        auto* editor = qobject_cast<QLineEdit*>(w->kvOutlineView()->indexWidget(index));
        QVERIFY(editor != nullptr);

        // A name with a separator is refused before the image is asked; the editor stays.
        editor->setText(QStringLiteral("A/B"));
        // Return commits the text. After a refusal the same editor stays open, which is why the
        // pointer can be used again for the next two names.
        QTest::keyClick(editor, Qt::Key_Return);
        QVERIFY(alerts.saw(QStringLiteral("The file name is invalid. Please try again.")));
        QVERIFY(w->kvOutlineView()->indexWidget(index) != nullptr);

        // A name the folder already holds.
        editor->setText(QStringLiteral("OLD"));
        QTest::keyClick(editor, Qt::Key_Return);
        QVERIFY(alerts.saw(QStringLiteral("The file already exists. Please try again.")));

        editor->setText(QStringLiteral("INTRO"));
        Screenshot(w, QStringLiteral("main-window-renaming"));
        QTest::keyClick(editor, Qt::Key_Return);
        // The view may delete a closed editor only once events are processed, so the test polls
        // until the editor is either gone or hidden.
        QTRY_VERIFY(w->kvOutlineView()->indexWidget(index) == nullptr || !w->kvOutlineView()->indexWidget(index)->isVisible());
        QApplication::processEvents();
        const std::vector<std::string> listing = ImageListing(path);
        QVERIFY(Contains(listing, "DOCS/INTRO"));
        QVERIFY(!Contains(listing, "DOCS/CHAP1"));
        // The data must survive under the new name; a missing file yields an empty string and
        // fails the comparison.
        QCOMPARE(ImageFileContents(path, "DOCS/INTRO").value_or(""), std::string("Chapter one\r"));
        QVERIFY(Find(w, "DOCS/INTRO").isValid());
        // Still the two refusals: the successful rename raised no alert.
        QCOMPARE(alerts.seen().size(), size_t(2));

        // Escape leaves the editor without renaming.
        index = Find(w, "README");
        w->kvOutlineView()->edit(index);
        editor = qobject_cast<QLineEdit*>(w->kvOutlineView()->indexWidget(index));
        QVERIFY(editor != nullptr);
        editor->setText(QStringLiteral("OTHER"));
        QTest::keyClick(editor, Qt::Key_Escape);
        QApplication::processEvents();
        QVERIFY(Contains(ImageListing(path), "README"));
    }

    void deleteAFolderUnderTheProgressWindow()
    {
        std::vector<Entry> entries = SampleEntries();
        // Enough files for the progress to pass through values between 0 and 100. At 2048 bytes
        // each they take 245760 bytes, well within the 819200 of the volume. The fill letter
        // repeats after 26 files, so F0 and F26 both hold A.
        for (int i = 0; i < 120; i++)
            entries.push_back(File("DOCS/F" + std::to_string(i), std::string(2048, (char) ('A' + i % 26))));
        const std::string path = NewImage("DELETE.po", DiskImg::kFormatProDOS, 1600, entries);
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        w->show();
        bool photographed = false;
        bool sawDeleting = false;
        // Connected before the deletion starts, because the message and the intermediate
        // percentages exist only while it runs. The flag limits the screenshot to the first value
        // strictly between 0 and 100.
        connect(w->appModalProgressController(), &KVNProgressDialog::progressChanged, this, [&]() {
            const KVNProgressState& s = w->appModalProgressController()->state();
            if (s.message == "Deleting file(s)...")
                sawDeleting = true;
            if (!photographed && s.progress > 0 && s.progress < 100) {
                photographed = true;
                Screenshot(w->appModalProgressController(), QStringLiteral("progress-deleting"));
            }
        });
        Select(w, { "DOCS" });
        w->menuNeedsUpdate(Find(w, "DOCS"));
        // The checks below do not wait for anything, so they rely on trigger() returning only
        // after the deletion has finished.
        w->contextAction(kTagDelete)->trigger();

        QVERIFY(sawDeleting);
        // If no intermediate value was reported, the picture is taken of the final state, so the
        // screenshot exists either way.
        if (!photographed)
            Screenshot(w->appModalProgressController(), QStringLiteral("progress-deleting"));
        // DOCS, CHAP1, OLD and NOTE make 4, and the 120 added files bring it to 124. Folders count
        // as well as files.
        QCOMPARE(QString::fromStdString(w->appModalProgressController()->state().action), QStringLiteral("Finish deleting 124 file(s)"));
        // The contents went before the folder.
        QCOMPARE(w->arrayOfPathnames().back(), std::string("DOCS"));
        QCOMPARE(w->arrayOfPathnames().front(), std::string("DOCS/CHAP1"));
        QVERIFY(!w->appModalProgressController()->isVisible());
        QCOMPARE(ModelListing(w->treeModel(), QModelIndex()), (QStringList{ "HELLO", "PROG", "README" }));
        QCOMPARE(ImageListing(path), (std::vector<std::string>{ "HELLO", "PROG", "README" }));
    }

    void damagedImageOpensReadOnlyAndSaysWhy()
    {
        const std::string path = NewImage("DAMAGED.po");
        {
            // Mark block 0 free in the volume bitmap: the volume reads, but it is damaged.
            QFile f(QString::fromStdString(path));
            QVERIFY(f.open(QIODevice::ReadWrite));
            // The ProDOS volume directory starts at block 2. Its first 4 bytes link to the
            // neighbouring blocks, and the bitmap pointer lies 0x23 into the header entry after
            // them: 1024 + 4 + 35 = byte 1063.
            f.seek(2 * 512 + 4 + 0x23);
            const QByteArray ptr = f.read(2);
            // The pointer is little-endian, so bytes 06 00 mean block 6, which begins at byte
            // 3072.
            const int bitmapBlock = (uint8_t) ptr[0] | (uint8_t) ptr[1] << 8;
            f.seek(bitmapBlock * 512);
            char first = 0;
            f.getChar(&first);
            // getChar() moved the position on by one, so the test seeks back to overwrite the same
            // byte. The top bit of the bitmap's first byte stands for block 0, and a set bit means
            // free.
            f.seek(bitmapBlock * 512);
            f.putChar((char) (first | 0x80));
        }
        // A copy of the file taken after the damage is done and before the window opens, for the
        // byte-by-byte comparison at the end.
        const QByteArray before = [&]() {
            QFile f(QString::fromStdString(path));
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        QVERIFY(w->document()->isReadOnly());
        QVERIFY(w->windowTitle().endsWith(QStringLiteral(" - Read Only")));
        // isHidden() reads the banner's own state, whereas isVisible() would also depend on the
        // window being on screen.
        QVERIFY(!w->statusBanner()->isHidden());
        QVERIFY2(w->statusBanner()->text().contains(QStringLiteral("damaged")), qPrintable(w->statusBanner()->text()));
        w->validateMenuItems();
        QVERIFY(!w->menuAction(KVNMenuAction::kCreateDirectory)->isEnabled());
        QVERIFY(!w->menuAction(KVNMenuAction::kPaste)->isEnabled());
        Select(w, { "README" });
        w->validateMenuItems();
        // Reading is still allowed, so Copy stays available while the commands that would change
        // the image are off.
        QVERIFY(w->menuAction(KVNMenuAction::kCopy)->isEnabled());
        QVERIFY(!w->menuAction(KVNMenuAction::kDelete)->isEnabled());
        w->menuNeedsUpdate(Find(w, "DOCS"));
        for (int tag : { kTagNewFolder, kTagDelete, kTagPaste, kTagChangeFileTypes })
            QVERIFY(!w->contextAction(tag)->isEnabled());
        // Without this flag the view will not open an editor, which is how renaming is blocked.
        QVERIFY(!(w->treeModel()->flags(Find(w, "README")) & Qt::ItemIsEditable));
        Screenshot(w, QStringLiteral("main-window-read-only"));

        // Nothing the commands do reaches the file.
        w->deleteSelection();
        w->createDirectory();
        // The windows are closed before the comparison, so anything written on closing would be
        // caught too.
        w->close();
        CloseAllWindows();
        QFile f(QString::fromStdString(path));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }

    void unwritableFileOpensReadOnly()
    {
        // Permission bits do not stop the superuser, so the file would open writable and the test
        // would fail for no fault of the window.
        if (geteuid() == 0)
            QSKIP("the superuser may write every file");
        const std::string path = NewImage("LOCKED.po");
        // The mode has to change before opening, since the read-only state is checked on the
        // freshly opened document.
        chmod(path.c_str(), 0444);
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        QVERIFY(w->document()->isReadOnly());
        QVERIFY(w->statusBanner()->text().contains(QStringLiteral("you may not write")));
    }

    void aFileWithoutAnImageIsRefused()
    {
        const QString path = NewTempDir() + QStringLiteral("/notes.txt");
        QVERIFY(WriteHostFile(path, "just some text\n"));
        AlertRecorder alerts;
        alerts.screenshotNext(QStringLiteral("alert-not-an-image"));
        // Counted first, so the test can tell that the refused file left no half-opened document
        // in the controller's list.
        const int before = KVNDocumentController::sharedDocumentController()->documents().size();
        QVERIFY(KVNDocumentController::sharedDocumentController()->openDocumentWithContentsOfURL(path) == nullptr);
        QCOMPARE(KVNDocumentController::sharedDocumentController()->documents().size(), before);
        QCOMPARE(alerts.seen().size(), size_t(1));
        QVERIFY2(alerts.seen()[0].title.contains(QStringLiteral("notes.txt")), qPrintable(alerts.seen()[0].title));
    }

    void theSameImageOpensOnce()
    {
        const std::string path = NewImage("ONCE.po");
        KVNWindowController* first = Open(path);
        QVERIFY(first != nullptr);
        // The comparison is of pointers: the second request must return the window already open,
        // not an equal one.
        QCOMPARE(Open(path), first);
    }

    void searchListsFilesAsTheUserTypes()
    {
        KVNWindowController* w = Open(NewImage("SEARCH.po"));
        QVERIFY(w != nullptr);
        // Matching ignores case, since "ch" finds CHAP1. Typing alone is enough to bring the
        // results tab forward.
        QTest::keyClicks(w->searchField(), QStringLiteral("ch"));
        QCOMPARE(w->tabView()->currentIndex(), 1);
        QCOMPARE(w->arrayController()->rowCount(), 1);
        QCOMPARE(w->arrayController()->index(0, 0).data().toString(), QStringLiteral("CHAP1"));
        // Replacing the text programmatically updates the results as typing does.
        w->searchField()->setText(QStringLiteral("e"));
        // Files only: HELLO, NOTE, README; the folders are not listed.
        QCOMPARE(w->arrayController()->rowCount(), 3);
        Screenshot(w, QStringLiteral("main-window-search"));
        w->searchField()->clear();
        // An empty search goes back to the outline tab.
        QCOMPARE(w->tabView()->currentIndex(), 0);
    }

    void catalogIsListedAndPrinted()
    {
        KVNWindowController* w = Open(NewImage("CAT.po"));
        QVERIFY(w != nullptr);
        w->printCatalog();
        CatalogWindowController* cat = w->catalogWindowController();
        QVERIFY(cat != nullptr);
        QCOMPARE(cat->windowTitle(), QStringLiteral("Catalog of CAT.po"));
        // The catalog has the outline's layout, with two spaces per level and no slash after
        // folders, and its last line ends in a newline as well.
        QCOMPARE(cat->catalogView()->toPlainText(),
                 QStringLiteral("DOCS\n  CHAP1\n  OLD\n    NOTE\nHELLO\nPROG\nREADME\n"));
        Screenshot(cat, QStringLiteral("catalog-window"));
        const QString pdf = NewTempDir() + QStringLiteral("/catalog.pdf");
        QVERIFY(cat->printToPdf(pdf));
        QFile f(pdf);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The signature and the minimum size show that a PDF with some content was written; the
        // text in it is not examined.
        QVERIFY(f.read(4) == "%PDF");
        QVERIFY(f.size() > 500);
        // Cancelling hides the catalog without discarding it, so the next printCatalog() must
        // bring back the same controller.
        cat->didCancel();
        QVERIFY(!cat->isVisible());
        w->printCatalog();
        QCOMPARE(w->catalogWindowController(), cat);
    }

    void doubleClickOpensTextFiles()
    {
        KVNWindowController* w = Open(NewImage("OPEN.po"));
        QVERIFY(w != nullptr);
        // Records the files that would be handed to another program. The first member of each
        // record is the host path.
        OpenRecorder opener;
        Select(w, { "PROG" });
        w->handleDoubleClick(Find(w, "PROG"));
        // PROG has type 0x06, binary, and a double-click on it opens nothing.
        QVERIFY(opener.opened.empty());

        // The double-click lands on README but applies to the whole selection, so both files are
        // opened, CHAP1 first as in the outline.
        Select(w, { "DOCS/CHAP1", "README" });
        w->handleDoubleClick(Find(w, "README"));
        QCOMPARE(opener.opened.size(), size_t(2));
        // What gets opened is a host file extracted from the image, with its carriage return kept
        // as stored.
        QFile chapter(opener.opened[0].first);
        QVERIFY(chapter.open(QIODevice::ReadOnly));
        QCOMPARE(chapter.readAll(), QByteArray("Chapter one\r"));
        QVERIFY(opener.opened[1].first.endsWith(QStringLiteral("/README")));
        QVERIFY(!w->docModalProgressController()->isVisible());
    }

    void aBusyWindowRefusesCommandsClosingAndQuitting()
    {
        const std::string path = NewImage("BUSY.po");
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        w->show();
        AlertRecorder alerts;
        // Keeps the queue occupied until release() is called, which makes the busy state last for
        // as long as the test needs it.
        auto blocker = std::make_shared<BlockingOperation>();
        w->kvOperationQueue().addOperation(blocker);

        Select(w, { "README" });
        // Both commands are called directly and must do nothing while the queue is busy; the count
        // of 7 is the untouched sample.
        w->deleteSelection();
        w->createDirectory();
        QCOMPARE(ImageListing(path).size(), size_t(7));
        // close() returns false when the window refuses the close event, and the window then has
        // to remain visible.
        QVERIFY(!w->close());
        QVERIFY(alerts.saw(QStringLiteral("Please wait")));
        QVERIFY(w->isVisible());
        QVERIFY(!AppDelegate::shared()->applicationShouldTerminate());
        QVERIFY(alerts.saw(QStringLiteral("You can't quit Korvane")));

        // The release must come before the wait, or the queue would never drain and the test would
        // hang. Afterwards quitting and closing are both allowed again.
        blocker->release();
        KVNHost::waitForQueue(w->kvOperationQueue());
        QVERIFY(AppDelegate::shared()->applicationShouldTerminate());
        QVERIFY(w->close());
    }
};

// The class with Q_OBJECT is defined in a source file and not in a header, so its moc code has to
// be included after it, as the next line does.
KVN_GUI_TEST_MAIN(MainWindowTests)
#include "GUIMainWindowTests.moc"
