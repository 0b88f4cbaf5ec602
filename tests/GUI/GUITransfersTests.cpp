/*
 * Entries travelling as a person moves them: dropped from one window on another, moved inside one
 * image, host files dropped into an image, refused duplicates and the replace question, copy and
 * paste through the clipboard, drags out as host files, a destination without room, and a
 * transfer in which one entry fails.
 */
#include "GUITestSupport.h"

#include "EntriesMimeData.h"
#include "FileTypeConverter.h"
#include "HostFileManager.h"
#include "HostServices.h"
#include "KVNDocumentController.h"
#include "KVNTreeModel.h"
#include "KVNTreePaths.h"
#include "KVNWindowController.h"
#include "ProgressControllers.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QMimeData>
#include <QTimer>

using namespace guitest;
using DiskImgLib::DiskImg;

namespace {

// Moves entries between windows, within one image, from the host and through the clipboard, then
// checks the outcome in three places: the image read afresh, the window's tree and the alerts
// raised. Most tests build an image, open it, make the drag data with EntriesOf or HostFiles and
// hand it to validateDrop and acceptDrop. The checks follow acceptDrop directly, so they rely on
// the transfer being finished when it returns. AlertRecorder stands in for the person and has to
// exist before the drop that raises a question. SampleEntries gives six entries, and its extra
// files all go into DOCS, which fixes the counts the tests expect.
std::vector<Entry> SampleEntries(int extraFiles = 0)
{
    std::vector<Entry> entries = {
        Dir("DOCS"),
        File("DOCS/CHAP1", "Chapter one\r"),
        Dir("DOCS/OLD"),
        File("DOCS/OLD/NOTE", "old note\r"),
        File("README", "Read me\r"),
        File("PROG", std::string(300, '\x60'), 0x06, 0x2000),
    };
    for (int i = 0; i < extraFiles; i++)
        entries.push_back(File("DOCS/PART" + std::to_string(i), std::string(3000, (char) ('a' + i % 26))));
    return entries;
}

/* What a drag of these entries from the window carries, as the drop sees it. */
std::unique_ptr<QMimeData> EntriesOf(KVNWindowController* w, const std::vector<std::string>& paths)
{
    KVNPboardEntries entries;
    entries.processId = QApplication::applicationPid();
    // The window's address serves as its number and, with the process id, names the window the
    // entries come from.
    entries.windowId = (quintptr) w;
    for (const std::string& p : paths)
        entries.indexPaths.push_back(w->treeModel()->indexPathForIndex(Find(w, p)));
    auto data = std::make_unique<KVNEntriesMimeData>();
    data->setEntries(entries);
    data->setPromise();
    return data;
}

// Carries nothing but file URLs, as a drag from a file manager does, so the window has no entries
// of its own type to find.
std::unique_ptr<QMimeData> HostFiles(const QStringList& paths)
{
    auto data = std::make_unique<QMimeData>();
    QList<QUrl> urls;
    for (const QString& p : paths)
        urls << QUrl::fromLocalFile(p);
    data->setUrls(urls);
    return data;
}

// Matches whole lines only. ImageListing ends folders with "/", so a folder has to be asked for as
// "DOCS/OLD/"; "DOCS/OLD" would not be found.
bool Contains(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

/*
 * Photographs a progress window once while its bar is between the ends, as a person sees it: after
 * the batch of messages being delivered, not between two of them.
 */
class ProgressShot {
public:
    // The connection belongs to the dialog and is not cut when this object goes. The callbacks
    // therefore share the state by pointer instead of holding this, and can still run afterwards
    // without harm.
    ProgressShot(KVNProgressDialog* dialog, const QString& name) : fState(std::make_shared<State>())
    {
        fState->dialog = dialog;
        fState->name = name;
        std::shared_ptr<State> state = fState;
        QObject::connect(dialog, &KVNProgressDialog::progressChanged, dialog, [state]() {
            // The pending flag keeps a burst of progress signals from queueing more than one
            // picture.
            if (state->taken || state->pending || !state->between())
                return;
            state->pending = true;
            // A zero timer fires once control is back in the event loop. By then the bar may have
            // reached 100 or the dialog may be hidden, so both are tested again before the picture
            // is taken.
            QTimer::singleShot(0, state->dialog, [state]() {
                state->pending = false;
                if (!state->taken && state->dialog->isVisible() && state->between()) {
                    state->taken = true;
                    Screenshot(state->dialog, state->name);
                }
            });
        });
    }
    ~ProgressShot()
    {
        // If no signal found the bar between its ends, the picture is taken now, so the file
        // exists in any case. The flag is set first because Screenshot can process events, which
        // could bring the callbacks back in. The dialog must still exist here.
        if (!fState->taken) {
            fState->taken = true;
            Screenshot(fState->dialog, fState->name);
        }
    }

private:
    struct State {
        KVNProgressDialog* dialog = nullptr;
        QString name;
        bool taken = false;
        bool pending = false;
        // Both ends are excluded: 0 and 100 do not count, 1 and 99 do.
        bool between() const { return dialog->state().progress > 0 && dialog->state().progress < 100; }
    };
    std::shared_ptr<State> fState;
};

}  // namespace

// QTest runs each private slot as a test, with init() before it and cleanup() after it. A failed
// QVERIFY returns from the slot at once, so closing the windows is left to cleanup(), which runs
// even then.
class TransfersTests : public QObject {
    Q_OBJECT

private:
    KVNWindowController* Open(const std::string& path)
    {
        return OpenWindow(path);
    }

