#pragma once

#include <atomic>
#include <memory>

// A request to stop some work, owned by whoever started it. Copies share one flag: the owner
// keeps one and hands copies to the work (other threads included), which asks isCancelled()
// between steps. Each owner makes its own, so stopping one piece of work never stops another.
class CancelToken
{
public:
    CancelToken() : m_flag(std::make_shared<std::atomic<bool>>(false)) {}

    void cancel() const { m_flag->store(true); }
    bool isCancelled() const { return m_flag->load(); }

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};
