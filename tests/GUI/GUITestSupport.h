/*
 * GUITestSupport.h: what the window tests share: images made with the project's own writers
 * (the document class creates, formats and fills them), a private home for settings, logs and
 * staging folders, answering alerts instead of a person (and photographing them), recording what
 * would be opened with the desktop's applications, an operation that keeps a queue busy, walking
 * an item model into a listing, and screenshots in the build folder.
 */
#ifndef KORVANE_TESTS_GUI_GUITESTSUPPORT_H
#define KORVANE_TESTS_GUI_GUITESTSUPPORT_H

#include "Alerts.h"
#include "FileOperations.h"
#include "KVNDocument.h"

#include <QApplication>
#include <QString>
#include <QStringList>
#include <QTest>

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <vector>

class KVNWindowController;
class QAbstractItemModel;
class QModelIndex;
class QWidget;

namespace guitest {

/* One entry to put in a new image; paths use "/" between components. */
struct Entry {
    std::string path;
    bool isDir = false;
    uint32_t fileType = 0x06;
    uint32_t auxType = 0;
    std::string data;
    std::optional<std::string> rsrc;
};

Entry Dir(const std::string& path);
Entry File(const std::string& path, const std::string& data, uint32_t fileType = 0x04, uint32_t auxType = 0);

/* Creates, formats and fills an image through the document class; an empty text, or what failed. */
std::string MakeImage(const std::string& path, uint32_t fsFormat, uint32_t blocks, const std::vector<Entry>& entries);

/* Makes image NAME in a fresh folder (a warning says what failed) and returns its path. */
std::string NewImageFile(const char* name, uint32_t fsFormat, uint32_t blocks, const std::vector<Entry>& entries);
/* Opens an image in a window as File > Open does. */
KVNWindowController* OpenWindow(const std::string& path);
/* The outline's row of an entry; selecting rows as a person would (their folders expanded). */
QModelIndex Find(KVNWindowController* w, const std::string& path);
void Select(KVNWindowController* w, const std::vector<std::string>& paths);

/* The image's entries as a fresh document sees them: "PATH" lines, folders ending in "/". */
std::vector<std::string> ImageListing(const std::string& path);
/* A fork's bytes read through a fresh document; nothing when the entry is missing. */
std::optional<std::string> ImageFileContents(const std::string& imagePath, const std::string& entryPath);
std::optional<FileAttributes> ImageAttributes(const std::string& imagePath, const std::string& entryPath);

/* A model walked in pre-order: two spaces per level, then column 0's text. */
QStringList ModelListing(const QAbstractItemModel* model, const QModelIndex& parent, int depth = 0);

/* Saves the widget's picture as screenshots/NAME.png in the build folder; a hidden widget stays hidden. */
void Screenshot(QWidget* widget, const QString& name);

/* A fresh folder for one test. */
QString NewTempDir();
bool WriteHostFile(const QString& path, const QByteArray& bytes);

/* Answers alerts while it lives, and remembers each one. */
class AlertRecorder {
public:
    struct Seen {
        QString title;
        QString message;
        QStringList buttons;
        QString checkBox;
    };

    AlertRecorder();
    ~AlertRecorder();

    /* The next alert gets this answer (by button title); without one, the first button. */
    void answer(const QString& button, bool checked = false);
    /* The next alert is photographed under this name. */
    void screenshotNext(const QString& name);

    bool saw(const QString& title) const;
    const std::vector<Seen>& seen() const { return fSeen; }
    void clear() { fSeen.clear(); }

private:
    struct Answer {
        QString button;
        bool checked;
    };
    std::vector<Seen> fSeen;
    std::deque<Answer> fAnswers;
    QString fShotName;
    KVNAlerts::Responder fPrevious;
};

/* Records what would be opened with the desktop's applications. */
class OpenRecorder {
public:
    OpenRecorder();
    ~OpenRecorder();
    std::vector<std::pair<QString, QString>> opened;  // path, program
};

/* Keeps a queue busy until released. */
class BlockingOperation : public FileOperation {
public:
    void main() override;
    void release() { fReleased = true; }

private:
    std::atomic<bool> fReleased{ false };
};

/* Closes every document window and lets Qt delete them. */
void CloseAllWindows();

/* Sets up a private home (settings, data, temporary folder) before the application starts. */
void PrepareEnvironment();
/* Starts the application object as korvane-gui does, without sending standard error to the log. */
int RunTests(QObject* tests, int argc, char** argv);

}  // namespace guitest

#define KVN_GUI_TEST_MAIN(TestClass)                                 \
    int main(int argc, char** argv)                                  \
    {                                                                \
        guitest::PrepareEnvironment();                               \
        QApplication app(argc, argv);                                \
        TestClass tests;                                             \
        return guitest::RunTests(&tests, argc, argv);                \
    }

#endif  // KORVANE_TESTS_GUI_GUITESTSUPPORT_H
