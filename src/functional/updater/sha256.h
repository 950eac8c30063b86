#pragma once

#include <QByteArray>
#include <QString>

#include "functional/updater/evpdigest.h"

// An incremental SHA-256 digest (OpenSSL's). A signed release names every file by this digest
// beside the manifest's MD5: MD5 only tells a damaged transfer, since two files with the same
// MD5 can be made on purpose. hexDigest() gives 64 lower-case hexadecimal characters.
class Sha256 : public EvpDigest
{
public:
    Sha256() : EvpDigest(Algorithm::Sha256) {}

    static QByteArray hexOf(const QByteArray &data);
    // The digest of a file's bytes, or Io when it cannot be read.
    static Result<QByteArray> hexOfFile(const QString &path);
};
