/*
 * NewPlatterWindowController.cpp: the new-image window.
 */
#include "NewPlatterWindowController.h"

#include "Alerts.h"
#include "HostServices.h"
#include "KVNDocument.h"
#include "KVNDocumentController.h"
#include "KVNWindowController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include <unistd.h>

// Turns the user's settings into a request, has KVNNewPlatterLogic work out a plan from it, and
// lets KVNDocument create the image that the document controller then opens. Load fills the fields
// once; afterwards ShowChoices rebuilds the format and size lists when the file system or the size
// check box changes. fIsSizeSpecified mirrors that check box, and it is the flag, not the box,
// that ShowChoices and Request read. newPlatter works in a fixed order: plan, alerts, folder
// tests, creation, opening. A failure ends the sequence, and the window closes on either outcome.
NewPlatterWindowController::NewPlatterWindowController(KVNDocumentController* controller)
    : QDialog(nullptr), fController(controller)
{
    setWindowTitle(tr("New Disk Image"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    fileNameTextField = new QLineEdit(this);
    locationComboBox = new QComboBox(this);
    locationComboBox->setEditable(true);
    locationComboBox->setMinimumWidth(300);
    auto* choose = new QPushButton(tr("Choose..."), this);
    auto* locationRow = new QHBoxLayout;
    locationRow->addWidget(locationComboBox, 1);
    locationRow->addWidget(choose);
    fileSystemPopUpButton = new QComboBox(this);
    fileFormatPopUpButton = new QComboBox(this);
    imageSizePopUpButton = new QComboBox(this);
    sizeCheckBox = new QCheckBox(tr("Specify the size in blocks:"), this);
    sizeTextField = new QLineEdit(this);
    // At most nine digits, so the largest entry, 999999999, still fits the 32-bit block count. The
    // pattern also accepts an empty field, which Request reads as 0.
    sizeTextField->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")),
                                                                sizeTextField));
    volNumTextField = new QLineEdit(this);
    volNumTextField->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")),
                                                                  volNumTextField));
    // Room for the digits they take, not the window's width.
    sizeTextField->setMaximumWidth(sizeTextField->fontMetrics().horizontalAdvance(QStringLiteral("0000000000")) + 16);
    volNumTextField->setMaximumWidth(volNumTextField->fontMetrics().horizontalAdvance(QStringLiteral("00000")) + 16);
    auto* sizeRow = new QHBoxLayout;
    sizeRow->addWidget(sizeCheckBox);
    sizeRow->addWidget(sizeTextField);
    sizeRow->addStretch(1);

    form->addRow(tr("Name:"), fileNameTextField);
    form->addRow(tr("Where:"), locationRow);
    form->addRow(tr("File system:"), fileSystemPopUpButton);
    form->addRow(tr("Format:"), fileFormatPopUpButton);
    form->addRow(tr("Size:"), imageSizePopUpButton);
    form->addRow(QString(), sizeRow);
    form->addRow(tr("DOS volume number:"), volNumTextField);
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(this);
    createButton = buttons->addButton(tr("Create"), QDialogButtonBox::AcceptRole);
    createButton->setDefault(true);
    QPushButton* cancelButton = buttons->addButton(QDialogButtonBox::Cancel);
    layout->addWidget(buttons);

    connect(choose, &QPushButton::clicked, this, [this]() { chooseLocation(); });
    // activated and clicked are emitted for user actions only. The setCurrentIndex in Load and the
    // setChecked in ShowChoices therefore do not come back through these slots, and ShowChoices
    // cannot re-enter itself.
    connect(fileSystemPopUpButton, &QComboBox::activated, this, [this]() { selectFileSystem(); });
    connect(sizeCheckBox, &QCheckBox::clicked, this, [this]() { setSpecifySize(); });
    connect(createButton, &QPushButton::clicked, this, [this]() { newPlatter(); });
    connect(cancelButton, &QPushButton::clicked, this, [this]() { cancel(); });
}

