#include "functional/updater/sha256.h"

#include <QFile>

#include <openssl/evp.h>

namespace
{
const EVP_MD *sha256Algorithm()
{
    // Fetched once, as for MD5: the implicit fetch costs a lookup on every init.
    static const EVP_MD *md = [] {
        const EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}
} // namespace

struct Sha256::Impl {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : d(new Impl)
{
    reset();
}

Sha256::~Sha256() = default;

void Sha256::reset()
{
    EVP_DigestInit_ex(d->ctx, sha256Algorithm(), nullptr);
}

void Sha256::addData(const char *data, qint64 size)
{
    EVP_DigestUpdate(d->ctx, data, static_cast<size_t>(size));
}

QByteArray Sha256::hexDigest()
{
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(d->ctx, raw, &length);
    reset();
    return QByteArray(reinterpret_cast<const char *>(raw), static_cast<int>(length)).toHex();
}

QByteArray Sha256::hexOf(const QByteArray &data)
{
    Sha256 digest;
    digest.addData(data.constData(), data.size());
    return digest.hexDigest();
}

QByteArray Sha256::hexOfFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (error)
            *error = file.errorString();
        return {};
    }
    constexpr qint64 kRead = 1 << 20;
    std::unique_ptr<char[]> buffer(new char[kRead]);
    Sha256 digest;
    for (;;) {
        const qint64 n = file.read(buffer.get(), kRead);
        if (n < 0) {
            if (error)
                *error = file.errorString();
            return {};
        }
        if (n == 0)
            break;
        digest.addData(buffer.get(), n);
    }
    return digest.hexDigest();
}
