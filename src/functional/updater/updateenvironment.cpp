/*
 * Supplies the system's own answer wherever a hook of the environment was left empty, and derives
 * the file transfer limits from the manifest's.
 */
#include "functional/updater/updateenvironment.h"

#include "core/platformqt.h"

HttpOptions UpdateEnvironment::defaultHttpLimits()
{
    HttpOptions limits;
    limits.totalTimeoutSeconds = HttpClient::kManifestTimeoutSeconds;
    return limits;
}

HttpOptions UpdateEnvironment::transferOptions() const
{
    HttpOptions options = httpLimits;
    // Zero sets no overall deadline; the stall and rate limits carry over from httpLimits.
    options.totalTimeoutSeconds = 0;
    return options;
}

qint64 UpdateEnvironment::installationFreeBytes() const
{
    return freeSpace ? freeSpace() : fileops::freeBytes(QStringLiteral("."));
}

PartStore UpdateEnvironment::parts() const
{
    return partStore ? *partStore : PartStore::forInstallation();
}

fileidentity::FileSystemKind UpdateEnvironment::installationFileSystem() const
{
    return fileSystemKind ? fileSystemKind() : fileidentity::fileSystemKind(".");
}
