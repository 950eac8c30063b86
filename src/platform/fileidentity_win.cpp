/*
 * Answers the questions about files with Win32 calls, converting paths from UTF-8 on the way in
 * and names back to UTF-8 on the way out. identityOf() and FileReader share openForReading() and
 * identityOfHandle(), so an identity taken by path can be compared with one taken from an open
 * file. A FileReader owns one handle, null while closed, and the last error code; open() has to
 * succeed before identity() or read(). listDirectory() calls identityOf() to judge links to files.
 */
#include "platform/fileidentity.h"

#ifndef _WIN32_WINNT
// Has to come before windows.h, which declares FileIdInfo and GetSystemTimePreciseAsFileTime only
// from this level on. A level set by the build wins.
#define _WIN32_WINNT 0x0602
#endif
#include <windows.h>

#include <cstring>
#include <cwchar>

namespace fileidentity
{

namespace
{
std::wstring widen(const std::string &utf8)
{
    // MultiByteToWideChar treats a length of zero as an error, so the empty string is answered
    // here.
    if (utf8.empty())
        return std::wstring();
    // The first call only counts, the second fills. With the length given explicitly, no
    // terminator is counted.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring wide(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &wide[0], n);
    return wide;
}

std::string narrow(const wchar_t *wide)
{
    // A length of -1 means up to the terminator, which is then counted: "abc" gives 4, and the
    // string gets 3 characters. A result of 1 is an empty name and 0 a failure.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return std::string();
    std::string utf8(size_t(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, &utf8[0], n, nullptr, nullptr);
    return utf8;
}

// FILETIME-style 100 ns ticks since 1601 to ns since 1970.
std::int64_t fromTicks(std::int64_t ticks)
{
    // The constant is 1970 in ticks since 1601. One second later, 116444736010000000, leaves
    // 10000000 ticks, or 1000000000 ns.
    return (ticks - 116444736000000000LL) * 100;
}

// Links are followed, as FILE_FLAG_OPEN_REPARSE_POINT is not given. Directories fail to open, as
// that would take FILE_FLAG_BACKUP_SEMANTICS. The result is INVALID_HANDLE_VALUE on failure, not
// null.
HANDLE openForReading(const std::string &path, DWORD access)
{
    // Sharing everything: reading a file must not get in the way of the game or an updater
    // that writes or renames it meanwhile.
    return CreateFileW(widen(path).c_str(), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
}

// The identity of an open handle: the 128-bit file id and volume serial where the file system
// gives them (FILE_ID_INFO), else the older 64-bit index; times and size from the basic and
// standard information, which carry the change time that BY_HANDLE_FILE_INFORMATION lacks.
bool identityOfHandle(HANDLE h, Identity *out, DWORD *error)
{
    // `out` is written only after the last call that can fail, so a false return leaves it as it
    // was.
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
        *error = GetLastError();
        return false;
    }
    if (standard.Directory || (basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        *error = ERROR_DIRECTORY;
        return false;
    }
    FILE_ID_INFO id{};
    // A failure here is no error yet: file systems without the 128-bit id take the older query
    // below.
    if (GetFileInformationByHandleEx(h, FileIdInfo, &id, sizeof id)) {
        std::uint64_t low = 0, high = 0;
        static_assert(sizeof id.FileId.Identifier == 16, "128-bit file id");
        // The id is a plain byte array, copied in two halves. Identities are only compared for
        // equality, so the halves just have to be filled the same way each time.
        memcpy(&low, id.FileId.Identifier, 8);
        memcpy(&high, id.FileId.Identifier + 8, 8);
        out->fileId = low;
        out->fileIdHigh = high;
        out->device = id.VolumeSerialNumber;
    } else {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h, &info)) {
            *error = GetLastError();
            return false;
        }
        // The index comes in two 32-bit parts; widening before the shift keeps the high one. High
        // 1 and low 2 give 4294967298.
        out->fileId = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        out->fileIdHigh = 0;
        out->device = info.dwVolumeSerialNumber;
    }
    out->size = standard.EndOfFile.QuadPart;
    out->modifiedNs = fromTicks(basic.LastWriteTime.QuadPart);
    out->changedNs = fromTicks(basic.ChangeTime.QuadPart);
    return true;
}
} // namespace

FileSystemKind fileSystemKind(const std::string &path)
{
    // The volume's own name for its file system: "NTFS", "ReFS", "FAT", "FAT32", "exFAT"...
    wchar_t root[MAX_PATH + 1] = {};
    wchar_t name[MAX_PATH + 1] = {};
    // GetVolumeInformationW wants the root of a volume, so the path is first cut back to its mount
    // point.
    if (!GetVolumePathNameW(widen(path).c_str(), root, MAX_PATH + 1) ||
        !GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1))
        return FileSystemKind::Unknown;
    if (_wcsicmp(name, L"exFAT") == 0)
        return FileSystemKind::ExFat;
    // The prefix covers FAT and FAT32 alike; "exFAT" does not start with it.
    if (_wcsnicmp(name, L"FAT", 3) == 0)
        return FileSystemKind::Fat;
    return FileSystemKind::Other;
}

