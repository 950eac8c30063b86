#include "platform/fileops.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace fileops
{

namespace
{
QString describeErrno(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

mode_t currentUmask()
{
    static const mode_t mask = [] {
        // Linux reports it without changing it.
        QFile status(QStringLiteral("/proc/self/status"));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : status.readAll().split('\n'))
                if (line.startsWith("Umask:")) {
                    bool ok = false;
                    const uint value = line.mid(6).trimmed().toUInt(&ok, 8);
                    if (ok)
                        return static_cast<mode_t>(value);
                }
        }
        // Elsewhere it can only be read by setting it: put it straight back, once.
        const mode_t m = ::umask(022);
        ::umask(m);
        return m;
    }();
    return mask;
}
} // namespace

Entry entryAt(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return Entry::None;
    if (S_ISLNK(st.st_mode))
        return Entry::Link;
    if (S_ISDIR(st.st_mode))
        return Entry::Directory;
    return S_ISREG(st.st_mode) ? Entry::File : Entry::Other;
}

bool replaceFile(const QString &source, const QString &target, QString *error)
{
    // rename(2) swaps the directory entry atomically and never follows a link at `target`.
    if (::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0)
        return true;
    if (error)
        *error = describeErrno(errno);
    return false;
}

bool adoptPermissions(const QString &file, const QString &target, const QByteArray &head,
                      QString *error)
{
    mode_t mode;
    struct stat existing;
    if (::lstat(QFile::encodeName(target).constData(), &existing) == 0 &&
        S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
    } else {
        mode = 0666;
        if (looksExecutable(head))
            mode |= 0111;
        mode &= ~currentUmask();
    }
    if (::chmod(QFile::encodeName(file).constData(), mode) == 0)
        return true;
    if (error)
        *error = describeErrno(errno);
    return false;
}

} // namespace fileops
