/*
 * CatalogWindowController.h: the catalog window of a document: the listing of the tree (one line
 * per entry, indented two spaces per level) in a read-only text view, and printing it (to a
 * printer or a PDF file) with the print dialog.
 *
 * Calls Qt Print Support. Called by the main window.
 */
#ifndef KORVANE_GUI_CATALOGWINDOWCONTROLLER_H
#define KORVANE_GUI_CATALOGWINDOWCONTROLLER_H

#include <QPlainTextEdit>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QPrinter;
class KVNWindowController;

/* The text view of the listing. */
class CatalogView : public QPlainTextEdit {
    Q_OBJECT
public:
    using QPlainTextEdit::QPlainTextEdit;
};

class CatalogWindowController : public QWidget {
    Q_OBJECT
public:
    CatalogWindowController(const QString& documentName, KVNWindowController* mainWindow);
    ~CatalogWindowController() override;

    const QString& documentName() const { return fDocumentName; }
    CatalogView* catalogView() const { return fCatalogView; }

    /* Fills the view with the lines. */
    void setListing(const std::vector<std::string>& lines);

    /* Hides the window; it stays with the document. */
    void didCancel();
    /* The print dialog, then printing. */
    void sendToPrinter();
    /* Prints with the document's settings, asking first when showPanel is set. */
    bool printDocumentWithSettings(bool showPanel);
    /* Prints to a PDF file without asking. */
    bool printToPdf(const QString& path);

private:
    bool PrintOn(QPrinter* printer);

    QString fDocumentName;
    KVNWindowController* fMainWindow;
    CatalogView* fCatalogView;
    std::unique_ptr<QPrinter> fPrinter;
};

#endif  // KORVANE_GUI_CATALOGWINDOWCONTROLLER_H
