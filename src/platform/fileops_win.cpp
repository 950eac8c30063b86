#include "platform/fileops.h"

#include <QDir>

#include <string>

#include <windows.h>

namespace fileops
{

Entry entryAt(const QString &path)
{
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    const DWORD attributes = GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return Entry::None;
    // Symbolic links, junctions and mount points are all reparse points; none is followed.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Entry::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return Entry::Directory;
    return attributes & FILE_ATTRIBUTE_DEVICE ? Entry::Other : Entry::File;
}

bool replaceFile(const QString &source, const QString &target, QString *error)
{
    const std::wstring from = QDir::toNativeSeparators(source).toStdWString();
    const std::wstring to = QDir::toNativeSeparators(target).toStdWString();
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (error)
        *error = QStringLiteral("system error %1").arg(GetLastError());
    return false;
}

bool adoptPermissions(const QString &, const QString &, const QByteArray &, QString *)
{
    // Windows decides what may run by the file name, not by permission bits.
    return true;
}

} // namespace fileops
