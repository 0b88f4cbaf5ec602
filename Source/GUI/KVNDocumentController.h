/*
 * KVNDocumentController.h: the application's documents: opening image files as documents, each
 * with its main window (an image already open only comes to the front), the new-image and
 * rename-volume commands, and which main window is the current one.
 *
 * An image file the user may not write opens read-only (its window says so); a file that holds no
 * image, or a volume that cannot be shown, is refused with an alert and no window.
 *
 * Calls the document and the windows. Called by the application object, the windows and main().
 */
#ifndef KORVANE_GUI_KVNDOCUMENTCONTROLLER_H
#define KORVANE_GUI_KVNDOCUMENTCONTROLLER_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class KVNWindowController;
class NewPlatterWindowController;
class QWidget;

class KVNDocumentController : public QObject {
    Q_OBJECT
public:
    explicit KVNDocumentController(QObject* parent = nullptr);
    ~KVNDocumentController() override;

    static KVNDocumentController* sharedDocumentController();

    /* Opens the image file and shows its window; null (after an alert) when it cannot be opened. */
    KVNWindowController* openDocumentWithContentsOfURL(const QString& path, QWidget* alertParent = nullptr);
    /* The open dialog. */
    void openDocument(QWidget* parent);
    /* Shows the new-image window. */
    void newDocument();
    /* The volume-name window for the current document (nothing on a read-only one). */
    void renameVolume();
    bool validateRenameVolume() const;

    QList<KVNWindowController*> documents() const;
    KVNWindowController* currentDocument() const;
    void setCurrentWindow(KVNWindowController* window);
    void windowClosed(KVNWindowController* window);
    NewPlatterWindowController* newPlatterWindowController();

signals:
    void documentsChanged();

private:
    QList<QPointer<KVNWindowController>> fWindows;
    QPointer<KVNWindowController> fCurrent;
    NewPlatterWindowController* fNewPlatter = nullptr;
};

#endif  // KORVANE_GUI_KVNDOCUMENTCONTROLLER_H
