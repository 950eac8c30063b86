/*
 * Runs ListeningThread on its real port and checks what it makes of the bytes it receives, what it
 * answers, which signals it emits and when its run ends. init creates a new listener for each test
 * and records its signals as text in m_events; cleanup deletes it. The usual path is
 * startListener, connectToListener, sendChunks, then readUntilClosed for the reply and a retried
 * comparison for the events, which arrive through the event loop. On Linux the waits between steps
 * read the kernel's socket table instead of sleeping. The port is fixed, so another program that
 * holds it makes listening fail here.
 */
#include <QtTest>

#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>
#include <unistd.h>

#include "core/messages.h"
#include "functional/authenticator/listeningthread.h"

// Drives the redirect listener with raw sockets on 127.0.0.1:1436, as a browser would.
class TestListener : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void chunks_data();
    void chunks();
    void accountStateThenClose_data();
    void accountStateThenClose();
    void idleConnectionFirst();
    void faviconOnOtherConnectionFirst();
    void splitMarkerThenRealRedirect();
    void secondAttemptRightAfterFirst();
    void portHeldByAnotherSocket_data();
    void portHeldByAnotherSocket();
    void abortEndsWaitingRun();
    void startWithoutListenTakesPortItself();
    void diagnosticNamesPeerButNeverTheCode();

private:
    // What the controller would receive, in arrival order: "code:<code>", "signup", "login".
    QStringList m_events;
    ListeningThread *m_listener = nullptr;

    void startListener();
    static QTcpSocket *connectToListener(QObject *parent);
};

// The closing page, written out independently of the listener's own builder.
static QByteArray expectedReply()
{
    // Written with bare line feeds and an HTTP/1.0 status line; the comparison is byte for byte,
    // so the padding and the space after the closing script tag count too.
    QByteArray reply = "HTTP/1.0 200 OK\nContent-Type: text/html\n\n\n";
    const QByteArray pad(24, ' ');
    reply += pad + "<!DOCTYPE html>\n" + pad + "<html>\n" + pad + "<body>\n" + pad + "<script>\n" +
             pad + "window.close();\n" + pad + "</script> \n" + pad + "</body>\n" + pad +
             "</html>\n" + QByteArray(20, ' ');
    return reply;
}

void TestListener::init()
{
    // Deliver first, clear second: a signal still queued from the previous test runs its lambda
    // here and appends to m_events, and the clear then removes it.
    QCoreApplication::sendPostedEvents(); // nothing from an earlier test counts here
    m_events.clear();
    m_listener = new ListeningThread();
    // With this as the context object the lambdas run on the test's thread even when the listener
    // emits from its own, so m_events needs no lock. In return an entry appears only once events
    // are processed, hence the QTRY comparisons.
    connect(m_listener, &ListeningThread::finished_signal, this,
            [this](const QString &code) { m_events << QStringLiteral("code:") + code; });
    // The argument is appended, so a test that expects plain "signup" or "login" also requires the
    // argument to be empty.
    connect(m_listener, &ListeningThread::signup_request_signal, this,
            [this](const QString &value) { m_events << QStringLiteral("signup") + value; });
    connect(m_listener, &ListeningThread::login_request_signal, this,
            [this](const QString &value) { m_events << QStringLiteral("login") + value; });
}

// Runs after a failed test as well, so a listener left waiting does not keep the port from the
// next one.
void TestListener::cleanup()
{
    delete m_listener; // aborts and waits for a run still going
    m_listener = nullptr;
}

// Takes the port on the calling thread before the run starts, so a test can connect at once
// without retrying. code_granted is checked before start, while no run can change it; it must be
// false again even when the same listener was granted a code in an earlier attempt.
void TestListener::startListener()
{
    QVERIFY(m_listener->listen());
    QVERIFY(!m_listener->code_granted);
    m_listener->start();
}

// The parent owns the socket; tests that pass this keep it until the test object goes, unless they
// delete it. A successful connect means only that the kernel completed the handshake, not that the
// listener accepted the connection. After a failed connect the socket is still returned,
// unconnected.
QTcpSocket *TestListener::connectToListener(QObject *parent)
{
    auto *socket = new QTcpSocket(parent);
    socket->connectToHost(QHostAddress::LocalHost, ListeningThread::kPort);
    if (!socket->waitForConnected(3000))
        qWarning("could not connect: %s", qPrintable(socket->errorString()));
    return socket;
}

