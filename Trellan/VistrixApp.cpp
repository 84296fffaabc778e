// Vistrix: compares image codecs side by side on one source image.
#include "AppShell.h"
#include "MainWindow.h"
#include "Workspace.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace vistrix;

namespace {

// SIGTERM, SIGINT and SIGHUP end the application the way quitting does: the
// handler only writes to a pipe, and the main thread, woken by it, leaves
// the event loop (every nested one included), which runs the quit clean-up.
int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(quitPipe[1], &byte, 1);
    errno = saved;
}

void quitOnSignals(QObject* owner) {
    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        char buffer[16];
        while (::read(quitPipe[0], buffer, sizeof buffer) > 0) {
        }
        QCoreApplication::exit(0);
    });
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// On the way out: no new child starts and the running ones are stopped, the
// jobs that waited for them finish, then every folder of the run goes.
void endRun(AppShell& shell) {
    stopAllChildProcesses(4000);
    Workspace::waitForBackgroundJobs(3000);
    shell.temporaryDirectories().refuseNewDirectories();
    shell.applicationWillTerminate();
}

}  // namespace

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
    // Every folder of this run is deleted at quit, however the run ends.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &shell, [&shell] { endRun(shell); });
    quitOnSignals(&app);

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
