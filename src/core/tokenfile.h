#pragma once

#include <QString>
#include <QStringList>

#include "core/result.h"

// refresh.dat: line 1 the sealed refresh token in Base64, line 2 the user name. Readers accept
// CR LF, LF or CR and ignore any further line; a plain line 1 (written by older launchers) is
// still accepted as the token itself.
namespace tokenfile
{

inline const char kFileName[] = "refresh.dat";

// The file's path inside an installation directory (the working directory by default).
QString path(const QString &dir = QStringLiteral("."));

// Whether a plain file stands there. A link is never the token file, wherever it points:
// it is neither read nor written nor deleted, only reported (TokenFileIsLink).
bool exists(const QString &file = path());
bool isLink(const QString &file = path());

// Splits text at CR LF, LF or lone CR; a trailing line end opens no empty line.
QStringList splitLines(const QString &text);

// The file's lines decoded from the system code page (TokenUnreadable when it cannot be read).
Result<QStringList> readLines(const QString &file);

// Line 1 unsealed, or taken as it stands when it is not sealed at all (an older launcher's
// plain token). Empty when it is sealed but does not open here.
QString tokenFromLine(const QString &line1);

// The stored refresh token: TokenUnreadable for a missing or unreadable file, TokenEmpty when
// line 1 is empty, TokenKeyUnreadable or TokenSealedElsewhere when it is sealed but does not
// open here (its key unreadable, or sealed for another account). Such a file is left as it is.
Result<QString> readToken(const QString &file);

// Replaces the file atomically (temporary file and rename, owner-only where the system has
// modes): SealFailed or TokenUnwritable on failure, and then the previous file is left as it
// was.
Status write(const QString &file, const QString &refreshToken, const QString &username);

// Removes the file; a file that is already gone counts as removed (TokenUndeletable).
Status remove(const QString &file);

} // namespace tokenfile
