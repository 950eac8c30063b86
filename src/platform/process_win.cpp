#include "platform/process.h"

#include "platform/winstrings.h"

#include <windows.h>

namespace process
{

namespace
{
// One argument quoted so that the C runtime's parser (CommandLineToArgvW's rules) gives it
// back unchanged: backslashes double only before a quote or the closing quote.
void appendQuoted(std::wstring &line, const std::wstring &argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}
} // namespace

std::int64_t startDetached(const std::string &program, const std::vector<std::string> &arguments,
                           const std::string &workingDir, std::string *error)
{
    const std::wstring application = winstrings::widenPath(program);
    std::wstring commandLine;
    appendQuoted(commandLine, application);
    for (const std::string &a : arguments) {
        commandLine += L' ';
        appendQuoted(commandLine, winstrings::widen(a));
    }
    const std::wstring dir = winstrings::widenPath(workingDir);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No inherited handles and no console of ours: whoever waits on our output (a pipe, a
    // terminal) is not kept waiting by the program we start.
    if (!CreateProcessW(application.c_str(), &commandLine[0], nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr,
                        dir.empty() ? nullptr : dir.c_str(), &startup, &info)) {
        *error = winstrings::systemError(GetLastError());
        return 0;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return info.dwProcessId;
}

std::string executablePath()
{
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, &buffer[0], static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return winstrings::narrow(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

std::string directoryOf(const std::string &path)
{
    const auto separator = path.find_last_of("/\\");
    if (separator == std::string::npos)
        return ".";
    return separator == 0 || (separator == 2 && path[1] == ':') ? path.substr(0, separator + 1)
                                                                : path.substr(0, separator);
}

} // namespace process
