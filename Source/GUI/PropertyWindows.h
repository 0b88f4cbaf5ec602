/*
 * PropertyWindows.h: the windows that show and change the properties of entries and volumes: file
 * info (type, aux type or type and creator codes, access, dates), folder information, changing the
 * types of several files at once, and renaming the volume. Their rules live in KVNPropertyLogic;
 * these are the widgets, the hexadecimal and four-character-code input checks, and the calls to
 * the document.
 *
 * Calls the document, KVNPropertyLogic and the type conversion's formatters. Called by the main
 * window and the document controller.
 */
#ifndef KORVANE_GUI_PROPERTYWINDOWS_H
#define KORVANE_GUI_PROPERTYWINDOWS_H

#include "KVNPropertyLogic.h"
#include "KVNTree.h"

#include <QDialog>
#include <QValidator>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class KVNWindowController;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

/*
 * Checks typing in a field through a formatter's partial-string check (HexFormatter for the aux
 * type, MacTypeFormatter for type and creator codes); says why it refused a character.
 */
class KVNFormatterValidator : public QValidator {
    Q_OBJECT
public:
    using Check = std::function<bool(const std::string& partial, std::string* pWhy)>;
    /* emptyIsIntermediate: an empty field is not yet a value. */
    KVNFormatterValidator(Check check, bool emptyIsIntermediate, QObject* parent)
        : QValidator(parent), fCheck(std::move(check)), fEmptyIsIntermediate(emptyIsIntermediate)
    {
    }
    State validate(QString& input, int& pos) const override;
signals:
    void refused(const QString& message) const;

private:
    Check fCheck;
    bool fEmptyIsIntermediate;
};

/* The type widgets shared by the info and change-types windows. */
class KVNTypeWidgets : public QWidget {
    Q_OBJECT
public:
    explicit KVNTypeWidgets(QWidget* parent);

    /* updateOptions: the widgets for a way and its values. */
    void showView(const KVNTypeView& view);
    /* What the widgets hold. */
    KVNTypeFields fields() const;
    void setMessage(const QString& message);
    QString message() const;
    void setControlsEnabled(bool enabled);
    /* The check box as the logic sets it, and the widgets for the editor's way and values. */
    void showEditor(const KVNTypeEditor& editor, bool hfsCheckBoxEnabled, bool hfsCheckBoxOn);
    /*
     * The check box was clicked: the editor takes the other way, or, when the fields cannot be
     * read, the box goes back and the message says why.
     */
    void switchWay(KVNTypeEditor* editor);

    QComboBox* fileTypesPopUpButton;
    QLineEdit* auxTextField;
    QCheckBox* hfsTypeCreatorCheckBox;
    QLineEdit* hfsTypeCodeTextField;
    QLineEdit* hfsCreatorCodeTextField;

private:
    QLabel* fMessageLabel;
};

class InfoWindowController : public QDialog {
    Q_OBJECT
public:
    /* The entry at the image path; the object is the tree's node, updated after a change. */
    InfoWindowController(std::shared_ptr<KVNTreeObject> treeObject, const std::string& path,
                         KVNWindowController* mainWindow);

    const std::string& path() const { return fPath; }
    std::shared_ptr<KVNTreeObject> treeObject() const { return fTreeObject; }
    KVNTypeWidgets* typeWidgets() const { return fTypes; }
    QCheckBox* accessCheckBox(int i) const { return fAccess[i]; }
    QPushButton* applyButton() const { return fApplyButton; }
    QString createDateMessage() const;
    QString modifiedDateMessage() const;
    const KVNInfoWindowLogic& logic() const { return fLogic; }

    void hfsTypeCheckBoxAction();
    /* Stores the changed type and access; false when the fields could not be read or the image refused. */
    bool applyChanges();

private:
    std::shared_ptr<KVNTreeObject> fTreeObject;
    std::string fPath;
    KVNWindowController* fMainWindow;
    KVNInfoWindowLogic fLogic;
    KVNTypeWidgets* fTypes;
    QCheckBox* fAccess[6];
    QPushButton* fApplyButton;
    QLabel* fFileNameLabel;
    QLabel* fCreated;
    QLabel* fModified;
};

class DirInfoWindowController : public QDialog {
    Q_OBJECT
public:
    DirInfoWindowController(const std::string& path, KVNWindowController* mainWindow);

    const std::string& path() const { return fPath; }
    /* Shows the folder's totals (nothing: the image has no entry for the folder). */
    void updateWithStatistics(const std::optional<FolderInformation>& info);

    QString pathMessage() const;
    QString sizeMessage() const;
    QString createDateMessage() const;
    QString modifiedDateMessage() const;

private:
    std::string fPath;
    QLabel* fPathLabel;
    QLabel* fSizeLabel;
    QLabel* fCreated;
    QLabel* fModified;
};

class ChangeWindowController : public QDialog {
    Q_OBJECT
public:
    explicit ChangeWindowController(KVNWindowController* mainWindow);

    /* Shows the window application-modally until it closes. */
    void changeFileTypesOfItems(const std::vector<std::shared_ptr<KVNTreeObject>>& objects,
                                KVNWindowController* mainWindow);
    /* Sets the window up without running it (what changeFileTypesOfItems does first). */
    void prepare(const std::vector<std::shared_ptr<KVNTreeObject>>& objects);

    KVNTypeWidgets* typeWidgets() const { return fTypes; }
    QPushButton* goButton() const { return fGoButton; }

    void hfsTypeCheckBoxAction();
    /* Stores the types on every file; false when the fields could not be read. */
    bool changeButtonHit();

private:
    KVNWindowController* fMainWindow;
    KVNChangeWindowLogic fLogic;
    std::vector<std::shared_ptr<KVNTreeObject>> fListOfObjects;
    KVNTypeWidgets* fTypes;
    QPushButton* fGoButton;
    QLabel* fCountLabel;
};

class RenameWindowController : public QDialog {
    Q_OBJECT
public:
    explicit RenameWindowController(KVNWindowController* mainWindow);

    /* Sets the window up for the document's file system and runs it application-modally. */
    void editVolumeName();
    /* The set-up alone. */
    void prepare();
    bool changeVolumeName();

    QLineEdit* volNameTextField;
    QLineEdit* volNumTextField;
    QPushButton* changeButton;

private:
    KVNWindowController* fMainWindow;
    std::string fVolumeName;
    uint32_t fDiskFormat = 0;
    QString fShownText;
    QLabel* fMessageLabel;
};

#endif  // KORVANE_GUI_PROPERTYWINDOWS_H
