// The six settings: where they are read from, and the messages for missing, malformed and
// unsafe values.

#include <QtTest>

#include "core/messages.h"
#include "core/settings.h"
#include "support/testenv.h"

namespace
{

// Missing parent folders are created first, because opening a file does not create them. QVERIFY
// returns only from this helper: after a failed open the test is marked as failed but its body
// goes on.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
}

// Where the launcher reads the user's settings: a file, or on Windows the registry key.
QString userFile(const TestInstallation &install)
{
#ifdef Q_OS_WIN
    Q_UNUSED(install);
    return Settings::userFilePath();
#else
    // Spelled out here, not taken from Settings::userFilePath(), so that
    // userFilePathIsOutsideTheInstallation() has an independent path to compare with.
    return install.configDir() + "/Tavrolune/TavroluneLauncher.ini";
#endif
}

// The settings files and their syntax are those of Linux; Windows holds typed values in the
// registry, which has no such file.
#ifdef Q_OS_WIN
#define SKIP_WITHOUT_SETTINGS_FILE() QSKIP("Windows keeps the settings in the registry, not a file")
#else
// It has to be a macro: QSKIP returns from the function it stands in, which must be the test
// itself.
#define SKIP_WITHOUT_SETTINGS_FILE()
#endif

// The system-wide file is also kept under the test's own configuration folder, so the fallback can
// be tried without touching the machine's real one.
QString systemFile(const TestInstallation &install)
{
    return install.configDir() + "/system/Tavrolune/TavroluneLauncher.ini";
}

// Brings the differently typed getters to one form, a text or an error, so that a single table can
// drive them all. Numbers become plain decimal text and are compared as such with the `expected`
// column.
Settings::Value valueOf(const Settings &s, const QString &key)
{
    if (key == "SERVER_ENDPOINT")
        return s.serverEndpoint();
    if (key == "SITE_ENDPOINT")
        return s.siteEndpoint();
    if (key == "ANALYTICS_ENDPOINT")
        return s.analyticsEndpoint();
    if (key == "client_id")
        return s.clientId();
    if (key == "client_secret")
        return s.clientSecret();
    if (key == "tracking_id")
        return s.trackingId();
    if (key == "RELEASE_EXPIRY_LIMIT_DAYS") {
        // The argument is the default: it comes back when the setting is empty, which the "empty
        // expiry bound" row relies on.
        const Result<int> days = s.releaseExpiryLimitDays(400);
        if (!days)
            return {QString(), days.error()};
        return {QString::number(*days), std::nullopt};
    }
    if (key == "MAX_DOWNLOAD_RATE") {
        const Result<qint64> rate = s.maxDownloadRate();
        if (!rate)
            return {QString(), rate.error()};
        return {QString::number(*rate), std::nullopt};
    }
    // A key misspelt in a row that should be accepted ends here and fails that row, instead of
    // passing unnoticed.
    return {QString(), Error{ErrorCode::SettingMissing, key, QStringLiteral("unknown key")}};
}

const QString kId40 = QStringLiteral("abcdefghijABCDEFGHIJ0123456789abcdefghij");
// Three times 40 characters plus 8 makes 128. It uses kId40, so it must stay below it: constants
// in one file are initialised from top to bottom.
const QString kSecret128 = QString(kId40 + kId40 + kId40 + "ABCDEFGH");

} // namespace

// The tests that read settings create their TestInstallation first, put any files in place, and
// only then call Settings::load().
class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    void values_data();
    void values();
    void missingFileNamesEachRequiredSetting_data();
    void missingFileNamesEachRequiredSetting();
    void malformedFile();
    void systemWideFallback();
    void userFileOverridesSystemFile();
    void userFilePathIsOutsideTheInstallation();
};

