// The real TavroluneLauncher.exe in a temporary installation on a virtual X display: its
// diagnostics arrive through a pipe while it runs, and closing its window the way a window
// manager does (a WM_DELETE_WINDOW message), or sending it SIGTERM or SIGINT, ends it with
// status 0 within about two seconds, on any panel, also while the update worker waits for a
// server that never answers or the sign-in listener waits for the browser.

#include <QtTest>

#include <sys/resource.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <sys/types.h>

#include "core/tokenfile.h"
#include "support/testenv.h"

#ifdef TAVROLUNE_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace
{

const QString kTitle = QStringLiteral("Tavrolune Launcher");

#ifdef TAVROLUNE_HAVE_XCB
// A client of the virtual display that finds the launcher's windows and asks one to close.
class Display
{
public:
    explicit Display(const QByteArray &name)
    {
        m_conn = xcb_connect(name.constData(), nullptr);
        if (xcb_connection_has_error(m_conn))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data->root;
        m_protocols = atom("WM_PROTOCOLS");
        m_delete = atom("WM_DELETE_WINDOW");
        m_netName = atom("_NET_WM_NAME");
        m_utf8 = atom("UTF8_STRING");
        m_ok = true;
    }
    ~Display()
    {
        if (m_conn)
            xcb_disconnect(m_conn);
    }
    bool ok() const { return m_ok; }

    struct Window {
        xcb_window_t id;
        bool transient; // a dialog of another window (the message box)
    };

    // Mapped top-level windows titled like the launcher.
    QList<Window> launcherWindows()
    {
        QList<Window> out;
        auto *tree = xcb_query_tree_reply(m_conn, xcb_query_tree(m_conn, m_root), nullptr);
        if (!tree)
            return out;
        const xcb_window_t *children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            const xcb_window_t w = children[i];
            auto *attr = xcb_get_window_attributes_reply(
                m_conn, xcb_get_window_attributes(m_conn, w), nullptr);
            const bool viewable = attr && attr->map_state == XCB_MAP_STATE_VIEWABLE;
            free(attr);
            if (!viewable || property(w, m_netName, m_utf8) != kTitle.toUtf8())
                continue;
            out.append({w, !property(w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW).isEmpty()});
        }
        free(tree);
        return out;
    }

    bool supportsDelete(xcb_window_t w)
    {
        const QByteArray atoms = property(w, m_protocols, XCB_ATOM_ATOM);
        const auto *list = reinterpret_cast<const xcb_atom_t *>(atoms.constData());
        for (int i = 0; i < atoms.size() / int(sizeof(xcb_atom_t)); ++i)
            if (list[i] == m_delete)
                return true;
        return false;
    }

    // What a window manager sends when the player clicks the close button.
    void close(xcb_window_t w)
    {
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = m_protocols;
        ev.data.data32[0] = m_delete;
        ev.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_conn, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&ev));
        xcb_flush(m_conn);
    }

private:
    xcb_atom_t atom(const char *name)
    {
        auto *reply = xcb_intern_atom_reply(
            m_conn, xcb_intern_atom(m_conn, 0, uint16_t(qstrlen(name)), name), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(reply);
        return a;
    }

    QByteArray property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type)
    {
        auto *reply = xcb_get_property_reply(
            m_conn, xcb_get_property(m_conn, 0, w, prop, type, 0, 1024), nullptr);
        QByteArray value;
        if (reply && reply->type == type)
            // The value's length is already in bytes, whatever its format.
            value = QByteArray(static_cast<const char *>(xcb_get_property_value(reply)),
                               xcb_get_property_value_length(reply));
        free(reply);
        return value;
    }

    xcb_connection_t *m_conn = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_protocols = 0, m_delete = 0, m_netName = 0, m_utf8 = 0;
    bool m_ok = false;
};
#endif

// Reads whole lines from the launcher's standard output as they arrive.
QStringList readLinesUntil(QProcess &process, QStringList &lines, int count, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (lines.size() < count && timer.elapsed() < timeoutMs) {
        while (process.canReadLine())
            lines << QString::fromLocal8Bit(process.readLine()).trimmed();
        if (lines.size() >= count || process.state() == QProcess::NotRunning)
            break;
        process.waitForReadyRead(100);
    }
    return lines;
}

} // namespace

class TestLauncherRun : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void closeEndsWithStatusZero_data();
    void closeEndsWithStatusZero();

private:
    QProcess m_xvfb;
    QByteArray m_display;
    QTcpServer m_stalled; // accepts connections and never answers
};

