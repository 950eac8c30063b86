#include "functional/updater/sha256.h"

QByteArray Sha256::hexOf(const QByteArray &data)
{
    Sha256 digest;
    digest.addData(data.constData(), data.size());
    return digest.hexDigest();
}

Result<QByteArray> Sha256::hexOfFile(const QString &path)
{
    // Large reads: a signed file is hashed once, after it has been written.
    constexpr qint64 kBlock = 128 << 10;
    Sha256 digest;
    return digest.EvpDigest::hexOfFile(path, kBlock);
}
