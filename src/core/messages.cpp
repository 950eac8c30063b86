#include "core/messages.h"

#include <QCoreApplication>

namespace
{
QString tr(const char *text)
{
    return QCoreApplication::translate("messages", text);
}
} // namespace

namespace messages
{
QString text(const Error &e)
{
    const QString &d = e.detail;
    const QString &r = e.reason;
    switch (e.code) {
    case ErrorCode::Cancelled:
        return tr("The request was cancelled.");
    case ErrorCode::Io:
        return r.isEmpty() ? tr("Could not use %1.").arg(d)
                           : tr("Could not use %1 (%2).").arg(d, r);
    case ErrorCode::SettingMissing:
        return tr("The setting %1 is missing. Add it to %2.").arg(d, r);
    case ErrorCode::SettingMalformed:
        return tr("The setting %1 is malformed: %2").arg(d, r);
    case ErrorCode::HttpTooLarge:
        return tr("The answer from %1 was larger than expected.").arg(d);
    case ErrorCode::HttpStopped:
        return tr("The transfer from %1 was stopped.").arg(d);
    case ErrorCode::HttpHostNotFound:
        return tr("Could not find %1. Check your internet connection.").arg(d);
    case ErrorCode::HttpConnectFailed:
        return tr("Could not connect to %1. The server may be down, or your internet connection "
                  "may be off.")
            .arg(d);
    case ErrorCode::HttpTlsFailed:
        return tr("The secure connection to %1 could not be verified (%2).").arg(d, r);
    case ErrorCode::HttpBrokeOff:
        return tr("The connection to %1 broke off%2.").arg(d, r);
    case ErrorCode::HttpFailed:
        return tr("The request to %1 failed: %2").arg(d, r);
    case ErrorCode::HttpStatus:
        return tr("The server answered with HTTP status %1.").arg(d);
    case ErrorCode::ManifestUnreachable:
        return tr("The update server could not be reached. %1").arg(d);
    case ErrorCode::ManifestStatus:
        return tr("The update server did not send the list of files (HTTP status %1).").arg(d);
    case ErrorCode::ManifestMalformed:
        return tr("The update server sent a list of files the launcher cannot use: %1.").arg(d);
    case ErrorCode::ManifestWithoutLauncher:
        return tr("The update server sent a list of files without the launcher in it, so it "
                  "cannot be a complete build.");
    case ErrorCode::PruneFailed:
        return tr("Could not delete %1, which the new version no longer uses (%2). Close any "
                  "program that may be using it and try again.")
            .arg(d, r);
    case ErrorCode::ChecksumsUnreadable:
        return tr("Could not read %1 (%2).").arg(d, r);
    case ErrorCode::ChecksumsUnwritable:
        return tr("Could not write %1 (%2).").arg(d, r);
    case ErrorCode::CollectionFailed:
        return tr("Could not check the installed files. Could not read %1: %2").arg(d, r);
    case ErrorCode::ChecksumsUnreplaceable:
        return tr("Could not replace %1 (%2).").arg(d, r);
    case ErrorCode::ChecksumsIsDirectory:
        return tr("There is a folder named checksums.dat where the launcher keeps its list of "
                  "installed files, so the list cannot be saved:\n%1\nPlease remove that folder. "
                  "Until then, every check reads the whole installation again.")
            .arg(d);
    case ErrorCode::DiskFull:
        return tr("There is not enough free disk space for the update: %1").arg(d);
    case ErrorCode::DigestMismatch:
        return tr("%1 did not arrive intact.").arg(d);
    case ErrorCode::UnsafeKey:
        return tr("The update server listed a file the launcher may not write: %1").arg(d);
    case ErrorCode::DownloadFailed:
        return tr("%1 could not be downloaded: %2").arg(d, r);
    case ErrorCode::LauncherDownloadFailed:
        return tr("The new version of the launcher could not be downloaded: %1").arg(d);
    case ErrorCode::ListenFailed:
        return tr("The launcher could not listen for the browser's answer: %1").arg(d);
    case ErrorCode::BrowserFailed:
        return tr("The launcher could not open your web browser. Open this address in it to "
                  "sign in:\n%1")
            .arg(d);
    case ErrorCode::SignInRefused:
        return tr("The sign-in service refused the sign-in.");
    case ErrorCode::SignInNoTokens:
        return tr("The sign-in service gave no tokens (HTTP status %1).").arg(d);
    case ErrorCode::SignInNoUserName:
        return tr("The sign-in service did not tell the launcher your user name.");
    case ErrorCode::TokenUnreadable:
        return tr("Your sign-in could not be read (%1). Please sign in again.").arg(d);
    case ErrorCode::TokenUnwritable:
        return tr("Your sign-in could not be saved (%1).").arg(d);
    case ErrorCode::TokenExpired:
        return tr("Your sign-in has expired. Please sign in again.");
    case ErrorCode::SealFailed:
        return tr("The token could not be sealed (%1).").arg(d);
    case ErrorCode::GameNotFound:
        return tr("The game cannot be launched: %1").arg(d);
    case ErrorCode::GameStartFailed:
        return tr("The game (%1) could not be started. Check that it is installed completely.")
            .arg(d);
    case ErrorCode::UpdaterStartFailed:
        return tr("A new launcher was downloaded, but Updater.exe could not be started (%1).")
            .arg(d);
    }
    return d;
}
} // namespace messages
