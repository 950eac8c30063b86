#pragma once

#include <QByteArray>
#include <QString>

#include "core/result.h"
#include "functional/updater/manifestmap.h"

namespace remotemanifest
{

// Reads the update server's manifest: a JSON object whose members map manifest keys to digest
// strings. Member order is kept (it is the download order); a key that occurs twice keeps its
// first place and takes the later digest. Anything else (another JSON type at the top, a value
// that is not a string, malformed JSON) is ManifestUnparsable, saying what in a few words. Runs
// in linear time (a streaming parse straight into the map), so a manifest of 100,000 files
// costs little.
Result<ManifestMap> parse(const QByteArray &body);

} // namespace remotemanifest
