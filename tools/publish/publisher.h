#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <functional>

// Publishes a launcher build for a static web server. The output directory holds
//
//   current -> releases/<id>     (a symbolic link, swapped atomically)
//   releases/<id>/updates        (the remote manifest)
//   releases/<id>/build/...      (the files the manifest lists)
//   releases/<id>/chunkmaps/<md5> (the chunk map of each large file, named by its digest)
//
// and the web server's document root is `current`. A release is complete before the link
// moves to it, so a server never serves half a build; the previous release stays for the
// downloads that started under it.
namespace publish
{

struct Entry {
    QString key;      // "./" + relative path with "/"
    QString relative; // relative path with "/"
    QString digest;   // lower-case MD5
    qint64 size = 0;
};

// Order of the manifest (which is also the order of the downloads): ./TavroluneLauncher.exe
// first, then every other key by its UTF-8 bytes.
bool keyLess(const QString &a, const QString &b);

// The manifest text: one member per line, keys in the order given.
QByteArray manifestJson(const QList<Entry> &entries);

// How far a publication has come, in bytes read or written. Hashing reads every file of the
// build once; publishing copies each new or changed file and reads the copy back for its
// digest (so its total counts those files twice).
struct Progress {
    enum Stage { Hashing, Publishing };
    Stage stage = Hashing;
    qint64 done = 0;
    qint64 total = 0;
    QString file; // the relative path being worked on
};

struct Options {
    QString buildDir;
    QString outputDir;
    int keep = 2; // releases kept, the new one included (at least 2)
    // Whether files of ChunkMap::kMinFileSize bytes or more get a chunk map, so that launchers
    // holding an older version fetch only the chunks they lack.
    bool chunkMaps = true;
    // Called often (every block of a large file); may be empty.
    std::function<void(const Progress &)> progress;
    // Called with the staging directory once its manifest is written, before the release goes
    // in place, so that what it adds there is published with the release, atomically; false
    // (with `error`) abandons the publish. May be empty.
    std::function<bool(const QString &stagingDir, const QList<Entry> &entries, QString *error)>
        beforeSwitch;
    // Publishes a new release even when the build equals the one served (a renewed signature,
    // a key rotation).
    bool evenIfUnchanged = false;
};

struct Result {
    bool ok = false;
    bool unchanged = false; // the build equals the release already served
    QString error;
    QString releaseId;
    QList<Entry> entries;
    QStringList skipped; // installation state files found in the build and left out
    int chunkMaps = 0;   // maps the release serves (written anew or shared with the last one)
};

Result run(const Options &options);

} // namespace publish
