#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>

// A receive budget in bytes per second, shared by every transfer of one HTTP client: a token
// bucket refilled by the time that passes. A transfer may take a piece unless the bucket is in
// debt, and the piece is paid in full even when it leaves the bucket in debt; nothing is
// taken again until the refill has paid the debt back. So over any stretch of time no more than
// the rate, one burst and one piece get through, however many transfers share the budget: a cap
// per connection would let each of them fill the line.
//
// The time the bucket spends in debt is time the client itself holds its transfers back; the
// limits that judge a server (its silence, its average rate) leave it out (heldBack()).
class RateLimiter
{
public:
    using Clock = std::chrono::steady_clock;
    // The clock the bucket is refilled by; tests stand in one they move by hand.
    using Now = std::function<Clock::time_point()>;

    explicit RateLimiter(Now now = {});

    // 0 or less: no cap. A new rate starts with a full bucket; the time held back so far stays
    // (a clock that leaves it out must not jump).
    void setRate(qint64 bytesPerSecond);
    qint64 rate() const { return m_rate; }
    bool capped() const { return m_rate > 0; }
    // The most that may arrive at once after a quiet time: a tenth of a second at the rate.
    // Pieces larger than that would make the flow come in lumps, so a capped client asks for
    // receive buffers no larger (at least the smallest buffer curl allows).
    qint64 burstBytes() const { return m_burst; }

    // Whether a transfer may take a piece now (always, without a cap).
    bool mayReceive();
    // Pays for `bytes` received.
    void take(qint64 bytes);
    // How long until mayReceive() says yes (zero when it does now).
    std::chrono::nanoseconds untilAvailable();
    // All the time the bucket has been in debt, up to now.
    Clock::duration heldBack();

private:
    void refill();

    Now m_now;
    qint64 m_rate = 0;
    qint64 m_burst = 0;
    double m_tokens = 0; // bytes; below zero: the debt of the last piece
    Clock::time_point m_last;
    Clock::duration m_held{0};
};
