// tavrolune-render draws the window and its four panels to PNG files without a display, and
// they show what the pictures in docs/images show: on Windows, drawn through the system with
// its own fonts, the same panels and texts in the same places.

#include <QtTest>

#include <QImage>

namespace
{

// A run of rows with something drawn on the window's dark grey, and its horizontal extent. A
// button is a band filled with the accent colour; its text is what is white inside it.
struct Band {
    int top = 0, bottom = 0, left = 0, right = 0;
    bool button = false;
    int textLeft = -1, textRight = -1;
    QString describe() const
    {
        return QStringLiteral("rows %1-%2, columns %3-%4, text %5-%6")
            .arg(top)
            .arg(bottom)
            .arg(left)
            .arg(right)
            .arg(textLeft)
            .arg(textRight);
    }
};

bool isBackground(QRgb c)
{
    return qAbs(qRed(c) - 0x33) <= 40 && qAbs(qGreen(c) - 0x33) <= 40 &&
           qAbs(qBlue(c) - 0x33) <= 40;
}

bool isAccent(QRgb c)
{
    return qAbs(qRed(c) - 0x8C) <= 24 && qAbs(qGreen(c) - 0x44) <= 24 &&
           qAbs(qBlue(c) - 0xF2) <= 24;
}

QVector<Band> bandsOf(const QImage &picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    QVector<Band> bands;
    bool open = false;
    for (int y = 0; y < image.height(); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        int left = -1, right = -1;
        for (int x = 0; x < image.width(); ++x)
            if (!isBackground(row[x])) {
                if (left < 0)
                    left = x;
                right = x;
            }
        if (left < 0) {
            open = false;
            continue;
        }
        if (!open)
            bands.append({y, y, left, right});
        Band &band = bands.last();
        band.bottom = y;
        band.left = qMin(band.left, left);
        band.right = qMax(band.right, right);
        open = true;
    }
    for (Band &band : bands) {
        const auto *middle =
            reinterpret_cast<const QRgb *>(image.constScanLine((band.top + band.bottom) / 2));
        int accent = 0;
        for (int x = band.left; x <= band.right; ++x)
            accent += isAccent(middle[x]) ? 1 : 0;
        band.button = accent * 2 > band.right - band.left;
        if (!band.button)
            continue;
        for (int y = band.top; y <= band.bottom; ++y) {
            const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
            for (int x = band.left; x <= band.right; ++x)
                if (qRed(row[x]) > 200 && qGreen(row[x]) > 200 && qBlue(row[x]) > 200) {
                    band.textLeft = band.textLeft < 0 ? x : qMin(band.textLeft, x);
                    band.textRight = qMax(band.textRight, x);
                }
        }
    }
    return bands;
}

} // namespace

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

    // The same bands as the committed picture: the logo, each line of text and each button
    // within a few pixels, and the words on each button about as wide. Another platform's
    // fonts move a line by a pixel or two; a changed or missing text or panel moves more.
    const QImage reference(QStringLiteral(TAVROLUNE_SOURCE_DIR "/docs/images/") + file);
    QVERIFY(!reference.isNull());
    const QVector<Band> drawn = bandsOf(image), expected = bandsOf(reference);
    QCOMPARE(image.width(), reference.width());
    QCOMPARE(drawn.size(), expected.size());
    for (int i = 0; i < drawn.size(); ++i) {
        const Band &d = drawn[i], &e = expected[i];
        const QString where =
            QStringLiteral("band %1: drawn %2, expected %3").arg(i).arg(d.describe(), e.describe());
        QVERIFY2(qAbs(d.top - e.top) <= 8 && qAbs(d.bottom - e.bottom) <= 8, qPrintable(where));
        QVERIFY2(qAbs(d.left - e.left) <= 3 && qAbs(d.right - e.right) <= 3, qPrintable(where));
        QCOMPARE(d.button, e.button);
        if (e.button)
            QVERIFY2(qAbs(d.textLeft - e.textLeft) <= 8 && qAbs(d.textRight - e.textRight) <= 8,
                     qPrintable(where));
    }
}

QTEST_GUILESS_MAIN(TestRenderTool)
#include "test_render_tool.moc"
