// The window on a screen of a known size (1280 by 800, on a virtual X display): a panel change
// that makes it larger keeps it within the screen's available area.

#include <QtTest>

#include <QApplication>
#include <QScreen>

#include "TavroluneLauncher/launcherapp.h"
#include "support/postedevents.h"
#include "support/testenv.h"
#include "support/virtualdisplay.h"

class TestWindowScreen : public QObject
{
    Q_OBJECT
public:
    explicit TestWindowScreen(bool onDisplay) : m_onDisplay(onDisplay) {}

private slots:
    void initTestCase();
    void grownWindowStaysOnScreen_data();
    void grownWindowStaysOnScreen();

private:
    bool m_onDisplay;
};

void TestWindowScreen::initTestCase()
{
    qApp->setProperty("launcherArguments", QStringList{"TavroluneLauncher.exe", "--noupdate"});
    LauncherApp::setProcessExit([](int status) { QFAIL(qPrintable(QString::number(status))); });
}

void TestWindowScreen::grownWindowStaysOnScreen_data()
{
    QTest::addColumn<QString>("from");  // the panel the window stands on
    QTest::addColumn<bool>("right");    // it stands against the right edge
    QTest::addColumn<bool>("bottom");   // it stands against the bottom edge
    QTest::addColumn<QString>("grows"); // the change that makes it larger
    QTest::addColumn<QSize>("size");    // the size that change fixes

    QTest::newRow("sign-in near the bottom edge")
        << "loader" << false << true << "sign-in" << QSize(460, 598);
    QTest::newRow("sign-in near the right edge")
        << "loader" << true << false << "sign-in" << QSize(460, 598);
    QTest::newRow("sign-in in the bottom right corner")
        << "loader" << true << true << "sign-in" << QSize(460, 598);
    QTest::newRow("loader near the bottom edge")
        << "login" << false << true << "loader" << QSize(400, 400);
}

// A window that grows keeps within the screen's available area: it moves up or left as far
// as needed (and no further), and keeps the size its panel fixes.
void TestWindowScreen::grownWindowStaysOnScreen()
{
    QFETCH(QString, from);
    QFETCH(bool, right);
    QFETCH(bool, bottom);
    QFETCH(QString, grows);
    QFETCH(QSize, size);
    if (!m_onDisplay)
        QSKIP("Xvfb is not installed (Debian package xvfb)");
    TestInstallation install;
    LauncherApp app;
    app.show();
    QVERIFY(QTest::qWaitForWindowExposed(&app));
    if (from == "loader") {
        app.open_browser_and_start_waiting();
        QTRY_COMPARE(app.size().height(), 400);
    }
    handPostedEvents();
    const QRect area = app.screen()->availableGeometry();
    QCOMPARE(area, QRect(0, 0, 1280, 800));

    // Against the chosen edges, 5 pixels in; elsewhere a little away from the top left.
    const QRect frame = app.frameGeometry();
    const QPoint frameOffset = app.pos() - frame.topLeft();
    QPoint place(area.left() + 10, area.top() + 10);
    if (right)
        place.setX(area.right() - 5 - frame.width() + 1);
    if (bottom)
        place.setY(area.bottom() - 5 - frame.height() + 1);
    app.move(place + frameOffset);
    QTRY_COMPARE(app.frameGeometry().topLeft(), place);

    if (grows == "sign-in")
        app.on_login_finished();
    else
        app.open_browser_and_start_waiting();
    QTRY_COMPARE(app.size(),
                 QSize(qMax(size.width(), app.minimumSizeHint().width()), size.height()));
    // Where the window system has put it once it has moved it (if it does).
    (void)QTest::qWaitFor([&] { return area.contains(app.frameGeometry()); }, 5000);
    handPostedEvents();
    const QRect grown = app.frameGeometry();
    QVERIFY2(area.contains(grown), qPrintable(QStringLiteral("%1,%2 %3x%4 outside %5x%6")
                                                  .arg(grown.x())
                                                  .arg(grown.y())
                                                  .arg(grown.width())
                                                  .arg(grown.height())
                                                  .arg(area.width())
                                                  .arg(area.height())));
    // Moved only where it had to, and only as far as the edge.
    if (right && grown.width() > frame.width())
        QCOMPARE(grown.right(), area.right());
    else
        QCOMPARE(grown.left(), place.x());
    if (bottom && grown.height() > frame.height())
        QCOMPARE(grown.bottom(), area.bottom());
    else
        QCOMPARE(grown.top(), place.y());
}

int main(int argc, char *argv[])
{
    // The display comes first: the application object connects to it.
    VirtualDisplay display("1280x800x24");
    if (display.ok()) {
        qputenv("DISPLAY", display.name());
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    QApplication app(argc, argv);
    TestWindowScreen test(display.ok());
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_window_screen.moc"