void TestSettings::values_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");    // as written in the file
    QTest::addColumn<QString>("expected"); // null: refused
    QTest::addColumn<QString>("message");  // part of the message when refused

    // An accepted value must come back exactly as written. An empty "" is still not a null string,
    // so values() treats such a row as accepted.
    auto ok = [](const char *name, const char *key, const QString &value) {
        QTest::newRow(name) << key << value << value << QString();
    };
    // The null QString() in the `expected` column is what marks a row as refused; `msg` must then
    // appear in the message.
    auto refused = [](const char *name, const char *key, const QString &value, const char *msg) {
        QTest::newRow(name) << key << value << QString() << msg;
    };

    ok("https remote", "SERVER_ENDPOINT", "https://updates.example.com");
    ok("https with port and path", "SERVER_ENDPOINT", "https://updates.example.com:8443/game");
    ok("loopback http 127.0.0.1", "SERVER_ENDPOINT", "http://127.0.0.1:8080");
    // The whole 127.x.x.x range is loopback, not just 127.0.0.1.
    ok("loopback http 127.x", "SERVER_ENDPOINT", "http://127.1.2.3:8080");
    ok("loopback http localhost", "SITE_ENDPOINT", "http://localhost:8000");
    ok("loopback http ::1", "SITE_ENDPOINT", "http://[::1]:8000");
    refused("http to a remote host", "SERVER_ENDPOINT", "http://updates.example.com", "plain http");
    // This host begins with "localhost" but is a remote name, so a check of the prefix alone would
    // let it through. The next row does the same with 127.0.0.1.
    refused("http to a look-alike of localhost", "SERVER_ENDPOINT", "http://localhost.example.com",
            "plain http");
    refused("http to a look-alike of 127.0.0.1", "SITE_ENDPOINT", "http://127.0.0.1.example.com",
            "plain http");
    refused("http to a remote analytics host", "ANALYTICS_ENDPOINT", "http://collect.example.com",
            "plain http");
    refused("no scheme", "SERVER_ENDPOINT", "updates.example.com", "malformed");
    refused("other scheme", "SERVER_ENDPOINT", "ftp://updates.example.com", "malformed");
    refused("file scheme", "SERVER_ENDPOINT", "file:///etc", "malformed");
    refused("trailing slash", "SITE_ENDPOINT", "https://www.example.com/", "malformed");
    refused("query", "SITE_ENDPOINT", "https://www.example.com?a=b", "malformed");
    refused("user info", "SERVER_ENDPOINT", "https://user:pw@updates.example.com", "malformed");
    // Empty means different things by key: a required setting counts as missing, while the
    // analytics endpoint and tracking id accept it.
    refused("empty server endpoint", "SERVER_ENDPOINT", "", "missing");
    ok("empty analytics endpoint turns reports off", "ANALYTICS_ENDPOINT", "");
    ok("client id", "client_id", kId40);
    refused("client id too short", "client_id", kId40.left(39), "malformed");
    // Here the length is right, 39 + 1 = 40, so only the symbol can be the cause of the refusal;
    // the row above tests the length alone.
    refused("client id with a symbol", "client_id", kId40.left(39) + "-", "malformed");
    ok("client secret", "client_secret", kSecret128);
    refused("client secret too long", "client_secret", kSecret128 + "A", "malformed");
    refused("empty client secret", "client_secret", "", "missing");
    ok("tracking id", "tracking_id", "UA-123456789-1");
    ok("empty tracking id turns reports off", "tracking_id", "");
    refused("tracking id short", "tracking_id", "UA-1234-1", "malformed");
    // values() recognises this row by its name and adds the blanks itself. If the name changes
    // here only, the row still passes but no longer tests blanks.
    ok("blanks around a value are dropped", "SERVER_ENDPOINT", "https://u.example.com");
    ok("expiry bound", "RELEASE_EXPIRY_LIMIT_DAYS", "30");
    ok("expiry bound at its highest", "RELEASE_EXPIRY_LIMIT_DAYS", "3660");
    // Written out in full because `ok` expects the value back unchanged, and here an empty value
    // has to come back as 400.
    QTest::newRow("empty expiry bound: the default") << "RELEASE_EXPIRY_LIMIT_DAYS"
                                                     << ""
                                                     << "400" << QString();
    refused("expiry bound zero", "RELEASE_EXPIRY_LIMIT_DAYS", "0", "1 to 3660");
    refused("expiry bound past ten years", "RELEASE_EXPIRY_LIMIT_DAYS", "3661", "1 to 3660");
    refused("expiry bound negative", "RELEASE_EXPIRY_LIMIT_DAYS", "-5", "1 to 3660");
    // Read as numbers, 4e2 and 0400 would both be 400 and within bounds, so these two rows test
    // the notation and not the range.
    refused("expiry bound in exponent form", "RELEASE_EXPIRY_LIMIT_DAYS", "4e2", "1 to 3660");
    refused("expiry bound with a leading zero", "RELEASE_EXPIRY_LIMIT_DAYS", "0400", "1 to 3660");
    // Takes the expected result separately, since a unit changes the number: K multiplies by 1024,
    // so 512K is 524288, and M by 1048576, so 4M is 4194304.
    auto rate = [](const char *name, const char *value, const char *bytesPerSecond) {
        QTest::newRow(name) << "MAX_DOWNLOAD_RATE" << value << bytesPerSecond << QString();
    };
    rate("download cap in bytes per second", "150000", "150000");
    rate("download cap in KiB", "512K", "524288");
    rate("download cap in MiB", "4M", "4194304");
    rate("download cap 0: none", "0", "0");
    rate("download cap 0M: none", "0M", "0");
    rate("empty download cap: none", "", "0");
    // The largest whole number of MiB that fits a signed 64-bit integer: 8796093022207 is 2^43 -
    // 1, and times 2^20 it gives 2^63 - 2^20.
    rate("largest download cap", "8796093022207M", "9223372036853727232");
    const char *const capRefused = "without a download limit";
    refused("download cap negative", "MAX_DOWNLOAD_RATE", "-1", capRefused);
    refused("download cap a fraction", "MAX_DOWNLOAD_RATE", "1.5M", capRefused);
    refused("download cap in other units", "MAX_DOWNLOAD_RATE", "4MB", capRefused);
    refused("download cap lower-case unit", "MAX_DOWNLOAD_RATE", "4m", capRefused);
    refused("download cap unit alone", "MAX_DOWNLOAD_RATE", "K", capRefused);
    refused("download cap in words", "MAX_DOWNLOAD_RATE", "fast", capRefused);
    refused("download cap in hexadecimal", "MAX_DOWNLOAD_RATE", "0x400", capRefused);
    // This is 2^63, one more than a qint64 can hold.
    refused("download cap past 64 bits", "MAX_DOWNLOAD_RATE", "9223372036854775808", capRefused);
    // The digits alone fit in 64 bits; only the multiplication by 2^20 reaches 2^63. The overflow
    // check therefore has to cover the scaled value too.
    refused("download cap past 64 bits once scaled", "MAX_DOWNLOAD_RATE", "8796093022208M",
            capRefused);
}

