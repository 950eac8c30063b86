/*
 * Publishes a launcher build into an output tree, signs it or renews its signature on request, and
 * makes signing keys with keygen. main checks the arguments first, then compares the release being
 * served with the planned one, and only then calls publish::run, so a refused combination changes
 * nothing. Signing joins the run through a callback that writes into the staged release, and the
 * version is recorded after the run succeeds. A progress bar on standard error follows the run.
 * The exit status is 2 for bad arguments and 1 for work that failed.
 */
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

#include "functional/updater/releasestatement.h"
#include "publisher.h"
#include "signing.h"

namespace
{

// One line on the terminal, redrawn in place: stage, bar, share, bytes and the file at work.
// Nothing at all when standard error is not a terminal (a log, a pipe, a test).
class ProgressBar
{
public:
    // The terminal check is made once, here. The timer has to be started before show() asks it for
    // the elapsed time.
    ProgressBar() : m_enabled(isatty(STDERR_FILENO) == 1) { m_sinceDraw.start(); }
    // Takes the bar off the terminal on whatever path leaves the scope; after an explicit clear()
    // this does nothing.
    ~ProgressBar() { clear(); }

    void show(const publish::Progress &p)
    {
        if (!m_enabled)
            return;
        // A finished stage and a change of stage skip the time limit, so the full bar and the new
        // stage's name are not lost. A total of 0 counts as finished.
        const bool finished = p.done >= p.total;
        // A few redraws a second are enough to see it move; more would slow a fast disk.
        if (!finished && p.stage == m_stage && m_sinceDraw.elapsed() < 100)
            return;
        m_stage = p.stage;
        m_sinceDraw.restart();
        // An empty total shows as 100% and avoids dividing by zero. The cap at 1.0 keeps `filled`
        // within the bar, so the count of dots below cannot go negative.
        const double share = p.total > 0 ? std::min(1.0, double(p.done) / double(p.total)) : 1.0;
        const int width = terminalWidth();
        // A quarter of the terminal, held between 10 and 30: 80 columns give 20, 200 give 30 and
        // 24 give 10.
        const int barWidth = std::max(10, std::min(30, width / 4));
        const int filled = int(share * barWidth);
        const QString bar =
            QString(filled, QLatin1Char('#')) + QString(barWidth - filled, QLatin1Char('.'));
        // Both stage names take ten characters and the percentage is padded to three, so the bar
        // and the figures after it do not jump about between redraws.
        QString line =
            QStringLiteral("%1 [%2] %3% %4/%5 MiB ")
                .arg(p.stage == publish::Progress::Hashing ? QStringLiteral("hashing   ")
                                                           : QStringLiteral("publishing"))
                .arg(bar)
                .arg(int(share * 100), 3)
                .arg(double(p.done) / (1 << 20), 0, 'f', 1)
                .arg(double(p.total) / (1 << 20), 0, 'f', 1);
        // The file's name last, cut from its left so the line never wraps.
        const int room = width - 1 - line.size();
        // One column is left free at the right. With 80 columns, a bar of 20 and "12.0/50.0", the
        // line so far has 53 characters and room is 26, so a 40-character name is shown as the
        // ellipsis and its last 25. With 4 or fewer left the name is dropped. It is appended, not
        // passed through arg(), so a percent sign in it stays as it is.
        if (room > 4)
            line += p.file.size() <= room ? p.file : QStringLiteral("…") + p.file.right(room - 1);
        // Back to the first column and erase to the end of the line, so a shorter line leaves
        // nothing of the longer one before it.
        std::fprintf(stderr, "\r\033[K%s", qUtf8Printable(line));
        std::fflush(stderr);
        m_drawn = true;
    }

    // Writes the erase sequence only if a bar is on the screen, so logs and pipes receive no
    // control codes.
    void clear()
    {
        if (m_drawn)
            std::fprintf(stderr, "\r\033[K");
        m_drawn = false;
    }

private:
    // Asked again at each redraw, so the bar follows a resized window. 80 is used when the
    // terminal gives no width.
    static int terminalWidth()
    {
        winsize size{};
        return ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    }

