// The resource collection: the seven paths, their bytes, the image formats, and the two fonts
// as the window asks for them.

#include <QtTest>

#include <QFontDatabase>
#include <QRawFont>
#include <QtEndian>

namespace
{

// The macro must be a string literal, since it is joined to "/resources/" at compile time.
// pathsResolve() reads the files under it, so the source tree has to be present when the test
// runs.
const QString kSource = QStringLiteral(TAVROLUNE_SOURCE_DIR "/resources/");

// PNG headers and font tables store their numbers high byte first. There is no bounds check: the
// caller must know that `at` and the byte after it lie inside `b`.
quint16 be16(const QByteArray &b, int at)
{
    return qFromBigEndian<quint16>(reinterpret_cast<const uchar *>(b.constData()) + at);
}
quint32 be32(const QByteArray &b, int at)
{
    return qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(b.constData()) + at);
}
// The little-endian pair serves the icon directory and the bitmap headers inside it, under the
// same condition on `at`.
quint16 le16(const QByteArray &b, int at)
{
    return qFromLittleEndian<quint16>(reinterpret_cast<const uchar *>(b.constData()) + at);
}
quint32 le32(const QByteArray &b, int at)
{
    return qFromLittleEndian<quint32>(reinterpret_cast<const uchar *>(b.constData()) + at);
}

// A file that cannot be opened gives the same empty array as an empty file, so a caller comparing
// two results must first check that one holds bytes.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// usWeightClass of the OS/2 table.
int weightClass(const QRawFont &font)
{
    const QByteArray os2 = font.fontTable("OS/2");
    // The field follows two 16-bit fields, so it takes up bytes 4 and 5 and the table needs at
    // least six bytes. The -1 for a missing or short table equals neither 400 nor 600, so the
    // comparison fails.
    return os2.size() >= 6 ? be16(os2, 4) : -1;
}

} // namespace

// Qt Test runs the slots in the order they are declared, and calls a test once for each row its
// _data partner adds.
class TestResources : public QObject
{
    Q_OBJECT
private slots:
    void pathsResolve_data();
    void pathsResolve();
    void pngImages_data();
    void pngImages();
    void iconFile();
    void fontsRegister_data();
    void fontsRegister();
    void familiesDrawFromTheirFiles_data();
    void familiesDrawFromTheirFiles();
};

void TestResources::pathsResolve_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("file");
    for (const char *name :
         {"fonts/Montserrat-Regular.ttf", "fonts/Montserrat-SemiBold.ttf",
          "images/tavrolune_logo_white.png", "images/google.png", "images/facebook.png",
          "images/discord.png", "images/tavrolune_____circle_logo_HFx_icon.ico"}) {
        const QString n = QString::fromLatin1(name);
        QTest::newRow(name) << ":/resources/" + n << kSource + n;
    }
}

void TestResources::pathsResolve()
{
    // Runs before any window is built: the collection is registered at start-up.
    QFETCH(QString, path);
    QFETCH(QString, file);
    QVERIFY2(QFile::exists(path), qPrintable(path));
    const QByteArray stored = readAll(file);
    // Without this check two failed reads would compare equal and the row would pass.
    QVERIFY(!stored.isEmpty());
    QCOMPARE(readAll(path), stored);
}

void TestResources::pngImages_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::newRow("logo") << ":/resources/images/tavrolune_logo_white.png" << QSize(720, 160);
    QTest::newRow("google") << ":/resources/images/google.png" << QSize(21, 20);
    QTest::newRow("facebook") << ":/resources/images/facebook.png" << QSize(11, 20);
    QTest::newRow("discord") << ":/resources/images/discord.png" << QSize(22, 18);
}

void TestResources::pngImages()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    const QByteArray png = readAll(path);
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    // The signature takes 8 bytes and the chunk length 4, so the chunk name starts at 12 and its
    // data at 16: width, height, then the single bytes read below.
    QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
    QCOMPARE(int(be32(png, 16)), size.width());
    QCOMPARE(int(be32(png, 20)), size.height());
    QCOMPARE(int(uchar(png.at(24))), 8); // bit depth
    QCOMPARE(int(uchar(png.at(25))), 6); // colour type: RGBA
    QCOMPARE(int(uchar(png.at(28))), 0); // not interlaced

    // ARGB32 keeps colour separate from alpha, so a half-transparent white pixel still reads as
    // 255 in all three channels. Data that fails to decode gives a null image, which the size
    // check catches.
    const QImage image = QImage::fromData(png).convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(image.size(), size);
    int shape = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qAlpha(p) == 0)
                continue;
            ++shape;
            QVERIFY2(qRed(p) == 255 && qGreen(p) == 255 && qBlue(p) == 255,
                     qPrintable(QStringLiteral("pixel %1,%2 is not white").arg(x).arg(y)));
        }
    // A shape, not an empty or filled canvas.
    QVERIFY(shape > image.width() * image.height() / 10);
    // For google.png, 21 by 20 or 420 pixels, the count must be from 43 to 419: above 420 / 10 =
    // 42, with at least one fully transparent pixel.
    QVERIFY(shape < image.width() * image.height());
}

