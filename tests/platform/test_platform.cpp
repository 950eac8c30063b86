// The platform layer and Updater.exe, on the system they were built for: natively on Linux,
// and for Windows under Wine (or on a Windows machine). One set of cases for both; where the
// systems differ by design, a case states what each must do.

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "check.h"
#include "support.h"

#include "platform/fileidentity.h"
#include "platform/fileops.h"
#include "platform/loopback.h"
#include "platform/process.h"
#include "platform/processwait.h"
#include "platform/tokenseal.h"
#include "selfupdate/selfupdate.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

using namespace support;

namespace
{

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// The sealing key on POSIX lives in the user's data directory: the tests use their own.
struct SealingKeyHome {
    SealingKeyHome() { setEnv("XDG_DATA_HOME", str(dir.path())); }
    ~SealingKeyHome() { unsetEnv("XDG_DATA_HOME"); }
    TempDir dir;
};

tokenseal::Bytes bytes(const std::string &s)
{
    return tokenseal::Bytes(s.begin(), s.end());
}

void sealRoundTrip(const tokenseal::Bytes &plain)
{
    SealingKeyHome home;
    std::string error;
    const auto sealed = tokenseal::seal(plain, &error);
    CHECK_MSG(sealed.has_value(), error);
    std::string head;
    for (std::size_t i = 0; i < sealed->size() && i < 24; ++i)
        head += std::to_string((*sealed)[i]) + " ";
    CHECK_MSG(tokenseal::looksSealed(*sealed), head);
    CHECK(*sealed != plain);
    tokenseal::UnsealError why{};
    const auto back = tokenseal::unseal(*sealed, &why);
    CHECK_MSG(back.has_value(), why.detail);
    CHECK(*back == plain);
}

} // namespace

// ---- sealing -------------------------------------------------------------------------------

TEST_CASE("seal", "a refresh token seals and unseals")
{
    sealRoundTrip(bytes("def50200a1b2c3-refresh-token"));
}

TEST_CASE("seal", "an empty payload seals and unseals")
{
    if (check::underWine())
        check::skip("Wine's CryptProtectData refuses empty data (error 13); Windows seals it");
    sealRoundTrip({});
}

TEST_CASE("seal", "a 64 KiB payload seals and unseals")
{
    tokenseal::Bytes large(64 * 1024);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<unsigned char>(i * 131 + 7);
    sealRoundTrip(large);
}

TEST_CASE("seal", "a damaged blob is refused, a foreign one is not taken for sealed")
{
    SealingKeyHome home;
    std::string error;
    // Long enough that the encrypted part spans the blob's last few hundred bytes, whatever
    // header and signature the system puts around it.
    const auto sealed = tokenseal::seal(tokenseal::Bytes(200, 'r'), &error);
    CHECK_MSG(sealed.has_value(), error);
    for (const std::size_t at : {sealed->size() - 100, sealed->size() - 1}) {
        tokenseal::Bytes damaged = *sealed;
        damaged[at] ^= 0x40;
        tokenseal::UnsealError why{};
        CHECK_MSG(!tokenseal::unseal(damaged, &why).has_value(),
                  "byte " + std::to_string(at) + " of " + std::to_string(sealed->size()));
        CHECK_EQ(why.failure, tokenseal::Failure::Refused);
    }
    tokenseal::Bytes cut(sealed->begin(), sealed->end() - 1);
    CHECK(!tokenseal::unseal(cut).has_value());

    tokenseal::UnsealError why{};
    CHECK(!tokenseal::looksSealed(bytes("def50200a1b2c3-refresh-token")));
    CHECK(!tokenseal::unseal(bytes("def50200a1b2c3-refresh-token"), &why).has_value());
    CHECK_EQ(why.failure, tokenseal::Failure::NotSealed);
}