#ifdef Q_OS_LINUX
// The kernel's view of one end of a TCP connection on 127.0.0.1, from /proc/net/tcp.
struct TcpEnd {
    bool found = false;
    int state = 0;     // 0x01 established, 0x08 closed by the other end, 0x0A listening
    qint64 unsent = 0; // sent but not yet acknowledged by the other end
    qint64 unread = 0; // arrived but not yet read; listening: connections not yet accepted
};

// The end bound to `localPort` whose other end is `remotePort` (0: the listening socket).
static TcpEnd tcpEnd(quint16 localPort, quint16 remotePort)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).simplified().split(' ');
        if (fields.size() < 5)
            continue;
        // Ports, state and queues are hexadecimal: port 1436 appears as 059C after the colon of
        // the address.
        const int state = fields.at(3).toInt(nullptr, 16);
        const quint16 local = fields.at(1).split(':').value(1).toUShort(nullptr, 16);
        const quint16 remote = fields.at(2).split(':').value(1).toUShort(nullptr, 16);
        // Connections to the listener share its local port, so the remote port tells them apart;
        // the listening socket has no remote end and is picked by its state.
        if (local != localPort || (remotePort == 0 ? state != 0x0A : remote != remotePort))
            continue;
        const QList<QByteArray> queues = fields.at(4).split(':');
        return {true, state, queues.value(0).toLongLong(nullptr, 16),
                queues.value(1).toLongLong(nullptr, 16)};
    }
    return {};
}
#endif

// Waits until the listener has read everything `socket` sent.
static void waitUntilRead(QTcpSocket *socket)
{
    // waitForBytesWritten also returns false when there was nothing left to write, which the
    // second condition accepts.
    QVERIFY(socket->waitForBytesWritten(3000) || socket->bytesToWrite() == 0);
#ifdef Q_OS_LINUX
    const quint16 port = socket->localPort();
    // The order matters: once the sender's bytes are acknowledged they are in the listener's queue
    // or already read, so an empty queue seen afterwards means read. A connection missing from the
    // table yields zeros and counts as read, as when the listener has already closed it.
    QTRY_VERIFY_WITH_TIMEOUT(tcpEnd(port, ListeningThread::kPort).unsent == 0 &&
                                 tcpEnd(ListeningThread::kPort, port).unread == 0,
                             5000);
#else
    // Windows tells no program what another socket has yet to read, and the listener reports
    // no read of its own: a pause stands in for it there.
    QTest::qWait(150);
#endif
}

// Waits until the listener has accepted every connection made to it so far.
static void waitUntilAccepted(QTcpSocket *socket)
{
#ifdef Q_OS_LINUX
    const quint16 port = socket->localPort();
    // An empty accept queue alone says nothing about this connection, so the listener's end of it
    // must be in the table as well.
    QTRY_VERIFY_WITH_TIMEOUT(tcpEnd(ListeningThread::kPort, port).found &&
                                 tcpEnd(ListeningThread::kPort, 0).unread == 0,
                             5000);
#else
    Q_UNUSED(socket)
    QTest::qWait(100); // see waitUntilRead
#endif
}

// Waits until the listener has closed its end of the connection `socket` closed.
static void waitUntilListenerClosed(quint16 port)
{
#ifdef Q_OS_LINUX
    // State 0x01 means the listener's end is still open, 0x08 that it has seen the other end close
    // but has not closed its own. Another state, or no entry, means it has.
    QTRY_VERIFY_WITH_TIMEOUT(!tcpEnd(ListeningThread::kPort, port).found ||
                                 (tcpEnd(ListeningThread::kPort, port).state != 0x01 &&
                                  tcpEnd(ListeningThread::kPort, port).state != 0x08),
                             5000);
#else
    Q_UNUSED(port)
    QTest::qWait(100); // see waitUntilRead
#endif
    QCoreApplication::processEvents(); // what the listener sent before it closed
}

// Sends each chunk, letting the listener read it before the next one goes out.
static void sendChunks(QTcpSocket *socket, const QList<QByteArray> &chunks)
{
    // TCP keeps no message boundaries: without the wait, two chunks could reach the listener in
    // one read and the test would no longer show how it treats them separately.
    for (const QByteArray &chunk : chunks) {
        socket->write(chunk);
        waitUntilRead(socket);
    }
}

// Everything the listener wrote before closing the connection.
static QByteArray readUntilClosed(QTcpSocket *socket)
{
    QByteArray all;
    // Gives up after 50 waits of 100 ms, about five seconds, and returns what came so far; callers
    // that need the close itself check the socket's state. The last readAll picks up bytes that
    // arrived together with the close.
    for (int i = 0; i < 50 && socket->state() == QAbstractSocket::ConnectedState; ++i) {
        socket->waitForReadyRead(100);
        all += socket->readAll();
    }
    return all + socket->readAll();
}

