// refresh.dat: the two-line format, the readers' tolerance, sealing per user, and writes that
// never leave a broken or missing file behind.

#include <QtTest>

#include "core/messages.h"
#include "core/platformqt.h"
#include "core/tokenfile.h"
#include "support/filesizelimit.h"
#include "support/testenv.h"

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{

#ifndef Q_OS_WIN
// Gives the permission bits, or -1 when stat() fails, so a missing file never matches an expected
// mode. stat() follows symbolic links, so a link would report its target's mode.
int modeOf(const QString &path)
{
    struct stat st {
    };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
    return int(st.st_mode & 0777);
}

#endif
// Hidden catches temporary files whose names start with a dot, and System makes QDir list dangling
// links too. Directories are left out, so a test may create one without changing the expected
// list.
QStringList filesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

} // namespace

// Tests that touch the disk make their own TestInstallation on the stack, so no token file passes
// from one row to the next. The process environment is shared, though: a test that redirects HOME
// or XDG_DATA_HOME has to put the old value back, also because its later checks need the original
// key.
class TestTokenFile : public QObject
{
    Q_OBJECT
private slots:
    void read_data();
    void read();
    void writeFormat();
    void writeReplacesThirdLineAndPlainToken();
    void sealedTokenThatDoesNotOpenIsNeverSent_data();
    void sealedTokenThatDoesNotOpenIsNeverSent();
    void failedWriteKeepsPreviousFile_data();
    void failedWriteKeepsPreviousFile();
    void keyFileIsPrivateAndDamagedKeyIsReplaced();
    void removeMissingFileCountsAsRemoved();
    void linkIsNeverFollowed_data();
    void linkIsNeverFollowed();
    void relativeDataHomeIsIgnored();
    void splitLines_data();
    void splitLines();
};

void TestTokenFile::read_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("token");
    QTest::addColumn<QString>("username"); // null: no second line
    QTest::newRow("CR LF") << QByteArray("plain-token\r\nAlice\r\n") << "plain-token"
                           << "Alice";
    QTest::newRow("LF") << QByteArray("plain-token\nAlice\n") << "plain-token"
                        << "Alice";
    QTest::newRow("CR") << QByteArray("plain-token\rAlice\r") << "plain-token"
                        << "Alice";
    QTest::newRow("no final line end") << QByteArray("plain-token\nAlice") << "plain-token"
                                       << "Alice";
    QTest::newRow("third line ignored")
        << QByteArray("plain-token\r\nAlice\r\nsomething else\r\n") << "plain-token"
        << "Alice";
    QTest::newRow("spaces in user name kept") << QByteArray("t\n  Alice  Smith \n") << "t"
                                              << "  Alice  Smith ";
    // Well-formed Base64, but not sealed by this program. It has to come back unchanged, so the
    // reader cannot take the Base64 form alone as proof of a sealed line.
    QTest::newRow("legacy plain token that looks like Base64")
        << QByteArray("YWJjZA==\nBob\n") << "YWJjZA=="
        << "Bob";
    // Holds characters outside the standard Base64 alphabet, such as '.', '-' and '~'.
    QTest::newRow("legacy plain token with symbols")
        << QByteArray("a.b-c_d~e/f+g\nBob\n") << "a.b-c_d~e/f+g"
        << "Bob";
    QTest::newRow("one line only") << QByteArray("plain-token\n") << "plain-token" << QString();
}

void TestTokenFile::read()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, token);
    QFETCH(QString, username);
    TestInstallation install;
    install.write("refresh.dat", content);
    QVERIFY(tokenfile::exists());
    const auto lines = tokenfile::readLines(tokenfile::path());
    QVERIFY2(lines, lines ? "" : qPrintable(messages::text(lines.error())));
    // A file with one line has no index 1, so the size is checked before at(); "plain-token\n"
    // gives size 1 and compares as a null string.
    QCOMPARE(lines->size() >= 2 ? lines->at(1) : QString(), username);
    const auto read = tokenfile::readToken(tokenfile::path());
    QVERIFY2(read, read ? "" : qPrintable(messages::text(read.error())));
    QCOMPARE(*read, token);
}

