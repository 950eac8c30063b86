#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What tells one version of a file from another without reading it, and the few file system
// calls the installation's collection makes per file. Paths are the system's bytes on POSIX
// and UTF-8 on Windows.
namespace fileidentity
{

// Any write to a file, a rename onto it, or a change of its size moves at least one of these.
// The change time (POSIX ctime, Windows ChangeTime) cannot be set back by a program, so a file
// rewritten with its old modification time restored still shows a new identity.
struct Identity {
    std::int64_t size = -1;
    std::int64_t modifiedNs = 0; // last write, ns since 1970
    std::int64_t changedNs = 0;  // last change of content or metadata, ns since 1970
    std::uint64_t fileId = 0;    // inode; on Windows the low half of the 128-bit file id
    std::uint64_t fileIdHigh = 0;
    std::uint64_t device = 0; // device; on Windows the volume serial number

    bool operator==(const Identity &o) const
    {
        return size == o.size && modifiedNs == o.modifiedNs && changedNs == o.changedNs &&
               fileId == o.fileId && fileIdHigh == o.fileIdHigh && device == o.device;
    }
    bool operator!=(const Identity &o) const { return !(*this == o); }
};

// The file systems whose times cannot tell every version of a file from another: FAT and
// exFAT keep no change time of their own (what they report is the modification time, which any
// program can set back), and FAT stamps modification times in steps of 2 s.
enum class FileSystemKind { Other, Fat, ExFat, Unknown };

// The kind of file system that holds `path`; Unknown when the system cannot tell.
FileSystemKind fileSystemKind(const std::string &path);

// Whether an unchanged Identity on that kind of file system means unchanged content, up to the
// racy second after a write. Unknown counts as not.
inline bool identityTellsChanges(FileSystemKind kind)
{
    return kind == FileSystemKind::Other;
}

// The wall clock the file system stamps times with, in ns since 1970.
std::int64_t nowNs();

// The identity of the regular file that reading `path` would read (links followed). False when
// there is none (missing, not a regular file, no access).
bool identityOf(const std::string &path, Identity *out);

// One file opened for reading, links followed, closed on destruction. Opening something that
// is not a regular file fails rather than waiting (a pipe put in place after the walk).
class FileReader
{
public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader &) = delete;
    FileReader &operator=(const FileReader &) = delete;

    bool open(const std::string &path);
    // The identity of the open file, as of now.
    bool identity(Identity *out);
    // Bytes read into `buffer` (0 at the end), or -1 on failure.
    long long read(char *buffer, long long size);
    // The system's own words for the last failure.
    std::string errorText() const;

private:
    void close();
#ifdef _WIN32
    void *m_handle = nullptr;
    unsigned long m_error = 0;
#else
    int m_fd = -1;
    int m_error = 0;
#endif
};

enum class EntryKind { File, Directory, Other };
struct DirEntry {
    std::string name;
    // Links are judged by what they lead to, except that a link to a directory (or a Windows
    // junction) is Other: walking through it could leave the tree or loop. Broken links, pipes,
    // sockets and devices are Other.
    EntryKind kind;
};
// The entries of `dir` (without "." and "..") in the order the system lists them. False when
// the directory cannot be listed.
bool listDirectory(const std::string &dir, std::vector<DirEntry> *entries);

} // namespace fileidentity