void TestListener::chunks_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<QStringList>("events");

    const QByteArray host = "\r\nHost: localhost:1436\r\nUser-Agent: test\r\n\r\n";
    QTest::newRow("code before the protocol version")
        << QList<QByteArray>{"GET /callback?code=Abc123 HTTP/1.1" + host}
        << QStringList{"code:Abc123"};
    // The code runs up to the protocol version, not to the next ampersand, so the rest of the
    // query stays attached.
    QTest::newRow("query goes on after the code")
        << QList<QByteArray>{"GET /callback?code=xyz&state= HTTP/1.1" + host}
        << QStringList{"code:xyz&state="};
    // A second marker ends the code too: what lies between the two is "one&", and "two" is
    // dropped.
    QTest::newRow("code twice without HTTP between")
        << QList<QByteArray>{"GET /callback?code=one&code=two HTTP/1.1" + host}
        << QStringList{"code:one&"};
    QTest::newRow("empty code") << QList<QByteArray>{"GET /callback?code= HTTP/1.1" + host}
                                << QStringList{"code:"};
    QTest::newRow("percent-encoded code stays encoded")
        << QList<QByteArray>{"GET /callback?code=a%2Fb%20c HTTP/1.1" + host}
        << QStringList{"code:a%2Fb%20c"};
    QTest::newRow("no HTTP after the code: to the end of the chunk")
        << QList<QByteArray>{"GET /callback?code=tail"} << QStringList{"code:tail"};
    // The marker counts outside the request line as well. No HTTP follows it here, so the closing
    // line breaks become part of the code.
    QTest::newRow("marker in a header line")
        << QList<QByteArray>{"GET /x HTTP/1.1\r\nCookie: code=ck\r\n\r\n"}
        << QStringList{"code:ck\r\n\r\n"};
    QTest::newRow("favicon first on the same connection")
        << QList<QByteArray>{"GET /favicon.ico HTTP/1.1" + host,
                             "GET /callback?code=later HTTP/1.1" + host}
        << QStringList{"code:later"};
    // One chunk can raise two signals, and their order is fixed: the code comes before the account
    // state.
    QTest::newRow("code and sign-in marker in one chunk: code first")
        << QList<QByteArray>{"GET /callback?code=both HTTP/1.1\r\nReferer: "
                             "http://site/?state=pleaselogin\r\n\r\n"}
        << QStringList{"code:both", "login"};
    // 0xff and 0xfe cannot occur in UTF-8, and 0xc3 opens a two-byte character that the carriage
    // return does not complete; none of this may disturb the code before it.
    QTest::newRow("invalid UTF-8 around the code")
        << QList<QByteArray>{"GET /callback?code=utf HTTP/1.1\r\nX-Junk: \xff\xfe\xc3\r\n\r\n"}
        << QStringList{"code:utf"};

    // A request over 1024 bytes is read in 1024-byte chunks; nothing is carried over.
    QByteArray longRequest = "GET /callback?code=first HTTP/1.1\r\nX-Pad: ";
    // 42 + 1100 + 4 = 1146 bytes, so 122 bytes of padding and line breaks fall into a second
    // chunk, which must add no event.
    longRequest += QByteArray(1100, 'p') + "\r\n\r\n";
    QTest::newRow("request over 1024 bytes, code in the first chunk")
        << QList<QByteArray>{longRequest} << QStringList{"code:first"};
    // 16 bytes of request, 984 of filler and the 5 of the marker make 1005, which leaves 19 of the
    // 40 k's in the first 1024 bytes. The code is expected with those 19, as the rest comes in the
    // next chunk.
    QByteArray cut = "GET /callback?x=" + QByteArray(1000 - 16, 'x') + "code=";
    cut += QByteArray(40, 'k') + " HTTP/1.1" + host;
    QTest::newRow("code cut at the end of its chunk")
        << QList<QByteArray>{cut} << QStringList{"code:" + QString(1024 - 1005, 'k')};
}

void TestListener::chunks()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QStringList, events);
    startListener();
    QTcpSocket *socket = connectToListener(this);
    sendChunks(socket, chunks);
    const QByteArray received = readUntilClosed(socket);
    QTRY_VERIFY(m_listener->isFinished());
    // The run may be finished while its signals are still queued for this thread, so the events
    // are retried rather than compared once.
    QTRY_COMPARE(m_events, events);
    QVERIFY(m_listener->code_granted);
    // 42 bytes of header, eight lines with 24 spaces of indent (192) and 82 bytes of text, and 20
    // closing spaces make 336.
    QCOMPARE(received.size(), 336);
    QCOMPARE(received, expectedReply());
    QCOMPARE(socket->state(), QAbstractSocket::UnconnectedState);
    delete socket;
}

