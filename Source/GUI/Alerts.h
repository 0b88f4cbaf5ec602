/*
 * Alerts.h: the application's alerts: a bold title, a message, up to three buttons and an optional
 * check box. Every alert of the windows goes through here, so that tests can answer them (and
 * photograph them) without a modal loop.
 *
 * Calls QMessageBox. Called by every window.
 */
#ifndef KORVANE_GUI_ALERTS_H
#define KORVANE_GUI_ALERTS_H

#include "KVNError.h"

#include <QString>
#include <QStringList>

#include <functional>

class QMessageBox;
class QWidget;

struct KVNAlert {
    QString title;         // the bold line
    QString message;       // the text below it
    QStringList buttons;   // the first one is the default; none means "OK"
    QString checkBox;      // a check box under the text when not empty
    bool warning = false;  // warning style
};

struct KVNAlertResult {
    int button = 0;  // index into the buttons
    bool checked = false;
};

class KVNAlerts {
public:
    /* Shows the alert application-modally and returns the answer. */
    static KVNAlertResult run(QWidget* parent, const KVNAlert& alert);
    /* An alert with an "OK" button. */
    static void show(QWidget* parent, const QString& title, const QString& message = QString());
    /* An alert made from an error: its description, then its reason and recovery suggestion. */
    static void showError(QWidget* parent, const KVNError& error, const QString& informative = QString());

    /* Answers alerts instead of a person: gets the prepared box, returns the answer. */
    using Responder = std::function<KVNAlertResult(QMessageBox* box, const KVNAlert& alert)>;
    static Responder setResponder(Responder responder);
};

#endif  // KORVANE_GUI_ALERTS_H
