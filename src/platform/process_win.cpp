#include "platform/process.h"

#include "platform/winstrings.h"

#include <algorithm>
#include <cwctype>
#include <mutex>

#include <windows.h>

namespace process
{

namespace
{
std::mutex g_ownMutex;
std::vector<std::wstring> &ownVariables()
{
    static std::vector<std::wstring> names;
    return names;
}

// Variable names are compared without regard to case, as Windows does.
std::wstring upper(std::wstring text)
{
    for (wchar_t &c : text)
        c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

std::wstring nameOf(const std::wstring &entry)
{
    // A name may begin with '=' (the hidden "=C:" entries): the separator is the next one.
    const auto equals = entry.find(L'=', 1);
    return upper(entry.substr(0, equals));
}

// The environment block for a program we start: ours without the variables set for this
// process alone, with `extra` in place. Empty when the program can simply inherit ours.
std::wstring childEnvironment(const std::vector<std::string> &extra)
{
    std::vector<std::wstring> left;
    {
        std::lock_guard<std::mutex> lock(g_ownMutex);
        left = ownVariables();
    }
    if (left.empty() && extra.empty())
        return {};
    std::vector<std::wstring> added;
    for (const std::string &entry : extra) {
        added.push_back(winstrings::widen(entry));
        left.push_back(nameOf(added.back()));
    }
    std::vector<std::wstring> entries;
    if (wchar_t *block = GetEnvironmentStringsW()) {
        for (const wchar_t *e = block; *e; e += wcslen(e) + 1) {
            const std::wstring entry(e);
            if (std::find(left.begin(), left.end(), nameOf(entry)) == left.end())
                entries.push_back(entry);
        }
        FreeEnvironmentStringsW(block);
    }
    entries.insert(entries.end(), added.begin(), added.end());
    // CreateProcess wants the block sorted by name, without regard to case.
    std::sort(entries.begin(), entries.end(),
              [](const std::wstring &a, const std::wstring &b) { return nameOf(a) < nameOf(b); });
    std::wstring block;
    for (const std::wstring &entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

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

void surviveBrokenPipes() {}

bool setForThisProcess(const std::string &name, const std::string &value)
{
    const std::wstring wideName = winstrings::widen(name);
    if (GetEnvironmentVariableW(wideName.c_str(), nullptr, 0) != 0 ||
        GetLastError() != ERROR_ENVVAR_NOT_FOUND)
        return false;
    if (!SetEnvironmentVariableW(wideName.c_str(), winstrings::widen(value).c_str()))
        return false;
    std::lock_guard<std::mutex> lock(g_ownMutex);
    ownVariables().push_back(upper(wideName));
    return true;
}

std::int64_t startDetached(const std::string &program, const std::vector<std::string> &arguments,
                           const std::string &workingDir, std::string *error,
                           const std::vector<std::string> &extraEnvironment)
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
    std::wstring environment = childEnvironment(extraEnvironment);
    // No inherited handles and no console of ours: whoever waits on our output (a pipe, a
    // terminal) is not kept waiting by the program we start. The error mode the hardening
    // set is ours alone: the program starts with the system's default.
    DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_DEFAULT_ERROR_MODE;
    if (!environment.empty())
        flags |= CREATE_UNICODE_ENVIRONMENT;
    if (!CreateProcessW(application.c_str(), &commandLine[0], nullptr, nullptr, FALSE, flags,
                        environment.empty() ? nullptr : &environment[0],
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
