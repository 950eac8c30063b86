#include <QApplication>

#include <cstdio>
#include <cstdlib>

#include "TavroluneLauncher/launcherapp.h"
#include "core/diagnostics.h"
#include "platform/hardening.h"
#include "platform/process.h"
#include "platform/termination.h"

int main(int argc, char *argv[])
{
    hardening::keepOutOfCrashDumps(); // before any secret is read: no core file, not dumpable
    process::surviveBrokenPipes();    // whoever read our output may be gone (a hand-over)
    diagnostics::line("started");
    Q_INIT_RESOURCE(resources);

    // No widget here draws with OpenGL, yet on X11 Qt loads the GL integration (and with it
    // the driver stack) at start: about half the idle memory and a slower first window. A
    // choice the user made stays theirs; the setting is the launcher's own, so the game and
    // Updater.exe start without it.
    process::setForThisProcess("QT_XCB_GL_INTEGRATION", "none");

    // The application object sees none of the process's arguments, so no Qt option can take
    // effect; the launcher reads its one switch from the process's own argument list.
    int qtArgc = 1;
    char *qtArgv[] = {argc > 0 ? argv[0] : const_cast<char *>("TavroluneLauncher"), nullptr};
    QApplication app(qtArgc, qtArgv);
    QStringList processArgs;
    for (int i = 0; i < argc; ++i)
        processArgs << QString::fromLocal8Bit(argv[i]);
    app.setProperty("launcherArguments", processArgs);

    LauncherApp window;
    // SIGTERM and SIGINT end the launcher as the close button does: the event loop ends and
    // the workers are stopped below. Requests arrive on another thread; the loop takes them.
    termination::onRequest(
        [&app] { QMetaObject::invokeMethod(&app, "quit", Qt::QueuedConnection); });
    window.show();
    app.exec();

    // Workers are told to stop; one that does not end in time must not hold the process.
    if (!window.shutdown(1500)) {
        std::fflush(stdout);
        std::_Exit(0);
    }
    return 0;
}
