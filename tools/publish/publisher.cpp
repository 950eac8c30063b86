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
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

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

std::optional<QString> md5Of(const QString &path, qint64 *size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!hash.addData(&file))
        return std::nullopt;
    if (size)
        *size = file.size();
    return QString::fromLatin1(hash.result().toHex());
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

bool copyInto(const QString &from, const QString &to, QString *error)
{
    std::error_code ec;
    fs::create_directories(fs::path(to.toStdString()).parent_path(), ec);
    if (!ec)
        fs::copy_file(from.toStdString(), to.toStdString(), ec);
    if (!ec) {
        // A web server running as another user must be able to read every published file.
        fs::permissions(to.toStdString(),
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                        fs::perm_options::add, ec);
    }
    if (ec)
        *error =
            QStringLiteral("cannot copy %1: %2").arg(from, QString::fromStdString(ec.message()));
    return !ec;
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
    for (Entry &entry : entries) {
        const auto digest = md5Of(buildDir + QLatin1Char('/') + entry.relative, &entry.size);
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
    if (!currentRelease.isEmpty()) {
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
    for (const Entry &entry : entries) {
        const QString target = staging + QStringLiteral("/build/") + entry.relative;
        if (previous.value(entry.key) == entry.digest &&
            linkInto(currentRelease + QStringLiteral("/build/") + entry.relative, target))
            continue;
        if (!copyInto(buildDir + QLatin1Char('/') + entry.relative, target, &result.error)) {
            removeTree(staging);
            return result;
        }
        if (md5Of(target, nullptr).value_or(QString()) != entry.digest) {
            result.error = QStringLiteral("%1 changed while it was being published; publish again "
                                          "once the build is complete")
                               .arg(entry.relative);
            removeTree(staging);
            return result;
        }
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