void TestListener::accountStateThenClose_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("event");
    QTest::newRow("no account") << QByteArray("GET /callback?state=notfound HTTP/1.1\r\n\r\n")
                                << QStringLiteral("signup");
    QTest::newRow("account with that e-mail")
        << QByteArray("GET /callback?state=pleaselogin HTTP/1.1\r\n\r\n")
        << QStringLiteral("login");
}

void TestListener::accountStateThenClose()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, event);
    startListener();
    QTcpSocket *socket = connectToListener(this);
    sendChunks(socket, {request});
    QTRY_COMPARE(m_events, QStringList{event});
    // No reply to an account state; the listener goes on reading the same connection.
    QVERIFY(!socket->waitForReadyRead(200));
    QVERIFY(m_listener->isRunning());
    // After an account state the browser's close ends the run without a code. A connection that
    // brought no marker does not end it; see splitMarkerThenRealRedirect.
    socket->disconnectFromHost();
    QTRY_VERIFY(m_listener->isFinished());
    QVERIFY(!m_listener->code_granted);
    QCOMPARE(m_events, QStringList{event});
    // The port is given back.
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, ListeningThread::kPort);
    QVERIFY(!late.waitForConnected(1000));
}

void TestListener::idleConnectionFirst()
{
    startListener();
    QTcpSocket *idle = connectToListener(this);
    // Makes sure the listener already holds the silent connection when the real one arrives, so it
    // has to serve the second while the first is still open.
    waitUntilAccepted(idle);
    QTcpSocket *real = connectToListener(this);
    sendChunks(real, {"GET /callback?code=real HTTP/1.1\r\n\r\n"});
    QCOMPARE(readUntilClosed(real), expectedReply());
    QTRY_VERIFY(m_listener->isFinished());
    QTRY_COMPARE(m_events, QStringList{"code:real"});
    // The idle connection is closed unanswered.
    QCOMPARE(readUntilClosed(idle), QByteArray());
    QCOMPARE(idle->state(), QAbstractSocket::UnconnectedState);
}

void TestListener::faviconOnOtherConnectionFirst()
{
    startListener();
    QTcpSocket *icon = connectToListener(this);
    // The request is read before the next connection is made, and this socket stays open: a
    // request without a marker must not end the attempt or block the other connection.
    sendChunks(icon, {"GET /favicon.ico HTTP/1.1\r\nHost: localhost:1436\r\n\r\n"});
    QTcpSocket *real = connectToListener(this);
    sendChunks(real, {"GET /callback?code=after-icon HTTP/1.1\r\n\r\n"});
    QCOMPARE(readUntilClosed(real), expectedReply());
    QTRY_VERIFY(m_listener->isFinished());
    QTRY_COMPARE(m_events, QStringList{"code:after-icon"});
}

void TestListener::splitMarkerThenRealRedirect()
{
    startListener();
    // "code=" straddles the 1024-byte boundary: neither chunk holds the marker.
    QTcpSocket *first = connectToListener(this);
    // 16 + 1006 = 1022 bytes come before the marker, so the first chunk ends in "co" and the
    // second begins with "de=lost HTTP".
    QByteArray request = "GET /callback?x=" + QByteArray(1024 - 16 - 2, 'x') + "code=lost HTTP";
    sendChunks(first, {request});
    // Taken before the disconnect, since an unconnected socket reports port 0.
    const quint16 firstPort = first->localPort();
    first->disconnectFromHost();
    waitUntilListenerClosed(firstPort);
    QVERIFY(m_events.isEmpty());
    // The attempt goes on: a later connection still brings the code.
    QVERIFY(m_listener->isRunning());
    QTcpSocket *second = connectToListener(this);
    sendChunks(second, {"GET /callback?code=found HTTP/1.1\r\n\r\n"});
    QCOMPARE(readUntilClosed(second), expectedReply());
    QTRY_VERIFY(m_listener->isFinished());
    QTRY_COMPARE(m_events, QStringList{"code:found"});
}

void TestListener::secondAttemptRightAfterFirst()
{
    int attempts = 0;
    for (const char *code : {"one", "two", "three"}) {
        // The same listener is used for each round. It closed the previous connection first, so
        // that connection may linger in TIME_WAIT on the port, and listen must succeed all the
        // same.
        startListener();
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, ListeningThread::kPort);
        QVERIFY(socket.waitForConnected(3000));
        socket.write(QByteArray("GET /callback?code=") + code + " HTTP/1.1\r\n\r\n");
        QCOMPARE(readUntilClosed(&socket), expectedReply());
        QTRY_VERIFY(m_listener->isFinished());
        QVERIFY(m_listener->code_granted);
        ++attempts;
        // m_events is cleared per test, not per round, so its size grows by one each time.
        QTRY_COMPARE(m_events.size(), attempts);
    }
    QCOMPARE(m_events, (QStringList{"code:one", "code:two", "code:three"}));
}

