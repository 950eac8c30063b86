#include "publisher.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "functional/updater/chunkmap.h"

namespace fs = std::filesystem;

namespace publish
{
namespace
{

const QString kLauncherKey = QStringLiteral("./TavroluneLauncher.exe");

// Files that belong to one player's installation, never to a build: the token file, the local
// checksum manifest and a launcher build waiting for the updater.
bool isInstallationState(const QString &relative)
{
    return relative == QLatin1String("refresh.dat") || relative == QLatin1String("checksums.dat") ||
           relative == QLatin1String("TavroluneLauncher.bak");
}

// Large enough to keep the disk busy, small enough that progress moves on a slow one.
constexpr qint64 kBlockSize = 1 << 20;

// Counts the bytes of one stage and hands them to the caller's callback.
class Meter
{
public:
    Meter(const Options &options, Progress::Stage stage, qint64 total) : m_options(options)
    {
        m_progress.stage = stage;
        m_progress.total = total;
    }
    void file(const QString &relative) { m_progress.file = relative; }
    void add(qint64 bytes)
    {
        m_progress.done += bytes;
        if (m_options.progress)
            m_options.progress(m_progress);
    }
    void grow(qint64 bytes) { m_progress.total += bytes; }

private:
    const Options &m_options;
    Progress m_progress;
};

// The file's MD5; with `map`, also its chunk map, built in the same read: the chunks are cut
// on a second thread while this one takes the digests, so a large file costs little more time
// than its MD5 alone.
std::optional<QString> md5Of(const QString &path, qint64 *size, Meter &meter,
                             ChunkMap *map = nullptr)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Md5);
    std::unique_ptr<ChunkMapBuilder> builder(map ? new ChunkMapBuilder : nullptr);
    qint64 total = 0;
    QByteArray blocks[2] = {QByteArray(int(kBlockSize), Qt::Uninitialized),
                            QByteArray(int(kBlockSize), Qt::Uninitialized)};
    std::future<void> cutting;
    for (int turn = 0;; turn ^= 1) {
        QByteArray &block = blocks[turn];
        const qint64 got = file.read(block.data(), kBlockSize);
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        if (builder) {
            // The other block's cut has ended before this one's starts: the chunker takes its
            // pieces in order, and the block it read is refilled only two turns later.
            if (cutting.valid())
                cutting.wait();
            cutting = std::async(std::launch::async, [&builder, &block, got] {
                builder->addToChunks(block.constData(), size_t(got));
            });
            builder->addToDigests(block.constData(), size_t(got));
        } else {
            hash.addData(block.constData(), int(got));
        }
        total += got;
        meter.add(got);
    }
    if (cutting.valid())
        cutting.wait();
    if (size)
        *size = total;
    if (builder) {
        *map = builder->finish();
        return QString::fromLatin1(map->md5.toHex());
    }
    return QString::fromLatin1(hash.result().toHex());
}

// Writes a chunk map (readable by a web server running as another user).
bool writeMap(const QString &path, const ChunkMap &map)
{
    const QByteArray data = map.serialize();
    QDir().mkpath(QFileInfo(path).path());
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit())
        return false;
    QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ReadOther |
                                    QFileDevice::ReadGroup);
    return true;
}

