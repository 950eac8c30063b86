#pragma once

#include <QString>

#include <utility>
#include <variant>
#include <vector>

// What went wrong, as a code the logic and its tests compare, and a detail for the player or
// the diagnostics (a path, a server's answer, the system's own words). The sentence the
// player reads is made from both by messages::text, in one place.
enum class ErrorCode {
    // Generic
    Cancelled,     // the work was stopped by whoever started it
    Io,            // detail: path and the system's reason
    SystemRefused, // detail: the system's own words, for the caller's sentence to name
    // Settings
    SettingMissing,    // detail: name, source
    SettingMalformed,  // detail: name, source; the expected form follows from the name
    SettingNotBaseUrl, // detail: name, value
    SettingPlainHttp,  // detail: name, value
    SettingCapIgnored, // detail: the value of MAX_DOWNLOAD_RATE, reason: source
    // HTTP
    HttpTooLarge,        // detail: host
    HttpStopped,         // detail: host
    HttpHostNotFound,    // detail: host
    HttpConnectFailed,   // detail: host
    HttpTlsFailed,       // detail: host, reason
    HttpBrokeOff,        // detail: host
    HttpFailed,          // detail: host, reason
    HttpStatus,          // detail: the HTTP status
    HttpStalled,         // detail: host, reason: the seconds of silence
    HttpTimedOut,        // detail: host
    HttpRedirectRefused, // detail: host
    HttpBadAddress,      // detail: the address
    HttpBrokeOffMidway,  // detail: host
    HttpTooSlow,         // detail: host, reason: the minimum bytes per second
    // Update check
    ManifestUnreachable,
    ManifestStatus,
    ManifestMalformed,
    ManifestWithoutLauncher,
    PruneFailed,
    ChecksumsUnreadable,
    ChecksumsUnwritable,
    CollectionFailed, // detail: path, reason: the system's words
    CheckStopped,
    ChecksumsReplaceFailed, // detail: path, reason
    ServerUnusable,         // detail: why the server setting cannot be used
    ChecksumsIsDirectory,   // detail: the folder's full path
    SettingsInInstallation, // detail: the settings file, reason: the installation's folder
    ManifestUnparsable,     // detail: what is wrong with the list, in a few words
    // A signed release refused (RELEASE_KEYS set)
    ReleaseUnreachable,      // detail: the file's name, reason: why (already worded)
    ReleaseMalformed,        // detail: why
    ReleaseUnsigned,         // no trusted key signed the statement
    ReleaseRotationUnproven, // it names a new key that did not sign it
    ReleaseManifestMismatch, // the manifest is not the one the statement names
    ReleaseRolledBack,       // detail: the version served, reason: the highest accepted
    ReleaseExpired,          // detail: when it expired (UTC)
    ReleaseFilesMismatch,    // detail: why
    ReleaseTrustUnwritable,  // detail: path, reason
    ReleaseTrustUnreadable,  // detail: path, reason
    ReleaseKeyRetired,       // signed only by keys a rotation retired
    ReleaseExpiresTooLate,   // detail: its expiry (UTC), reason: the bound in days
    ReleaseChanging,         // the manifest and the statement disagreed twice, differently
    StatementUnreadable,     // detail: what is wrong with the statement or the file table
    SigningKeyUnreadable,    // detail: what is wrong with the private key's file
    // Downloads
    DiskFull,
    DigestMismatch,
    UnsafeKey,
    DownloadFailed,
    LauncherDownloadFailed,
    // One key's failure, worded as the part of a sentence that names what went wrong.
    KeyUnwritable,    // detail: download path, reason
    DownloadStatus,   // detail: HTTP status, reason: download path
    DownloadNoAnswer, // detail: download path
    DownloadStep,     // detail: download path, reason: the step's own failure (worded)
    TargetInTheWay,   // detail: target path
    DirectoryRefused, // detail: why
    TempFileFailed,   // detail: directory, reason
    DownloadStopped,
    FileWriteFailed,      // detail: download path, reason
    BodyTooLong,          // detail: the bytes announced, reason: download path
    PlaceFailed,          // detail: download path, reason
    TargetTaken,          // detail: download path
    DiskNearlyFull,       // detail: the MB always left free
    SignedLengthExceeded, // detail: the signed length, reason: download path
    SignedDigestMismatch, // detail: download path
    KeyNotSigned,         // detail: download path
    BodyOverSize,         // detail: the bytes announced, reason: download path
    PlaceHeld,            // detail: download path, reason: the system's words
    WaitingForHolder,     // detail: download path; a status, while PlaceHeld may still pass
    // What the player hears after a batch with failures.
    DownloadsFailedOne,  // detail: the failure (worded)
    DownloadsFailedMany, // detail: how many, reason: the first failure (worded)
    // Like DiskFull, for the volume that keeps interrupted downloads when it is not the
    // installation's.
    DiskFullForParts, // detail: MB needed, reason: MB free
    // Why a file could not be built from its installed version (it is then fetched whole).
    ChunkMapDamaged,   // detail: download path, reason: why
    ChunkRangeWrong,   // detail: download path, reason: why
    OldVersionChanged, // detail: download path
    // The whole file, fetched after its chunks failed, failed too.
    AfterChunksFailed, // detail: the whole file's failure (worded), reason: the chunks' (worded)
    // A key or a folder refused on its way into the installation, a chunk map refused, a file
    // not built from its chunks: what is wrong, in the few words a caller's sentence names.
    PathRefused,         // detail: why
    ChunkMapRefused,     // detail: why
    ChunkAssemblyFailed, // detail: why
    RangeNotArrived,     // detail: the transfer's failure (worded)
    KeyCaseTwin,         // another key differs from it in letter case only
    ChunksMakeOtherFile, // every chunk matched its map, the file they make did not
    // The hand-over to Updater.exe.
    LauncherHandOverFailed, // detail: Updater.exe's reason
    HandOverUnrecorded,     // detail: path, reason
    // Sign-in, token file, launch
    ListenFailed,
    BrowserFailed,
    SignInRefused, // detail: the service's OAuth error code, never shown as such
    SignInNoTokens,
    SignInNoUserName,
    TokenUnreadable,
    TokenUnwritable,
    TokenExpired,
    SealFailed,
    GameNotFound,
    GameStartFailed,
    UpdaterStartFailed,
    ServiceRequestFailed,   // detail: the transport's own words
    SignInNotConfigured,    // detail: the settings' message
    SignInIncomplete,       // detail: why, already worded
    TokenEmpty,             // detail: path
    TokenUndeletable,       // detail: path, reason
    LaunchNotConfigured,    // detail: the settings' message
    LaunchUnreachable,      // detail: the transport's own words
    LaunchUnexpectedAnswer, // detail: the HTTP status
    LaunchTokenUnsaved,     // detail: path, reason
    AnalyticsOff,           // detail: the settings' message
    UpdateCheckFailed,      // detail: why, already worded
    TokenFileIsLink,        // detail: path
    SignInTimedOut,         // detail: the time limit in minutes
    PortBusy,               // detail: port; a few words for the loader panel's label
    SealKeyUnreadable,      // detail: the key's path and the system's words, already worded
    TokenSealedElsewhere,   // detail: path
};