void TestSettings::values()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    QFETCH(QString, message);
    TestInstallation install;
    // The comparison with a QByteArray goes by content; two plain char pointers would be compared
    // by address.
    const QString written =
        QTest::currentDataTag() == QByteArray("blanks around a value are dropped")
            ? "  " + value + "  "
            : value;
#ifdef Q_OS_WIN
    install.writeSettings({{key, written}});
#else
    // QSettings reads keys without a group from the [General] section. The text is written raw, so
    // the value reaches the reader as a user would type it, without quoting or escaping.
    writeFile(userFile(install), "[General]\n" + key.toUtf8() + "=" + written.toUtf8() + "\n");
#endif
    const Settings::Value v = valueOf(Settings::load(), key);
    // isNull() and not isEmpty(): rows that expect an empty but accepted value would otherwise be
    // taken for refusals.
    if (expected.isNull()) {
        QVERIFY2(!v.ok(), qPrintable(v.value));
        const QString text = messages::text(*v.failure);
        QVERIFY2(text.contains(key), qPrintable(text));
        QVERIFY2(text.contains(message), qPrintable(text));
        // A refused value must not be handed out along with its error.
        QVERIFY(v.value.isEmpty());
        // The empty secret is left out because every text contains the empty string, so the check
        // would fail. Looking for the first 20 characters also catches a partial quote.
        if (key == "client_secret" && !value.isEmpty())
            QVERIFY2(!text.contains(value.left(20)), "a message must not quote the secret");
    } else {
        // The description may be evaluated even when the check passes, so `failure` is tested
        // before it is dereferenced.
        QVERIFY2(v.ok(), qPrintable(v.failure ? messages::text(*v.failure) : QString()));
        QCOMPARE(v.value, expected);
    }
}