void TestLauncherRun::initTestCase()
{
#ifndef TAVROLUNE_HAVE_XCB
    QSKIP("built without the X client library");
#else
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        QSKIP("Xvfb is not installed (Debian package xvfb)");
    // Xvfb picks a free display itself and writes its number to the pipe once it is ready.
    m_xvfb.setProgram(xvfb);
    m_xvfb.setArguments({"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
    m_xvfb.setProcessChannelMode(QProcess::SeparateChannels);
    m_xvfb.start();
    QVERIFY(m_xvfb.waitForStarted(5000));
    QElapsedTimer timer;
    timer.start();
    while (!m_xvfb.canReadLine() && timer.elapsed() < 15000)
        m_xvfb.waitForReadyRead(200);
    const QByteArray number = m_xvfb.readLine().trimmed();
    QVERIFY2(!number.isEmpty(), m_xvfb.readAllStandardError().constData());
    m_display = ":" + number;
    QVERIFY(Display(m_display).ok());
    QVERIFY(m_stalled.listen(QHostAddress::LocalHost));
    m_stalled.setMaxPendingConnections(100);
#endif
}

void TestLauncherRun::cleanupTestCase()
{
    m_stalled.close();
    if (m_xvfb.state() != QProcess::NotRunning) {
        m_xvfb.terminate();
        if (!m_xvfb.waitForFinished(5000))
            m_xvfb.kill();
    }
}

void TestLauncherRun::closeEndsWithStatusZero_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("server"); // SERVER_ENDPOINT: "stalled", "refused"
    QTest::addColumn<bool>("tokenFile");
    QTest::addColumn<bool>("messageBox"); // a message to the player is open at the close
    QTest::addColumn<QStringList>("diagnostics");
    QTest::addColumn<bool>("signIn"); // Login is clicked first: the listener waits at the close
    QTest::addColumn<int>("ending");  // 0: the window's close button, else the signal sent

    const QStringList check{"started", "I am here", "I AM THERE", "check for updates started"};
    const QStringList noCheck{"started", "I am here", "I AM THERE"};
    QTest::newRow("update panel, worker waiting for a server that never answers")
        << QStringList{} << "stalled" << false << false << check << false << 0;
    QTest::newRow("failed check, the player's message open")
        << QStringList{} << "refused" << true << true << check << false << 0;
    QTest::newRow("login panel (--noupdate)")
        << QStringList{"--noupdate"} << "stalled" << false << false << noCheck << false << 0;
    QTest::newRow("welcome panel (--noupdate, token file)")
        << QStringList{"--noupdate"} << "stalled" << true << false << noCheck << false << 0;
    QTest::newRow("loader panel, listener waiting for the browser (--noupdate)")
        << QStringList{"--noupdate"} << "stalled" << false << false << noCheck << true << 0;
    // A logout or shutdown sends SIGTERM, Ctrl+C in a terminal SIGINT: the same clean end.
    QTest::newRow("SIGTERM, worker waiting for a server that never answers")
        << QStringList{} << "stalled" << false << false << check << false << int(SIGTERM);
    QTest::newRow("SIGTERM, the player's message open")
        << QStringList{} << "refused" << true << true << check << false << int(SIGTERM);
    QTest::newRow("SIGINT on the login panel (--noupdate)")
        << QStringList{"--noupdate"} << "stalled" << false << false << noCheck << false
        << int(SIGINT);
    QTest::newRow("SIGTERM, listener waiting for the browser (--noupdate)")
        << QStringList{"--noupdate"} << "stalled" << false << false << noCheck << true
        << int(SIGTERM);
}

void TestLauncherRun::closeEndsWithStatusZero()
{
#ifdef TAVROLUNE_HAVE_XCB
    QFETCH(QStringList, args);
    QFETCH(QString, server);
    QFETCH(bool, tokenFile);
    QFETCH(bool, messageBox);
    QFETCH(QStringList, diagnostics);
    QFETCH(bool, signIn);
    QFETCH(int, ending);
    const QString xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    if (signIn && xdotool.isEmpty())
        QSKIP("xdotool is not installed (Debian package xdotool)");

    TestInstallation install;
    for (const char *program : {"TavroluneLauncher.exe", "Updater.exe"})
        QVERIFY(QFile::copy(QStringLiteral(TAVROLUNE_BIN_DIR "/") + program,
                            install.path() + "/" + program));
    const QString endpoint = server == QLatin1String("stalled")
                                 ? QStringLiteral("http://127.0.0.1:%1").arg(m_stalled.serverPort())
                                 : QStringLiteral("http://127.0.0.1:1");
    install.writeSettings({{"SERVER_ENDPOINT", endpoint},
                           {"SITE_ENDPOINT", "http://127.0.0.1:1"},
                           {"client_id", QString(40, QLatin1Char('c'))},
                           {"client_secret", QString(128, QLatin1Char('s'))}});
    if (tokenFile) {
        QVERIFY(tokenfile::write(tokenfile::path(), "t", "Player One").ok());
    }

    QTemporaryDir runtime;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", QString::fromLatin1(m_display));
    env.insert("XDG_CONFIG_HOME", install.configDir());
    env.insert("XDG_DATA_HOME", install.dataDir());
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.remove("WAYLAND_DISPLAY");
    // No browser opener on the path: the sign-in page is not opened, and the listener waits
    // all the same (the player is shown the address to open by hand).
    QTemporaryDir emptyPath;
    if (signIn)
        env.insert("PATH", emptyPath.path());

    QProcess launcher;
    // A failed check must not leave the launcher running behind the test.
    auto guard = qScopeGuard([&launcher] {
        if (launcher.state() != QProcess::NotRunning) {
            launcher.kill();
            launcher.waitForFinished(2000);
        }
    });
    launcher.setProcessEnvironment(env);
    launcher.setWorkingDirectory(install.path());
    launcher.setProgram(install.path() + "/TavroluneLauncher.exe");
    launcher.setArguments(args);
    // Core files allowed as far as the system lets us, so that only the launcher can end that.
    rlimit core{}, savedCore{};
    ::getrlimit(RLIMIT_CORE, &savedCore);
    core = {savedCore.rlim_max, savedCore.rlim_max};
    ::setrlimit(RLIMIT_CORE, &core);
    QSignalSpy stalledConnections(&m_stalled, &QTcpServer::newConnection);
    launcher.start();
    ::setrlimit(RLIMIT_CORE, &savedCore);
    QVERIFY(launcher.waitForStarted(5000));

    // The diagnostics come through the pipe while the launcher runs: each is flushed.
    QStringList lines;
    readLinesUntil(launcher, lines, diagnostics.size(), 15000);
    QCOMPARE(launcher.state(), QProcess::Running);
    QCOMPARE(lines.mid(0, diagnostics.size()), diagnostics);
    // It holds the client secret from the start: a crash leaves no core file. The hard limit
    // stays as given, for the programs it starts.
    QFile limits(QStringLiteral("/proc/%1/limits").arg(launcher.processId()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    const QString hard = savedCore.rlim_max == RLIM_INFINITY
                             ? QStringLiteral("unlimited")
                             : QString::number(quint64(savedCore.rlim_max));
    const QString limitsText = QString::fromLatin1(limits.readAll());
    QVERIFY2(limitsText.contains(
                 QRegularExpression(QStringLiteral("Max core file size\\s+0\\s+%1\\s").arg(hard))),
             qPrintable(limitsText));

    Display display(m_display);
    QVERIFY(display.ok());
    // The main window, and the message box when one is expected (a dialog of the main one).
    xcb_window_t main = 0;
    bool boxShown = false;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            main = 0;
            boxShown = false;
            for (const auto &w : display.launcherWindows()) {
                if (w.transient)
                    boxShown = true;
                else
                    main = w.id;
            }
            return main && (boxShown || !messageBox);
        }(),
        15000);
    QVERIFY(main);
    QVERIFY(display.supportsDelete(main));
    if (server == QLatin1String("stalled") && args.isEmpty())
        // The worker is now inside its request.
        QTRY_VERIFY_WITH_TIMEOUT(!stalledConnections.isEmpty(), 15000);
    if (signIn) {
        // Login sits below the logo in the middle of the login panel.
        QProcess click;
        click.setProcessEnvironment(env);
        click.start(xdotool,
                    {"mousemove", "--window", QString::number(main), "259", "160", "click", "1"});
        QVERIFY(click.waitForFinished(10000));
        QCOMPARE(click.exitCode(), 0);
        // The listener has taken its port once a connection to it succeeds; the idle
        // connection it then holds must not keep the launcher from ending either.
        QTcpSocket probe;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                probe.abort();
                probe.connectToHost(QHostAddress::LocalHost, 1436);
                return probe.waitForConnected(500);
            }(),
            10000);
    }
    QCOMPARE(launcher.state(), QProcess::Running);

    QElapsedTimer closing;
    closing.start();
    if (ending)
        QCOMPARE(::kill(pid_t(launcher.processId()), ending), 0);
    else
        display.close(main);
    QVERIFY2(launcher.waitForFinished(5000), "the launcher did not end");
    const qint64 took = closing.elapsed();
    const QByteArray err = launcher.readAllStandardError();
    QCOMPARE(launcher.exitStatus(), QProcess::NormalExit);
    QCOMPARE(launcher.exitCode(), 0);
    QVERIFY2(took <= 2500, qPrintable(QStringLiteral("took %1 ms").arg(took)));
    QVERIFY2(!err.contains("QThread: Destroyed"), err.constData());
#endif
}

QTEST_GUILESS_MAIN(TestLauncherRun)
#include "test_launcher_run.moc"
