#pragma once

#include <QByteArray>
#include <QString>

// Replacing a small file whole: the new content goes into a new file beside the old one, which
// then takes the old one's place in one step, so whoever reads (or kills the launcher) at any
// moment finds the old file or the new one, never a cut one. The state files the launcher
// rewrites (checksums.dat, the token file) are written this way.
namespace atomicfile
{

enum class Access {
    Usual,    // what a new file usually gets
    OwnerOnly // readable and writable by the owner only, where the system has such bits
};

// Writes `content` to `target` as above. The new file is created exclusively under a name of
// its own (so never through a link, and never into someone else's file), written, flushed and
// closed before it is renamed over `target`; the rename replaces whatever entry stands at
// `target` (a link, a pipe) and never writes through it. On failure the target is left as it
// was, nothing new is left beside it, and `reason` (when given) holds the system's words.
bool write(const QString &target, const QByteArray &content, Access access, QString *reason);

} // namespace atomicfile
