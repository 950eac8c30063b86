#include "support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "platform/loopback.h"
#include "platform/process.h"
#include "platform/processwait.h"

#ifdef _WIN32
#include "platform/winstrings.h"
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h, which it would otherwise replace with the old winsock.h
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace support
{

std::string str(const fs::path &path)
{
#ifdef _WIN32
    return path.u8string();
#else
    return path.string();
#endif
}

fs::path pathOf(const std::string &text)
{
#ifdef _WIN32
    return fs::u8path(text);
#else
    return fs::path(text);
#endif
}

TempDir::TempDir()
{
    static std::atomic<int> counter{0};
    std::random_device random;
    const std::string name = "Tavrolune Spiele \xc3\xa9\xc3\xbc " + std::to_string(random()) + "-" +
                             std::to_string(counter++);
    m_path = fs::temp_directory_path() / pathOf(name);
    fs::create_directories(m_path);
}

TempDir::~TempDir()
{
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

fs::path anyLength(const fs::path &path)
{
#ifdef _WIN32
    std::wstring full = fs::absolute(path).wstring();
    for (wchar_t &c : full)
        if (c == L'/')
            c = L'\\';
    return fs::path(L"\\\\?\\" + full);
#else
    return path;
#endif
}

void writeFile(const fs::path &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path binDir()
{
    return pathOf(process::directoryOf(process::executablePath()));
}

std::string standIn()
{
    return str(binDir() / "tavrolune_standin.exe");
}

void setEnv(const std::string &name, const std::string &value)
{
#ifdef _WIN32
    SetEnvironmentVariableW(winstrings::widen(name).c_str(), winstrings::widen(value).c_str());
    _wputenv_s(winstrings::widen(name).c_str(), winstrings::widen(value).c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unsetEnv(const std::string &name)
{
#ifdef _WIN32
    SetEnvironmentVariableW(winstrings::widen(name).c_str(), nullptr);
    _wputenv_s(winstrings::widen(name).c_str(), L"");
#else
    ::unsetenv(name.c_str());
#endif
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Run runProgram(const fs::path &program, const std::vector<std::string> &arguments,
               const fs::path &workingDir, int limitMs)
{
    Run run;
    const fs::path outputFile =
        fs::temp_directory_path() /
        ("tavrolune-run-" + std::to_string(std::random_device{}()) + ".txt");
    const auto start = std::chrono::steady_clock::now();
#ifdef _WIN32
    std::wstring line = L"\"" + program.wstring() + L"\"";
    for (const std::string &a : arguments) {
        // The tests pass no argument that holds a quote or ends in a backslash.
        line += L" \"" + winstrings::widen(a) + L"\"";
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE out = CreateFileW(outputFile.wstring().c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    startup.hStdInput = nullptr;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(program.wstring().c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                       workingDir.wstring().c_str(), &startup, &info)) {
        if (WaitForSingleObject(info.hProcess, static_cast<DWORD>(limitMs)) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(info.hProcess, &code);
            run.status = static_cast<int>(code);
        } else {
            TerminateProcess(info.hProcess, 1);
            WaitForSingleObject(info.hProcess, INFINITE);
        }
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
    CloseHandle(out);
#else
    std::vector<std::string> all{program.string()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    argv.reserve(all.size() + 1);
    for (std::string &a : all)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    // posix_spawn has no portable working-directory action: a shell would change the quoting,
    // so the directory is changed around the call (the tests run one program at a time).
    const fs::path before = fs::current_path();
    fs::current_path(workingDir);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    fs::current_path(before);
    if (spawned == 0) {
        int status = 0;
        for (;;) {
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            if (done == pid) {
                run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(limitMs)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            sleepMs(10);
        }
    }
#endif
    run.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    run.output = readFile(outputFile);
    std::error_code ec;
    fs::remove(outputFile, ec);
    return run;
}

std::int64_t startSleeper(int ms, const fs::path &program)
{
    std::string error;
    const std::string exe = program.empty() ? standIn() : str(program);
    return process::startDetached(exe, {"sleep", std::to_string(ms)}, str(binDir()), &error);
}

bool waitGone(std::int64_t pid, int limitMs)
{
    return processwait::waitForExit(pid, limitMs);
}

std::intptr_t connectLoopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
#ifdef _WIN32
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return -1;
    if (::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::closesocket(s);
        return -1;
    }
    return static_cast<std::intptr_t>(s);
#else
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    if (::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
#endif
}

HeldOpen::HeldOpen(const fs::path &path)
{
#ifdef _WIN32
    const HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    m_handle = h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(h);
#else
    m_handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
#endif
}

HeldOpen::~HeldOpen()
{
    release();
}

bool HeldOpen::ok() const
{
    return m_handle != -1;
}

void HeldOpen::release()
{
    if (m_handle == -1)
        return;
#ifdef _WIN32
    CloseHandle(reinterpret_cast<HANDLE>(m_handle));
#else
    ::close(static_cast<int>(m_handle));
#endif
    m_handle = -1;
}

} // namespace support