struct Error {
    ErrorCode code;
    QString detail;
    // A second detail where one sentence names two things (a path and a reason, say).
    QString reason;
    // The failures that led to this one, kept as they are. Where this code's sentence names
    // what went wrong (a download step's failure, the whole file's and the chunks'), the
    // causes are worded there in order, so no error is put into words before the last moment.
    std::vector<Error> causes{};

    // This error, caused by `inner`.
    Error because(Error inner) const &
    {
        Error outer = *this;
        outer.causes.push_back(std::move(inner));
        return outer;
    }
    Error because(Error inner) &&
    {
        causes.push_back(std::move(inner));
        return std::move(*this);
    }
};

// A value or an Error. Small on purpose: holds(), value(), error(), and a bool test.
template <typename T> class Result
{
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T &value() const & { return std::get<0>(m_state); }
    T &value() & { return std::get<0>(m_state); }
    T &&value() && { return std::get<0>(std::move(m_state)); }
    T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }
    const T &operator*() const & { return value(); }
    T &operator*() & { return value(); }
    const T *operator->() const { return &value(); }
    T *operator->() { return &value(); }
    const Error &error() const { return std::get<1>(m_state); }

private:
    std::variant<T, Error> m_state;
};

// The result of work that yields nothing but may fail.
template <> class Result<void>
{
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const Error &error() const { return m_error; }

private:
    Error m_error{ErrorCode::Io, {}, {}};
    bool m_failed = false;
};

using Status = Result<void>;
