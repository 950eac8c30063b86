/*
 * Turns an Error into the text a person reads, in the log or in the launcher's window. text()
 * starts from the error's detail and reason, replaces one or both with the wording of the errors
 * that caused it, then picks the sentence for the code and fills those strings in. Causes are
 * worded by the same function, so a chain of failures becomes nested text. causeSlots() and the
 * sentences must agree: a cause worded into a slot that its sentence leaves out is not shown.
 * Nothing is kept between calls.
 */
#include "core/messages.h"

#include <QCoreApplication>

namespace
{
// Looks the text up under the context "messages", so translations must be filed under that name.
// Without a match Qt hands back the English source, which leaves a usable message.
QString tr(const char *text)
{
    return QCoreApplication::translate("messages", text);
}
// What each setting must look like, named in the message about a malformed value.
QString settingForm(const QString &name)
{
    // Names are compared exactly, letter case included: "client_id" matches here, while
    // "CLIENT_ID" would fall through to the base URL form at the end.
    if (name == QLatin1String("client_id"))
        return tr("40 letters and digits");
    if (name == QLatin1String("client_secret"))
        return tr("128 letters and digits");
    if (name == QLatin1String("tracking_id"))
        return tr("\"UA-\", nine digits, \"-\" and one digit");
    if (name == QLatin1String("RELEASE_EXPIRY_LIMIT_DAYS"))
        return tr("a number of days from 1 to 3660");
    if (name == QLatin1String("RELEASE_KEYS"))
        return tr("one or more public keys (44 characters of base64 each), separated by commas");
    // A name not listed above is taken to be an endpoint. A new setting of another form needs its
    // own branch, or the player is told to enter a URL.
    return tr("a base URL such as https://example.com, without a trailing slash");
}

// The web service's refusal in plain words. OAuth error codes mean nothing to a player, so
// they choose the sentence and are never shown themselves.
QString refusal(const QString &oauthCode)
{
    // OAuth reports an expired authorization code and one already used with this same value, so
    // the sentence has to name both possibilities.
    if (oauthCode == QLatin1String("invalid_grant"))
        return tr("The sign-in service did not accept the sign-in: it took too long, or the "
                  "browser's answer was used already.");
    // Both codes are about the launcher's own credentials rather than the player's account, so the
    // sentence names the two settings to look at.
    if (oauthCode == QLatin1String("invalid_client") ||
        oauthCode == QLatin1String("unauthorized_client"))
        return tr("The sign-in service did not accept this launcher's client settings "
                  "(client_id, client_secret).");
    if (oauthCode == QLatin1String("access_denied"))
        return tr("The sign-in was declined.");
    if (oauthCode == QLatin1String("temporarily_unavailable") ||
        oauthCode == QLatin1String("server_error"))
        return tr("The sign-in service is not available at the moment.");
    // Unknown codes and an empty one end here, which keeps the raw code out of the message even
    // when the service sends one of its own.
    return tr("The sign-in service refused the sign-in.");
}

// Which of a code's two slots name another failure, so that its causes are worded there: the
// detail, the reason (most codes: "why"), or both (the whole file's failure, then the
// chunks').
enum class CauseSlots { Detail, Reason, Both };

// Tells text() where worded causes go. The answer follows from the code's sentence, so the two
// have to be changed together: if the sentence shows its cause as %1 and has no %2, the code must
// be listed under Detail, or the cause disappears from the message.
CauseSlots causeSlots(ErrorCode code)
{
    switch (code) {
    case ErrorCode::AfterChunksFailed:
        return CauseSlots::Both;
    // Each code in this group shows the detail alone, inside a sentence or bare, so the cause has
    // to land there. If one of them is given a %2, its callers must fill the reason as well.
    case ErrorCode::ManifestUnreachable:
    case ErrorCode::ManifestMalformed:
    case ErrorCode::ServerUnusable:
    case ErrorCode::ReleaseMalformed:
    case ErrorCode::ReleaseFilesMismatch:
    case ErrorCode::LauncherDownloadFailed:
    case ErrorCode::DirectoryRefused:
    case ErrorCode::DownloadsFailedOne:
    case ErrorCode::LauncherHandOverFailed:
    case ErrorCode::SealFailed:
    case ErrorCode::ServiceRequestFailed:
    case ErrorCode::SignInNotConfigured:
    case ErrorCode::SignInIncomplete:
    case ErrorCode::LaunchNotConfigured:
    case ErrorCode::LaunchUnreachable:
    case ErrorCode::AnalyticsOff:
    case ErrorCode::UpdateCheckFailed:
    case ErrorCode::SealKeyUnreadable:
    case ErrorCode::RangeNotArrived:
        return CauseSlots::Detail;
    // For these codes the detail keeps a fact of its own, such as a file name, a host or a count,
    // and a cause can only explain it. A new code lands here silently, because the default keeps
    // the compiler from reporting it as unhandled.
    default:
        return CauseSlots::Reason;
    }
}
} // namespace

