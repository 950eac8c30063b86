#include "functional/updater/md5.h"

#include <QFile>
#include <QThreadStorage>

#include <openssl/evp.h>

namespace
{
const EVP_MD *md5Algorithm()
{
    // Fetched once: the implicit fetch behind EVP_md5() costs a lookup on every init, which
    // shows when many small files are hashed.
    static const EVP_MD *md = [] {
        const EVP_MD *fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
        return fetched ? fetched : EVP_md5();
    }();
    return md;
}
} // namespace

struct Md5::Impl {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : d(new Impl)
{
    reset();
}

Md5::~Md5() = default;

void Md5::reset()
{
    EVP_DigestInit_ex(d->ctx, md5Algorithm(), nullptr);
}

void Md5::addData(const char *data, qint64 size)
{
    EVP_DigestUpdate(d->ctx, data, static_cast<size_t>(size));
}

QByteArray Md5::hexDigest()
{
    unsigned char raw[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(d->ctx, raw, &length);
    reset();
    return QByteArray(reinterpret_cast<const char *>(raw), static_cast<int>(length)).toHex();
}

Md5 &threadMd5()
{
    static QThreadStorage<Md5 *> digests;
    if (!digests.hasLocalData())
        digests.setLocalData(new Md5);
    return *digests.localData();
}

QByteArray md5OfFile(const QString &path, QString *error, const std::function<bool()> &abort)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        if (error)
            *error = file.errorString();
        return QByteArray();
    }
    // Read several blocks at a time (fewer system calls for the same bytes), then feed the
    // digest block by block; memory stays the same whatever the file's size.
    constexpr qint64 kBlocksPerRead = 8;
    std::unique_ptr<char[]> buffer(new char[kMd5BlockSize * kBlocksPerRead]);
    Md5 &md5 = threadMd5();
    md5.reset();
    for (;;) {
        if (abort && abort()) {
            if (error)
                error->clear();
            return QByteArray();
        }
        const qint64 n = file.read(buffer.get(), kMd5BlockSize * kBlocksPerRead);
        if (n < 0) {
            if (error)
                *error = file.errorString();
            return QByteArray();
        }
        if (n == 0)
            break;
        for (qint64 at = 0; at < n; at += kMd5BlockSize)
            md5.addData(buffer.get() + at, qMin(kMd5BlockSize, n - at));
    }
    return md5.hexDigest();
}
