/*
 * Runs the publisher program and the update worker end to end, and calls the release parser,
 * verifier, trust record and file sink directly, to pin down which releases a launcher with
 * RELEASE_KEYS takes. initTestCase runs first and builds what later tests share: three key pairs,
 * a set of published snapshots in one temporary folder, and an HTTP server that sends the folder
 * named served. A typical worker test puts the first release into an installation of its own,
 * copies a snapshot into served, changes that copy if the case needs it, and calls check. check
 * writes the settings, runs one worker to its end and returns its signals, failure and printed
 * lines as an Outcome. The snapshots are not written to after initTestCase, so tests do not depend
 * on one another's changes.
 */
#include <QCryptographicHash>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <atomic>
#include <memory>
#include <sys/stat.h>

#include "core/messages.h"
#include "core/settings.h"
#include "core/statepaths.h"
#include "functional/updater/checkupdatesthread.h"
#include "functional/updater/digestvalidator.h"
#include "functional/updater/ed25519.h"
#include "functional/updater/filesink.h"
#include "functional/updater/releasestatement.h"
#include "functional/updater/releasetrust.h"
#include "functional/updater/sha256.h"
#include "support/localservices.h"
#include "support/stdoutcapture.h"
#include "support/testenv.h"
#include "support/testserver.h"

// Signed releases: releases made by the real tavrolune-publish, served as they are or as an
// attacker would change them, checked by the update worker with RELEASE_KEYS set.
class TestSignedReleases : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this slot before the first test and runs none of the tests if it fails, so
    // they can rely on the keys, the snapshots and the running server.
    void initTestCase();
    // Qt Test pairs a slot ending in _data with the slot of the same name without the ending, and
    // runs that one once for each row the first one adds.
    void verifyRules_data();
    void verifyRules();
    void releaseKeysSetting_data();
    void releaseKeysSetting();
    void sinkStopsAtTheSignedLength();
    void keygenAndPublish();
    void attacksAreRefused_data();
    void attacksAreRefused();
    void acceptedReleases_data();
    void acceptedReleases();
    void rotationIsRemembered();
    void statementParserIsStrict_data();
    void statementParserIsStrict();
    void trustStoreHoldsExactVersions_data();
    void trustStoreHoldsExactVersions();
    void floorAcrossChecks_data();
    void floorAcrossChecks();
    void publishInProgress_data();
    void publishInProgress();
    void swappedFileFailsItsSignedDigest_data();
    void swappedFileFailsItsSignedDigest();
    void longerBodyFailsThatKeyAlone();
    void journey();
    void trustSurvivesTheInstallersFolder_data();
    void trustSurvivesTheInstallersFolder();
    void releaseCheckEndsWithItsRun();

private:
    // Runs the publisher with these arguments and returns its exit code. What it printed replaces
    // the contents of out and err where given, so one buffer can serve several calls in a row.
    int publish(const QStringList &args, QByteArray *out = nullptr, QByteArray *err = nullptr);
    // Makes the stage folder hold exactly these files, keyed by their path relative to it, ready
    // to be handed to publish as the build.
    void stage(const QMap<QString, QByteArray> &files);
    // Copies the release `current` points at into a snapshot of its own.
    void snapshot(const QString &out, const QString &name);
    // What the server sends from now on: a copy of a snapshot the test may then change.
    void serve(const QString &name);
    // The path behind a URL of the shared server, for a test to read or overwrite after serve has
    // filled the folder.
    QString served(const QString &relative) const { return m_dir.path() + "/served/" + relative; }
    // Serves a snapshot with its statement signed anew: `version` (0: as it was), expiring in
    // `days` days, signed by the private keys in `signers`.
    void serveSigned(const QString &name, qint64 version, int days, const QStringList &signers);
    // An installation of the first release, checksums.dat listing it.
    void installFirstRelease(const TestInstallation &inst) const;
    // What one check left behind. A worker that does not end within check's wait also gives these
    // defaults, with no failure set, so a test expecting success has to look at finished or at the
    // installed files as well as at failure.
    struct Outcome {
        int finished = 0;
        int launcherUpdated = 0;
        std::optional<Error> failure;
        // The first argument of each notice. A file that fails on its own is reported here while
        // the check as a whole still finishes without a failure.
        QStringList notices;
        QStringList lines;
    };
    // With keysSet false RELEASE_KEYS is left out of the settings, which is another case than an
    // empty keys string. The pairs in more are written after the endpoint and the keys, and an
    // empty server means the shared one.
    Outcome check(const TestInstallation &inst, const QString &keys, bool keysSet = true,
                  const QList<QPair<QString, QString>> &more = {},
                  const QString &server = QString());

    // Holds the keys, the stage, the publisher's output, the snapshots and the served folder, and
    // is removed from disk when it is destroyed. As it is declared before m_server it is destroyed
    // after it, so the server never outlives its files.
    QTemporaryDir m_dir;
    // The build folder given to the publisher, which stage empties and refills before each new
    // build.
    QString m_stage;
    QString m_key1, m_key2, m_key3; // private key files
    // The public halves as text, in the form keygen prints and RELEASE_KEYS takes, each belonging
    // to the key file of the same number.
    QString m_pub1, m_pub2, m_pub3;
    TestServer m_server{TestServer::Scheme::Http};
};

// A QTest data column and QFETCH need the type known to Qt's meta-type system;
// trustSurvivesTheInstallersFolder has a column of layouts.
Q_DECLARE_METATYPE(TestInstallation::Layout)

