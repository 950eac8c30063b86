// tavrolune-render: draws the launcher's window to PNG files without a display, so that anyone
// can look at it (reviews, documentation, a machine without a desktop).
//
//   tavrolune-render [-platform NAME] [OUTPUT_DIR]      (default: ./window-renders)
//
// Writes window.png (the window as first shown: the update panel, checking) and one picture
// per panel: panel-update.png, panel-welcome.png, panel-login.png, panel-loader.png. The
// launcher runs in a throw-away installation with its own settings and data directories, so
// nothing of the user's is read or touched and no server is contacted.

#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>
#include <memory>

#include "TavroluneLauncher/launcherapp.h"
#include "core/messages.h"
#include "core/settings.h"
#include "core/tokenfile.h"

namespace
{

bool save(QWidget *window, const QString &dir, const QString &name)
{
    // Layouts settle through posted requests; handle only those, so that no queued signal of
    // a worker changes the state being drawn.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    const QString file = QDir(dir).filePath(name);
    if (!window->grab().save(file, "PNG")) {
        std::fprintf(stderr, "tavrolune-render: could not write %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s (%dx%d)\n", qPrintable(file), window->width(), window->height());
    return true;
}

void setArguments(const QStringList &args)
{
    qApp->setProperty("launcherArguments", args);
}

} // namespace

int main(int argc, char *argv[])
{
#ifndef Q_OS_WIN
    // Offscreen, so no display is needed. Windows keeps its own platform: it draws without a
    // desktop too, with the system's fonts, where the offscreen one there finds no fonts at all.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
#endif
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        std::fprintf(stderr, "tavrolune-render: cannot make a scratch directory\n");
        return 1;
    }
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("config"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("data"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(scratch.filePath(QStringLiteral("cache"))));

    Q_INIT_RESOURCE(resources);
    // Qt takes its own options here (-platform NAME).
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (args.size() > 1 || (args.size() == 1 && args.first().startsWith(QLatin1Char('-')))) {
        std::fprintf(stderr, "usage: tavrolune-render [-platform NAME] [OUTPUT_DIR]\n");
        return 2;
    }
    const QString outDir =
        QDir(args.isEmpty() ? QStringLiteral("window-renders") : args.first()).absolutePath();
    const QString install = scratch.filePath(QStringLiteral("install"));
    if (!QDir().mkpath(outDir) || !QDir().mkpath(install)) {
        std::fprintf(stderr, "tavrolune-render: cannot prepare %s\n", qPrintable(outDir));
        return 1;
    }
    QDir::setCurrent(install);

    // Settings of its own (the player's, on Windows in the account's settings store, stay
    // untouched), with an update server that refuses at once: the first window's check ends
    // quickly and never leaves this machine, whatever defaults the build carries.
    const QString settingsFile = scratch.filePath(QStringLiteral("config/TavroluneLauncher.ini"));
    Settings::useStoreFile(settingsFile);
    {
        QSettings settings(settingsFile, QSettings::IniFormat);
        settings.setValue(QStringLiteral("SERVER_ENDPOINT"), QStringLiteral("http://127.0.0.1:1"));
    }

    bool ok = true;
    const QString program = QString::fromLocal8Bit(argv[0]);

    // The window as first shown, and the update panel during a download.
    {
        setArguments({program});
        auto window = std::make_unique<LauncherApp>();
        window->show();
        ok = save(window.get(), outDir, QStringLiteral("window.png")) && ok;
        window->change_status_text(QStringLiteral("Downloading updates 12 / 48 MB"));
        window->change_progressbar_state(12, 48);
        ok = save(window.get(), outDir, QStringLiteral("panel-update.png")) && ok;
        window->shutdown(2000);
    }

    // Under --noupdate: the login panel as first shown, then the other panels.
    {
        setArguments({program, QStringLiteral("--noupdate")});
        auto window = std::make_unique<LauncherApp>();
        window->show();
        ok = save(window.get(), outDir, QStringLiteral("panel-login.png")) && ok;

        const Status written = tokenfile::write(tokenfile::path(), QStringLiteral("render-only"),
                                                QStringLiteral("Player One"));
        if (!written) {
            std::fprintf(stderr, "tavrolune-render: %s\n",
                         qPrintable(messages::text(written.error())));
            ok = false;
        }
        window->loginWidget->hide();
        window->update_finished();
        window->resize(460, 598); // the size after a sign-in
        ok = save(window.get(), outDir, QStringLiteral("panel-welcome.png")) && ok;

        window->buttonsWidget->hide();
        window->loaderWidget->show();
        window->resize(400, 400);
        window->spinner->start();
        ok = save(window.get(), outDir, QStringLiteral("panel-loader.png")) && ok;
        window->spinner->stop();
        window->shutdown(2000);
    }
    return ok ? 0 : 1;
}
