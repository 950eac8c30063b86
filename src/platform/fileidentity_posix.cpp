/*
 * Answers the questions about files with POSIX calls: identity, content, directory entries and
 * kind of file system. identityOf() looks at a path and FileReader::identity() at an open
 * descriptor, but both go through fill(), so their results can be compared. A FileReader holds one
 * descriptor and the errno of its last failure; open() has to succeed before identity() or read(),
 * and errorText() makes sense only after one of them failed.
 */
#include "platform/fileidentity.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/vfs.h>
#endif

namespace fileidentity
{

namespace
{
std::int64_t nanoseconds(const timespec &t)
{
    // Widened before multiplying, as time_t may have 32 bits. 2 s and 5 ns give 2000000005.
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void fill(const struct stat &st, Identity *out)
{
    out->size = std::int64_t(st.st_size);
    out->modifiedNs = nanoseconds(st.st_mtim);
    out->changedNs = nanoseconds(st.st_ctim);
    out->fileId = std::uint64_t(st.st_ino);
    // The inode number fits the low half. The high half is still written, so that a reused
    // Identity carries nothing over into comparisons.
    out->fileIdHigh = 0;
    out->device = std::uint64_t(st.st_dev);
}

EntryKind kindOf(mode_t mode)
{
    if (S_ISREG(mode))
        return EntryKind::File;
    if (S_ISDIR(mode))
        return EntryKind::Directory;
    return EntryKind::Other;
}
} // namespace

FileSystemKind fileSystemKind(const std::string &path)
{
#ifdef __linux__
    // The magic numbers of linux/magic.h, which not every system's headers carry.
    constexpr unsigned long kMsdos = 0x4d44;
    constexpr unsigned long kExfat = 0x2011BAB0;
    // Volumes mounted through FUSE (exfat-fuse, ntfs-3g) all report this one; which driver
    // stands behind it, and so whether it keeps a change time, cannot be told from here.
    constexpr unsigned long kFuseblk = 0x65735546;
    struct statfs volume {
    };
    if (::statfs(path.c_str(), &volume) != 0)
        return FileSystemKind::Unknown;
    // f_type is signed on some systems and its width varies; the mask drops a sign extension that
    // would spoil the comparisons.
    const unsigned long type = static_cast<unsigned long>(volume.f_type) & 0xffffffffUL;
    if (type == kMsdos)
        return FileSystemKind::Fat;
    if (type == kExfat)
        return FileSystemKind::ExFat;
    if (type == kFuseblk)
        return FileSystemKind::Unknown;
    return FileSystemKind::Other;
#else
    (void)path;
    // Unknown makes identityTellsChanges() answer false, so an unchanged identity is not relied on
    // here.
    return FileSystemKind::Unknown;
#endif
}

std::int64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return nanoseconds(t);
}

bool identityOf(const std::string &path, Identity *out)
{
    struct stat st {
    };
    // stat() follows links, so a link to a regular file passes. `out` stays untouched on failure.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    fill(st, out);
    return true;
}

FileReader::~FileReader()
{
    close();
}

void FileReader::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // The system may hand the same number to a later open, so a stale value would make the next
    // close() hit someone else's file.
    m_fd = -1;
}

bool FileReader::open(const std::string &path)
{
    // A reader can be reused. The earlier file is gone even if the new open fails.
    close();
    // Non-blocking only so that a pipe or device cannot hold the open; regular files read as
    // usual with it.
    m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (m_fd < 0) {
        m_error = errno;
        return false;
    }
    return true;
}

bool FileReader::identity(Identity *out)
{
    struct stat st {
    };
    if (::fstat(m_fd, &st) != 0) {
        m_error = errno;
        return false;
    }
    // Judged on the descriptor, so a path replaced since open() plays no part. fstat() succeeded
    // and left no errno, hence a code chosen here for errorText().
    if (!S_ISREG(st.st_mode)) {
        m_error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    fill(st, out);
    return true;
}

long long FileReader::read(char *buffer, long long size)
{
    // Only a read interrupted by a signal is repeated. A short read is returned as it is, so
    // callers go on until they get 0.
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, size_t(size));
        if (n >= 0)
            return n;
        if (errno != EINTR) {
            m_error = errno;
            return -1;
        }
    }
}

std::string FileReader::errorText() const
{
    return std::strerror(m_error);
}

bool listDirectory(const std::string &dir, std::vector<DirEntry> *entries)
{
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return false;
    // Cleared only once the directory is open; on failure the caller's list keeps its content.
    entries->clear();
    std::string path = dir + '/';
    // The "dir/" prefix stays in the buffer and each name replaces the last: for "a/b" the base is
    // 4, and resize(4) leaves "a/b/".
    const size_t base = path.size();
    while (const dirent *e = ::readdir(d)) {
        const char *name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        EntryKind kind = EntryKind::Other;
        unsigned char type = e->d_type;
        // The listing tells most kinds at no cost; links and file systems that do not say
        // need one look.
        if (type == DT_UNKNOWN || type == DT_LNK) {
            path.resize(base);
            path += name;
            struct stat st {
            };
            // After a successful lstat() anything but a link keeps DT_UNKNOWN, and kindOf() below
            // reads the mode from `st`. If lstat() fails, `st` is still all zero, which kindOf()
            // maps to Other.
            if (type == DT_UNKNOWN && ::lstat(path.c_str(), &st) == 0)
                type = S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
            if (type == DT_LNK)
                kind = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? EntryKind::File
                                                                             : EntryKind::Other;
            else
                kind = kindOf(st.st_mode);
        } else if (type == DT_REG) {
            kind = EntryKind::File;
        } else if (type == DT_DIR) {
            kind = EntryKind::Directory;
        }
        entries->push_back({name, kind});
    }
    ::closedir(d);
    return true;
}

} // namespace fileidentity
