#include "platform/fileops.h"

#include <QDir>

#include <windows.h>

namespace fileops
{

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
