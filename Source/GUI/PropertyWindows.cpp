/*
 * PropertyWindows.cpp: file info, folder information, change types and volume name windows.
 */
#include "PropertyWindows.h"

#include "Alerts.h"
#include "KVNDocument.h"
#include "KVNTreeModel.h"
#include "KVNTreePaths.h"
#include "KVNWindowController.h"
#include "ModelLog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Gives the text of a date row. A missing date and a stored 0 both become a dash, so 0 never
// appears as 1 January 1970, while 86400 is shown as a day after that, in local time and the
// user's locale.
QString DateMessage(const std::optional<int64_t>& when)
{
    if (!when || *when == 0)
        return QStringLiteral("\u2014");
    return QLocale().toString(QDateTime::fromSecsSinceEpoch(*when), QLocale::LongFormat);
}

QString LastComponent(const std::string& path)
{
    return QString::fromStdString(KVNTransferPlan::lastComponent(path));
}

// True means that the caller must leave at once, before it reads its fields or touches the image.
bool RefuseWhileBusy(KVNWindowController* main)
{
    return main->checkIfBusy();
}

/*
 * Grows a shown window to the height its layout needs at its present width, after a message was
 * wrapped onto more lines. The layouts of the nested widgets are brought up to date first.
 */
void FitHeight(QWidget* window)
{
    // A window that is not on screen is left alone, so messages set while a constructor runs cause
    // no resize.
    if (window == nullptr || !window->isVisible() || window->layout() == nullptr)
        return;
    // A label that gets new text only posts a request for layout. Without delivering those
    // requests now, the nested layouts would still answer with the height of the previous text.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QLayout* layout = window->layout();
    layout->invalidate();
    layout->activate();
    // With wrapped labels the height depends on the width, so it is asked for the present width;
    // the plain minimum serves layouts without such a dependency.
    const int needed = layout->hasHeightForWidth() ? layout->totalHeightForWidth(window->width())
                                                   : layout->totalMinimumSize().height();
    // The window only grows. If 260 is needed at a height of 220 it becomes 260, and it stays at
    // 260 when a shorter message follows, so it does not jump while the user types.
    if (needed > window->height())
        window->resize(window->width(), needed);
}

/* Shows the new type texts of a changed entry in its tree row. */
void ShowTypeTexts(KVNWindowController* main, KVNTreeObject* object, const TypeDictionary& texts)
{
    // The texts go into the object first and the model is told last, so that views which redraw
    // the row on the notice find the new values.
    object->setFileTypeText(texts.fileTypes);
    object->setAuxTypeText(texts.auxTypes);
    object->setFileSystemTxt(texts.fileSystem);
    main->treeModel()->nodeChanged(object);
}

}  // namespace

/* ---------------------------------------------------------------------------------------------- */
/* Input checks */

QValidator::State KVNFormatterValidator::validate(QString& input, int&) const
{
    // Runs on the text as it would be after the edit. The check decides alone, and its reason
    // travels by the refused signal because a validator's result has no room for a text.
    std::string why;
    if (!fCheck(input.toStdString(), &why)) {
        if (!why.empty())
            emit refused(QString::fromStdString(why));
        // Invalid makes the line edit drop the change, so the field keeps what it held before the
        // key was pressed.
        return Invalid;
    }
    // An accepted text is reported as an empty reason. The handler in KVNTypeWidgets ignores it,
    // so acceptance by itself does not wipe a refusal that is on show.
    emit refused(QString());
    // Where the flag is set, an empty field may be passed through while typing but does not count
    // as finished input; without it, empty is acceptable.
    return fEmptyIsIntermediate && input.isEmpty() ? Intermediate : Acceptable;
}

/* ---------------------------------------------------------------------------------------------- */
/* Type widgets */

