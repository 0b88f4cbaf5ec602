/*
 * ProgressControllers.cpp: the application-modal, document-modal and paste progress windows.
 */
#include "ProgressControllers.h"

#include "Alerts.h"
#include "HostServices.h"
#include "KVNDocument.h"
#include "KVNWindowController.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

// Shows the progress of queued file operations and builds the operations themselves. The base
// dialog holds one KVNProgressState; delegate calls from an operation change that state, and
// Refresh copies it to the labels and the bar. The application-modal and document-modal windows
// create operations, name themselves as delegate and pass them to the main window's queue,
// returning without waiting. The paste window stands apart: it has a plain busy bar and waits for
// the queue before it returns. Delegates and dependencies are set before an operation is enqueued,
// because it may start from then on.
KVNProgressDialog::KVNProgressDialog(KVNWindowController* invoker, const QString& title)
    : QDialog(invoker), fMainWinController(invoker)
{
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    fMessageLabel = new QLabel(this);
    QFont bold = fMessageLabel->font();
    bold.setBold(true);
    fMessageLabel->setFont(bold);
    fProgressIndicator = new QProgressBar(this);
    fProgressIndicator->setRange(0, 1000);
    fProgressIndicator->setTextVisible(false);
    fActionLabel = new QLabel(this);
    fTimeLabel = new QLabel(this);
    fTimeLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    fTimeLabel->setMinimumWidth(170);
    fStopButton = new QPushButton(style()->standardIcon(QStyle::SP_BrowserStop), tr("Stop"), this);
    // Push buttons in a dialog are auto-default, so without this the Enter key could press Stop.
    fStopButton->setAutoDefault(false);

    auto* bar = new QHBoxLayout;
    bar->addWidget(fProgressIndicator, 1);
    bar->addWidget(fStopButton);
    auto* lower = new QHBoxLayout;
    lower->addWidget(fActionLabel, 1);
    lower->addWidget(fTimeLabel);
    layout->addWidget(fMessageLabel);
    layout->addLayout(bar);
    layout->addLayout(lower);
    setMinimumWidth(460);
    // Comes last because it ends in Refresh, which writes to the labels and the bar created above.
    resetForRun();
}

void KVNProgressDialog::resetForRun()
{
    // Replacing the whole state drops the counts, totals and times of an earlier run, so none of
    // them reach the new one.
    fState = KVNProgressState();
    fState.message = "Please wait...";
    fState.action = "Preparing...";
    fState.isIndeterminate = true;
    Refresh();
}

void KVNProgressDialog::Refresh()
{
    fMessageLabel->setText(tr(fState.message.c_str()));
    fActionLabel->setText(tr(fState.action.c_str()));
    if (fState.isIndeterminate) {
        // A range of 0 to 0 is how QProgressBar is put into its moving busy display.
        fProgressIndicator->setRange(0, 0);
    } else {
        // The range is set again each time because a busy phase leaves it at 0 to 0, where no
        // value could be shown.
        fProgressIndicator->setRange(0, 1000);
        // The bar has 1000 steps, ten for each percent. A progress of 42.57 becomes 425.7, and the
        // cast drops the fraction to give 425.
        fProgressIndicator->setValue((int) (fState.progress * 10.0));
    }
    fTimeLabel->setText(QString::fromStdString(fState.remainingTimeText()));
    // Emitted after the widgets are updated, so a receiver that reads them sees the new values.
    emit progressChanged();
}

void KVNProgressDialog::didBeginFileCopyOperations()
{
    fState.didBeginFileCopyOperations();
    Refresh();
}

void KVNProgressDialog::didUpdateTotalSize(uint64_t total)
{
    // A total is only stored, as in the next method. It becomes visible with the next call that
    // refreshes, such as a count or byte update.
    fState.didUpdateTotalSize(total);
}

void KVNProgressDialog::didUpdateTotalCount(uint64_t total)
{
    fState.didUpdateTotalCount(total);
}

void KVNProgressDialog::didUpdateCopyFileCount(uint64_t count)
{
    fState.didUpdateCopyFileCount(count);
    Refresh();
}

void KVNProgressDialog::didUpdateBytesWritten(uint64_t bytes)
{
    fState.didUpdateBytesWritten(bytes);
    Refresh();
}

void KVNProgressDialog::didEndFileCopyOperations()
{
    fState.didEndFileCopyOperations();
    Refresh();
}

void KVNProgressDialog::didBeginFileDeleteOperations()
{
    fState.didBeginFileDeleteOperations();
    Refresh();
}

void KVNProgressDialog::didUpdateDeleteFileCount(uint64_t count)
{
    fState.didUpdateDeleteFileCount(count);
    Refresh();
}

