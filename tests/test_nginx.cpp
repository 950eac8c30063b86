/*
 * Publishes a small build, serves it with a real nginx and checks the answers a client gets:
 * bodies, sizes, statuses, caching headers and protocol version. initTestCase() prepares the tree
 * and the server that most tests share, and put() records in m_files what each served file must
 * contain. The slots run in the order they are declared, so the file added by
 * publishSwitchesAtOnce() is part of the release for the tests after it. signedRelease() builds a
 * tree of its own and starts a second nginx on it.
 */
#include <QtTest>

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include "core/messages.h"
#include "net/httpclient.h"
#include "support/localservices.h"
#include "support/testserver.h"

// The transport's failure in the player's words, or nothing.
static QString errorOf(const HttpClient::Response &response)
{
    return response.failure ? messages::text(*response.failure) : QString();
}

// nginx with the repository's configuration template, serving a tree written by
// tavrolune-publish over TLS (a test CA), fetched with the launcher's own HTTP client.
class TestNginx : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void manifest();
    void files_data();
    void files();
    void outsideTheBuild_data();
    void outsideTheBuild();
    void publishSwitchesAtOnce();
    void cachingHeaders_data();
    void cachingHeaders();
    void http2();
    void documentedBlockIsTheTemplates();
    void signedRelease_data();
    void signedRelease();

private:
    void put(const QString &relative, const QByteArray &content);

    // Declared before m_nginx and so destroyed after it: the directory is still there while the
    // server object is torn down.
    QTemporaryDir m_dir;
    // Expected content by path relative to build/, without the leading ./ that the manifest's keys
    // have.
    QMap<QString, QByteArray> m_files;
    Nginx m_nginx;
};

// Writes a file of the build and remembers its bytes for later comparison. A failed QVERIFY marks
// the test as failed but returns from put() alone, so the caller goes on, with no entry in m_files
// for that file.
void TestNginx::put(const QString &relative, const QByteArray &content)
{
    const QString file = m_dir.path() + "/build/" + relative;
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    m_files[relative] = content;
}

void TestNginx::initTestCase()
{
    QVERIFY(TestCa::instance().ok());
    // OpenSSL's variable for the file of accepted CAs. It is set before the first request, since a
    // client that reads it would otherwise refuse the test certificate.
    qputenv("SSL_CERT_FILE", TestCa::instance().caFile().toLocal8Bit());
    put("TavroluneLauncher.exe", QByteArray(300000, 'L'));
    put("Updater.exe", "updater");
    // This name and the next need encoding in a URL: blanks, a percent sign, the marks of fragment
    // and query, and letters outside ASCII. The empty file after them covers a length of 0.
    put("data/blank and %#?.bin", QByteArray(5000, 'x'));
    put("data/Ünïcode.txt", "utf-8");
    put("data/empty.dat", "");
    // Has to succeed before nginx starts, because the server's root, out/current, is written by
    // this step.
    QCOMPARE(runProgram(TAVROLUNE_BIN_DIR "/tavrolune-publish",
                        {m_dir.path() + "/build", m_dir.path() + "/out"}),
             0);
    QString error;
    QVERIFY2(m_nginx.start(TAVROLUNE_SOURCE_DIR "/tools/nginx/update-server.conf.in",
                           m_dir.path() + "/out/current", true, &error),
             qPrintable(error));
    QVERIFY(m_nginx.url().startsWith("https://127.0.0.1:"));
}

void TestNginx::manifest()
{
    HttpClient client;
    const auto response = client.get(m_nginx.url() + "/updates");
    QVERIFY2(response.ok(), qPrintable(errorOf(response)));
    QCOMPARE(response.status, 200L);
    QCOMPARE(response.header("Content-Type"), QByteArray("application/json"));
    QFile published(m_dir.path() + "/out/current/updates");
    QVERIFY(published.open(QIODevice::ReadOnly));
    QCOMPARE(response.body, published.readAll());
    QVERIFY(QJsonDocument::fromJson(response.body).isObject());
}