TEST_CASE("seal", "a blob opens only for the account that sealed it")
{
    if (kWindows)
        check::skip(check::underWine()
                        ? "Wine's DPAPI is not tied to an account; needs a real Windows machine "
                          "with a second account"
                        : "needs a second account; run by hand");
    SealingKeyHome home;
    std::string error;
    const auto sealed = tokenseal::seal(bytes("secret"), &error);
    CHECK_MSG(sealed.has_value(), error);
    // Another account on POSIX: another data directory, so another key.
    SealingKeyHome other;
    CHECK(tokenseal::seal(bytes("theirs"), &error).has_value());
    tokenseal::UnsealError why{};
    CHECK(!tokenseal::unseal(*sealed, &why).has_value());
    CHECK_EQ(why.failure, tokenseal::Failure::Refused);
}

// ---- loopback listener (port 1436) ---------------------------------------------------------

namespace
{
constexpr std::uint16_t kPort = 1436;

struct Listener {
    Listener() : socket(loopback::listenOn(kPort, &error)) {}
    ~Listener() { loopback::close(socket); }
    std::string error;
    loopback::Socket socket;
};
} // namespace

TEST_CASE("loopback", "the port is ours alone while we listen, and ours again at once after")
{
    {
        Listener first;
        CHECK_MSG(first.socket != loopback::kNoSocket, first.error);
        std::string error;
        const loopback::Socket second = loopback::listenOn(kPort, &error);
        CHECK(second == loopback::kNoSocket);
        CHECK(!error.empty());
        loopback::close(second);

        // A served connection that we close first leaves the port in TIME_WAIT.
        const std::intptr_t client = connectLoopback(kPort);
        CHECK(client != -1);
        std::string peer;
        const loopback::Socket served = loopback::accept(first.socket, &peer);
        CHECK(served != loopback::kNoSocket);
        CHECK_MSG(peer.rfind("('127.0.0.1', ", 0) == 0, peer);
        CHECK(loopback::sendAll(served, "HTTP/1.1 200 OK\r\n\r\n", 19));
        char buffer[64];
        CHECK_EQ(loopback::receive(client, buffer, sizeof buffer), 19L);
        loopback::close(served);
        loopback::close(client);
    }
    Listener again;
    CHECK_MSG(again.socket != loopback::kNoSocket, again.error);
}

TEST_CASE("loopback", "a waker on another thread ends the listener's wait")
{
    Listener listener;
    CHECK_MSG(listener.socket != loopback::kNoSocket, listener.error);
    loopback::Waker waker;
    CHECK(waker.handle() != loopback::kNoSocket);
    std::vector<bool> ready;

    std::atomic<bool> woken{false};
    std::thread other([&] {
        sleepMs(150);
        woken = true;
        waker.wake();
    });
    const bool readable = loopback::poll({listener.socket}, waker, &ready);
    other.join();
    CHECK(!readable);
    CHECK(woken.load());

    // Drained, the waker no longer ends a wait; a waiting connection does.
    waker.drain();
    const std::intptr_t client = connectLoopback(kPort);
    CHECK(client != -1);
    CHECK(loopback::poll({listener.socket}, waker, &ready));
    CHECK(ready.size() == 1 && ready[0]);
    std::string peer;
    const loopback::Socket served = loopback::accept(listener.socket, &peer);
    CHECK(served != loopback::kNoSocket);
    CHECK(loopback::sendAll(client, "GET /callback?code=abc HTTP/1.1\r\n", 33));
    CHECK(loopback::poll({served}, waker, &ready));
    char buffer[64];
    CHECK_EQ(loopback::receive(served, buffer, sizeof buffer), 33L);
    loopback::close(client);
    CHECK(loopback::poll({served}, waker, &ready));
    CHECK_EQ(loopback::receive(served, buffer, sizeof buffer), 0L);
    loopback::close(served);
}

// ---- files ---------------------------------------------------------------------------------