KVNTypeWidgets::KVNTypeWidgets(QWidget* parent) : QWidget(parent)
{
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    fileTypesPopUpButton = new QComboBox(this);
    fileTypesPopUpButton->setMaxVisibleItems(20);
    auxTextField = new QLineEdit(this);
    auxTextField->setMaxLength(4);
    auxTextField->setFixedWidth(70);
    hfsTypeCreatorCheckBox = new QCheckBox(tr("HFS type and creator codes"), this);
    hfsTypeCodeTextField = new QLineEdit(this);
    hfsCreatorCodeTextField = new QLineEdit(this);
    // Each field's validator says why it refused a character in the window's message line.
    auto checkWith = [this](QLineEdit* field, KVNFormatterValidator::Check check, bool emptyIsIntermediate) {
        // The field is the validator's parent and so deletes it. The check is moved into the
        // validator, which keeps it for the life of the field.
        auto* validator = new KVNFormatterValidator(std::move(check), emptyIsIntermediate, field);
        field->setValidator(validator);
        connect(validator, &KVNFormatterValidator::refused, this, [this](const QString& m) {
            if (!m.isEmpty())
                setMessage(m);
        });
    };
    // Empty is only an intermediate state here, so the user can clear the field and type a new
    // number, whereas the two code fields below accept an empty text as complete.
    checkWith(
        auxTextField,
        [](const std::string& s, std::string* pWhy) { return HexFormatter().isPartialStringValid(s, pWhy); }, true);
    for (QLineEdit* field : { hfsTypeCodeTextField, hfsCreatorCodeTextField }) {
        field->setFixedWidth(70);
        checkWith(
            field,
            [](const std::string& s, std::string* pWhy) { return MacTypeFormatter().isPartialStringValid(s, pWhy); },
            false);
    }
    fMessageLabel = new QLabel(this);
    // Wrapping lets a long reason take several lines at the same width; setMessage then has the
    // window grow to fit them.
    fMessageLabel->setWordWrap(true);
    QPalette pal = fMessageLabel->palette();
    pal.setColor(QPalette::WindowText, QColor(0xB0, 0x20, 0x20));
    fMessageLabel->setPalette(pal);

    grid->addWidget(new QLabel(tr("File type:"), this), 0, 0);
    grid->addWidget(fileTypesPopUpButton, 0, 1);
    grid->addWidget(new QLabel(tr("Aux type: $"), this), 0, 2, Qt::AlignRight);
    grid->addWidget(auxTextField, 0, 3);
    grid->addWidget(hfsTypeCreatorCheckBox, 1, 0, 1, 4);
    grid->addWidget(new QLabel(tr("Type code:"), this), 2, 0);
    grid->addWidget(hfsTypeCodeTextField, 2, 1, Qt::AlignLeft);
    grid->addWidget(new QLabel(tr("Creator:"), this), 2, 2, Qt::AlignRight);
    grid->addWidget(hfsCreatorCodeTextField, 2, 3);
    grid->addWidget(fMessageLabel, 3, 0, 1, 4);
    grid->setColumnStretch(1, 1);
    // A refusal stays on show until the user changes a field again.
    for (QLineEdit* field : { auxTextField, hfsTypeCodeTextField, hfsCreatorCodeTextField })
        connect(field, &QLineEdit::textEdited, this, [this]() { setMessage(QString()); });
}

// Puts a complete view into the widgets: contents, which fields can be edited, and an empty
// message line. Callers that want a message or a general lock must apply it after this call.
void KVNTypeWidgets::showView(const KVNTypeView& view)
{
    // The list is rebuilt on each call; without clearing it, a second call would leave 512 items
    // instead of 256.
    fileTypesPopUpButton->clear();
    if (view.popupFilled) {
        // An item's position equals its number, so item 4 carries the name and the data of entry
        // 4. That lets popupIndex be used directly as the list position, both here and in
        // fields().
        for (int i = 0; i < 256; i++)
            fileTypesPopUpButton->addItem(QString::fromLatin1(gFileTypeNames[i]), i);
        fileTypesPopUpButton->setCurrentIndex(view.fields.popupIndex);
    }
    fileTypesPopUpButton->setEnabled(view.popupFilled);
    auxTextField->setText(QString::fromStdString(view.fields.auxText));
    auxTextField->setEnabled(view.auxEditable);
    hfsTypeCodeTextField->setText(QString::fromStdString(view.fields.typeCodeText));
    hfsCreatorCodeTextField->setText(QString::fromStdString(view.fields.creatorCodeText));
    hfsTypeCodeTextField->setEnabled(view.codesEditable);
    hfsCreatorCodeTextField->setEnabled(view.codesEditable);
    // Comes last because setting the texts above can run the validators, whose refusals would
    // otherwise stay on show for a view the user has not edited yet.
    setMessage(QString());
}