// Runs just before files(), when initTestCase() has filled m_files. data/new.txt joins the map
// later, in publishSwitchesAtOnce(), and so gets no row.
void TestNginx::files_data()
{
    QTest::addColumn<QString>("relative");
    for (auto it = m_files.begin(); it != m_files.end(); ++it)
        QTest::newRow(qPrintable(it.key())) << it.key();
}

void TestNginx::files()
{
    QFETCH(QString, relative);
    // Without the encoding, the # and ? in one of the names would begin a fragment or a query, and
    // the server would be asked for a shorter path.
    const QString url = m_nginx.url() + "/build/" + downloadPath("./" + relative);
    HttpClient client;
    const auto head = client.head(url);
    QVERIFY2(head.ok(), qPrintable(errorOf(head)));
    QCOMPARE(head.status, 200L);
    QCOMPARE(head.header("Content-Length"), QByteArray::number(m_files[relative].size()));
    QByteArray body;
    // The body comes in pieces, so each is appended. The size is passed along because the bytes
    // are not a C string and may contain zeros.
    const auto get = client.getStream(
        url, [](long, const HttpClient::Headers &) { return true; },
        [&body](const char *data, size_t size) {
            body.append(data, int(size));
            return true;
        });
    QVERIFY2(get.ok(), qPrintable(errorOf(get)));
    QCOMPARE(get.status, 200L);
    QCOMPARE(body, m_files[relative]);
}

void TestNginx::outsideTheBuild_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("missing file") << "/build/nothing.bin";
    // The dots are percent-encoded because libcurl resolves a literal ../ before sending, and the
    // request would then not test the server at all.
    QTest::newRow("escape with dots") << "/build/%2e%2e/%2e%2e/etc/passwd";
    QTest::newRow("another top-level path") << "/releases";
    QTest::newRow("directory listing") << "/build/data/";
}

void TestNginx::outsideTheBuild()
{
    QFETCH(QString, path);
    HttpClient client;
    const auto response = client.get(m_nginx.url() + path);
    // ok() speaks of the transport alone: an answer of 404 is still a completed exchange, so the
    // status is checked separately.
    QVERIFY(response.ok());
    QVERIFY2(response.status == 404 || response.status == 403 || response.status == 400,
             qPrintable(QString::number(response.status)));
}

// Publishes again into the same output directory while nginx keeps running, with no restart or
// reload in between. The new manifest and the new file must both be served straight away.
void TestNginx::publishSwitchesAtOnce()
{
    put("data/new.txt", "new");
    QCOMPARE(runProgram(TAVROLUNE_BIN_DIR "/tavrolune-publish",
                        {m_dir.path() + "/build", m_dir.path() + "/out"}),
             0);
    HttpClient client;
    const auto response = client.get(m_nginx.url() + "/updates");
    QVERIFY(response.ok());
    const QJsonObject manifest = QJsonDocument::fromJson(response.body).object();
    // Manifest keys start with ./ and the values are MD5 digests in lower-case hex, as toHex()
    // writes them.
    QCOMPARE(manifest.value("./data/new.txt").toString(),
             QString::fromLatin1(QCryptographicHash::hash("new", QCryptographicHash::Md5).toHex()));
    const auto file = client.get(m_nginx.url() + "/build/data/new.txt");
    QCOMPARE(file.body, QByteArray("new"));
}

// curl with the test CA; its standard output, or a null array when it failed.
static QByteArray curl(const QStringList &args)
{
    QByteArray out, err;
    // There is no option to fail on HTTP errors, so a 404 also exits with 0; callers have to check
    // the status code or the content themselves.
    const int status =
        runProgram("curl", QStringList{"-sS", "--cacert", TestCa::instance().caFile()} + args, &out,
                   &err, 20000);
    if (status != 0) {
        qWarning("curl %s: %s", qPrintable(args.join(' ')), err.constData());
        return {};
    }
    return out;
}

// Header names as HTTP/2 sends them (lower case) with their values.
static QMap<QByteArray, QByteArray> headersOf(const QByteArray &head)
{
    QMap<QByteArray, QByteArray> headers;
    // Splitting at the line feed leaves a carriage return that trimmed() removes: "ETag: x"
    // becomes etag with the value x. The status line has no colon and is skipped; of a repeated
    // header the last value stays.
    for (const QByteArray &line : head.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0)
            headers[line.left(colon).trimmed().toLower()] = line.mid(colon + 1).trimmed();
    }
    return headers;
}

