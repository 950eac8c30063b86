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
    // queued block is hashed by its validator's thread, which never waits here.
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
    if (m_hasher.joinable())
        m_hasher.join();
}

void DigestValidator::begin()
{
    drain();
    m_md5.reset();
}

void DigestValidator::feed(std::unique_ptr<char[]> &data, size_t size)
{
    Block block{std::move(data), std::min(size, kBlockSize)};
    data = pool().take();

    if (!m_hasher.joinable())
        m_hasher = std::thread([this] { hashLoop(); });
    std::unique_lock<std::mutex> lock(m_mutex);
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

void DigestValidator::hashLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_quit || !m_queue.empty(); });
        if (m_queue.empty())
            return;
        // Only this thread takes blocks off the queue, so the front stays while it is hashed.
        const Block &block = m_queue.front();
        lock.unlock();
        m_md5.addData(block.data.get(), qint64(block.used));
        lock.lock();
        std::unique_ptr<char[]> hashed = std::move(m_queue.front().data);
        m_queue.pop_front();
        m_cv.notify_all();
        lock.unlock();
        pool().give(std::move(hashed));
        lock.lock();
    }
}
