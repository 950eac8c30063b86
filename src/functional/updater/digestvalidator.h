#pragma once

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "functional/updater/md5.h"

// Checks a download's bytes against the digest the remote manifest gives, while they arrive.
// MD5 is the slowest step of a download (about the speed of a loopback connection), so the
// blocks that a file sink hands over are hashed on a thread of the validator's own while the
// sink receives and writes the next ones; the last block of a file is hashed on the caller's
// thread, so a file of one block never wakes the thread. One validator queues at most kBlocks
// blocks, and all validators together at most kSharedBlocks, which come from and go back to
// one pool: many downloads at once (bodies arriving ahead of their turn) hold no more memory
// than one large download. One validator serves one download at a time and is reused for the
// next.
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

    // Starts a new digest (after waiting for the previous download's blocks).
    void begin();
    // Queues the first `size` (at most kBlockSize) bytes of the block `data` for hashing: the
    // block is taken as it is, and `data` is given a free block of kBlockSize bytes instead.
    void feed(std::unique_ptr<char[]> &data, size_t size);
    // Hashes the last bytes and gives the digest as 32 lower-case hexadecimal characters.
    QByteArray finish(const char *tail, size_t size);
    // Waits until the thread has let go of every queued block.
    void drain();

    // Whether `digest` is the one the manifest expects (a missing expectation never matches).
    static bool matches(const QByteArray &digest, const QString &expected);

private:
    struct Block {
        std::unique_ptr<char[]> data;
        size_t used = 0;
    };
    void hashLoop();

    Md5 m_md5; // fed by the thread or by finish(), never both at once
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Block> m_queue;
    bool m_quit = false;
    std::thread m_hasher;
};
