#include "functional/updater/installpaths.h"

#include <QDir>

#include <string>

#include <windows.h>

// Symbolic links, junctions and mount points are all reparse points; none is followed.
bool installpaths::isLink(const QString &path)
{
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    const DWORD attributes = GetFileAttributesW(native.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}
