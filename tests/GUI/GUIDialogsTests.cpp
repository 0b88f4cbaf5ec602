/*
 * The small windows as a person uses them: preferences (the folder for new images), the new-image
 * window for each file system it offers and its refusals, file information on ProDOS and HFS
 * (types, aux types, codes, access, refused hexadecimal and code entries, a read-only image),
 * folder information, changing the types of several files, renaming the volume of each file
 * system, showing and clearing the log, and the window shown while no image is open.
 */
#include "GUITestSupport.h"

#include "AppDelegate.h"
#include "FileTypeConverter.h"
#include "HostServices.h"
#include "KVNDocumentController.h"
#include "KVNTreeModel.h"
#include "KVNTreePaths.h"
#include "KVNWindowController.h"
#include "NewPlatterWindowController.h"
#include "PropertyWindows.h"
#include "UserDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace guitest;
using DiskImg = DiskImgLib::DiskImg;

namespace {

// Works the program's small windows through their own widgets and checks what reaches the disk
// image. A typical test writes an image, opens it, runs a menu command, types and clicks in the
// window that appears, and then reads the image again by its path, so that the stored result is
// compared and not the window's copy. Modal windows run under WhileModal, which acts from a timer
// while the command that opened them is still blocked. The preferences test must stay first,
// because it checks the folder the new-image window picks up, and cleanup closes all windows
// between tests.
constexpr uint32_t kTypeTXT = 0x04;
// These one-byte types apply to ProDOS and DOS 3.3 images; the HFS tests use four-character codes
// built with MakeFourCC in the same attribute fields.
constexpr uint32_t kTypeBIN = 0x06;

/* Right-clicks the row (already selected or not) and chooses the context command. */
void ContextCommand(KVNWindowController* w, const std::string& clicked, int tag)
{
    // The menu is brought up to date for the clicked row before the command is fetched. The action
    // is used unchecked, so the tag must belong to a command the context menu has.
    w->menuNeedsUpdate(Find(w, clicked));
    w->contextAction(tag)->trigger();
}

// Picks the windows of one class from all those belonging to an image window. The cast goes by
// Qt's meta-object, so T needs Q_OBJECT. File and folder information windows are counted
// separately this way.
template <class T>
QList<T*> WindowsOf(KVNWindowController* w)
{
    QList<T*> list;
    for (QWidget* window : w->windowControllers()) {
        if (auto* t = qobject_cast<T*>(window))
            list.append(t);
    }
    return list;
}

/* Replaces a line edit's text as typing does: every key passes the field's input check. */
void TypeInto(QLineEdit* field, const QString& text)
{
    // Selecting everything lets a single Backspace empty the field, so an empty text just clears
    // it. Calling setText instead would bypass a validator and would not emit textEdited, and the
    // refusal tests would then prove nothing.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
}

/* Clicks a check box on its box (a click beside its title does not change it). */
void ClickBox(QCheckBox* box)
{
    // The point lies half the height in from the left edge, for example (10, 10) in a box 20
    // pixels high, which falls on the square in a left-to-right layout.
    QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(box->height() / 2, box->height() / 2));
}

/* Chooses a pop-up item by its title, as a click on it does. */
bool Choose(QComboBox* box, const QString& title)
{
    // The title must match in full, including case. When it is not on offer the selection stays as
    // it was and the caller's check fails.
    const int index = box->findText(title);
    if (index < 0)
        return false;
    box->setCurrentIndex(index);
    // Qt emits activated only for a user's choice, not for setCurrentIndex, so it is sent by hand.
    // It goes out even if the item was already current, as with a real click.
    emit box->activated(index);
    return true;
}

// Finds a command by the titles a person reads, with the mnemonic marks removed, so "&Edit"
// matches "Edit". text() returns a copy, so the real titles stay unchanged. Gives null when the
// menu or the command is not found.
QAction* MenuAction(QMainWindow* window, const QString& menuTitle, const QString& actionTitle)
{
    for (QAction* top : window->menuBar()->actions()) {
        if (top->menu() == nullptr || top->text().remove(QLatin1Char('&')) != menuTitle)
            continue;
        // The menu is never really opened, so the signal that comes before opening is sent by hand
        // to let the window refresh its commands. The enabled state is therefore that of this
        // call; fetch the action again after a change.
        emit top->menu()->aboutToShow();
        for (QAction* a : top->menu()->actions()) {
            if (a->text().remove(QLatin1Char('&')) == actionTitle)
                return a;
        }
    }
    return nullptr;
}

/*
 * Runs start(), which shows an application-modal dialog of type T and returns when it closes;
 * act(dialog) runs while the dialog is up, as a person working in it, and the dialog is closed
 * afterwards. False when no such dialog came up.
 */
template <class T>
bool WhileModal(const std::function<void()>& start, const std::function<void(T*)>& act)
{
    // Stays false when start() returns without a dialog of type T having been seen, which is how
    // the tests prove that a command refused to open one.
    bool ran = false;
    QTimer poll;
    poll.setInterval(5);
    // start() blocks in the dialog's own event loop, and that loop is what lets this timer fire. A
    // modal window of another class is left alone, so start() would then not return until
    // something else closed it.
    QObject::connect(&poll, &QTimer::timeout, [&]() {
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isVisible())
            return;
        // Stopped before act runs, because act may process events while it waits, and another tick
        // would then run act a second time on the same dialog.
        poll.stop();
        ran = true;
        act(dialog);
        // Closing ends the modal loop and lets start() return. It also happens after a failed
        // check in act, since such a check leaves only the lambda. act must not delete the dialog,
        // which is still used here.
        dialog->close();
    });
    poll.start();
    start();
    // Needed for the case where no dialog appeared and the timer is still running.
    poll.stop();
    return ran;
}

/* Marks block 0 free in a ProDOS volume's bitmap: the volume still reads but counts as damaged. */
bool DamageProDOSBitmap(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    // Block 2 holds the start of the ProDOS volume directory. Its header follows 4 bytes of links,
    // and the bitmap's block number is 0x23 bytes into the header, so the offset is 1024 + 4 + 35
    // = 1063. This only fits an image in plain block order without a file header, as the .po
    // images here are.
    if (!f.open(QIODevice::ReadWrite) || !f.seek(2 * 512 + 4 + 0x23))
        return false;
    const QByteArray ptr = f.read(2);
    // The block number is stored low byte first: bytes 06 00 give block 6. The casts to unsigned
    // keep a byte of 0x80 or more from being sign-extended.
    const int bitmapBlock = (uint8_t) ptr[0] | (uint8_t) ptr[1] << 8;
    char first = 0;
    // Reading the byte moves the position on by one, so a second seek is needed to overwrite the
    // same byte.
    if (!f.seek(bitmapBlock * 512) || !f.getChar(&first) || !f.seek(bitmapBlock * 512))
        return false;
    // A set bit means a free block, and the high bit of the first byte belongs to block 0. Or-ing
    // in 0x80 leaves the other seven blocks as they were.
    return f.putChar((char) (first | 0x80));
}