void TestListener::portHeldByAnotherSocket_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("loopback") << QStringLiteral("127.0.0.1");
    QTest::newRow("any address") << QStringLiteral("0.0.0.0");
}

void TestListener::portHeldByAnotherSocket()
{
    QFETCH(QString, address);
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress(address), ListeningThread::kPort));
    const Status refused = m_listener->listen();
    QVERIFY(!refused);
    QCOMPARE(refused.error().code, ErrorCode::ListenFailed);
    const QString error = messages::text(refused.error());
    QVERIFY2(error.contains(QLatin1String("1436")), qPrintable(error));
    other.close();
    // A refused attempt leaves the listener usable: the same object gets the port once it is free.
    QVERIFY(m_listener->listen());
}

void TestListener::abortEndsWaitingRun()
{
    startListener();
    QTcpSocket *idle = connectToListener(this);
    waitUntilAccepted(idle);
    m_listener->abort();
    // Waiting for input has no end of its own here, as the idle client sends nothing; the run must
    // end because of abort, within two seconds.
    QVERIFY(m_listener->wait(2000));
    QVERIFY(m_events.isEmpty());
    QCOMPARE(readUntilClosed(idle), QByteArray());
    // The port is free for the next attempt.
    startListener();
    QTcpSocket *socket = connectToListener(this);
    sendChunks(socket, {"GET /callback?code=again HTTP/1.1\r\n\r\n"});
    QTRY_COMPARE(m_events, QStringList{"code:again"});
}

void TestListener::startWithoutListenTakesPortItself()
{
    // Each start listens afresh, also when the caller did not take the port first.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        m_listener->start();
        QTcpSocket socket;
        // Refused until the run has taken the port.
        const auto connected = [&socket] {
            // abort resets the socket so that each try starts from an unconnected one. The QTRY
            // macro may evaluate the call again after it succeeded, which replaces the connection
            // with a new one; the socket is connected whenever this returns true.
            socket.abort();
            socket.connectToHost(QHostAddress::LocalHost, ListeningThread::kPort);
            return socket.waitForConnected(1000);
        };
        QTRY_VERIFY_WITH_TIMEOUT(connected(), 5000);
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
        socket.write("GET /callback?code=self" + QByteArray::number(attempt) + " HTTP/1.1\r\n\r\n");
        QCOMPARE(readUntilClosed(&socket), expectedReply());
        QTRY_VERIFY(m_listener->isFinished());
        QTRY_COMPARE(m_events.size(), attempt);
        QCOMPARE(m_events.last(), QStringLiteral("code:self%1").arg(attempt));
    }
}

void TestListener::diagnosticNamesPeerButNeverTheCode()
{
    QTemporaryFile capture;
    QVERIFY(capture.open());
    // Empties the stdio buffer first, so that text printed earlier does not land in the capture
    // file.
    std::fflush(stdout);
    const int saved = ::dup(1);
    ::dup2(capture.handle(), 1);

    startListener();
    QTcpSocket *socket = connectToListener(this);
    // Read while connected; the port is no longer available from the socket after the close.
    const quint16 clientPort = socket->localPort();
    sendChunks(socket, {"GET /callback?code=SecretCode42 HTTP/1.1\r\n\r\n"});
    readUntilClosed(socket);
    QTRY_VERIFY(m_listener->isFinished());

    // The run is over, but its text may still sit in the stdio buffer: it has to be flushed before
    // descriptor 1 points to the old output again.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    // The duplicated descriptor shares its file offset with the capture file, so the writes moved
    // it to the end.
    capture.seek(0);
    const QByteArray out = capture.readAll();
    QVERIFY2(out.contains("Connected from ('127.0.0.1', " + QByteArray::number(clientPort) + ")\n"),
             out.constData());
    QVERIFY(!out.contains("SecretCode42"));
    // Shows that the code did reach the listener, without which its absence from the output would
    // prove nothing.
    QTRY_COMPARE(m_events, QStringList{"code:SecretCode42"});
}

// Needs no display, but provides the application object and event loop through which the queued
// signals arrive.
QTEST_GUILESS_MAIN(TestListener)
#include "test_listener.moc"
