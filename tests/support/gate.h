#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A point one thread waits for and another opens: a server handler that holds its answer
// until the test lets it go, or a test that waits until a handler has reached its hold. Every
// wait is bounded, so no handler keeps a server up for long whatever the test does.
class Gate
{
public:
    void open()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // Closed again, for the next round.
    void close()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    bool isOpen() const
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_open;
    }
    // Whether it was open, or opened within `bound`.
    bool wait(std::chrono::milliseconds bound) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, bound, [this] { return m_open; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_open = false;
};