namespace
{
// The folder comes from the build as a string literal macro, which the compiler joins with the
// literal after it, so the program run is the one from that build.
const QString kPublish = QStringLiteral(TAVROLUNE_BIN_DIR "/tavrolune-publish");

// The build that snapshot v1 publishes and installFirstRelease puts on disk. data/b.txt has this
// content in every snapshot, so other bytes or another digest for it can only come from a test's
// own edit.
const QMap<QString, QByteArray> kFirst{{"TavroluneLauncher.exe", "launcher 1"},
                                       {"data/a.txt", "a, first"},
                                       {"data/b.txt", "b, never changes"}};

// Takes the map by value, so the caller's map stays as it was and calls can be nested. An entry
// already there is replaced, as data/a.txt is in the second build, and a new one is added, as
// data/c.txt is.
QMap<QString, QByteArray> with(QMap<QString, QByteArray> files, const QString &relative,
                               const QByteArray &content)
{
    files.insert(relative, content);
    return files;
}

// A file that cannot be opened reads as empty, the same as a file with no content. Comparing a
// file before and after a check therefore also works while it does not exist.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Creates the folders on the way and replaces any earlier content, so it serves for new files as
// well as for edits of a served copy.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// Gives 32 lower-case hex digits, the form used in the manifest and in checksums.dat; withDigest
// counts on that length.
QString md5(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// The manifest with one key's digest set to `digest` (the line's form is the publisher's).
QByteArray withDigest(QByteArray manifest, const QString &key, const QString &digest)
{
    // The quotes and the colon make the whole key match and not just a part of one. For
    // ./data/b.txt the match ends right before the first digit of its digest, so adding the
    // prefix's length to the position gives the place to overwrite.
    const QByteArray prefix = "\"" + key.toUtf8() + "\": \"";
    const int at = manifest.indexOf(prefix);
    // A key the manifest does not list leaves it unchanged. Otherwise 32 digits give way to 32
    // others, so the manifest keeps its length and its form and only the digest differs.
    if (at >= 0)
        manifest.replace(at + prefix.size(), 32, digest.toLatin1());
    return manifest;
}

// A file that holds no readable private key gives a default-constructed key instead of an error,
// so callers pass only files that keygen made in initTestCase.
ed25519::PrivateKey keyFrom(const QString &file)
{
    Result<ed25519::PrivateKey> key = ed25519::PrivateKey::fromPem(readFile(file));
    return key ? std::move(key).value() : ed25519::PrivateKey();
}

// A ReleaseTrust made without arguments finds the path of its record by itself, so this takes no
// installation; the tests call it once their TestInstallation exists.
QString trustFile()
{
    return ReleaseTrust().filePath();
}

// The installation's files and checksums.dat, to compare before and after a refused check.
QMap<QString, QByteArray> installedState(const TestInstallation &inst)
{
    // check writes the settings between the two states a test compares, so the comparison works
    // only as long as the settings file lies outside inst.path().
    QMap<QString, QByteArray> state;
    // Hidden files are listed too, so a leftover under a dotted name shows up as a difference.
    QDirIterator it(inst.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        state.insert(QDir(inst.path()).relativeFilePath(path), readFile(path));
    }
    return state;
}
} // namespace

int TestSignedReleases::publish(const QStringList &args, QByteArray *out, QByteArray *err)
{
    // Output is collected in local buffers whether or not the caller asked for it, so that the
    // warning below can always quote the error text.
    QByteArray o, e;
    const int code = runProgram(kPublish, args, &o, &e);
    if (out)
        *out = o;
    if (err)
        *err = e;
    // This only logs. A call that is expected to fail, like keygen on an existing key file, prints
    // the warning too, and the test judges the returned code itself.
    if (code != 0)
        qWarning("tavrolune-publish %s: %s", qPrintable(args.join(' ')), e.constData());
    return code;
}

void TestSignedReleases::stage(const QMap<QString, QByteArray> &files)
{
    // Without this a file of an earlier build would be published again: data/c.txt would still be
    // there when the first build is staged after the second.
    QDir(m_stage).removeRecursively();
    for (auto it = files.begin(); it != files.end(); ++it)
        writeFile(m_stage + "/" + it.key(), it.value());
}

void TestSignedReleases::snapshot(const QString &out, const QString &name)
{
    // The publisher leaves current as a symbolic link to its newest release. symLinkTarget gives
    // the absolute path it leads to, or an empty string if it is no link, which the check below
    // catches.
    const QString from = QFileInfo(out + "/current").symLinkTarget();
    const QString to = m_dir.path() + "/snap/" + name;
    QVERIFY(!from.isEmpty());
    // As the target does not exist yet, cp -R creates the copy under exactly that name. With an
    // existing folder the copy would land inside it, so each snapshot name may be used only once.
    QCOMPARE(runProgram("cp", {"-R", from, to}), 0);
}

void TestSignedReleases::serve(const QString &name)
{
    // The old folder has to go first, or cp would place the snapshot inside it instead of making
    // it the new served. The mount point names a path, so the folder can be replaced while the
    // server runs.
    QDir(m_dir.path() + "/served").removeRecursively();
    QCOMPARE(runProgram("cp", {"-R", m_dir.path() + "/snap/" + name, m_dir.path() + "/served"}), 0);
}

void TestSignedReleases::serveSigned(const QString &name, qint64 version, int days,
                                     const QStringList &signers)
{
    serve(name);
    // Only the version, the expiry and the signatures are changed below. The pins of the manifest
    // and of the file table stay, so the signed copy still agrees with the files served beside it.
    auto statement = release::Statement::parse(readFile(served("release")));
    QVERIFY(statement);
    if (version)
        statement->version = version;
    // Counted from the real clock, because the worker under test reads that too. Widening before
    // the multiplication keeps the product out of int, which would overflow from 24856 days on.
    statement->expires = QDateTime::currentSecsSinceEpoch() + qint64(days) * 86400;
    // Serialized once, and the same bytes are signed by each signer and written out. A signature
    // covers the exact text, so a second form of the statement would not verify.
    const QByteArray text = statement->serialize();
    QList<release::Signature> signatures;
    for (const QString &file : signers) {
        const ed25519::PrivateKey key = keyFrom(file);
        signatures.append({key.publicKey(), key.sign(text)});
    }
    writeFile(served("release"), text);
    writeFile(served("release.sig"), release::formatSignatures(signatures));
}

void TestSignedReleases::installFirstRelease(const TestInstallation &inst) const
{
    QByteArray checksums;
    for (auto it = kFirst.begin(); it != kFirst.end(); ++it) {
        inst.write(it.key(), it.value());
        // A line reads like ./data/a.txt: and then the 32 digits, under the same key the manifest
        // uses. The digest is taken from the content just written, so the record and the files
        // agree from the start.
        checksums += "./" + it.key().toUtf8() + ": " + md5(it.value()).toLatin1() + "\n";
    }
    inst.write("checksums.dat", checksums);
}

TestSignedReleases::Outcome TestSignedReleases::check(const TestInstallation &inst,
                                                      const QString &keys, bool keysSet,
                                                      const QList<QPair<QString, QString>> &more,
                                                      const QString &server)
{
    QList<QPair<QString, QString>> settings{
        {"SERVER_ENDPOINT", server.isEmpty() ? m_server.baseUrl() : server}};
    // Nothing is written for an unset RELEASE_KEYS, so that tests can tell that case from a
    // setting that is present but empty.
    if (keysSet)
        settings.append({"RELEASE_KEYS", keys});
    settings += more;
    inst.writeSettings(settings);
    CheckUpdatesThread worker(nullptr);
    // The spies are attached before the worker starts, so no signal is lost. They record in the
    // thread that emits, so the counts are complete once wait has returned, without an event loop
    // being run here.
    QSignalSpy finished(&worker, &CheckUpdatesThread::signal);
    QSignalSpy launcher(&worker, &CheckUpdatesThread::launcher_updated_signal);
    QSignalSpy notices(&worker, &CheckUpdatesThread::notice_signal);
    // Capturing begins before the worker starts and lasts until the lines are read below, so the
    // lines cover the whole run.
    StdoutCapture capture;
    worker.start();
    Outcome outcome;
    // Waits at most 60 seconds. After that the default Outcome goes back, with finished at 0 and
    // no failure.
    if (!worker.wait(60000))
        return outcome;
    outcome.finished = finished.size();
    outcome.launcherUpdated = launcher.size();
    outcome.failure = worker.failure();
    for (const auto &n : notices)
        outcome.notices << n.at(0).toString();
    outcome.lines = capture.lines();
    return outcome;
}

void TestSignedReleases::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_stage = m_dir.path() + "/stage";
    // The folder must exist before the server is pointed at it, as set_mount_point returns false
    // for a path that is not a folder. Later serve calls replace it under the same path.
    QDir().mkpath(m_dir.path() + "/served");
    QDir().mkpath(m_dir.path() + "/snap");
    QVERIFY(m_server.server().set_mount_point("/", (m_dir.path() + "/served").toStdString()));
    QVERIFY(m_server.start());

    QByteArray out;
    m_key1 = m_dir.path() + "/k1.pem";
    m_key2 = m_dir.path() + "/k2.pem";
    m_key3 = m_dir.path() + "/k3.pem";
    // keygen writes the private key to the file and prints the public one with a line end, which
    // trimmed takes off before the text is used in settings.
    QCOMPARE(publish({"keygen", m_key1}, &out), 0);
    m_pub1 = QString::fromLatin1(out.trimmed());
    QCOMPARE(publish({"keygen", m_key2}, &out), 0);
    m_pub2 = QString::fromLatin1(out.trimmed());
    QCOMPARE(publish({"keygen", m_key3}, &out), 0);
    m_pub3 = QString::fromLatin1(out.trimmed());

    // One studio's history, each release kept as a snapshot.
    const QString out1 = m_dir.path() + "/out";
    // Against the first build this changes data/a.txt and adds data/c.txt, while the launcher and
    // data/b.txt stay. An update from the first release therefore has exactly two files to fetch.
    const auto second = with(with(kFirst, "data/a.txt", "a, second"), "data/c.txt", "c, new");
    // All six releases go to the same output folder in this order, and the publisher numbers them
    // from it: v1 is 1, v2 is 2, v3-launcher 3, expired 4, rotation 5 and after-rotation 6. Tests
    // rely on these numbers, so a release inserted here shifts the expected floors.
    stage(kFirst);
    QCOMPARE(publish({"--sign", m_key1, m_stage, out1}), 0);
    snapshot(out1, "v1");
    stage(second);
    QCOMPARE(publish({"--sign", m_key1, m_stage, out1}), 0);
    snapshot(out1, "v2");
    stage(with(second, "TavroluneLauncher.exe", "launcher 2"));
    QCOMPARE(publish({"--sign", m_key1, m_stage, out1}), 0);
    snapshot(out1, "v3-launcher");
    stage(with(second, "data/a.txt", "a, expired"));
    // Zero days of validity, so the statement's time is already over when a test serves this
    // snapshot.
    QCOMPARE(publish({"--sign", m_key1, "--expires-days", "0", m_stage, out1}), 0);
    snapshot(out1, "expired");
    stage(with(second, "data/a.txt", "a, rotated"));
    // The statement names the second key as the new one and carries a signature from both keys.
    // That makes the release acceptable to a launcher that knows only the first key.
    QCOMPARE(publish({"--sign", m_key2, "--rotate-from", m_key1, m_stage, out1}), 0);
    snapshot(out1, "rotation");
    stage(with(second, "data/a.txt", "a, new key alone"));
    QCOMPARE(publish({"--sign", m_key2, m_stage, out1}), 0);
    snapshot(out1, "after-rotation");

    // Another signer's release, and an unsigned one, of the second build.
    stage(second);
    // An output folder of its own keeps this signer's release out of the version count and the
    // current link of the history above.
    QCOMPARE(publish({"--sign", m_key3, m_stage, m_dir.path() + "/out-other"}), 0);
    snapshot(m_dir.path() + "/out-other", "other-key");
    QCOMPARE(publish({m_stage, m_dir.path() + "/out-unsigned"}), 0);
    snapshot(m_dir.path() + "/out-unsigned", "unsigned");
}

void TestSignedReleases::verifyRules_data()
{
    // Names the single thing verifyRules alters in a release of version 5 that is otherwise good.
    // Each name beginning with rotation also puts a new key into the statement.
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("code"); // -1: accepted

    QTest::newRow("signed by a trusted key") << "" << -1;
    QTest::newRow("signed by an unknown key") << "unknown-key" << int(ErrorCode::ReleaseUnsigned);
    QTest::newRow("a byte of the statement changed")
        << "statement-byte" << int(ErrorCode::ReleaseUnsigned);
    QTest::newRow("signature lines that are not signatures")
        << "garbage-signatures" << int(ErrorCode::ReleaseUnsigned);
    QTest::newRow("another manifest") << "manifest" << int(ErrorCode::ReleaseManifestMismatch);
    QTest::newRow("a manifest one byte longer")
        << "manifest-longer" << int(ErrorCode::ReleaseManifestMismatch);
    QTest::newRow("older than accepted") << "older" << int(ErrorCode::ReleaseRolledBack);
    QTest::newRow("the version accepted last") << "equal" << -1;
    QTest::newRow("expired a second ago") << "expired" << int(ErrorCode::ReleaseExpired);
    // The two rows around the bound fix it to the second: an expiry exactly 400 days ahead is
    // accepted, and one second more is refused.
    QTest::newRow("expires just within the launcher's bound") << "bound" << -1;
    QTest::newRow("expires a second past the launcher's bound")
        << "past-bound" << int(ErrorCode::ReleaseExpiresTooLate);
    QTest::newRow("expires in a hundred years")
        << "century" << int(ErrorCode::ReleaseExpiresTooLate);
    QTest::newRow("signed by a retired key alone")
        << "retired" << int(ErrorCode::ReleaseKeyRetired);
    // The floor here is the highest version there is, yet version 5 passes, because a key trusted
    // now hands over to the new one. This is how a floor pushed to the top can come down again.
    QTest::newRow("a rotation from a trusted key resets a higher floor")
        << "rotation-below-floor" << -1;
    // The same statement and floor, but the old key is already retired. The new key's signature is
    // good, yet the floor is not reset, so version 5 counts as a step back.
    QTest::newRow("a rotation from a retired key does not")
        << "rotation-retired" << int(ErrorCode::ReleaseRolledBack);
    QTest::newRow("rotation signed by old and new key") << "rotation" << -1;
    QTest::newRow("rotation without the new key's signature")
        << "rotation-unproven" << int(ErrorCode::ReleaseRotationUnproven);
    QTest::newRow("rotation signed by the new key alone")
        << "rotation-new-only" << int(ErrorCode::ReleaseUnsigned);
}

