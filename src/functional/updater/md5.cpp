/*
 * Hashes files in blocks through one digest object that each thread creates on first use and
 * keeps.
 */
#include "functional/updater/md5.h"

#include <QThreadStorage>

Md5 &threadMd5()
{
    static QThreadStorage<Md5 *> digests;
    if (!digests.hasLocalData())
        digests.setLocalData(new Md5);
    return *digests.localData();
}

Result<QByteArray> md5OfFile(const QString &path, const std::function<bool()> &abort)
{
    return threadMd5().hexOfFile(path, kMd5BlockSize, abort);
}
