/*
 * ProgressControllers.h: the three progress windows between a main window and its transfer
 * operations. Each queues operations of its kind on the main window's queue, is their delegate and
 * turns their messages into texts, a bar and an estimate of the time left; each reacts to its stop
 * button and to a destination without enough room.
 *
 * AppModalDialogController: deletes, moves, copies between images and imports, run
 * application-modally by the main window. DocModalDialogController: exports to host folders, as a
 * sheet (a window-modal dialog) on the main window. PasteWindowController: the export that gives
 * host files to the clipboard or a drag, while the caller waits.
 *
 * Calls the model's operations and KVNProgressState. Called by the main window.
 */
#ifndef KORVANE_GUI_PROGRESSCONTROLLERS_H
#define KORVANE_GUI_PROGRESSCONTROLLERS_H

#include "FileOperations.h"
#include "KVNProgressState.h"

#include <QDialog>

#include <memory>
#include <string>
#include <vector>

class KVNDocument;
class KVNWindowController;
class QLabel;
class QProgressBar;
class QPushButton;

/* What the application-modal and document-modal windows share. */
class KVNProgressDialog : public QDialog, public OperationDelegate {
    Q_OBJECT
public:
    KVNProgressDialog(KVNWindowController* invoker, const QString& title);

    const KVNProgressState& state() const { return fState; }
    KVNWindowController* mainWinController() const { return fMainWinController; }

    void didBeginFileCopyOperations() override;
    void didUpdateTotalSize(uint64_t total) override;
    void didUpdateTotalCount(uint64_t total) override;
    void didUpdateCopyFileCount(uint64_t count) override;
    void didUpdateBytesWritten(uint64_t bytes) override;
    void didEndFileCopyOperations() override;
    void didBeginFileDeleteOperations() override;
    void didUpdateDeleteFileCount(uint64_t count) override;
    void didEndDeleteOperations() override;
    void startTwirling() override;
    void twirlBar() override;
    void stopTwirling() override;

    /* Starts a new run's texts (before its first message arrives). */
    void resetForRun();

signals:
    /* The shown values changed (tests photograph the window on it). */
    void progressChanged();

protected:
    void Refresh();
    QPushButton* stopButton() const { return fStopButton; }

    KVNWindowController* fMainWinController;
    KVNProgressState fState;
    QLabel* fMessageLabel;
    QLabel* fActionLabel;
    QLabel* fTimeLabel;
    QProgressBar* fProgressIndicator;
    QPushButton* fStopButton;
};

class AppModalDialogController : public KVNProgressDialog {
    Q_OBJECT
public:
    explicit AppModalDialogController(KVNWindowController* invoker);

    /* Image to image; the same document on both sides is a move (a delete of the main window's list follows). */
    bool copyItemsAtPaths(const std::vector<std::string>& srcPaths, std::shared_ptr<KVNDocument> srcDoc,
                          const std::vector<std::string>& destPaths, std::shared_ptr<KVNDocument> destDoc);
    /* Host files into the image, after deleting the main window's list of replaced entries. */
    bool copyItemsAtPaths(const std::vector<std::string>& hostPaths, const std::vector<std::string>& destPaths,
                          std::shared_ptr<KVNDocument> destDoc);

    void abortOperation(Operation* operation) override;
    /* The stop button was pressed: the cancelling texts. */
    void didCancel();

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;

private:
    void cancelling();
};

class DocModalDialogController : public KVNProgressDialog {
    Q_OBJECT
public:
    explicit DocModalDialogController(KVNWindowController* invoker);

    /* Queues the export of the entries to the host paths below the chosen folder. */
    bool copyItemsAtPaths(const std::vector<std::string>& srcPaths, std::shared_ptr<KVNDocument> srcDoc,
                          const std::vector<std::string>& hostPaths, const std::string& hostRoot);

    void abortOperation(Operation* operation) override;

protected:
    void reject() override;

private:
    void cancelling();
};

class PasteWindowController : public QDialog, public OperationDelegate {
    Q_OBJECT
public:
    explicit PasteWindowController(KVNWindowController* invoker);

    /* Queues the export and returns when the main window's queue is empty. */
    bool copyItemsAtPaths(const std::vector<std::string>& srcPaths, std::shared_ptr<KVNDocument> srcDoc,
                          const std::vector<std::string>& hostPaths, const std::string& hostRoot);

    void didEndFileCopyOperations() override;
    void abortOperation(Operation* operation) override;

    QString message() const;
    QString action() const;

private:
    KVNWindowController* fMainWinController;
    QLabel* fMessageLabel;
    QLabel* fActionLabel;
};

#endif  // KORVANE_GUI_PROGRESSCONTROLLERS_H