void TestSignedReleases::verifyRules()
{
    QFETCH(QString, change);
    QFETCH(int, code);
    const ed25519::PrivateKey trusted = ed25519::PrivateKey::generate();
    const ed25519::PrivateKey other = ed25519::PrivateKey::generate();
    // The digest here is only four digits long and the release is still accepted: verify compares
    // the manifest as bytes with its pin, so any text will do.
    const QByteArray manifest = "{\n  \"./TavroluneLauncher.exe\": \"0123\"\n}\n";
    // The time is handed to verify as an argument, so a fixed value makes the expiry rows exact to
    // the second whatever the clock says.
    const qint64 now = 1800000000;

    release::Statement s;
    s.version = 5;
    const qint64 bound = 400 * 86400;
    // Each change that is not about expiry gets an hour to spare, so that no other rule refuses
    // it. A hundred years are 36525 days or 3155760000 seconds, too many for an int, hence the
    // wider type.
    s.expires = change == "expired"      ? now - 1
                : change == "bound"      ? now + bound
                : change == "past-bound" ? now + bound + 1
                : change == "century"    ? now + qint64(36525) * 86400
                                         : now + 3600;
    s.updates = release::Pin::of(manifest);
    s.files = release::Pin::of("{}");
    // The new key has to be in the statement before it is serialized and signed below, or the
    // signatures would not cover it.
    if (change.startsWith("rotation"))
        s.newKey = other.publicKey();
    QByteArray text = s.serialize();
    QList<release::Signature> sigs;
    // A reference to one of the two keys above, not a further key. An unknown key's signature is
    // correct in itself; it fails because the key is not in the trust handed to verify.
    const ed25519::PrivateKey &signer = change == "unknown-key" ? other : trusted;
    if (change != "rotation-new-only")
        sigs.append({signer.publicKey(), signer.sign(text)});
    // The new key signs in each rotation case except rotation-unproven, which keeps only the old
    // key's signature and must be refused for that.
    if (change == "rotation" || change == "rotation-new-only" || change == "rotation-below-floor" ||
        change == "rotation-retired")
        sigs.append({other.publicKey(), other.sign(text)});
    QByteArray sigText = release::formatSignatures(sigs);
    // Changed after signing, so the signature no longer fits. The text still has the form of a
    // statement, now of version 6, which leaves the signature as the reason to refuse it.
    if (change == "statement-byte")
        text.replace("\"version\": 5", "\"version\": 6");
    if (change == "garbage-signatures")
        sigText = "ed25519 not-base64 !!\nsomething else\n";
    QByteArray served = manifest;
    // The length stays the same, so only the digest in the pin can show this change; the next case
    // leaves the bytes as they are and adds one at the end.
    if (change == "manifest")
        served.replace("0123", "0124");
    if (change == "manifest-longer")
        served += ' ';
    // Version 5 is measured against this floor: 6 makes it older, 5 is still allowed. The hyphen
    // in the last test matters, as plain rotation starts from a floor of 0 and only the longer
    // names start from the highest version.
    const qint64 highest = change == "older"                ? 6
                           : change == "equal"              ? 5
                           : change.startsWith("rotation-") ? release::kMaxVersion
                                                            : 0;
    release::Trust trust{{trusted.publicKey()}, {}, highest, bound};
    // The signing key moves from the trusted keys to the retired ones and the other key takes its
    // place. A retired key has an error of its own, different from that of a key never seen.
    if (change == "retired" || change == "rotation-retired") {
        trust.keys = {other.publicKey()};
        trust.retired = {trusted.publicKey()};
    }

    const Result<release::Accepted> verdict = release::verify(text, sigText, served, trust, now);
    if (code < 0) {
        QVERIFY2(verdict.ok(), verdict.ok() ? "" : qPrintable(messages::text(verdict.error())));
        QCOMPARE(verdict->statement.version, qint64(5));
        // An empty key unless the case is a rotation, so this also checks that an ordinary release
        // does not introduce one.
        QCOMPARE(verdict->statement.newKey, s.newKey);
        // Only a rotation from a key trusted now retires it.
        QCOMPARE(verdict->retired, change.startsWith("rotation")
                                       ? QList<QByteArray>{trusted.publicKey()}
                                       : QList<QByteArray>());
    } else {
        QVERIFY(!verdict.ok());
        QCOMPARE(int(verdict.error().code), code);
    }
}

void TestSignedReleases::releaseKeysSetting_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("keys"); // -1: malformed
    // A key is 32 bytes, which is 44 characters in base64. The repeated letter only makes two keys
    // that differ; nothing is signed with them here.
    const QString k1 = release::keyText(QByteArray(32, 'a'));
    const QString k2 = release::keyText(QByteArray(32, 'b'));
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("one") << k1 << 1;
    QTest::newRow("two, blanks around the comma") << k1 + " ,  " + k2 << 2;
    QTest::newRow("a trailing comma") << k1 + "," << -1;
    // This row and those with only commas and blanks guard one rule: a value that names no key but
    // is not empty is an error. Read as an empty setting, it would silently turn the signature
    // check off.
    QTest::newRow("a comma alone") << "," << -1;
    QTest::newRow("blanks around a comma") << " , " << -1;
    QTest::newRow("two commas") << ",," << -1;
    // The quotes make the blanks part of the value in the INI file, so this is a value with
    // content, unlike the empty row, which gives no keys and no error.
    QTest::newRow("blanks alone, quoted") << "\"   \"" << -1;
    // A repeated key is no error but counts once.
    QTest::newRow("the same key twice") << k1 + "," + k1 << 1;
    QTest::newRow("one key cut short") << k1 + "," + k2.left(20) << -1;
    QTest::newRow("not base64") << QString(44, '!') << -1;
    // 33 bytes also take 44 characters in base64, the same as a good key, so only the decoded
    // length gives this one away. The row before has the right length but characters outside the
    // alphabet.
    QTest::newRow("33 bytes") << release::keyText(QByteArray(33, 'c')) << -1;
}

void TestSignedReleases::releaseKeysSetting()
{
    QFETCH(QString, value);
    QFETCH(int, keys);
    TestInstallation inst;
    // Through the INI file, where an unquoted comma splits the value into a list.
    QFile ini(inst.configDir() + "/Tavrolune/TavroluneLauncher.ini");
    QDir().mkpath(QFileInfo(ini).absolutePath());
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.write("[General]\nRELEASE_KEYS=" + value.toUtf8() + "\n");
    ini.close();
    const Settings settings = Settings::load();
    const Result<QList<QByteArray>> read =
        release::keysFromSetting(settings.releaseKeysText(), settings.source());
    if (keys < 0) {
        QVERIFY(!read.ok());
        QCOMPARE(read.error().code, ErrorCode::SettingMalformed);
        // The text shown has to name the setting, so that whoever reads it knows which line of the
        // settings to look at.
        QVERIFY(messages::text(read.error()).contains("RELEASE_KEYS"));
    } else {
        QVERIFY(read.ok());
        QCOMPARE(read->size(), keys);
    }
}

