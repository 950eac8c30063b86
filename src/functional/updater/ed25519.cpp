/*
 * Wraps OpenSSL key handles and one-shot signatures. A PrivateKey owns one handle, filled by
 * generate() or fromPem() and given up only by a move or destruction; a null key yields empty
 * arrays from the methods that export or sign. Verification needs no PrivateKey, since it builds a
 * temporary public key from raw bytes.
 */
#include "functional/updater/ed25519.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <utility>

namespace ed25519
{

namespace
{
// The header stores the handle as void *, which keeps OpenSSL's types out of it.
EVP_PKEY *pkey(void *key)
{
    return static_cast<EVP_PKEY *>(key);
}

struct CtxFree {
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO *bio) const { BIO_free(bio); }
};
} // namespace

PrivateKey::~PrivateKey()
{
    EVP_PKEY_free(pkey(m_key));
}

// The source is left null, so its destructor frees nothing.
PrivateKey::PrivateKey(PrivateKey &&other) noexcept : m_key(std::exchange(other.m_key, nullptr)) {}

PrivateKey &PrivateKey::operator=(PrivateKey &&other) noexcept
{
    // Without this test, a self-move would free the key and then lose it.
    if (this != &other) {
        EVP_PKEY_free(pkey(m_key));
        m_key = std::exchange(other.m_key, nullptr);
    }
    return *this;
}

// On failure the returned key is null, which callers can see through isNull().
PrivateKey PrivateKey::generate()
{
    PrivateKey key;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY *made = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &made) == 1)
        key.m_key = made;
    EVP_PKEY_CTX_free(ctx);
    return key;
}

Result<PrivateKey> PrivateKey::fromPem(const QByteArray &pem)
{
    PrivateKey key;
    // The BIO reads pem's bytes in place, so pem has to outlive it.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    EVP_PKEY *read = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    // OpenSSL's error queue belongs to the thread; a failed parse left there could be taken for
    // the error of a later, unrelated call.
    ERR_clear_error();
    if (!read)
        return Error{ErrorCode::SigningKeyUnreadable,
                     QStringLiteral("it holds no private key in PEM form"),
                     {}};
    // PEM can carry other key types, such as RSA. Until m_key takes the handle, it has to be freed
    // by hand.
    if (EVP_PKEY_get_id(read) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(read);
        return Error{
            ErrorCode::SigningKeyUnreadable, QStringLiteral("it is not an Ed25519 key"), {}};
    }
    key.m_key = read;
    return Result<PrivateKey>(std::move(key));
}

QByteArray PrivateKey::toPem() const
{
    if (!m_key)
        return {};
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // With a null cipher the PEM is written unencrypted.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey(m_key), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1)
        return {};
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    // Copies the bytes, since data points into memory that goes away with the BIO.
    return QByteArray(data, int(size));
}

QByteArray PrivateKey::publicKey() const
{
    QByteArray raw(kPublicKeySize, '\0');
    // Goes in as the room in the buffer and comes back as the bytes written, which must be exactly
    // 32.
    size_t size = size_t(raw.size());
    if (!m_key ||
        EVP_PKEY_get_raw_public_key(pkey(m_key), reinterpret_cast<unsigned char *>(raw.data()),
                                    &size) != 1 ||
        size != size_t(kPublicKeySize))
        return {};
    return raw;
}

QByteArray PrivateKey::sign(const QByteArray &message) const
{
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    QByteArray signature(kSignatureSize, '\0');
    size_t size = size_t(signature.size());
    // The digest argument is null because Ed25519 does its own hashing, and OpenSSL takes the
    // whole message in one call instead of in pieces.
    if (!m_key || !ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey(m_key)) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char *>(signature.data()), &size,
                       reinterpret_cast<const unsigned char *>(message.constData()),
                       size_t(message.size())) != 1 ||
        size != size_t(kSignatureSize))
        return {};
    return signature;
}

// Wrong lengths, an unusable key and a mismatch all give false, with no reason reported.
bool verify(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature)
{
    if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize)
        return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.constData()),
        size_t(publicKey.size())));
    std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
    const bool ok =
        key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.constData()),
                         size_t(signature.size()),
                         reinterpret_cast<const unsigned char *>(message.constData()),
                         size_t(message.size())) == 1;
    // A rejected signature can leave entries in the thread's error queue too.
    ERR_clear_error();
    return ok;
}

} // namespace ed25519
