#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "functional/updater/md5.h"
#include "functional/updater/sha256.h"

// Checks a download's bytes against the digest the remote manifest gives, while they arrive.
// MD5 is the slowest step of a download (about the speed of a loopback connection), so the
// blocks that a file sink hands over are hashed on a thread of the validator's own while the
// sink receives and writes the next ones; the last block of a file is hashed on the caller's
// thread, so a file of one block never wakes the thread. One validator queues at most kBlocks
// blocks, and all validators together at most kSharedBlocks, which come from and go back to
// one pool: many downloads at once (bodies arriving ahead of their turn) hold no more memory
// than one large download. One validator serves one download at a time and is reused for the
// next.
//
// A file of a signed release is also checked against its SHA-256: each block then goes through
// a second thread as well, from the same memory (no byte is read or copied twice), and is free
// again once both digests have taken it. The two run side by side, so the SHA-256 (faster than
// MD5 on processors with SHA extensions) adds next to nothing to a download.
class DigestValidator
{
public:
    static constexpr size_t kBlockSize = 64 << 10;
    static constexpr int kBlocks = 32;
    static constexpr int kSharedBlocks = 2 * kBlocks;

    DigestValidator();
    ~DigestValidator();
    DigestValidator(const DigestValidator &) = delete;
    DigestValidator &operator=(const DigestValidator &) = delete;

    // Starts a new digest (after waiting for the previous download's blocks); with `sha256`, a
    // SHA-256 of the same bytes beside the MD5.
    void begin(bool sha256 = false);
    // Queues the first `size` (at most kBlockSize) bytes of the block `data` for hashing: the
    // block is taken as it is, and `data` is given a free block of kBlockSize bytes instead.
    void feed(std::unique_ptr<char[]> &data, size_t size);
    // Hashes the last bytes and gives the digest as 32 lower-case hexadecimal characters.
    QByteArray finish(const char *tail, size_t size);
    // The SHA-256 (64 lower-case hexadecimal characters) that the last finish() made beside the
    // MD5; null unless begin() asked for it.
    const QByteArray &sha256() const { return m_sha256Hex; }
    // Waits until the threads have let go of every queued block.
    void drain();

    // Whether `digest` is the one the manifest expects (a missing expectation never matches).
    static bool matches(const QByteArray &digest, const QString &expected);

private:
    struct Block {
        std::unique_ptr<char[]> data;
        size_t used = 0;
        int pending = 0; // digests that have still to take it
    };
    // One digest's thread and where it stands in the queue. Both lanes take the blocks in
    // order, so a block is done with when the slower lane has taken it, and that is always the
    // front one.
    struct Lane {
        std::thread thread;
        size_t next = 0;     // the index in m_queue of the next block this lane hashes
        bool active = false; // whether the current download uses this digest
    };
    void hashLoop(Lane &lane, const std::function<void(const char *, qint64)> &add);
    void startLane(Lane &lane);

    Md5 m_md5;                 // fed by its lane or by finish(), never both at once
    Sha256 m_sha256;           // likewise
    bool m_withSha256 = false; // changed only while no block is queued
    QByteArray m_sha256Hex;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Block> m_queue; // a deque: its elements stay in place as it grows and shrinks
    Lane m_md5Lane, m_shaLane;
    bool m_quit = false;
};