// The sink refuses the piece that would run past the signed length before it keeps any of it,
// and a body of the right length but other bytes fails its SHA-256 although its MD5 is known.
void TestSignedReleases::sinkStopsAtTheSignedLength()
{
    TestInstallation inst;
    const QByteArray signedBody(100000, 'x');
    const release::Pin pin = release::Pin::of(signedBody);
    DigestValidator validator;
    {
        // The block ends this sink's life before the folder is looked at, so a leftover from
        // either discard or the destructor would be seen.
        FileSink sink("big.bin", "big.bin", validator);
        sink.expectSigned(&pin);
        QVERIFY(sink.prepare().ok());
        QVERIFY(sink.open(false).ok());
        // 99990 bytes fit and leave room for 10. The next piece has 11, which would make 100001,
        // one byte past the signed length.
        QVERIFY(sink.write(signedBody.constData(), 99990).ok());
        const Status over = sink.write(signedBody.constData(), 11);
        QVERIFY(!over.ok());
        QCOMPARE(over.error().code, ErrorCode::SignedLengthExceeded);
        sink.discard();
    }
    QVERIFY(!inst.exists("big.bin"));
    // Nothing was left beside the target either.
    QCOMPARE(QDir(inst.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);

    QByteArray other = signedBody;
    other[5000] = 'y';
    // The wrong body comes first and the right one second, with the same name and the same
    // validator. The second pass shows that a failed finish followed by discard does not spoil the
    // next download.
    for (const QByteArray &body : {other, signedBody}) {
        FileSink sink("big.bin", "big.bin", validator);
        sink.expectSigned(&pin);
        QVERIFY(sink.prepare().ok());
        QVERIFY(sink.open(false).ok());
        QVERIFY(sink.write(body.constData(), size_t(body.size())).ok());
        // The body has the signed length, so each write passes and the difference can only be
        // found here, once the whole body has been hashed. On success the result is the MD5 in
        // hex, as compared below.
        const Result<QByteArray> digest = sink.finish();
        if (body == other) {
            QVERIFY(!digest.ok());
            QCOMPARE(digest.error().code, ErrorCode::SignedDigestMismatch);
            sink.discard();
        } else {
            QVERIFY(digest.ok());
            QCOMPARE(QString::fromLatin1(*digest), md5(body));
            QCOMPARE(validator.sha256(), Sha256::hexOf(body));
        }
    }
    // A key the release does not list is refused before a byte is written.
    FileSink unlisted("c.bin", "c.bin", validator);
    // A null pin stands for a key that the signed file table does not hold. prepare still
    // succeeds, and open is the step that refuses.
    unlisted.expectSigned(nullptr);
    QVERIFY(unlisted.prepare().ok());
    const Status opened = unlisted.open(false);
    QVERIFY(!opened.ok());
    QCOMPARE(opened.error().code, ErrorCode::KeyNotSigned);
}

void TestSignedReleases::keygenAndPublish()
{
    // The key file is the owner's alone and never overwritten.
    struct stat mode;
    QCOMPARE(::stat(QFile::encodeName(m_key1), &mode), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions: read
    // and write for the owner, nothing for others.
    QCOMPARE(mode.st_mode & 0777, mode_t(0600));
    const QByteArray before = readFile(m_key1);
    QByteArray err;
    // The file exists since initTestCase, so keygen must fail, say why, and leave the old key's
    // bytes as they were, which the lines below check.
    QVERIFY(publish({"keygen", m_key1}, nullptr, &err) != 0);
    QVERIFY(err.contains("never overwritten"));
    QCOMPARE(readFile(m_key1), before);
    // Ties the printed text to the file: the public key worked out from the private one is the
    // same as the one keygen printed and the tests put into RELEASE_KEYS.
    QCOMPARE(release::keyFromText(m_pub1), keyFrom(m_key1).publicKey());

    // /updates is byte for byte what an unsigned publish of the same build serves.
    QCOMPARE(readFile(m_dir.path() + "/snap/other-key/updates"),
             readFile(m_dir.path() + "/snap/unsigned/updates"));
    // An unsigned publish writes no statement at all. attacksAreRefused counts on this when it
    // expects the unsigned server to fail as unreachable.
    QVERIFY(!QFileInfo::exists(m_dir.path() + "/snap/unsigned/release"));

    // Versions count up through the history; the rotation names the new key and carries both
    // signatures.
    const QStringList history{"v1", "v2", "v3-launcher", "expired", "rotation", "after-rotation"};
    for (int i = 0; i < history.size(); ++i) {
        const QString dir = m_dir.path() + "/snap/" + history[i];
        const auto statement = release::Statement::parse(readFile(dir + "/release"));
        QVERIFY2(statement, qPrintable(history[i]));
        QCOMPARE(statement->version, qint64(i + 1));
        // The statement pins both texts by their exact bytes. Through the second one,
        // release-files, it also covers the length and the SHA-256 of each file in the build.
        QVERIFY(statement->updates.matches(readFile(dir + "/updates")));
        QVERIFY(statement->files.matches(readFile(dir + "/release-files")));
        const auto signers = release::parseSignatures(readFile(dir + "/release.sig"));
        QCOMPARE(signers.size(), history[i] == "rotation" ? 2 : 1);
        QCOMPARE(statement->newKey.isEmpty(), history[i] != "rotation");
    }
    const auto files = release::parseFiles(readFile(m_dir.path() + "/snap/v2/release-files"));
    QVERIFY(files);
    // The four are the launcher and a.txt, b.txt and c.txt under data. Keys in the table begin
    // with ./ as they do in the manifest.
    QCOMPARE(files->size(), 4);
    QCOMPARE(files->value("./data/c.txt"), release::Pin::of("c, new"));

    // Renewing re-signs what is served, with the next version and without copying a file.
    const QString out = m_dir.path() + "/out-renew";
    stage(kFirst);
    QCOMPARE(publish({"--sign", m_key1, m_stage, out}), 0);
    const QString first = QFileInfo(out + "/current").symLinkTarget();
    // Renewing is given only the output folder and no build, and works on the release that current
    // points at. The result is a second release folder, and current moves to it.
    QCOMPARE(publish({"--sign", m_key1, "--renew", out}), 0);
    const QString renewed = QFileInfo(out + "/current").symLinkTarget();
    QVERIFY(renewed != first);
    QCOMPARE(readFile(renewed + "/updates"), readFile(first + "/updates"));
    QCOMPARE(release::Statement::parse(readFile(renewed + "/release"))->version, qint64(2));
    struct stat a, b;
    QCOMPARE(::stat(QFile::encodeName(first + "/build/data/a.txt"), &a), 0);
    QCOMPARE(::stat(QFile::encodeName(renewed + "/build/data/a.txt"), &b), 0);
    // The same inode number means that both paths lead to one file, so the build was linked and
    // not copied. The numbers can be compared because both releases lie on the same file system.
    QCOMPARE(a.st_ino, b.st_ino);
}

void TestSignedReleases::attacksAreRefused_data()
{
    // For expired, other-key and unsigned the name is also that of the snapshot to serve, as
    // attacksAreRefused passes a name without a branch of its own straight to serve.
    QTest::addColumn<QString>("attack");
    QTest::addColumn<int>("code");
    QTest::newRow("manifest edited on the server")
        << "edit-manifest" << int(ErrorCode::ReleaseManifestMismatch);
    QTest::newRow("a file swapped, its MD5 in the manifest changed to match")
        << "swap-file" << int(ErrorCode::ReleaseManifestMismatch);
    QTest::newRow("the launcher swapped, its MD5 in the manifest changed to match")
        << "swap-launcher" << int(ErrorCode::ReleaseManifestMismatch);
    QTest::newRow("an older signed release served again")
        << "rollback" << int(ErrorCode::ReleaseRolledBack);
    QTest::newRow("a statement past its expiry") << "expired" << int(ErrorCode::ReleaseExpired);
    QTest::newRow("the statement of one release with the manifest of another")
        << "mix" << int(ErrorCode::ReleaseManifestMismatch);
    QTest::newRow("a statement signed by an unknown key")
        << "other-key" << int(ErrorCode::ReleaseUnsigned);
    QTest::newRow("a rotation signed only by the new key")
        << "rotation-new-only" << int(ErrorCode::ReleaseUnsigned);
    QTest::newRow("a rotation the new key did not sign")
        << "rotation-old-only" << int(ErrorCode::ReleaseRotationUnproven);
    // This server has no statement to send, so the check ends at the request for it and not at a
    // signature.
    QTest::newRow("an unsigned server") << "unsigned" << int(ErrorCode::ReleaseUnreachable);
    QTest::newRow("RELEASE_KEYS holding something that is not a key")
        << "bad-setting" << int(ErrorCode::SettingMalformed);
    // If a lone comma were taken for an empty setting, this server's swapped file would be
    // installed, as its digest in the manifest has been changed to match.
    QTest::newRow("RELEASE_KEYS a lone comma, an unsigned server with a swapped file")
        << "comma-setting" << int(ErrorCode::SettingMalformed);
    QTest::newRow("RELEASE_KEYS blanks and a comma, an unsigned server with a swapped file")
        << "blank-comma-setting" << int(ErrorCode::SettingMalformed);
}

void TestSignedReleases::attacksAreRefused()
{
    QFETCH(QString, attack);
    QFETCH(int, code);
    TestInstallation inst;
    installFirstRelease(inst);

    if (attack == "edit-manifest") {
        serve("v2");
        // Only the digest of data/b.txt changes and the file itself stays. The manifest alone no
        // longer fits its pin, which must be enough to refuse the release.
        writeFile(served("updates"),
                  withDigest(readFile(served("updates")), "./data/b.txt", md5("b, edited")));
    } else if (attack == "swap-file" || attack == "swap-launcher") {
        const QString relative = attack == "swap-file" ? "data/a.txt" : "TavroluneLauncher.exe";
        serve(attack == "swap-file" ? "v2" : "v3-launcher");
        const QByteArray evil = "evil build of " + relative.toUtf8();
        writeFile(served("build/" + relative), evil);
        // The manifest is made to agree with the swapped file, so its MD5 would pass. What remains
        // to refuse the release is the signed pin of the manifest.
        writeFile(served("updates"),
                  withDigest(readFile(served("updates")), "./" + relative, md5(evil)));
    } else if (attack == "rollback") {
        ReleaseTrust trust;
        // Records version 2 as accepted, with no new key, as a check of v2 would have done. v1
        // carries version 1 and so lies below the floor.
        trust.accept(2, {});
        QVERIFY(trust.save());
        serve("v1");
        // Something to fetch, were it accepted.
        inst.write("data/a.txt", "a, changed locally");
        // The record is changed along with the file, so the installation agrees with itself while
        // both differ from what v1 lists.
        writeFile(inst.path() + "/checksums.dat",
                  withDigest(readFile(inst.path() + "/checksums.dat"), "./data/a.txt",
                             md5("a, changed locally")));
    } else if (attack == "mix") {
        serve("v2");
        // The files are fetched under a second name first, because QFile::copy does not overwrite.
        // The result is a genuine statement with its own signature and file table, next to the
        // manifest of another release.
        for (const char *name : {"release", "release.sig", "release-files"})
            QFile::copy(m_dir.path() + "/snap/v1/" + name, served(name) + ".v1");
        // QFile::rename does not replace an existing file either, so the statement of v2 is
        // removed before the one of v1 takes its name.
        for (const char *name : {"release", "release.sig", "release-files"}) {
            QFile::remove(served(name));
            QFile::rename(served(name) + ".v1", served(name));
        }
    } else if (attack == "rotation-new-only" || attack == "rotation-old-only") {
        serve("rotation");
        const QString keep = attack == "rotation-new-only" ? m_pub2 : m_pub1;
        QByteArray sig;
        // Each signature line carries the public key it belongs to, so keeping the lines with one
        // key leaves that signer's signature whole and drops the other. The statement itself is
        // not touched.
        for (const QByteArray &line : readFile(served("release.sig")).split('\n'))
            if (line.contains(keep.toLatin1()))
                sig += line + '\n';
        writeFile(served("release.sig"), sig);
    } else if (attack == "bad-setting") {
        serve("v2");
    } else if (attack.endsWith("comma-setting")) {
        serve("unsigned");
        const QByteArray evil = "evil build of data/a.txt";
        writeFile(served("build/data/a.txt"), evil);
        writeFile(served("updates"),
                  withDigest(readFile(served("updates")), "./data/a.txt", md5(evil)));
    } else {
        serve(attack);
    }
    // Taken after the branches above, since the rollback case has just saved a record of its own.
    // Where there is none, this is empty and must still be empty after the check.
    const QByteArray trustBefore = readFile(trustFile());
    const auto before = installedState(inst);

    // Only the three setting cases replace the key; in the others the installation trusts the
    // first key alone. In bad-setting one good key stands beside the bad entry, which must still
    // fail the setting as a whole.
    const Outcome outcome = check(inst, attack == "bad-setting"           ? m_pub1 + ",not-a-key"
                                        : attack == "comma-setting"       ? ","
                                        : attack == "blank-comma-setting" ? " , "
                                                                          : m_pub1);
    QCOMPARE(outcome.finished, 0);
    QCOMPARE(outcome.launcherUpdated, 0);
    QVERIFY(outcome.failure);
    QCOMPARE(int(outcome.failure->code), code);
    // A diagnostic line says why, in the words the player is shown.
    QVERIFY2(outcome.lines.filter(messages::text(*outcome.failure)).size() == 1,
             qPrintable(outcome.lines.join('\n')));
    // Nothing pruned, fetched or recorded.
    QCOMPARE(installedState(inst), before);
    // A new launcher waits under this name until it is handed over, so a refused release must not
    // have put one there.
    QVERIFY(!inst.exists("TavroluneLauncher.bak"));
    QCOMPARE(readFile(trustFile()), trustBefore);
}

void TestSignedReleases::acceptedReleases_data()
{
    // "unset": RELEASE_KEYS not given; "#1" and "#3" stand for the public keys, a mark no
    // base64 key can contain, so one key's text is never taken for another's mark.
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QString>("release");
    // The floor recorded before the check; 0 means that no record is written and the check is the
    // installation's first.
    QTest::addColumn<qint64>("acceptedBefore");
    QTest::addColumn<qint64>("versionAfter");
    QTest::newRow("signed by the one key") << "#1"
                                           << "v2" << qint64(0) << qint64(2);
    QTest::newRow("signed by one of two keys, blanks around the comma")
        << " #3 , #1 "
        << "v2" << qint64(0) << qint64(2);
    QTest::newRow("the version accepted last, again") << "#1"
                                                      << "v2" << qint64(2) << qint64(2);
    // Without keys the statement is not consulted: the update goes through and no version is
    // recorded, so the floor is still 0 afterwards even though the server offers a signed version
    // 2.
    QTest::newRow("no RELEASE_KEYS, a signed server") << "unset"
                                                      << "v2" << qint64(0) << qint64(0);
    QTest::newRow("RELEASE_KEYS empty, an unsigned server") << ""
                                                            << "unsigned" << qint64(0) << qint64(0);
    QTest::newRow("no RELEASE_KEYS, an unsigned server") << "unset"
                                                         << "unsigned" << qint64(0) << qint64(0);
}

void TestSignedReleases::acceptedReleases()
{
    QFETCH(QString, keys);
    QFETCH(QString, release);
    QFETCH(qint64, acceptedBefore);
    QFETCH(qint64, versionAfter);
    TestInstallation inst;
    installFirstRelease(inst);
    if (acceptedBefore) {
        ReleaseTrust trust;
        trust.accept(acceptedBefore, {});
        QVERIFY(trust.save());
    }
    serve(release);
    QString value = keys;
    // Both marks are replaced in turn, so a value may hold either or both. The word unset passes
    // through unchanged and is not written, as keysSet is false for it.
    value.replace("#1", m_pub1).replace("#3", m_pub3);

    const Outcome outcome = check(inst, value, keys != "unset");
    QVERIFY2(!outcome.failure, outcome.failure ? qPrintable(messages::text(*outcome.failure)) : "");
    QCOMPARE(outcome.finished, 1);
    QVERIFY(outcome.notices.isEmpty());
    QCOMPARE(inst.read("data/a.txt"), QByteArray("a, second"));
    QCOMPARE(inst.read("data/c.txt"), QByteArray("c, new"));
    ReleaseTrust trust;
    // Loading has to succeed in the rows without keys as well, where no check has recorded a
    // version: a record that does not exist counts as version 0 and not as an error.
    QVERIFY(trust.load());
    QCOMPARE(trust.highestVersion(), versionAfter);
}

// A rotation signed by the old and the new key is accepted, and from then on a release signed
// by the new key alone is too, though RELEASE_KEYS still names only the old one.
void TestSignedReleases::rotationIsRemembered()
{
    TestInstallation inst;
    installFirstRelease(inst);
    serve("after-rotation");
    Outcome outcome = check(inst, m_pub1);
    QVERIFY(outcome.failure);
    // Before the rotation the second key means nothing to this installation. The refusal must
    // leave no trace either, because the same installation goes on to accept the rotation below.
    QCOMPARE(outcome.failure->code, ErrorCode::ReleaseUnsigned);

    serve("rotation");
    outcome = check(inst, m_pub1);
    QVERIFY2(!outcome.failure, outcome.failure ? qPrintable(messages::text(*outcome.failure)) : "");
    QCOMPARE(inst.read("data/a.txt"), QByteArray("a, rotated"));
    ReleaseTrust trust;
    QVERIFY(trust.load());
    QCOMPARE(trust.rotatedKeys(), QList<QByteArray>{release::keyFromText(m_pub2)});
    // The rotation is the fifth release of the history, so after-rotation, the sixth, lies above
    // this floor when it is served next.
    QCOMPARE(trust.highestVersion(), qint64(5));

    serve("after-rotation");
    outcome = check(inst, m_pub1);
    QVERIFY2(!outcome.failure, outcome.failure ? qPrintable(messages::text(*outcome.failure)) : "");
    QCOMPARE(inst.read("data/a.txt"), QByteArray("a, new key alone"));
    // Kept outside the installation, where the update never reaches.
    QVERIFY(!trust.filePath().startsWith(inst.path()));
}

// The statement is read in exactly the form the publisher writes it and in no other, so no two
// readers can disagree about what was signed.
void TestSignedReleases::statementParserIsStrict_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("version"); // -1: refused
    release::Statement s;
    s.version = 7;
    s.expires = 1893456000; // 2030-01-01T00:00:00Z
    s.updates = release::Pin::of("updates");
    s.files = release::Pin::of("files");
    const QByteArray canonical = s.serialize();
    // The rows about expiry replace this very text, and replace changes nothing when it finds no
    // match. If the written form changed, they would test the unaltered statement, so the data
    // slot stops here first.
    QVERIFY(canonical.contains("\"expires\": \"2030-01-01T00:00:00Z\""));
    // Works on a copy, so that each row starts from the same canonical text and differs from it
    // only by its own edit.
    const auto edited = [&canonical](const QByteArray &from, const QByteArray &to) {
        QByteArray text = canonical;
        return text.replace(from, to);
    };
    release::Statement top = s;
    top.version = release::kMaxVersion;

    QTest::newRow("as the publisher writes it") << canonical << qint64(7);
    QTest::newRow("the highest version") << top.serialize() << release::kMaxVersion;
    QTest::newRow("a duplicate member, the last one lower")
        << edited("  \"version\": 7,\n", "  \"version\": 7,\n  \"version\": 1,\n") << qint64(-1);
    // Takes out the line ends, the indentation and the blanks after colons and commas. A JSON
    // reader would see the same members and values, yet the text is refused because its bytes
    // differ from the written form.
    QByteArray compact = edited("\n", "");
    compact.replace("  ", "").replace(": ", ":").replace(", ", ",");
    QTest::newRow("compact") << compact << qint64(-1);
    QTest::newRow("members reordered")
        << edited("  \"version\": 7,\n  \"expires\": \"2030-01-01T00:00:00Z\",\n",
                  "  \"expires\": \"2030-01-01T00:00:00Z\",\n  \"version\": 7,\n")
        << qint64(-1);
    QTest::newRow("a BOM and CR LF") << "\xEF\xBB\xBF" + edited("\n", "\r\n") << qint64(-1);
    QTest::newRow("an expiry without its time")
        << edited("2030-01-01T00:00:00Z", "2030-01-01") << qint64(-1);
    QTest::newRow("an expiry with milliseconds")
        << edited("2030-01-01T00:00:00Z", "2030-01-01T00:00:00.000Z") << qint64(-1);
    // The highest version is 9223372036854775807, the largest value of a signed 64-bit integer, so
    // this number must be refused and not wrap round or be cut down.
    QTest::newRow("one past the highest version")
        << edited("\"version\": 7", "\"version\": 9223372036854775808") << qint64(-1);
    // This row and the next write the value 7 in another way. The number would be the same, but
    // only one spelling is allowed.
    QTest::newRow("a version in exponent form")
        << edited("\"version\": 7", "\"version\": 7e0") << qint64(-1);
    QTest::newRow("a version with a leading zero")
        << edited("\"version\": 7", "\"version\": 07") << qint64(-1);
    QTest::newRow("without its last line end") << canonical.chopped(1) << qint64(-1);
    QTest::newRow("a blank line after it") << canonical + "\n" << qint64(-1);
}

void TestSignedReleases::statementParserIsStrict()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, version);
    const auto parsed = release::Statement::parse(text);
    if (version < 0) {
        QVERIFY2(!parsed, text.constData());
        // A refusal has to say what was wrong with the text, not only that it failed.
        QVERIFY(!parsed.error().detail.isEmpty());
    } else {
        QVERIFY2(parsed, parsed ? "" : qPrintable(parsed.error().detail));
        QCOMPARE(parsed->version, version);
        // Writing the parsed statement gives back the bytes that were read. serveSigned and other
        // tests parse, change and serialize statements, and this shows that they alter nothing
        // else on the way.
        QCOMPARE(parsed->serialize(), text);
    }
}