// Collects the contents as they stand, without checking or converting them; that is left to the
// logic objects that receive them. With an unfilled list popupIndex is -1, the combo box's value
// for no selection.
KVNTypeFields KVNTypeWidgets::fields() const
{
    KVNTypeFields f;
    f.popupIndex = fileTypesPopUpButton->currentIndex();
    f.auxText = auxTextField->text().toStdString();
    f.typeCodeText = hfsTypeCodeTextField->text().toStdString();
    f.creatorCodeText = hfsCreatorCodeTextField->text().toStdString();
    return f;
}

void KVNTypeWidgets::setMessage(const QString& message)
{
    // Each edit clears the message, mostly when it is already empty. Leaving early spares a layout
    // pass per keystroke.
    if (fMessageLabel->text() == message)
        return;
    fMessageLabel->setText(message);
    FitHeight(window());
}

QString KVNTypeWidgets::message() const
{
    return fMessageLabel->text();
}

// The check box is set from the arguments and the rest from the editor. Setting it in code does
// not emit clicked, so this does not run switchWay.
void KVNTypeWidgets::showEditor(const KVNTypeEditor& editor, bool hfsCheckBoxEnabled, bool hfsCheckBoxOn)
{
    hfsTypeCreatorCheckBox->setEnabled(hfsCheckBoxEnabled);
    hfsTypeCreatorCheckBox->setChecked(hfsCheckBoxOn);
    showView(editor.updateOptions());
}

// Called after a click, when the box already shows the wanted state. The editor receives the
// present field contents along with the new way, so it can judge them before the view is replaced.
void KVNTypeWidgets::switchWay(KVNTypeEditor* editor)
{
    const bool on = hfsTypeCreatorCheckBox->isChecked();
    std::string why;
    if (!editor->switchWay(on, fields(), &why)) {
        // Takes the click back: if the user ticked the box and the editor refused, on is true and
        // the box is cleared again. The fields are not redrawn, so what was typed remains to be
        // corrected.
        hfsTypeCreatorCheckBox->setChecked(!on);
        setMessage(QString::fromStdString(why));
        return;
    }
    showView(editor->updateOptions());
}

// Works in one direction only. Passing true changes nothing, because which fields may be edited
// depends on the view and is set by showView; so false must come after showEditor, which would
// enable fields again.
void KVNTypeWidgets::setControlsEnabled(bool enabled)
{
    if (enabled)
        return;
    // The list's type is spelled out because the widgets are of different classes, from which no
    // common element type could be deduced.
    for (QWidget* w : std::initializer_list<QWidget*>{ fileTypesPopUpButton, auxTextField, hfsTypeCreatorCheckBox,
                                                       hfsTypeCodeTextField, hfsCreatorCodeTextField })
        w->setEnabled(false);
}

/* ---------------------------------------------------------------------------------------------- */
/* File info */

