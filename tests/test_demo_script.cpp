// scripts/run-demo.sh as a player runs it, on a virtual X display with a scripted browser:
// the real launcher, updater, demo game, development server and nginx. The launcher's window
// is driven with xdotool; its buttons are found on a grab of the window by their colour.
//
//  - first run: the update, a sign-in through the browser, Launch; the script ends when the
//    launcher and the game have ended although the browser stays open, and the browser ran
//    with the player's own settings directories;
//  - second run: still signed in, and Launch works (the web service kept its grants);
//  - a new launcher build: the installed launcher fetches it and hands over to Updater.exe;
//    the services stay up for the new launcher, whose Launch works.

#include <QtTest>

#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPixmap>
#include <QScreen>

#include <csignal>
#include <cstdio>

#include "support/localservices.h"
#include "support/virtualdisplay.h"

namespace
{

const QString kScript = QStringLiteral(TAVROLUNE_SOURCE_DIR "/scripts/run-demo.sh");
const QString kBin = QStringLiteral(TAVROLUNE_BIN_DIR);
const QColor kButtonColour(0x8c, 0x44, 0xf2); // the background of the window's push buttons

// A browser for the test. It notes the address and the environment it was started with,
// follows a sign-in page as a player with the demo account would (posting the form and going
// where the service sends it, the launcher's loopback listener), then stays open.
const char kBrowser[] = R"sh(#!/bin/sh
dir=%1
n=$(date +%s%N)
{
    echo "url=$1"
    echo "XDG_CONFIG_HOME=${XDG_CONFIG_HOME-(unset)}"
    echo "XDG_DATA_HOME=${XDG_DATA_HOME-(unset)}"
    echo "BROWSER=${BROWSER-(unset)}"
    echo "cwd=$(pwd)"
} >"$dir/browser-$n.env"
echo $$ >"$dir/browser-$n.pid.new" && mv "$dir/browser-$n.pid.new" "$dir/browser-$n.pid"
case "$1" in
*/oauth/authorize\?*)
    base=${1%%/oauth/authorize*}
    location=$(curl -s -o /dev/null -w '%{redirect_url}' --data 'username=demo&password=demo&state=' "$base/oauth/authorize")
    curl -s -o /dev/null "$location"
    ;;
esac
exec sleep 600
)sh";

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeBytes(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(content) == content.size();
}

// The push buttons on a picture of the window: bands of rows holding a run of the button
// colour, cut into runs of columns. Tall enough to be a button (about 60 pixels), not the
// progress bar (about 30) that shares the colour.
QList<QRect> buttonsOn(const QImage &image)
{
    const QRgb colour = kButtonColour.rgb();
    const auto isButton = [&](int x, int y) { return (image.pixel(x, y) | 0xff000000) == colour; };
    QList<QRect> found;
    int top = -1;
    for (int y = 0; y <= image.height(); ++y) {
        int count = 0;
        for (int x = 0; y < image.height() && x < image.width(); ++x)
            count += isButton(x, y);
        if (count >= 40 && top < 0)
            top = y;
        if (count >= 40 || top < 0)
            continue;
        // Columns are cut on a row of the top padding: the label would cut the middle ones.
        const int bottom = y - 1, middle = top + 4;
        if (bottom - top >= 40) { // the progress bar's chunk is thinner
            int left = -1;
            for (int x = 0; x <= image.width(); ++x) {
                const bool on = x < image.width() && isButton(x, middle);
                if (on && left < 0)
                    left = x;
                if (!on && left >= 0) {
                    if (x - left >= 40)
                        found << QRect(QPoint(left, top), QPoint(x - 1, bottom));
                    left = -1;
                }
            }
        }
        top = -1;
    }
    return found;
}

} // namespace

