/*
 * CatalogWindowController.cpp: the catalog listing and its printing.
 */
#include "CatalogWindowController.h"

#include "KVNWindowController.h"
#include "ModelLog.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

// Shows a document's catalog as read-only text and prints that same text. setListing() fills the
// view, and both printing ways, to the printer kept in fPrinter or to a PDF file, end in
// PrintOn(), which prints the view's document as it stands, so the listing has to be set
// beforehand. The Print button goes through the main window instead of printing directly.
CatalogWindowController::CatalogWindowController(const QString& documentName, KVNWindowController* mainWindow)
    : QWidget(mainWindow, Qt::Window), fDocumentName(documentName), fMainWindow(mainWindow)
{
    setWindowTitle(tr("Catalog of %1").arg(documentName));
    auto* layout = new QVBoxLayout(this);
    fCatalogView = new CatalogView(this);
    fCatalogView->setReadOnly(true);
    fCatalogView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    fCatalogView->setLineWrapMode(QPlainTextEdit::NoWrap);
    layout->addWidget(fCatalogView);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* print = buttons->addButton(tr("Print..."), QDialogButtonBox::AcceptRole);
    QPushButton* hide = buttons->addButton(tr("Hide"), QDialogButtonBox::RejectRole);
    layout->addWidget(buttons);
    connect(print, &QPushButton::clicked, this, [this]() { sendToPrinter(); });
    connect(hide, &QPushButton::clicked, this, [this]() { didCancel(); });
    resize(480, 560);
}

CatalogWindowController::~CatalogWindowController() = default;

void CatalogWindowController::setListing(const std::vector<std::string>& lines)
{
    QString text;
    // Every line gets its own line end, the last included: "A" and "B" give "A\nB\n". An empty
    // list clears the view.
    for (const std::string& line : lines) {
        text += QString::fromStdString(line);
        text += QLatin1Char('\n');
    }
    fCatalogView->setPlainText(text);
}

void CatalogWindowController::didCancel()
{
    hide();
}

void CatalogWindowController::sendToPrinter()
{
    fMainWindow->printDocument();
}

bool CatalogWindowController::PrintOn(QPrinter* printer)
{
    printer->setDocName(fDocumentName + QStringLiteral(".catalog"));
    fCatalogView->document()->print(printer);
    KVNLog("KVNDocument: printSuccessfully");
    return true;
}

bool CatalogWindowController::printDocumentWithSettings(bool showPanel)
{
    // The printer is created on first use and then kept, so choices made in the print dialog are
    // still there the next time, also when showPanel is false.
    if (!fPrinter)
        fPrinter = std::make_unique<QPrinter>(QPrinter::HighResolution);
    fPrinter->setDocName(fDocumentName + QStringLiteral(".catalog"));
    if (showPanel) {
        QPrintDialog dialog(fPrinter.get(), this);
        dialog.setWindowTitle(tr("Print Catalog of %1").arg(fDocumentName));
        // Cancelling returns false before anything is printed.
        if (dialog.exec() != QDialog::Accepted)
            return false;
    }
    return PrintOn(fPrinter.get());
}

bool CatalogWindowController::printToPdf(const QString& path)
{
    // A printer of its own keeps the PDF format and file name out of fPrinter, where they would
    // affect later printing on paper.
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(path);
    return PrintOn(&printer);
}