void TestTokenFile::writeFormat()
{
    TestInstallation install;
    // The umlauts check that the token survives the way to bytes and back, not just its ASCII
    // part.
    const QString token = QStringLiteral("refresh-token-äöü-1234567890");
    QVERIFY(tokenfile::write(tokenfile::path(), token, QStringLiteral(" Carol ")).ok());

    const QByteArray content = install.read("refresh.dat");
#ifdef Q_OS_WIN
    const QByteArray lineEnd = "\r\n"; // the platform's text line end
#else
    const QByteArray lineEnd = "\n";
#endif
    QVERIFY(content.endsWith(lineEnd));
    // Each '\n' must belong to a full line end. Where the end is "\r\n", a bare '\n' would make
    // the first count larger than the second.
    QCOMPARE(content.count('\n'), content.count(lineEnd));
    // Works on a copy because replace() changes its object in place, and content is searched again
    // below.
    const QList<QByteArray> lines = QByteArray(content).replace(lineEnd, "\n").split('\n');
    QCOMPARE(lines.size(), 3); // two lines, each ended, nothing after
    QVERIFY(lines.at(2).isEmpty());
    QCOMPARE(lines.at(1), QByteArray(" Carol "));
    // Line 1 is standard Base64 with padding, and not the token in clear.
    QVERIFY(QRegularExpression(QStringLiteral("^[A-Za-z0-9+/]+={0,2}$"))
                .match(QString::fromLatin1(lines.at(0)))
                .hasMatch());
    // The pattern above accepts up to two '=' but not their right number; a length divisible by
    // four completes the padding check.
    QCOMPARE(lines.at(0).size() % 4, 0);
    QVERIFY(!content.contains(token.toUtf8()));
    // Looks for the ASCII start on its own as well, which would show even if the umlauts had been
    // written in another encoding.
    QVERIFY(!content.contains("refresh-token"));
#ifndef Q_OS_WIN
    QCOMPARE(modeOf(tokenfile::path()), 0600);
#endif

    const auto read = tokenfile::readToken(tokenfile::path());
    QVERIFY(read);
    QCOMPARE(*read, token);
    // No temporary file is left beside it.
    QCOMPARE(filesIn(install.path()), QStringList{"refresh.dat"});
}

void TestTokenFile::writeReplacesThirdLineAndPlainToken()
{
    TestInstallation install;
    // Starts from an unsealed file with three lines. The write must replace it whole, not just
    // edit its first two lines.
    install.write("refresh.dat", "old-plain\r\nDave\r\nthird\r\n");
    const auto old = tokenfile::readToken(tokenfile::path());
    QVERIFY(old);
    QCOMPARE(*old, QStringLiteral("old-plain"));
    QVERIFY(tokenfile::write(tokenfile::path(), QStringLiteral("new-token"), "Dave"));
    const QByteArray content = install.read("refresh.dat");
    // Two line ends where the old file had three: the extra line is gone.
    QCOMPARE(content.count('\n'), 2);
    QVERIFY(!content.contains("third"));
    QVERIFY(!content.contains("old-plain"));
    QCOMPARE(*tokenfile::readToken(tokenfile::path()), QStringLiteral("new-token"));
}

