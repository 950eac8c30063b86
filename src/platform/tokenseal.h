#pragma once

#include <optional>
#include <string>
#include <vector>

// Per-user data protection for the refresh token. Only the account that sealed a blob can
// unseal it. Windows uses DPAPI in the current user's scope; elsewhere a random per-user key
// kept in the user's data directory (never in the installation, never compiled in).
namespace tokenseal
{

using Bytes = std::vector<unsigned char>;

// Whether `blob` begins with the header every sealed blob of this platform carries. Such a
// blob is never a token itself, whether or not it can be unsealed here.
bool looksSealed(const Bytes &blob);

// Returns the sealed bytes, or nothing with *error set when sealing is impossible. An
// existing key that cannot be read is never replaced: that would lose every token sealed
// under it.
std::optional<Bytes> seal(const Bytes &plain, std::string *error);

// Why a blob did not unseal.
enum class Failure {
    NotSealed,     // it lacks the header: not ours at all
    KeyUnreadable, // the key exists (or should) but cannot be read here
    Refused,       // sealed by another account or key, or damaged
};

struct UnsealError {
    Failure failure;
    std::string detail; // the key's path and the system's words, where there are any
};

// Returns the plain bytes, or nothing with *why set.
std::optional<Bytes> unseal(const Bytes &sealed, UnsealError *why = nullptr);

} // namespace tokenseal
