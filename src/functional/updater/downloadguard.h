#pragma once

#include <QString>

// Path safety for the downloads: which keys may be written, and where. Kept together so the
// rules the prune step uses and these stay one set.
namespace downloadguard
{

// The confinement test: false for a key that is absolute, names a drive, or has a ".."
// segment (backslashes read as slashes).
bool passesConfinement(const QString &key);

// Whether `relativePath` (slash-separated, below the working directory) can be written
// without going through a symbolic link and without landing outside the working directory:
// every part of it that exists is a real directory, and the file itself, when present, is a
// plain file. Nothing is created. On false, *why says what is in the way.
bool safeToWrite(const QString &relativePath, QString *why);

// Creates the missing directories of `relativeDir` one level at a time, checking each level
// as it goes so that a link put in the way is never followed.
bool makeDirectories(const QString &relativeDir, QString *why);

} // namespace downloadguard
