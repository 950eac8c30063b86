#include "support/testserver.h"

#include <QFile>
#include <QThread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <initializer_list>
#include <memory>
#include <utility>

namespace
{
template <typename T, void (*Free)(T *)> struct Deleter {
    void operator()(T *p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Adds one extension in openssl.cnf's notation; the context knows the subject and the issuer,
// for the key identifiers.
bool addExtension(X509 *cert, X509V3_CTX *ctx, int nid, const char *value)
{
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
    if (!ext)
        return false;
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return added;
}

// A certificate for `key` named `commonName`, valid from an hour ago for two days, signed by
// `issuerKey` as `issuer` (itself when null: a self-signed CA). `extensions` are nid/value pairs.
CertPtr makeCertificate(EVP_PKEY *key, const char *commonName, long serial, X509 *issuer,
                        EVP_PKEY *issuerKey,
                        std::initializer_list<std::pair<int, const char *>> extensions)
{
    CertPtr cert(X509_new());
    if (!cert || X509_set_version(cert.get(), 2) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
        !X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600) ||
        X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;
    X509_NAME *name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(commonName), -1, -1,
                                   0) != 1)
        return nullptr;
    X509 *signer = issuer ? issuer : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1)
        return nullptr;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
    for (const auto &[nid, value] : extensions)
        if (!addExtension(cert.get(), &ctx, nid, value))
            return nullptr;
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0)
        return nullptr;
    return cert;
}

// Writes what `write` puts into a memory BIO to `path` (QFile, so any path the test's platform
// takes will do).
template <typename Write> bool writePem(const QString &path, Write write)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1)
        return false;
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    QFile f(path);
    return size > 0 && f.open(QIODevice::WriteOnly) && f.write(data, size) == size;
}

bool writeCertificate(const QString &path, X509 *cert)
{
    return writePem(path, [cert](BIO *bio) { return PEM_write_bio_X509(bio, cert); });
}

bool writeKey(const QString &path, EVP_PKEY *key)
{
    return writePem(path, [key](BIO *bio) {
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    });
}

// A key and a certificate: a CA or a server.
struct Identity {
    KeyPtr key;
    CertPtr cert;
};

Identity makeCa(const char *commonName)
{
    Identity ca{KeyPtr(EVP_EC_gen("P-256")), nullptr};
    if (ca.key)
        ca.cert = makeCertificate(ca.key.get(), commonName, 1, nullptr, nullptr,
                                  {{NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                   {NID_subject_key_identifier, "hash"}});
    return ca;
}

// A server certificate named `commonName` for `altNames`, signed by `ca`; the certificate and
// its key are written to `certPem` and `keyPem`.
bool issueServer(const Identity &ca, const char *commonName, const char *altNames, long serial,
                 const QString &certPem, const QString &keyPem)
{
    if (!ca.cert)
        return false;
    const KeyPtr key(EVP_EC_gen("P-256"));
    if (!key)
        return false;
    const CertPtr cert = makeCertificate(key.get(), commonName, serial, ca.cert.get(), ca.key.get(),
                                         {{NID_basic_constraints, "critical,CA:FALSE"},
                                          {NID_key_usage, "critical,digitalSignature"},
                                          {NID_ext_key_usage, "serverAuth"},
                                          {NID_subject_alt_name, altNames},
                                          {NID_subject_key_identifier, "hash"},
                                          {NID_authority_key_identifier, "keyid"}});
    return cert && writeCertificate(certPem, cert.get()) && writeKey(keyPem, key.get());
}
} // namespace

TestCa::TestCa()
{
    const char *loopback = "IP:127.0.0.1,DNS:localhost";
    const Identity ca = makeCa("Tavrolune Test CA");
    const Identity other = makeCa("Tavrolune Other Test CA");
    m_ok = m_dir.isValid() && ca.cert && writeCertificate(caFile(), ca.cert.get()) &&
           issueServer(ca, "127.0.0.1", loopback, 2, certFile(), keyFile()) &&
           issueServer(ca, "elsewhere.invalid", "DNS:elsewhere.invalid", 3, wrongHostCertFile(),
                       wrongHostKeyFile()) &&
           issueServer(other, "127.0.0.1", loopback, 2, otherCertFile(), otherKeyFile());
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
        return;
    }
    TestCa &ca = TestCa::instance();
    QString cert = ca.certFile();
    QString key = ca.keyFile();
    if (scheme == Scheme::HttpsUntrusted) {
        cert = ca.otherCertFile();
        key = ca.otherKeyFile();
    } else if (scheme == Scheme::HttpsWrongHost) {
        cert = ca.wrongHostCertFile();
        key = ca.wrongHostKeyFile();
    }
    m_server = std::make_unique<httplib::SSLServer>(cert.toLocal8Bit().constData(),
                                                    key.toLocal8Bit().constData());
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
    // The listening thread says when it is up; no event of this thread's is handed out meanwhile.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!m_server->is_running() && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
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