// The record outside the installation keeps versions exactly; anything it cannot hold exactly
// is unreadable, never a lower floor.
void TestSignedReleases::trustStoreHoldsExactVersions_data()
{
    QTest::addColumn<QByteArray>("content"); // ROOT: the installation's canonical path
    QTest::addColumn<qint64>("version");     // -1: unreadable
    // The common start of most records; a row adds the version, any further members and the
    // closing brace.
    const QByteArray head = "{\"installation\": \"ROOT\", \"version\": ";
    QTest::newRow("the highest version, as text")
        << head + "\"9223372036854775807\"}" << release::kMaxVersion;
    QTest::newRow("an earlier launcher's exact number") << head + "12}" << qint64(12);
    // A double cannot hold 9223372036854775807 and rounds it to the next power of two, which comes
    // out as this number. The exact version is lost, so the record must not be trusted for a
    // floor.
    QTest::newRow("an earlier launcher's rounded number")
        << head + "9223372036854776000}" << qint64(-1);
    QTest::newRow("1e300") << head + "1e300}" << qint64(-1);
    QTest::newRow("one past the highest, as text")
        << head + "\"9223372036854775808\"}" << qint64(-1);
    QTest::newRow("a leading zero") << head + "\"012\"}" << qint64(-1);
    QTest::newRow("a negative version") << head + "\"-1\"}" << qint64(-1);
    QTest::newRow("another installation's")
        << QByteArray("{\"installation\": \"/elsewhere\", \"version\": \"1\"}") << qint64(-1);
    // AAAA is correct base64 but decodes to three bytes where a key has 32. One bad key makes the
    // whole record unreadable, although its version could be read.
    QTest::newRow("a key that is not one")
        << head + "\"1\", \"retired\": [\"AAAA\"]}" << qint64(-1);
    QTest::newRow("not JSON") << QByteArray("version=1") << qint64(-1);
}