std::int64_t nowNs()
{
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    return fromTicks((std::int64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

bool identityOf(const std::string &path, Identity *out)
{
    // Access to the attributes is enough for the identity, and it works even while another program
    // has the file open without sharing reads.
    const HANDLE h = openForReading(path, FILE_READ_ATTRIBUTES);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD error = 0;
    const bool ok = identityOfHandle(h, out, &error);
    CloseHandle(h);
    return ok;
}

FileReader::~FileReader()
{
    close();
}

void FileReader::close()
{
    // INVALID_HANDLE_VALUE never gets into m_handle, since open() stores a handle only after its
    // checks. Null is therefore the one closed state.
    if (m_handle)
        CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
}

bool FileReader::open(const std::string &path)
{
    close();
    const HANDLE h = openForReading(path, GENERIC_READ);
    if (h == INVALID_HANDLE_VALUE) {
        m_error = GetLastError();
        return false;
    }
    // CreateFileW also opens pipes and devices. No system call has failed at this point, so the
    // error code is chosen here.
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        m_error = ERROR_INVALID_FUNCTION;
        return false;
    }
    m_handle = h;
    return true;
}

bool FileReader::identity(Identity *out)
{
    DWORD error = 0;
    if (!identityOfHandle(static_cast<HANDLE>(m_handle), out, &error)) {
        m_error = error;
        return false;
    }
    return true;
}

long long FileReader::read(char *buffer, long long size)
{
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so one call asks for 1 GiB at most. A request for 3 GiB
    // returns no more than 1 GiB, and callers go on until they get 0.
    const DWORD want = size > 0x40000000 ? 0x40000000 : DWORD(size);
    if (!ReadFile(static_cast<HANDLE>(m_handle), buffer, want, &got, nullptr)) {
        m_error = GetLastError();
        return -1;
    }
    return got;
}

std::string FileReader::errorText() const
{
    wchar_t *text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence
    // the cast; LocalFree() has to release it. IGNORE_INSERTS is needed because no arguments are
    // passed for placeholders in the message.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, m_error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    // A code the system has no words for still gives a text, such as "error 1234".
    std::string result = text ? narrow(text) : std::string("error ") + std::to_string(m_error);
    if (text)
        LocalFree(text);
    // System messages end in a line break, which would split the caller's own message.
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r'))
        result.pop_back();
    return result;
}

bool listDirectory(const std::string &dir, std::vector<DirEntry> *entries)
{
    WIN32_FIND_DATAW data{};
    // The basic level leaves out the short 8.3 names, which nothing here uses.
    const HANDLE find = FindFirstFileExW(widen(dir + "\\*").c_str(), FindExInfoBasic, &data,
                                         FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    entries->clear();
    // FindFirstFileExW has already delivered the first entry, so the body runs before
    // FindNextFileW asks for another.
    do {
        const wchar_t *name = data.cFileName;
        if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0)))
            continue;
        const std::string utf8 = narrow(name);
        EntryKind kind = EntryKind::File;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            // Links and junctions to directories are never walked; a link to a file counts as
            // that file when it leads to one.
            Identity ignored;
            // The directory attribute is tested first, so such a link is never opened. For the
            // others identityOf() follows the link and fails when it is broken.
            kind = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
                           !identityOf(dir + "\\" + utf8, &ignored)
                       ? EntryKind::Other
                       : EntryKind::File;
        } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            kind = EntryKind::Directory;
        }
        entries->push_back({utf8, kind});
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return true;
}

} // namespace fileidentity
