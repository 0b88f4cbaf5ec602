/*
 * FileViewerWindow.h: the window that shows what is inside one file of an image: its text, BASIC
 * listing, picture, disassembly or resource list as the Reformat table converts it, with a switch
 * between the converters that apply (the raw hex dump always among them), and the resource list when
 * the file has a resource fork. Opened by the main window on the space bar or a double-click.
 *
 * Calls the document (the fork's bytes and its type) and the Reformat library. Called by
 * KVNWindowController.
 */
#ifndef KORVANE_GUI_FILEVIEWERWINDOW_H
#define KORVANE_GUI_FILEVIEWERWINDOW_H

#include "Reformat.h"

#include <QImage>
#include <QWidget>

#include <string>
#include <vector>

class KVNDocument;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QScrollArea;
class QStackedWidget;

class FileViewerWindow : public QWidget {
    Q_OBJECT

public:
    /* Reads the file's data fork (or resource fork) and shows the best converter's result. */
    FileViewerWindow(KVNDocument* document, const std::string& path, bool resourceFork, QWidget* parent = nullptr);

    /* The switch's entries, best fit first. */
    QStringList converterLabels() const;
    int currentConverter() const;
    void selectConverter(int index);

    /* What is shown: the text (empty for a picture), the picture (null for text), the error line. */
    QString shownText() const;
    QImage shownImage() const;
    QString errorText() const;

private:
    void Show(int index);

    /* One entry of the switch: a converter and the fork it reads. */
    struct Choice {
        const korvane::reformat::Converter* converter;
        bool rsrcFork;
    };

    std::vector<uint8_t> fData;
    std::vector<uint8_t> fRsrc;
    korvane::reformat::FileFacts fFacts;
    std::vector<Choice> fChoices;
    QComboBox* fSwitch = nullptr;
    QStackedWidget* fStack = nullptr;
    QPlainTextEdit* fText = nullptr;
    QScrollArea* fPictureArea = nullptr;
    QLabel* fPicture = nullptr;
    QLabel* fError = nullptr;
    QImage fImage;
};

#endif  // KORVANE_GUI_FILEVIEWERWINDOW_H