InfoWindowController::InfoWindowController(std::shared_ptr<KVNTreeObject> treeObject, const std::string& path,
                                           KVNWindowController* mainWindow)
    : QDialog(mainWindow), fTreeObject(std::move(treeObject)), fPath(path), fMainWindow(mainWindow)
{
    setWindowTitle(tr("%1 Info").arg(QString::fromStdString(fTreeObject->displayName())));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setMinimumWidth(400);

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    fFileNameLabel = new QLabel(QString::fromStdString(fTreeObject->displayName()), this);
    QFont bold = fFileNameLabel->font();
    bold.setBold(true);
    fFileNameLabel->setFont(bold);
    fFileNameLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fCreated = new QLabel(this);
    fModified = new QLabel(this);
    form->addRow(tr("Name:"), fFileNameLabel);
    form->addRow(tr("Path:"), new QLabel(QString::fromStdString(fPath), this));
    form->addRow(tr("Created:"), fCreated);
    form->addRow(tr("Modified:"), fModified);
    layout->addLayout(form);

    auto* typeBox = new QGroupBox(tr("Type"), this);
    auto* typeLayout = new QVBoxLayout(typeBox);
    fTypes = new KVNTypeWidgets(typeBox);
    typeLayout->addWidget(fTypes);
    layout->addWidget(typeBox);

    auto* accessBox = new QGroupBox(tr("Access"), this);
    auto* accessGrid = new QGridLayout(accessBox);
    for (int i = 0; i < 6; i++) {
        fAccess[i] = new QCheckBox(tr(KVNInfoWindowLogic::kAccessTitles[i]), accessBox);
        accessGrid->addWidget(fAccess[i], i / 3, i % 3);
    }
    layout->addWidget(accessBox);

    auto* buttons = new QDialogButtonBox(this);
    fApplyButton = buttons->addButton(tr("Apply"), QDialogButtonBox::ApplyRole);
    QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
    layout->addWidget(buttons);
    connect(fApplyButton, &QPushButton::clicked, this, [this]() { applyChanges(); });
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    connect(fTypes->hfsTypeCreatorCheckBox, &QCheckBox::clicked, this, [this]() { hfsTypeCheckBoxAction(); });

    KVNDocument* doc = fMainWindow->document();
    std::optional<KVNError> error;
    std::optional<FileAttributes> attrs = doc->attributesOfItemAtPath(fPath, &error);
    const bool readOnly = doc->isReadOnly();
    fLogic.load(attrs.value_or(FileAttributes()), doc->diskFormatAtPath(fPath), readOnly || !attrs);
    fCreated->setText(DateMessage(attrs ? attrs->fileCreationDate : std::nullopt));
    fModified->setText(DateMessage(attrs ? attrs->fileModificationDate : std::nullopt));
    for (int i = 0; i < 6; i++)
        fAccess[i]->setChecked((fLogic.origAccess & KVNInfoWindowLogic::kAccessBits[i]) != 0);
    fTypes->showEditor(fLogic.editor, fLogic.hfsCheckBoxEnabled, fLogic.hfsCheckBoxOn);
    if (!fLogic.controlsEnabled) {
        fApplyButton->setEnabled(false);
        fTypes->setControlsEnabled(false);
        for (QCheckBox* box : fAccess)
            box->setEnabled(false);
    }
    if (!attrs)
        fTypes->setMessage(tr("The image has no entry at this path."));
    else if (readOnly)
        fTypes->setMessage(tr("The image is read-only; nothing can be changed."));
}

QString InfoWindowController::createDateMessage() const
{
    return fCreated->text();
}

QString InfoWindowController::modifiedDateMessage() const
{
    return fModified->text();
}

void InfoWindowController::hfsTypeCheckBoxAction()
{
    fTypes->switchWay(&fLogic.editor);
}

// Returns true when the changes were stored and also when there was nothing to store; false when
// the program is busy, a field is refused or the image rejects the attributes.
bool InfoWindowController::applyChanges()
{
    if (RefuseWhileBusy(fMainWindow))
        return false;
    uint32_t bits = 0;
    for (int i = 0; i < 6; i++) {
        if (fAccess[i]->isChecked())
            bits |= KVNInfoWindowLogic::kAccessBits[i];
    }
    // Two results are told apart: ok false means bad input with the reason in why, while ok true
    // with no value means that nothing needs storing.
    bool ok = true;
    std::string why;
    std::optional<KVNInfoWindowLogic::Applied> applied = fLogic.applyChanges(bits, fTypes->fields(), &ok, &why);
    if (!ok) {
        fTypes->setMessage(QString::fromStdString(why));
        return false;
    }
    fTypes->setMessage(QString());
    if (!applied)
        return true;
    KVNDocument* doc = fMainWindow->document();
    std::optional<KVNError> error;
    if (!doc->setAttributes(applied->toStore, fPath, &error)) {
        // Falls back to a generic error so that the alert has something to show even if the
        // document gave no reason.
        KVNAlerts::showError(this, error.value_or(KVNError::errorWithCode(DiskImgLib::kDIErrGeneric)),
                             tr("The type and access of %1 were not changed.").arg(QString::fromStdString(fPath)));
        return false;
    }
    // Reached only after a successful store. The tree row changes after that too, so a refused
    // change leaves it as it was.
    doc->flush();
    // Set before ShowTypeTexts, whose single notice to the model then covers the access text as
    // well as the types.
    fTreeObject->setAccess(applied->accessText);
    ShowTypeTexts(fMainWindow, fTreeObject.get(), applied->texts);
    return true;
}

