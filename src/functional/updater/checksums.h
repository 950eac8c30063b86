#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>
#include <functional>

#include "core/canceltoken.h"
#include "core/result.h"
#include "functional/updater/digestcache.h"
#include "functional/updater/manifestmap.h"

// The local checksum manifest, checksums.dat: one "key: digest" line per file, keys written
// with backslashes (".\sub\file.pak"), in the system's text encoding.
namespace checksums
{

// The file's name in the working directory.
QString fileName();

// Reads the content of checksums.dat. LF, CR LF and a lone CR all end a line. A line that does
// not split into exactly two fields at ": " (blank, without a separator, or with more than one)
// is skipped and the read goes on. Backslashes in keys become '/'. A repeated key keeps its
// first place and takes the later digest. Digests are taken as they are.
ManifestMap parse(const QByteArray &content);

// One line of the file for an entry, with the platform's line end.
QByteArray formatLine(const QString &key, const QString &digest);

// The files below the working directory in walk order: first a directory's own files in
// listing order, then each subdirectory's subtree in listing order. Paths are "./" + the path
// with '/'. Links to directories are not followed; links to files are listed; directories that
// cannot be listed are skipped. Entries that are neither regular files nor links to them
// (broken links, pipes, sockets, devices) are left out: they cannot be hashed, and opening a
// pipe would wait forever.
QStringList walkFiles();

// One file's digest, or why it could not be read.
struct FileDigest {
    QByteArray digest; // 32 lower-case hexadecimal characters; null when the file was unreadable
    QString error;     // the system's words when it was
    // The identity the file had when it was read (or found unchanged), and when that was.
    fileidentity::Identity identity;
    std::int64_t recordedNs = 0;
    bool reused = false; // taken from the digest cache, not read
};

// Hashes `paths` on the shared thread pool, several files at a time, and hands each result to
// `done(index, digest)` on the calling thread in list order, as soon as it and every file
// before it are done. A file that `cache` holds under an unchanged identity is not read.
// Returns every file's result in list order, or Cancelled when `cancel` was set before the
// end (a file being read stops between blocks).
using HashDone = std::function<void(int index, const FileDigest &digest)>;
Result<QVector<FileDigest>> hashFiles(const QStringList &paths, const HashDone &done,
                                      const CancelToken &cancel,
                                      const DigestCache *cache = nullptr);

} // namespace checksums
