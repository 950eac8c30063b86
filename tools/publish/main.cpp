#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "publisher.h"

namespace
{

// One line on the terminal, redrawn in place: stage, bar, share, bytes and the file at work.
// Nothing at all when standard error is not a terminal (a log, a pipe, a test).
class ProgressBar
{
public:
    ProgressBar() : m_enabled(isatty(STDERR_FILENO) == 1) { m_sinceDraw.start(); }
    ~ProgressBar() { clear(); }

    void show(const publish::Progress &p)
    {
        if (!m_enabled)
            return;
        const bool finished = p.done >= p.total;
        // A few redraws a second are enough to see it move; more would slow a fast disk.
        if (!finished && p.stage == m_stage && m_sinceDraw.elapsed() < 100)
            return;
        m_stage = p.stage;
        m_sinceDraw.restart();
        const double share = p.total > 0 ? std::min(1.0, double(p.done) / double(p.total)) : 1.0;
        const int width = terminalWidth();
        const int barWidth = std::max(10, std::min(30, width / 4));
        const int filled = int(share * barWidth);
        const QString bar =
            QString(filled, QLatin1Char('#')) + QString(barWidth - filled, QLatin1Char('.'));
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
        if (room > 4)
            line += p.file.size() <= room ? p.file : QStringLiteral("…") + p.file.right(room - 1);
        std::fprintf(stderr, "\r\033[K%s", qUtf8Printable(line));
        std::fflush(stderr);
        m_drawn = true;
    }

    void clear()
    {
        if (m_drawn)
            std::fprintf(stderr, "\r\033[K");
        m_drawn = false;
    }

private:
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

// tavrolune-publish BUILD_DIR OUTPUT_DIR: publishes a launcher build for a static web server
// (see docs/update-server.md).
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Publishes a launcher build: writes the remote manifest 'updates' and the "
                       "'build/' tree into a new release under OUTPUT_DIR/releases and points "
                       "OUTPUT_DIR/current at it. Serve OUTPUT_DIR/current."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("BUILD_DIR"),
                                 QStringLiteral("the build to publish"));
    parser.addPositionalArgument(QStringLiteral("OUTPUT_DIR"),
                                 QStringLiteral("the published tree"));
    QCommandLineOption keep(QStringLiteral("keep"),
                            QStringLiteral("releases to keep, the new one included (at least 2)"),
                            QStringLiteral("N"), QStringLiteral("2"));
    parser.addOption(keep);
    QCommandLineOption noMaps(QStringLiteral("no-chunk-maps"),
                              QStringLiteral("write no chunk maps (large files are then always "
                                             "downloaded whole)"));
    parser.addOption(noMaps);
    parser.process(app);
    const QStringList args = parser.positionalArguments();
    if (args.size() != 2) {
        std::fprintf(
            stderr, "usage: tavrolune-publish [--keep N] [--no-chunk-maps] BUILD_DIR OUTPUT_DIR\n");
        return 2;
    }
    bool keepOk = false;
    publish::Options options;
    options.buildDir = args[0];
    options.outputDir = args[1];
    options.keep = parser.value(keep).toInt(&keepOk);
    options.chunkMaps = !parser.isSet(noMaps);
    if (!keepOk || options.keep < 2) {
        std::fprintf(stderr, "tavrolune-publish: --keep takes a number of at least 2\n");
        return 2;
    }

    ProgressBar bar;
    options.progress = [&bar](const publish::Progress &p) { bar.show(p); };
    const publish::Result result = publish::run(options);
    bar.clear();
    for (const QString &name : result.skipped)
        std::fprintf(stderr,
                     "tavrolune-publish: left out %s (a player's installation state, "
                     "not part of a build)\n",
                     qUtf8Printable(name));
    if (!result.ok) {
        std::fprintf(stderr, "tavrolune-publish: %s\n", qUtf8Printable(result.error));
        return 1;
    }
    qint64 bytes = 0;
    for (const auto &entry : result.entries)
        bytes += entry.size;
    if (result.unchanged)
        std::printf("unchanged: release %s already serves this build (%d files)\n",
                    qUtf8Printable(result.releaseId), int(result.entries.size()));
    else
        std::printf("published release %s: %d files, %lld bytes\n",
                    qUtf8Printable(result.releaseId), int(result.entries.size()),
                    static_cast<long long>(bytes));
    return 0;
}
