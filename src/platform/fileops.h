#pragma once

#include <QByteArray>
#include <QString>

// File operations whose safe form differs per platform: what stands at a path without
// following links, replacing a file in one step, and the permission bits a downloaded file
// takes (the manifests carry no file modes).
namespace fileops
{

// What stands at a path, told without following a link. Link covers symbolic links and, on
// Windows, junctions and every other reparse point.
enum class Entry { None, Link, Directory, File, Other };
// One system call: the installation's path checks make it for every level of every key.
Entry entryAt(const QString &path);

// Puts `source` in the place of `target` in one step, so that a reader sees either the old
// or the new file, never none. Both must lie in the same directory.
bool replaceFile(const QString &source, const QString &target, QString *error);

// Whether a file beginning with `head` is a program that needs execute bits: an ELF image
// or a script with a "#!" line.
inline bool looksExecutable(const QByteArray &head)
{
    return head.startsWith("\x7f"
                           "ELF") ||
           head.startsWith("#!");
}

// Gives `file` the permission bits it should have once it stands at `target`: those of the
// file now at `target` when there is one; otherwise the usual bits for a new file (the
// process's umask applied), with execute bits when `head` looks executable. Where the
// platform has no such bits this does nothing.
bool adoptPermissions(const QString &file, const QString &target, const QByteArray &head,
                      QString *error);

} // namespace fileops
