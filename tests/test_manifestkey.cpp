/*
 * Checks how ManifestKey turns a manifest key into a percent-encoded URL path and into the name of
 * a local file. Qt Test runs each _data() function first to fill a table, then the test of the
 * same name once a row. The rows pin down the order of the steps for the URL: a leading ./ goes
 * once, backslashes become slashes after that, and encoding comes last.
 */
#include <QtTest>

#include "functional/updater/manifestkey.h"

// The forms of a key of the remote manifest a download uses: the path on the wire, and the
// file it writes (the launcher's own new build waits beside it).
class TestManifestKey : public QObject
{
    Q_OBJECT
private slots:
    void downloadPath_data();
    void downloadPath();
    void targetPath_data();
    void targetPath();
};

void TestManifestKey::downloadPath_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QByteArray>("encoded");
    QTest::newRow("blank") << "./data/level 1.pak" << QByteArray("data/level%201.pak");
    QTest::newRow("hidden directory") << "./.config/x" << QByteArray(".config/x");
    QTest::newRow("no leading ./") << "data/x.bin" << QByteArray("data/x.bin");
    QTest::newRow("./ removed once") << "././x" << QByteArray("./x");
    QTest::newRow("backslashes") << ".\\a\\b.txt" << QByteArray("./a/b.txt");
    QTest::newRow("backslashes after ./") << "./a\\b\\c.txt" << QByteArray("a/b/c.txt");
    QTest::newRow("percent") << "./100%.txt" << QByteArray("100%25.txt");
    // A percent sign is encoded even when it looks like an escape already; %41 left alone would
    // reach the server as the letter A.
    QTest::newRow("percent before hex digits") << "./a%41" << QByteArray("a%2541");
    QTest::newRow("query and fragment marks") << "./a?b#c" << QByteArray("a%3Fb%23c");
    QTest::newRow("non-ASCII from UTF-8") << QStringLiteral("./m\u00fcde/\u043a\u0442.txt")
                                          << QByteArray("m%C3%BCde/%D0%BA%D1%82.txt");
    QTest::newRow("unreserved kept") << "./A-z_0.9~" << QByteArray("A-z_0.9~");
    QTest::newRow("delimiters encoded")
        << "./a+b&c=d;e,f:g@h!(i)'*$"
        << QByteArray("a%2Bb%26c%3Dd%3Be%2Cf%3Ag%40h%21%28i%29%27%2A%24");
    QTest::newRow("brackets and quotes")
        << "./[x]\"<y>`{z}|^" << QByteArray("%5Bx%5D%22%3Cy%3E%60%7Bz%7D%7C%5E");
}

void TestManifestKey::downloadPath()
{
    QFETCH(QString, key);
    QFETCH(QByteArray, encoded);
    QCOMPARE(ManifestKey(key).encodedPath(), encoded);
    QCOMPARE(ManifestKey(key).url(QStringLiteral("https://u.example")),
             QStringLiteral("https://u.example/build/") + QString::fromLatin1(encoded));
}

void TestManifestKey::targetPath_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("target");
    QTest::newRow("launcher") << "./TavroluneLauncher.exe"
                              << "./TavroluneLauncher.bak";
    // Just the exact key ./TavroluneLauncher.exe is redirected to the .bak name; matching on the
    // file name or on a prefix would catch this row or the next.
    QTest::newRow("launcher name deeper") << "./sub/TavroluneLauncher.exe"
                                          << "./sub/TavroluneLauncher.exe";
    QTest::newRow("longer name") << "./TavroluneLauncher.exe.old"
                                 << "./TavroluneLauncher.exe.old";
    QTest::newRow("plain") << "./a/b.txt"
                           << "./a/b.txt";
    QTest::newRow("no leading ./") << "data/x.bin"
                                   << "data/x.bin";
    // Unlike the download path, the target keeps its leading ./ and is not encoded.
    QTest::newRow("backslashes") << "./a\\b.txt"
                                 << "./a/b.txt";
}

void TestManifestKey::targetPath()
{
    QFETCH(QString, key);
    QFETCH(QString, target);
    QCOMPARE(ManifestKey(key).targetPath(), target);
}

QTEST_GUILESS_MAIN(TestManifestKey)
#include "test_manifestkey.moc"