void TestResources::iconFile()
{
    const QByteArray ico = readAll(":/resources/images/tavrolune_____circle_logo_HFx_icon.ico");
    QVERIFY(ico.size() > 6);
    QCOMPARE(le16(ico, 0), quint16(0));
    QCOMPARE(le16(ico, 2), quint16(1)); // icon
    QCOMPARE(le16(ico, 4), quint16(5));
    // The order matters: entry i of the directory must describe size i of this list.
    const QList<int> sizes{16, 24, 32, 48, 256};
    for (int i = 0; i < 5; ++i) {
        // The file header is 6 bytes and each directory entry 16, so the entries start at 6, 22,
        // 38, 54 and 70.
        const int entry = 6 + 16 * i;
        const int size = sizes.at(i);
        // Width and height are one byte each, which cannot hold 256; the format writes 0 for it.
        QCOMPARE(int(uchar(ico.at(entry))), size == 256 ? 0 : size);
        QCOMPARE(int(uchar(ico.at(entry + 1))), size == 256 ? 0 : size);
        QCOMPARE(le16(ico, entry + 6), quint16(32)); // bits per pixel
        const quint32 length = le32(ico, entry + 8);
        const quint32 offset = le32(ico, entry + 12);
        QVERIFY(offset + length <= quint32(ico.size()));
        const QByteArray image = ico.mid(int(offset), int(length));
        // The largest image is a complete PNG file. The others are bitmaps that start directly at
        // their info header, without the file header a .bmp has.
        if (size == 256) {
            QVERIFY(image.startsWith("\x89PNG\r\n\x1a\n"));
            const QImage png = QImage::fromData(image, "PNG");
            QCOMPARE(png.size(), QSize(256, 256));
            QVERIFY(png.hasAlphaChannel());
        } else {
            QCOMPARE(le32(image, 0), quint32(40)); // BITMAPINFOHEADER
            QCOMPARE(int(le32(image, 4)), size);
            QCOMPARE(int(le32(image, 8)), 2 * size); // colour rows and mask rows
            QCOMPARE(le16(image, 14), quint16(32));
            QCOMPARE(le32(image, 16), quint32(0)); // uncompressed
            // The mask has one bit per pixel and its rows are padded to 4 bytes: sizes 16, 24 and
            // 32 need 4 bytes a row, and 48 needs (79 / 32) * 4 = 8.
            const int maskRow = ((size + 31) / 32) * 4;
            // Header, 4-byte pixels and mask must fill the entry exactly. For size 48 that is 40 +
            // 9216 + 384 = 9640 bytes.
            QCOMPARE(int(length), 40 + size * size * 4 + maskRow * size);
        }
    }
}

void TestResources::fontsRegister_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("family");
    QTest::newRow("Regular") << ":/resources/fonts/Montserrat-Regular.ttf"
                             << "Montserrat";
    QTest::newRow("SemiBold") << ":/resources/fonts/Montserrat-SemiBold.ttf"
                              << "Montserrat SemiBold";
}

void TestResources::fontsRegister()
{
    QFETCH(QString, path);
    QFETCH(QString, family);
    const int id = QFontDatabase::addApplicationFont(path);
    QVERIFY(id >= 0);
    QVERIFY(!QFontDatabase::applicationFontFamilies(id).isEmpty());
    // The family the window asks for is known once the file is registered.
    QVERIFY2(QFontDatabase().families().contains(family), qPrintable(family));
}

void TestResources::familiesDrawFromTheirFiles_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("weight");
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("weightClass");
    QTest::newRow("Montserrat SemiBold")
        << "Montserrat SemiBold" << int(QFont::Normal) << "Montserrat-SemiBold.ttf" << 600;
    // `weight` is what the caller asks QFont for and `weightClass` what the chosen file must
    // state, so the two numbers need not agree.
    QTest::newRow("Montserrat SemiBold at 63 (the style sheets' weight)")
        << "Montserrat SemiBold" << 63 << "Montserrat-SemiBold.ttf" << 600;
    QTest::newRow("Montserrat, normal weight")
        << "Montserrat" << int(QFont::Normal) << "Montserrat-Regular.ttf" << 400;
}

void TestResources::familiesDrawFromTheirFiles()
{
    QFETCH(QString, family);
    QFETCH(int, weight);
    QFETCH(QString, file);
    QFETCH(int, weightClass);
    // Both files are registered here so that the test does not depend on fontsRegister() having
    // run, and so that the wrong one is there to be picked.
    QFontDatabase::addApplicationFont(QStringLiteral(":/resources/fonts/Montserrat-Regular.ttf"));
    QFontDatabase::addApplicationFont(QStringLiteral(":/resources/fonts/Montserrat-SemiBold.ttf"));

    QFont font(family, 14, weight);
    // QFontInfo reports the font that was matched; QFont::family() would only repeat the request.
    QCOMPARE(QFontInfo(font).family(), family);
    const QRawFont used = QRawFont::fromFont(font);
    // Built straight from the bytes, without the font database, so it shows what the right file
    // contains whatever the matching did.
    const QRawFont expected(readAll(":/resources/fonts/" + file), 14);
    QVERIFY(used.isValid());
    QVERIFY(expected.isValid());
    // The `::` is needed because the fetched variable of the same name hides the function.
    QCOMPARE(::weightClass(used), weightClass);
    // The same file: identical header and glyph tables.
    QCOMPARE(used.fontTable("head"), expected.fontTable("head"));
    QCOMPARE(used.fontTable("glyf").size(), expected.fontTable("glyf").size());
}

int main(int argc, char **argv)
{
    // When resources are linked in from a static library their registration can be dropped by the
    // linker; this call forces it, before any test opens a ":/" path.
    Q_INIT_RESOURCE(resources);
    // Fonts need a QGuiApplication, so the core-only main macro of Qt Test would not do.
    QGuiApplication app(argc, argv);
    TestResources test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_resources.moc"
