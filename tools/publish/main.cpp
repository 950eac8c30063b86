#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

#include "publisher.h"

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
    parser.process(app);
    const QStringList args = parser.positionalArguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: tavrolune-publish [--keep N] BUILD_DIR OUTPUT_DIR\n");
        return 2;
    }
    bool keepOk = false;
    publish::Options options;
    options.buildDir = args[0];
    options.outputDir = args[1];
    options.keep = parser.value(keep).toInt(&keepOk);
    if (!keepOk || options.keep < 2) {
        std::fprintf(stderr, "tavrolune-publish: --keep takes a number of at least 2\n");
        return 2;
    }

    const publish::Result result = publish::run(options);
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
