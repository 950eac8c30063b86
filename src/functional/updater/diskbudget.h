#pragma once

#include <QtGlobal>

#include <algorithm>

// How much of the free space a batch of downloads takes, worked out before its first request.
//
// Files are replaced one at a time, each received whole before it takes the old one's place,
// so the most a batch holds on top of what is on disk now is, at some file, the growth of the
// files before it plus what that file still has to write (or, at the end, the growth of them
// all). What an interrupted download kept is already on disk: a kept part that the batch will
// continue counts only with the bytes it still lacks.
//
// Where the parts lie on another volume than the installation, a finished part is copied in
// beside its target, so on the installation's volume each file takes its whole new size, and
// on the parts' volume each file takes what its part still lacks (a part goes once its file
// is in place).
class DiskBudget
{
public:
    explicit DiskBudget(bool partsOnInstallationVolume)
        : m_partsOnInstallationVolume(partsOnInstallationVolume)
    {
    }

    // One file of the batch, in list order: the size the server announced (0 when unknown),
    // the size of the file it replaces (0 when none) and the bytes its kept part holds (0 when
    // none). A part longer than the file is dropped before anything is written, so it holds
    // nothing of use.
    void add(qint64 newSize, qint64 oldSize, qint64 kept);

    // The most the batch holds on the installation's volume beyond what is there now.
    qint64 installationNeed() const { return std::max(m_peak, m_growth); }
    // The most the batch writes on the parts' volume when that is another volume; 0 otherwise.
    qint64 partsNeed() const { return m_partsPeak; }

private:
    bool m_partsOnInstallationVolume;
    qint64 m_growth = 0;
    qint64 m_peak = 0;
    qint64 m_partsPeak = 0;
};