    bool m_enabled;
    bool m_drawn = false;
    publish::Progress::Stage m_stage = publish::Progress::Hashing;
    QElapsedTimer m_sinceDraw;
};

} // namespace

namespace
{
// Printed for combinations the option parser accepts but main refuses, and for a wrong number of
// arguments.
const char kUsage[] = "usage: tavrolune-publish [--keep N] [--no-chunk-maps]\n"
                      "           [--sign KEYFILE [--expires-days N] [--rotate-from OLDKEY] "
                      "[--start-signing] | --stop-signing]\n"
                      "           BUILD_DIR OUTPUT_DIR\n"
                      "       tavrolune-publish --sign KEYFILE --renew [--expires-days N] "
                      "[--start-signing] OUTPUT_DIR\n"
                      "       tavrolune-publish keygen KEYFILE\n"
                      "A signed release is signed by a key launchers trust after the release "
                      "served (one that\nsigned it, or the new key it names), or rotates from "
                      "that key. --start-signing signs\nover an unsigned release; "
                      "--stop-signing publishes unsigned over a signed one.\n";

// Returns the exit status so that callers can write `return fail(...)`. Wrong usage returns 2
// instead and does not come through here.
int fail(const QString &message)
{
    std::fprintf(stderr, "tavrolune-publish: %s\n", qUtf8Printable(message));
    return 1;
}
} // namespace