void TestNginx::cachingHeaders_data()
{
    // Both kinds of address keep their names across releases. A CDN must never keep the
    // manifest, and must revalidate a file before serving it again.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("cacheControl");
    QTest::addColumn<bool>("revalidatedByEtag");
    // No ETag is asked for here: with no-store a cache may keep no copy, so there is nothing to
    // revalidate.
    QTest::newRow("manifest") << "/updates" << QByteArray("no-store") << false;
    QTest::newRow("launcher") << "/build/TavroluneLauncher.exe" << QByteArray("no-cache") << true;
    QTest::newRow("data file") << "/build/" + downloadPath("./data/blank and %#?.bin")
                               << QByteArray("no-cache") << true;
}

void TestNginx::cachingHeaders()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, cacheControl);
    QFETCH(bool, revalidatedByEtag);
    const QString url = m_nginx.url() + path;
    // The body is thrown away and the headers go to standard output, so what curl() returns is the
    // header block alone.
    const QByteArray head = curl({"-o", "/dev/null", "-D", "-", url});
    QVERIFY(!head.isEmpty());
    const auto headers = headersOf(head);
    QCOMPARE(headers.value("cache-control"), cacheControl);
    if (!revalidatedByEtag)
        return;
    const QByteArray etag = headers.value("etag");
    QVERIFY2(!etag.isEmpty(), head.constData());
    // Unchanged: the revalidation costs a 304 and no body; another tag gets the file.
    QCOMPARE(curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "If-None-Match: " + etag, url}),
             QByteArray("304"));
    // An entity tag includes its double quotes. This one is written with them, while the tag read
    // from the header above already has its own.
    QCOMPARE(curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "If-None-Match: \"other\"", url}),
             QByteArray("200"));
}

void TestNginx::http2()
{
    // curl offers HTTP/2 during the TLS handshake and falls back to 1.1 if the server declines, so
    // the request alone would still succeed; the printed version is what proves it.
    for (const QString &path : {QString("/updates"), QString("/build/Updater.exe")})
        QCOMPARE(
            curl({"--http2", "-o", "/dev/null", "-w", "%{http_version}", m_nginx.url() + path}),
            QByteArray("2"));
    // The launcher's own client (libcurl: HTTP/2 over TLS unless told otherwise) reads the
    // header it relies on from the HTTP/2 answer.
    HttpClient client;
    const auto head = client.head(m_nginx.url() + "/build/Updater.exe");
    QVERIFY2(head.ok(), qPrintable(errorOf(head)));
    QCOMPARE(head.header("Content-Length"), QByteArray::number(m_files["Updater.exe"].size()));
}

// The server block of a configuration: from `server {` to its closing brace.
static QString serverBlock(const QString &text)
{
    // Just blanks may stand before the word, so a commented-out server line does not match.
    const QRegularExpression start(QStringLiteral("^[ \\t]*server \\{"),
                                   QRegularExpression::MultilineOption);
    const auto match = start.match(text);
    if (!match.hasMatch())
        return {};
    // Counts braces so that nested blocks do not end the search: the server's own brace makes 1, a
    // location inside it 2, its end 1 again, and the brace that brings 0 closes the server. Braces
    // in comments count too and must be balanced. Without a closing brace the result is empty.
    int depth = 0;
    for (int i = match.capturedStart(); i < text.size(); ++i) {
        if (text[i] == '{')
            ++depth;
        else if (text[i] == '}' && --depth == 0)
            return text.mid(match.capturedStart(), i + 1 - match.capturedStart());
    }
    return {};
}