    std::string NewImage(const char* name, std::vector<Entry> entries, uint32_t fs = DiskImg::kFormatProDOS,
                         uint32_t blocks = 1600)
    {
        return NewImageFile(name, fs, blocks, entries);
    }

private slots:
    // The clipboard outlives a single test, so it is emptied to keep one test's copy from being
    // pasted in the next.
    void init() { QGuiApplication::clipboard()->clear(); }
    void cleanup() { CloseAllWindows(); }

    void dropEntriesOnAnotherImage()
    {
        // Sixty extra files make 66 entries, 64 of them in or under DOCS counting the folder
        // itself, and give the progress bar many steps between its ends.
        const std::string srcPath = NewImage("SOURCE.po", SampleEntries(60));
        const std::string destPath = NewImage("DEST.po", { File("README", "destination's own\r") });
        KVNWindowController* src = Open(srcPath);
        KVNWindowController* dest = Open(destPath);
        QVERIFY(src && dest);
        dest->show();

        // The drag begins: the entries are also offered as host files for a file manager.
        src->kvOutlineView()->selectionModel()->select(Find(src, "DOCS"), QItemSelectionModel::ClearAndSelect |
                                                                              QItemSelectionModel::Rows);
        // The caller owns the returned data, so a unique_ptr takes it.
        std::unique_ptr<QMimeData> drag(src->dragDataForIndexes({ Find(src, "DOCS") }));
        QVERIFY(drag != nullptr);
        QVERIFY(drag->hasFormat(QString::fromLatin1(kKVNPboardType)));
        const QList<QUrl> staged = drag->urls();
        // One selected folder gives one URL; its contents are found beneath it on the host.
        QCOMPARE(staged.size(), 1);
        const QString stagedDocs = staged[0].toLocalFile();
        QFile chapter(stagedDocs + QStringLiteral("/CHAP1"));
        QVERIFY(chapter.open(QIODevice::ReadOnly));
        // The carriage return is still there: staging copies the bytes and does not convert line
        // ends.
        QCOMPARE(chapter.readAll(), QByteArray("Chapter one\r"));
        std::string error;
        auto hostAttrs = HostFileManager::defaultManager().attributesOfItemAtPath((stagedDocs + "/CHAP1").toStdString(), &error);
        QVERIFY(hostAttrs.has_value());
        // The entry's ProDOS type 0x04 has become the HFS type TEXT on the host file.
        QCOMPARE(hostAttrs->fileHFSTypeCode.value_or(0), MakeFourCC('T', 'E', 'X', 'T'));

        // An invalid index means the top level of the volume. Between two windows the proposed
        // action is a copy; inside one window it is a move, as moveInsideOneImage checks.
        QCOMPARE(dest->validateDrop(drag.get(), src->kvOutlineView(), QModelIndex()), Qt::CopyAction);
        ProgressShot shot(dest->appModalProgressController(), QStringLiteral("progress-copying"));
        QVERIFY(dest->acceptDrop(drag.get(), src->kvOutlineView(), QModelIndex()));

        const std::vector<std::string> listing = ImageListing(destPath);
        QVERIFY(Contains(listing, "DOCS/OLD/NOTE"));
        // The extra files are numbered from 0, so PART59 is the last of the sixty.
        QVERIFY(Contains(listing, "DOCS/PART59"));
        QCOMPARE(ImageFileContents(destPath, "DOCS/CHAP1").value_or(""), std::string("Chapter one\r"));
        QCOMPARE(ImageFileContents(destPath, "README").value_or(""), std::string("destination's own\r"));
        auto attrs = ImageAttributes(destPath, "DOCS/CHAP1");
        QVERIFY(attrs.has_value());
        QCOMPARE(attrs->fileTypes.value_or(0), 0x04u);
        // Both are ProDOS: the tree took the new entries in place.
        QVERIFY(Find(dest, "DOCS/OLD/NOTE").isValid());
        // DOCS with its 63 entries, beside the destination's own README.
        QCOMPARE(ModelListing(dest->treeModel(), QModelIndex()).size(), 65);
        // Every entry's report reached the window before it went away.
        const KVNProgressState& progress = dest->appModalProgressController()->state();
        // DOCS, CHAP1, OLD and NOTE make four, and the sixty PART files bring the count to 64:
        // folders are counted like files.
        QCOMPARE(progress.fileCount, uint64_t(64));
        QCOMPARE(progress.totalCount, uint64_t(64));
        QVERIFY(dest->lastFailures().empty());
        Screenshot(dest, QStringLiteral("main-window-after-drop"));
        // The source is unchanged.
        QCOMPARE(ImageListing(srcPath).size(), size_t(66));
    }

