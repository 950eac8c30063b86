#pragma once

#include <QString>
#include <QStringList>
#include <optional>

// refresh.dat: line 1 the sealed refresh token in Base64, line 2 the user name. Readers accept
// CR LF, LF or CR and ignore any further line; a plain line 1 (written by older launchers) is
// still accepted as the token itself.
namespace tokenfile
{

inline const char kFileName[] = "refresh.dat";

// The file's path inside an installation directory (the working directory by default).
QString path(const QString &dir = QStringLiteral("."));

bool exists(const QString &file = path());

// Splits text at CR LF, LF or lone CR; a trailing line end opens no empty line.
QStringList splitLines(const QString &text);

// The file's lines decoded from the system code page, or nothing with *error set.
std::optional<QStringList> readLines(const QString &file, QString *error);

// Line 1 unsealed, or taken as it stands when it is not sealed at all (an older launcher's
// plain token). Empty when it is sealed but does not open here.
QString tokenFromLine(const QString &line1);

// The stored refresh token, or nothing with *error set: a missing or unreadable file, or a
// sealed token that does not open here (its key unreadable, or sealed for another account).
// Such a file is left as it is.
std::optional<QString> readToken(const QString &file, QString *error);

// Replaces the file atomically (temporary file and rename, owner-only where the system has
// modes). On failure the previous file is left as it was.
bool write(const QString &file, const QString &refreshToken, const QString &username,
           QString *error);

// Removes the file; a file that is already gone counts as removed.
bool remove(const QString &file, QString *error = nullptr);

} // namespace tokenfile