// Opens the file in a document of its own, so the answer is what the image holds and not what an
// open window remembers. A failure gives a text that no volume name equals, which makes the
// comparison fail readably.
std::string VolumeNameOf(const std::string& path)
{
    KVNDocument doc;
    std::optional<KVNError> error;
    if (!doc.openForReading(path, &error))
        return "<cannot open>";
    return doc.volumeName();
}

}  // namespace

// Qt Test runs the private slots in the order of their declaration. A slot with a partner ending
// in _data runs once for each row the partner adds.
class DialogsTests : public QObject {
    Q_OBJECT

private:
    KVNWindowController* Open(const std::string& path)
    {
        return OpenWindow(path);
    }

    std::string NewImage(const char* name, uint32_t fs, uint32_t blocks, const std::vector<Entry>& entries)
    {
        return NewImageFile(name, fs, blocks, entries);
    }

    QString fNewImageFolder;

private slots:
    // Runs after each test and each data row, also after a failed one, so a test may return early
    // with its windows still open.
    void cleanup() { CloseAllWindows(); }

    /* First: the new-image window reads the folder from the preferences when it first loads. */
    void preferencesChooseTheNewImageFolder()
    {
        AppDelegate::shared()->showPreferencesPanel();
        PreferencesWindowController* prefs = nullptr;
        // Showing the panel gives no pointer back, so the window is looked for among the visible
        // top-level widgets.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (auto* p = qobject_cast<PreferencesWindowController*>(w); p != nullptr && p->isVisible())
                prefs = p;
        }
        QVERIFY(prefs != nullptr);
        const std::string desktop = XDGDesktopFolder();
        // With nothing stored yet, the folder offered is the desktop folder, or the home folder
        // when no desktop folder is known.
        QCOMPARE(prefs->locationField->text(), QString::fromStdString(desktop.empty() ? HomeFolder() : desktop));
        Screenshot(prefs, QStringLiteral("preferences-window"));

        fNewImageFolder = NewTempDir();
        TypeInto(prefs->locationField, fNewImageFolder);
        auto* buttons = prefs->findChild<QDialogButtonBox*>();
        QVERIFY(buttons != nullptr);
        // Cancel keeps the old folder; OK stores the new one.
        buttons->button(QDialogButtonBox::Cancel)->click();
        QVERIFY(!prefs->isVisible());
        // Read from the stored preference and not from the field, since the field still held the
        // typed folder when Cancel was clicked.
        QCOMPARE(KVNHost::newPlatterLocation(), QString::fromStdString(desktop.empty() ? HomeFolder() : desktop));
        // The same window object is shown again, so prefs and buttons found the first time remain
        // in use.
        AppDelegate::shared()->showPreferencesPanel();
        TypeInto(prefs->locationField, fNewImageFolder);
        buttons->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(KVNHost::newPlatterLocation(), fNewImageFolder);

