#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

#include "core/result.h"

#include "platform/fileops.h"
#include "platform/loopback.h"
#include "platform/process.h"
#include "platform/tokenseal.h"

// The platform layer's calls in Qt's types, for the logic that holds paths as QString and
// bytes as QByteArray. Each overload converts and calls the std-only one beside it; the
// conversions live in one place.
namespace platformqt
{

// A path in the form the platform layer takes: the file name's bytes on POSIX (as QFile
// encodes them), UTF-8 on Windows.
std::string nativePath(const QString &path);

// The system's words from the platform layer, as text.
QString text(const std::string &systemWords);

// The system's words as an error, for the caller's own error to name as its cause.
Error refusal(const std::string &systemWords);

} // namespace platformqt

namespace fileops
{
Entry entryAt(const QString &path);
// A failure is SystemRefused with the system's words.
Status replaceFile(const QString &source, const QString &target);
Status tryReplaceFile(const QString &source, const QString &target, bool *heldOpen);
Status adoptPermissions(const QString &file, const QString &target, const QByteArray &head);
Status setModifiedTime(const QString &path, qint64 ns);
qint64 freeBytes(const QString &path);
} // namespace fileops

namespace loopback
{
Result<Socket> listenOn(std::uint16_t port);
Socket accept(Socket listener, QString *peer);
} // namespace loopback

namespace process
{
// Starts `program` without waiting for it, as the std-only startDetached does: with the
// environment and limits this process was started with. Returns its process id, or
// SystemRefused with the system's words.
Result<qint64> startDetached(const QString &program, const QStringList &arguments,
                             const QString &workingDir);
} // namespace process

namespace tokenseal
{
bool looksSealed(const QByteArray &blob);
Result<QByteArray> seal(const QByteArray &plain);
std::optional<QByteArray> unseal(const QByteArray &sealed, UnsealError *why = nullptr);
} // namespace tokenseal