    void foldersDoNotGoToAFlatVolume()
    {
        const std::string srcPath = NewImage("FOLDERS.po", SampleEntries());
        // A DOS 3.3 volume has a single catalog and no folders, so DOCS has nowhere to go.
        const std::string dosPath = NewImage("FLAT.do", { File("HELLO", "x") }, DiskImg::kFormatDOS33, 280);
        KVNWindowController* src = Open(srcPath);
        KVNWindowController* dos = Open(dosPath);
        QVERIFY(src && dos);
        AlertRecorder alerts;
        auto folder = EntriesOf(src, { "DOCS" });
        // The drop returns true even though the folder is refused; the refusal shows in the alert
        // and in the unchanged listing.
        QVERIFY(dos->acceptDrop(folder.get(), src->kvOutlineView(), QModelIndex()));
        QVERIFY(alerts.saw(QStringLiteral("InterDocument Drag and Drop")));
        QCOMPARE(ImageListing(dosPath), (std::vector<std::string>{ "HELLO" }));

        // A file goes; the tree is read again from the image, which names it its own way.
        auto file = EntriesOf(src, { "README" });
        QVERIFY(dos->acceptDrop(file.get(), src->kvOutlineView(), QModelIndex()));
        QVERIFY(Contains(ImageListing(dosPath), "README"));
        QVERIFY(Find(dos, "README").isValid());
    }

    void moveInsideOneImage()
    {
        const std::string path = NewImage("MOVE.po", SampleEntries());
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        AlertRecorder alerts;

        // A folder cannot go into a folder of its own.
        auto docs = EntriesOf(w, { "DOCS" });
        // OLD lies inside DOCS, so accepting this would make the folder its own descendant. It is
        // turned away at validation, before anything is written.
        QCOMPARE(w->validateDrop(docs.get(), w->kvOutlineView(), Find(w, "DOCS/OLD")), Qt::IgnoreAction);

        auto chapter = EntriesOf(w, { "DOCS/CHAP1" });
        QCOMPARE(w->validateDrop(chapter.get(), w->kvOutlineView(), QModelIndex()), Qt::MoveAction);
        QVERIFY(w->acceptDrop(chapter.get(), w->kvOutlineView(), QModelIndex()));
        // The two lists pair up by position: DOCS/CHAP1 is the source and CHAP1, at the top level,
        // its destination.
        QCOMPARE(w->arrayOfSourcePaths(), (std::vector<std::string>{ "DOCS/CHAP1" }));
        QCOMPARE(w->arrayOfDestinationPaths(), (std::vector<std::string>{ "CHAP1" }));
        std::vector<std::string> listing = ImageListing(path);
        QVERIFY(Contains(listing, "CHAP1"));
        QVERIFY(!Contains(listing, "DOCS/CHAP1"));
        QCOMPARE(ImageFileContents(path, "CHAP1").value_or(""), std::string("Chapter one\r"));
        // Compares the whole tree, so a leftover or misplaced row fails too. DOCS now holds just
        // OLD, and CHAP1 stands in its sorted place ahead of it.
        QCOMPARE(ModelListing(w->treeModel(), QModelIndex()),
                 (QStringList{ "CHAP1", "DOCS", "  OLD", "    NOTE", "PROG", "README" }));

        // Dropped back where it already is: nothing at all happens.
        auto old = EntriesOf(w, { "DOCS/OLD" });
        const std::vector<std::string> before = ImageListing(path);
        // DOCS is already the parent of OLD, so source and destination are the same path. Without
        // this case the entry would clash with itself and raise the replace question.
        QVERIFY(w->acceptDrop(old.get(), w->kvOutlineView(), Find(w, "DOCS")));
        QCOMPARE(ImageListing(path), before);
        QVERIFY(alerts.seen().empty());

        // A folder with its contents into another folder.
        auto moved = EntriesOf(w, { "DOCS/OLD" });
        QVERIFY(w->acceptDrop(moved.get(), w->kvOutlineView(), QModelIndex()));
        listing = ImageListing(path);
        QVERIFY(Contains(listing, "OLD/NOTE"));
        // The slash at the end is needed: folders are listed with it, and without it this check
        // would pass even if the folder had stayed behind.
        QVERIFY(!Contains(listing, "DOCS/OLD/"));
        QVERIFY(Find(w, "OLD/NOTE").isValid());
    }