// A sealed line 1 that does not open here is never taken for a plain token (sent as one it
// would be refused and the sign-in thrown away), and a key that exists but cannot be read is
// never replaced (every token sealed under it would be lost): the player is told, and the
// token file and the key stay as they are.
void TestTokenFile::sealedTokenThatDoesNotOpenIsNeverSent_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("says");
    QTest::addColumn<bool>("writeWorks"); // a sign-in may then save a new token
    const int unreadable = int(ErrorCode::SealKeyUnreadable);
    const int elsewhere = int(ErrorCode::TokenSealedElsewhere);
    QTest::newRow("key is a directory")
        << "key-directory" << unreadable << "exists but cannot be read" << false;
    QTest::newRow("key unreadable by its mode")
        << "key-mode" << unreadable << "exists but cannot be read" << false;
    // With no key file left there is nothing to overwrite, so a new sign-in may create a key. The
    // old token stays unreadable.
    QTest::newRow("key missing") << "key-missing" << unreadable << "is missing" << true;
    QTest::newRow("another account's key")
        << "other-account" << elsewhere << "sealed for another user account" << true;
    // A damaged key can be read but opens nothing, which gives the same code as a key from another
    // account.
    QTest::newRow("damaged key") << "key-damaged" << elsewhere << "sealed for another user account"
                                 << true;
}

