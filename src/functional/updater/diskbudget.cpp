/*
 * Folds the files, one add() call each in list order, into a running growth and the peaks reached
 * so far.
 */
#include "functional/updater/diskbudget.h"

#include <algorithm>
#include <limits>

namespace
{
// Sums stay far from overflowing whatever a server announces.
constexpr qint64 kLimit = std::numeric_limits<qint64>::max() / 4;

qint64 capped(qint64 value)
{
    return std::min(std::max<qint64>(0, value), kLimit);
}
} // namespace

void DiskBudget::add(qint64 newSize, qint64 oldSize, qint64 kept)
{
    newSize = capped(newSize);
    oldSize = capped(oldSize);
    kept = kept > newSize ? 0 : capped(kept);
    const qint64 missing = newSize - kept;
    if (m_partsOnInstallationVolume) {
        // Taken before the growth is updated, since the old file still lies there: 100 new, 80
        // old, 30 kept need growth + 70, then add nothing.
        m_peak = std::max(m_peak, capped(m_growth + missing));
        m_growth = capped(m_growth + std::max<qint64>(0, missing - oldSize));
        return;
    }
    m_partsPeak = std::max(m_partsPeak, missing);
    m_peak = std::max(m_peak, capped(m_growth + newSize));
    // A file that shrinks gives no credit to later ones.
    m_growth = capped(m_growth + std::max<qint64>(0, newSize - oldSize));
}
