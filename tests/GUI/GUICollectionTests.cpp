/*
 * The collection search window: a catalog database indexed in the test from a folder with two
 * images, the database chosen and remembered, searches by names, type and size, the errors it
 * shows, and opening a found entry's image in its window.
 */
#include "GUITestSupport.h"
#include "TestImages.h"

#include "AppDelegate.h"
#include "CollectionIndex.h"
#include "CollectionWindow.h"
#include "KVNTreeModel.h"
#include "KVNTreePaths.h"
#include "KVNWindowController.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTableWidget>

#include <set>

using korvane::CollectionIndex;

// Checks the collection window against a real catalog rather than a stub. initTestCase writes two
// ProDOS images, indexes their folder into a database and clears the remembered database setting.
// The tests then search that database through the window's own fields and compare the rows shown
// with the files written. The first test expects no remembered database, so it has to run before
// any test that chooses one. cleanup closes the windows after each test, while the images and the
// database are shared by all of them.
class CollectionTests : public QObject {
    Q_OBJECT

private:
    // Holds the database directly and the images in a subfolder, so the indexed folder contains
    // nothing but images.
    QString fFolder;
    QString fDatabase;
    std::string fGames, fTools;

    /* The (image file name, path) pairs the window lists. */
    static std::set<std::pair<QString, QString>> Rows(const CollectionWindow& w)
    {
        // A set makes the comparison independent of row order, but it also merges equal rows, so
        // callers compare the hit count as well.
        std::set<std::pair<QString, QString>> rows;
        // The image column shows a full path. Only its file name is kept, so expected rows need
        // not contain the temporary folder.
        const QTableWidget* t = w.resultsTable();
        for (int r = 0; r < t->rowCount(); r++)
            rows.emplace(QFileInfo(t->item(r, CollectionWindow::kColumnImage)->text()).fileName(),
                         t->item(r, CollectionWindow::kColumnPath)->text());
        return rows;
    }

    // Returns the first match or -1. HELLO exists in both images, so only a path found in one
    // image identifies a row.
    static int RowOf(const CollectionWindow& w, const QString& path)
    {
        for (int r = 0; r < w.resultsTable()->rowCount(); r++) {
            if (w.resultsTable()->item(r, CollectionWindow::kColumnPath)->text() == path)
                return r;
        }
        return -1;
    }

private slots:
    void initTestCase()
    {
        fFolder = guitest::NewTempDir();
        QVERIFY(QDir(fFolder).mkpath(QStringLiteral("images")));
        fGames = (fFolder + QStringLiteral("/images/games.po")).toStdString();
        fTools = (fFolder + QStringLiteral("/images/tools.po")).toStdString();
        using testimages::Dir;
        using testimages::File;
        // The maker returns an error text, empty on success, so a failed comparison prints the
        // reason. Colons separate folders here, while the window lists the same file as
        // DATA/SCORES.
        QCOMPARE(testimages::MakeProDOSImage(fGames, "GAMES", 280,
                                             { File("HELLO", "10 PRINT\r", 0xFC, 0x0801), Dir("DATA"),
                                               File("DATA:SCORES", std::string(3000, 'S'), 0x06, 0x2000),
                                               File("README", "games\r", 0x04) }),
                 std::string());
        QCOMPARE(testimages::MakeProDOSImage(fTools, "TOOLS", 280,
                                             { File("HELLO", "20 END\r", 0xFC, 0x0801), File("COPYA", "copy", 0x06) }),
                 std::string());
        fDatabase = fFolder + QStringLiteral("/collection.db");
        std::string error;
        std::unique_ptr<CollectionIndex> index = CollectionIndex::Open(fDatabase.toStdString(), true, &error);
        QVERIFY2(index != nullptr, error.c_str());
        korvane::IndexOptions options;
        options.folders = { (fFolder + QStringLiteral("/images")).toStdString() };
        options.threads = 2;
        korvane::IndexSummary summary;
        QVERIFY2(index->Update(options, &summary, &error), error.c_str());
        QCOMPARE(summary.indexed, size_t(2));
        // A setting left by an earlier run would make the first window open with a database
        // already chosen.
        QSettings().remove(QString::fromLatin1(CollectionWindow::kDatabaseKey));
    }

    void cleanup() { guitest::CloseAllWindows(); }