    void importHostFilesByADrop()
    {
        const std::string path = NewImage("IMPORT.po", SampleEntries());
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        const QString host = NewTempDir();
        QVERIFY(WriteHostFile(host + QStringLiteral("/LETTER.TXT"), "Dear reader\n"));
        // WriteHostFile makes the PICS folder on the first pass. The fifty files run from P0.BIN
        // to P49.BIN.
        for (int i = 0; i < 50; i++)
            QVERIFY(WriteHostFile(host + QStringLiteral("/PICS/P%1.BIN").arg(i), QByteArray(4000, (char) i)));
        QVERIFY(WriteHostFile(host + QStringLiteral("/PICS/.hidden"), "secret"));

        auto drop = HostFiles({ host + QStringLiteral("/LETTER.TXT"), host + QStringLiteral("/PICS") });
        // The source widget is null, as for a drag that starts in another application, and host
        // files are always offered as a copy here.
        QCOMPARE(w->validateDrop(drop.get(), nullptr, Find(w, "DOCS")), Qt::CopyAction);
        ProgressShot shot(w->appModalProgressController(), QStringLiteral("progress-importing"));
        QVERIFY(w->acceptDrop(drop.get(), nullptr, Find(w, "DOCS")));

        const std::vector<std::string> listing = ImageListing(path);
        QVERIFY(Contains(listing, "DOCS/LETTER.TXT"));
        QVERIFY(Contains(listing, "DOCS/PICS/P49.BIN"));
        // Both spellings are tried, so the dot file is caught whether or not its name was put in
        // capitals on the way in.
        for (const std::string& line : listing)
            QVERIFY2(line.find("hidden") == std::string::npos && line.find("HIDDEN") == std::string::npos, line.c_str());
        QCOMPARE(ImageFileContents(path, "DOCS/LETTER.TXT").value_or(""), std::string("Dear reader\n"));
        QVERIFY(Find(w, "DOCS/PICS/P0.BIN").isValid());
        // The folder that took the drop is left open, so the new rows can be seen.
        QVERIFY(w->kvOutlineView()->isExpanded(Find(w, "DOCS")));
    }

    void duplicateNamesAreRefused()
    {
        const std::string path = NewImage("DUP.po", SampleEntries());
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        const QString host = NewTempDir();
        QVERIFY(WriteHostFile(host + QStringLiteral("/one/X"), "1"));
        // The two files sit in separate folders, so they can exist even on a host that ignores
        // case. They clash only at the destination, where ProDOS treats X and x as one name.
        QVERIFY(WriteHostFile(host + QStringLiteral("/two/x"), "2"));
        AlertRecorder alerts;
        const std::vector<std::string> before = ImageListing(path);
        auto drop = HostFiles({ host + QStringLiteral("/one/X"), host + QStringLiteral("/two/x") });
        QVERIFY(w->acceptDrop(drop.get(), nullptr, QModelIndex()));
        QVERIFY(alerts.saw(QStringLiteral("Duplicate files/folders")));
        // Neither file went in: the clash is found among the dropped names before the first one is
        // copied.
        QCOMPARE(ImageListing(path), before);
    }