void TestSignedReleases::trustStoreHoldsExactVersions()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, version);
    TestInstallation inst;
    ReleaseTrust trust;
    // Written straight to the place the store reads. ROOT becomes the canonical path of this
    // installation, since a record is only taken for the installation it names; the row with
    // another path has no ROOT and stays foreign.
    writeFile(trust.filePath(),
              content.replace("ROOT", QFileInfo(inst.path()).canonicalFilePath().toUtf8()));
    const Status loaded = trust.load();
    QCOMPARE(loaded.ok(), version >= 0);
    // An unreadable record leaves the version at 0 in memory. The failed status is what keeps that
    // from passing for a real floor, so callers have to look at it before the version.
    QCOMPARE(trust.highestVersion(), std::max<qint64>(version, 0));
    if (version < 0) {
        QCOMPARE(loaded.error().code, ErrorCode::ReleaseTrustUnreadable);
        QVERIFY(!loaded.error().reason.isEmpty());
    }
    // What it writes reads back the same.
    trust.accept(release::kMaxVersion - 1, {});
    // Takes the new key and a list with the retired one, at the highest version. The checks below
    // find all three again after a save and a load.
    trust.accept(release::kMaxVersion, keyFrom(m_key2).publicKey(), {keyFrom(m_key1).publicKey()});
    QVERIFY(trust.save());
    // The version is stored as quoted text, because a JSON number could come back rounded at this
    // size.
    QVERIFY(readFile(trust.filePath()).contains("\"9223372036854775807\""));
    ReleaseTrust again;
    QVERIFY(again.load());
    QCOMPARE(again.highestVersion(), release::kMaxVersion);
    QCOMPARE(again.rotatedKeys(), QList<QByteArray>{keyFrom(m_key2).publicKey()});
    QCOMPARE(again.retiredKeys(), QList<QByteArray>{keyFrom(m_key1).publicKey()});
}

// Checks one after the other against one installation. A step is "RELEASE => OUTCOME", where
// RELEASE is a snapshot served as it is or "NAME:VERSION:DAYS:KEYS", the snapshot's statement
// signed anew (VERSION "max" for the highest, KEYS "k1" or "k1+k2"); or "!ACTION", something
// done to the installation's trust between checks.
void TestSignedReleases::floorAcrossChecks_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::newRow("a version at the top of its range stays the floor")
        << QStringList{"v2:max:90:k1 => ok", "v1 => rolled-back"};
    // The floor goes from the highest version down to 5 with the rotation and to 6 with the next
    // release. Version 2 by the new key then falls below 6, and the old key is refused as retired
    // even with the highest version.
    QTest::newRow("a rotation sets the floor anew after a stolen key pushed it up")
        << QStringList{"v2:max:90:k1 => ok", "rotation => ok", "after-rotation => ok",
                       "v1:2:90:k2 => rolled-back", "v2:max:90:k1 => retired"};
    QTest::newRow("after a rotation the old key alone is refused")
        << QStringList{"rotation => ok", "v2:7:90:k1 => retired", "after-rotation => ok"};
    // The second time the old key is already retired, so the rotation no longer resets the floor,
    // and its version 5 lies below the 6 accepted in between.
    QTest::newRow("a rotation served again does not lower the floor")
        << QStringList{"rotation => ok", "after-rotation => ok", "rotation => rolled-back"};
    QTest::newRow("the record outside deleted: the witness keeps the floor")
        << QStringList{"v2 => ok", "!delete-store", "v1 => rolled-back"};
    QTest::newRow("the record outside deleted: the witness keeps the rotation") << QStringList{
        "rotation => ok", "!delete-store", "after-rotation => ok", "v2:7:90:k1 => retired"};
    QTest::newRow("the witness deleted: the record outside keeps the floor")
        << QStringList{"v2 => ok", "!delete-witness", "v1 => rolled-back"};
    // With neither record left nothing remembers version 2, so version 1 is taken as it would be
    // by a new installation. Each of the two rows before it keeps one record and refuses.
    QTest::newRow("both deleted: a first check")
        << QStringList{"v2 => ok", "!delete-store", "!delete-witness", "v1 => ok"};
    QTest::newRow("a record holding 1e300")
        << QStringList{"v2 => ok", "!store-1e300", "v1 => unreadable"};
    QTest::newRow("a record naming another installation")
        << QStringList{"v2 => ok", "!store-other", "v1 => unreadable"};
    // Even the version accepted last is refused here. A record that exists but cannot be read
    // stops the check, unlike one that does not exist.
    QTest::newRow("a record that is not JSON")
        << QStringList{"v2 => ok", "!store-garbage", "v2 => unreadable"};
    QTest::newRow("a witness that is not one")
        << QStringList{"v2 => ok", "!witness-garbage", "v2 => unreadable"};
    // The witness has the right form but no signature from a trusted key, so it is ignored and not
    // treated as damage. The record outside still holds version 2, and v2 served again equals it.
    QTest::newRow("a witness signed by nobody trusted is passed over")
        << QStringList{"v2 => ok", "!witness-foreign", "v2 => ok"};
    // Both releases are accepted. With 20 days left nothing is said, and with 10 left the printed
    // lines name the expiry.
    QTest::newRow("a release close to its expiry is named in the diagnostics")
        << QStringList{"v2:3:20:k1 => ok", "v2:4:10:k1 => ok-expiring"};
    QTest::newRow("a statement signed for longer than the launcher's bound")
        << QStringList{"v2:3:401:k1 => too-late"};
    // A limit stays in force for later steps until another one replaces it. 500 days pass under
    // 800, and 31 days fail under 30.
    QTest::newRow("RELEASE_EXPIRY_LIMIT_DAYS moves the bound")
        << QStringList{"!limit-800", "v2:3:500:k1 => ok", "!limit-30", "v2:4:31:k1 => too-late"};
}