namespace messages
{
// Calls itself for each cause it uses, so a cause may have causes of its own. A worded cause
// replaces the string the error carries in that slot and is not joined to it; without a cause the
// stored string is used.
QString text(const Error &e)
{
    QString d = e.detail;
    QString r = e.reason;
    auto cause = e.causes.cbegin();
    const CauseSlots where = causeSlots(e.code);
    // The iterator moves on only when a cause is used here. A Detail code is finished then, and a
    // second cause is ignored; for a Both code the next step finds the second cause waiting.
    if (where != CauseSlots::Reason && cause != e.causes.cend())
        d = text(*cause++);
    // For a Reason code nothing was taken above, so this is the first cause. For a Both code with
    // a single cause, the reason stays as the error carried it.
    if (where != CauseSlots::Detail && cause != e.causes.cend())
        r = text(*cause++);
    // This switch has no default, so a compiler that checks enum switches can point out a code
    // without a sentence. Two styles meet below: capitalised sentences that stand alone, and
    // lower-case fragments without a full stop, meant to be fitted into another message that
    // supplies the punctuation.
    switch (e.code) {
    case ErrorCode::Cancelled:
        return tr("The request was cancelled.");
    // The reason may be empty here, and then the parentheses are left out with it. The other
    // sentences do not test for this, so a code that shows %2 needs its reason filled.
    case ErrorCode::Io:
        return r.isEmpty() ? tr("Could not use %1.").arg(d)
                           : tr("Could not use %1 (%2).").arg(d, r);
    // These pass the detail on untouched and untranslated, so it must already be readable. They
    // are Reason codes in causeSlots(), which means that an attached cause would not show.
    case ErrorCode::SystemRefused:
    case ErrorCode::ManifestUnparsable:
    case ErrorCode::StatementUnreadable:
    case ErrorCode::SigningKeyUnreadable:
    case ErrorCode::PathRefused:
    case ErrorCode::ChunkMapRefused:
    case ErrorCode::ChunkAssemblyFailed:
        return d;
    case ErrorCode::RangeNotArrived:
        return tr("a range did not arrive: %1").arg(d);
    case ErrorCode::KeyCaseTwin:
        return tr("another file of the update has the same name in other letter case, and "
                  "Windows would hold both as one file");
    case ErrorCode::ChunksMakeOtherFile:
        return tr("the file its chunks make is not the one it names");
    // The reason holds a place here, not an explanation. A cause attached to this code would
    // overwrite that place, so it must be raised without one.
    case ErrorCode::SettingMissing:
        return tr("The setting %1 is missing. Add it to %2.").arg(d, r);
    // The detail is used twice, as the name shown and as the key for settingForm(). With
    // "tracking_id" the sentence ends in the form "UA-", nine digits, "-" and one digit.
    case ErrorCode::SettingMalformed:
        return tr("The setting %1 in %2 is malformed: it must be %3.").arg(d, r, settingForm(d));
    // Here the reason is the rejected value, unlike the two codes above, where it says where the
    // setting belongs.
    case ErrorCode::SettingNotBaseUrl:
        return tr("The setting %1 (\"%2\") is malformed: it must be a base URL such as "
                  "https://example.com, without a trailing slash.")
            .arg(d, r);
    case ErrorCode::SettingPlainHttp:
        return tr("The setting %1 (\"%2\") uses plain http to a remote host; the launcher only "
                  "accepts https there.")
            .arg(d, r);
    // The setting's name is fixed in the sentence, so the detail is the value and the reason is
    // its place. The text promises that the update goes on, so this code suits a warning and not
    // an error that ends the check.
    case ErrorCode::SettingCapIgnored:
        return tr("The setting MAX_DOWNLOAD_RATE (\"%1\") in %2 is malformed: it must be a whole "
                  "number of bytes per second, with K or M after it for KiB or MiB (0: no limit). "
                  "The update goes on without a download limit.")
            .arg(d, r);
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
        return tr("The connection to %1 broke off.").arg(d);
    case ErrorCode::HttpBrokeOffMidway:
        return tr("The connection to %1 broke off during the transfer.").arg(d);
    // Both strings go into one arg() call, which fills the markers in a single pass. With chained
    // calls, a detail such as "a%1b" would have its own "%1" replaced by the reason.
    case ErrorCode::HttpFailed:
        return tr("The request to %1 failed: %2").arg(d, r);
    case ErrorCode::HttpStatus:
        return tr("The server answered with HTTP status %1.").arg(d);
    // The reason is a bare number whose unit stands in the sentence: seconds here, bytes per
    // second in the next case.
    case ErrorCode::HttpStalled:
        return tr("%1 stopped answering (nothing arrived for %2 seconds).").arg(d, r);
    case ErrorCode::HttpTooSlow:
        return tr("%1 is sending too slowly (less than %2 bytes per second).").arg(d, r);
    case ErrorCode::HttpTimedOut:
        return tr("%1 stopped answering (timed out).").arg(d);
    case ErrorCode::HttpRedirectRefused:
        return tr("%1 redirected to an address the launcher does not follow.").arg(d);
    case ErrorCode::HttpBadAddress:
        return tr("Unsupported address %1.").arg(d);
    // The cause follows a full stop and gets none after it, so it should be a whole sentence.
    // HttpTimedOut for example.com gives "The update server could not be reached. example.com
    // stopped answering (timed out)."
    case ErrorCode::ManifestUnreachable:
        return tr("The update server could not be reached. %1").arg(d);
    case ErrorCode::ManifestStatus:
        return tr("The update server did not send the list of files (HTTP status %1).").arg(d);
    // The full stop is supplied here, so a fragment such as KeyCaseTwin's fits, while a whole
    // sentence would end in two stops.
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
    case ErrorCode::CheckStopped:
        return tr("The update check was stopped.");
    case ErrorCode::ChecksumsReplaceFailed:
        return tr("Could not replace %1 (%2).").arg(d, r);
    // Returned bare like the group near the top, but causeSlots() lists this code under Detail, so
    // an attached cause is worded and becomes the whole message. DirectoryRefused, SealFailed,
    // ServiceRequestFailed and SealKeyUnreadable work the same way.
    case ErrorCode::ServerUnusable:
        return d;
    case ErrorCode::ChecksumsIsDirectory:
        return tr("There is a folder named checksums.dat where the launcher keeps its list of "
                  "installed files, so the list cannot be saved:\n%1\nPlease remove that folder. "
                  "Until then, every check reads the whole installation again.")
            .arg(d);
    case ErrorCode::SettingsInInstallation:
        return tr("The launcher's settings file %1 is inside the game's folder %2, where "
                  "updating the game would delete or replace it, so no update was looked for. "
                  "Please install the game into a folder of its own.")
            .arg(d, r);
    // Many of the release refusals tell the player that nothing was changed. That is true only
    // while the checks raising them run before the installation is touched, so keep that order
    // when moving them.
    case ErrorCode::ReleaseUnreachable:
        return tr("The update server did not send the signed release statement (%1: %2), so "
                  "the update was not trusted and nothing was changed.")
            .arg(d, r);
    case ErrorCode::ReleaseMalformed:
        return tr("The update server sent a signed release statement the launcher cannot read "
                  "(%1), so nothing was changed.")
            .arg(d);
    case ErrorCode::ReleaseUnsigned:
        return tr("The update on the server is not signed by the studio, so it was refused and "
                  "nothing was changed. The server may have been tampered with; please try again "
                  "later or contact support.");
    case ErrorCode::ReleaseRotationUnproven:
        return tr("The update on the server names a new signing key that did not sign it, so it "
                  "was refused and nothing was changed.");
    // The sentence says the list was fetched twice with the same result, so this code may be
    // raised only after a second fetch has confirmed the mismatch.
    case ErrorCode::ReleaseManifestMismatch:
        return tr("The list of files on the update server is not the one the studio signed, so "
                  "the update was refused and nothing was changed (it was fetched twice, the same "
                  "both times). The server may have been tampered with, or a cache may keep an "
                  "old copy of one of them; please try again later.");
    // The offered version goes in the detail and the installed one in the reason. Details of 7 and
    // 9 read as an older release 7 against an installed 9; swapped, the message would contradict
    // itself.
    case ErrorCode::ReleaseRolledBack:
        return tr("The update server offers an older release (version %1) than this "
                  "installation already has (version %2), so it was refused and nothing was "
                  "changed.")
            .arg(d, r);
    case ErrorCode::ReleaseExpired:
        return tr("The release on the update server expired on %1 and the studio has not "
                  "renewed it, so it was refused and nothing was changed. The server may be "
                  "serving an old copy; please try again later.")
            .arg(d);
    case ErrorCode::ReleaseFilesMismatch:
        return tr("The signed list of file digests on the update server cannot be used (%1), so "
                  "nothing was downloaded.")
            .arg(d);
    case ErrorCode::ReleaseTrustUnwritable:
        return tr("Could not record the accepted release in %1 (%2), so nothing was changed.")
            .arg(d, r);
    case ErrorCode::ReleaseTrustUnreadable:
        return tr("The launcher's record of the releases it accepted, %1, cannot be read (%2), "
                  "so the update was not trusted and nothing was changed. Removing that file "
                  "lets the launcher rebuild it from the installation at the next check.")
            .arg(d, r);
    case ErrorCode::ReleaseKeyRetired:
        return tr("The update on the server is signed only with a key the studio has since "
                  "replaced, so it was refused and nothing was changed. The server may be "
                  "serving an old copy or have been tampered with; please try again later.");
    // The detail is the signed end date and the reason the limit in days, the same unit that
    // settingForm() describes for RELEASE_EXPIRY_LIMIT_DAYS.
    case ErrorCode::ReleaseExpiresTooLate:
        return tr("The release on the update server is signed to stay valid until %1, longer "
                  "than the %2 days this launcher accepts, so it was refused and nothing was "
                  "changed.")
            .arg(d, r);
    case ErrorCode::ReleaseChanging:
        return tr("A new release is being published on the update server right now, so nothing "
                  "was changed. Please try again in a few minutes.");
    // Needed space comes first, free space second, both already in MB because no conversion
    // happens here. DiskFullForParts keeps the same order for the user folder's drive.
    case ErrorCode::DiskFull:
        return tr("There is not enough free disk space for the update: it needs %1 MB and %2 MB "
                  "are free. Free some space, then press Check For Updates.")
            .arg(d, r);
    case ErrorCode::DiskFullForParts:
        return tr("There is not enough free disk space for the update's downloads on the drive "
                  "of your user folder: they need %1 MB and %2 MB are free. Free some space, "
                  "then press Check For Updates.")
            .arg(d, r);
    case ErrorCode::DigestMismatch:
        return tr("%1 arrived damaged (its checksum does not match)").arg(d);
    case ErrorCode::UnsafeKey:
        return tr("%1 would lie outside the installation").arg(d);
    // The arguments are swapped on purpose of the wording: the reason leads and the detail follows
    // in parentheses. A detail of "a.pak" caused by DownloadStopped gives "the download was
    // stopped (a.pak)".
    case ErrorCode::DownloadFailed:
        return tr("%1 (%2)").arg(r, d);
    case ErrorCode::LauncherDownloadFailed:
        return tr("The new version of the launcher could not be downloaded: %1. The launcher "
                  "goes on with the version it has; the next check for updates tries again.")
            .arg(d);
    case ErrorCode::KeyUnwritable:
        return tr("%1 cannot be written safely: %2").arg(d, r);
    // The number comes first and the name second, the reverse of the file errors around it. The
    // three codes about too many bytes use this order too.
    case ErrorCode::DownloadStatus:
        return tr("the server answered %1 for %2").arg(d, r);
    case ErrorCode::DownloadNoAnswer:
        return tr("no answer for %1").arg(d);
    case ErrorCode::DownloadStep:
        return tr("%1: %2").arg(d, r);
    case ErrorCode::TargetInTheWay:
        return tr("%1 is in the way").arg(d);
    case ErrorCode::DirectoryRefused:
        return d;
    case ErrorCode::TempFileFailed:
        return tr("could not create a file in %1 (%2)").arg(d, r);
    case ErrorCode::DownloadStopped:
        return tr("the download was stopped");
    case ErrorCode::FileWriteFailed:
        return tr("could not write %1 (%2)").arg(d, r);
    case ErrorCode::BodyTooLong:
        return tr("the server sent far more than the %1 bytes it announced for %2").arg(d, r);
    case ErrorCode::BodyOverSize:
        return tr("the server sent more than the %1 bytes it announced for %2").arg(d, r);
    case ErrorCode::DiskNearlyFull:
        return tr("the disk would have been left with less than %1 MB free").arg(d);
    // The limit here is the length the studio signed, not the one the server announced, so the two
    // cases above cannot stand in for it.
    case ErrorCode::SignedLengthExceeded:
        return tr("the server sent more than the %1 bytes the studio signed for %2").arg(d, r);
    case ErrorCode::SignedDigestMismatch:
        return tr("%1 is not the file the studio signed").arg(d);
    case ErrorCode::KeyNotSigned:
        return tr("%1 is not in the studio's signed release").arg(d);
    case ErrorCode::PlaceHeld:
        return tr("%1 stayed in use by another program (an antivirus scanner or the search "
                  "indexer, perhaps), so it could not be put in place (%2)")
            .arg(d, r);
    // Words a wait that is still going on, not a failure, which is why it is capitalised and names
    // no reason.
    case ErrorCode::WaitingForHolder:
        return tr("Waiting for another program to release %1").arg(d);
    case ErrorCode::PlaceFailed:
        return tr("could not put %1 in place (%2)").arg(d, r);
    case ErrorCode::TargetTaken:
        return tr("could not put %1 in place (something else took its place)").arg(d);
    case ErrorCode::ChunkMapDamaged:
        return tr("the server's chunk map of %1 is damaged (%2)").arg(d, r);
    case ErrorCode::ChunkRangeWrong:
        return tr("the server did not send the pieces of %1 that were asked for (%2)").arg(d, r);
    case ErrorCode::OldVersionChanged:
        return tr("the installed %1 changed on disk while its update was being built from it")
            .arg(d);
    // Two causes are worded here. DownloadStopped followed by ChunkMapDamaged for a.pak with the
    // reason "too short" gives "the download was stopped (fetched whole because the server's chunk
    // map of a.pak is damaged (too short))".
    case ErrorCode::AfterChunksFailed:
        return tr("%1 (fetched whole because %2)").arg(d, r);
    case ErrorCode::DownloadsFailedOne:
        return tr("1 file could not be updated: %1. It will be downloaded again at the next "
                  "check for updates.")
            .arg(d);
    // The count occupies the detail, so the first file's failure has to go in the reason. That is
    // why this code is left to the default in causeSlots() while DownloadsFailedOne is listed
    // under Detail.
    case ErrorCode::DownloadsFailedMany:
        return tr("%1 files could not be updated (the first: %2). They will be downloaded again "
                  "at the next check for updates.")
            .arg(d, r);
    case ErrorCode::LauncherHandOverFailed:
        return tr("The new launcher could not be put in place (%1). You can go on with the "
                  "installed launcher: the game's other files are brought up to date without "
                  "it. Check For Updates tries the launcher again.")
            .arg(d);
    case ErrorCode::HandOverUnrecorded:
        return tr("The launcher could not note in %1 that its update failed (%2), so it will "
                  "try that update again at the next start.")
            .arg(d, r);
    // The detail must be the port number alone: startSignIn() takes the detail of the listener's
    // error and reuses it for the short PortBusy text.
    case ErrorCode::ListenFailed:
        return tr("The launcher could not listen for the browser's answer on 127.0.0.1 port %1 "
                  "(%2). Another program is probably using that port; close it and try again.")
            .arg(d, r);
    // startSignIn() passes the whole address as the detail. It gets a line of its own so that it
    // can be copied, and its percent escapes survive because inserted text is not scanned again.
    case ErrorCode::BrowserFailed:
        return tr("The launcher could not open your web browser. Open this address in your "
                  "browser to sign in:\n%1")
            .arg(d);
    // The detail is an OAuth code that selects a sentence in refusal() and is not shown itself.
    case ErrorCode::SignInRefused:
        return refusal(d);
    case ErrorCode::SignInNoTokens:
        return tr("The sign-in service gave no tokens (HTTP status %1).").arg(d);
    case ErrorCode::SignInNoUserName:
        return tr("The sign-in service did not tell the launcher your user name (HTTP status %1).")
            .arg(d);
    case ErrorCode::TokenUnreadable:
        return tr("Your sign-in could not be read (could not read %1: %2). Please sign in again.")
            .arg(d, r);
    case ErrorCode::TokenUnwritable:
        return tr("Could not write %1: %2").arg(d, r);
    case ErrorCode::TokenExpired:
        return tr("Your sign-in has expired. Please sign in again.");
    case ErrorCode::SealFailed:
        return d;
    // The reason is the folder that was searched, so a cause attached to this code would replace
    // the folder's name.
    case ErrorCode::GameNotFound:
        return tr("%1 was not found in the installation folder %2. Check For Updates can restore "
                  "it.")
            .arg(d, r);
    case ErrorCode::GameStartFailed:
        return tr("The game (%1) could not be started. Check that it is a program you may run, or "
                  "use Check For Updates to restore it.")
            .arg(d);
    case ErrorCode::UpdaterStartFailed:
        return tr("A new launcher was downloaded, but Updater.exe could not be started to install "
                  "it. Please reinstall the launcher if this keeps happening.");
    case ErrorCode::ServiceRequestFailed:
        return d;
    // Used by beginSignIn() around the settings error. A missing client_id with the place "a.ini"
    // reads "Signing in is not possible: The setting client_id is missing. Add it to a.ini."
    case ErrorCode::SignInNotConfigured:
        return tr("Signing in is not possible: %1").arg(d);
    // signInFailed() wraps its reason in this code. A SignInRefused cause with the detail
    // "access_denied" is worded first, so the middle paragraph becomes "The sign-in was declined."
    case ErrorCode::SignInIncomplete:
        return tr("Signing in did not complete.\n\n%1\n\nPlease try again.").arg(d);
    case ErrorCode::TokenEmpty:
        return tr("Your sign-in file %1 holds no token. Please sign in again.").arg(d);
    case ErrorCode::TokenUndeletable:
        return tr("Could not delete %1: %2").arg(d, r);
    case ErrorCode::LaunchNotConfigured:
        return tr("The game cannot be launched: %1").arg(d);
    case ErrorCode::LaunchUnreachable:
        return tr("The game could not be launched: the sign-in service could not be reached."
                  "\n\n%1\n\nPlease try again.")
            .arg(d);
    case ErrorCode::LaunchUnexpectedAnswer:
        return tr("The game could not be launched: the sign-in service gave an unexpected answer "
                  "(HTTP status %1). Please try again later.")
            .arg(d);
    // The file and the system's reason are worded inside this sentence, so callers pass them
    // directly as detail and reason; a TokenUnwritable cause would repeat "Could not write".
    case ErrorCode::LaunchTokenUnsaved:
        return tr("Your sign-in could not be saved, so the game was not started.\n\nCould not "
                  "write %1: %2\n\nFree some space or fix the folder's permissions, then press "
                  "Launch again.")
            .arg(d, r);
    case ErrorCode::AnalyticsOff:
        return tr("Usage reporting is off: %1").arg(d);
    // This text and the one for TokenSealedElsewhere say that the file was left as it is, so code
    // raising either must not have rewritten or deleted it.
    case ErrorCode::TokenFileIsLink:
        return tr("%1 is a link to another place, not the launcher's own file. The launcher "
                  "neither reads nor writes your sign-in through it and has left it as it is: "
                  "delete it, then sign in again.")
            .arg(d);
    // The detail is in whole minutes. A limit held in milliseconds has to be converted first:
    // 600000 divided by 60000 gives 10.
    case ErrorCode::SignInTimedOut:
        return tr("No answer came from the sign-in page in your browser for %1 minutes, so the "
                  "launcher stopped waiting for it. Press Login to try again.")
            .arg(d);
    // Kept to a few words because startSignIn() puts it in the waiting label, while the full
    // explanation goes into the message box.
    case ErrorCode::PortBusy:
        return tr("Port %1 is in use.").arg(d);
    case ErrorCode::SealKeyUnreadable:
        return d;
    case ErrorCode::TokenSealedElsewhere:
        return tr("The sign-in saved in %1 was sealed for another user account or is damaged, so "
                  "it cannot be used here. The file was left as it is; sign in again to replace "
                  "it.")
            .arg(d);
    case ErrorCode::UpdateCheckFailed:
        return tr("The launcher could not check for updates.\n\n%1\n\nYou can go on with the "
                  "installed version and try again later.")
            .arg(d);
    }
    // Reached only by a value without a case above. The detail is then the best text at hand, and
    // the function still returns a string.
    return d;
}
} // namespace messages
