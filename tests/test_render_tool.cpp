// tavrolune-render draws the window and its four panels to PNG files without a display.

#include <QtTest>

#include <QImage>

class TestRenderTool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void pictures_data();
    void pictures();

private:
    QTemporaryDir m_out;
};

void TestRenderTool::initTestCase()
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("QT_QPA_PLATFORM"); // the tool chooses offscreen by itself
    env.remove("DISPLAY");
    tool.setProcessEnvironment(env);
    tool.start(QStringLiteral(TAVROLUNE_BIN_DIR "/tavrolune-render"), {m_out.path()});
    QVERIFY(tool.waitForFinished(60000));
    QVERIFY2(tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0,
             tool.readAllStandardError().constData());
}

void TestRenderTool::pictures_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("minHeight");
    QTest::newRow("window as first shown") << "window.png" << 150;
    QTest::newRow("update panel") << "panel-update.png" << 150;
    QTest::newRow("welcome panel") << "panel-welcome.png" << 598;
    QTest::newRow("login panel") << "panel-login.png" << 200;
    QTest::newRow("loader panel") << "panel-loader.png" << 400;
}

void TestRenderTool::pictures()
{
    QFETCH(QString, file);
    QFETCH(int, minHeight);
    const QImage image(m_out.filePath(file));
    QVERIFY2(!image.isNull(), qPrintable(file));
    QVERIFY(image.width() >= 400);
    QVERIFY(image.height() >= minHeight);
    // Dark grey all round the edge, and white logo pixels in the top band.
    QCOMPARE(image.pixelColor(1, 1), QColor(0x33, 0x33, 0x33));
    QCOMPARE(image.pixelColor(image.width() - 2, image.height() - 2), QColor(0x33, 0x33, 0x33));
    int white = 0;
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == QColor(Qt::white))
                ++white;
    QVERIFY2(white > 2000, qPrintable(QString::number(white)));
}

QTEST_GUILESS_MAIN(TestRenderTool)
#include "test_render_tool.moc"
