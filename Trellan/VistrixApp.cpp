// Vistrix: compares image codecs side by side on one source image.
#include "AppShell.h"
#include "MainWindow.h"
#include "Workspace.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

using namespace vistrix;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Trellan");
    QCoreApplication::setApplicationName("Vistrix");
#ifdef VISTRIX_VERSION
    QCoreApplication::setApplicationVersion(VISTRIX_VERSION);
#endif

    QCommandLineParser parser;
    parser.addHelpOption();
    // The screenshot options are a check of the window without a display.
    QCommandLineOption screenshot("screenshot", "Load <image>, save a picture of the window to <png> and quit.", "png");
    parser.addOption(screenshot);
    QCommandLineOption generate("generate", "With --screenshot: generate all panels first.");
    parser.addOption(generate);
    QCommandLineOption difference("difference", "With --screenshot: show the difference view.");
    parser.addOption(difference);
    parser.addPositionalArgument("image", "An image to open in the first tab.");
    parser.process(app);

    // Purges the work folders of earlier runs older than a day, before any
    // window exists.
    AppShell shell;
    // Every folder tracked in this run is deleted at quit.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &shell, [&shell] { shell.applicationWillTerminate(); });

    // The first window reads the settings and builds the menus, which start
    // the update check.
    MainWindow& window = *shell.openMainWindow();
    // The window comes back with the size and place it had when it last
    // closed (a picture for --screenshot always has the default size).
    if (parser.isSet(screenshot) || !window.restoreSavedGeometry()) window.resize(1400, 860);
    window.show();
    if (!parser.positionalArguments().isEmpty())
        window.currentPage()->workspace()->loadSource(parser.positionalArguments().first());
    if (parser.isSet(screenshot)) {
        const QString out = parser.value(screenshot);
        Workspace* workspace = window.currentPage()->workspace();
        if (parser.isSet(generate)) workspace->startGenerateAll();
        if (parser.isSet(difference)) workspace->showDifference();
        auto* poll = new QTimer(&window);
        QObject::connect(poll, &QTimer::timeout, &window, [&window, workspace, poll, out] {
            if (workspace->isLoadingSource() || workspace->state().isRunning) return;
            poll->stop();
            window.grab().save(out);
            QApplication::quit();
        });
        poll->start(800);
    }
    return app.exec();
}
