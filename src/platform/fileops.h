#pragma once

#include <cstdint>
#include <string>

// File operations whose safe form differs per platform: what stands at a path without
// following links, replacing a file in one step, and the permission bits a downloaded file
// takes (the manifests carry no file modes).
//
// Paths are std::string in the form the system takes them: the bytes of the name on POSIX,
// UTF-8 on Windows (turned into the system's wide form inside). Errors come back as the
// system's own words.
namespace fileops
{

// What stands at a path, told without following a link. Link covers symbolic links and, on
// Windows, junctions and every other reparse point.
enum class Entry { None, Link, Directory, File, Other };
// One system call: the installation's path checks make it for every level of every key.
Entry entryAt(const std::string &path);

// Puts `source` in the place of `target` in one step, so that a reader sees either the old
// or the new file, never none. Both must lie in the same directory. Windows refuses while the
// target is open without sharing or is a running program's image; the caller decides whether
// to try again.
bool replaceFile(const std::string &source, const std::string &target, std::string *error);
// replaceFile, also telling whether the refusal may pass by itself because another program
// holds one of the files open: on Windows a sharing or lock violation, or the access denial
// that an open handle without delete sharing brings (antivirus scanners and the search indexer
// open new files that way for a moment). Never so on POSIX, where a rename ignores open files.
bool tryReplaceFile(const std::string &source, const std::string &target, std::string *error,
                    bool *heldOpen);

// Forces what was written to the file at `path` (never through a link) out of the system's
// cache onto the disk, so that a replaceFile after it cannot outlive the content after a power
// loss and leave an empty or cut file in the old one's place. A file system that cannot do
// this counts as done.
bool syncToDisk(const std::string &path, std::string *error);

// Whether a file beginning with `head` is a program that needs execute bits: an ELF image
// or a script with a "#!" line.
inline bool looksExecutable(const std::string &head)
{
    return head.compare(0, 4,
                        "\x7f"
                        "ELF") == 0 ||
           head.compare(0, 2, "#!") == 0;
}

// The first `size` bytes of a file (fewer when it is shorter; empty when it cannot be read).
std::string readHead(const std::string &path, std::size_t size);

// Gives `file` the permission bits it should have once it stands at `target`: those of the
// file now at `target` when there is one; otherwise the usual bits for a new file (the
// process's umask applied), with execute bits when `head` looks executable. Where the
// platform has no such bits this does nothing.
bool adoptPermissions(const std::string &file, const std::string &target, const std::string &head,
                      std::string *error);

// Sets the last modification time of the file at `path` (never through a link) to `ns`
// nanoseconds since 1970 (UTC), leaving its other times to the system.
bool setModifiedTime(const std::string &path, std::int64_t ns, std::string *error);

// The bytes this process may still write on the volume that holds `path`, or -1 when the
// system cannot tell. One system call, so it can be asked often while a download writes.
std::int64_t freeBytes(const std::string &path);

} // namespace fileops
