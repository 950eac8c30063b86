#pragma once

#include <QtGlobal>

// The bytes the keys ahead of the current one may hold while they wait for their turn. A key
// goes ahead only when the size it announced fits beside the sizes of the keys already ahead,
// and it may then write at most that size: whatever a server sends, what the keys ahead hold
// together never exceeds the window. A key's share goes back when its turn comes or its
// transfer ends.
class WindowBudget
{
public:
    explicit WindowBudget(qint64 bytes) : m_limit(bytes) {}

    // Whether a key announcing `size` bytes fits beside the keys already ahead.
    bool fits(qint64 size) const { return size > 0 && m_promised + size <= m_limit; }
    // The key goes ahead: its announced size is set aside for it.
    void promise(qint64 size);
    // A key ahead that announced `size` bytes and holds `held` of them receives `bytes` more:
    // whether they stay within its size, and so within the window. Counted when they do.
    bool take(qint64 size, qint64 held, qint64 bytes);
    // The key's turn has come (or its transfer has ended): it gives back its promised size and
    // the `held` bytes it took ahead of its turn.
    void giveBack(qint64 size, qint64 held);

    qint64 promised() const { return m_promised; }
    qint64 held() const { return m_held; }
    // The most the keys ahead ever held together.
    qint64 peakHeld() const { return m_peakHeld; }

private:
    qint64 m_limit;
    qint64 m_promised = 0;
    qint64 m_held = 0;
    qint64 m_peakHeld = 0;
};