void KVNProgressDialog::didEndDeleteOperations()
{
    fState.didEndDeleteOperations();
    Refresh();
}

void KVNProgressDialog::startTwirling()
{
    // Whether the bar is drawn as busy is decided by the state's isIndeterminate flag, which
    // Refresh reads, so nothing is set on the bar here.
    fState.startTwirling();
    Refresh();
}

void KVNProgressDialog::twirlBar()
{
    // The busy bar animates by itself.
}

void KVNProgressDialog::stopTwirling()
{
    fState.stopTwirling();
    Refresh();
}

/* ---------------------------------------------------------------------------------------------- */

AppModalDialogController::AppModalDialogController(KVNWindowController* invoker)
    : KVNProgressDialog(invoker, tr("File Operations"))
{
    setWindowModality(Qt::ApplicationModal);
    // The base class creates the Stop button but leaves it unconnected, because its subclasses
    // cancel in different ways.
    connect(fStopButton, &QPushButton::clicked, this, [this]() { cancelling(); });
}

// Queues a copy between images, or a move when both documents are the same object. The return
// value only says that the operations were queued; the outcome arrives later through the delegate
// calls.
bool AppModalDialogController::copyItemsAtPaths(const std::vector<std::string>& srcPaths,
                                                std::shared_ptr<KVNDocument> srcDoc,
                                                const std::vector<std::string>& destPaths,
                                                std::shared_ptr<KVNDocument> destDoc)
{
    const bool move = srcDoc == destDoc;
    auto copyOp = std::make_shared<KVNFileCopyOperation>(srcPaths, srcDoc, destPaths, destDoc);
    copyOp->setDelegate(this);
    std::shared_ptr<KVNFileDeleteOperation> deleteOp;
    if (move) {
        // The paths to delete are read from the main window now, not taken from srcPaths, so its
        // list must be set before this call.
        deleteOp = std::make_shared<KVNFileDeleteOperation>(fMainWinController->arrayOfPathnames(), destDoc);
        deleteOp->setDelegate(this);
        // The delete waits for the copy. Running it earlier could remove entries that the copy
        // still has to read.
        deleteOp->addDependency(copyOp);
    }
    fMainWinController->enqueue(copyOp, KVNWindowController::OpKind::kCopy);
    if (deleteOp)
        fMainWinController->enqueue(deleteOp, KVNWindowController::OpKind::kDelete);
    return true;
}

// Queues an import from the host. The order is the reverse of a move: old entries are deleted
// first, then the new ones are written. destDoc must not be null, as it is dereferenced straight
// away.
bool AppModalDialogController::copyItemsAtPaths(const std::vector<std::string>& hostPaths,
                                                const std::vector<std::string>& destPaths,
                                                std::shared_ptr<KVNDocument> destDoc)
{
    // Entries the import writes again replace themselves safely; only the rest go first.
    const std::vector<std::string> remove =
        EntriesNotRewritten(fMainWinController->arrayOfPathnames(), destPaths, *destDoc);
    std::shared_ptr<KVNFileDeleteOperation> deleteOp;
    // With nothing to remove, deleteOp stays null and the import is queued alone, without a
    // dependency.
    if (!remove.empty()) {
        deleteOp = std::make_shared<KVNFileDeleteOperation>(remove, destDoc);
        deleteOp->setDelegate(this);
    }
    auto importOp = std::make_shared<ReadFromFinderWriteToArchiveOperation>(hostPaths, destPaths, destDoc);
    importOp->setDelegate(this);
    if (deleteOp) {
        // Added before either operation is queued, so the import cannot start ahead of the delete
        // and have its new entries removed.
        importOp->addDependency(deleteOp);
        fMainWinController->enqueue(deleteOp, KVNWindowController::OpKind::kDelete);
    }
    fMainWinController->enqueue(importOp, KVNWindowController::OpKind::kImport);
    return true;
}

void AppModalDialogController::abortOperation(Operation*)
{
    // The run is stopped before the alert appears. The other two windows do it the other way
    // round, showing the alert first and closing afterwards.
    fMainWinController->abortAppModal();
    KVNAlerts::show(this, tr("File copy/move operations terminated"), tr("Not enough disk space"));
}

void AppModalDialogController::didCancel()
{
    // Records in the display that a cancel has taken place; the request itself is made in
    // cancelling().
    fState.didCancel();
    Refresh();
}

void AppModalDialogController::cancelling()
{
    // With an empty queue there is nothing to stop, so a late click on Stop or a late Escape has
    // no effect.
    if (fMainWinController->kvOperationQueue().operationCount() > 0)
        fMainWinController->cancelAppModal();
}