    void theChosenDatabaseIsSearchedAndRemembered()
    {
        CollectionWindow w;
        w.show();
        QVERIFY(w.database().isEmpty());
        QVERIFY(!w.search());
        QVERIFY(w.statusLine()->text().contains(QStringLiteral("Choose a catalog database")));

        // The chooser is shared by all windows of the class and stands in for a file dialog, which
        // would block the test. The previous one is put back straight after the click.
        auto old = CollectionWindow::setDatabaseChooser([this](QWidget*, const QString&) { return fDatabase; });
        w.findChild<QPushButton*>(QStringLiteral("collectionChoose"))->click();
        CollectionWindow::setDatabaseChooser(old);
        QCOMPARE(w.database(), fDatabase);
        QCOMPARE(QSettings().value(QString::fromLatin1(CollectionWindow::kDatabaseKey)).toString(), fDatabase);
        QVERIFY2(w.statusLine()->text().startsWith(QStringLiteral("2 images")), qPrintable(w.statusLine()->text()));

        // A new window opens the database last used.
        CollectionWindow again;
        QCOMPARE(again.database(), fDatabase);

        // The sizes written decide the size cases: SCORES has 3000 bytes and is the only file to
        // reach 2k, while COPYA has exactly 4, which shows that the upper limit is inclusive.
        struct Case {
            const char* name;
            QString names;
            int type;  // -1: any
            QString minSize, maxSize;
            std::set<std::pair<QString, QString>> rows;
        } cases[] = {
            { "one name in both images", "hello", -1, "", "", { { "games.po", "HELLO" }, { "tools.po", "HELLO" } } },
            { "globs, any of them", "SC* copy?", -1, "", "", { { "games.po", "DATA/SCORES" }, { "tools.po", "COPYA" } } },
            { "type", "", 0x06, "", "", { { "games.po", "DATA/SCORES" }, { "tools.po", "COPYA" } } },
            { "type and name", "*", 0x04, "", "", { { "games.po", "README" } } },
            { "at least", "", -1, "2k", "", { { "games.po", "DATA/SCORES" } } },
            { "at most", "", 0x06, "", "4", { { "tools.po", "COPYA" } } },
            { "nothing", "NOSUCH*", -1, "", "", {} },
        };
        // One window serves all cases, so each case sets all four fields; a criterion left over
        // would narrow the next search.
        for (const Case& c : cases) {
            w.namesField()->setText(c.names);
            // Entry 0 stands for any type; the others are found by the type number stored as their
            // item data.
            w.typeChooser()->setCurrentIndex(c.type < 0 ? 0 : w.typeChooser()->findData(c.type));
            w.minSizeField()->setText(c.minSize);
            w.maxSizeField()->setText(c.maxSize);
            // A search that finds nothing still succeeds, as the last case shows; false is kept
            // for searches that could not run.
            QVERIFY2(w.search(), c.name);
            QVERIFY2(Rows(w) == c.rows, c.name);
            QCOMPARE(w.hits().size(), c.rows.size());
        }

        w.namesField()->setText(QStringLiteral("*"));
        w.typeChooser()->setCurrentIndex(0);
        w.minSizeField()->setText(QString());
        w.maxSizeField()->setText(QString());
        QVERIFY(w.search());
        const int scores = RowOf(w, QStringLiteral("DATA/SCORES"));
        QVERIFY(scores >= 0);
        QCOMPARE(w.resultsTable()->item(scores, CollectionWindow::kColumnType)->text(), QStringLiteral("BIN"));
        QCOMPARE(w.resultsTable()->item(scores, CollectionWindow::kColumnSize)->text(), QStringLiteral("3000"));
        QCOMPARE(w.resultsTable()->item(scores, CollectionWindow::kColumnImage)->text(), QString::fromStdString(fGames));
        QVERIFY(w.statusLine()->text().contains(QStringLiteral("entries found")));
        w.resultsTable()->selectRow(scores);
        guitest::Screenshot(&w, QStringLiteral("collection-window"));
    }

    void badFieldsAndDatabasesAreNamedInTheStatusLine()
    {
        CollectionWindow w;
        QVERIFY(w.setDatabase(fDatabase));
        w.minSizeField()->setText(QStringLiteral("lots"));
        QVERIFY(!w.search());
        QVERIFY2(w.statusLine()->text().contains(QStringLiteral("\"lots\" is not a size")), qPrintable(w.statusLine()->text()));

        // The folder exists and only the file is missing, so a database could be created here and
        // the check below is a real one.
        const QString missing = fFolder + QStringLiteral("/missing.db");
        QVERIFY(!w.setDatabase(missing));
        QVERIFY2(w.statusLine()->text().startsWith(missing + QStringLiteral(":")), qPrintable(w.statusLine()->text()));
        QVERIFY(!QFileInfo::exists(missing));  // looking never creates one
        QCOMPARE(w.database(), fDatabase);     // the one open stays
    }

    void openShowsTheFoundEntryInItsImagesWindow()
    {
        CollectionWindow w;
        QVERIFY(w.setDatabase(fDatabase));
        // Without a selected row there is nothing to open: the call gives null and the button is
        // disabled.
        QVERIFY(w.openSelected() == nullptr);
        QVERIFY(!w.openButton()->isEnabled());
        // A bare name is enough to find a file inside a folder; SCORES lies in DATA and is the
        // only hit.
        w.namesField()->setText(QStringLiteral("SCORES"));
        QVERIFY(w.search());
        QCOMPARE(w.resultsTable()->rowCount(), 1);
        w.resultsTable()->selectRow(0);
        QVERIFY(w.openButton()->isEnabled());
        w.openButton()->click();
        KVNWindowController* opened = nullptr;
        // The collection window is a top-level widget too, so the cast picks out image windows and
        // the visibility test passes over closed ones.
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* win = qobject_cast<KVNWindowController*>(top); win != nullptr && win->isVisible())
                opened = win;
        }
        QVERIFY(opened != nullptr);
        QCOMPARE(opened->document()->fileURL(), fGames);
        const QModelIndex current = opened->kvOutlineView()->currentIndex();
        QVERIFY(current.isValid());
        QCOMPARE(KVNTreePaths::pathnameAtNode(opened->treeModel()->nodeForIndex(current)), std::string("DATA/SCORES"));

        // Every window's File menu shows the one collection window, on the database last used.
        QAction* menuItem = opened->findChild<QAction*>(QStringLiteral("collectionAction"));
        QVERIFY(menuItem != nullptr);
        menuItem->trigger();
        // Returns the window in use, so equal pointers after the second trigger prove that no
        // second window was made.
        CollectionWindow* shown = AppDelegate::shared()->showCollectionWindow();
        menuItem->trigger();
        QCOMPARE(AppDelegate::shared()->showCollectionWindow(), shown);
        QVERIFY(shown->isVisible());
        QCOMPARE(shown->database(), fDatabase);
        shown->close();
    }
};

// The moc include below is needed because a Q_OBJECT class is defined in a source file, and it
// must follow the class.
KVN_GUI_TEST_MAIN(CollectionTests)
#include "GUICollectionTests.moc"
