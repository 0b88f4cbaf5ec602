/*
 * korvane-gui: the desktop application for Apple II disk images. One main window per open image;
 * images named on the command line (or handed over by the desktop's file manager) open at once.
 */
#include "AppDelegate.h"
#include "KVNDocumentController.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QUrl>

#include <clocale>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Korvane"));
    QApplication::setApplicationName(QStringLiteral("Korvane"));
    QApplication::setApplicationDisplayName(QStringLiteral("Korvane"));
    QApplication::setDesktopFileName(QStringLiteral("korvane-gui"));
    // Names are ordered and dates written the way the user's locale does it.
    setlocale(LC_ALL, "");

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Look at, change and create Apple II disk images."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("image"), QStringLiteral("Disk images to open."),
                                 QStringLiteral("[IMAGE...]"));
    parser.process(app);

    AppDelegate delegate;
    delegate.applicationWillFinishLaunching();
    for (const QString& arg : parser.positionalArguments()) {
        QString path = arg;
        if (path.startsWith(QStringLiteral("file://")))
            path = QUrl(path).toLocalFile();
        KVNDocumentController::sharedDocumentController()->openDocumentWithContentsOfURL(QFileInfo(path).absoluteFilePath());
    }
    delegate.showStartWindowIfNeeded();
    return app.exec();
}
