#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

// An incremental SHA-256 digest (OpenSSL's). A signed release names every file by this digest
// beside the manifest's MD5: MD5 only tells a damaged transfer, since two files with the same
// MD5 can be made on purpose.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void reset();
    void addData(const char *data, qint64 size);
    // The digest of everything added since the last reset, as 64 lower-case hexadecimal
    // characters. Resets the digest.
    QByteArray hexDigest();

    static QByteArray hexOf(const QByteArray &data);
    // The digest of a file's bytes; a null array (and `error`) when it cannot be read.
    static QByteArray hexOfFile(const QString &path, QString *error = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