void NewPlatterWindowController::Load()
{
    // A second pass would append the file systems to the list again and overwrite what the user
    // typed last time.
    if (fLoaded)
        return;
    fLoaded = true;
    fileNameTextField->setText(QStringLiteral("NEWVOL"));
    for (const std::string& fs : KVNNewPlatterLogic::fileSystems())
        fileSystemPopUpButton->addItem(QString::fromStdString(fs));
    const std::string location = KVNNewPlatterLogic::initialLocation(
        locationComboBox->currentText().toStdString(), KVNHost::newPlatterLocation().toStdString(),
        QDir::currentPath().toStdString());
    locationComboBox->setEditText(QString::fromStdString(location));
    volNumTextField->setText(QString::number(fDiskVolumeNumber));
    sizeTextField->setText(QString::number(fNumberOfBlocks));
    fileSystemPopUpButton->setCurrentIndex(0);
    // Has to come after the file system list is filled, because the choices are looked up by that
    // list's current text.
    ShowChoices();
}

void NewPlatterWindowController::showWindow()
{
    Load();
    // The window may already be open behind others, where show() alone would change nothing; the
    // next two calls bring it forward and give it the keyboard.
    show();
    raise();
    activateWindow();
}

void NewPlatterWindowController::ShowChoices()
{
    const std::string fs = fileSystemPopUpButton->currentText().toStdString();
    const KVNNewImageChoices c = KVNNewPlatterLogic::choicesFor(fs, fIsSizeSpecified);
    // Flag and box are cleared together. Clearing only the box would leave Request sending a
    // specified size that the file system does not take.
    if (c.clearsSpecifiedSize) {
        fIsSizeSpecified = false;
        sizeCheckBox->setChecked(false);
    }
    // Both selections are read before clear(), which empties the current text.
    const QString format = fileFormatPopUpButton->currentText();
    const QString size = imageSizePopUpButton->currentText();
    fileFormatPopUpButton->clear();
    for (const std::string& f : c.formats)
        fileFormatPopUpButton->addItem(QString::fromStdString(f));
    // An earlier choice survives if the new file system offers it too. If "140 KB" was selected
    // and is in the new size list, it stays selected; otherwise the first entry added remains
    // current.
    if (fileFormatPopUpButton->findText(format) >= 0)
        fileFormatPopUpButton->setCurrentText(format);
    imageSizePopUpButton->clear();
    for (const std::string& s : c.sizes)
        imageSizePopUpButton->addItem(QString::fromStdString(s));
    if (imageSizePopUpButton->findText(size) >= 0)
        imageSizePopUpButton->setCurrentText(size);
    // With no sizes to offer, the box is empty and disabled, and Request passes on an empty size
    // text.
    imageSizePopUpButton->setEnabled(!c.sizes.empty());
    sizeCheckBox->setEnabled(c.sizeCheckBoxEnabled);
    sizeTextField->setEnabled(c.sizeFieldEditable);
    volNumTextField->setEnabled(c.volumeNumberEditable);
}

void NewPlatterWindowController::selectFileSystem()
{
    ShowChoices();
}

void NewPlatterWindowController::setSpecifySize()
{
    // The flag must be updated first, since ShowChoices passes it to choicesFor to decide which
    // fields are enabled.
    fIsSizeSpecified = sizeCheckBox->isChecked();
    ShowChoices();
}

void NewPlatterWindowController::chooseLocation()
{
    QFileDialog dialog(this, tr("Select Directory"), locationComboBox->currentText());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, tr("Choose"));
    dialog.setNameFilters({ QString::fromStdString(KVNFileFilters::newImageFilter()) });
    // Cancelling leaves the location as it was. The second test keeps front() from being called on
    // an empty list.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    locationComboBox->setEditText(dialog.selectedFiles().front());
}

