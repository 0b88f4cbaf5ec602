/*
 * CollectionWindow.h: the "Collection" window: searches a catalog database made by
 * `korvane index` for entries across every image of a collection, by name globs, file type and
 * data size, lists what it finds (image, path, type, size) and opens a found entry's image in its
 * main window. The database last used is remembered in the settings.
 *
 * Calls CollectionIndex (which does every query) and the document controller. Called by the
 * application object's menus and the tests.
 */
#ifndef KORVANE_GUI_COLLECTIONWINDOW_H
#define KORVANE_GUI_COLLECTIONWINDOW_H

#include "CollectionIndex.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class KVNWindowController;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

class CollectionWindow : public QWidget {
    Q_OBJECT
public:
    enum Column { kColumnImage = 0, kColumnPath, kColumnType, kColumnSize, kColumnCount };

    explicit CollectionWindow(QWidget* parent = nullptr);
    ~CollectionWindow() override;

    /* Opens the catalog database and remembers it; false (the reason in the status line) when it cannot be read. */
    bool setDatabase(const QString& path);
    QString database() const;

    /* Runs the query the fields describe; false (the reason in the status line) on a bad field or database. */
    bool search();
    /* Opens the image of the selected result in its window; null when none is selected or it fails to open. */
    KVNWindowController* openSelected();

    const std::vector<korvane::SearchHit>& hits() const { return fHits; }
    QLineEdit* namesField() const { return fNames; }
    QComboBox* typeChooser() const { return fType; }
    QLineEdit* minSizeField() const { return fMinSize; }
    QLineEdit* maxSizeField() const { return fMaxSize; }
    QTableWidget* resultsTable() const { return fTable; }
    QLabel* statusLine() const { return fStatus; }
    QPushButton* openButton() const { return fOpen; }

    /* Answers the database chooser instead of a person (tests): an empty text is a cancel. */
    using DatabaseChooser = std::function<QString(QWidget* parent, const QString& current)>;
    static DatabaseChooser setDatabaseChooser(DatabaseChooser chooser);

    /* The settings key of the database last used. */
    static const char* const kDatabaseKey;

private:
    void ChooseDatabase();
    void ShowHits();
    void Fail(const QString& reason);

    std::unique_ptr<korvane::CollectionIndex> fIndex;
    QString fDatabasePath;
    std::vector<korvane::SearchHit> fHits;

    QLineEdit* fDatabaseField = nullptr;
    QLineEdit* fNames = nullptr;
    QComboBox* fType = nullptr;
    QLineEdit* fMinSize = nullptr;
    QLineEdit* fMaxSize = nullptr;
    QTableWidget* fTable = nullptr;
    QLabel* fStatus = nullptr;
    QPushButton* fOpen = nullptr;
};

#endif  // KORVANE_GUI_COLLECTIONWINDOW_H
