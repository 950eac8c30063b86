/*
 * Keeps two counts against one limit: sizes promised to waiting keys, and bytes they really hold.
 */
#include "functional/updater/windowbudget.h"

#include <algorithm>

void WindowBudget::promise(qint64 size)
{
    m_promised += std::max<qint64>(0, size);
}

bool WindowBudget::take(qint64 size, qint64 held, qint64 bytes)
{
    // A refused piece changes no count. With size 10 and held 8, 2 more bytes pass and 3 do not.
    if (bytes < 0 || held < 0 || held + bytes > size || m_held + bytes > m_limit)
        return false;
    m_held += bytes;
    m_peakHeld = std::max(m_peakHeld, m_held);
    return true;
}

void WindowBudget::giveBack(qint64 size, qint64 held)
{
    m_promised = std::max<qint64>(0, m_promised - std::max<qint64>(0, size));
    m_held = std::max<qint64>(0, m_held - std::max<qint64>(0, held));
}
