#include "functional/updater/digestvalidator.h"

#include <utility>

DigestValidator::DigestValidator() : m_blocks(kBlocks)
{
    for (int i = 0; i < kBlocks; ++i)
        m_free.push_back(i);
}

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
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return !m_free.empty(); });
    const int index = m_free.front();
    m_free.pop_front();
    lock.unlock();

    Block &block = m_blocks[index];
    if (!block.data)
        block.data.reset(new char[kBlockSize]);
    block.used = std::min(size, kBlockSize);
    std::swap(block.data, data);

    if (!m_hasher.joinable())
        m_hasher = std::thread([this] { hashLoop(); });
    lock.lock();
    m_queue.push_back(index);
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
        const int index = m_queue.front();
        lock.unlock();
        const Block &block = m_blocks[index];
        m_md5.addData(block.data.get(), qint64(block.used));
        lock.lock();
        m_queue.pop_front();
        m_free.push_back(index);
        m_cv.notify_all();
    }
}
