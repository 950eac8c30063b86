#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

#include "core/result.h"

// One incremental digest through OpenSSL's EVP interface. Md5 and Sha256 are this class with
// their algorithm chosen; everything that hashes (the manifest's MD5, a signed release's
// SHA-256) goes through it.
class EvpDigest
{
public:
    enum class Algorithm { Md5, Sha256 };

    explicit EvpDigest(Algorithm algorithm);
    ~EvpDigest();
    EvpDigest(const EvpDigest &) = delete;
    EvpDigest &operator=(const EvpDigest &) = delete;

    void reset();
    void addData(const char *data, qint64 size);
    // The digest of everything added since the last reset, as raw bytes. Resets the digest.
    QByteArray digest();
    // The raw digest of `bytes`, in one step.
    static QByteArray of(Algorithm algorithm, const QByteArray &bytes);
    // The digest of everything added since the last reset, in lower-case hexadecimal. Resets
    // the digest.
    QByteArray hexDigest();

    // Feeds a file's bytes to the digest, `blockSize` at a time, so memory does not grow with
    // the file, and returns hexDigest(). A file that cannot be read is Io (its path and the
    // system's words); when `abort` answers true the read stops between reads (Cancelled).
    Result<QByteArray> hexOfFile(const QString &path, qint64 blockSize,
                                 const std::function<bool()> &abort = {});

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
