/*
 * Starts helper programs as child processes and talks to them over loopback. DevServer passes
 * random credentials on the command line, learns its addresses from the child's output, and then
 * sends each control request through a fresh HTTP client. Nginx fills in a configuration template,
 * starts the server on a probed port and polls until it accepts a connection. Both destructors ask
 * the child to end first and kill it only after a bounded wait.
 */
#include "support/localservices.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>
#include <QUrl>

#include "support/testserver.h"

namespace
{
QString randomAlnum(int length)
{
    // 26 + 26 + 10 characters: bounded(62) yields 0 to 61, so the string's terminating zero is
    // never picked.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString out;
    for (int i = 0; i < length; ++i)
        out += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(62)]);
    return out;
}

// Percent-encodes names and values, so "&" or "=" inside a value cannot split a field. For
// example, username "a b" and an empty state give "username=a%20b&state=".
std::string formBody(const QList<QPair<QString, QString>> &fields)
{
    QByteArray body;
    for (const auto &f : fields) {
        if (!body.isEmpty())
            body += '&';
        body += QUrl::toPercentEncoding(f.first) + '=' + QUrl::toPercentEncoding(f.second);
    }
    return body.toStdString();
}
} // namespace

int freeLoopbackPort()
{
    // Port 0 lets the system choose. The probe closes on return, so the port is not reserved and a
    // caller must be ready to find it taken. 0 means that listening failed.
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0))
        return 0;
    return probe.serverPort();
}

int runProgram(const QString &program, const QStringList &args, QByteArray *out, QByteArray *err,
               int timeoutMs)
{
    // A crash also gives -1, through the exit status check at the end. On a failed start or a
    // timeout, `out` and `err` are left untouched, so callers should look at the result first.
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished(5000);
        return -1;
    }
    if (out)
        *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

DevServer::DevServer() : clientId(randomAlnum(40)), clientSecret(randomAlnum(128)) {}

DevServer::~DevServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.closeWriteChannel(); // it ends when its input closes
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

bool DevServer::start(const QString &program, const QStringList &extra)
{
    // Port 0 is passed on, so the real port is known only from the addresses the child prints. The
    // extra arguments come last, after the fixed ones.
    QStringList args{QStringLiteral("--port"),
                     QStringLiteral("0"),
                     QStringLiteral("--client-id"),
                     clientId,
                     QStringLiteral("--client-secret"),
                     clientSecret,
                     QStringLiteral("--account"),
                     QStringLiteral("demo:demo-password"),
                     QStringLiteral("--exit-on-stdin-eof"),
                     QStringLiteral("--max-lifetime"),
                     QStringLiteral("900")};
    args << extra;
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start(program, args);
    if (!m_process.waitForStarted(10000))
        return false;
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    // Output may arrive in pieces, so it is gathered until the "ready" line is complete. A 500 ms
    // wait without output is no failure by itself; the loop gives up when the process has ended or
    // 15 seconds have passed.
    while (!out.contains("ready\n") && timer.elapsed() < 15000) {
        if (!m_process.waitForReadyRead(500) && m_process.state() == QProcess::NotRunning)
            break;
        out += m_process.readAllStandardOutput();
    }
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith("web service: "))
            m_url = QString::fromUtf8(line.mid(13));
        else if (line.startsWith("update server: "))
            m_updateUrl = QString::fromUtf8(line.mid(15));
    }
    // port() is -1 when the address is missing or names no port, which the check in the return
    // turns into a failed start.
    m_port = QUrl(m_url).port();
    if (!out.contains("ready\n"))
        qWarning("devserver did not start: %s %s", out.constData(),
                 m_process.readAllStandardError().constData());
    return out.contains("ready\n") && m_port > 0;
}

std::unique_ptr<httplib::Client> DevServer::client() const
{
    // Uses the port found by start(), so start() must have succeeded. The timeouts are in seconds
    // and keep a hung server from blocking a test forever.
    auto c = std::make_unique<httplib::Client>("127.0.0.1", m_port);
    c->set_connection_timeout(5);
    c->set_read_timeout(10);
    return c;
}

QJsonArray DevServer::hits() const
{
    const auto res = client()->Get("/_dev/hits");
    // An empty array can mean no hits, no response, or a body that is not a JSON array.
    return res ? QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).array()
               : QJsonArray();
}

bool DevServer::setAccountState(const QString &state) const
{
    const auto res = client()->Post("/_dev/account-state", formBody({{"state", state}}),
                                    "application/x-www-form-urlencoded");
    return res && res->status == 200;
}