class TestDemoScript : public QObject
{
    Q_OBJECT
public:
    explicit TestDemoScript(const QByteArray &display) : m_display(display) {}

private slots:
    void initTestCase();
    void cleanupTestCase();
    void signInThenLaunchAgain();
    void newLauncherThroughTheDemo();

private:
    struct Window {
        WId id = 0;
        QList<QRect> buttons; // top to bottom
    };
    // The launcher's window once it shows `buttons` push buttons (1: the login panel, 3: the
    // welcome panel).
    Window waitForPanel(int buttons, int timeoutMs);
    bool click(const Window &window, const QRect &button);
    void startDemo(const QString &gameRecord);
    // Waits for the script to end by itself and checks that it ended well.
    bool demoEnded(int timeoutMs);
    QJsonObject gameRecord(const QString &file) const;
    QStringList browserPids() const;
    void stopDemo();

    QByteArray m_display;
    QTemporaryDir m_dir;
    QString m_xdotool;
    QString m_buildBin; // the build the demo uses: the real programs, linked
    QString m_demo;
    int m_webPort = 0, m_updatePort = 0;
    QProcess m_script;
    QByteArray m_output;
};

void TestDemoScript::initTestCase()
{
    if (m_display.isEmpty())
        QSKIP("Xvfb is not installed (Debian package xvfb)");
    m_xdotool = QStandardPaths::findExecutable("xdotool");
    if (m_xdotool.isEmpty())
        QSKIP("xdotool is not installed (Debian package xdotool)");
    for (const char *program : {"curl", "nginx", "xdg-mime", "setsid"})
        if (QStandardPaths::findExecutable(program).isEmpty() &&
            !QFileInfo::exists(QStringLiteral("/usr/sbin/") + program))
            QSKIP(qPrintable(
                QStringLiteral("%1 is not installed (scripts/install-deps.sh)").arg(program)));
    QVERIFY(m_dir.isValid());

    // A build directory of the programs already built (the demo runs with --no-build); the
    // launcher is a copy, so that a test can make a new build of it.
    m_buildBin = m_dir.filePath("build/bin");
    QVERIFY(QDir().mkpath(m_buildBin));
    for (const char *program :
         {"Updater.exe", "Tavrolune.exe", "tavrolune-publish", "tavrolune-devserver"})
        QVERIFY(QFile::link(kBin + "/" + program, m_buildBin + "/" + program));
    QVERIFY(QFile::copy(kBin + "/TavroluneLauncher.exe", m_buildBin + "/TavroluneLauncher.exe"));
    m_demo = m_dir.filePath("demo");

    const QString browser = m_dir.filePath("browser.sh");
    QVERIFY(writeBytes(browser, QString::fromLatin1(kBrowser).arg(m_dir.path()).toUtf8()));
    QVERIFY(QFile::setPermissions(browser, QFile::permissions(browser) | QFileDevice::ExeOwner));
    QVERIFY(QDir().mkpath(m_dir.filePath("player/config")));
    QVERIFY(QDir().mkpath(m_dir.filePath("player/data")));
    QVERIFY(QDir().mkpath(m_dir.filePath("runtime")));
    QFile::setPermissions(m_dir.filePath("runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_webPort = freeLoopbackPort();
    do
        m_updatePort = freeLoopbackPort();
    while (m_updatePort == m_webPort);
}

void TestDemoScript::cleanupTestCase()
{
    stopDemo();
    for (const QString &pid : browserPids())
        if (pid.toInt() > 0) // never 0: that would be this whole process group
            ::kill(pid.toInt(), SIGTERM);
}

QStringList TestDemoScript::browserPids() const
{
    QStringList pids;
    for (const QString &name : QDir(m_dir.path()).entryList({"browser-*.pid"}, QDir::Files))
        pids << readText(m_dir.filePath(name)).trimmed();
    return pids;
}

void TestDemoScript::startDemo(const QString &gameRecord)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromLatin1(m_display));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("WAYLAND_DISPLAY");
    env.insert("XDG_RUNTIME_DIR", m_dir.filePath("runtime"));
    env.insert("BUILD_DIR", m_dir.filePath("build"));
    env.insert("DEMO_DIR", m_demo);
    env.insert("DEMO_WEB_PORT", QString::number(m_webPort));
    env.insert("DEMO_UPDATE_PORT", QString::number(m_updatePort));
    env.insert("DEMO_UPDATE_SERVER", "nginx");
    // The player's own environment, which the browser must get back.
    env.insert("BROWSER", m_dir.filePath("browser.sh"));
    env.insert("XDG_CONFIG_HOME", m_dir.filePath("player/config"));
    env.insert("XDG_DATA_HOME", m_dir.filePath("player/data"));
    env.insert("TAVROLUNE_DEMO_GAME_HEADLESS", "1");
    env.insert("TAVROLUNE_DEMO_GAME_RECORD", gameRecord);
    m_output.clear();
    m_script.setProcessEnvironment(env);
    m_script.setProcessChannelMode(QProcess::MergedChannels);
    // Under timeout: should this test die, the script still ends, taking down what it started.
    m_script.start("timeout", {"300", "bash", kScript, "--no-build"});
    QVERIFY(m_script.waitForStarted(5000));
}