/* ---------------------------------------------------------------------------------------------- */
/* Folder information */

DirInfoWindowController::DirInfoWindowController(const std::string& path, KVNWindowController* mainWindow)
    : QDialog(mainWindow), fPath(path)
{
    setWindowTitle(tr("%1 Folder Information").arg(LastComponent(path)));
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    fPathLabel = new QLabel(this);
    fSizeLabel = new QLabel(this);
    fCreated = new QLabel(this);
    fModified = new QLabel(this);
    form->addRow(tr("Folder:"), fPathLabel);
    form->addRow(tr("Size:"), fSizeLabel);
    form->addRow(tr("Created:"), fCreated);
    form->addRow(tr("Modified:"), fModified);
    layout->addLayout(form);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    // The Close button has the reject role, so the button box reports it through rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    layout->addWidget(buttons);
    fPathLabel->setText(QString::fromStdString(path));
    setMinimumWidth(380);
}

// Fills the rows that the constructor leaves blank. Without information the size row explains why
// and both dates become dashes, which also replaces values from an earlier call.
void DirInfoWindowController::updateWithStatistics(const std::optional<FolderInformation>& info)
{
    if (!info) {
        fSizeLabel->setText(tr("The image keeps no entry for this folder."));
        fCreated->setText(DateMessage(std::nullopt));
        fModified->setText(DateMessage(std::nullopt));
        return;
    }
    fCreated->setText(DateMessage(info->fileCreationDate));
    fModified->setText(DateMessage(info->fileModificationDate));
    // Size is shown in units of 1024: a fileSize of 1536 with 3 items gives "1.5 K on disk for 3
    // items". A missing size or count is shown as 0.
    fSizeLabel->setText(QString::fromStdString(StringPrintf("%.1f K on disk for %u items",
                                                            (double) info->fileSize.value_or(0) / 1024.0,
                                                            info->numberItems.value_or(0))));
}

QString DirInfoWindowController::pathMessage() const
{
    return fPathLabel->text();
}

QString DirInfoWindowController::sizeMessage() const
{
    return fSizeLabel->text();
}

QString DirInfoWindowController::createDateMessage() const
{
    return fCreated->text();
}

QString DirInfoWindowController::modifiedDateMessage() const
{
    return fModified->text();
}

/* ---------------------------------------------------------------------------------------------- */
/* Change file types */

ChangeWindowController::ChangeWindowController(KVNWindowController* mainWindow)
    : QDialog(mainWindow), fMainWindow(mainWindow)
{
    setWindowTitle(tr("Change File Types"));
    setWindowModality(Qt::ApplicationModal);
    setMinimumWidth(400);
    auto* layout = new QVBoxLayout(this);
    fCountLabel = new QLabel(this);
    layout->addWidget(fCountLabel);
    fTypes = new KVNTypeWidgets(this);
    layout->addWidget(fTypes);
    auto* buttons = new QDialogButtonBox(this);
    fGoButton = buttons->addButton(tr("Change"), QDialogButtonBox::ApplyRole);
    QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
    layout->addWidget(buttons);
    connect(fGoButton, &QPushButton::clicked, this, [this]() { changeButtonHit(); });
    // Close only ends the dialog; changes already made with the other button stay.
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(fTypes->hfsTypeCreatorCheckBox, &QCheckBox::clicked, this, [this]() { hfsTypeCheckBoxAction(); });
}