        KVNDocumentController::sharedDocumentController()->newDocument();
        NewPlatterWindowController* np = KVNDocumentController::sharedDocumentController()->newPlatterWindowController();
        QVERIFY(np->isVisible());
        // The window has to pick up the folder just stored, which ties the preference to the place
        // where it takes effect.
        QCOMPARE(np->locationComboBox->currentText(), fNewImageFolder);
        QCOMPARE(np->fileNameTextField->text(), QStringLiteral("NEWVOL"));
        QCOMPARE(np->fileSystemPopUpButton->currentText(), QStringLiteral("ProDOS"));
        np->cancel();
        QVERIFY(!np->isVisible());
    }

    // Each row gives the choices to make, then what the created image must report. Blocks are 512
    // bytes, so 140 KB is 280, 800 KB is 1600 and 32 MB is 65536. The volume takes its name from
    // the file name, except on DOS 3.3, where number 17 becomes DOS017. Qt Test checks the type of
    // each value against its column, hence the casts and the L suffixes.
    void newImageInEachFileSystem_data()
    {
        QTest::addColumn<QString>("fileSystem");
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("volumeNumber");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<uint32_t>("fsFormat");
        QTest::addColumn<int>("fileFormat");
        QTest::addColumn<long>("blocks");
        QTest::addColumn<QString>("volumeName");

        QTest::newRow("prodos-po") << "ProDOS" << "ProDOS-ordered (.po)" << "140 KB" << "" << "NEWVOL.po"
                                   << (uint32_t) DiskImg::kFormatProDOS << (int) DiskImg::kFileFormatUnadorned << 280L
                                   << "NEWVOL";
        QTest::newRow("prodos-2mg") << "ProDOS" << "2IMG (.2mg)" << "800 KB" << "" << "WORK.2mg"
                                    << (uint32_t) DiskImg::kFormatProDOS << (int) DiskImg::kFileFormat2MG << 1600L
                                    << "WORK";
        QTest::newRow("prodos-hdv") << "ProDOS" << "Sim //e HDV" << "32 MB" << "" << "BIG.hdv"
                                    << (uint32_t) DiskImg::kFormatProDOS << (int) DiskImg::kFileFormatSim2eHDV << 65536L
                                    << "BIG";
        QTest::newRow("dos33") << "DOS 3.3" << "DOS-ordered (.do)" << "140 KB" << "17" << "MASTER.do"
                               << (uint32_t) DiskImg::kFormatDOS33 << (int) DiskImg::kFileFormatUnadorned << 280L
                               << "DOS017";
        QTest::newRow("pascal") << "Pascal" << "ProDOS-ordered (.po)" << "800 KB" << "" << "APPLE1.po"
                                << (uint32_t) DiskImg::kFormatPascal << (int) DiskImg::kFileFormatUnadorned << 1600L
                                << "APPLE1";
        QTest::newRow("prodos-woz") << "ProDOS" << "WOZ 2, 3.5-inch (.woz)" << "800 KB" << "" << "DISK35.woz"
                                    << (uint32_t) DiskImg::kFormatProDOS << (int) DiskImg::kFileFormatWoz << 1600L
                                    << "DISK35";
        QTest::newRow("dos33-woz") << "DOS 3.3" << "WOZ 2, 5.25-inch (.woz)" << "140 KB" << "17" << "DISK525.woz"
                                   << (uint32_t) DiskImg::kFormatDOS33 << (int) DiskImg::kFileFormatWoz << 280L
                                   << "DOS017";
        QTest::newRow("prodos-woz525") << "ProDOS" << "WOZ 2, 5.25-inch (.woz)" << "140 KB" << "" << "FLOPPY.woz"
                                       << (uint32_t) DiskImg::kFormatProDOS << (int) DiskImg::kFileFormatWoz << 280L
                                       << "FLOPPY";
        // A nibble image has no wrapper of its own as far as the library reports it, so the
        // expected file format is the same as for a plain .po image.
        QTest::newRow("pascal-nib") << "Pascal" << "Nibble (.nib)" << "140 KB" << "" << "APPLE2.nib"
                                    << (uint32_t) DiskImg::kFormatPascal << (int) DiskImg::kFileFormatUnadorned << 280L
                                    << "APPLE2";
        // The name is in mixed case, which HFS keeps; the result must be MacDisk and not MACDISK.
        QTest::newRow("hfs") << "HFS" << "2IMG (.2mg)" << "1440 KB" << "" << "MacDisk.2mg"
                             << (uint32_t) DiskImg::kFormatMacHFS << (int) DiskImg::kFileFormat2MG << 2880L
                             << "MacDisk";
    }

    void newImageInEachFileSystem()
    {
        QFETCH(QString, fileSystem);
        QFETCH(QString, format);
        QFETCH(QString, size);
        QFETCH(QString, volumeNumber);
        QFETCH(QString, fileName);
        QFETCH(uint32_t, fsFormat);
        QFETCH(int, fileFormat);
        QFETCH(long, blocks);
        QFETCH(QString, volumeName);

        KVNDocumentController* dc = KVNDocumentController::sharedDocumentController();
        dc->newDocument();
        NewPlatterWindowController* np = dc->newPlatterWindowController();
        QVERIFY(np->isVisible());
        const QString folder = NewTempDir();
        // Only the base name is typed. The window has to add the extension that goes with the
        // chosen format, which the path check after creation relies on.
        TypeInto(np->fileNameTextField, QFileInfo(fileName).completeBaseName());
        np->locationComboBox->setEditText(folder);
        // The file system is chosen first because it decides which of the other fields can be
        // used.
        QVERIFY(Choose(np->fileSystemPopUpButton, fileSystem));
        // Only what the file system takes can be chosen.
        QCOMPARE(np->volNumTextField->isEnabled(), fileSystem == QStringLiteral("DOS 3.3"));
        // ProDOS and HFS volumes can have a block count of their own; DOS 3.3 and Pascal take only
        // the listed sizes.
        QCOMPARE(np->sizeCheckBox->isEnabled(), fileSystem == QStringLiteral("ProDOS") || fileSystem == QStringLiteral("HFS"));
        QVERIFY(Choose(np->fileFormatPopUpButton, format));
        QVERIFY(Choose(np->imageSizePopUpButton, size));
        // The number field is enabled for DOS 3.3 alone, so the other rows leave it empty and
        // nothing is typed.
        if (!volumeNumber.isEmpty())
            TypeInto(np->volNumTextField, volumeNumber);
        Screenshot(np, QStringLiteral("new-image-") + QString::fromLatin1(QTest::currentDataTag()));

        // Must exist before the click, so that an alert raised during creation is recorded.
        AlertRecorder alerts;
        np->createButton->click();
        // The message argument may be evaluated even when the check passes, so the list is indexed
        // only if it holds an alert.
        QVERIFY2(alerts.seen().empty(), alerts.seen().empty() ? "" : qPrintable(alerts.seen()[0].title));
        QVERIFY(!np->isVisible());

        const QString path = folder + QLatin1Char('/') + fileName;
        QVERIFY2(QFileInfo::exists(path), qPrintable(path));
        KVNWindowController* w = nullptr;
        // Creating gives no window back, so the new document is found by its file name.
        for (KVNWindowController* d : dc->documents()) {
            if (QFileInfo(QString::fromStdString(d->document()->fileURL())).fileName() == fileName)
                w = d;
        }
        QVERIFY(w != nullptr);
        QVERIFY(w->isVisible());
        // A new image must open for writing; the folder created further down depends on it.
        QVERIFY(!w->document()->isReadOnly());
        QCOMPARE(w->windowTitle(), fileName);
        QCOMPARE(w->document()->diskFormat(), fsFormat);
        QCOMPARE((int) w->document()->diskImg()->GetFileFormat(), fileFormat);
        QCOMPARE((long) w->document()->diskImg()->GetNumBlocks(), blocks);
        QCOMPARE(QString::fromStdString(w->document()->volumeName()), volumeName);
        QCOMPARE(w->treeModel()->rowCount(), 0);
        // The new volume takes files at once.
        w->createDirectory();
        // DOS 3.3 and Pascal have no folders, so for them the call above only has to do no harm,
        // and no new row is expected.
        if (w->document()->isHierarchical())
            QCOMPARE(w->treeModel()->rowCount(), 1);
    }

    // The parts of this test build on each other. The same window is shown again each time and
    // keeps its earlier choices, so the name, file system and size set in one part are still there
    // in the next. Reordering the parts changes what they check.
    void newImageLimitsAndRefusals()
    {
        KVNDocumentController* dc = KVNDocumentController::sharedDocumentController();
        NewPlatterWindowController* np = dc->newPlatterWindowController();

        // A block count above what ProDOS holds is lowered after the alert.
        dc->newDocument();
        const QString folder = NewTempDir();
        TypeInto(np->fileNameTextField, QStringLiteral("HUGE"));
        np->locationComboBox->setEditText(folder);
        QVERIFY(Choose(np->fileSystemPopUpButton, QStringLiteral("ProDOS")));
        QVERIFY(Choose(np->fileFormatPopUpButton, QStringLiteral("ProDOS-ordered (.po)")));
        // Ticking the box swaps the list of sizes for a free block count: the field becomes usable
        // and the list is emptied.
        np->sizeCheckBox->click();
        QVERIFY(np->isSizeSpecified());
        QVERIFY(np->sizeTextField->isEnabled());
        QCOMPARE(np->imageSizePopUpButton->count(), 0);
        // ProDOS holds at most 65536 blocks here, so 70000 is too many.
        TypeInto(np->sizeTextField, QStringLiteral("70000"));
        Screenshot(np, QStringLiteral("new-image-block-count"));
        {
            AlertRecorder alerts;
            alerts.screenshotNext(QStringLiteral("alert-invalid-block-count"));
            // The alert does not stop the creation. The count is lowered and the image is written
            // in the same click.
            np->createButton->click();
            QCOMPARE(alerts.seen().size(), size_t(1));
            QCOMPARE(alerts.seen()[0].title, QStringLiteral("Invalid block count"));
            QCOMPARE(alerts.seen()[0].message, QStringLiteral("Set block count to maximum permitted by FileSystem"));
        }
        // 65536 blocks of 512 bytes are 33554432 bytes. The cast gives both sides of the
        // comparison the same type.
        QCOMPARE(QFileInfo(folder + QStringLiteral("/HUGE.po")).size(), qint64(65536) * 512);
        QCOMPARE(np->sizeTextField->text(), QStringLiteral("65536"));
        // DOS 3.3 takes no size of its own: the specified size is given up.
        dc->newDocument();
        // The size choice made for the first image is still in force after the window is shown
        // again, which the next step needs.
        QVERIFY(np->isSizeSpecified());
        QVERIFY(Choose(np->fileSystemPopUpButton, QStringLiteral("DOS 3.3")));
        QVERIFY(!np->isSizeSpecified());
        QVERIFY(!np->sizeCheckBox->isChecked());
        QVERIFY(Choose(np->fileSystemPopUpButton, QStringLiteral("ProDOS")));
        // Going back to ProDOS does not bring the block count back; the list is filled again with
        // its four sizes.
        QCOMPARE(np->imageSizePopUpButton->count(), 4);

        // A folder that is not there: nothing is created.
        const QString missing = NewTempDir() + QStringLiteral("/not/there");
        np->locationComboBox->setEditText(missing);
        {
            AlertRecorder alerts;
            // The recorder is new in this block, so the count of one belongs to this click alone
            // and not to the block-count alert before it.
            np->createButton->click();
            QCOMPARE(alerts.seen().size(), size_t(1));
            QVERIFY2(alerts.seen()[0].title.contains(missing), qPrintable(alerts.seen()[0].title));
            QVERIFY(!QFileInfo::exists(missing));
        }

        // A folder the user may not write.
        if (geteuid() != 0) {
            dc->newDocument();
            const QString locked = NewTempDir();
            // Mode 0555 lets the folder be read and entered but not written. The whole part is
            // left out for root, whom permission bits do not stop.
            chmod(locked.toLocal8Bit().constData(), 0555);
            np->locationComboBox->setEditText(locked);
            AlertRecorder alerts;
            np->createButton->click();
            QCOMPARE(alerts.seen().size(), size_t(1));
            QCOMPARE(alerts.seen()[0].title,
                     QStringLiteral("The disk image couldn\u2019t be saved because the volume is read-only."));
            QVERIFY(QDir(locked).isEmpty());
            // Gives write permission back, so the temporary folder can be changed and removed
            // again.
            chmod(locked.toLocal8Bit().constData(), 0755);
        }

        // A name the file system cannot take: the library says why, and no file stays behind.
        dc->newDocument();
        const QString other = NewTempDir();
        np->locationComboBox->setEditText(other);
        // The file name also becomes the volume name, and a ProDOS name may not begin with a
        // digit. The folder itself is writable, so the name is the only reason for the refusal.
        TypeInto(np->fileNameTextField, QStringLiteral("9LIVES"));
        {
            AlertRecorder alerts;
            alerts.screenshotNext(QStringLiteral("alert-new-image-refused"));
            np->createButton->click();
            QCOMPARE(alerts.seen().size(), size_t(1));
            QVERIFY2(alerts.seen()[0].message.contains(QStringLiteral("\u201C9LIVES\u201D")), qPrintable(alerts.seen()[0].message));
            QVERIFY2(alerts.seen()[0].message.contains(QStringLiteral("starts with a letter")), qPrintable(alerts.seen()[0].message));
        }
        QVERIFY(QDir(other).isEmpty());
        // The new-image window closes even though the volume was refused.
        QVERIFY(!np->isVisible());
    }

    void fileInfoOnProDOS()
    {
        // Different types and aux types let the test see that the window shows the file it was
        // opened for. PROG is used at the end to get a second window.
        const std::string path = NewImage("INFO.po", DiskImg::kFormatProDOS, 1600,
                                          { Dir("DOCS"), File("DOCS/NOTES", "Notes\r", kTypeTXT, 0x2000),
                                            File("PROG", std::string(700, 'x'), kTypeBIN, 0x0800) });
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        Select(w, { "DOCS/NOTES" });
        ContextCommand(w, "DOCS/NOTES", kTagGetInfo);
        QCOMPARE(WindowsOf<InfoWindowController>(w).size(), 1);
        InfoWindowController* info = WindowsOf<InfoWindowController>(w).front();
        QVERIFY(info->isVisible());
        QCOMPARE(info->windowTitle(), QStringLiteral("NOTES Info"));
        KVNTypeWidgets* types = info->typeWidgets();
        QCOMPARE(types->fileTypesPopUpButton->currentText(), QStringLiteral("TXT"));
        // One entry for each value of the one-byte file type, 0x00 to 0xFF.
        QCOMPARE(types->fileTypesPopUpButton->count(), 256);
        QCOMPARE(types->auxTextField->text(), QStringLiteral("2000"));
        // Type and creator codes belong to HFS, so on ProDOS the box and the code field are
        // disabled.
        QVERIFY(!types->hfsTypeCreatorCheckBox->isEnabled());
        QVERIFY(!types->hfsTypeCodeTextField->isEnabled());
        // 0xC3: destroy, rename, write, read.
        const bool expectedAccess[6] = { true, true, false, false, true, true };
        // The boxes run from the highest access bit to the lowest. 0xC3 is 0x80 + 0x40 + 0x02 +
        // 0x01, which ticks boxes 0, 1, 4 and 5.
        for (int i = 0; i < 6; i++)
            QCOMPARE(info->accessCheckBox(i)->isChecked(), expectedAccess[i]);
        QVERIFY(!info->createDateMessage().isEmpty());
        QVERIFY(info->modifiedDateMessage().contains(QStringLiteral("2023")));
        Screenshot(info, QStringLiteral("info-window-prodos"));

        // A letter that is no hexadecimal digit does not get into the aux type, and the window says why.
        TypeInto(types->auxTextField, QStringLiteral("0G"));
        // The 0 is taken and the G is dropped, so the field keeps what was valid. The message is
        // compared letter for letter; applying an empty field gives a different one, matched below
        // by a single word.
        QCOMPARE(types->auxTextField->text(), QStringLiteral("0"));
        QCOMPARE(types->message(), QStringLiteral("Must be a hexdecimal value"));
        QTest::keyClicks(types->auxTextField, QStringLiteral("12345"));
        // The field holds four digits: after the 0 already there, 1, 2 and 3 fit and the last two
        // keys are ignored.
        QCOMPARE(types->auxTextField->text(), QStringLiteral("0123"));
        // An empty aux type is refused on applying; nothing reaches the image.
        TypeInto(types->auxTextField, QString());
        QTest::mouseClick(info->applyButton(), Qt::LeftButton);
        QVERIFY(types->message().contains(QStringLiteral("hexadecimal")));
        Screenshot(info, QStringLiteral("info-window-bad-aux-type"));
        // Read from the image file, which must still hold the aux type it was created with.
        QCOMPARE(ImageAttributes(path, "DOCS/NOTES")->auxTypes.value_or(0), 0x2000u);

        // Type BIN at $0C00 without write access.
        QVERIFY(Choose(types->fileTypesPopUpButton, QStringLiteral("BIN")));
        // Lower-case digits are accepted. The value is stored as 0x0C00 and listed as $0C00.
        TypeInto(types->auxTextField, QStringLiteral("0c00"));
        // Box 4 is the write bit, 0x02. Clearing it turns 0xC3 into 0xC1, the value expected in
        // the image below.
        ClickBox(info->accessCheckBox(4));
        QVERIFY(!info->accessCheckBox(4)->isChecked());
        QTest::mouseClick(info->applyButton(), Qt::LeftButton);
        // A successful apply also removes the message left by the refused one.
        QVERIFY(types->message().isEmpty());
        std::optional<FileAttributes> attrs = ImageAttributes(path, "DOCS/NOTES");
        QVERIFY(attrs.has_value());
        QCOMPARE(attrs->fileTypes.value_or(0), kTypeBIN);
        QCOMPARE(attrs->auxTypes.value_or(0), 0x0C00u);
        QCOMPARE(attrs->filePermissions.value_or(0), 0xC1u);
        QCOMPARE(ImageFileContents(path, "DOCS/NOTES").value_or(""), std::string("Notes\r"));
        // The outline shows the change.
        const QModelIndex row = Find(w, "DOCS/NOTES");
        // The row is looked up after the apply, since a plain model index may not be kept across a
        // change of the model. sibling() then reaches the other columns of the same row.
        QCOMPARE(row.sibling(row.row(), KVNTreeModel::kColumnType).data().toString(), QStringLiteral("BIN"));
        QCOMPARE(row.sibling(row.row(), KVNTreeModel::kColumnAux).data().toString(), QStringLiteral("$0C00"));
        // Six positions in the order of the boxes: d, n and r are set, and the place of the write
        // bit now shows a dash.
        QCOMPARE(row.sibling(row.row(), KVNTreeModel::kColumnAccess).data().toString(), QStringLiteral("dn---r"));

        // Asking again brings the same window forward; another file gets its own.
        ContextCommand(w, "DOCS/NOTES", kTagGetInfo);
        QCOMPARE(WindowsOf<InfoWindowController>(w).size(), 1);
        Select(w, { "PROG" });
        ContextCommand(w, "PROG", kTagGetInfo);
        QCOMPARE(WindowsOf<InfoWindowController>(w).size(), 2);
        // The info windows belong to the image's window and close with it.
        QPointer<InfoWindowController> kept(info);
        w->close();
        CloseAllWindows();
        // The guarded pointer becomes null only when the window is deleted, so this fails for a
        // window that is merely hidden.
        QVERIFY(kept.isNull());
    }

    // On HFS the file type field carries the four-character type and the aux type field the
    // creator. The window therefore starts with the code fields in use and the ProDOS controls
    // switched off.
    void fileInfoOnHFSUsesTheCodes()
    {
        const std::string path = NewImage("HFSINFO.po", DiskImg::kFormatMacHFS, 1600,
                                          { File("Read Me", "Hello\r", MakeFourCC('T', 'E', 'X', 'T'),
                                                 MakeFourCC('t', 't', 'x', 't')) });
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        Select(w, { "Read Me" });
        ContextCommand(w, "Read Me", kTagGetInfo);
        QCOMPARE(WindowsOf<InfoWindowController>(w).size(), 1);
        InfoWindowController* info = WindowsOf<InfoWindowController>(w).front();
        KVNTypeWidgets* types = info->typeWidgets();
        QVERIFY(types->hfsTypeCreatorCheckBox->isEnabled());
        QVERIFY(types->hfsTypeCreatorCheckBox->isChecked());
        QCOMPARE(types->hfsTypeCodeTextField->text(), QStringLiteral("TEXT"));
        QCOMPARE(types->hfsCreatorCodeTextField->text(), QStringLiteral("ttxt"));
        QVERIFY(types->hfsCreatorCodeTextField->isEnabled());
        QVERIFY(!types->auxTextField->isEnabled());
        // While codes are in use the list of ProDOS types is empty and not just disabled;
        // switching the box off below fills it.
        QCOMPARE(types->fileTypesPopUpButton->count(), 0);
        Screenshot(info, QStringLiteral("info-window-hfs"));

        // A character that codes do not hold is refused as it is typed.
        TypeInto(types->hfsCreatorCodeTextField, QStringLiteral("KV-"));
        // The dash is refused and the two letters before it stay, so the four-character code can
        // be completed without starting over.
        QCOMPARE(types->hfsCreatorCodeTextField->text(), QStringLiteral("KV"));
        QCOMPARE(types->message(), QStringLiteral("Invalid MacType/Creator code entered"));
        Screenshot(info, QStringLiteral("info-window-bad-code"));
        // The refusal goes once the field is edited again.
        QTest::keyClicks(types->hfsCreatorCodeTextField, QStringLiteral("Na"));
        QCOMPARE(types->hfsCreatorCodeTextField->text(), QStringLiteral("KVNa"));
        QVERIFY(types->message().isEmpty());
        QTest::mouseClick(info->applyButton(), Qt::LeftButton);
        std::optional<FileAttributes> attrs = ImageAttributes(path, "Read Me");
        QVERIFY(attrs.has_value());
        QCOMPARE(attrs->fileTypes.value_or(0), MakeFourCC('T', 'E', 'X', 'T'));
        // The creator comes from the field, while the type above was never edited and must be
        // written back unchanged.
        QCOMPARE(attrs->auxTypes.value_or(0), MakeFourCC('K', 'V', 'N', 'a'));

        // The Apple II way on HFS: the codes are read back, the pop-up gets the type names.
        ClickBox(types->hfsTypeCreatorCheckBox);
        QVERIFY(!types->hfsTypeCreatorCheckBox->isChecked());
        QCOMPARE(types->fileTypesPopUpButton->count(), 256);
        QVERIFY(types->auxTextField->isEnabled());
        QVERIFY(!types->hfsTypeCodeTextField->isEnabled());
        // Switching back must show the code that was applied and not an empty field or the ttxt
        // the file began with.
        ClickBox(types->hfsTypeCreatorCheckBox);
        QCOMPARE(types->hfsCreatorCodeTextField->text(), QStringLiteral("KVNa"));
    }

    void damagedImageShowsInfoWithoutChanges()
    {
        const std::string path = NewImage("DAMAGED.po", DiskImg::kFormatProDOS, 1600,
                                          { Dir("DOCS"), File("DOCS/A", "a"), File("README", "r\r", kTypeTXT) });
        // Done before the image is opened, because the volume is examined on opening and the
        // document becomes read-only then.
        QVERIFY(DamageProDOSBitmap(path));
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        QVERIFY(w->document()->isReadOnly());
        Select(w, { "README" });
        ContextCommand(w, "README", kTagGetInfo);
        QCOMPARE(WindowsOf<InfoWindowController>(w).size(), 1);
        InfoWindowController* info = WindowsOf<InfoWindowController>(w).front();
        // All controls that could change the file are off, but the window still opens, so the
        // information of a damaged volume can be read.
        QVERIFY(!info->applyButton()->isEnabled());
        QVERIFY(!info->typeWidgets()->fileTypesPopUpButton->isEnabled());
        QVERIFY(!info->typeWidgets()->auxTextField->isEnabled());
        for (int i = 0; i < 6; i++)
            QVERIFY(!info->accessCheckBox(i)->isEnabled());
        QCOMPARE(info->typeWidgets()->message(), QStringLiteral("The image is read-only; nothing can be changed."));
        Screenshot(info, QStringLiteral("info-window-read-only"));

        // The change-types and volume-name commands are disabled, and refuse when reached anyway.
        w->menuNeedsUpdate(Find(w, "README"));
        QVERIFY(!w->contextAction(kTagChangeFileTypes)->isEnabled());
        // Calls the handler directly, past the disabled command, to show that the handler refuses
        // by itself. The action given is empty because no dialog is expected; if one came up,
        // WhileModal would close it and the next check would fail instead of the test hanging.
        const bool changeShown =
            WhileModal<ChangeWindowController>([&]() { w->handleChangeFileTypes(); }, [](ChangeWindowController*) {});
        QVERIFY(!changeShown);
        QAction* rename = MenuAction(w, QStringLiteral("Edit"), QStringLiteral("Rename Volume..."));
        QVERIFY(rename != nullptr);
        QVERIFY(!rename->isEnabled());
        // The same check for renaming, through the document controller that the menu command would
        // reach.
        const bool renameShown = WhileModal<RenameWindowController>(
            [&]() { KVNDocumentController::sharedDocumentController()->renameVolume(); }, [](RenameWindowController*) {});
        QVERIFY(!renameShown);
        // The name is read from the file, so this shows that nothing was written.
        QCOMPARE(VolumeNameOf(path), std::string("DAMAGED"));
    }

    void folderInformation()
    {
        // The sizes give the expected summary for DOCS: A, SUB and B are three items, and 1000 +
        // 2048 = 3048 bytes are 2.98 K, shown as 3.0 K. TOP lies outside the folder and must not
        // be counted.
        const std::string path = NewImage("FOLDER.po", DiskImg::kFormatProDOS, 1600,
                                          { Dir("DOCS"), File("DOCS/A", std::string(1000, 'a')), Dir("DOCS/SUB"),
                                            File("DOCS/SUB/B", std::string(2048, 'b')), File("TOP", "t") });
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        Select(w, { "DOCS" });
        ContextCommand(w, "DOCS", kTagGetInfo);
        QCOMPARE(WindowsOf<DirInfoWindowController>(w).size(), 1);
        DirInfoWindowController* dir = WindowsOf<DirInfoWindowController>(w).front();
        QCOMPARE(dir->windowTitle(), QStringLiteral("DOCS Folder Information"));
        QCOMPARE(dir->pathMessage(), QStringLiteral("DOCS"));
        // Three entries inside, at any depth; 3048 bytes of files.
        QCOMPARE(dir->sizeMessage(), QStringLiteral("3.0 K on disk for 3 items"));
        QVERIFY(dir->modifiedDateMessage().contains(QStringLiteral("2023")));
        Screenshot(dir, QStringLiteral("folder-info-window"));

        // Two rows selected, the clicked one among them: each gets its window.
        Select(w, { "DOCS/SUB", "TOP" });
        // The clicked row is part of the selection, so the command applies to both rows and not to
        // TOP alone.
        ContextCommand(w, "TOP", kTagGetInfo);
        // The window for DOCS is still open, so SUB brings the folder windows to two. TOP is a
        // file and gets the other kind of window.
        QCOMPARE(WindowsOf<DirInfoWindowController>(w).size(), 2);
        QCOMPARE(WindowsOf<InfoWindowController>(w).size(), 1);
    }

    // The same steps run on both file systems; only the aux type that can be stored differs. The
    // text is what is typed, and storedAux is what the image must hold afterwards, so 1a2b becomes
    // 0x1A2B on ProDOS.
    void changeTypesOfSeveralFiles_data()
    {
        QTest::addColumn<uint32_t>("fsFormat");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("auxText");
        QTest::addColumn<uint32_t>("storedAux");
        // DOS 3.3 keeps no aux type for text files.
        QTest::newRow("prodos") << (uint32_t) DiskImg::kFormatProDOS << "TYPES.po" << "1a2b" << 0x1A2Bu;
        QTest::newRow("dos33") << (uint32_t) DiskImg::kFormatDOS33 << "TYPES.do" << "0000" << 0u;
    }

    void changeTypesOfSeveralFiles()
    {
        QFETCH(uint32_t, fsFormat);
        QFETCH(QString, name);
        QFETCH(QString, auxText);
        QFETCH(uint32_t, storedAux);
        const bool prodos = fsFormat == DiskImg::kFormatProDOS;
        // OTHER has the same type as the rest but is never selected, so it shows whether a change
        // reaches files outside the selection.
        std::vector<Entry> entries = { File("ALPHA", "1", kTypeBIN, 0x300), File("BETA", "2", kTypeBIN, 0x300),
                                       File("GAMMA", "3", kTypeBIN, 0x300), File("OTHER", "4", kTypeBIN, 0x300) };
        // DOS 3.3 has no folders, so only the ProDOS image gets one.
        if (prodos)
            entries.push_back(Dir("DOCS"));
        const std::string path = NewImage(name.toLatin1().constData(), fsFormat, 280, entries);
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        std::vector<std::string> chosen = { "ALPHA", "BETA", "GAMMA" };
        if (prodos)
            chosen.push_back("DOCS");  // folders are passed over
        Select(w, chosen);

        // The command blocks until the window closes, so all work in the window is done in the
        // second lambda. The checks on the image follow once WhileModal has returned.
        const bool shown = WhileModal<ChangeWindowController>(
            [&]() { ContextCommand(w, "BETA", kTagChangeFileTypes); },
            [&](ChangeWindowController* change) {
                KVNTypeWidgets* types = change->typeWidgets();
                QCOMPARE(types->fileTypesPopUpButton->currentText(), QStringLiteral("BIN"));
                // The field starts at 0000 although the files hold 0x0300, so applying without
                // typing would not keep their aux types.
                QCOMPARE(types->auxTextField->text(), QStringLiteral("0000"));
                QVERIFY(!types->hfsTypeCreatorCheckBox->isEnabled());
                QVERIFY(!types->hfsTypeCreatorCheckBox->isChecked());
                // The label counts the files to be changed. On ProDOS four rows are selected and
                // it must still say 3.
                QVERIFY(change->findChild<QLabel*>()->text().contains(QStringLiteral("3")));

                // A bad entry is refused as it is typed, an empty one when the button is hit.
                TypeInto(types->auxTextField, QStringLiteral("x"));
                // The field was emptied before the x was refused, so it stays empty. The click on
                // the button below uses that state to test the second refusal.
                QCOMPARE(types->auxTextField->text(), QString());
                QCOMPARE(types->message(), QStringLiteral("Must be a hexdecimal value"));
                Screenshot(change, QStringLiteral("change-types-bad-entry-") + QString::fromLatin1(QTest::currentDataTag()));
                QTest::mouseClick(change->goButton(), Qt::LeftButton);
                QVERIFY(types->message().contains(QStringLiteral("hexadecimal")));
                // The button was hit with an invalid entry, and the first file must not have been
                // changed before the refusal.
                QCOMPARE(ImageAttributes(path, "ALPHA")->fileTypes.value_or(0), kTypeBIN);

                QVERIFY(Choose(types->fileTypesPopUpButton, QStringLiteral("TXT")));
                TypeInto(types->auxTextField, auxText);
                Screenshot(change, QStringLiteral("change-types-") + QString::fromLatin1(QTest::currentDataTag()));
                QTest::mouseClick(change->goButton(), Qt::LeftButton);
                QVERIFY(types->message().isEmpty());
                // The window stays open for another change.
                QVERIFY(change->isVisible());
            });
        QVERIFY(shown);
        // A failed check inside the lambda leaves only the lambda, so the test has to stop here
        // itself; otherwise further failures would hide the first one.
        if (QTest::currentTestFailed())
            return;
        for (const char* file : { "ALPHA", "BETA", "GAMMA" }) {
            std::optional<FileAttributes> attrs = ImageAttributes(path, file);
            QVERIFY2(attrs.has_value(), file);
            QCOMPARE(attrs->fileTypes.value_or(0), kTypeTXT);
            QCOMPARE(attrs->auxTypes.value_or(0), storedAux);
            // The outline of the open window must follow the image, so each file is checked in
            // both places.
            const QModelIndex row = Find(w, file);
            QCOMPARE(row.sibling(row.row(), KVNTreeModel::kColumnType).data().toString(), QStringLiteral("TXT"));
        }
        // The file that was not selected keeps its type.
        QCOMPARE(ImageAttributes(path, "OTHER")->fileTypes.value_or(0), kTypeBIN);
        // ProDOS keeps the bytes as they were; a DOS 3.3 binary file's bytes start with its own
        // load address and length, which a text file reads as text.
        if (prodos)
            QCOMPARE(ImageFileContents(path, "BETA").value_or(""), std::string("2"));
    }

    void changeTypesOnHFSTakesCodes()
    {
        // Two lies between the selected files in the list, so a change that took a range of rows
        // instead of the chosen ones would be noticed.
        const std::string path = NewImage("CODES.po", DiskImg::kFormatMacHFS, 1600,
                                          { File("One", "1"), File("Two", "2"), File("Three", "3") });
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        Select(w, { "One", "Three" });
        const bool shown = WhileModal<ChangeWindowController>(
            [&]() { ContextCommand(w, "One", kTagChangeFileTypes); },
            [&](ChangeWindowController* change) {
                KVNTypeWidgets* types = change->typeWidgets();
                QVERIFY(types->hfsTypeCreatorCheckBox->isEnabled());
                QVERIFY(types->hfsTypeCreatorCheckBox->isChecked());
                // The codes the window starts with; the test replaces both, so neither can account
                // for the result.
                QCOMPARE(types->hfsTypeCodeTextField->text(), QStringLiteral("BINA"));
                QCOMPARE(types->hfsCreatorCodeTextField->text(), QStringLiteral("pdos"));
                TypeInto(types->hfsTypeCodeTextField, QStringLiteral("TEXT"));
                TypeInto(types->hfsCreatorCodeTextField, QStringLiteral("R*ch"));
                // Only the refused character is lost. The keys after it still arrive, so R*ch
                // leaves Rch.
                QCOMPARE(types->hfsCreatorCodeTextField->text(), QStringLiteral("Rch"));
                TypeInto(types->hfsCreatorCodeTextField, QStringLiteral("ttxt"));
                Screenshot(change, QStringLiteral("change-types-hfs"));
                QTest::mouseClick(change->goButton(), Qt::LeftButton);
            });
        QVERIFY(shown);
        for (const char* file : { "One", "Three" }) {
            std::optional<FileAttributes> attrs = ImageAttributes(path, file);
            QVERIFY(attrs.has_value());
            QCOMPARE(attrs->fileTypes.value_or(0), MakeFourCC('T', 'E', 'X', 'T'));
            QCOMPARE(attrs->auxTypes.value_or(0), MakeFourCC('t', 't', 'x', 't'));
        }
        // The file left out only has to have a type other than TEXT; its exact code does not
        // matter here.
        QVERIFY(ImageAttributes(path, "Two")->fileTypes.value_or(0) != MakeFourCC('T', 'E', 'X', 'T'));
    }

    // Each row names a volume, a new name it must refuse and one it must accept. byNumber marks
    // DOS 3.3, whose volumes have a number and no name. shown is the field's text at the start,
    // volumeName the name afterwards, and rule a phrase the refusal must contain.
    void volumeNamePerFileSystem_data()
    {
        QTest::addColumn<uint32_t>("fsFormat");
        QTest::addColumn<uint32_t>("blocks");
        QTest::addColumn<QString>("imageName");
        QTest::addColumn<bool>("byNumber");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QString>("accepted");
        QTest::addColumn<QString>("volumeName");
        QTest::addColumn<QString>("rule");

        QTest::newRow("prodos") << (uint32_t) DiskImg::kFormatProDOS << 1600u << "OLDNAME.po" << false << "OLDNAME"
                                << "9LIVES" << "ARCHIVE.2" << "ARCHIVE.2" << "starts with a letter";
        // 300 lies above the highest volume number, 254, which is also the number the new image
        // starts with. 17 is shown as DOS017, so the accepted text and the resulting name differ.
        QTest::newRow("dos33") << (uint32_t) DiskImg::kFormatDOS33 << 280u << "MASTER.do" << true << "254" << "300"
                               << "17" << "DOS017" << "from 1 to 254";
        // TOOLONGNAME has 11 characters, and a Pascal volume name may have 7.
        QTest::newRow("pascal") << (uint32_t) DiskImg::kFormatPascal << 280u << "PASC.po" << false << "PASC"
                                << "TOOLONGNAME" << "WORK" << "WORK" << "1 to 7 characters";
        // The colon separates the parts of an HFS path and cannot be in a name, while a space can.
        QTest::newRow("hfs") << (uint32_t) DiskImg::kFormatMacHFS << 1600u << "Mac.po" << false << "Mac"
                             << "Disk:One" << "Work Disk" << "Work Disk" << "without colons";
    }

    void volumeNamePerFileSystem()
    {
        QFETCH(uint32_t, fsFormat);
        QFETCH(uint32_t, blocks);
        QFETCH(QString, imageName);
        QFETCH(bool, byNumber);
        QFETCH(QString, shown);
        QFETCH(QString, refused);
        QFETCH(QString, accepted);
        QFETCH(QString, volumeName);
        QFETCH(QString, rule);

        const std::string path = NewImage(imageName.toLatin1().constData(), fsFormat, blocks, {});
        // Taken from the file before the window opens, to be compared after the refused attempt.
        const std::string before = VolumeNameOf(path);
        KVNWindowController* w = Open(path);
        QVERIFY(w != nullptr);
        QAction* rename = MenuAction(w, QStringLiteral("Edit"), QStringLiteral("Rename Volume..."));
        QVERIFY(rename != nullptr);
        QVERIFY(rename->isEnabled());
        const bool ran = WhileModal<RenameWindowController>([&]() { rename->trigger(); }, [&](RenameWindowController* r) {
            // The window has one field for names and one for numbers, and only the one that suits
            // the volume is enabled. Choosing them here lets the same steps serve all four file
            // systems.
            QLineEdit* field = byNumber ? r->volNumTextField : r->volNameTextField;
            QLineEdit* other = byNumber ? r->volNameTextField : r->volNumTextField;
            QVERIFY(field->isEnabled());
            QVERIFY(!other->isEnabled());
            QVERIFY(r->changeButton->isEnabled());
            QCOMPARE(field->text(), shown);
            // The field is the window's focus child (offscreen, the window may not be active yet).
            QTRY_COMPARE(r->focusWidget(), field);

            // Refused by the volume: the field shows the name again and the window says why.
            TypeInto(field, refused);
            QTest::mouseClick(r->changeButton, Qt::LeftButton);
            // The refused text is replaced by the current name, so the field always shows what the
            // volume is called at that moment.
            QCOMPARE(field->text(), shown);
            const QLabel* message = nullptr;
            // The message label is recognised by how its text begins, so it can be found only
            // after the refusal has filled it. The same label is used again for the success
            // message.
            for (QLabel* l : r->findChildren<QLabel*>()) {
                if (l->text().startsWith(QStringLiteral("The volume")))
                    message = l;
            }
            QVERIFY(message != nullptr);
            QVERIFY2(message->text().startsWith(QStringLiteral("The volume was not renamed: \u201C%1\u201D").arg(refused)),
                     qPrintable(message->text()));
            QVERIFY2(message->text().contains(rule), qPrintable(message->text()));
            Screenshot(r, QStringLiteral("rename-volume-refused-") + QString::fromLatin1(QTest::currentDataTag()));
            // Checked while the window is still open, before the accepted name is typed, since
            // afterwards the file would differ anyway.
            QCOMPARE(VolumeNameOf(path), before);

            TypeInto(field, accepted);
            QTest::mouseClick(r->changeButton, Qt::LeftButton);
            QCOMPARE(message->text(), QStringLiteral("The volume is now named %1.").arg(volumeName));
            Screenshot(r, QStringLiteral("rename-volume-") + QString::fromLatin1(QTest::currentDataTag()));
        });
        QVERIFY(ran);
        // Stops after a failure inside the dialog, where the rename may not have happened at all.
        if (QTest::currentTestFailed())
            return;
        // The name must have changed both in the file and in the document that is already open, or
        // the window would go on showing the old one.
        QCOMPARE(QString::fromStdString(VolumeNameOf(path)), volumeName);
        QCOMPARE(QString::fromStdString(w->document()->volumeName()), volumeName);
    }

    void showAndClearTheLog()
    {
        AppDelegate* app = AppDelegate::shared();
        const std::optional<QString> logPath = app->urlOfLogFile();
        QVERIFY(logPath.has_value());
        QVERIFY(logPath->startsWith(QString::fromStdString(ApplicationSupportFolder())));
        // An image is opened because the Help menu is taken from its window; its contents play no
        // part.
        KVNWindowController* w = Open(NewImage("LOG.po", DiskImg::kFormatProDOS, 280, {}));
        QVERIFY(w != nullptr);
        QAction* show = MenuAction(w, QStringLiteral("Help"), QStringLiteral("Show Log"));
        QAction* clear = MenuAction(w, QStringLiteral("Help"), QStringLiteral("Clear Log"));
        QVERIFY(show && clear);
        // Without a log file in use, there is nothing to show.
        QVERIFY(!show->isEnabled());

        // Standard error goes to the log while it is in use; this test's own comes back afterwards.
        const int savedStderr = dup(STDERR_FILENO);
        QVERIFY(savedStderr >= 0);
        // Until standard error is restored, results go into variables and no check is made. A
        // failing check would return at once and leave standard error pointing at the log.
        const bool opened = app->log().open(logPath->toStdString());
        fprintf(stderr, "a line for the log\n");
        // Stands in for the desktop, so opening the log or the Read Me is recorded and no other
        // program starts.
        OpenRecorder opener;
        // Fetched again so that the menu is refreshed; the log is now in use and the command
        // should be enabled.
        show = MenuAction(w, QStringLiteral("Help"), QStringLiteral("Show Log"));
        const bool enabled = show->isEnabled();
        show->trigger();
        QFile file(*logPath);
        const bool read = file.open(QIODevice::ReadOnly);
        const QByteArray before = file.readAll();
        clear->trigger();
        fprintf(stderr, "after clearing\n");
        // Makes sure the line has reached the file before it is read back.
        fflush(stderr);
        // The file was read to its end before clearing, so the position has to return to the start
        // to see the new contents.
        file.seek(0);
        const QByteArray after = file.readAll();
        app->log().close();
        // Puts the test's own standard error back after the log is closed. The saved copy is
        // closed next, so no descriptor is left open.
        dup2(savedStderr, STDERR_FILENO);
        close(savedStderr);

        QVERIFY(opened && enabled && read);
        QCOMPARE(opener.opened.size(), size_t(1));
        QCOMPARE(opener.opened[0].first, *logPath);
        // Only the end is compared, because the log may already hold lines from before.
        QVERIFY(before.endsWith("a line for the log\n"));
        // The whole file is compared. This shows that clearing emptied it and that the next line
        // starts at the beginning, with no gap where the old text was.
        QCOMPARE(after, QByteArray("after clearing\n"));

        // The Read Me opens with the desktop's application for it.
        QAction* readMe = MenuAction(w, QStringLiteral("Help"), QStringLiteral("Read Me"));
        QVERIFY(readMe != nullptr);
        readMe->trigger();
        // The same recorder is still in place, so this is its second entry, after the log.
        QCOMPARE(opener.opened.size(), size_t(2));
        QVERIFY2(opener.opened[1].first.endsWith(QStringLiteral("README.md")), qPrintable(opener.opened[1].first));
    }

    void startWindowTakesDroppedImages()
    {
        KVNDocumentController* dc = KVNDocumentController::sharedDocumentController();
        // The start window is meant for when no image is open, so this depends on cleanup having
        // closed the windows of the tests before.
        QVERIFY(dc->documents().isEmpty());
        AppDelegate::shared()->showStartWindowIfNeeded();
        KVNStartWindow* start = AppDelegate::shared()->startWindow();
        QVERIFY(start != nullptr && start->isVisible());
        // Nothing is open: there is no volume to rename.
        QAction* rename = MenuAction(start, QStringLiteral("Edit"), QStringLiteral("Rename Volume..."));
        QVERIFY(rename != nullptr);
        QVERIFY(!rename->isEnabled());
        Screenshot(start, QStringLiteral("start-window"));

        const std::string path = NewImage("DROPPED.po", DiskImg::kFormatProDOS, 280, { File("HELLO", "hi\r") });
        // Both events only point to this object, so it has to outlive them.
        QMimeData data;
        data.setUrls({ QUrl::fromLocalFile(QString::fromStdString(path)) });
        QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(start, &enter);
        // A real drag would drop only after the enter event was accepted. The drop below is sent
        // directly and would arrive regardless, so the acceptance is checked on its own.
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(start, &drop);
        // The image need not be open when the drop event returns, so the test goes on processing
        // events for up to ten seconds.
        QTRY_COMPARE_WITH_TIMEOUT(dc->documents().size(), 1, 10000);
        QCOMPARE(QFileInfo(QString::fromStdString(dc->documents().front()->document()->fileURL())).fileName(),
                 QStringLiteral("DROPPED.po"));
        // The start window has to leave the screen by itself once an image is open.
        QVERIFY(!start->isVisible());
        start->close();
    }
};

// The moc include after this line supplies the meta-object code for the class above, without which
// its slots could not be found or run.
KVN_GUI_TEST_MAIN(DialogsTests)
#include "GUIDialogsTests.moc"
