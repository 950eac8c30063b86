#pragma once

#include <QByteArray>
#include <QString>

#include "core/result.h"

// Replacing a small file whole: the new content goes into a new file beside the old one, which
// then takes the old one's place in one step, so whoever reads (or kills the launcher) at any
// moment finds the old file or the new one, never a cut one. Every state file the launcher
// rewrites (checksums.dat, the token file, the record of accepted releases and its witness, the
// hand-over record, the digest cache) is written this way, and only this way.
namespace atomicfile
{

enum class Access {
    Usual,    // what a new file usually gets
    OwnerOnly // readable and writable by the owner only, where the system has such bits
};

enum class Durability {
    // The new content reaches the disk before it takes the old one's place: after a power loss
    // the file is the old one or the new one, never an empty one.
    Synced,
    // Left to the system's cache. Only for a file whose loss costs nothing but work (the
    // digest cache, which closes with its own sum): the wait for the disk would cost every
    // check.
    Cached
};

// Writes `content` to `target` as above. The new file is created exclusively under a name of
// its own (so never through a link, and never into someone else's file), written, flushed and
// closed before it is renamed over `target`; the rename replaces whatever entry stands at
// `target` (a link, a pipe) and never writes through it. On failure the target is left as it
// was, nothing new is left beside it, and the Error (Io) holds `target` and the system's words
// as its reason, for the caller to word as its own file's failure.
Status write(const QString &target, const QByteArray &content, Access access,
             Durability durability = Durability::Synced);

} // namespace atomicfile
