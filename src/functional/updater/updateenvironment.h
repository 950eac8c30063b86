#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

#include "functional/updater/filesink.h"
#include "functional/updater/partstore.h"
#include "functional/updater/releasecheck.h"
#include "net/httpclient.h"
#include "platform/fileidentity.h"

// Everything an update check reaches outside its own logic: the limits of its requests, how it
// learns the free space, waits for a file another program holds, puts a file in place, keeps
// interrupted downloads, tells the file system apart, reads the clock releases expire by, and
// whom it tells about each file it put in place. The launcher runs every check in the system's
// environment; a test builds one of its own, so no seam has to be reached through the worker.
//
// A function left empty is the system's own (see the accessors below): a test changes only what
// it stands in for.
struct UpdateEnvironment {
    // The bytes free on a volume, or a negative number when unknown.
    using FreeSpace = std::function<qint64()>;
    // Told about each file the check has verified and renamed into place: its path relative to
    // the installation (with '/') and the digest it was verified against.
    using CommitHook = std::function<void(const QString &relativePath, const QByteArray &md5Hex)>;
    using FileSystemKindQuery = std::function<fileidentity::FileSystemKind()>;
    // A new file that another program holds open (an antivirus scanner or the search indexer
    // reading it, on Windows) is put in place again and again, the pauses growing, until
    // `limitMs` of pauses have passed. `pause` waits that long and says false when the check was
    // stopped meanwhile; left empty, the wait is real and a stop ends it within a short step.
    struct HeldFileWait {
        std::function<bool(int ms)> pause;
        int limitMs = 30000;
    };

    // The environment every player's check runs in.
    static UpdateEnvironment system() { return {}; }

    // The limits every request of the check starts from: the stall and rate limits hold for all
    // of them, totalTimeoutSeconds for the remote manifest alone (a file's size sets no fair
    // deadline; the rate limit governs the files). Tests shorten them.
    HttpOptions httpLimits = defaultHttpLimits();
    // The free space on the installation's volume.
    FreeSpace freeSpace;
    // The free space where interrupted downloads are kept, when that is not the installation's
    // volume.
    FreeSpace partsFreeSpace;
    HeldFileWait heldFileWait;
    // How a download's finished file takes its place (tests stand in a file held open where the
    // system has no such thing).
    FileSink::Replace replaceFile;
    // Where interrupted downloads are kept (the user's cache for this installation).
    std::optional<PartStore> partStore;
    // What kind of file system holds the installation: where an unchanged identity does not
    // prove unchanged content, every collection reads every file.
    FileSystemKindQuery fileSystemKind;
    // The clock a release's expiry is judged by.
    ReleaseCheck::Clock releaseClock;
    CommitHook commitHook;

    // The limits of a file's HEAD and GET requests.
    HttpOptions transferOptions() const;
    qint64 installationFreeBytes() const;
    PartStore parts() const;
    fileidentity::FileSystemKind installationFileSystem() const;

private:
    static HttpOptions defaultHttpLimits();
};