    void theReplaceQuestion()
    {
        const std::string path = NewImage("REPLACE.po", SampleEntries());
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        const QString host = NewTempDir();
        QVERIFY(WriteHostFile(host + QStringLiteral("/README"), "new text\n"));
        QVERIFY(WriteHostFile(host + QStringLiteral("/NEWFILE"), "fresh\n"));
        QVERIFY(WriteHostFile(host + QStringLiteral("/PROG"), "not a program\n"));

        {
            AlertRecorder alerts;
            alerts.answer(QStringLiteral("Stop"));
            auto drop = HostFiles({ host + QStringLiteral("/README"), host + QStringLiteral("/NEWFILE") });
            QVERIFY(w->acceptDrop(drop.get(), nullptr, QModelIndex()));
            QCOMPARE(alerts.seen().size(), size_t(1));
            // NEWFILE clashes with nothing, yet it is missing too: Stop ends the whole drop and
            // not just the entry asked about.
            QVERIFY(!Contains(ImageListing(path), "NEWFILE"));
            QCOMPARE(ImageFileContents(path, "README").value_or(""), std::string("Read me\r"));
        }
        {
            AlertRecorder alerts;
            alerts.screenshotNext(QStringLiteral("alert-replace-question"));
            alerts.answer(QStringLiteral("Replace"));
            auto drop = HostFiles({ host + QStringLiteral("/README"), host + QStringLiteral("/NEWFILE") });
            QVERIFY(w->acceptDrop(drop.get(), nullptr, QModelIndex()));
            QCOMPARE(alerts.seen().size(), size_t(1));
            const AlertRecorder::Seen& q = alerts.seen()[0];
            // The order matters as well as the titles, since the recorder answers with a position
            // in this list.
            QCOMPARE(q.buttons, (QStringList{ "Replace", "Stop", "Don't Replace" }));
            // README is the only clash, so there is nothing further to apply the answer to and no
            // check box is offered.
            QVERIFY(q.checkBox.isEmpty());
            QVERIFY(q.title.contains(QStringLiteral("\u201CREADME\u201D")));
            QCOMPARE(ImageFileContents(path, "README").value_or(""), std::string("new text\n"));
            QCOMPARE(ImageFileContents(path, "NEWFILE").value_or(""), std::string("fresh\n"));
        }
        {
            // Three clashes: "Don't Replace" with "Apply to All" at the first question skips all three.
            AlertRecorder alerts;
            // This block depends on the one before it: NEWFILE is in the image by now, so all
            // three dropped names clash and the check box appears.
            alerts.answer(QStringLiteral("Don't Replace"), true);
            auto drop = HostFiles({ host + QStringLiteral("/NEWFILE"), host + QStringLiteral("/PROG"),
                                    host + QStringLiteral("/README") });
            // Read before the drop, so the comparison below shows that the host's PROG did not
            // replace the 300 bytes in the image.
            const std::string progBefore = ImageFileContents(path, "PROG").value_or("");
            QVERIFY(w->acceptDrop(drop.get(), nullptr, QModelIndex()));
            QCOMPARE(alerts.seen().size(), size_t(1));
            QCOMPARE(alerts.seen()[0].checkBox, QStringLiteral("Apply to All"));
            QCOMPARE(ImageFileContents(path, "PROG").value_or(""), progBefore);
        }
    }

    void copyAndPasteBetweenImages()
    {
        const std::string srcPath = NewImage("COPYSRC.po", SampleEntries());
        const std::string destPath = NewImage("PASTE.po", { Dir("INBOX") });
        KVNWindowController* src = Open(srcPath);
        KVNWindowController* dest = Open(destPath);
        QVERIFY(src && dest);
        QItemSelection sel;
        for (const char* p : { "PROG", "README" }) {
            const QModelIndex i = Find(src, p);
            // Only the cell in column 0 is added here; the Rows flag in the call below widens each
            // one to its full row.
            sel.select(i, i);
        }
        src->kvOutlineView()->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        src->copy();
        const QMimeData* clip = QGuiApplication::clipboard()->mimeData();
        QVERIFY(clip->hasFormat(QString::fromLatin1(kKVNPboardType)));
        // The copy carries two forms: the program's own entries and a list of host files for other
        // applications.
        QVERIFY(clip->hasFormat(QString::fromLatin1(kKVNUriListType)));
        QVERIFY(dest->hasSupportedTypes());

        // Into a folder by the context menu: the copies come by way of host files.
        dest->menuNeedsUpdate(Find(dest, "INBOX"));
        QVERIFY(dest->contextAction(kTagPaste)->isEnabled());
        dest->contextAction(kTagPaste)->trigger();
        QCOMPARE(ImageFileContents(destPath, "INBOX/README").value_or(""), std::string("Read me\r"));
        auto attrs = ImageAttributes(destPath, "INBOX/PROG");
        QVERIFY(attrs.has_value());
        QCOMPARE(attrs->fileTypes.value_or(0), 0x06u);
        // Type and auxiliary type survive the trip through host files; PROG was made with 0x06 and
        // 0x2000.
        QCOMPARE(attrs->auxTypes.value_or(0), 0x2000u);

        // And at the top level of the same image it came from, which now holds both already.
        AlertRecorder alerts;
        // PROG and README both clash, but the ticked check box settles the second, so one alert is
        // seen and the image keeps its six entries.
        alerts.answer(QStringLiteral("Don't Replace"), true);
        src->paste();
        QCOMPARE(alerts.seen().size(), size_t(1));
        QCOMPARE(ImageListing(srcPath).size(), size_t(6));
    }