static QString readText(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// The first nginx block of docs/update-server.md: the server block a studio copies.
static QString documentedBlock()
{
    const QString docs = readText(TAVROLUNE_SOURCE_DIR "/docs/update-server.md");
    const int start = docs.indexOf("```nginx\n");
    const int end = docs.indexOf("\n```", start + 1);
    // 9 is the length of the opening fence with its line break. With start 100 and end 150 the
    // block is the 41 characters from 109, without the line break before the closing fence.
    return start < 0 || end < 0 ? QString() : docs.mid(start + 9, end - start - 9);
}

// A block's directives, one a line, without comments, blank lines and what a server is told
// about itself (its address, name, certificate and root), which differ on purpose.
static QStringList directives(const QString &block)
{
    static const QRegularExpression own(
        QStringLiteral("^(listen|server_name|ssl_certificate|ssl_certificate_key|root)\\s|^@TLS@"));
    QStringList lines;
    for (QString line : block.split('\n')) {
        // indexOf() gives -1 when there is no #, and left(-1) returns the whole line. simplified()
        // then evens out indentation and spacing, so the two blocks may be laid out differently;
        // the order of the directives still counts.
        line = line.left(line.indexOf('#')).simplified();
        if (!line.isEmpty() && !own.match(line).hasMatch())
            lines << line;
    }
    return lines;
}

// The documented block is the template's, line for line, but for the server's own details.
void TestNginx::documentedBlockIsTheTemplates()
{
    const QString documented = documentedBlock();
    // Also fails when the document could not be read or has no such block; otherwise two empty
    // lists could compare as equal.
    QVERIFY(documented.startsWith("server {"));
    const QString templ =
        serverBlock(readText(TAVROLUNE_SOURCE_DIR "/tools/nginx/update-server.conf.in"));
    QVERIFY(!templ.isEmpty());
    QCOMPARE(directives(documented), directives(templ));
}

void TestNginx::signedRelease_data()
{
    QTest::addColumn<bool>("documented");
    QTest::newRow("the template") << false;
    QTest::newRow("the documented server block") << true;
}

// A signed release with a chunk map, served as a studio would: by the template, or by the
// documented block copied with only its address, certificate and root changed. Each answer
// the launcher relies on is there.
void TestNginx::signedRelease()
{
    QFETCH(bool, documented);
    const QString base = m_dir.path() + "/signed";
    // The signed tree is built for the first row and reused by the second, as m_dir lives as long
    // as the test object.
    if (!QFileInfo::exists(base + "/out/current/release")) {
        // 16 MiB and 12345 bytes make 16789561 bytes, filled from a generator with a fixed start
        // so that each run gets the same content. The unsigned arithmetic wraps at 32 bits, and
        // the top byte is taken because the low bits repeat after few steps. The first state is 7
        // * 1664525 + 1013904223 = 1025555898, whose top byte is 61.
        QByteArray big(int(16 << 20) + 12345, Qt::Uninitialized);
        quint32 state = 7;
        for (char &c : big) {
            state = state * 1664525u + 1013904223u;
            c = char(state >> 24);
        }
        QDir().mkpath(base + "/build/data");
        for (const auto &[name, content] :
             {qMakePair(QString("TavroluneLauncher.exe"), QByteArray("launcher")),
              qMakePair(QString("data/big.pak"), big)}) {
            // f closes at the end of each pass, so both files are complete on disk before
            // tavrolune-publish reads them.
            QFile f(base + "/build/" + name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(content), qint64(content.size()));
        }
        // The key must exist before the signing run below. It lies beside build/ and out/, not in
        // the tree that is served.
        QCOMPARE(runProgram(TAVROLUNE_BIN_DIR "/tavrolune-publish", {"keygen", base + "/key.pem"}),
                 0);
        QCOMPARE(runProgram(TAVROLUNE_BIN_DIR "/tavrolune-publish",
                            {"--sign", base + "/key.pem", base + "/build", base + "/out"}),
                 0);
    }
    const QString root = base + "/out/current";
    const auto file = [&root](const QString &relative) {
        QFile f(root + "/" + relative);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const QByteArray big = file("build/data/big.pak");
    QVERIFY(big.size() > (16 << 20));

    QString conf = TAVROLUNE_SOURCE_DIR "/tools/nginx/update-server.conf.in";
    if (documented) {
        // The template's frame around the documented block, its own details made placeholders.
        QString block = documentedBlock();
        // Replaces every match, despite its name, and returns how many there were; the callers
        // compare that number. Counting comes first because the listen and root patterns also
        // match their own replacements.
        const auto replaceOnce = [&block](const QString &pattern, const QString &with) {
            const QRegularExpression re(pattern, QRegularExpression::MultilineOption);
            int found = 0;
            for (auto it = re.globalMatch(block); it.hasNext(); it.next())
                ++found;
            block.replace(re, with);
            return found;
        };
        // Two lines, certificate and key, are taken out whole; the @TLS@ placeholder added after
        // listen stands in for them.
        QCOMPARE(replaceOnce("^\\s*ssl_certificate(_key)?\\s[^;]*;\\n", QString()), 2);
        QCOMPARE(replaceOnce("^(\\s*)listen\\s[^;]*;", "\\1listen @LISTEN@; @TLS@"), 1);
        QCOMPARE(replaceOnce("^(\\s*)root\\s[^;]*;", "\\1root @ROOT@;"), 1);
        QString text = readText(conf);
        const QString templ = serverBlock(text);
        QVERIFY(!templ.isEmpty());
        // serverBlock() returns an exact piece of the text, so this finds it and leaves everything
        // around the block as it was.
        text.replace(templ, block);
        conf = base + "/documented.conf.in";
        // out closes with the end of this branch, so the file is fully written before
        // nginx.start() reads it.
        QFile out(conf);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(text.toUtf8());
    }
    Nginx nginx;
    QString error;
    QVERIFY2(nginx.start(conf, root, true, &error), qPrintable(error));

    // The chunk map's address contains the MD5 of the file it describes. Changed content gets
    // another address, which is why that answer may be cached for 31536000 seconds (365 days) as
    // immutable, while the other addresses keep their names.
    const QString digest =
        QString::fromLatin1(QCryptographicHash::hash(big, QCryptographicHash::Md5).toHex());
    struct Expected {
        QString path;
        QByteArray range; // empty: the whole file
        QByteArray status;
        QByteArray body;
        QByteArray cacheControl;
    };
    const QList<Expected> answers{
        {"/updates", {}, "200", file("updates"), "no-store"},
        {"/release", {}, "200", file("release"), "no-store"},
        {"/release.sig", {}, "200", file("release.sig"), "no-store"},
        {"/release-files", {}, "200", file("release-files"), "no-store"},
        {"/chunkmaps/" + digest,
         {},
         "200",
         file("chunkmaps/" + digest),
         "public, max-age=31536000, immutable"},
        {"/build/data/big.pak", "bytes=1000000-1065535", "206", big.mid(1000000, 65536),
         "no-cache"},
    };
    for (const Expected &e : answers) {
        // file() returns an empty array for a file it cannot open, and an empty answer would then
        // pass as equal.
        QVERIFY2(!e.body.isEmpty(), qPrintable(e.path));
        const QString bodyFile = base + "/answer";
        // The body goes to a file and the headers to standard output, followed by the status on a
        // last line of its own, so one request gives all three. That line has no colon, so
        // headersOf() skips it.
        QStringList args{"-o", bodyFile, "-D", "-", "-w", "\nstatus %{http_code}"};
        if (!e.range.isEmpty())
            args << "-H"
                 << "Range: " + e.range;
        const QByteArray head = curl(args << nginx.url() + e.path);
        QVERIFY2(head.endsWith("status " + e.status), qPrintable(e.path + ": " + head));
        const auto headers = headersOf(head);
        QCOMPARE(headers.value("cache-control"), e.cacheControl);
        // Both ends of a range are included: 1000000 to 1065535 is 65536 bytes, the length cut
        // from big above. The number after the slash is the size of the whole file.
        if (!e.range.isEmpty())
            QCOMPARE(headers.value("content-range"),
                     "bytes 1000000-1065535/" + QByteArray::number(big.size()));
        QFile got(bodyFile);
        QVERIFY(got.open(QIODevice::ReadOnly));
        QVERIFY2(got.readAll() == e.body, qPrintable(e.path));
    }
}

QTEST_GUILESS_MAIN(TestNginx)
#include "test_nginx.moc"