// Walks the build directory. Links are refused rather than followed: a link could pull in
// files from outside the build or loop, and the manifest has no way to express one.
bool scan(const fs::path &root, const fs::path &dir, QList<Entry> &entries, QStringList &skipped,
          QString *error)
{
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        const QString relative =
            QString::fromStdString(path.lexically_relative(root).generic_string());
        const auto status = it->symlink_status(ec);
        if (ec)
            break;
        if (fs::is_symlink(status)) {
            *error =
                QStringLiteral("the build holds a symbolic link, which cannot be published: %1")
                    .arg(relative);
            return false;
        }
        if (relative.contains(QLatin1Char('\\'))) {
            // The launcher reads a backslash in a key as a directory separator.
            *error = QStringLiteral("a file name holds a backslash, which the launcher would "
                                    "read as a separator: %1")
                         .arg(relative);
            return false;
        }
        if (relative.toUtf8() !=
            QByteArray::fromStdString(path.lexically_relative(root).generic_string())) {
            *error = QStringLiteral("a file name is not valid UTF-8: %1").arg(relative);
            return false;
        }
        if (fs::is_directory(status)) {
            if (!scan(root, path, entries, skipped, error))
                return false;
        } else if (fs::is_regular_file(status)) {
            if (isInstallationState(relative)) {
                skipped << relative;
                continue;
            }
            Entry entry;
            entry.relative = relative;
            entry.key = QStringLiteral("./") + relative;
            entries << entry;
        } else {
            *error = QStringLiteral("not a regular file: %1").arg(relative);
            return false;
        }
    }
    if (ec) {
        *error =
            QStringLiteral("cannot read %1: %2")
                .arg(QString::fromStdString(dir.string()), QString::fromStdString(ec.message()));
        return false;
    }
    return true;
}

// The manifest of a published release, key -> digest, or an empty map when unreadable.
QHash<QString, QString> readManifest(const QString &file)
{
    QHash<QString, QString> result;
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return result;
    const QJsonObject object = QJsonDocument::fromJson(f.readAll()).object();
    for (auto it = object.begin(); it != object.end(); ++it)
        result.insert(it.key(), it.value().toString());
    return result;
}

// Copies block by block (so progress moves within a large file), keeping the source's
// permission bits as a plain copy would.
bool copyInto(const QString &from, const QString &to, Meter &meter, QString *error)
{
    const auto fail = [&](const QString &reason) {
        *error = QStringLiteral("cannot copy %1: %2").arg(from, reason);
        return false;
    };
    std::error_code ec;
    fs::create_directories(fs::path(to.toStdString()).parent_path(), ec);
    if (ec)
        return fail(QString::fromStdString(ec.message()));
    QFile in(from), out(to);
    if (!in.open(QIODevice::ReadOnly))
        return fail(in.errorString());
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return fail(out.errorString());
    QByteArray block(int(kBlockSize), Qt::Uninitialized);
    for (;;) {
        const qint64 got = in.read(block.data(), kBlockSize);
        if (got < 0)
            return fail(in.errorString());
        if (got == 0)
            break;
        if (out.write(block.constData(), got) != got)
            return fail(out.errorString());
        meter.add(got);
    }
    if (!out.flush())
        return fail(out.errorString());
    out.close();
    // A web server running as another user must be able to read every published file.
    const fs::perms mode = fs::status(from.toStdString(), ec).permissions();
    if (!ec)
        fs::permissions(to.toStdString(),
                        mode | fs::perms::owner_read | fs::perms::group_read |
                            fs::perms::others_read,
                        fs::perm_options::replace, ec);
    if (ec)
        return fail(QString::fromStdString(ec.message()));
    return true;
}

bool linkInto(const QString &from, const QString &to)
{
    std::error_code ec;
    fs::create_directories(fs::path(to.toStdString()).parent_path(), ec);
    if (!ec)
        fs::create_hard_link(from.toStdString(), to.toStdString(), ec);
    return !ec;
}

void removeTree(const QString &path)
{
    std::error_code ec;
    fs::remove_all(path.toStdString(), ec);
}

} // namespace

bool keyLess(const QString &a, const QString &b)
{
    if (a == b)
        return false;
    if (a == kLauncherKey)
        return true;
    if (b == kLauncherKey)
        return false;
    return a.toUtf8() < b.toUtf8();
}

QByteArray manifestJson(const QList<Entry> &entries)
{
    QByteArray out = "{\n";
    for (int i = 0; i < entries.size(); ++i) {
        const std::string key = nlohmann::json(entries[i].key.toStdString()).dump();
        out += "  " + QByteArray::fromStdString(key) + ": \"" + entries[i].digest.toLatin1() + '"';
        out += i + 1 < entries.size() ? ",\n" : "\n";
    }
    out += "}\n";
    return out;
}