bool DevServer::setAutoApprove(const QString &username) const
{
    const auto res = client()->Post("/_dev/auto-approve", formBody({{"username", username}}),
                                    "application/x-www-form-urlencoded");
    return res && res->status == 200;
}

std::optional<QString> DevServer::codeFor(const QString &username, const QString &password) const
{
    const auto res =
        client()->Post("/oauth/authorize",
                       formBody({{"username", username}, {"password", password}, {"state", ""}}),
                       "application/x-www-form-urlencoded");
    // Only a redirect to redirectUri whose query begins with "code=" counts as a sign-in. A
    // location ending in "?code=abc" gives "abc", one ending in "?state=notfound" gives nothing.
    // Whatever follows the prefix is returned as it stands, without decoding.
    if (!res || res->status != 302)
        return std::nullopt;
    const QString location = QString::fromStdString(res->get_header_value("Location"));
    const QString prefix = redirectUri + QStringLiteral("?code=");
    if (!location.startsWith(prefix))
        return std::nullopt;
    return location.mid(prefix.size());
}

Nginx::~Nginx()
{
    stop();
}

void Nginx::stop()
{
    // Does nothing when no process is running, so it can be called repeatedly: after a failed
    // attempt, by a test, and again from the destructor.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
}

// `error` must not be null, as each failure path writes to it. After five failed attempts it holds
// the output of the last one.
bool Nginx::start(const QString &templateFile, const QString &root, bool tls, QString *error)
{
    QFile in(templateFile);
    if (!in.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(templateFile);
        return false;
    }
    const QString text = QString::fromUtf8(in.readAll());
    const QString prefix = m_dir.path();
    QString tlsLines;
    if (tls) {
        TestCa &ca = TestCa::instance();
        tlsLines = QStringLiteral("ssl_certificate %1; ssl_certificate_key %2;")
                       .arg(ca.certFile(), ca.keyFile());
    }
    // A port can be taken between the probe and nginx's bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = freeLoopbackPort();
        // Each attempt starts from the untouched template, because the replacements consume the
        // placeholders and the port differs each time. Without TLS, @TLS@ is replaced by nothing.
        QString conf = text;
        conf.replace(QStringLiteral("@PREFIX@"), prefix)
            .replace(QStringLiteral("@LISTEN@"),
                     QStringLiteral("127.0.0.1:%1%2").arg(port).arg(tls ? " ssl http2" : ""))
            .replace(QStringLiteral("@TLS@"), tlsLines)
            .replace(QStringLiteral("@ROOT@"), root);
        QFile out(prefix + QStringLiteral("/nginx.conf"));
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(conf.toUtf8()) < 0) {
            *error = QStringLiteral("cannot write the nginx configuration");
            return false;
        }
        out.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        // Under timeout, so that an nginx whose test died cannot outlive it for long;
        // timeout passes our TERM on to it.
        m_process.start(QStringLiteral("timeout"),
                        {QStringLiteral("900"), QStringLiteral("nginx"), QStringLiteral("-p"),
                         prefix, QStringLiteral("-e"), QStringLiteral("stderr"),
                         QStringLiteral("-c"), prefix + QStringLiteral("/nginx.conf")});
        if (!m_process.waitForStarted(5000)) {
            *error = QStringLiteral("nginx could not be started (is it installed? "
                                    "scripts/install-deps.sh installs nginx-light)");
            return false;
        }
        // Ready once it accepts a connection; given up when it ends or after a bound.
        bool accepting = false;
        // True when the condition was met within 10 seconds, and that includes the process ending
        // early. `accepting` tells the two apart.
        const bool ended = QTest::qWaitFor(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, quint16(port));
                accepting = probe.waitForConnected(200);
                return accepting || m_process.state() != QProcess::Running;
            },
            10000);
        if (ended && accepting) {
            m_url = QStringLiteral("%1://127.0.0.1:%2").arg(tls ? "https" : "http").arg(port);
            return true;
        }
        // Gives a process that failed to bind time to exit, so its messages are there to read.
        // stop() then ends one that is still running before the next attempt reuses m_process.
        m_process.waitForFinished(2000);
        *error = QString::fromUtf8(m_process.readAll());
        stop();
    }
    return false;
}

// The leading "./" is dropped before backslashes become slashes, so "./data\a b.txt" gives
// "data/a%20b.txt".
QString downloadPath(const QString &key)
{
    QString path = key.startsWith(QLatin1String("./")) ? key.mid(2) : key;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return QString::fromLatin1(QUrl::toPercentEncoding(path, "/"));
}
