/*
 * GUITestSupport.cpp: images, alerts, openers and the test program's start for the window tests.
 */
#include "GUITestSupport.h"

#include "AppDelegate.h"
#include "HostServices.h"
#include "KVNDocumentController.h"
#include "KVNTreeModel.h"
#include "KVNTreePaths.h"
#include "KVNWindowController.h"
#include "ModelLog.h"

#include <QAbstractItemModel>
#include <QItemSelectionModel>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLayout>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QWidget>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <thread>

namespace guitest {

// Builds disk images, drives the program's windows, and reads images back so that tests can
// compare them. MakeImage creates, fills and flushes an image through a document, while the
// reading functions open the path again through OpenFresh, so they see what reached the image and
// not what a window holds. AlertRecorder and OpenRecorder put their own callbacks into the program
// for as long as they live. PrepareEnvironment has to run before the application object is made;
// RunTests then places the test run between the delegate's start and end.
Entry Dir(const std::string& path)
{
    Entry e;
    e.path = path;
    e.isDir = true;
    return e;
}

Entry File(const std::string& path, const std::string& data, uint32_t fileType, uint32_t auxType)
{
    Entry e;
    e.path = path;
    e.data = data;
    e.fileType = fileType;
    e.auxType = auxType;
    return e;
}

std::string MakeImage(const std::string& path, uint32_t fsFormat, uint32_t blocks, const std::vector<Entry>& entries)
{
    NewImageAttributes attrs;
    attrs.fileFormat = DiskImgLib::DiskImg::kFileFormatUnadorned;
    // DOS 3.3 gets DOS sector order and every other format ProDOS order; the extension in the path
    // plays no part in the choice.
    attrs.sectorOrder = fsFormat == DiskImgLib::DiskImg::kFormatDOS33 ? DiskImgLib::DiskImg::kSectorOrderDOS
                                                                       : DiskImgLib::DiskImg::kSectorOrderProDOS;
    attrs.fsFormat = fsFormat;
    attrs.dos33Volume = 254;
    std::optional<KVNError> error;
    if (!KVNDocument::createPlatterAtPath(path, attrs, blocks, &error))
        return "create: " + (error ? error->localizedDescription() : std::string("failed"));
    KVNDocument doc;
    if (!doc.readFromURL(path, "", &error))
        return "open: " + (error ? error->localizedDescription() : std::string("failed"));
    // Entries are created in list order. The first failure returns at once with the entry's path
    // in the text, so flush() below is not reached.
    for (const Entry& e : entries) {
        FileAttributes fa;
        fa.fileTypes = e.fileType;
        fa.auxTypes = e.auxType;
        fa.filePermissions = 0xC3;
        fa.fileCreationDate = 1700000000;
        fa.fileModificationDate = 1700000000;
        if (e.isDir) {
            if (!doc.createDirectoryAtPath(e.path, &fa))
                return "folder " + e.path;
            continue;
        }
        std::vector<uint8_t> bytes(e.data.begin(), e.data.end());
        // The last argument announces a resource fork, whose bytes follow in a separate call. An
        // rsrc that holds an empty string still counts as present.
        if (!doc.createFileAtPath(e.path, bytes, &fa, e.rsrc.has_value()))
            return "file " + e.path;
        if (e.rsrc && !doc.writeResourceFork(std::vector<uint8_t>(e.rsrc->begin(), e.rsrc->end()), e.path))
            return "resource fork " + e.path;
    }
    if (!doc.flush())
        return "flush";
    return std::string();
}

std::string NewImageFile(const char* name, uint32_t fsFormat, uint32_t blocks, const std::vector<Entry>& entries)
{
    const std::string path = (NewTempDir() + QLatin1Char('/') + QLatin1String(name)).toStdString();
    const std::string why = MakeImage(path, fsFormat, blocks, entries);
    // A failure is only a warning here and the path is returned all the same, so the test stops
    // later, at its own checks on the window or the listing.
    if (!why.empty())
        qWarning("image %s: %s", name, why.c_str());
    return path;
}

KVNWindowController* OpenWindow(const std::string& path)
{
    return KVNDocumentController::sharedDocumentController()->openDocumentWithContentsOfURL(QString::fromStdString(path));
}

QModelIndex Find(KVNWindowController* w, const std::string& path)
{
    return w->treeModel()->indexForNode(KVNTreePaths::nodeWithPath(w->treeModel()->roots(), path));
}

void Select(KVNWindowController* w, const std::vector<std::string>& paths)
{
    QItemSelection selection;
    for (const std::string& p : paths) {
        const QModelIndex index = Find(w, p);
        // Walks from the entry's parent up to the top level, so each enclosing folder is open; a
        // top-level entry expands nothing.
        for (QModelIndex parent = index.parent(); parent.isValid(); parent = parent.parent())
            w->kvOutlineView()->expand(parent);
        // The range runs from the entry's own cell to the last column, so the whole row is
        // selected without the Rows flag.
        selection.select(index, index.sibling(index.row(), KVNTreeModel::kColumnCount - 1));
    }
    w->kvOutlineView()->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
}

namespace {

// Gives the caller a document of its own that shares no object with an open window. The error text
// is dropped; null is the only sign of failure.
std::unique_ptr<KVNDocument> OpenFresh(const std::string& path)
{
    auto doc = std::make_unique<KVNDocument>();
    std::optional<KVNError> error;
    if (!doc->openForReading(path, &error))
        return nullptr;
    return doc;
}

}  // namespace

std::vector<std::string> ImageListing(const std::string& path)
{
    std::vector<std::string> lines;
    auto doc = OpenFresh(path);
    // An image that cannot be opened gives one readable line instead of an empty list, so it can't
    // pass for an empty volume.
    if (!doc)
        return { "<cannot open " + path + ">" };
    for (const KVNTreePaths::Visit& v : KVNTreePaths::preOrder(doc->arrayOfRootObjects()))
        lines.push_back(KVNTreePaths::pathnameAtNode(v.node) + (v.node->isLeaf() ? "" : "/"));
    return lines;
}

std::optional<std::string> ImageFileContents(const std::string& imagePath, const std::string& entryPath)
{
    auto doc = OpenFresh(imagePath);
    if (!doc)
        return std::nullopt;
    std::optional<std::vector<uint8_t>> data = doc->contentsAtPath(entryPath, false);
    if (!data)
        return std::nullopt;
    // Built from the byte range, so zero bytes inside the contents are kept.
    return std::string(data->begin(), data->end());
}

std::optional<FileAttributes> ImageAttributes(const std::string& imagePath, const std::string& entryPath)
{
    auto doc = OpenFresh(imagePath);
    if (!doc)
        return std::nullopt;
    std::optional<KVNError> error;
    return doc->attributesOfItemAtPath(entryPath, &error);
}

// Each row adds its own line and then its children's, one level deeper: NOTE inside OLD inside
// DOCS is at depth 2 and gets four spaces. The number of lines is therefore the number of rows in
// the tree.
QStringList ModelListing(const QAbstractItemModel* model, const QModelIndex& parent, int depth)
{
    QStringList lines;
    for (int r = 0; r < model->rowCount(parent); r++) {
        const QModelIndex index = model->index(r, 0, parent);
        lines << QString(depth * 2, QLatin1Char(' ')) + index.data().toString();
        lines << ModelListing(model, index, depth + 1);
    }
    return lines;
}

void Screenshot(QWidget* widget, const QString& name)
{
    // QPixmap's save does not create missing folders, so the folder has to exist first.
    QDir().mkpath(QStringLiteral(KORVANE_SCREENSHOT_DIR));
    // A window photographed after it went away is shown for the picture only.
    const bool wasHidden = !widget->isVisible();
    if (wasHidden) {
        widget->show();
        // This delivers whatever events are waiting, not just the widget's own, so slots of the
        // caller can run during a screenshot.
        QApplication::processEvents();
    }
    // What the event loop would do before the person sees the window: pending layouts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (widget->layout() != nullptr)
        widget->layout()->activate();
    widget->grab().save(QStringLiteral(KORVANE_SCREENSHOT_DIR "/") + name + QStringLiteral(".png"));
    if (wasHidden)
        widget->hide();
}

QString NewTempDir()
{
    // QTemporaryDir deletes its folder when destroyed. The static list keeps every folder until
    // the program ends, so a returned path stays valid after the test that asked for it.
    static std::vector<std::unique_ptr<QTemporaryDir>> dirs;
    dirs.push_back(std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/kvn-gui-test-XXXXXX")));
    return dirs.back()->path();
}

bool WriteHostFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

/* ---------------------------------------------------------------------------------------------- */

AlertRecorder::AlertRecorder()
{
    // The callback holds this, so the recorder must stay in place while installed. The previous
    // responder is kept for the destructor; nested recorders have to end in reverse order.
    fPrevious = KVNAlerts::setResponder([this](QMessageBox* box, const KVNAlert& alert) {
        Seen s{ alert.title, alert.message, alert.buttons.isEmpty() ? QStringList{ QStringLiteral("OK") } : alert.buttons,
                alert.checkBox };
        fSeen.push_back(s);
        if (!fShotName.isEmpty()) {
            box->adjustSize();
            Screenshot(box, fShotName);
            box->hide();
            // Clearing the name limits the picture to one alert.
            fShotName.clear();
        }
        KVNAlertResult result;
        if (!fAnswers.empty()) {
            const Answer a = fAnswers.front();
            fAnswers.pop_front();
            const int index = (int) s.buttons.indexOf(a.button);
            // A title that is not among the buttons gives -1, which becomes button 0. With
            // Replace, Stop and Don't Replace, the answer "Don't Replace" gives 2, but a misspelt
            // one would press Replace.
            result.button = index < 0 ? 0 : index;
            result.checked = a.checked;
        }
        return result;
    });
}

AlertRecorder::~AlertRecorder()
{
    KVNAlerts::setResponder(std::move(fPrevious));
}

void AlertRecorder::answer(const QString& button, bool checked)
{
    fAnswers.push_back({ button, checked });
}

void AlertRecorder::screenshotNext(const QString& name)
{
    fShotName = name;
}

bool AlertRecorder::saw(const QString& title) const
{
    for (const Seen& s : fSeen) {
        if (s.title == title)
            return true;
    }
    return false;
}

OpenRecorder::OpenRecorder()
{
    KVNHost::setOpener([this](const QString& path, const QString& program) {
        // Returning true tells the caller that the path was opened, though nothing is started.
        opened.emplace_back(path, program);
        return true;
    });
}

OpenRecorder::~OpenRecorder()
{
    KVNHost::setOpener(nullptr);
}

void BlockingOperation::main()
{
    // Polls every 2 ms until another thread calls release(); the flag is atomic because the two
    // threads share it. Without a release the operation never ends.
    while (!fReleased.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void CloseAllWindows()
{
    if (KVNDocumentController* dc = KVNDocumentController::sharedDocumentController()) {
        for (KVNWindowController* w : dc->documents())
            w->close();
    }
    // Deferred deletions are sent explicitly because processEvents() does not deliver them outside
    // a running event loop. The rounds repeat since destroying one object can post events or
    // deletions for others.
    for (int i = 0; i < 3; i++) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }
}

void PrepareEnvironment()
{
    // Static, so the private home lasts as long as the program and is removed at its end.
    static QTemporaryDir home(QDir::tempPath() + QStringLiteral("/kvn-gui-home-XXXXXX"));
    const QByteArray base = home.path().toLocal8Bit();
    setenv("XDG_DATA_HOME", (base + "/data").constData(), 1);
    setenv("XDG_CONFIG_HOME", (base + "/config").constData(), 1);
    setenv("XDG_CACHE_HOME", (base + "/cache").constData(), 1);
    // A platform already chosen in the environment wins, which lets the tests run on a real
    // display.
    if (getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const char* debug = getenv("KORVANE_DEBUG");
    // Log lines are discarded unless KORVANE_DEBUG is set to something other than an empty text.
    if (debug == nullptr || debug[0] == '\0')
        SetLogSink([](const std::string&) {});
}

int RunTests(QObject* tests, int argc, char** argv)
{
    QApplication::setOrganizationName(QStringLiteral("Korvane"));
    QApplication::setApplicationName(QStringLiteral("Korvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Korvane"));
    setlocale(LC_ALL, "");
    int result = 0;
    {
        AppDelegate delegate;
        delegate.applicationWillFinishLaunching(false);
        // With this handler a request to terminate only prints its status, and the remaining tests
        // still run.
        KVNDocument::SetTerminateHandler([](int status) {
            fprintf(stderr, "the application would end here with status %d\n", status);
        });
        result = QTest::qExec(tests, argc, argv);
        // Windows are closed before the delegate's own shutdown, and both happen inside the block,
        // while the delegate still exists.
        CloseAllWindows();
        delegate.applicationWillTerminate();
    }
    return result;
}

}  // namespace guitest
