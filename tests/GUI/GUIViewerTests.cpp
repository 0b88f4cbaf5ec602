/*
 * The file viewer as a person uses it: the space bar or a double-click on a file opens it on the best
 * converter; the switch offers the others and the raw hex.
 */
#include "GUITestSupport.h"

#include "Basic.h"
#include "FileViewerWindow.h"
#include "KVNWindowController.h"

#include <QTreeView>

using namespace DiskImgLib;
using namespace guitest;

namespace {

// Exercises the viewer through a whole window: a test writes a ProDOS image holding one or two
// crafted files, opens it in a KVNWindowController, selects an entry and examines the
// FileViewerWindow that appears. Converters are addressed by position, the front label being the
// one shown at first and the back label the last choice. The tests share only the listing and two
// small helpers, and cleanup() closes their windows.
const char kListing[] = "10  HOME \n20  PRINT \"HELLO\"\n";

// The image must hold tokens, not text. The first test expects the converter to give kListing back
// character for character, so the listing's odd spacing has to match the converter's output.
std::string Program()
{
    std::vector<uint8_t> prog;
    std::vector<korvane::reformat::TokenizeError> errors;
    korvane::reformat::TokenizeApplesoft(kListing, &prog, &errors);
    return std::string(prog.begin(), prog.end());
}

// The viewer is looked up among the window's child objects, so a null result means that none was
// opened.
FileViewerWindow* ViewerOf(KVNWindowController* w)
{
    return w->findChild<FileViewerWindow*>();
}

}  // namespace

class ViewerTests : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this after each test function, even a failed one, so no viewer stays open into
    // the next test.
    void cleanup() { CloseAllWindows(); }

    void spaceBarShowsTheListingAndTheSwitchOffersHex()
    {
        const std::string path = NewImageFile("VIEW.po", DiskImg::kFormatProDOS, 280,
                                              { File("HELLO", Program(), 0xFC, 0x0801), File("NOTE", "A\rB\r") });
        KVNWindowController* w = OpenWindow(path);
        QVERIFY(w != nullptr);
        w->show();
        Select(w, { "HELLO" });
        auto* outline = w->findChild<QTreeView*>(QStringLiteral("kvOutlineView"));
        QVERIFY(outline != nullptr);
        QTest::keyClick(outline, Qt::Key_Space);
        FileViewerWindow* v = ViewerOf(w);
        QVERIFY(v != nullptr);
        QCOMPARE(v->converterLabels().front(), QStringLiteral("Applesoft BASIC"));
        QCOMPARE(v->converterLabels().back(), QStringLiteral("Hex dump"));
        QCOMPARE(v->shownText(), QString::fromLatin1(kListing));
        Screenshot(v, QStringLiteral("viewer-applesoft"));
        // The hex dump was just shown to be the last label, so size minus one selects it.
        v->selectConverter((int) v->converterLabels().size() - 1);
        QVERIFY(v->shownText().startsWith(QStringLiteral("000000: ")));
        v->close();

        // Two files selected: no viewer, the space bar does what it did.
        Select(w, { "HELLO", "NOTE" });
        QVERIFY(w->showFileViewer() == nullptr);
    }

    void doubleClickShowsAPicture()
    {
        std::string page(8192, '\0');
        page[0] = 0x03;  // the first two dots of line 0 lit: white
        const std::string path =
            NewImageFile("PIC.po", DiskImg::kFormatProDOS, 280, { File("PIC", page, 0x06, 0x2000) });
        KVNWindowController* w = OpenWindow(path);
        QVERIFY(w != nullptr);
        Select(w, { "PIC" });
        w->handleDoubleClick(Find(w, "PIC"));
        FileViewerWindow* v = ViewerOf(w);
        QVERIFY(v != nullptr);
        QCOMPARE(v->converterLabels().front(), QStringLiteral("Hi-res (colour)"));
        const QImage img = v->shownImage();
        QCOMPARE(img.size(), QSize(280, 192));
        // The mask drops the alpha byte of the pixel. A screen byte holds seven dots, lowest bit
        // first, so 0x03 lights dots 0 and 1 while dot 5 stays black.
        QCOMPARE(img.pixel(0, 0) & 0xFFFFFF, 0xFFFFFFu);
        QCOMPARE(img.pixel(5, 0) & 0xFFFFFF, 0x000000u);
        Screenshot(v, QStringLiteral("viewer-hires"));
        // A binary at $2000 may be code as well: the disassembly is among the choices.
        QVERIFY(v->converterLabels().contains(QStringLiteral("65C02 disassembly")));
    }

    void aResourceForkAddsItsList()
    {
        // An Apple IIgs resource fork with an empty map: header, then the 32-byte map header.
        std::string fork(140 + 32, '\0');
        // The fields are little-endian and only their low bytes are set: the map starts at 140 and
        // is 32 bytes long, which ends it at 172, the size of the fork.
        fork[4] = (char) 140;
        fork[8] = 32;
        fork[140 + 0x0E] = 32;
        Entry e = File("TOOL", "hello\r", 0x04, 0);
        e.rsrc = fork;
        const std::string path = NewImageFile("RSRC.po", DiskImg::kFormatProDOS, 280, { e });
        KVNWindowController* w = OpenWindow(path);
        QVERIFY(w != nullptr);
        Select(w, { "TOOL" });
        FileViewerWindow* v = w->showFileViewer();
        QVERIFY(v != nullptr);
        // The carriage return stored in the file comes out as a newline.
        QCOMPARE(v->shownText(), QStringLiteral("hello\n"));
        QCOMPARE(v->converterLabels().back(), QStringLiteral("Resource list"));
        v->selectConverter((int) v->converterLabels().size() - 1);
        QVERIFY(v->shownText().startsWith(QStringLiteral("Type ")));
    }

    void wrongContentsShowTheReason()
    {
        const std::string path =
            NewImageFile("BAD.po", DiskImg::kFormatProDOS, 280, { File("NOTBASIC", "JUST TEXT", 0xFC, 0x0801) });
        KVNWindowController* w = OpenWindow(path);
        QVERIFY(w != nullptr);
        Select(w, { "NOTBASIC" });
        FileViewerWindow* v = w->showFileViewer();
        QVERIFY(v != nullptr);
        // A converter that rejects the contents still leaves a viewer open, with the reason in
        // errorText().
        QVERIFY(v->errorText().contains(QStringLiteral("does not hold an Applesoft program")));
        v->selectConverter((int) v->converterLabels().size() - 1);
        // 0x4A is the J of "JUST TEXT", so the raw bytes stay reachable after the failure.
        QVERIFY(v->shownText().startsWith(QStringLiteral("000000: 4A")));
    }
};

KVN_GUI_TEST_MAIN(ViewerTests)
#include "GUIViewerTests.moc"
