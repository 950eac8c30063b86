#pragma once

#include <QByteArray>
#include <QString>

#include "core/result.h"

// Ed25519 signatures through OpenSSL's EVP interface: the studio signs each release with a key
// it keeps offline, and the launcher checks the signature against public keys it was given.
namespace ed25519
{

constexpr int kPublicKeySize = 32;
constexpr int kSignatureSize = 64;

// A private key in memory (moved, never copied). Stored as PKCS#8 PEM, the form OpenSSL's own
// tools read and write.
class PrivateKey
{
public:
    PrivateKey() = default;
    ~PrivateKey();
    PrivateKey(PrivateKey &&other) noexcept;
    PrivateKey &operator=(PrivateKey &&other) noexcept;
    PrivateKey(const PrivateKey &) = delete;
    PrivateKey &operator=(const PrivateKey &) = delete;

    static PrivateKey generate();
    // SigningKeyUnreadable, saying why in plain words, when `pem` holds no Ed25519 private key.
    static Result<PrivateKey> fromPem(const QByteArray &pem);
    QByteArray toPem() const;

    bool isNull() const { return m_key == nullptr; }
    // The raw 32 bytes of the public key.
    QByteArray publicKey() const;
    // The 64-byte signature of `message`.
    QByteArray sign(const QByteArray &message) const;

private:
    void *m_key = nullptr; // EVP_PKEY
};

// Whether `signature` is `publicKey`'s (raw 32 bytes) signature of exactly `message`.
bool verify(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature);

} // namespace ed25519
