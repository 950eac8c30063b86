#include "functional/updater/digestvalidator.h"

#include <algorithm>
#include <utility>

namespace
{

// The blocks queued for hashing by every validator of the process, and the free ones kept for
// reuse: a block goes back here once hashed, so memory follows what is queued now, not what
// each validator once queued.
class BlockPool
{
public:
    // A free block, counted as queued; waits while the validators hold kSharedBlocks. Each
    // queued block is hashed by its validator's threads, which never wait here.
    std::unique_ptr<char[]> take()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return m_queued < DigestValidator::kSharedBlocks; });
        ++m_queued;
        if (m_free.empty())
            return std::unique_ptr<char[]>(new char[DigestValidator::kBlockSize]);
        std::unique_ptr<char[]> block = std::move(m_free.back());
        m_free.pop_back();
        return block;
    }
    void give(std::unique_ptr<char[]> block)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            --m_queued;
            if (int(m_free.size()) < DigestValidator::kSharedBlocks)
                m_free.push_back(std::move(block));
        }
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_queued = 0;
    std::vector<std::unique_ptr<char[]>> m_free;
};

BlockPool &pool()
{
    static BlockPool shared;
    return shared;
}

} // namespace

DigestValidator::DigestValidator() = default;

DigestValidator::~DigestValidator()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_cv.notify_all();
    for (Lane *lane : {&m_md5Lane, &m_shaLane})
        if (lane->thread.joinable())
            lane->thread.join();
}

void DigestValidator::begin(bool sha256)
{
    drain();
    m_md5.reset();
    m_sha256.reset();
    m_withSha256 = sha256;
    m_sha256Hex.clear();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_md5Lane.active = true;
    m_shaLane.active = sha256;
    m_md5Lane.next = m_shaLane.next = 0;
}

void DigestValidator::startLane(Lane &lane)
{
    if (lane.thread.joinable())
        return;
    if (&lane == &m_md5Lane)
        lane.thread = std::thread([this] {
            hashLoop(m_md5Lane,
                     [this](const char *data, qint64 size) { m_md5.addData(data, size); });
        });
    else
        lane.thread = std::thread([this] {
            hashLoop(m_shaLane,
                     [this](const char *data, qint64 size) { m_sha256.addData(data, size); });
        });
}

void DigestValidator::feed(std::unique_ptr<char[]> &data, size_t size)
{
    Block block{std::move(data), std::min(size, kBlockSize), m_withSha256 ? 2 : 1};
    data = pool().take();

    startLane(m_md5Lane);
    if (m_withSha256)
        startLane(m_shaLane);
    std::unique_lock<std::mutex> lock(m_mutex);
    // A validator made without begin() hashes MD5 alone.
    m_md5Lane.active = true;
    m_cv.wait(lock, [this] { return int(m_queue.size()) < kBlocks; });
    m_queue.push_back(std::move(block));
    lock.unlock();
    m_cv.notify_all();
}

QByteArray DigestValidator::finish(const char *tail, size_t size)
{
    drain();
    if (size)
        m_md5.addData(tail, qint64(size));
    if (m_withSha256) {
        if (size)
            m_sha256.addData(tail, qint64(size));
        m_sha256Hex = m_sha256.hexDigest();
    }
    return m_md5.hexDigest();
}

void DigestValidator::drain()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return m_queue.empty(); });
}

bool DigestValidator::matches(const QByteArray &digest, const QString &expected)
{
    return !expected.isNull() && QString::fromLatin1(digest) == expected;
}

void DigestValidator::hashLoop(Lane &lane, const std::function<void(const char *, qint64)> &add)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock,
                  [this, &lane] { return m_quit || (lane.active && lane.next < m_queue.size()); });
        if (!lane.active || lane.next >= m_queue.size())
            return;
        // The block stays in place while this lane hashes it: it is only taken off the queue
        // once every lane that counts in `pending` is done with it.
        Block &block = m_queue[lane.next];
        lock.unlock();
        add(block.data.get(), qint64(block.used));
        lock.lock();
        ++lane.next;
        if (--block.pending > 0)
            continue;
        std::unique_ptr<char[]> hashed = std::move(m_queue.front().data);
        m_queue.pop_front();
        for (Lane *each : {&m_md5Lane, &m_shaLane})
            if (each->next > 0)
                --each->next;
        m_cv.notify_all();
        lock.unlock();
        pool().give(std::move(hashed));
        lock.lock();
    }
}
