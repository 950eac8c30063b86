// An error that keeps its cause is worded as one sentence, the same as when the cause was put
// into words first and passed on as a detail: the player reads the same text either way.

#include <QtTest>

#include "core/messages.h"
#include "core/result.h"

// Lets a QVariant hold an Error, which the data table needs to store the column and QFETCH to read
// it back.
Q_DECLARE_METATYPE(Error)

namespace
{
const QString kPath = QStringLiteral("data/world.pak");

// The last field is left empty: it is the slot that the words of a cause added with because()
// fill.
Error stopped()
{
    return {ErrorCode::DownloadStep, kPath, {}};
}
} // namespace

class TestMessages : public QObject
{
    Q_OBJECT

private slots:
    void causesFillTheirSlots_data();
    void causesFillTheirSlots();
};

void TestMessages::causesFillTheirSlots_data()
{
    QTest::addColumn<Error>("error");
    QTest::addColumn<QString>("text");

    // The path appears twice because each level words its own copy: the step puts it before the
    // colon, the cause names it again.
    QTest::newRow("a step's own failure")
        << stopped().because({ErrorCode::FileWriteFailed, kPath, "No space left on device"})
        << "data/world.pak: could not write data/world.pak (No space left on device)";
    // Causes fill the slots in the order they are added: the first because() gives the text before
    // the parenthesis, the second the reason inside it. Swapping the calls would swap the two
    // failures in the sentence.
    QTest::newRow("the whole file's failure, then the chunks'")
        << Error{ErrorCode::AfterChunksFailed, {}, {}}
               .because({ErrorCode::DownloadStatus, "404", kPath})
               .because({ErrorCode::ChunkMapDamaged, kPath, "the map ends early"})
        << "the server answered 404 for data/world.pak (fetched whole because the server's "
           "chunk map of data/world.pak is damaged (the map ends early))";
    // Built from the inside out: the stopped step is the first cause of AfterChunksFailed, the
    // changed old version its second, and that whole error is the one cause of the notice. Each
    // level adds just its own words around the text of the level below.
    QTest::newRow("three deep, the batch's notice")
        << Error{ErrorCode::DownloadsFailedOne, {}, {}}.because(
               Error{ErrorCode::AfterChunksFailed, {}, {}}
                   .because(stopped().because({ErrorCode::DownloadStopped, {}, {}}))
                   .because({ErrorCode::OldVersionChanged, kPath, {}}))
        << "1 file could not be updated: data/world.pak: the download was stopped (fetched "
           "whole because the installed data/world.pak changed on disk while its update was "
           "being built from it). It will be downloaded again at the next check for updates.";
    // The count is passed as text and shown as it is; the one cause stands for the first failure,
    // and its own parentheses stay nested inside the outer ones.
    QTest::newRow("many failures name the first")
        << Error{ErrorCode::DownloadsFailedMany, "3", {}}.because(
               {ErrorCode::DigestMismatch, kPath, {}})
        << "3 files could not be updated (the first: data/world.pak arrived damaged (its "
           "checksum does not match)). They will be downloaded again at the next check for "
           "updates.";
    QTest::newRow("a release file the server did not send")
        << Error{ErrorCode::ReleaseUnreachable, "release.sig", {}}.because(
               {ErrorCode::HttpHostNotFound, "updates.example.com", {}})
        << "The update server did not send the signed release statement (release.sig: Could not "
           "find updates.example.com. Check your internet connection.), so the update was not "
           "trusted and nothing was changed.";
    // The innermost cause ends up in the middle paragraph, after the words of ManifestUnreachable;
    // the first and last paragraphs come from the outer error.
    QTest::newRow("three deep, the update check")
        << Error{ErrorCode::UpdateCheckFailed, {}, {}}.because(
               Error{ErrorCode::ManifestUnreachable, {}, {}}.because(
                   {ErrorCode::HttpTimedOut, "updates.example.com", {}}))
        << "The launcher could not check for updates.\n\nThe update server could not be "
           "reached. updates.example.com stopped answering (timed out).\n\nYou can go on with "
           "the installed version and try again later.";
    // ServiceRequestFailed adds no words of its own here, so the middle paragraph is the timeout's
    // text alone.
    QTest::newRow("three deep, the sign-in")
        << Error{ErrorCode::SignInIncomplete, {}, {}}.because(
               Error{ErrorCode::ServiceRequestFailed, {}, {}}.because(
                   {ErrorCode::HttpStalled, "example.com", "30"}))
        << "Signing in did not complete.\n\nexample.com stopped answering (nothing arrived for "
           "30 seconds).\n\nPlease try again.";
    QTest::newRow("a setting's message in the analytics notice")
        << Error{ErrorCode::AnalyticsOff, {}, {}}.because(
               {ErrorCode::SettingPlainHttp, "ANALYTICS_ENDPOINT", "http://stats.example.com"})
        << "Usage reporting is off: The setting ANALYTICS_ENDPOINT (\"http://stats.example.com\") "
           "uses plain http to a remote host; the launcher only accepts https there.";
    QTest::newRow("a list of files the launcher cannot read")
        << Error{ErrorCode::ManifestMalformed, {}, {}}.because(
               {ErrorCode::ManifestUnparsable, "it is not valid JSON (at byte 7)", {}})
        << "The update server sent a list of files the launcher cannot use: it is not valid JSON "
           "(at byte 7).";
    // The innermost cause brings its own full stop, which is why the text ends in .) with nothing
    // after the parenthesis.
    QTest::newRow("a range that did not arrive, in the chunks' failure")
        << Error{ErrorCode::ChunkRangeWrong, kPath, {}}.because(
               Error{ErrorCode::RangeNotArrived, {}, {}}.because(
                   {ErrorCode::HttpBrokeOffMidway, "cdn.example.com", {}}))
        << "the server did not send the pieces of data/world.pak that were asked for (a range "
           "did not arrive: The connection to cdn.example.com broke off during the transfer.)";
    // Without a cause the third field fills the same slot after the colon that a cause fills in
    // the first row.
    QTest::newRow("no cause: the detail as given")
        << Error{ErrorCode::DownloadStep, kPath, "the part could not be kept"}
        << "data/world.pak: the part could not be kept";
}

void TestMessages::causesFillTheirSlots()
{
    QFETCH(Error, error);
    QFETCH(QString, text);
    QCOMPARE(messages::text(error), text);
}

QTEST_GUILESS_MAIN(TestMessages)
#include "test_messages.moc"