TEST_CASE("files", "a replace puts the new file over the old in one step")
{
    TempDir dir;
    writeFile(dir / "new.tmp", "new build");
    writeFile(dir / "target.exe", "old build");
    std::string error;
    CHECK_MSG(fileops::replaceFile(str(dir / "new.tmp"), str(dir / "target.exe"), &error), error);
    CHECK_EQ(readFile(dir / "target.exe"), std::string("new build"));
    CHECK(!std::filesystem::exists(dir / "new.tmp"));
    CHECK(fileops::entryAt(str(dir / "target.exe")) == fileops::Entry::File);
    CHECK(fileops::entryAt(str(dir.path())) == fileops::Entry::Directory);
    CHECK(fileops::entryAt(str(dir / "new.tmp")) == fileops::Entry::None);
    CHECK_EQ(fileops::readHead(str(dir / "target.exe"), 3), std::string("new"));
}

TEST_CASE("files", "a sync to the disk keeps the content, and names why a missing file fails")
{
    TempDir dir;
    writeFile(dir / "state.new", "new state");
    std::string error;
    CHECK_MSG(fileops::syncToDisk(str(dir / "state.new"), &error), error);
    CHECK_EQ(readFile(dir / "state.new"), std::string("new state"));
    CHECK(!fileops::syncToDisk(str(dir / "missing.new"), &error));
    CHECK(!error.empty());
}

TEST_CASE("files", "a file held open: Windows refuses the replace until it is released")
{
    TempDir dir;
    writeFile(dir / "new.tmp", "new build");
    writeFile(dir / "target.exe", "old build");
    HeldOpen held(dir / "target.exe");
    CHECK(held.ok());
    std::string error;
    bool heldOpen = true;
    const bool replaced =
        fileops::tryReplaceFile(str(dir / "new.tmp"), str(dir / "target.exe"), &error, &heldOpen);
    CHECK_EQ(heldOpen, kWindows); // the refusal is one that may pass by itself
    if (kWindows) {
        CHECK(!replaced);
        CHECK(!error.empty());
        CHECK_EQ(readFile(dir / "target.exe"), std::string("old build"));
        held.release();
        CHECK_MSG(fileops::replaceFile(str(dir / "new.tmp"), str(dir / "target.exe"), &error),
                  error);
    } else {
        CHECK_MSG(replaced, error); // POSIX renames over an open file; the reader keeps the old
    }
    CHECK_EQ(readFile(dir / "target.exe"), std::string("new build"));
}

