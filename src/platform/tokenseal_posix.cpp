#include "platform/tokenseal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

// AES-256-GCM under a random key private to the user account. Blob layout:
//   "TS1" | 12-byte nonce | ciphertext | 16-byte tag
// The key file is $XDG_DATA_HOME/Tavrolune/token.key (default ~/.local/share), mode 0600.

namespace
{

using tokenseal::Bytes;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr unsigned char kMagic[] = {'T', 'S', '1'};
constexpr std::size_t kMagicSize = sizeof kMagic;

std::string homeDir()
{
    if (const char *home = std::getenv("HOME"); home && *home)
        return home;
    const passwd *entry = ::getpwuid(::getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "/";
}

std::string keyDir()
{
    // A relative XDG_DATA_HOME is invalid and ignored: it would put the key beside the token,
    // inside the installation.
    const char *data = std::getenv("XDG_DATA_HOME");
    const std::string base = data && data[0] == '/' ? data : homeDir() + "/.local/share";
    return base + "/Tavrolune";
}

std::string keyPath()
{
    return keyDir() + "/token.key";
}

// What reading the key found.
enum class KeyState { Read, Missing, Damaged, Unreadable };

struct KeyRead {
    KeyState state;
    Bytes key;
    std::string reason; // the system's words when unreadable
};

KeyRead readKey(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {
            errno == ENOENT ? KeyState::Missing : KeyState::Unreadable, {}, std::strerror(errno)};
    Bytes key(kKeySize + 1);
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return {KeyState::Unreadable, {}, std::strerror(err)};
        }
        if (n == 0 || (got += static_cast<std::size_t>(n)) == key.size())
            break;
    }
    ::close(fd);
    if (got != kKeySize)
        return {KeyState::Damaged, {}, {}};
    key.resize(kKeySize);
    return {KeyState::Read, key, {}};
}

std::string unreadableKey(const std::string &path, const std::string &reason)
{
    return "The sign-in key " + path + " exists but cannot be read (" + reason +
           "). It was left as it is, and so was your sign-in: give your account read access to "
           "that file, then try again.";
}

bool makeDirs(const std::string &dir)
{
    // mkdir -p, each level 0700 when we create it.
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
        const std::string level = dir.substr(0, slash);
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
        if (slash == std::string::npos)
            break;
    }
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeAll(int fd, const Bytes &data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<Bytes> readOrCreateKey(std::string *error)
{
    const std::string path = keyPath();
    KeyRead found = readKey(path);
    if (found.state == KeyState::Read)
        return found.key;
    if (found.state == KeyState::Unreadable) {
        *error = unreadableKey(path, found.reason);
        return std::nullopt;
    }
    const std::string dir = keyDir();
    if (!makeDirs(dir)) {
        *error = "Could not create the folder " + dir + " for the sign-in key.";
        return std::nullopt;
    }
    ::chmod(dir.c_str(), 0700);
    Bytes key(kKeySize);
    if (RAND_bytes(key.data(), static_cast<int>(kKeySize)) != 1) {
        *error = "The system could not supply random bytes for the sign-in key.";
        return std::nullopt;
    }
    // Written in full to a private temporary file, then linked into place: a key file is
    // never seen half-written, and of two launchers starting at once the first key wins and
    // the other reads it back. A damaged key (wrong size) can unseal nothing and is replaced;
    // one that cannot be read is never touched, since the tokens sealed under it would be lost.
    std::string temp = dir + "/token.key.XXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        *error = "Could not write the sign-in key " + path + ".";
        return std::nullopt;
    }
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, key) && ::fsync(fd) == 0;
    ::close(fd);
    struct TempRemover {
        const std::string &name;
        ~TempRemover() { ::unlink(name.c_str()); }
    } remover{temp};
    if (!written) {
        *error = "Could not write the sign-in key " + path + ".";
        return std::nullopt;
    }
    if (::link(temp.c_str(), path.c_str()) == 0)
        return key;
    if (errno == EEXIST) {
        found = readKey(path);
        if (found.state == KeyState::Read)
            return found.key;
        if (found.state == KeyState::Unreadable) {
            *error = unreadableKey(path, found.reason);
            return std::nullopt;
        }
        if (::rename(temp.c_str(), path.c_str()) == 0)
            return key;
    }
    *error = "Could not store the sign-in key " + path + ".";
    return std::nullopt;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

} // namespace

namespace tokenseal
{

bool looksSealed(const Bytes &blob)
{
    return blob.size() >= kMagicSize + kNonceSize + kTagSize &&
           std::equal(kMagic, kMagic + kMagicSize, blob.begin());
}

std::optional<Bytes> seal(const Bytes &plain, std::string *error)
{
    const auto key = readOrCreateKey(error);
    if (!key)
        return std::nullopt;
    Bytes out(kMagic, kMagic + kMagicSize);
    out.resize(kMagicSize + kNonceSize + plain.size() + kTagSize);
    unsigned char *nonce = out.data() + kMagicSize;
    unsigned char *body = nonce + kNonceSize;
    unsigned char *tag = body + plain.size();
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
        *error = "The system could not supply random bytes.";
        return std::nullopt;
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0;
    // GCM is a stream mode: the ciphertext is exactly as long as the plain text, and the
    // final step writes nothing.
    const bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) &&
        EVP_EncryptUpdate(ctx.get(), body, &len, plain.data(), static_cast<int>(plain.size())) &&
        std::size_t(len) == plain.size() && EVP_EncryptFinal_ex(ctx.get(), body + len, &len) &&
        len == 0 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag);
    if (!ok) {
        *error = "The token could not be sealed.";
        return std::nullopt;
    }
    return out;
}

std::optional<Bytes> unseal(const Bytes &sealed, UnsealError *why)
{
    auto fail = [why](Failure failure, std::string detail = {}) -> std::optional<Bytes> {
        if (why)
            *why = {failure, std::move(detail)};
        return std::nullopt;
    };
    if (!looksSealed(sealed))
        return fail(Failure::NotSealed);
    const std::string path = keyPath();
    const KeyRead found = readKey(path);
    if (found.state == KeyState::Unreadable)
        return fail(Failure::KeyUnreadable, unreadableKey(path, found.reason));
    if (found.state == KeyState::Missing)
        return fail(Failure::KeyUnreadable, "The sign-in key " + path + " is missing.");
    if (found.state != KeyState::Read)
        return fail(Failure::Refused);
    const unsigned char *nonce = sealed.data() + kMagicSize;
    const unsigned char *body = nonce + kNonceSize;
    const std::size_t bodySize = sealed.size() - kMagicSize - kNonceSize - kTagSize;
    Bytes tag(body + bodySize, body + bodySize + kTagSize);
    Bytes out(bodySize + 1); // one spare byte: a zero-length buffer has no data() to write to
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int len = 0, last = 0;
    const bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, found.key.data(), nonce) &&
        EVP_DecryptUpdate(ctx.get(), out.data(), &len, body, static_cast<int>(bodySize)) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                            tag.data()) &&
        EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &last) > 0;
    if (!ok)
        return fail(Failure::Refused);
    out.resize(static_cast<std::size_t>(len) + static_cast<std::size_t>(last));
    return out;
}

} // namespace tokenseal
