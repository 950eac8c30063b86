#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <string>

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

} // namespace platformqt

namespace fileops
{
Entry entryAt(const QString &path);
bool replaceFile(const QString &source, const QString &target, QString *error);
bool tryReplaceFile(const QString &source, const QString &target, QString *error, bool *heldOpen);
bool adoptPermissions(const QString &file, const QString &target, const QByteArray &head,
                      QString *error);
bool setModifiedTime(const QString &path, qint64 ns, QString *error = nullptr);
qint64 freeBytes(const QString &path);
} // namespace fileops

namespace loopback
{
Socket listenOn(std::uint16_t port, QString *error);
Socket accept(Socket listener, QString *peer);
} // namespace loopback

namespace process
{
// Starts `program` without waiting for it, as the std-only startDetached does: with the
// environment and limits this process was started with. Returns its process id, or 0 with
// *error set.
qint64 startDetached(const QString &program, const QStringList &arguments,
                     const QString &workingDir, QString *error);
} // namespace process

namespace tokenseal
{
bool looksSealed(const QByteArray &blob);
std::optional<QByteArray> seal(const QByteArray &plain, QString *error);
std::optional<QByteArray> unseal(const QByteArray &sealed, UnsealError *why = nullptr);
} // namespace tokenseal
