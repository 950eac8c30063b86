#include "functional/updater/digestcache.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "core/platformqt.h"
#include "core/statepaths.h"

namespace
{
// "TDGC", then a version: a file of another version is not read.
constexpr quint32 kMagic = 0x54444743;
constexpr quint32 kVersion = 2;
constexpr int kSumSize = 16; // the MD5 of everything before it closes the file
} // namespace

DigestCache::DigestCache(const QString &installRoot)
    : m_root(statepaths::canonicalRoot(installRoot)),
      m_file(statepaths::path(statepaths::Kind::Digests, installRoot))
{
}

QString DigestCache::keyOf(const QString &relativePath)
{
    QString key = relativePath;
    key.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (!key.startsWith(QLatin1String("./")))
        key.prepend(QLatin1String("./"));
    return key;
}

void DigestCache::load()
{
    m_entries.clear();
    if (m_file.isEmpty())
        return;
    QFile file(m_file);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray content = file.readAll();
    if (content.size() < kSumSize)
        return;
    const QByteArray body = content.left(content.size() - kSumSize);
    if (QCryptographicHash::hash(body, QCryptographicHash::Md5) != content.right(kSumSize))
        return; // damaged or cut short
    QDataStream in(body);
    in.setVersion(QDataStream::Qt_5_15);
    quint32 magic = 0, version = 0, count = 0;
    QString root;
    in >> magic >> version >> root >> count;
    if (in.status() != QDataStream::Ok || magic != kMagic || version != kVersion || root != m_root)
        return; // another program's file, another version, another installation
    QHash<QString, Entry> entries;
    entries.reserve(int(qMin<quint32>(count, 10000000)));
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        QString key;
        Entry e;
        qint64 size = 0, modified = 0, changed = 0, recorded = 0;
        quint64 fileId = 0, fileIdHigh = 0, device = 0;
        quint8 written = 0;
        in >> key >> size >> modified >> changed >> fileId >> fileIdHigh >> device >> recorded >>
            written >> e.digest;
        e.written = written != 0;
        e.identity.size = size;
        e.identity.modifiedNs = modified;
        e.identity.changedNs = changed;
        e.identity.fileId = fileId;
        e.identity.fileIdHigh = fileIdHigh;
        e.identity.device = device;
        e.recordedNs = recorded;
        entries.insert(key, e);
    }
    if (in.status() != QDataStream::Ok || !in.atEnd() || entries.size() != int(count))
        return;
    m_entries = std::move(entries);
}

bool DigestCache::save() const
{
    QByteArray body;
    {
        QDataStream out(&body, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_5_15);
        out << kMagic << kVersion << m_root << quint32(m_entries.size());
        for (auto it = m_entries.cbegin(); it != m_entries.cend(); ++it) {
            const Entry &e = it.value();
            out << it.key() << qint64(e.identity.size) << qint64(e.identity.modifiedNs)
                << qint64(e.identity.changedNs) << quint64(e.identity.fileId)
                << quint64(e.identity.fileIdHigh) << quint64(e.identity.device)
                << qint64(e.recordedNs) << quint8(e.written ? 1 : 0) << e.digest;
        }
    }
    if (m_file.isEmpty() || !QDir().mkpath(QFileInfo(m_file).absolutePath()))
        return false; // no place outside the installation: every collection hashes all
    // A whole new file put in place by one rename, so a reader finds the old cache or the new
    // one. It is not forced to the disk first: after a crash a cut or empty file fails its
    // closing sum and only costs a full hash, and the flush would cost every collection.
    const QString temporary =
        m_file + QStringLiteral(".new-%1").arg(QCoreApplication::applicationPid());
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray sum = QCryptographicHash::hash(body, QCryptographicHash::Md5);
    const bool written = file.write(body) == body.size() && file.write(sum) == sum.size();
    file.close();
    if (!written || !fileops::replaceFile(temporary, m_file)) {
        QFile::remove(temporary);
        return false;
    }
    return true;
}

const DigestCache::Entry *DigestCache::find(const QString &key) const
{
    const auto it = m_entries.constFind(key);
    return it == m_entries.cend() ? nullptr : &it.value();
}

QByteArray DigestCache::reusable(const QString &key, const fileidentity::Identity &identity) const
{
    const Entry *e = find(key);
    if (!e || e->identity != identity)
        return QByteArray();
    // A download gives its file the server's modification time before the rename (see
    // Entry::written): any later write moves that time into the present, so only a
    // modification time near the record is racy. Otherwise the change time counts too, since a
    // rewrite that restores the modification time moves only the change time.
    const std::int64_t lastChange =
        e->written ? identity.modifiedNs : std::max(identity.modifiedNs, identity.changedNs);
    if (lastChange > e->recordedNs - kRacyWindowNs)
        return QByteArray();
    return e->digest;
}

bool DigestCache::recordWritten(const QString &relativePath, const QByteArray &md5Hex)
{
    const QString key = keyOf(relativePath);
    Entry e;
    e.written = true;
    // Taken before the identity, so the racy test errs on the side of hashing again.
    e.recordedNs = fileidentity::nowNs();
    if (!fileidentity::identityOf(platformqt::nativePath(m_root + key.mid(1)), &e.identity)) {
        m_entries.remove(key);
        return false;
    }
    e.digest = md5Hex;
    m_entries.insert(key, e);
    return true;
}