// Loads the window without showing it; changeFileTypesOfItems then runs it. The copied list shares
// ownership of the tree objects, so they stay alive until another list replaces it or the window
// goes.
void ChangeWindowController::prepare(const std::vector<std::shared_ptr<KVNTreeObject>>& objects)
{
    fListOfObjects = objects;
    // The types offered are those of the volume the first entry lies in.
    KVNDocument* doc = fMainWindow->document();
    // An empty list has no first entry to ask, so the document's own format is used instead.
    fLogic.begin(objects.empty() ? doc->diskFormat()
                                 : doc->diskFormatAtPath(KVNTreePaths::pathnameAtNode(objects.front().get())));
    fTypes->showEditor(fLogic.editor, fLogic.hfsCheckBoxEnabled, fLogic.hfsCheckBoxOn);
    fCountLabel->setText(tr("Set the type of %n file(s):", nullptr, (int) objects.size()));
}

void ChangeWindowController::changeFileTypesOfItems(const std::vector<std::shared_ptr<KVNTreeObject>>& objects,
                                                    KVNWindowController*)
{
    prepare(objects);
    // Returns only when the dialog is closed; presses of the change button are handled inside this
    // call.
    exec();
}

void ChangeWindowController::hfsTypeCheckBoxAction()
{
    fTypes->switchWay(&fLogic.editor);
}

// Gives all listed entries the same pair of types. A failing entry is noted and the rest are still
// tried; the result is true only if none failed, which includes an empty list.
bool ChangeWindowController::changeButtonHit()
{
    if (RefuseWhileBusy(fMainWindow))
        return false;
    std::string why;
    // The fields are checked once, before the first entry is touched, so bad input changes nothing
    // at all.
    std::optional<std::pair<uint32_t, uint32_t>> values =
        fLogic.valuesToStore(fTypes->fields(), fTypes->hfsTypeCreatorCheckBox->isChecked(), &why);
    if (!values) {
        fTypes->setMessage(QString::fromStdString(why));
        return false;
    }
    fTypes->setMessage(QString());
    KVNDocument* doc = fMainWindow->document();
    QStringList failed;
    for (const auto& object : fListOfObjects) {
        const std::string path = KVNTreePaths::pathnameAtNode(object.get());
        std::optional<KVNError> error;
        // The present attributes are read first and only the two type values replaced, so access
        // and dates are stored back as they were.
        std::optional<FileAttributes> attrs = doc->attributesOfItemAtPath(path, &error);
        if (attrs) {
            attrs->fileTypes = values->first;
            attrs->auxTypes = values->second;
        }
        // Without attributes the store is not attempted, and the error reported is the one from
        // reading. The row of a failed entry keeps its old texts.
        if (!attrs || !doc->setAttributes(*attrs, path, &error)) {
            failed << QStringLiteral("%1: %2").arg(QString::fromStdString(path),
                                                   error ? QString::fromStdString(error->localizedFailureReason())
                                                         : tr("refused"));
            continue;
        }
        // Texts are made for the format at each entry's own path, since the list may span volumes
        // of different formats although the choices came from the first one.
        const TypeDictionary texts =
            FileTypeConverter::convertFileType(values->first, values->second, doc->diskFormatAtPath(path));
        ShowTypeTexts(fMainWindow, object.get(), texts);
    }
    // One flush after the loop serves all entries, and it also runs when some failed, so the
    // successful changes are written before the alert waits for the user.
    doc->flush();
    if (!failed.isEmpty())
        KVNAlerts::show(this, tr("Some file types could not be changed"), failed.join(QLatin1Char('\n')));
    return failed.isEmpty();
}

/* ---------------------------------------------------------------------------------------------- */
/* Volume name */

