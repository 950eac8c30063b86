#include "platform/tokenseal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

// AES-256-GCM under a random key private to the user account. Blob layout:
//   "TS1" | 12-byte nonce | ciphertext | 16-byte tag
// The key file is $XDG_DATA_HOME/Tavrolune/token.key (default ~/.local/share), mode 0600.

namespace
{

constexpr int kKeySize = 32;
constexpr int kNonceSize = 12;
constexpr int kTagSize = 16;
const QByteArray kMagic("TS1");

QString keyPath()
{
    // A relative XDG_DATA_HOME is invalid and ignored: it would put the key beside the token,
    // inside the installation.
    QString base = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return base + QStringLiteral("/Tavrolune/token.key");
}

std::optional<QByteArray> readKey()
{
    QFile file(keyPath());
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray key = file.read(kKeySize + 1);
    if (key.size() != kKeySize)
        return std::nullopt;
    return key;
}

std::optional<QByteArray> readOrCreateKey(QString *error)
{
    if (auto key = readKey())
        return key;
    const QString path = keyPath();
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("Could not create the folder %1 for the sign-in key.").arg(dir);
        return std::nullopt;
    }
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    QByteArray key(kKeySize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(key.data()), kKeySize) != 1) {
        *error = QStringLiteral("The system could not supply random bytes for the sign-in key.");
        return std::nullopt;
    }
    // Written in full to a private temporary file, then linked into place: a key file is
    // never seen half-written, and of two launchers starting at once the first key wins and
    // the other reads it back. A damaged key (wrong size) can unseal nothing and is replaced.
    QTemporaryFile temp(dir + QStringLiteral("/token.key.XXXXXX"));
    if (!temp.open() || !temp.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
        temp.write(key) != kKeySize || !temp.flush() || ::fsync(temp.handle()) != 0) {
        *error = QStringLiteral("Could not write the sign-in key %1.").arg(path);
        return std::nullopt;
    }
    const QByteArray target = QFile::encodeName(path);
    const QByteArray source = QFile::encodeName(temp.fileName());
    if (::link(source.constData(), target.constData()) == 0)
        return key;
    if (errno == EEXIST) {
        if (auto existing = readKey())
            return existing;
        if (::rename(source.constData(), target.constData()) == 0) {
            temp.setAutoRemove(false);
            return key;
        }
    }
    *error = QStringLiteral("Could not store the sign-in key %1.").arg(path);
    return std::nullopt;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char *bytes(const QByteArray &a)
{
    return reinterpret_cast<const unsigned char *>(a.constData());
}

} // namespace

namespace tokenseal
{

std::optional<QByteArray> seal(const QByteArray &plain, QString *error)
{
    const auto key = readOrCreateKey(error);
    if (!key)
        return std::nullopt;
    QByteArray nonce(kNonceSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(nonce.data()), kNonceSize) != 1) {
        *error = QStringLiteral("The system could not supply random bytes.");
        return std::nullopt;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray out(plain.size() + 16, '\0');
    int len = 0, total = 0;
    QByteArray tag(kTagSize, '\0');
    const bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) &&
        EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                          bytes(plain), plain.size()) &&
        (total = len,
         EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + total,
                             &len)) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag.data());
    if (!ok) {
        *error = QStringLiteral("The token could not be sealed.");
        return std::nullopt;
    }
    out.resize(total + len);
    return kMagic + nonce + out + tag;
}

std::optional<QByteArray> unseal(const QByteArray &sealed)
{
    if (!sealed.startsWith(kMagic) || sealed.size() < kMagic.size() + kNonceSize + kTagSize)
        return std::nullopt;
    const auto key = readKey();
    if (!key)
        return std::nullopt;
    const QByteArray nonce = sealed.mid(kMagic.size(), kNonceSize);
    const QByteArray body = sealed.mid(kMagic.size() + kNonceSize,
                                       sealed.size() - kMagic.size() - kNonceSize - kTagSize);
    QByteArray tag = sealed.right(kTagSize);
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray out(body.size() + 16, '\0');
    int len = 0, total = 0;
    const bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) &&
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                          bytes(body), body.size()) &&
        (total = len, EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data())) &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + total,
                            &len) > 0;
    if (!ok)
        return std::nullopt;
    out.resize(total + len);
    return out;
}

} // namespace tokenseal