void TestSignedReleases::floorAcrossChecks()
{
    QFETCH(QStringList, steps);
    const QMap<QString, ErrorCode> codes{{"rolled-back", ErrorCode::ReleaseRolledBack},
                                         {"retired", ErrorCode::ReleaseKeyRetired},
                                         {"unreadable", ErrorCode::ReleaseTrustUnreadable},
                                         {"too-late", ErrorCode::ReleaseExpiresTooLate}};
    const QMap<QString, QString> keyFiles{{"k1", m_key1}, {"k2", m_key2}, {"k3", m_key3}};
    TestInstallation inst;
    installFirstRelease(inst);
    const QString witness = inst.path() + "/accepted-releases.dat";
    // Extra settings for each check that follows; a limit action replaces them and no other action
    // touches them.
    QList<QPair<QString, QString>> more;
    for (const QString &step : steps) {
        if (step.startsWith('!')) {
            const QString action = step.mid(1);
            // Read before the action is known. A record that does not exist or is not JSON gives
            // an empty object, which does no harm, as only the two actions that edit a member
            // write it back.
            QJsonObject stored = QJsonDocument::fromJson(readFile(trustFile())).object();
            if (action == "delete-store")
                QVERIFY(QFile::remove(trustFile()));
            else if (action == "delete-witness")
                QVERIFY(QFile::remove(witness));
            else if (action == "store-1e300")
                stored.insert("version", 1e300);
            else if (action == "store-other")
                stored.insert("installation", "/elsewhere");
            else if (action == "store-garbage")
                writeFile(trustFile(), "version=1\n");
            else if (action == "witness-garbage")
                writeFile(witness, "tavrolune-accepted/1\nnot base64\n");
            else if (action == "witness-foreign") {
                // A genuine statement of v1 is signed by the third key, which RELEASE_KEYS does
                // not name here. The file has a header line, then the statement and the signatures
                // in base64 with a blank between, so only the signer is wrong.
                const ed25519::PrivateKey key = keyFrom(m_key3);
                const QByteArray text = readFile(m_dir.path() + "/snap/v1/release");
                const QByteArray sig =
                    release::formatSignatures({{key.publicKey(), key.sign(text)}});
                writeFile(witness,
                          "tavrolune-accepted/1\n" + text.toBase64() + ' ' + sig.toBase64() + '\n');
            } else if (action.startsWith("limit-"))
                more = {{"RELEASE_EXPIRY_LIMIT_DAYS", action.mid(6)}};
            else
                QFAIL(qPrintable(action));
            // The rest of the record goes back as it was read, so the one altered member is what
            // the next check has to object to.
            if (action == "store-1e300" || action == "store-other")
                writeFile(trustFile(), QJsonDocument(stored).toJson());
            continue;
        }
        const QStringList parts = step.split(" => ");
        QCOMPARE(parts.size(), 2);
        // One part means the snapshot as published, otherwise there are four: name, version, days
        // and keys. In v2:max:90:k1 the statement of v2 gets the highest version, 90 days and the
        // first key's signature.
        const QStringList release = parts[0].split(':');
        if (release.size() == 1) {
            serve(release[0]);
        } else {
            QStringList signers;
            for (const QString &k : release[3].split('+'))
                signers << keyFiles.value(k);
            serveSigned(release[0],
                        release[1] == "max" ? release::kMaxVersion : release[1].toLongLong(),
                        release[2].toInt(), signers);
        }
        const QByteArray trustBefore = readFile(trustFile());
        const auto before = installedState(inst);
        const Outcome outcome = check(inst, m_pub1, true, more);
        const QString &expected = parts[1];
        // Looked up for refused steps too, but compared only for accepted ones: ok requires that
        // the line is absent and ok-expiring that it is there.
        const bool expiring =
            !outcome.lines.filter(QRegularExpression("accepted release .* expires on")).isEmpty();
        // Matches both ok and ok-expiring, which differ only in the line about the expiry.
        if (expected.startsWith("ok")) {
            QVERIFY2(!outcome.failure,
                     qPrintable(step + ": " +
                                (outcome.failure ? messages::text(*outcome.failure) : QString())));
            QCOMPARE(outcome.finished, 1);
            QCOMPARE(expiring, expected == "ok-expiring");
            // The witness holds what was accepted last, beside checksums.dat, and the next
            // check's prune left it alone.
            QVERIFY(readFile(witness).contains(readFile(served("release")).toBase64()));
        } else {
            QVERIFY2(outcome.failure, qPrintable(step));
            QCOMPARE(outcome.failure->code, codes.value(expected));
            QCOMPARE(outcome.finished, 0);
            // The words the player reads say it; nothing changed.
            QVERIFY(!messages::text(*outcome.failure).isEmpty());
            // The witness lies inside the installation, so this comparison covers it as well: a
            // refused release changes neither of the two records.
            QCOMPARE(installedState(inst), before);
            QCOMPARE(readFile(trustFile()), trustBefore);
        }
    }
}

// A publish switches /updates and the statement between two requests of one check: the check
// looks at both once more before it refuses, and tells a release that is changing from one
// that disagrees with itself.
void TestSignedReleases::publishInProgress_data()
{
    QTest::addColumn<QString>("second"); // the manifest served from the second request on
    QTest::addColumn<int>("code");       // -1: accepted
    QTest::newRow("the second look agrees") << "v2" << -1;
    // The first manifest is sent again while the statement is that of v2. Two equal disagreements
    // mean that the release contradicts itself, so the mismatch is reported.
    QTest::newRow("the same disagreement twice") << "v1" << int(ErrorCode::ReleaseManifestMismatch);
    // Here the second manifest fits neither the statement nor the first look, so the server is
    // taken to be changing and the error says so.
    QTest::newRow("another disagreement the second time")
        << "edited" << int(ErrorCode::ReleaseChanging);
}

void TestSignedReleases::publishInProgress()
{
    QFETCH(QString, second);
    QFETCH(int, code);
    TestInstallation inst;
    installFirstRelease(inst);
    const QString snap = m_dir.path() + "/snap/";
    const QByteArray first = readFile(snap + "v1/updates");
    // With v1 the second answer repeats the first byte for byte. The edited one keeps the form of
    // a manifest and differs in one digest.
    const QByteArray then = second == "v2"   ? readFile(snap + "v2/updates")
                            : second == "v1" ? first
                                             : withDigest(first, "./data/b.txt", md5("b, edited"));
    // The handler counts on a thread of the server while the test reads the count on its own, so
    // the counter has to be atomic.
    std::atomic<int> asked{0};
    // Declared after the two manifests and the counter, which its handler holds by reference, so
    // the server is destroyed before them.
    TestServer live(TestServer::Scheme::Http);
    // Runs ahead of the mounted folder and answers only /updates. For other paths Unhandled lets
    // the server go on to the files, so the statement, the signatures and the build come from v2
    // throughout.
    live.server().set_pre_routing_handler(
        [&](const httplib::Request &request, httplib::Response &response) {
            if (request.path != "/updates")
                return httplib::Server::HandlerResponse::Unhandled;
            // The counter gives its value from before the increment, so only the first request
            // sees 0 and gets the first manifest.
            const QByteArray &body = asked++ == 0 ? first : then;
            response.set_content(body.toStdString(), "application/json");
            return httplib::Server::HandlerResponse::Handled;
        });
    QVERIFY(live.server().set_mount_point("/", (snap + "v2").toStdString()));
    QVERIFY(live.start());

    const Outcome outcome = check(inst, m_pub1, true, {}, live.baseUrl());
    // Two looks at the manifest in each row, whether the second agrees or not: the check does not
    // go on asking until it fits.
    QCOMPARE(asked.load(), 2);
    if (code < 0) {
        QVERIFY2(!outcome.failure,
                 outcome.failure ? qPrintable(messages::text(*outcome.failure)) : "");
        QCOMPARE(outcome.finished, 1);
        QCOMPARE(inst.read("data/a.txt"), QByteArray("a, second"));
        QCOMPARE(inst.read("data/c.txt"), QByteArray("c, new"));
    } else {
        QVERIFY(outcome.failure);
        QCOMPARE(int(outcome.failure->code), code);
        QCOMPARE(inst.read("data/a.txt"), kFirst.value("data/a.txt"));
        QVERIFY(!inst.exists("data/c.txt"));
    }
}

// The manifest's MD5 matches the bytes served, but the release signed other bytes under that
// key (as when two files share an MD5): the key fails, and a launcher so swapped is never
// handed over.
void TestSignedReleases::swappedFileFailsItsSignedDigest_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<QString>("release");
    // When true the swapped bytes lie in the installation before the check starts, so it could
    // hand them over without downloading anything.
    QTest::addColumn<bool>("waiting"); // the swapped launcher already waits as the .bak
    QTest::newRow("a data file") << "data/a.txt"
                                 << "v2" << false;
    QTest::newRow("the launcher") << "TavroluneLauncher.exe"
                                  << "v3-launcher" << false;
    QTest::newRow("the launcher, already waiting for the hand-over") << "TavroluneLauncher.exe"
                                                                     << "v3-launcher" << true;
}

void TestSignedReleases::swappedFileFailsItsSignedDigest()
{
    QFETCH(QString, relative);
    QFETCH(QString, release);
    QFETCH(bool, waiting);
    TestInstallation inst;
    installFirstRelease(inst);
    serve(release);
    // As long as the signed file, so that only its SHA-256 differs.
    const QByteArray evil(int(QFileInfo(served("build/" + relative)).size()), 'E');
    writeFile(served("build/" + relative), evil);
    // Its MD5 matches the manifest, so without the signed SHA-256 it would be handed over as it
    // is, without a download.
    if (waiting)
        inst.write("TavroluneLauncher.bak", evil);
    // With its length and its MD5 right, the swapped file passes each test that the manifest and
    // the length in the file table allow.
    const QByteArray manifest = withDigest(readFile(served("updates")), "./" + relative, md5(evil));
    writeFile(served("updates"), manifest);
    // Signed anew by the studio's key over this manifest, the file table unchanged: only the
    // SHA-256 can tell the swapped file.
    auto statement = release::Statement::parse(readFile(served("release")));
    QVERIFY(statement);
    // The manifest's pin follows the edit, so the release as a whole verifies. The pin of
    // release-files stays, and that table still lists the SHA-256 of the original file.
    statement->updates = release::Pin::of(manifest);
    const QByteArray text = statement->serialize();
    const ed25519::PrivateKey key = keyFrom(m_key1);
    writeFile(served("release"), text);
    writeFile(served("release.sig"),
              release::formatSignatures({{key.publicKey(), key.sign(text)}}));
    const auto before = installedState(inst);

    const Outcome outcome = check(inst, m_pub1);
    // The release is accepted and only one of its files is bad, so this is reported as a notice
    // about that file and not as a failed check.
    QVERIFY2(!outcome.failure, outcome.failure ? qPrintable(messages::text(*outcome.failure)) : "");
    QCOMPARE(outcome.launcherUpdated, 0);
    QCOMPARE(outcome.notices.size(), 1);
    QVERIFY2(outcome.notices.first().contains(
                 messages::text({ErrorCode::SignedDigestMismatch, relative, {}})),
             qPrintable(outcome.notices.first()));
    QCOMPARE(inst.read(relative), before.value(relative));
    // The check neither creates the waiting launcher nor removes one that was there; either way it
    // was not announced, as the count of launcher signals above shows.
    QCOMPARE(inst.exists("TavroluneLauncher.bak"), waiting);
}

