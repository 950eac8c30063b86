#include "functional/updater/filesink.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cstring>

#include "core/platformqt.h"
#include "functional/updater/digestvalidator.h"
#include "functional/updater/installpaths.h"

FileSink::FileSink(const QString &name, const QString &target, DigestValidator &validator,
                   const QString &partPath)
    : m_name(name), m_target(target), m_partPath(partPath), m_validator(validator),
      m_block(new char[DigestValidator::kBlockSize])
{
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    m_directory = slash > 0 ? target.left(slash) : QStringLiteral(".");
    if (m_partPath.isEmpty())
        return;
    const fileops::Entry entry = fileops::entryAt(m_partPath);
    if (entry == fileops::Entry::None)
        return;
    // A part is continued only when it can be read (it is hashed again) and written (the rest
    // is appended). Anything else at its name is dropped, never written through, and the file
    // is fetched from its first byte; what cannot be dropped is left alone, and the body goes
    // to a temporary file beside the target instead.
    QFile part(m_partPath);
    if (entry == fileops::Entry::File && part.open(QIODevice::ReadWrite)) {
        m_kept = part.size();
        return;
    }
    part.close();
    if (entry == fileops::Entry::Directory)
        QDir(m_partPath).removeRecursively();
    else
        QFile::remove(m_partPath);
    if (fileops::entryAt(m_partPath) != fileops::Entry::None)
        m_partPath.clear();
}

FileSink::~FileSink()
{
    m_validator.drain();
    // The last bytes that arrived may still wait in the block: a part keeps them too, so the
    // next attempt asks only for what is missing (for a body that came whole ahead of its
    // turn, nothing at all).
    if (!m_partPath.isEmpty() && m_file.isOpen() && m_used)
        flush();
    m_file.close();
    // A part stays for the next attempt; a temporary file beside the target never does.
    if (m_partPath.isEmpty() && m_owned)
        QFile::remove(m_file.fileName());
}

Status FileSink::prepare()
{
    QString reason;
    if (!installpaths::makeDirectories(m_directory, &reason))
        return Error{ErrorCode::DirectoryRefused, reason, {}};
    if (!installpaths::isPlainFileOrAbsent(m_target))
        return Error{ErrorCode::TargetInTheWay, m_target, {}};
    return {};
}

Status FileSink::open(bool resume)
{
    m_used = 0;
    m_head.clear();
    m_validator.begin();
    if (m_partPath.isEmpty())
        return openTemporary();

    m_file.setFileName(m_partPath);
    if (resume && m_kept > 0) {
        Status hashed = rehashKept();
        if (!hashed)
            return hashed;
        if (m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            return {};
    } else {
        m_kept = 0;
        QFile::remove(m_partPath);
        // NewOnly never opens an existing file nor follows a link planted at the name.
        if (m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            return {};
    }
    return Error{ErrorCode::TempFileFailed, QFileInfo(m_partPath).path(), m_file.errorString()};
}

Status FileSink::openTemporary()
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        m_file.setFileName(
            QStringLiteral("%1/.download-%2.part")
                .arg(m_directory)
                .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
        if (m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            m_owned = true;
            return {};
        }
    }
    return Error{ErrorCode::TempFileFailed, m_directory, m_file.errorString()};
}

// The kept bytes go through the validator again, as if they were arriving now.
Status FileSink::rehashKept()
{
    QFile kept(m_partPath);
    if (!kept.open(QIODevice::ReadOnly))
        return Error{ErrorCode::FileWriteFailed, m_name, kept.errorString()};
    qint64 done = 0;
    while (done < m_kept) {
        const qint64 n = kept.read(m_block.get(), qint64(DigestValidator::kBlockSize));
        if (n <= 0)
            return Error{ErrorCode::FileWriteFailed, m_name, kept.errorString()};
        if (m_head.size() < 4)
            m_head.append(m_block.get(), int(std::min<qint64>(n, 4 - m_head.size())));
        m_validator.feed(m_block, size_t(n));
        done += n;
    }
    return {};
}

Status FileSink::write(const char *data, size_t size)
{
    if (m_head.size() < 4)
        m_head.append(data, int(std::min<size_t>(size, 4 - m_head.size())));
    while (size) {
        const size_t n = std::min(size, DigestValidator::kBlockSize - m_used);
        std::memcpy(m_block.get() + m_used, data, n);
        m_used += n;
        data += n;
        size -= n;
        if (m_used == DigestValidator::kBlockSize) {
            Status written = flush();
            if (!written)
                return written;
            m_validator.feed(m_block, m_used);
            m_used = 0;
        }
    }
    return {};
}

Status FileSink::flush()
{
    if (m_file.write(m_block.get(), qint64(m_used)) == qint64(m_used))
        return {};
    return Error{ErrorCode::FileWriteFailed, m_name, m_file.errorString()};
}

Result<QByteArray> FileSink::finish()
{
    if (m_used) {
        const Status written = flush();
        if (!written)
            return written.error();
    }
    const QByteArray digest = m_validator.finish(m_block.get(), m_used);
    m_used = 0;
    m_file.close();
    return digest;
}

Status FileSink::commit()
{
    if (!installpaths::isPlainFileOrAbsent(m_target))
        return Error{ErrorCode::TargetTaken, m_name, {}};
    QString error;
    // Only the digest cache gains from the time (see DigestCache::Entry::written): a file that
    // keeps the time of its writing is merely read once more by the next collection.
    if (m_modifiedNs > 0)
        fileops::setModifiedTime(m_file.fileName(), m_modifiedNs);
    if (!fileops::adoptPermissions(m_file.fileName(), m_target, m_head, &error) ||
        !fileops::replaceFile(m_file.fileName(), m_target, &error))
        return Error{ErrorCode::PlaceFailed, m_name, error};
    m_owned = false;
    m_file.setFileName(QString());
    return {};
}

void FileSink::discard()
{
    m_validator.drain();
    m_file.close();
    if (!m_file.fileName().isEmpty())
        QFile::remove(m_file.fileName());
    m_owned = false;
    m_kept = 0;
}