void TestDemoScript::stopDemo()
{
    if (m_script.state() == QProcess::NotRunning)
        return;
    // The script's own interrupt handling takes the launcher and the services down.
    m_script.terminate();
    if (!m_script.waitForFinished(15000)) {
        m_script.kill();
        m_script.waitForFinished(5000);
    }
    qWarning("demo output:\n%s", (m_output + m_script.readAll()).constData());
}

bool TestDemoScript::demoEnded(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (m_script.state() != QProcess::NotRunning && timer.elapsed() < timeoutMs) {
        m_script.waitForFinished(200);
        m_output += m_script.readAll();
    }
    m_output += m_script.readAll();
    if (m_script.state() != QProcess::NotRunning)
        return false;
    if (m_script.exitStatus() != QProcess::NormalExit || m_script.exitCode() != 0) {
        qWarning("the demo ended with status %d:\n%s", m_script.exitCode(), m_output.constData());
        return false;
    }
    return true;
}

TestDemoScript::Window TestDemoScript::waitForPanel(int buttons, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs && m_script.state() == QProcess::Running) {
        QTest::qWait(300);
        m_output += m_script.readAll();
        QProcess search;
        search.start(m_xdotool, {"search", "--onlyvisible", "--name", "^Tavrolune Launcher$"});
        search.waitForFinished(5000);
        // The main window is the largest of the launcher's windows (a notice is smaller).
        Window best;
        int bestArea = 0;
        for (const QByteArray &line : search.readAllStandardOutput().split('\n')) {
            const WId id = line.trimmed().toULongLong();
            if (!id)
                continue;
            const QImage image = QGuiApplication::primaryScreen()->grabWindow(id).toImage();
            if (image.width() * image.height() > bestArea) {
                bestArea = image.width() * image.height();
                best = {id, buttonsOn(image)};
            }
        }
        if (best.id && best.buttons.size() == buttons)
            return best;
    }
    qWarning("no launcher window with %d buttons; demo output so far:\n%s", buttons,
             m_output.constData());
    return {};
}

bool TestDemoScript::click(const Window &window, const QRect &button)
{
    QProcess xdotool;
    xdotool.start(m_xdotool, {"mousemove", "--window", QString::number(window.id),
                              QString::number(button.center().x()),
                              QString::number(button.center().y()), "click", "1"});
    return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
}

QJsonObject TestDemoScript::gameRecord(const QString &file) const
{
    return QJsonDocument::fromJson(readBytes(file)).object();
}

