#include "functional/updater/evpdigest.h"

#include <QFile>

#include <openssl/evp.h>

namespace
{
// Fetched once per algorithm: the implicit fetch behind EVP_md5() and EVP_sha256() costs a
// lookup on every init, which shows when many small files are hashed.
const EVP_MD *algorithmOf(EvpDigest::Algorithm algorithm)
{
    static const EVP_MD *md5 = [] {
        const EVP_MD *fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched ? fetched : EVP_md5();
    }();
    static const EVP_MD *sha256 = [] {
        const EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return algorithm == EvpDigest::Algorithm::Md5 ? md5 : sha256;
}
} // namespace

struct EvpDigest::Impl {
    const EVP_MD *md = nullptr;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

EvpDigest::EvpDigest(Algorithm algorithm) : d(new Impl)
{
    d->md = algorithmOf(algorithm);
    reset();
}

EvpDigest::~EvpDigest() = default;

void EvpDigest::reset()
{
    EVP_DigestInit_ex(d->ctx, d->md, nullptr);
}

void EvpDigest::addData(const char *data, qint64 size)
{
    EVP_DigestUpdate(d->ctx, data, static_cast<size_t>(size));
}

QByteArray EvpDigest::digest()
{
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(d->ctx, raw, &length);
    reset();
    return QByteArray(reinterpret_cast<const char *>(raw), static_cast<int>(length));
}

QByteArray EvpDigest::hexDigest()
{
    return digest().toHex();
}

QByteArray EvpDigest::of(Algorithm algorithm, const QByteArray &bytes)
{
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), raw, &length,
               algorithmOf(algorithm), nullptr);
    return QByteArray(reinterpret_cast<const char *>(raw), static_cast<int>(length));
}

Result<QByteArray> EvpDigest::hexOfFile(const QString &path, qint64 blockSize,
                                        const std::function<bool()> &abort)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return Error{ErrorCode::Io, path, file.errorString()};
    // Read several blocks at a time (fewer system calls for the same bytes), then feed the
    // digest block by block; memory stays the same whatever the file's size.
    constexpr qint64 kBlocksPerRead = 8;
    std::unique_ptr<char[]> buffer(new char[blockSize * kBlocksPerRead]);
    reset();
    for (;;) {
        if (abort && abort())
            return Error{ErrorCode::Cancelled, {}, {}};
        const qint64 n = file.read(buffer.get(), blockSize * kBlocksPerRead);
        if (n < 0)
            return Error{ErrorCode::Io, path, file.errorString()};
        if (n == 0)
            break;
        for (qint64 at = 0; at < n; at += blockSize)
            addData(buffer.get() + at, qMin(blockSize, n - at));
    }
    return hexDigest();
}
