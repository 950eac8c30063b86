#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// Per-user data protection for the refresh token. Only the account that sealed a blob can
// unseal it. Windows uses DPAPI in the current user's scope; elsewhere a random per-user key
// kept in the user's data directory (never in the installation, never compiled in).
namespace tokenseal
{

// Returns the sealed bytes, or nothing with *error set when sealing is impossible.
std::optional<QByteArray> seal(const QByteArray &plain, QString *error);

// Returns the plain bytes, or nothing when the blob was not sealed by this account.
std::optional<QByteArray> unseal(const QByteArray &sealed);

} // namespace tokenseal
