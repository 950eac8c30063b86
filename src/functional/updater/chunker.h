#pragma once

#include <QtGlobal>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

// Cuts a stream of bytes into content-defined chunks and gives each one's length and SHA-256.
//
// A boundary falls where a rolling hash of the last 64 bytes has its top bits clear, so it
// depends on the content near it and not on its offset: an insertion or a removal moves only
// the boundaries next to it, and every chunk further on is cut exactly as before. The hash is a
// "gear" hash (shift left, add a table entry for the byte), the cheapest rolling hash there is;
// the first kMinSize bytes of a chunk are not even looked at, no chunk grows past kMaxSize, and
// the test is stricter below kNormalSize than above it, which keeps chunk sizes close to their
// mean ("normalized" chunking) so that a change costs about the same wherever it falls.
//
// The publisher and the launcher must cut identically: the table is made from a fixed seed
// (see gearTable) and the sizes are constants. A map records them, so a launcher that cuts
// otherwise never uses a map it would misread.
class Chunker
{
public:
    // Chosen by measurement (bench_chunks): on random data chunks average about 63 KiB, a map
    // costs 36 bytes per chunk (about 0.06 % of the file), and skipping the first 32 KiB of
    // every chunk lets the cut run at well over 2 GB/s, so that cutting and hashing an old file
    // of 1 GiB takes about one second of one core.
    static constexpr quint32 kMinSize = 32 << 10;
    static constexpr quint32 kNormalSize = 48 << 10;
    static constexpr quint32 kMaxSize = 256 << 10;
    // Bits of the hash that must be clear below and above kNormalSize: a cut is rare below it
    // (one in 2^18 positions) and common above it (one in 2^14).
    static constexpr int kBitsBelow = 18;
    static constexpr int kBitsAbove = 14;

    using Digest = std::array<unsigned char, 32>;
    // Called for each chunk in order, with its length and SHA-256.
    using ChunkFound = std::function<void(quint32 length, const Digest &sha256)>;

    // Whether a chunk of this length needs its SHA-256.
    using LengthFilter = std::function<bool(quint32 length)>;

    // `hashChunks` false cuts without the SHA-256 (the digest handed over is then all zeros).
    // With `onlyLengths`, only chunks of a length it accepts are hashed (the others get zeros):
    // an old file's chunk can only be one of a map's chunks of the same length, and most of the
    // time of a cut goes to the digests.
    explicit Chunker(ChunkFound onChunk, bool hashChunks = true, LengthFilter onlyLengths = {});
    ~Chunker();
    Chunker(const Chunker &) = delete;
    Chunker &operator=(const Chunker &) = delete;

    // The next bytes of the stream, in any pieces: the cut does not depend on them.
    void add(const char *data, size_t size);
    // Ends the stream: the bytes since the last boundary, if any, are the last chunk.
    void finish();

    // The 256 entries of the gear table, from a fixed seed.
    static const std::array<quint64, 256> &gearTable();

private:
    void endChunk();

    struct Sha;
    ChunkFound m_onChunk;
    std::unique_ptr<Sha> m_sha; // null when chunks are not hashed
    LengthFilter m_onlyLengths;
    std::vector<unsigned char> m_pending; // the chunk so far, when it is hashed only at its end
    quint64 m_hash = 0;
    quint32 m_length = 0; // bytes of the chunk so far
};
