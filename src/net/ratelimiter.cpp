#include "net/ratelimiter.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace
{
// The smallest receive buffer curl accepts: a burst is never smaller than one such piece.
constexpr qint64 kSmallestPiece = 1024;
} // namespace

RateLimiter::RateLimiter(Now now) : m_now(std::move(now))
{
    if (!m_now)
        m_now = [] { return Clock::now(); };
    m_last = m_now();
}

void RateLimiter::setRate(qint64 bytesPerSecond)
{
    m_rate = std::max<qint64>(0, bytesPerSecond);
    m_burst = std::max(kSmallestPiece, m_rate / 10);
    m_tokens = double(m_burst);
    m_last = m_now();
}

void RateLimiter::refill()
{
    const Clock::time_point now = m_now();
    if (now <= m_last)
        return;
    const std::chrono::duration<double> elapsed = now - m_last;
    m_last = now;
    if (m_tokens < 0) {
        // Held back until the refill pays the debt, or all of the time that passed.
        const std::chrono::duration<double> repaid(-m_tokens / double(m_rate));
        m_held += std::chrono::duration_cast<Clock::duration>(std::min(elapsed, repaid));
    }
    m_tokens = std::min(double(m_burst), m_tokens + elapsed.count() * double(m_rate));
}

bool RateLimiter::mayReceive()
{
    if (!capped())
        return true;
    refill();
    return m_tokens >= 0;
}

void RateLimiter::take(qint64 bytes)
{
    if (!capped())
        return;
    refill();
    m_tokens -= double(bytes);
}

std::chrono::nanoseconds RateLimiter::untilAvailable()
{
    if (!mayReceive())
        return std::chrono::nanoseconds(qint64(std::ceil(-m_tokens * 1e9 / double(m_rate))));
    return std::chrono::nanoseconds::zero();
}

RateLimiter::Clock::duration RateLimiter::heldBack()
{
    if (capped())
        refill();
    return m_held;
}
