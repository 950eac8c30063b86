#include "platform/fileops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fileops
{

namespace
{
mode_t currentUmask()
{
    static const mode_t mask = [] {
        // Linux reports it without changing it.
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 6, "Umask:") == 0) {
                char *end = nullptr;
                const unsigned long value = std::strtoul(line.c_str() + 6, &end, 8);
                if (end != line.c_str() + 6)
                    return static_cast<mode_t>(value);
            }
        // Elsewhere it can only be read by setting it: put it straight back, once.
        const mode_t m = ::umask(022);
        ::umask(m);
        return m;
    }();
    return mask;
}

bool failed(std::string *error)
{
    if (error)
        *error = std::strerror(errno);
    return false;
}
} // namespace

Entry entryAt(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return Entry::None;
    if (S_ISLNK(st.st_mode))
        return Entry::Link;
    if (S_ISDIR(st.st_mode))
        return Entry::Directory;
    return S_ISREG(st.st_mode) ? Entry::File : Entry::Other;
}

bool replaceFile(const std::string &source, const std::string &target, std::string *error)
{
    // rename(2) swaps the directory entry atomically and never follows a link at `target`.
    return ::rename(source.c_str(), target.c_str()) == 0 || failed(error);
}

bool tryReplaceFile(const std::string &source, const std::string &target, std::string *error,
                    bool *heldOpen)
{
    if (heldOpen)
        *heldOpen = false; // an open file never stands in a rename's way here
    return replaceFile(source, target, error);
}

bool syncToDisk(const std::string &path, std::string *error)
{
    // Any descriptor of the file will do: fsync(2) writes out the file, not the descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return failed(error);
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    // A file system that cannot force its files out (some network and FUSE ones) says so;
    // refusing every state file there would cost more than the sync is worth.
    if (result != 0 && (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP))
        result = 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return result == 0 || failed(error);
}

std::string readHead(const std::string &path, std::size_t size)
{
    std::string head(size, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    ssize_t n;
    do {
        n = ::read(fd, &head[0], size);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return head;
}

bool adoptPermissions(const std::string &file, const std::string &target, const std::string &head,
                      std::string *error)
{
    mode_t mode;
    struct stat existing;
    if (::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        mode = existing.st_mode & 07777;
    } else {
        mode = 0666;
        if (looksExecutable(head))
            mode |= 0111;
        mode &= ~currentUmask();
    }
    return ::chmod(file.c_str(), mode) == 0 || failed(error);
}

bool setModifiedTime(const std::string &path, std::int64_t ns, std::string *error)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(ns / 1000000000), long(ns % 1000000000)}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0 || failed(error);
}

std::int64_t freeBytes(const std::string &path)
{
    struct statvfs volume;
    if (::statvfs(path.c_str(), &volume) != 0)
        return -1;
    return std::int64_t(volume.f_bavail) * std::int64_t(volume.f_frsize);
}

} // namespace fileops
