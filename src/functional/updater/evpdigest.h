#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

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
    // the file, and returns hexDigest(). On failure returns a null array and sets `error` to a
    // plain description. When `abort` answers true the read stops between reads (null result,
    // empty error).
    QByteArray hexOfFile(const QString &path, qint64 blockSize, QString *error,
                         const std::function<bool()> &abort = {});

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