TEST_CASE("files", "a refusal no other program causes is not taken for a held file")
{
    // Windows refuses a directory in the target's place and a read-only target with the same
    // access denial as a file another program holds open; only the latter passes by itself.
    TempDir dir;
    writeFile(dir / "new.tmp", "new build");
    fs::create_directory(dir / "target.pak");
    std::string error;
    bool heldOpen = true;
    CHECK(
        !fileops::tryReplaceFile(str(dir / "new.tmp"), str(dir / "target.pak"), &error, &heldOpen));
    CHECK(!heldOpen);
    CHECK(!error.empty());

    writeFile(dir / "readonly.pak", "old build");
    fs::permissions(dir / "readonly.pak",
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    heldOpen = true;
    // POSIX renames over it, as may Wine run by root; Windows refuses, and at once.
    fileops::tryReplaceFile(str(dir / "new.tmp"), str(dir / "readonly.pak"), &error, &heldOpen);
    CHECK(!heldOpen);
}

TEST_CASE("files", "paths longer than 260 characters work in every call")
{
    TempDir dir;
    // Five levels of 60 characters: far beyond MAX_PATH, as a game's deep data folders get.
    // Windows stops every call without the \\?\ form there; Wine has no such limit, so under
    // Wine this shows only that the long form is taken, and the limit needs a real Windows.
    std::vector<fs::path> levels{dir / std::string(60, 'd')};
    for (int i = 1; i < 5; ++i)
        levels.push_back(levels.back() / (std::string(59, 'd') + std::to_string(i)));
    const fs::path &deep = levels.back();
    std::error_code ec;
    for (const fs::path &level : levels)
        CHECK(fs::create_directory(anyLength(level), ec));
    CHECK(str(deep).size() > 300);
    writeFile(anyLength(deep / "new.tmp"), "new build");
    writeFile(anyLength(deep / "target.pak"), "old build");

    CHECK(fileops::entryAt(str(deep)) == fileops::Entry::Directory);
    CHECK(fileops::entryAt(str(deep / "target.pak")) == fileops::Entry::File);
    std::string error;
    CHECK_MSG(fileops::replaceFile(str(deep / "new.tmp"), str(deep / "target.pak"), &error), error);
    CHECK(fileops::entryAt(str(deep / "new.tmp")) == fileops::Entry::None);
    CHECK_EQ(fileops::readHead(str(deep / "target.pak"), 9), std::string("new build"));
    CHECK_MSG(fileops::setModifiedTime(str(deep / "target.pak"), 1500000000000000000LL, &error),
              error);
    CHECK(fileops::freeBytes(str(deep)) > 0);

    // The standard library's own clean-up cannot reach that deep on Windows: level by level.
    fs::remove(anyLength(deep / "target.pak"), ec);
    for (auto level = levels.rbegin(); level != levels.rend(); ++level)
        fs::remove(anyLength(*level), ec);
}

TEST_CASE("files", "a link is told apart without being followed")
{
    TempDir dir;
    writeFile(dir / "outside.txt", "x");
    std::error_code ec;
    std::filesystem::create_symlink(dir / "outside.txt", dir / "link.dat", ec);
    if (kWindows && (ec || !std::filesystem::is_symlink(dir / "link.dat", ec)))
        check::skip(check::underWine() ? "Wine creates no symbolic links; needs a real Windows "
                                         "machine"
                                       : "this account may not create symbolic links");
    CHECK_MSG(!ec, ec.message());
    CHECK(fileops::entryAt(str(dir / "link.dat")) == fileops::Entry::Link);
    std::filesystem::create_directory_symlink(dir.path(), dir / "dirlink", ec);
    CHECK(fileops::entryAt(str(dir / "dirlink")) == fileops::Entry::Link);
}

TEST_CASE("files", "the kind of file system is told; the cached digests are trusted off FAT")
{
    TempDir dir;
    // Wherever the tests run (ext4, tmpfs, NTFS, Wine's drives), the temporary folder keeps a
    // change time of its own.
    const fileidentity::FileSystemKind kind = fileidentity::fileSystemKind(str(dir.path()));
    CHECK(kind == fileidentity::FileSystemKind::Other);
    CHECK(fileidentity::identityTellsChanges(kind));
    CHECK(!fileidentity::identityTellsChanges(fileidentity::FileSystemKind::Fat));
    CHECK(!fileidentity::identityTellsChanges(fileidentity::FileSystemKind::ExFat));
    CHECK(!fileidentity::identityTellsChanges(fileidentity::FileSystemKind::Unknown));
    if (!kWindows)
        CHECK(fileidentity::fileSystemKind(str(dir / "no such folder")) ==
              fileidentity::FileSystemKind::Unknown);
}

TEST_CASE("files", "a FAT volume is told as FAT")
{
#ifdef __linux__
    // A real volume only where it is cheap: root, mkfs.vfat and loop devices at hand.
    if (::geteuid() != 0 || std::system("command -v mkfs.vfat >/dev/null 2>&1") != 0)
        check::skip("needs root and mkfs.vfat (dosfstools) for a loop-mounted FAT image");
    TempDir dir;
    const std::string image = str(dir / "fat.img"), mount = str(dir / "mnt");
    std::filesystem::create_directory(dir / "mnt");
    const std::string make = "truncate -s 8M '" + image + "' && mkfs.vfat '" + image +
                             "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + mount +
                             "' 2>/dev/null";
    if (std::system(make.c_str()) != 0)
        check::skip("no loop mount of a FAT image here");
    const fileidentity::FileSystemKind kind = fileidentity::fileSystemKind(mount);
    std::system(("umount '" + mount + "'").c_str());
    CHECK(kind == fileidentity::FileSystemKind::Fat);
#else
    check::skip("a FAT volume needs a real Windows machine with one attached");
#endif
}

// ---- processes -----------------------------------------------------------------------------

TEST_CASE("process", "waiting on a process by id; an unknown id counts as ended")
{
    const std::int64_t pid = startSleeper(700);
    CHECK(pid > 0);
    CHECK(!processwait::waitForExit(pid, 100)); // still running after its bound
    CHECK(processwait::waitForExit(pid, 20000));
    CHECK(processwait::waitForExit(pid, 0)); // gone now
    CHECK(processwait::waitForExit(2147483645, 5000));
    CHECK(!processwait::waitForExit(0, 100));
    CHECK(!processwait::waitForExit(-1, 100));
}

TEST_CASE("process", "a detached start in a folder with blanks and accents keeps its arguments")
{
    TempDir dir;
    const auto log = dir / "log.txt";
    setEnv("TAVROLUNE_STANDIN_LOG", str(log));
    std::string error;
    const std::vector<std::string> args{"args",          "two words",     "",
                                        "quote\"inside", "back\\slash\\", "\xc3\xa9t\xc3\xa9"};
    const std::int64_t pid = process::startDetached(standIn(), args, str(dir.path()), &error);
    CHECK_MSG(pid > 0, error);
    CHECK(waitGone(pid, 20000));
    CHECK_EQ(readFile(log),
             std::string("[two words][][quote\"inside][back\\slash\\][\xc3\xa9t\xc3\xa9]\n"));

    // The working directory is the one given.
    std::filesystem::copy_file(standIn(), dir / "TavroluneLauncher.exe");
    std::ofstream(dir / "TavroluneLauncher.exe", std::ios::binary | std::ios::app) << "old";
    writeFile(log, "");
    const std::int64_t second =
        process::startDetached(str(dir / "TavroluneLauncher.exe"), {}, str(dir.path()), &error);
    CHECK_MSG(second > 0, error);
    CHECK(waitGone(second, 20000));
    CHECK_EQ(readFile(log), "old|" + str(dir.path()) + "\n");

    CHECK(process::startDetached(str(dir / "missing.exe"), {}, str(dir.path()), &error) == 0);
    CHECK(!error.empty());
    unsetEnv("TAVROLUNE_STANDIN_LOG");
}

TEST_CASE("process", "a started program gets the environment we were given, and what we add")
{
    TempDir dir;
    const auto log = dir / "log.txt";
    setEnv("TAVROLUNE_STANDIN_LOG", str(log));
    setEnv("TAVROLUNE_GIVEN", "given");
    unsetEnv("TAVROLUNE_OURS");
    // Ours alone: set here, left out for the program. A value we were given stays as it is.
    CHECK(process::setForThisProcess("TAVROLUNE_OURS", "ours"));
    CHECK(!process::setForThisProcess("TAVROLUNE_GIVEN", "ours"));
    std::string error;
    const std::int64_t pid = process::startDetached(
        standIn(), {"env", "TAVROLUNE_GIVEN", "TAVROLUNE_OURS", "TAVROLUNE_ADDED"}, str(dir.path()),
        &error, {"TAVROLUNE_ADDED=a value with blanks = and more"});
    CHECK_MSG(pid > 0, error);
    CHECK(waitGone(pid, 20000));
    CHECK_EQ(readFile(log), std::string("[TAVROLUNE_GIVEN=given][TAVROLUNE_OURS unset]"
                                        "[TAVROLUNE_ADDED=a value with blanks = and more]\n"));

    // An added variable takes the place of one of the same name.
    writeFile(log, "");
    const std::int64_t second =
        process::startDetached(standIn(), {"env", "TAVROLUNE_GIVEN"}, str(dir.path()), &error,
                               {"TAVROLUNE_GIVEN=replaced"});
    CHECK_MSG(second > 0, error);
    CHECK(waitGone(second, 20000));
    CHECK_EQ(readFile(log), std::string("[TAVROLUNE_GIVEN=replaced]\n"));
    unsetEnv("TAVROLUNE_GIVEN");
    unsetEnv("TAVROLUNE_STANDIN_LOG");
}

TEST_CASE("process", "secrets are kept out of crash dumps")
{
    TempDir dir;
    const Run run = runProgram(standIn(), {"hardening"}, dir.path(), 20000);
    CHECK_MSG(run.status == 0, "status " + std::to_string(run.status) + ": " + run.output);
}