void TestSignedReleases::longerBodyFailsThatKeyAlone()
{
    TestInstallation inst;
    installFirstRelease(inst);
    serve("v2");
    // The body of a.txt runs past its signed length; c.txt is as signed.
    QByteArray longer = readFile(served("build/data/a.txt")) + QByteArray(300000, 'z');
    writeFile(served("build/data/a.txt"), longer);

    const Outcome outcome = check(inst, m_pub1);
    QVERIFY2(!outcome.failure, outcome.failure ? qPrintable(messages::text(*outcome.failure)) : "");
    QCOMPARE(outcome.finished, 1);
    QCOMPARE(outcome.notices.size(), 1);
    // The 9 is the signed length of data/a.txt, the characters of its content in v2. The notice
    // tells the length that was promised, not how much the server sent.
    QVERIFY2(outcome.notices.first().contains(messages::text(
                 {ErrorCode::SignedLengthExceeded, QString::number(9), "data/a.txt"})),
             qPrintable(outcome.notices.first()));
    // The old file is kept whole, and data/c.txt below still arrives: one bad body costs only its
    // own key.
    QCOMPARE(inst.read("data/a.txt"), kFirst.value("data/a.txt"));
    QCOMPARE(inst.read("data/c.txt"), QByteArray("c, new"));
    // No piece of the longer body stays anywhere: not beside the file, not among kept parts.
    QDirIterator parts(inst.cacheDir(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    // next moves on and returns the path, and filePath then names that same file for the message.
    // The second loop looks in the same way for temporary files beside the target.
    while (parts.hasNext())
        QVERIFY2(!parts.next().endsWith(".part"), qPrintable(parts.filePath()));
    QDirIterator beside(inst.path() + "/data", QDir::Files | QDir::Hidden);
    while (beside.hasNext())
        QVERIFY2(!beside.next().contains(".download-"), qPrintable(beside.filePath()));
    // The next check tries that key again.
    QVERIFY(!readFile(inst.path() + "/checksums.dat").contains(md5("a, second").toLatin1()));
}

// A studio signs and publishes, the player updates; the server is tampered with, and the
// player keeps the good installation; the studio publishes again, and the player updates.
void TestSignedReleases::journey()
{
    const QString out = m_dir.path() + "/out-journey";
    stage(kFirst);
    QCOMPARE(publish({"--sign", m_key1, m_stage, out}), 0);
    TestServer live(TestServer::Scheme::Http);
    // The mount goes through the current link, so a later publish changes what this server sends
    // as soon as the link moves, with no restart.
    QVERIFY(live.server().set_mount_point("/", (out + "/current").toStdString()));
    QVERIFY(live.start());
    TestInstallation inst;
    // Only the launcher is installed, without checksums.dat, so the first check has to bring in
    // the whole rest of the build.
    inst.write("TavroluneLauncher.exe", "launcher 1");
    const auto settings = QList<QPair<QString, QString>>{{"SERVER_ENDPOINT", live.baseUrl()},
                                                         {"RELEASE_KEYS", m_pub1}};
    // Runs one check with a fresh worker and returns the text of its first failure, or an empty
    // string if it did not fail. It listens to the signal that carries the text and does not read
    // the worker's stored failure.
    auto runCheck = [&]() {
        inst.writeSettings(settings);
        CheckUpdatesThread worker(nullptr);
        QSignalSpy failed(&worker, &CheckUpdatesThread::check_failed_signal);
        worker.start();
        worker.wait(60000);
        return failed.isEmpty() ? QString() : failed.first().first().toString();
    };

    QCOMPARE(runCheck(), QString());
    QCOMPARE(inst.read("data/a.txt"), kFirst.value("data/a.txt"));

    // Tampered: a file and its digest changed in the served release.
    const QString current = QFileInfo(out + "/current").symLinkTarget();
    // Writes into the release folder behind the link, the one being served. The file and its
    // digest change together, while the statement and its signature stay as published.
    writeFile(current + "/build/data/b.txt", "b, planted");
    writeFile(current + "/updates",
              withDigest(readFile(current + "/updates"), "./data/b.txt", md5("b, planted")));
    const QString refusal = runCheck();
    QVERIFY2(refusal.contains("not the one the studio signed"), qPrintable(refusal));
    QCOMPARE(inst.read("data/b.txt"), kFirst.value("data/b.txt"));

    stage(with(kFirst, "data/a.txt", "a, journey"));
    QCOMPARE(publish({"--sign", m_key1, m_stage, out}), 0);
    QCOMPARE(runCheck(), QString());
    QCOMPARE(inst.read("data/a.txt"), QByteArray("a, journey"));
    QCOMPARE(inst.read("data/b.txt"), kFirst.value("data/b.txt"));
    ReleaseTrust trust;
    QVERIFY(trust.load());
    // Two releases were published and both accepted. The refused check between them left the floor
    // at 1, or the second release would not have been the next step.
    QCOMPARE(trust.highestVersion(), qint64(2));
}

// Installed in the installer's default folder (the user's data folder plus "Tavrolune"), the
// installation keeps what it learnt from accepted releases however many checks collect and
// prune it: an older release stays refused, and a rotation stays remembered.
void TestSignedReleases::trustSurvivesTheInstallersFolder_data()
{
    QTest::addColumn<TestInstallation::Layout>("layout");
    QTest::newRow("installer's default folder") << TestInstallation::Layout::InstallerDefault;
    // Nowhere outside for the record: the witness beside checksums.dat alone keeps the floor
    // and the rotation, and no check is refused for a record that cannot be written.
    QTest::newRow("the data folder itself") << TestInstallation::Layout::InDataFolder;
}

void TestSignedReleases::trustSurvivesTheInstallersFolder()
{
    QFETCH(TestInstallation::Layout, layout);
    TestInstallation inst(layout);
    installFirstRelease(inst);
    // True only if the check ended once without a failure and data/a.txt has the expected content.
    // The reason is printed here, because QVERIFY on the result can only say that it was false.
    auto accepted = [&](const QString &release, const QByteArray &a) {
        serve(release);
        const Outcome outcome = check(inst, m_pub1);
        if (outcome.failure)
            qWarning("%s", qPrintable(messages::text(*outcome.failure)));
        return !outcome.failure && outcome.finished == 1 && inst.read("data/a.txt") == a;
    };
    // Each release twice, as a player starts the launcher day after day.
    QVERIFY(accepted("v2", "a, second"));
    // The second run starts from what the first one recorded and cleaned up, so it shows that the
    // records survive a check's own housekeeping and that the same version is accepted again.
    QVERIFY(accepted("v2", "a, second"));
    serve("v1");
    Outcome outcome = check(inst, m_pub1);
    QVERIFY2(outcome.failure, "an older release was accepted");
    // Version 1 comes after version 2 was accepted twice. In the data folder layout only the
    // witness can still know that.
    QCOMPARE(outcome.failure->code, ErrorCode::ReleaseRolledBack);
    QCOMPARE(inst.read("data/a.txt"), QByteArray("a, second"));
    QCOMPARE(inst.read("data/c.txt"), QByteArray("c, new"));

    QVERIFY(accepted("rotation", "a, rotated"));
    QVERIFY(accepted("rotation", "a, rotated"));
    QVERIFY2(accepted("after-rotation", "a, new key alone"),
             "a release signed by the new key alone was refused after the rotation");
    // Holds for both layouts: the path of the record never lies in the installation, where a prune
    // could reach it.
    QVERIFY(!statepaths::isWithin(ReleaseTrust().filePath(), inst.path()));
}

// One worker checks twice: what a run made for its release (the check holds the run's HTTP
// client) goes with the run, and the second run builds its own and uses it.
void TestSignedReleases::releaseCheckEndsWithItsRun()
{
    TestInstallation inst;
    installFirstRelease(inst);
    inst.writeSettings({{"SERVER_ENDPOINT", m_server.baseUrl()}, {"RELEASE_KEYS", m_pub1}});
    CheckUpdatesThread worker(nullptr);
    // Connected once for both runs, so the count checked at the end is 2 and not 1.
    QSignalSpy finished(&worker, &CheckUpdatesThread::signal);
    // Starts the same worker object again and waits for it; false means that it did not end within
    // a minute. Each run captures its output separately.
    auto run = [&worker] {
        StdoutCapture capture;
        worker.start();
        return worker.wait(60000);
    };
    serve("v2");
    QVERIFY(run());
    QVERIFY2(!worker.failed(), qPrintable(worker.failure_reason));
    QCOMPARE(inst.read("data/a.txt"), QByteArray("a, second"));
    // Asked between the runs, when the first one's HTTP client is gone. A release check still held
    // here would refer to that client when the second run starts.
    QVERIFY2(!worker.releaseCheck(), "the release check outlived the client it holds");

    serve("rotation");
    QVERIFY(run());
    QVERIFY2(!worker.failed(), qPrintable(worker.failure_reason));
    QCOMPARE(finished.size(), 2);
    QCOMPARE(inst.read("data/a.txt"), QByteArray("a, rotated"));
    QVERIFY(!worker.releaseCheck());
}

// Makes a main function around a QCoreApplication, so the tests run without a display. The moc
// file included after it holds the meta-object code for the class, which is declared in a source
// file and not in a header.
QTEST_GUILESS_MAIN(TestSignedReleases)

#include "test_signedreleases.moc"
