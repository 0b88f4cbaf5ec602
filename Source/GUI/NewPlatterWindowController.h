/*
 * NewPlatterWindowController.h: the new-image window: a name, a folder, a file system, a
 * container format and a size (or a block count), and for DOS 3.3 a volume number. Creating makes
 * and formats the image through the document class and opens it; its rules (choices per file
 * system, block limits, container attributes) live in KVNNewPlatterLogic. The window is reused and
 * keeps its fields between uses.
 *
 * Calls the document class and the document controller. Called by the document controller.
 */
#ifndef KORVANE_GUI_NEWPLATTERWINDOWCONTROLLER_H
#define KORVANE_GUI_NEWPLATTERWINDOWCONTROLLER_H

#include "KVNPropertyLogic.h"

#include <QDialog>

class KVNDocumentController;
class KVNWindowController;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

class NewPlatterWindowController : public QDialog {
    Q_OBJECT
public:
    explicit NewPlatterWindowController(KVNDocumentController* controller);

    /* Shows the window (loading it on first use). */
    void showWindow();

    void selectFileSystem();
    void setSpecifySize();
    /* The folder chooser. */
    void chooseLocation();
    /* Creates and opens the image; the window closes either way. Returns the new window or null. */
    KVNWindowController* newPlatter();
    void cancel();

    bool isSizeSpecified() const { return fIsSizeSpecified; }

    QLineEdit* fileNameTextField;
    QComboBox* locationComboBox;
    QComboBox* fileSystemPopUpButton;
    QComboBox* fileFormatPopUpButton;
    QComboBox* imageSizePopUpButton;
    QLineEdit* sizeTextField;
    QLineEdit* volNumTextField;
    QCheckBox* sizeCheckBox;
    QPushButton* createButton;

private:
    void Load();
    void ShowChoices();
    KVNNewImageRequest Request() const;

    KVNDocumentController* fController;
    bool fLoaded = false;
    bool fIsSizeSpecified = false;
    uint32_t fDiskVolumeNumber = 254;
    uint32_t fNumberOfBlocks = 65536;
};

#endif  // KORVANE_GUI_NEWPLATTERWINDOWCONTROLLER_H