// tavrolune-publish BUILD_DIR OUTPUT_DIR: publishes a launcher build for a static web server,
// signed with --sign (see docs/update-server.md).
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Publishes a launcher build: writes the remote manifest 'updates' and the "
                       "'build/' tree into a new release under OUTPUT_DIR/releases and points "
                       "OUTPUT_DIR/current at it. Serve OUTPUT_DIR/current.\n"
                       "'keygen KEYFILE' makes a release signing key and prints its public key."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("BUILD_DIR"),
                                 QStringLiteral("the build to publish"));
    parser.addPositionalArgument(QStringLiteral("OUTPUT_DIR"),
                                 QStringLiteral("the published tree"));
    // The default goes through the same number check as a given value, so the check needs no case
    // for a missing option.
    QCommandLineOption keep(QStringLiteral("keep"),
                            QStringLiteral("releases to keep, the new one included (at least 2)"),
                            QStringLiteral("N"), QStringLiteral("2"));
    QCommandLineOption sign(QStringLiteral("sign"),
                            QStringLiteral("sign the release with this private key"),
                            QStringLiteral("KEYFILE"));
    QCommandLineOption expires(QStringLiteral("expires-days"),
                               QStringLiteral("days until the signed release expires (default "
                                              "90; 0: already expired, for tests)"),
                               QStringLiteral("N"), QStringLiteral("90"));
    QCommandLineOption renew(QStringLiteral("renew"),
                             QStringLiteral("sign the current release again, with a new expiry "
                                            "and the next version"));
    QCommandLineOption rotate(QStringLiteral("rotate-from"),
                              QStringLiteral("move to the --sign key: the release names it and "
                                             "is signed by both keys"),
                              QStringLiteral("OLDKEY"));
    QCommandLineOption noMaps(QStringLiteral("no-chunk-maps"),
                              QStringLiteral("write no chunk maps (large files are then always "
                                             "downloaded whole)"));
    QCommandLineOption startSigning(
        QStringLiteral("start-signing"),
        QStringLiteral("sign although the release served is not signed: the series is signed "
                       "from now on"));
    QCommandLineOption stopSigning(
        QStringLiteral("stop-signing"),
        QStringLiteral("publish unsigned although the release served is signed: launchers given "
                       "RELEASE_KEYS refuse it"));
    parser.addOptions({keep, sign, expires, renew, rotate, noMaps, startSigning, stopSigning});
    // Exits on its own for --help and unknown options.
    parser.process(app);
    const QStringList args = parser.positionalArguments();

    // Handled ahead of the publishing rules, since keygen needs no output tree. With --sign the
    // word is taken as an ordinary directory name; without it, a build directory of that name can
    // be given as ./keygen.
    if (!args.isEmpty() && args[0] == QLatin1String("keygen") && !parser.isSet(sign)) {
        if (args.size() != 2) {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
        QString publicKey, error;
        if (!publish::signing::keygen(args[1], &publicKey, &error))
            return fail(error);
        // The public key is the only text on standard output, so a script can capture it.
        std::printf("%s\n", qUtf8Printable(publicKey));
        return 0;
    }

    const bool renewing = parser.isSet(renew);
    // Renewing takes OUTPUT_DIR alone, publishing takes both directories. The signing options need
    // --sign, --sign excludes --stop-signing, and a renewal cannot rotate keys. isSet() is false
    // for a default, so the built-in 90 days do not count as --expires-days without --sign.
    if (args.size() != (renewing ? 1 : 2) ||
        (!parser.isSet(sign) && (renewing || parser.isSet(rotate) || parser.isSet(expires) ||
                                 parser.isSet(startSigning))) ||
        (parser.isSet(sign) && parser.isSet(stopSigning)) || (renewing && parser.isSet(rotate))) {
        std::fprintf(stderr, "%s", kUsage);
        return 2;
    }
    bool keepOk = false;
    publish::Options options;
    // OUTPUT_DIR comes last in both forms; the count check above guarantees it is there.
    options.outputDir = args.last();
    options.keep = parser.value(keep).toInt(&keepOk);
    options.chunkMaps = !parser.isSet(noMaps);
    if (!keepOk || options.keep < 2) {
        std::fprintf(stderr, "tavrolune-publish: --keep takes a number of at least 2\n");
        return 2;
    }

    // Checked before anything is written: a release that launchers would refuse is never
    // published, and the one served stays as it is.
    const QString out = QDir(options.outputDir).absolutePath();
    // What is being served now, read before the run changes it. Both the signed and the unsigned
    // branch are judged against it.
    const publish::signing::Served served = publish::signing::served(out);
    // Describes the planned release for breaksUpdates(). Its key is set only when signing.
    publish::signing::Next next;
    next.startSigning = parser.isSet(startSigning);
    next.stopSigning = parser.isSet(stopSigning);

    // Null means an unsigned release. It is declared out here because the callback below refers to
    // it during publish::run and the version is read from it afterwards.
    std::unique_ptr<publish::signing::Signer> signer;
    if (parser.isSet(sign)) {
        bool daysOk = false;
        const int days = parser.value(expires).toInt(&daysOk);
        // 0 is allowed on purpose, as it makes a release that has already expired.
        if (!daysOk || days < 0 || days > 3660) {
            std::fprintf(stderr, "tavrolune-publish: --expires-days takes a number of days from "
                                 "0 to 3660\n");
            return 2;
        }
        QString error;
        ed25519::PrivateKey key = publish::signing::readKey(parser.value(sign), &error);
        if (key.isNull())
            return fail(error);
        // Stays null unless --rotate-from is given, and is handed to the signer either way.
        ed25519::PrivateKey oldKey;
        if (parser.isSet(rotate)) {
            oldKey = publish::signing::readKey(parser.value(rotate), &error);
            if (oldKey.isNull())
                return fail(error);
            if (oldKey.publicKey() == key.publicKey())
                return fail(QStringLiteral("--rotate-from names the same key as --sign"));
            next.rotateFrom = oldKey.publicKey();
        }
        // Both public keys are copied into `next` before the private keys are moved into the
        // signer. After that move they must be read through the signer, as the final message does.
        next.key = key.publicKey();
        // An empty text means the plan is acceptable; otherwise it holds the reason, and the
        // program ends before the signer is even made.
        const QString breaks = publish::signing::breaksUpdates(served, next, options.outputDir);
        if (!breaks.isEmpty())
            return fail(breaks + QStringLiteral("; nothing published"));
        signer =
            std::make_unique<publish::signing::Signer>(std::move(key), std::move(oldKey), days);
        if (!signer->prepare(out, &error))
            return fail(error);
        if (renewing) {
            // The release served now, published again as it is: its files are linked, never
            // copied, and only the statement is new.
            const QFileInfo current(out + QStringLiteral("/current"));
            // Renewing needs a current link that leads to an existing directory; a missing, plain
            // or dangling one is refused.
            if (!current.isSymLink() || !QFileInfo(current.symLinkTarget()).isDir())
                return fail(QStringLiteral("%1 has no current release to renew").arg(out));
            // The link's target is used, not the link, so the source stays the same release when
            // current is pointed at the new one.
            options.buildDir = current.symLinkTarget() + QStringLiteral("/build");
        }
        // An unchanged build is published again when the release served is not signed yet,
        // and always to renew or rotate.
        options.evenIfUnchanged =
            renewing || parser.isSet(rotate) || !publish::signing::Signer::currentIsSigned(out);
        // Called by publish::run with the staging directory and its entries; a false result and
        // its reason go back through the return value and *why. The signer is captured by
        // reference and remains owned by main.
        options.beforeSwitch = [&signer](const QString &staging,
                                         const QList<publish::Entry> &entries, QString *why) {
            return signer->writeInto(staging, entries, why);
        };
    } else {
        // Leaving signing out can also break updates, so the same check runs with no key in
        // `next`, and --stop-signing is passed along in it.
        const QString breaks = publish::signing::breaksUpdates(served, next, options.outputDir);
        if (!breaks.isEmpty())
            return fail(breaks + QStringLiteral("; nothing published"));
        // Stopping is a change of its own, even for the build already served.
        options.evenIfUnchanged = served.isSigned;
    }
    // When renewing, args[0] is OUTPUT_DIR and the build directory was already set from the
    // current release.
    if (!renewing)
        options.buildDir = args[0];

    // Must outlive publish::run, whose progress callback holds a reference to it.
    ProgressBar bar;
    options.progress = [&bar](const publish::Progress &p) { bar.show(p); };
    const publish::Result result = publish::run(options);
    // Cleared before any message below, which would otherwise be written onto the end of the bar.
    bar.clear();
    // Reported ahead of the success check, so the names left out are shown for a failed run too.
    for (const QString &name : result.skipped)
        std::fprintf(stderr,
                     "tavrolune-publish: left out %s (a player's installation state, "
                     "not part of a build)\n",
                     qUtf8Printable(name));
    if (!result.ok)
        return fail(result.error);
    QString signedText;
    // A failed run has already returned and an unchanged one made no release, so neither records a
    // version.
    if (signer && !result.unchanged) {
        QString error;
        if (!signer->recordVersion(QDir(options.outputDir).absolutePath(), &error))
            return fail(error);
        // Stays empty for an unsigned release, and the closing message then ends after the byte
        // count.
        signedText = QStringLiteral(", signed as version %1 by %2")
                         .arg(signer->version())
                         .arg(release::keyText(signer->publicKey()));
    }
    // 64 bits, because the sizes of a build can add up to more than an int holds.
    qint64 bytes = 0;
    for (const auto &entry : result.entries)
        bytes += entry.size;
    // An unchanged build is a success too and exits with 0; the message names the release that
    // already serves it.
    if (result.unchanged)
        std::printf("unchanged: release %s already serves this build (%d files)\n",
                    qUtf8Printable(result.releaseId), int(result.entries.size()));
    else
        std::printf("published release %s: %d files, %lld bytes%s\n",
                    qUtf8Printable(result.releaseId), int(result.entries.size()),
                    static_cast<long long>(bytes), qUtf8Printable(signedText));
    return 0;
}
