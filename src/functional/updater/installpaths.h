#pragma once

#include <QString>

#include "core/result.h"

// Where a manifest key may lead on disk. Keys come from the update server and from
// checksums.dat, so a key alone must never be able to reach outside the installation (the
// working directory) or act through a symbolic link. The prune step and the downloads share
// these rules.
namespace installpaths
{

// The confinement test: reading every '\' as '/', the key does not begin with '/', does not
// begin with a drive ("C:"), and has no ".." segment.
bool passesConfinement(const QString &key);

// The key's path relative to the working directory, with '/' separators and without the
// leading "./" and empty or "." segments ("./a\\b//c" -> "a/b/c"). Empty for the directory
// itself.
QString relativePath(const QString &key);

// Whether the key's file may be deleted, or created/replaced, without leaving the working
// directory: the key passes the confinement test, names something below the directory (not
// the directory itself), and every directory on the way that exists is a real directory, not a
// link (or, on Windows, a junction or other reparse point). Directories that do not exist yet
// are fine: creating them makes real directories.
// The last segment may itself be a link: removing it (QFile::remove) or renaming a finished
// temporary file over it acts on the link, never on what it points to. Never open such a path
// for writing in place.
// A refusal is PathRefused, saying why in plain words.
Status isSafeTarget(const QString &key);

// The stricter rule for a file that a download creates or replaces: isSafeTarget, and the file
// itself, when present, is a plain file (not a link, not a directory), and the deepest
// directory on the way that exists resolves inside the working directory (a last guard against
// kinds of redirection other than links: junctions, mount tricks). Nothing is created.
Status isSafeToWrite(const QString &key);

// Whether nothing is at `path`, or a plain file: not a link, not a directory. Checked again
// right before a download's file takes its place.
bool isPlainFileOrAbsent(const QString &path);

// Creates the missing directories of `relativeDir` (a path below the working directory) one
// level at a time, checking each level as it goes so that a link put in the way is never
// followed, then checks that the result resolves inside the working directory. A failure is
// PathRefused, saying why.
Status makeDirectories(const QString &relativeDir);

// Whether the entry at `path` (relative to the working directory or absolute) is a link or a
// reparse point, without following it. False when nothing is there.
bool isLink(const QString &path);

// Removes every empty directory below `dir` (never `dir` itself), deepest first, so that a
// directory whose only contents were empty directories goes in the same pass. Links are
// neither followed nor removed; a directory that cannot be listed or removed is passed over.
void removeEmptyDirectories(const QString &dir);

} // namespace installpaths
