#include <QtTest>

#include "TavroluneLauncher/launcherapp.h"
#include "support/testenv.h"

// reload: the hand-over to Updater.exe once a new launcher build has been saved.

namespace
{

bool writeScript(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size() &&
           f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestReload : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void reload_data();
    void reload();
};

void TestReload::initTestCase()
{
    qApp->setProperty("launcherArguments", QStringList{"TavroluneLauncher.exe", "--noupdate"});
}

void TestReload::cleanup()
{
    LauncherApp::setProcessExit([](int) {});
}

void TestReload::reload_data()
{
    QTest::addColumn<bool>("updaterInInstallation");
    QTest::newRow("Updater.exe beside the launcher") << true;
    // Another Updater.exe on PATH must never be picked.
    QTest::newRow("only on PATH") << false;
}

void TestReload::reload()
{
    QFETCH(bool, updaterInInstallation);
    TestInstallation installation;
    QTemporaryDir elsewhere;
    const QString record = elsewhere.path() + "/arguments.txt";
    const QByteArray recorder = "#!/bin/sh\necho \"$# $*\" > '" + record.toUtf8() + "'\n";
    if (updaterInInstallation)
        QVERIFY(writeScript(installation.path() + "/Updater.exe", recorder));
    QVERIFY(writeScript(elsewhere.path() + "/Updater.exe", recorder));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", elsewhere.path().toLocal8Bit() + ":" + path);

    QList<int> exits;
    LauncherApp::setProcessExit([&exits](int status) { exits << status; });
    LauncherApp window;
    window.reload();
    qputenv("PATH", path);

    if (updaterInInstallation) {
        QCOMPARE(exits, QList<int>{0});
        QTRY_VERIFY(!readFile(record).isEmpty());
        QCOMPARE(readFile(record).trimmed(),
                 "1 " + QByteArray::number(QCoreApplication::applicationPid()));
        QVERIFY(window.lastNotice().isEmpty());
    } else {
        // Without its updater the launcher goes on with the build it has and says so.
        QCOMPARE(exits, QList<int>());
        QTest::qWait(300);
        QVERIFY(readFile(record).isEmpty());
        QVERIFY(window.lastNotice().contains("Updater.exe could not be started"));
        QVERIFY(window.updatesWidget->isHidden());
        QVERIFY(!window.loginWidget->isHidden());
    }
}

QTEST_MAIN(TestReload)
#include "test_reload.moc"
