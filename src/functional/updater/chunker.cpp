#include "functional/updater/chunker.h"

#include <openssl/evp.h>

namespace
{

constexpr quint64 kMaskBelow = ~quint64(0) << (64 - Chunker::kBitsBelow);
constexpr quint64 kMaskAbove = ~quint64(0) << (64 - Chunker::kBitsAbove);

// SplitMix64: a tiny generator whose output for a given seed never changes, written out here
// so the table depends on nothing outside this file.
quint64 splitMix(quint64 &state)
{
    quint64 z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

const EVP_MD *sha256Algorithm()
{
    static const EVP_MD *md = [] {
        const EVP_MD *fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

// Scans data[from, to) with one mask, going on from `hash`; the index just past the byte at
// which the hash met the mask, or `to` when it never did.
inline size_t scan(const unsigned char *data, size_t from, size_t to, quint64 mask, quint64 &hash)
{
    const std::array<quint64, 256> &gear = Chunker::gearTable();
    quint64 h = hash;
    for (size_t i = from; i < to; ++i) {
        h = (h << 1) + gear[data[i]];
        if (!(h & mask)) {
            hash = h;
            return i + 1;
        }
    }
    hash = h;
    return to;
}

} // namespace

struct Chunker::Sha {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    Sha() { EVP_DigestInit_ex(ctx, sha256Algorithm(), nullptr); }
    ~Sha() { EVP_MD_CTX_free(ctx); }
};

const std::array<quint64, 256> &Chunker::gearTable()
{
    static const std::array<quint64, 256> table = [] {
        std::array<quint64, 256> t{};
        quint64 state = 0x5441564b43444331ULL; // fixed for ever: publisher and launcher agree
        for (quint64 &entry : t)
            entry = splitMix(state);
        return t;
    }();
    return table;
}

Chunker::Chunker(ChunkFound onChunk, bool hashChunks, LengthFilter onlyLengths)
    : m_onChunk(std::move(onChunk)), m_sha(hashChunks ? new Sha : nullptr),
      m_onlyLengths(hashChunks ? std::move(onlyLengths) : LengthFilter())
{
    if (m_onlyLengths)
        m_pending.reserve(kMaxSize);
}

Chunker::~Chunker() = default;

void Chunker::add(const char *data, size_t size)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(data);
    size_t at = 0;
    while (at < size) {
        const size_t start = at;
        bool boundary = false;
        // Below the minimum nothing is looked at; the hash starts afresh where looking starts
        // (a gear hash forgets a byte 64 steps later anyway).
        if (m_length < kMinSize) {
            const size_t skip = std::min<size_t>(size - at, kMinSize - m_length);
            at += skip;
            m_length += quint32(skip);
            m_hash = 0;
        }
        if (m_length >= kMinSize && m_length < kNormalSize && at < size) {
            const size_t to = at + std::min<size_t>(size - at, kNormalSize - m_length);
            const size_t end = scan(bytes, at, to, kMaskBelow, m_hash);
            boundary = !(m_hash & kMaskBelow) && end > at;
            m_length += quint32(end - at);
            at = end;
        }
        if (!boundary && m_length >= kNormalSize && at < size) {
            const size_t to = at + std::min<size_t>(size - at, kMaxSize - m_length);
            const size_t end = scan(bytes, at, to, kMaskAbove, m_hash);
            boundary = (!(m_hash & kMaskAbove) && end > at) || m_length + (end - at) == kMaxSize;
            m_length += quint32(end - at);
            at = end;
        }
        if (m_onlyLengths)
            m_pending.insert(m_pending.end(), bytes + start, bytes + at);
        else if (m_sha)
            EVP_DigestUpdate(m_sha->ctx, bytes + start, at - start);
        if (boundary)
            endChunk();
    }
}

void Chunker::finish()
{
    if (m_length)
        endChunk();
}

void Chunker::endChunk()
{
    Digest digest{};
    if (m_onlyLengths) {
        if (m_onlyLengths(m_length)) {
            EVP_DigestUpdate(m_sha->ctx, m_pending.data(), m_pending.size());
            unsigned int length = 0;
            EVP_DigestFinal_ex(m_sha->ctx, digest.data(), &length);
            EVP_DigestInit_ex(m_sha->ctx, sha256Algorithm(), nullptr);
        }
        m_pending.clear();
    } else if (m_sha) {
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_sha->ctx, digest.data(), &length);
        EVP_DigestInit_ex(m_sha->ctx, sha256Algorithm(), nullptr);
    }
    const quint32 length = m_length;
    m_length = 0;
    m_hash = 0;
    if (m_onChunk)
        m_onChunk(length, digest);
}