void TestTokenFile::sealedTokenThatDoesNotOpenIsNeverSent()
{
#ifdef Q_OS_WIN
    QSKIP("DPAPI keeps no key file; its tie to the user account needs a real Windows machine");
#else
    QFETCH(QString, setup);
    QFETCH(int, code);
    QFETCH(QString, says);
    QFETCH(bool, writeWorks);
    TestInstallation install;
    // Creates the key as well as the file, so each setup below starts from a pair that works.
    QVERIFY(tokenfile::write(tokenfile::path(), QStringLiteral("secret-token"), "Eve").ok());
    const QByteArray before = install.read("refresh.dat");
    // Kept to check that neither the error text nor tokenFromLine() gives the sealed line away.
    const QString line1 = QString::fromLatin1(before.split('\n').at(0)).trimmed();
    const QString key = install.dataDir() + "/Tavrolune/token.key";
    QFile keyFile(key);
    QVERIFY(keyFile.open(QIODevice::ReadOnly));
    const QByteArray keyBytes = keyFile.readAll();
    keyFile.close();

    // Saved for every setup, as the common path below restores it whether or not it was changed.
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    QTemporaryDir other;
    QString error;
    if (setup == "key-directory") {
        QVERIFY(QFile::remove(key));
        QVERIFY(QDir().mkdir(key));
    } else if (setup == "key-mode") {
        if (::geteuid() == 0)
            QSKIP("root reads a file whatever its mode; the directory row covers root");
        // Mode 0200 stops the owner from reading but not from writing. The key could therefore be
        // overwritten, and the old token opening again at the end shows that it was not.
        QVERIFY(QFile::setPermissions(key, QFileDevice::WriteOwner));
    } else if (setup == "key-missing") {
        QVERIFY(QFile::remove(key));
    } else if (setup == "other-account") {
        // Another account: another data directory, so another key, made by sealing there.
        qputenv("XDG_DATA_HOME", QFile::encodeName(other.path()));
        // Called for its side effect: the first seal in an empty data directory makes the key
        // there. The variable stays redirected, so the read and the write below both run as the
        // other account.
        QVERIFY(tokenseal::seal("x"));
    } else {
        // Leaves five bytes where a whole key has 32.
        QVERIFY(keyFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        keyFile.write("short");
        keyFile.close();
    }

    const auto read = tokenfile::readToken(tokenfile::path());
    QVERIFY(!read);
    QCOMPARE(int(read.error().code), code);
    error = messages::text(read.error());
    QVERIFY2(error.contains(says), qPrintable(error));
    QVERIFY(!error.contains(line1));
    QCOMPARE(tokenfile::tokenFromLine(line1), QString()); // never the sealed line itself
    // A failed read must leave the file byte for byte as it was, so that it can still open once
    // the right key is back.
    QCOMPARE(install.read("refresh.dat"), before);

    // A new sign-in saves its token only where no key would be lost.
    const Status written = tokenfile::write(tokenfile::path(), QStringLiteral("new-token"), "Eve");
    // Refused for the two rows whose key exists but cannot be read. The other three either make a
    // key or use one that reads.
    QCOMPARE(written.ok(), writeWorks);
    if (!writeWorks) {
        error = messages::text(written.error());
        // The text must name the key's path, so that the player can find the file that stands in
        // the way.
        QVERIFY2(error.contains("exists but cannot be read") && error.contains(key),
                 qPrintable(error));
        QCOMPARE(install.read("refresh.dat"), before);
    }
    // From here on the first account's directory applies again; the read-back below depends on it.
    qputenv("XDG_DATA_HOME", savedData);

    if (setup == "key-directory" || setup == "key-mode") {
        // The key is still there, untouched; once readable again, the sign-in opens.
        if (setup == "key-directory") {
            QVERIFY(QFileInfo(key).isDir());
            // rmdir() removes only an empty directory, so its success also shows that nothing was
            // put inside.
            QVERIFY(QDir().rmdir(key));
            // Puts the original bytes back. A new key would not open the line sealed at the start.
            QVERIFY(keyFile.open(QIODevice::WriteOnly));
            keyFile.write(keyBytes);
            keyFile.close();
        } else {
            QCOMPARE(modeOf(key), 0200);
            QVERIFY(QFile::setPermissions(key, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        }
        QCOMPARE(tokenfile::readToken(tokenfile::path()).value(), QStringLiteral("secret-token"));
    } else if (setup == "other-account") {
        // The other account signed in on its own: the file is now sealed for it.
        qputenv("XDG_DATA_HOME", QFile::encodeName(other.path()));
        const auto theirs = tokenfile::readToken(tokenfile::path());
        // Restored before the checks, because a failing QVERIFY returns from the function at once.
        qputenv("XDG_DATA_HOME", savedData);
        QVERIFY(theirs);
        QCOMPARE(*theirs, QStringLiteral("new-token"));
    } else {
        // Key missing or damaged: the write made a usable key in this account's own directory, so
        // the new token opens here.
        const auto mine = tokenfile::readToken(tokenfile::path());
        QVERIFY(mine);
        QCOMPARE(*mine, QStringLiteral("new-token"));
    }
#endif
}

void TestTokenFile::failedWriteKeepsPreviousFile_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("disk refuses the bytes") << "size limit";
    QTest::newRow("key cannot be stored") << "no key directory";
    QTest::newRow("target is a directory") << "directory";
}

void TestTokenFile::failedWriteKeepsPreviousFile()
{
    QFETCH(QString, failure);
#ifdef Q_OS_WIN
    // Only the directory row can be set up on Windows; the other two are skipped there.
    if (failure != QLatin1String("directory"))
        QSKIP("Windows has no file size limit, and DPAPI no key directory, to make the write fail");
#endif
    TestInstallation install;
    // This write also creates the key. Under the size limit below, the token file is then the one
    // thing left to write, so the failure falls on it and not on the key.
    QVERIFY(tokenfile::write(tokenfile::path(), QStringLiteral("first-token"), "Frank"));
    const QByteArray before = install.read("refresh.dat");
    QString target = tokenfile::path();

    Status ok;
    if (failure == QLatin1String("size limit")) {
#ifndef Q_OS_WIN
        // The limit object lives for this block only, covering the one write and not the checks
        // after it.
        FileSizeLimit limit(8);
        ok = tokenfile::write(target, QStringLiteral("second-token"), "Frank");
#endif
    } else if (failure == QLatin1String("no key directory")) {
        // The data directory is a file: no key can be made, so nothing can be sealed.
        QTemporaryDir other;
        const QString blocker = other.filePath(QStringLiteral("not-a-directory"));
        QFile f(blocker);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        const QByteArray saved = qgetenv("XDG_DATA_HOME");
        // No directory can be made beneath a regular file, so the key has no place to go.
        qputenv("XDG_DATA_HOME", QFile::encodeName(blocker));
        ok = tokenfile::write(target, QStringLiteral("second-token"), "Frank");
        // Put back at once: the first token opens only with the key in the original data
        // directory.
        qputenv("XDG_DATA_HOME", saved);
    } else {
        // mkpath() creates a directory that bears the target's own name. This target lies in a
        // subdirectory, so the checks at the end show that the first token file beside it was not
        // touched.
        QVERIFY(QDir().mkpath(install.path() + "/sub/refresh.dat"));
        target = install.path() + "/sub/refresh.dat";
        ok = tokenfile::write(target, QStringLiteral("second-token"), "Frank");
        QVERIFY(QFileInfo(target).isDir());
    }
    QVERIFY(!ok);
    const QString error = messages::text(ok.error());
    QVERIFY(!error.isEmpty());
    // The text may be shown to the player, so the token that failed to save must not appear in it.
    QVERIFY(!error.contains("second-token"));
    QCOMPARE(install.read("refresh.dat"), before);
    QCOMPARE(*tokenfile::readToken(tokenfile::path()), QStringLiteral("first-token"));
    // Lists files only, so the "sub" directory of the last row does not count; a leftover
    // temporary file would.
    QCOMPARE(filesIn(install.path()), QStringList{"refresh.dat"});
}

void TestTokenFile::keyFileIsPrivateAndDamagedKeyIsReplaced()
{
#ifdef Q_OS_WIN
    QSKIP("DPAPI keeps no key file");
#else
    TestInstallation install;
    QVERIFY(tokenfile::write(tokenfile::path(), QStringLiteral("t1"), "G"));
    const QString keyDir = install.dataDir() + "/Tavrolune";
    const QString key = keyDir + "/token.key";
    QVERIFY(QFileInfo(key).isFile());
    // The key lies outside the installation, so a copy of that folder alone does not carry what
    // opens the token.
    QVERIFY(!key.startsWith(install.path()));
    QCOMPARE(modeOf(key), 0600);
    QCOMPARE(modeOf(keyDir), 0700);
    QCOMPARE(QFileInfo(key).size(), 32);

    // A damaged key unseals nothing; the sealed line is not taken for a token, and the next
    // write seals under a fresh key instead of failing.
    QFile damaged(key);
    QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
    damaged.write("short");
    damaged.close();
    QVERIFY(!tokenfile::readToken(tokenfile::path()));
    QVERIFY(tokenfile::write(tokenfile::path(), QStringLiteral("t2"), "G").ok());
    // Back from the five bytes of "short" to 32, so the damaged key was replaced and not merely
    // passed over.
    QCOMPARE(QFileInfo(key).size(), 32);
    QCOMPARE(*tokenfile::readToken(tokenfile::path()), QStringLiteral("t2"));
    // Replacing the key must not leave a temporary file beside it either.
    QCOMPARE(filesIn(keyDir), QStringList{"token.key"});
#endif
}

void TestTokenFile::removeMissingFileCountsAsRemoved()
{
    TestInstallation install;
    // Nothing to remove is a success: the caller wants the file gone, and it is.
    QVERIFY(tokenfile::remove(tokenfile::path()));
    install.write("refresh.dat", "a\nb\n");
    QVERIFY(tokenfile::remove(tokenfile::path()));
    QVERIFY(!install.exists("refresh.dat"));
    QVERIFY(!tokenfile::exists());
}

void TestTokenFile::linkIsNeverFollowed_data()
{
    QTest::addColumn<bool>("dangling");
    QTest::newRow("link to a file outside") << false;
    QTest::newRow("dangling link") << true;
}

void TestTokenFile::linkIsNeverFollowed()
{
#ifdef Q_OS_WIN
    QSKIP("Wine makes no symbolic links; needs a real Windows machine");
#else
    QFETCH(bool, dangling);
    TestInstallation install;
    QTemporaryDir outside;
    const QString target = outside.filePath("precious.txt");
    const QByteArray precious = "outside-token\nOutsider\n";
    // In the dangling row the target is never created, so the link points to a name that does not
    // exist.
    if (!dangling) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(precious);
        f.close();
        // Gives 0604: read and write for the owner (0600) plus read for others (0004). The token
        // file and the key are written as 0600, so a target rewritten in their manner would show
        // in the mode check at the end.
        QVERIFY(f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
    }
    // QFile::link() takes the target first and the name of the new link second.
    QVERIFY(QFile::link(target, tokenfile::path()));

    // Not a token file: nothing is read through it...
    QVERIFY(!tokenfile::exists());
    // exists() is false for a link just as for a missing file, so isLink() is what tells the two
    // apart.
    QVERIFY(tokenfile::isLink());
    const auto lines = tokenfile::readLines(tokenfile::path());
    QVERIFY(!lines);
    QCOMPARE(lines.error().code, ErrorCode::TokenFileIsLink);
    QCOMPARE(tokenfile::readToken(tokenfile::path()).error().code, ErrorCode::TokenFileIsLink);
    // ...nothing written through it or in its place...
    const Status written = tokenfile::write(tokenfile::path(), "new-token", "Player");
    QVERIFY(!written);
    QCOMPARE(written.error().code, ErrorCode::TokenFileIsLink);
    QVERIFY(messages::text(written.error()).contains(tokenfile::path()));
    // ...and it is not removed either.
    QCOMPARE(tokenfile::remove(tokenfile::path()).error().code, ErrorCode::TokenFileIsLink);

    // The link itself must survive, still pointing to the same place: a write that renames a new
    // file over it would have replaced it.
    QCOMPARE(QFileInfo(tokenfile::path()).symLinkTarget(), target);
    QCOMPARE(filesIn(install.path()), QStringList{"refresh.dat"});
    if (dangling) {
        // Writing through a dangling link would have created its target.
        QVERIFY(!QFileInfo::exists(target));
    } else {
        QCOMPARE(install.read("refresh.dat"), precious); // through the link, unchanged
        QCOMPARE(modeOf(target), 0604);
    }
#endif
}

void TestTokenFile::relativeDataHomeIsIgnored()
{
#ifdef Q_OS_WIN
    QSKIP("DPAPI keeps no key file under a data directory");
#else
    TestInstallation install;
    QTemporaryDir home;
    const QByteArray savedHome = qgetenv("HOME");
    const QByteArray savedData = qgetenv("XDG_DATA_HOME");
    // HOME is redirected too, since the key falls back to a directory below it; otherwise the test
    // would write into the real home.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_DATA_HOME", "data"); // relative: would land in the installation
    const Status written = tokenfile::write(tokenfile::path(), QStringLiteral("t"), "H");
    // Both variables are restored before the first check, so that an early return cannot leave
    // them changed.
    qputenv("HOME", savedHome);
    qputenv("XDG_DATA_HOME", savedData);
    QVERIFY2(written, written ? "" : qPrintable(messages::text(written.error())));
    QVERIFY(QFileInfo(home.path() + "/.local/share/Tavrolune/token.key").isFile());
    // AllEntries includes directories, so a "data" directory made from the relative path would
    // show up here.
    QCOMPARE(QDir(install.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"refresh.dat"});
#endif
}

void TestTokenFile::splitLines_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("lines");
    // Empty text gives no lines at all, not one empty line.
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("mixed ends") << "a\r\nb\nc\rd" << QStringList{"a", "b", "c", "d"};
    // Two ends with nothing between them: the first closes "a", the second an empty line, and "b"
    // follows. Counting CR and LF separately would give three empty lines instead of one.
    QTest::newRow("CR then LF is one end") << "a\r\n\r\nb" << QStringList{"a", "", "b"};
    // Only CR followed by LF forms a pair. Here LF closes "a" and CR closes an empty line.
    QTest::newRow("LF then CR is two ends") << "a\n\rb" << QStringList{"a", "", "b"};
    // This is why a file of two ended lines reads as two lines and not three.
    QTest::newRow("trailing end opens no line") << "a\n" << QStringList{"a"};
}

void TestTokenFile::splitLines()
{
    QFETCH(QString, text);
    QFETCH(QStringList, lines);
    QCOMPARE(tokenfile::splitLines(text), lines);
}

QTEST_GUILESS_MAIN(TestTokenFile)
#include "test_tokenfile.moc"