KVNNewImageRequest NewPlatterWindowController::Request() const
{
    KVNNewImageRequest req;
    req.fileSystem = fileSystemPopUpButton->currentText().toStdString();
    req.format = fileFormatPopUpButton->currentText().toStdString();
    req.size = imageSizePopUpButton->currentText().toStdString();
    req.sizeSpecified = fIsSizeSpecified;
    // The conversion gives 0 for an empty field, so a cleared block count reaches the planner as 0
    // and not as an error.
    req.specifiedBlocks = sizeTextField->text().toULongLong();
    req.volumeNumber = volNumTextField->text().toUInt();
    req.name = fileNameTextField->text().toStdString();
    QString location = locationComboBox->currentText().trimmed();
    // File system calls do not expand a tilde, so it is done here: with a home of /home/u,
    // "~/Disks" becomes "/home/u/Disks". The trimming above comes first so that a leading space
    // does not hide the tilde.
    if (location.startsWith(QStringLiteral("~")))
        location = QDir::homePath() + location.mid(1);
    req.location = location.toStdString();
    return req;
}

KVNWindowController* NewPlatterWindowController::newPlatter()
{
    const KVNNewImageRequest req = Request();
    const KVNNewImagePlan plan = KVNNewPlatterLogic::newPlatter(req);
    // The alerts only inform. Once they are dismissed, creation continues with the values in the
    // plan.
    for (const auto& [title, message] : plan.alerts)
        KVNAlerts::show(this, QString::fromStdString(title), QString::fromStdString(message));
    fNumberOfBlocks = plan.blockCount;
    if (plan.attrs.dos33Volume)
        fDiskVolumeNumber = req.volumeNumber;
    // Shows the block count after the planner's limits, so the reused window displays the size
    // really requested. When the size came from the list, the typed number is left alone.
    if (fIsSizeSpecified)
        sizeTextField->setText(QString::number(plan.blockCount));

    const QFileInfo folder(QString::fromStdString(req.location));
    // Tested before anything is written, so a missing folder gets its own message instead of a
    // general creation error.
    if (!folder.isDir()) {
        KVNAlerts::show(this, tr("The folder \u201C%1\u201D does not exist.").arg(folder.filePath()),
                        tr("Choose an existing folder and try again to create the disk image."));
        close();
        return nullptr;
    }
    if (access(req.location.c_str(), W_OK) != 0) {
        KVNError error(KVNCocoaErrorDomain, 512, "The disk image couldn\u2019t be saved because the volume is read-only.");
        error.setRecoverySuggestion("Choose a writable volume and try again to create the disk image.");
        error.setRecoveryOptions({ "OK" });
        KVNAlerts::showError(this, error);
        close();
        return nullptr;
    }
    std::optional<KVNError> error;
    // Must be recorded before the attempt. After a failure, a file at this path could be either a
    // leftover or one that was there before.
    const bool existedBefore = QFileInfo::exists(QString::fromStdString(plan.path));
    if (!KVNDocument::createPlatterAtPath(plan.path, plan.attrs, plan.blockCount, &error)) {
        // A file this attempt made but could not finish is no image; an older file is never touched.
        if (!existedBefore)
            QFile::remove(QString::fromStdString(plan.path));
        // Creation can fail without filling in the error; the generic code then gives the alert
        // something to show.
        const KVNError why = error.value_or(KVNError::errorWithCode(DiskImgLib::kDIErrGeneric));
        QString informative = tr("The disk image %1 was not created.").arg(QString::fromStdString(plan.path));
        // The library refuses a name the file system cannot hold with this code; the volume is
        // named after the file, which the user may not have in mind.
        if (why.domain() == DiskImgLibErrorDomain && why.code() == DiskImgLib::kDIErrInvalidArg)
            informative += QLatin1Char(' ') +
                           tr("The volume is named after the file, \u201C%1\u201D. %2")
                               .arg(QFileInfo(QString::fromStdString(plan.path)).completeBaseName(),
                                    QString::fromStdString(KVNRenameWindowLogic::nameRule(plan.attrs.fsFormat.value_or(0))));
        KVNAlerts::showError(this, why, informative);
        close();
        return nullptr;
    }
    // Closing only hides the dialog, so it can still be handed to the controller on the next line.
    // The result is whatever window the controller returns.
    close();
    return fController->openDocumentWithContentsOfURL(QString::fromStdString(plan.path), this);
}

void NewPlatterWindowController::cancel()
{
    // The fields are not reset, so the next showWindow brings back the same entries.
    close();
}