Result run(const Options &options)
{
    Result result;
    const QString buildDir = QDir(options.buildDir).absolutePath();
    const QString outDir = QDir(options.outputDir).absolutePath();
    if (!QFileInfo(buildDir).isDir()) {
        result.error = QStringLiteral("the build directory does not exist: %1").arg(buildDir);
        return result;
    }
    if (outDir == buildDir || outDir.startsWith(buildDir + QLatin1Char('/'))) {
        result.error = QStringLiteral("the output directory must lie outside the build directory");
        return result;
    }

    QList<Entry> entries;
    if (!scan(fs::path(buildDir.toStdString()), fs::path(buildDir.toStdString()), entries,
              result.skipped, &result.error))
        return result;
    std::sort(entries.begin(), entries.end(),
              [](const Entry &a, const Entry &b) { return keyLess(a.key, b.key); });
    if (entries.isEmpty() || entries.first().key != kLauncherKey) {
        result.error = QStringLiteral("the build has no TavroluneLauncher.exe at its top; the "
                                      "launcher relies on the manifest listing it");
        return result;
    }
    qint64 buildBytes = 0;
    for (const Entry &entry : entries)
        buildBytes += QFileInfo(buildDir + QLatin1Char('/') + entry.relative).size();
    Meter hashing(options, Progress::Hashing, buildBytes);
    for (Entry &entry : entries) {
        hashing.file(entry.relative);
        const auto digest =
            md5Of(buildDir + QLatin1Char('/') + entry.relative, &entry.size, hashing);
        if (!digest) {
            result.error = QStringLiteral("cannot read %1").arg(entry.relative);
            return result;
        }
        entry.digest = *digest;
    }

    const QString currentLink = outDir + QStringLiteral("/current");
    const QFileInfo currentInfo(currentLink);
    if (currentInfo.exists() && !currentInfo.isSymLink()) {
        result.error =
            QStringLiteral("%1 exists and is not a link made by this tool").arg(currentLink);
        return result;
    }
    const QString currentRelease =
        currentInfo.isSymLink() ? currentInfo.symLinkTarget() : QString();
    const QByteArray manifest = manifestJson(entries);
    if (!currentRelease.isEmpty() && !options.evenIfUnchanged) {
        QFile served(currentRelease + QStringLiteral("/updates"));
        if (served.open(QIODevice::ReadOnly) && served.readAll() == manifest) {
            result.ok = true;
            result.unchanged = true;
            result.releaseId = QFileInfo(currentRelease).fileName();
            result.entries = entries;
            return result;
        }
    }

    const QString releases = outDir + QStringLiteral("/releases");
    result.releaseId =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")) +
        QLatin1Char('-') +
        QString::fromLatin1(
            QCryptographicHash::hash(manifest, QCryptographicHash::Md5).toHex().left(8));
    const QString staging = releases + QStringLiteral("/.staging-") + result.releaseId;
    const QString release = releases + QLatin1Char('/') + result.releaseId;
    if (!QDir().mkpath(staging + QStringLiteral("/build"))) {
        result.error = QStringLiteral("cannot create %1").arg(staging);
        return result;
    }

    // Files unchanged since the served release are hard links to it (releases are never
    // modified in place); the others are copied and hashed again as published, so the
    // manifest always describes exactly the bytes the server will send.
    const QHash<QString, QString> previous =
        currentRelease.isEmpty() ? QHash<QString, QString>()
                                 : readManifest(currentRelease + QStringLiteral("/updates"));
    qint64 newBytes = 0;
    for (const Entry &entry : entries)
        if (previous.value(entry.key) != entry.digest)
            newBytes += 2 * entry.size;
    Meter publishing(options, Progress::Publishing, newBytes);
    const auto wantsMap = [&options](const Entry &entry) {
        return options.chunkMaps && entry.size >= ChunkMap::kMinFileSize;
    };
    const auto mapPath = [](const QString &release, const Entry &entry) {
        return release + QLatin1Char('/') + ChunkMap::serverPath(entry.digest);
    };
    for (const Entry &entry : entries) {
        const QString target = staging + QStringLiteral("/build/") + entry.relative;
        const bool shared = previous.value(entry.key) == entry.digest;
        if (shared &&
            linkInto(currentRelease + QStringLiteral("/build/") + entry.relative, target)) {
            // Its map, named by its digest, is shared too; a release published without maps
            // gets one now, at the cost of one read.
            if (!wantsMap(entry) || QFileInfo::exists(mapPath(staging, entry)) ||
                linkInto(mapPath(currentRelease, entry), mapPath(staging, entry))) {
                result.chunkMaps += wantsMap(entry) ? 1 : 0;
                continue;
            }
            publishing.grow(entry.size);
            publishing.file(entry.relative);
            ChunkMap map;
            if (md5Of(target, nullptr, publishing, &map).value_or(QString()) != entry.digest ||
                !writeMap(mapPath(staging, entry), map)) {
                result.error =
                    QStringLiteral("cannot write the chunk map of %1").arg(entry.relative);
                removeTree(staging);
                return result;
            }
            ++result.chunkMaps;
            continue;
        }
        if (shared)
            publishing.grow(2 * entry.size); // no link possible here: copied after all
        publishing.file(entry.relative);
        if (!copyInto(buildDir + QLatin1Char('/') + entry.relative, target, publishing,
                      &result.error)) {
            removeTree(staging);
            return result;
        }
        // The map is cut from the bytes as published, in the read that checks them.
        ChunkMap map;
        if (md5Of(target, nullptr, publishing, wantsMap(entry) ? &map : nullptr)
                .value_or(QString()) != entry.digest) {
            result.error = QStringLiteral("%1 changed while it was being published; publish again "
                                          "once the build is complete")
                               .arg(entry.relative);
            removeTree(staging);
            return result;
        }
        if (wantsMap(entry) && !QFileInfo::exists(mapPath(staging, entry))) {
            if (!writeMap(mapPath(staging, entry), map)) {
                result.error =
                    QStringLiteral("cannot write the chunk map of %1").arg(entry.relative);
                removeTree(staging);
                return result;
            }
        }
        result.chunkMaps += wantsMap(entry) ? 1 : 0;
    }
    QSaveFile updates(staging + QStringLiteral("/updates"));
    if (!updates.open(QIODevice::WriteOnly) || updates.write(manifest) != manifest.size() ||
        !updates.commit()) {
        result.error = QStringLiteral("cannot write the manifest");
        removeTree(staging);
        return result;
    }
    QFile::setPermissions(staging + QStringLiteral("/updates"),
                          QFile::permissions(staging + QStringLiteral("/updates")) |
                              QFileDevice::ReadOther | QFileDevice::ReadGroup);
    if (options.beforeSwitch && !options.beforeSwitch(staging, entries, &result.error)) {
        removeTree(staging);
        return result;
    }
    std::error_code ec;
    fs::rename(staging.toStdString(), release.toStdString(), ec);
    if (ec) {
        result.error = QStringLiteral("cannot move the release in place: %1")
                           .arg(QString::fromStdString(ec.message()));
        removeTree(staging);
        return result;
    }

    // The switch: a new link renamed over the old one, which replaces it in one step.
    const std::string tempLink =
        (outDir + QStringLiteral("/.current-") + result.releaseId).toStdString();
    fs::create_directory_symlink(fs::path("releases") / result.releaseId.toStdString(), tempLink,
                                 ec);
    if (!ec)
        fs::rename(tempLink, currentLink.toStdString(), ec);
    if (ec) {
        fs::remove(tempLink, ec);
        result.error = QStringLiteral("cannot switch %1 to the new release").arg(currentLink);
        return result;
    }

    // Old releases go, except the one just replaced: a download that began under it may
    // still be running.
    QStringList names = QDir(releases).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    names.removeAll(result.releaseId);
    if (!currentRelease.isEmpty())
        names.removeAll(QFileInfo(currentRelease).fileName());
    const int keepOthers = std::max(options.keep, 2) - 2;
    for (int i = 0; i + keepOthers < names.size(); ++i)
        if (!names[i].startsWith(QLatin1Char('.')))
            removeTree(releases + QLatin1Char('/') + names[i]);
    result.ok = true;
    result.entries = entries;
    return result;
}

} // namespace publish
