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

    startLane(m_md5Lane);
    if (m_withSha256)
        startLane(m_shaLane);
    lock.lock();
    block.pending = m_withSha256 ? 2 : 1;
    m_md5Lane.queue.push_back(index);
    if (m_withSha256)
        m_shaLane.queue.push_back(index);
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
    m_cv.wait(lock, [this] { return m_md5Lane.queue.empty() && m_shaLane.queue.empty(); });
}

bool DigestValidator::matches(const QByteArray &digest, const QString &expected)
{
    return !expected.isNull() && QString::fromLatin1(digest) == expected;
}

void DigestValidator::hashLoop(Lane &lane, const std::function<void(const char *, qint64)> &add)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this, &lane] { return m_quit || !lane.queue.empty(); });
        if (lane.queue.empty())
            return;
        const int index = lane.queue.front();
        lock.unlock();
        const Block &block = m_blocks[index];
        add(block.data.get(), qint64(block.used));
        lock.lock();
        lane.queue.pop_front();
        if (--m_blocks[index].pending == 0)
            m_free.push_back(index);
        m_cv.notify_all();
    }
}
