/*
 * Tests for a symbolic link with lstat, which examines the link itself, not its target.
 */
#include "functional/updater/installpaths.h"

#include <QFile>

#include <sys/stat.h>

bool installpaths::isLink(const QString &path)
{
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    return ::lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode);
}
