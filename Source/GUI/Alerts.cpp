/*
 * Alerts.cpp: alerts as message boxes.
 */
#include "Alerts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>

#include <memory>

namespace {

// One responder for the whole process; while it is empty, alerts are shown to the user.
KVNAlerts::Responder gResponder;

constexpr int kMinimumTextWidth = 380;

}  // namespace

// Returns the previous responder, so a test can put it back when done. Passing an empty one
// restores the real message boxes.
KVNAlerts::Responder KVNAlerts::setResponder(Responder responder)
{
    Responder old = std::move(gResponder);
    gResponder = std::move(responder);
    return old;
}

// The box is completely built before the responder is consulted, so a test sees the same box a
// user would. It lives on the stack, so a responder must not keep the pointer after returning.
KVNAlertResult KVNAlerts::run(QWidget* parent, const KVNAlert& alert)
{
    QMessageBox box(parent);
    box.setWindowTitle(QApplication::applicationDisplayName());
    box.setIcon(alert.warning ? QMessageBox::Warning : QMessageBox::Information);
    box.setText(alert.title);
    if (!alert.message.isEmpty())
        box.setInformativeText(alert.message);
    box.setWindowModality(Qt::ApplicationModal);
    // The fallback guarantees at least one button, which the front() calls below rely on.
    const QStringList titles = alert.buttons.isEmpty() ? QStringList{ QStringLiteral("OK") } : alert.buttons;
    std::vector<QPushButton*> buttons;
    for (int i = 0; i < titles.size(); i++) {
        QPushButton* b = box.addButton(titles[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        buttons.push_back(b);
    }
    box.setDefaultButton(buttons.front());
    // Escape answers with the second button when there is one: with "Replace" and "Cancel" it
    // gives 1, and with a lone "OK" it gives 0.
    box.setEscapeButton(buttons.size() > 1 ? buttons[1] : buttons.front());
    if (!alert.checkBox.isEmpty())
        box.setCheckBox(new QCheckBox(alert.checkBox, &box));
    // A short message would otherwise be wrapped into a narrow column of words.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
        grid->addItem(new QSpacerItem(kMinimumTextWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());

    KVNAlertResult result;
    if (gResponder) {
        result = gResponder(&box, alert);
        return result;
    }
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    // Buttons are matched by pointer because the platform may arrange them differently on screen.
    // The index returned is the position in alert.buttons.
    for (size_t i = 0; i < buttons.size(); i++) {
        if (buttons[i] == clicked)
            result.button = (int) i;
    }
    result.checked = box.checkBox() != nullptr && box.checkBox()->isChecked();
    return result;
}

void KVNAlerts::show(QWidget* parent, const QString& title, const QString& message)
{
    KVNAlert alert;
    alert.title = title;
    alert.message = message;
    run(parent, alert);
}

// Gathers the non-empty parts in a fixed order, reason, suggestion, then the caller's text, and
// separates them with blank lines. The answer from run is dropped, so this alert only informs.
void KVNAlerts::showError(QWidget* parent, const KVNError& error, const QString& informative)
{
    KVNAlert alert;
    alert.warning = true;
    alert.title = QString::fromStdString(error.localizedDescription());
    QStringList parts;
    const QString reason = QString::fromStdString(error.localizedFailureReason());
    // A description often already quotes its reason; repeating it below the title would show the
    // same words twice.
    if (!reason.isEmpty() && !alert.title.contains(reason))
        parts << reason;
    if (!error.localizedRecoverySuggestion().empty())
        parts << QString::fromStdString(error.localizedRecoverySuggestion());
    if (!informative.isEmpty())
        parts << informative;
    alert.message = parts.join(QStringLiteral("\n\n"));
    // Only the first recovery option becomes a button. With none, the list stays empty and run
    // supplies "OK".
    if (!error.localizedRecoveryOptions().empty())
        alert.buttons = QStringList{ QString::fromStdString(error.localizedRecoveryOptions().front()) };
    run(parent, alert);
}