void TestSettings::missingFileNamesEachRequiredSetting_data()
{
    QTest::addColumn<QString>("key");
    // Only the required keys are listed; the other four accept an empty value in values_data().
    for (const char *key : {"SERVER_ENDPOINT", "SITE_ENDPOINT", "client_id", "client_secret"})
        QTest::newRow(key) << key;
}

void TestSettings::missingFileNamesEachRequiredSetting()
{
    QFETCH(QString, key);
    TestInstallation install;
    // A file left here could supply the key, and the test would then say nothing about a missing
    // one.
    QVERIFY(!QFile::exists(userFile(install)));
    const Settings::Value v = valueOf(Settings::load(), key);
    QVERIFY(!v.ok());
    const QString text = messages::text(*v.failure);
    QVERIFY2(text.contains(key) && text.contains("missing"), qPrintable(text));
    // The message says where to put it.
    QVERIFY2(text.contains(userFile(install)), qPrintable(text));
}

void TestSettings::malformedFile()
{
    SKIP_WITHOUT_SETTINGS_FILE();
    TestInstallation install;
    static const char garbage[] = "\x00\x01\xff garbage\n[[[General\n====\nSERVER_ENDPOINT\n";
    // The length is passed because the text starts with a zero byte, at which a plain C string
    // would end, leaving an empty file. The 1 taken off is the closing zero of the literal.
    writeFile(userFile(install), QByteArray(garbage, sizeof garbage - 1));
    const Settings s = Settings::load();
    QVERIFY(!s.serverEndpoint().ok());
    QVERIFY(messages::text(*s.serverEndpoint().failure).contains("SERVER_ENDPOINT"));
    QVERIFY(!s.clientSecret().ok());
    QVERIFY(s.analyticsEndpoint().ok()); // optional: off
}

void TestSettings::systemWideFallback()
{
    SKIP_WITHOUT_SETTINGS_FILE();
    TestInstallation install;
    // No user file is written, so both values can only come from the system-wide one.
    writeFile(systemFile(install), "[General]\nSERVER_ENDPOINT=https://system.example.com\n"
                                   "client_id=" +
                                       kId40.toUtf8() + "\n");
    const Settings s = Settings::load();
    const Settings::Value endpoint = s.serverEndpoint();
    QVERIFY2(endpoint.ok(),
             qPrintable(endpoint.ok() ? QString() : messages::text(*endpoint.failure)));
    QCOMPARE(s.serverEndpoint().value, QStringLiteral("https://system.example.com"));
    QCOMPARE(s.clientId().value, kId40);
}

void TestSettings::userFileOverridesSystemFile()
{
    SKIP_WITHOUT_SETTINGS_FILE();
    TestInstallation install;
    writeFile(systemFile(install), "[General]\nSERVER_ENDPOINT=https://system.example.com\n"
                                   "tracking_id=UA-123456789-1\n");
    // The empty tracking_id is present, not absent. A lookup that fell back on any empty value
    // would return the system file's UA-123456789-1.
    writeFile(userFile(install), "[General]\nSERVER_ENDPOINT=https://user.example.com\n"
                                 "tracking_id=\n");
    const Settings s = Settings::load();
    QCOMPARE(s.serverEndpoint().value, QStringLiteral("https://user.example.com"));
    // An empty value in the user's file turns reports off although the system file has one.
    QVERIFY(s.trackingId().ok());
    QVERIFY(s.trackingId().value.isEmpty());
}

void TestSettings::userFilePathIsOutsideTheInstallation()
{
    TestInstallation install;
#ifdef Q_OS_WIN
    QCOMPARE(Settings::userFilePath(),
             QStringLiteral("\\HKEY_CURRENT_USER\\Software\\Tavrolune\\TavroluneLauncher"));
    // The registry path names no file, so the file comparisons below do not apply to it.
    return;
#endif
    // Both sides are made absolute, so that the form in which a path is given does not decide the
    // result.
    QCOMPARE(QFileInfo(Settings::userFilePath()).absoluteFilePath(),
             QFileInfo(userFile(install)).absoluteFilePath());
    QVERIFY(!Settings::userFilePath().startsWith(install.path()));
}

// Runs with a QCoreApplication only, so these tests need no display.
QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
