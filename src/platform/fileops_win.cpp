#include "platform/fileops.h"

#include "platform/winstrings.h"

#include <windows.h>

namespace fileops
{

Entry entryAt(const std::string &path)
{
    const DWORD attributes = GetFileAttributesW(winstrings::widenPath(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return Entry::None;
    // Symbolic links, junctions and mount points are all reparse points; none is followed.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Entry::Link;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY)
        return Entry::Directory;
    return attributes & FILE_ATTRIBUTE_DEVICE ? Entry::Other : Entry::File;
}

bool tryReplaceFile(const std::string &source, const std::string &target, std::string *error,
                    bool *heldOpen)
{
    if (heldOpen)
        *heldOpen = false;
    if (MoveFileExW(winstrings::widenPath(source).c_str(), winstrings::widenPath(target).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD code = GetLastError();
    if (heldOpen) {
        // A read-only file or a directory in the target's place is refused with the same
        // access denial as a file another program holds, but no waiting would change it.
        const DWORD attributes = GetFileAttributesW(winstrings::widenPath(target).c_str());
        const bool refusedByItself =
            attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0;
        *heldOpen = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                    (code == ERROR_ACCESS_DENIED && !refusedByItself);
    }
    if (error)
        *error = "system error " + std::to_string(code);
    return false;
}

bool replaceFile(const std::string &source, const std::string &target, std::string *error)
{
    return tryReplaceFile(source, target, error, nullptr);
}

bool syncToDisk(const std::string &path, std::string *error)
{
    // FlushFileBuffers needs a handle that may write.
    const HANDLE file = CreateFileW(winstrings::widenPath(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (error)
            *error = "system error " + std::to_string(GetLastError());
        return false;
    }
    // A volume that cannot force its files out (some network shares) says so; refusing every
    // state file there would cost more than the flush is worth.
    const bool flushed = FlushFileBuffers(file) != 0 || GetLastError() == ERROR_INVALID_FUNCTION ||
                         GetLastError() == ERROR_NOT_SUPPORTED;
    if (!flushed && error)
        *error = "system error " + std::to_string(GetLastError());
    CloseHandle(file);
    return flushed;
}

std::string readHead(const std::string &path, std::size_t size)
{
    const HANDLE file = CreateFileW(winstrings::widenPath(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return {};
    std::string head(size, '\0');
    DWORD n = 0;
    if (!ReadFile(file, &head[0], static_cast<DWORD>(size), &n, nullptr))
        n = 0;
    CloseHandle(file);
    head.resize(n);
    return head;
}

bool adoptPermissions(const std::string &, const std::string &, const std::string &, std::string *)
{
    // Windows decides what may run by the file name, not by permission bits.
    return true;
}

bool setModifiedTime(const std::string &path, std::int64_t ns, std::string *error)
{
    const HANDLE file =
        CreateFileW(winstrings::widenPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (error)
            *error = "system error " + std::to_string(GetLastError());
        return false;
    }
    // 100 ns ticks since 1601.
    const std::uint64_t ticks = std::uint64_t(ns / 100) + 116444736000000000ULL;
    FILETIME written;
    written.dwLowDateTime = DWORD(ticks & 0xffffffffu);
    written.dwHighDateTime = DWORD(ticks >> 32);
    const bool set = SetFileTime(file, nullptr, nullptr, &written) != 0;
    if (!set && error)
        *error = "system error " + std::to_string(GetLastError());
    CloseHandle(file);
    return set;
}

std::int64_t freeBytes(const std::string &path)
{
    ULARGE_INTEGER available;
    if (!GetDiskFreeSpaceExW(winstrings::widenPath(path).c_str(), &available, nullptr, nullptr))
        return -1;
    return std::int64_t(available.QuadPart);
}

} // namespace fileops