void TestDemoScript::signInThenLaunchAgain()
{
    auto guard = qScopeGuard([this] { stopDemo(); });

    // First run: the installation holds only the launcher and the updater; after the update
    // the login panel shows its one button.
    const QString firstGame = m_dir.filePath("game-1.json");
    startDemo(firstGame);
    Window login = waitForPanel(1, 120000);
    QVERIFY(login.id);
    QVERIFY(click(login, login.buttons.first()));
    // The browser signs in; the welcome panel shows Launch above Logout and Check For Updates.
    Window welcome = waitForPanel(3, 60000);
    QVERIFY(welcome.id);
    QVERIFY(click(welcome, welcome.buttons.first()));
    // The launcher starts the game and ends, the game ends: so does the demo, while the
    // browser it opened stays open.
    QVERIFY(demoEnded(60000));
    const QStringList browsers = browserPids();
    QCOMPARE(browsers.size(), 1);
    QCOMPARE(::kill(browsers.first().toInt(), 0), 0);
    QCOMPARE(gameRecord(firstGame).value("verification").toString(), QString("accepted"));
    QCOMPARE(gameRecord(firstGame).value("username").toString(), QString("demo"));
    // The browser ran with the player's settings directories and browser choice, away from
    // the installation.
    const QString browserEnv =
        readText(m_dir.filePath(QDir(m_dir.path()).entryList({"browser-*.env"}).first()));
    for (const QString &line : {"XDG_CONFIG_HOME=" + m_dir.filePath("player/config"),
                                "XDG_DATA_HOME=" + m_dir.filePath("player/data"),
                                "BROWSER=" + m_dir.filePath("browser.sh"),
                                QString("url=http://127.0.0.1:%1/oauth/authorize?").arg(m_webPort)})
        QVERIFY2(browserEnv.contains(line), qPrintable(browserEnv));
    QVERIFY2(!browserEnv.contains("cwd=" + m_demo), qPrintable(browserEnv));
    // The analytics hits as a table: a sign-in, then the game's start.
    const int table = m_output.indexOf("Analytics hits recorded in this run:");
    QVERIFY2(table >= 0, m_output.constData());
    const QByteArray hits = m_output.mid(table);
    QVERIFY2(QRegularExpression("\\n  1 +[0-9:]{8} +logged_in +launcher +\\S+ +UA-123456789-1")
                 .match(QString::fromUtf8(hits))
                 .hasMatch(),
             hits.constData());
    QVERIFY(hits.indexOf("logged_in") < hits.indexOf("launched_game"));

    // Second run: a new development server, still signed in, and Launch works.
    const QString secondGame = m_dir.filePath("game-2.json");
    startDemo(secondGame);
    welcome = waitForPanel(3, 60000);
    QVERIFY(welcome.id);
    QVERIFY(click(welcome, welcome.buttons.first()));
    QVERIFY(demoEnded(60000));
    QCOMPARE(gameRecord(secondGame).value("verification").toString(), QString("accepted"));
    QVERIFY2(!m_output.contains("expired"), m_output.constData());
    QCOMPARE(browserPids().size(), 1); // no second sign-in
}

void TestDemoScript::newLauncherThroughTheDemo()
{
    if (!QFileInfo::exists(m_demo + "/install/refresh.dat"))
        QSKIP("needs the signed-in installation of the journey before");
    auto guard = qScopeGuard([this] { stopDemo(); });

    // A new launcher build: the same program with a few bytes more, as a rebuild would give.
    const QString built = m_buildBin + "/TavroluneLauncher.exe";
    const QByteArray newBuild = readBytes(built) + QByteArray("\nnew launcher build\n");
    QVERIFY(writeBytes(built, newBuild));

    const QString game = m_dir.filePath("game-3.json");
    startDemo(game);
    // The installed launcher fetches the new build and hands over to Updater.exe, which puts
    // it in place and starts it.
    QTRY_VERIFY_WITH_TIMEOUT(readBytes(m_demo + "/install/TavroluneLauncher.exe") == newBuild,
                             90000);
    const Window welcome = waitForPanel(3, 60000);
    QVERIFY(welcome.id);
    QVERIFY2(m_output.contains("Updater: "), m_output.constData());
    // The services are still there for the new launcher.
    QCOMPARE(m_script.state(), QProcess::Running);
    QVERIFY2(!m_output.contains("stopping the local services"), m_output.constData());
    httplib::Client web("127.0.0.1", m_webPort), updates("127.0.0.1", m_updatePort);
    const auto site = web.Get("/");
    QVERIFY(site && site->status == 200);
    const auto manifest = updates.Get("/updates");
    QVERIFY(manifest && manifest->status == 200);
    // And the new launcher's Launch works.
    QVERIFY(click(welcome, welcome.buttons.first()));
    QVERIFY(demoEnded(60000));
    QCOMPARE(gameRecord(game).value("verification").toString(), QString("accepted"));
}

int main(int argc, char *argv[])
{
    VirtualDisplay display;
    if (display.ok()) {
        qputenv("DISPLAY", display.name());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QGuiApplication app(argc, argv);
    TestDemoScript test(display.ok() ? display.name() : QByteArray());
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_demo_script.moc"