RenameWindowController::RenameWindowController(KVNWindowController* mainWindow)
    : QDialog(mainWindow), fMainWindow(mainWindow)
{
    setWindowTitle(tr("Rename Volume"));
    setWindowModality(Qt::ApplicationModal);
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    volNameTextField = new QLineEdit(this);
    volNumTextField = new QLineEdit(this);
    // Limits typing to 0 through 999 only. Whether a number such as 300 suits the volume is
    // decided by setVolumeName, whose refusal is shown in the message line.
    volNumTextField->setValidator(new QIntValidator(0, 999, volNumTextField));
    volNumTextField->setMaxLength(3);
    volNumTextField->setMaximumWidth(volNumTextField->fontMetrics().horizontalAdvance(QStringLiteral("00000")) + 16);
    form->addRow(tr("Volume name:"), volNameTextField);
    form->addRow(tr("DOS volume number:"), volNumTextField);
    layout->addLayout(form);
    fMessageLabel = new QLabel(this);
    fMessageLabel->setWordWrap(true);
    layout->addWidget(fMessageLabel);
    auto* buttons = new QDialogButtonBox(this);
    changeButton = buttons->addButton(tr("Change"), QDialogButtonBox::ApplyRole);
    // Enter in either field then presses this button. It has the apply role and does not close the
    // dialog, so the outcome can be read.
    changeButton->setDefault(true);
    QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
    layout->addWidget(buttons);
    connect(changeButton, &QPushButton::clicked, this, [this]() { changeVolumeName(); });
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    setMinimumWidth(420);
}

// Loads the fields from the document as it is now. The format is kept because changeVolumeName
// needs it to choose between name and number.
void RenameWindowController::prepare()
{
    KVNDocument* doc = fMainWindow->document();
    fDiskFormat = doc->diskFormat();
    fVolumeName = doc->volumeName();
    const KVNRenameSetup setup = KVNRenameWindowLogic::editVolumeName(fDiskFormat, fVolumeName);
    volNameTextField->setEnabled(setup.nameEnabled);
    volNumTextField->setEnabled(setup.numberEnabled);
    changeButton->setEnabled(setup.changeEnabled);
    volNameTextField->setText(QString::fromStdString(setup.nameText));
    volNumTextField->setText(QString::fromStdString(setup.numberText));
    // Remembers the text of the field in use, which changeVolumeName puts back when the volume
    // refuses the new one.
    fShownText = setup.focusNumber ? volNumTextField->text() : volNameTextField->text();
    if (setup.focusNumber)
        volNumTextField->setFocus();
    else if (setup.nameEnabled)
        volNameTextField->setFocus();
    fMessageLabel->setText(setup.changeEnabled ? QString()
                                               : tr("Volumes of this file system cannot be renamed here."));
}

void RenameWindowController::editVolumeName()
{
    prepare();
    exec();
}

bool RenameWindowController::changeVolumeName()
{
    if (fMainWindow->checkIfBusy())
        return false;
    const std::string text = KVNRenameWindowLogic::textToStore(fDiskFormat, volNameTextField->text().toStdString(),
                                                               volNumTextField->text().toStdString());
    KVNDocument* doc = fMainWindow->document();
    std::optional<KVNError> error;
    if (!doc->setVolumeName(text, &error)) {
        KVNLog("%s: while renaming volume", error ? error->localizedDescription().c_str() : "");
        const bool number = KVNRenameWindowLogic::namedByNumber(fDiskFormat);
        (number ? volNumTextField : volNameTextField)->setText(fShownText);
        QString why;
        if (error && error->domain() == DiskImgLibErrorDomain && error->code() == DiskImgLib::kDIErrInvalidArg)
            why = (number ? tr("\u201C%1\u201D is not a valid volume number. %2")
                          : tr("\u201C%1\u201D is not a valid volume name. %2"))
                      .arg(QString::fromStdString(text),
                           QString::fromStdString(KVNRenameWindowLogic::nameRule(fDiskFormat)));
        else
            why = error ? QString::fromStdString(error->localizedFailureReason()) : tr("the volume refused it.");
        fMessageLabel->setText(tr("The volume was not renamed: %1").arg(why));
        FitHeight(this);
        return false;
    }
    doc->flush();
    fMessageLabel->setText(tr("The volume is now named %1.").arg(QString::fromStdString(doc->volumeName())));
    FitHeight(this);
    fMainWindow->updateStatusBar();
    return true;
}
