#include "support/testserver.h"

#include <QProcess>
#include <QThread>

namespace
{
bool openssl(const QStringList &args, const QString &dir)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

bool makeChain(const QString &dir, const QString &prefix, const QString &certName,
               const QString &keyName)
{
    const QString caKey = prefix + QStringLiteral("ca.key");
    const QString caPem = prefix + QStringLiteral("ca.pem");
    return openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out",
                    caPem, "-days", "2", "-subj", "/CN=Tavrolune Test CA " + prefix},
                   dir) &&
           openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", keyName, "-out",
                    prefix + "server.csr", "-subj", "/CN=127.0.0.1"},
                   dir) &&
           openssl({"x509", "-req", "-in", prefix + "server.csr", "-CA", caPem, "-CAkey", caKey,
                    "-CAcreateserial", "-out", certName, "-days", "2", "-extfile",
                    prefix + "ext.cnf"},
                   dir);
}
} // namespace

TestCa::TestCa()
{
    const QString ext = QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                       "basicConstraints=CA:FALSE\n");
    for (const char *prefix : {"", "other-"}) {
        QFile f(m_dir.path() + "/" + prefix + "ext.cnf");
        f.open(QIODevice::WriteOnly);
        f.write(ext.toUtf8());
    }
    m_ok = makeChain(m_dir.path(), QString(), "server.pem", "server.key") &&
           makeChain(m_dir.path(), "other-", "other.pem", "other.key");
}

TestCa &TestCa::instance()
{
    static TestCa ca;
    return ca;
}

TestServer::TestServer(Scheme scheme) : m_scheme(scheme)
{
    if (scheme == Scheme::Http) {
        m_server = std::make_unique<httplib::Server>();
    } else {
        TestCa &ca = TestCa::instance();
        const QByteArray cert =
            (scheme == Scheme::Https ? ca.certFile() : ca.otherCertFile()).toLocal8Bit();
        const QByteArray key =
            (scheme == Scheme::Https ? ca.keyFile() : ca.otherKeyFile()).toLocal8Bit();
        m_server = std::make_unique<httplib::SSLServer>(cert.constData(), key.constData());
    }
}

TestServer::~TestServer()
{
    stop();
}

bool TestServer::start()
{
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        return false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    for (int i = 0; i < 200 && !m_server->is_running(); ++i)
        QThread::msleep(5);
    return m_server->is_running();
}

void TestServer::stop()
{
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

QString TestServer::baseUrl() const
{
    return QStringLiteral("%1://127.0.0.1:%2")
        .arg(m_scheme == Scheme::Http ? QStringLiteral("http") : QStringLiteral("https"))
        .arg(m_port);
}

httplib::ContentProviderWithoutLength trickleBody(std::string head, size_t pieceBytes,
                                                  std::chrono::milliseconds every,
                                                  std::chrono::milliseconds lifetime)
{
    const auto end = std::chrono::steady_clock::now() + lifetime;
    return
        [head = std::move(head), pieceBytes, every, end](size_t offset, httplib::DataSink &sink) {
            if (offset == 0 && !head.empty())
                return sink.write(head.data(), head.size());
            if (std::chrono::steady_clock::now() >= end) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(every);
            const std::string piece(pieceBytes, ' ');
            return sink.write(piece.data(), piece.size());
        };
}
