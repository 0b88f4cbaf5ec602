/*
 * FileViewerWindow.cpp: the file viewer.
 */
#include "FileViewerWindow.h"

#include "KVNDocument.h"
#include "KVNTreePaths.h"
#include "KVNWindowController.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace rf = korvane::reformat;

// Turns one file of an image into a window that shows it converted, with a switch to change the
// converter. The constructor reads everything it needs from the document, type facts and bytes,
// and keeps its own copies, so later switching never goes back to the image. It then fills the
// switch and fChoices side by side, so an index in one is the index in the other, and Show
// converts on demand. Text, picture and error each have a page in fStack, and the page in front
// decides what the shown… and errorText getters return.
FileViewerWindow::FileViewerWindow(KVNDocument* document, const std::string& path, bool resourceFork, QWidget* parent)
    : QWidget(parent, Qt::Window)
{
    // Closing the window deletes it, so a pointer to a viewer must not be used after the close.
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("kvFileViewer"));
    // The title is the part after the last slash: "DIR/FILE" gives "FILE", and a path without a
    // slash is used whole.
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    setWindowTitle(QString::fromStdString(name));

    fFacts.name = name;
    fFacts.rsrcFork = resourceFork;
    fFacts.system = rf::SourceSystemForFSFormat((int) document->diskFormatAtPath(path));
    std::optional<KVNError> error;
    // Missing attributes do not stop the viewer: the facts keep their defaults, and an absent type
    // or aux type counts as 0. The reason in error is not shown.
    if (std::optional<FileAttributes> attrs = document->attributesOfItemAtPath(path, &error)) {
        fFacts.fileType = attrs->fileTypes.value_or(0);
        fFacts.auxType = attrs->auxTypes.value_or(0);
    }

    fSwitch = new QComboBox(this);
    fSwitch->setObjectName(QStringLiteral("kvViewerSwitch"));
    fText = new QPlainTextEdit(this);
    fText->setReadOnly(true);
    fText->setLineWrapMode(QPlainTextEdit::NoWrap);
    fText->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    fPicture = new QLabel(this);
    fPictureArea = new QScrollArea(this);
    fPictureArea->setWidget(fPicture);
    fPictureArea->setAlignment(Qt::AlignCenter);
    fError = new QLabel(this);
    fError->setWordWrap(true);
    fError->setAlignment(Qt::AlignCenter);
    fStack = new QStackedWidget(this);
    fStack->addWidget(fText);
    fStack->addWidget(fPictureArea);
    fStack->addWidget(fError);

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(tr("Show as:"), this));
    top->addWidget(fSwitch, 1);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(fStack, 1);
    resize(720, 560);

    std::optional<std::vector<uint8_t>> contents = document->contentsAtPath(path, resourceFork);
    // Only a failed read ends here; a file that reads as empty goes on to the converters. The
    // switch has no entries and no connection yet, so the error page stays in front.
    if (!contents) {
        fError->setText(tr("The file %1 could not be read.").arg(QString::fromStdString(name)));
        fStack->setCurrentWidget(fError);
        fSwitch->setEnabled(false);
        return;
    }
    fData = std::move(*contents);
    for (const rf::Converter* c : rf::ApplicableConverters(fFacts, fData)) {
        fChoices.push_back({ c, resourceFork });
        fSwitch->addItem(tr(c->label));
    }
    // A file with a resource fork also offers the list of its resources.
    if (!resourceFork) {
        // An absent or empty resource fork adds no entry. The resource list goes in after the
        // other converters, so it does not displace the first choice.
        if (std::optional<std::vector<uint8_t>> rsrc = document->contentsAtPath(path, true); rsrc && !rsrc->empty()) {
            fRsrc = std::move(*rsrc);
            rf::FileFacts facts = fFacts;
            facts.rsrcFork = true;
            if (const rf::Converter* c = rf::BestOfFamily(facts, fRsrc, rf::Family::Resource)) {
                fChoices.push_back({ c, true });
                fSwitch->addItem(tr(c->label));
            }
        }
    }
    // Connected only after the switch is filled: adding the first item already changes the current
    // index and would start a conversion early. The first result is therefore shown by the
    // explicit call below.
    connect(fSwitch, &QComboBox::currentIndexChanged, this, [this](int index) { Show(index); });
    Show(0);
}

QStringList FileViewerWindow::converterLabels() const
{
    QStringList out;
    for (int i = 0; i < fSwitch->count(); i++)
        out << fSwitch->itemText(i);
    return out;
}

int FileViewerWindow::currentConverter() const
{
    return fSwitch->currentIndex();
}

void FileViewerWindow::selectConverter(int index)
{
    // The change signal of the switch runs Show. Choosing the index that is already current sends
    // no signal and converts nothing again.
    fSwitch->setCurrentIndex(index);
}

QString FileViewerWindow::shownText() const
{
    // Empty text can also mean that a picture or an error is in front; errorText tells the error
    // apart.
    return fStack->currentWidget() == fText ? fText->toPlainText() : QString();
}

QImage FileViewerWindow::shownImage() const
{
    return fStack->currentWidget() == fPictureArea ? fImage : QImage();
}

QString FileViewerWindow::errorText() const
{
    return fStack->currentWidget() == fError ? fError->text() : QString();
}

void FileViewerWindow::Show(int index)
{
    // The switch reports -1 when it has no current entry, and Show(0) may meet an empty list; both
    // leave the page as it is.
    if (index < 0 || (size_t) index >= fChoices.size())
        return;
    const Choice& choice = fChoices[(size_t) index];
    rf::FileFacts facts = fFacts;
    facts.rsrcFork = choice.rsrcFork;
    rf::Output out;
    std::string error;
    if (!rf::Convert(*choice.converter, facts, choice.rsrcFork ? fRsrc : fData, &out, &error)) {
        fError->setText(tr("This file cannot be shown as %1: %2")
                            .arg(tr(choice.converter->label), QString::fromStdString(error)));
        fStack->setCurrentWidget(fError);
        return;
    }
    if (out.isPicture) {
        // fImage keeps the picture in its own size for shownImage; only the pixmap on the label is
        // scaled.
        fImage = QImage::fromData(out.png.data(), (int) out.png.size(), "PNG");
        // Small screens are shown twice their size, so a 280-dot picture is not a stamp.
        const int scale = fImage.width() <= 320 ? 2 : 1;
        fPicture->setPixmap(QPixmap::fromImage(fImage.scaled(fImage.width() * scale, fImage.height() * scale)));
        // The scroll area does not resize its widget by itself, so without this the label would
        // keep the size of the previous picture.
        fPicture->adjustSize();
        fStack->setCurrentWidget(fPictureArea);
    } else {
        fImage = QImage();
        fText->setPlainText(QString::fromStdString(out.text));
        fStack->setCurrentWidget(fText);
    }
}

/* The main window's side: one selected file opens a viewer of its own. */
FileViewerWindow* KVNWindowController::showFileViewer()
{
    const Selection selection = SelectedNodes();
    // A folder, an empty selection or several selected entries open nothing and return null.
    if (selection.nodes.size() != 1 || !selection.nodes.front()->isLeaf() || !fDocument)
        return nullptr;
    auto* viewer = new FileViewerWindow(fDocument.get(), KVNTreePaths::pathnameAtNode(selection.nodes.front().get()),
                                        false, this);
    viewer->show();
    return viewer;
}
