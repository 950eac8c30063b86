#pragma once

#include <QThread>

#include <mutex>

// QThread::wait() orders everything a worker thread did before the code that follows it, but
// through Qt's futex-based mutex, which the thread sanitizer does not see. A std::mutex taken
// as the thread finishes, and again after the wait (afterWait()), shows it that order, so a
// test can read what the worker left without a false report.
class ThreadEndOrder
{
public:
    explicit ThreadEndOrder(QThread &thread)
    {
        QObject::connect(
            &thread, &QThread::finished, &thread,
            [this] { const std::lock_guard<std::mutex> ended(m_mutex); }, Qt::DirectConnection);
    }
    void afterWait() { const std::lock_guard<std::mutex> seen(m_mutex); }

private:
    std::mutex m_mutex;
};