    void aDestinationWithoutRoom()
    {
        const std::string path = NewImage("SMALL.do", { File("HELLO", "x") }, DiskImg::kFormatDOS33, 280);
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        const QString host = NewTempDir();
        // 280 blocks of 512 bytes are 143,360 bytes, and this file has 307,200, so it cannot fit
        // even on an empty disk.
        QVERIFY(WriteHostFile(host + QStringLiteral("/BIG"), QByteArray(300 * 1024, 'z')));
        AlertRecorder alerts;
        auto drop = HostFiles({ host + QStringLiteral("/BIG") });
        QVERIFY(w->acceptDrop(drop.get(), nullptr, QModelIndex()));
        QVERIFY(alerts.saw(QStringLiteral("File copy/move operations terminated")));
        QCOMPARE(alerts.seen().back().message, QStringLiteral("Not enough disk space"));
        QVERIFY(w->fileOperationsCancelled());
        // HELLO alone is left: no partly written BIG remains in the catalog.
        QCOMPARE(ImageListing(path), (std::vector<std::string>{ "HELLO" }));
        QVERIFY(!w->appModalProgressController()->isVisible());
    }

    void oneFailingEntryIsReportedAndTheRestGoOn()
    {
        const std::string path = NewImage("FLATTER.do", {}, DiskImg::kFormatDOS33, 280);
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        const QString host = NewTempDir();
        QVERIFY(WriteHostFile(host + QStringLiteral("/FIRST"), "one\n"));
        QVERIFY(WriteHostFile(host + QStringLiteral("/LAST"), "three\n"));
        std::string error;
        const std::vector<uint8_t> data = { 'd', 'a', 't', 'a' };
        const std::vector<uint8_t> rsrc(600, 0x42);
        // The last argument gives the host file a 600-byte resource fork, which DOS 3.3 has no way
        // to store. Its four data bytes would fit, so the fork is the only obstacle.
        QVERIFY(HostFileManager::defaultManager().createFileAtPath((host + "/FORKED").toStdString(), data, nullptr,
                                                                    &error, &rsrc));
        AlertRecorder alerts;
        alerts.screenshotNext(QStringLiteral("alert-failed-entry"));
        // FORKED stands between the other two, so finding LAST in the image shows that the
        // transfer went on after the failure.
        auto drop = HostFiles({ host + QStringLiteral("/FIRST"), host + QStringLiteral("/FORKED"), host + QStringLiteral("/LAST") });
        QVERIFY(w->acceptDrop(drop.get(), nullptr, QModelIndex()));
        // Two entries succeed and one fails, and a single alert names the failed entry and gives
        // the reason.
        QCOMPARE(alerts.seen().size(), size_t(1));
        QVERIFY2(alerts.seen()[0].message.contains(QStringLiteral("FORKED")), qPrintable(alerts.seen()[0].message));
        QVERIFY(alerts.seen()[0].message.contains(QStringLiteral("resource fork")));
        QCOMPARE(w->lastFailures().size(), size_t(1));
        const std::vector<std::string> listing = ImageListing(path);
        QVERIFY(Contains(listing, "FIRST"));
        QVERIFY(Contains(listing, "LAST"));
        // The entry is left out altogether; its data fork is not kept without the resource fork.
        QVERIFY(!Contains(listing, "FORKED"));
    }
};

// Supplies main(), which prepares the environment before it makes the QApplication, because Qt
// reads the platform choice when that object is constructed.
KVN_GUI_TEST_MAIN(TransfersTests)
#include "GUITransfersTests.moc"
