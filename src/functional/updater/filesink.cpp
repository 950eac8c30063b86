#include "functional/updater/filesink.h"

#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cstring>

#include "core/platformqt.h"
#include "functional/updater/digestvalidator.h"
#include "functional/updater/hexdigest.h"
#include "functional/updater/installpaths.h"
#include "functional/updater/releasestatement.h"
#include "platform/fileidentity.h"

FileSink::FileSink(const QString &name, const QString &target, DigestValidator &validator,
                   const QString &partPath, bool partOnTargetVolume)
    : m_name(name), m_target(target), m_partPath(partPath),
      m_partOnTargetVolume(partOnTargetVolume), m_validator(validator),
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

void FileSink::expectSigned(const release::Pin *pin)
{
    m_signed = true;
    m_signedLength = pin ? pin->length : -1;
    m_signedSha256 = pin ? pin->sha256 : QByteArray();
}

void FileSink::dropKeptBeyond(qint64 reach)
{
    if (m_kept <= reach || m_partPath.isEmpty())
        return;
    QFile::remove(m_partPath);
    m_kept = 0;
}

Status FileSink::prepare()
{
    if (const Status made = installpaths::makeDirectories(m_directory); !made)
        return Error{ErrorCode::DirectoryRefused, {}, {}}.because(made.error());
    if (!installpaths::isPlainFileOrAbsent(m_target))
        return Error{ErrorCode::TargetInTheWay, m_target, {}};
    return {};
}

Status FileSink::open(bool resume)
{
    m_used = 0;
    m_written = 0;
    m_head.clear();
    if (m_signed && m_signedLength < 0)
        return Error{ErrorCode::KeyNotSigned, m_name, {}};
    m_validator.begin(m_signed);
    if (m_partPath.isEmpty())
        return openTemporary();

    m_file.setFileName(m_partPath);
    if (resume && m_kept > 0) {
        if (m_signed && m_kept > m_signedLength) {
            // Kept from a body that already ran past what was signed: of no use.
            QFile::remove(m_partPath);
            m_kept = 0;
            return Error{ErrorCode::SignedLengthExceeded, QString::number(m_signedLength), m_name};
        }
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

namespace
{
QString temporaryName()
{
    return QStringLiteral(".download-%1.part")
        .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
}

// ".download-" + 16 lower-case hexadecimal digits + ".part", as temporaryName() makes them.
bool isTemporaryName(const std::string &name)
{
    static const std::string head = ".download-", tail = ".part";
    if (name.size() != head.size() + 16 + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    return hexdigest::isLowerHex(std::string_view(name).substr(head.size(), 16), 16);
}
} // namespace

// In the system's own form throughout: this walk runs at every check, over every directory.
int FileSink::removeLeftovers(const QString &root)
{
    int removed = 0;
    std::vector<fileidentity::DirEntry> entries;
    std::vector<std::string> pending{platformqt::nativePath(root)};
    while (!pending.empty()) {
        const std::string dir = std::move(pending.back());
        pending.pop_back();
        if (!fileidentity::listDirectory(dir, &entries))
            continue;
        for (const fileidentity::DirEntry &entry : entries) {
            if (entry.kind == fileidentity::EntryKind::Directory)
                pending.push_back(dir + '/' + entry.name);
            else if (entry.kind == fileidentity::EntryKind::File && isTemporaryName(entry.name) &&
                     QFile::remove(platformqt::text(dir + '/' + entry.name)))
                ++removed;
        }
    }
    return removed;
}

Status FileSink::openTemporary()
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        m_file.setFileName(m_directory + QLatin1Char('/') + temporaryName());
        if (m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            m_owned = true;
            return {};
        }
    }
    return Error{ErrorCode::TempFileFailed, m_directory, m_file.errorString()};
}

// Copies the finished part into a new temporary file beside the target, block by block. On
// failure nothing of the copy is left; the part stays for another attempt.
Status FileSink::copyBesideTarget(QString *copy)
{
    QFile in(m_file.fileName());
    if (!in.open(QIODevice::ReadOnly))
        return Error{ErrorCode::PlaceFailed, m_name, in.errorString()};
    QFile out;
    for (int attempt = 0; attempt < 16 && !out.isOpen(); ++attempt) {
        out.setFileName(m_directory + QLatin1Char('/') + temporaryName());
        out.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered);
    }
    if (!out.isOpen())
        return Error{ErrorCode::TempFileFailed, m_directory, out.errorString()};
    const qint64 blockSize = qint64(DigestValidator::kBlockSize);
    for (;;) {
        const qint64 n = in.read(m_block.get(), blockSize);
        if (n == 0)
            break;
        if (n < 0 || out.write(m_block.get(), n) != n) {
            const QString why = n < 0 ? in.errorString() : out.errorString();
            out.close();
            QFile::remove(out.fileName());
            return Error{ErrorCode::PlaceFailed, m_name, why};
        }
    }
    out.close();
    *copy = out.fileName();
    return {};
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
    m_written = done;
    return {};
}

Status FileSink::write(const char *data, size_t size)
{
    // Checked before a byte of the piece is kept: a server sending more than was signed is
    // not serving the signed file, and nothing past the signed length reaches the disk.
    if (m_signed && qint64(size) > m_signedLength - m_written)
        return Error{ErrorCode::SignedLengthExceeded, QString::number(m_signedLength), m_name};
    m_written += qint64(size);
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
    if (m_signed && (m_written != m_signedLength || m_validator.sha256() != m_signedSha256))
        return Error{ErrorCode::SignedDigestMismatch, m_name, {}};
    return digest;
}

Status FileSink::commit()
{
    if (!installpaths::isPlainFileOrAbsent(m_target))
        return Error{ErrorCode::TargetTaken, m_name, {}};
    const bool part = !m_partPath.isEmpty();
    Status placed = place(part && !m_partOnTargetVolume);
    // A part taken to be on the target's volume whose rename fails may lie on another after all
    // (a mount the volume check did not see): a copy does not depend on that.
    if (!placed && placed.error().code != ErrorCode::PlaceHeld && part && m_partOnTargetVolume)
        placed = place(true);
    if (!placed)
        return placed;
    m_owned = false;
    m_file.setFileName(QString());
    return {};
}

// Puts the finished file (or a copy of it beside the target) in place of the target.
Status FileSink::place(bool copy)
{
    QString placed = m_file.fileName();
    if (copy) {
        Status copied = copyBesideTarget(&placed);
        if (!copied)
            return copied;
    }
    // Only the digest cache gains from the time (see DigestCache::Entry::written): a file that
    // keeps the time of its writing is merely read once more by the next collection.
    if (m_modifiedNs > 0)
        fileops::setModifiedTime(placed, m_modifiedNs);
    bool heldOpen = false;
    Status replaced = fileops::adoptPermissions(placed, m_target, m_head);
    if (replaced)
        replaced = m_replace ? m_replace(placed, m_target, &heldOpen)
                             : fileops::tryReplaceFile(placed, m_target, &heldOpen);
    if (!replaced) {
        if (copy)
            QFile::remove(placed);
        return Error{heldOpen ? ErrorCode::PlaceHeld : ErrorCode::PlaceFailed, m_name, {}}.because(
            replaced.error());
    }
    if (copy)
        QFile::remove(m_file.fileName());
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