void AppModalDialogController::reject()
{
    // Escape or closing the window stops the run; the window hides when the queue is empty.
    cancelling();
}

void AppModalDialogController::closeEvent(QCloseEvent* event)
{
    // Replaces QDialog's own handling, which would call reject(). Ignoring the event keeps the
    // window open while the operations wind down.
    cancelling();
    event->ignore();
}

/* ---------------------------------------------------------------------------------------------- */

DocModalDialogController::DocModalDialogController(KVNWindowController* invoker)
    : KVNProgressDialog(invoker, tr("Exporting"))
{
    // Blocks only the invoking window and its parents, so other windows stay usable during an
    // export. The application-modal window blocks them all.
    setWindowModality(Qt::WindowModal);
    connect(fStopButton, &QPushButton::clicked, this, [this]() { cancelling(); });
}

bool DocModalDialogController::copyItemsAtPaths(const std::vector<std::string>& srcPaths,
                                                std::shared_ptr<KVNDocument> srcDoc,
                                                const std::vector<std::string>& hostPaths,
                                                const std::string& hostRoot)
{
    auto op = std::make_shared<ReadFromArchiveWriteToFinderOperation>(srcPaths, srcDoc, hostPaths);
    // The destination root, like the delegate, has to be in place before the operation is queued.
    op->setDestinationRoot(hostRoot);
    op->setDelegate(this);
    fMainWinController->enqueue(op, KVNWindowController::OpKind::kExport);
    return true;
}

void DocModalDialogController::abortOperation(Operation*)
{
    KVNAlerts::show(this, tr("File transfer operations stopped"), tr("Not enough storage space"));
    fMainWinController->closeDocumentModal();
}

void DocModalDialogController::cancelling()
{
    // Goes directly to the queue and cancels everything in it, not just the export that this
    // window started.
    fMainWinController->kvOperationQueue().cancelAllOperations();
}

void DocModalDialogController::reject()
{
    // QDialog::reject is not called, so Escape asks for a cancel but does not itself hide the
    // window.
    cancelling();
}

/* ---------------------------------------------------------------------------------------------- */

PasteWindowController::PasteWindowController(KVNWindowController* invoker)
    : QDialog(invoker), fMainWinController(invoker)
{
    setWindowTitle(tr("Preparing Files"));
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    fMessageLabel = new QLabel(tr("Preparing data for a paste operation..."), this);
    QFont bold = fMessageLabel->font();
    bold.setBold(true);
    fMessageLabel->setFont(bold);
    auto* bar = new QProgressBar(this);
    // Stays busy for the window's whole life. No pointer to the bar is kept, as only the two
    // labels change later.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    fActionLabel = new QLabel(tr("Please wait..."), this);
    layout->addWidget(fMessageLabel);
    layout->addWidget(bar);
    layout->addWidget(fActionLabel);
    setMinimumWidth(420);
}

QString PasteWindowController::message() const
{
    return fMessageLabel->text();
}

QString PasteWindowController::action() const
{
    return fActionLabel->text();
}

// Queues the paste and, unlike the other windows, returns only after waiting on the queue. The
// result is true even if the paste was cancelled or aborted, so it says nothing about whether the
// files are complete.
bool PasteWindowController::copyItemsAtPaths(const std::vector<std::string>& srcPaths,
                                             std::shared_ptr<KVNDocument> srcDoc,
                                             const std::vector<std::string>& hostPaths, const std::string& hostRoot)
{
    // The window can be used again, and didEndFileCopyOperations leaves its finishing texts in
    // both labels, so they are put back first.
    fMessageLabel->setText(tr("Preparing data for a paste operation..."));
    fActionLabel->setText(tr("Please wait..."));
    auto op = std::make_shared<PasteToFinderOperation>(srcPaths, srcDoc, hostPaths);
    op->setDestinationRoot(hostRoot);
    op->setDelegate(this);
    fMainWinController->enqueue(op, KVNWindowController::OpKind::kPaste);
    // The caller needs the files when this returns.
    KVNHost::waitForQueue(fMainWinController->kvOperationQueue());
    return true;
}

void PasteWindowController::didEndFileCopyOperations()
{
    // Changes the texts only; the window is not closed from here.
    fActionLabel->setText(tr("Finish Pasting"));
    fMessageLabel->setText(tr("Copying Done..."));
}

void PasteWindowController::abortOperation(Operation*)
{
    // Shown before the window is closed, because the alert uses this window as its parent.
    KVNAlerts::show(this, tr("File transfer operations stopped"), tr("Not enough external storage space"));
    fMainWinController->closePasteWindow();
}
