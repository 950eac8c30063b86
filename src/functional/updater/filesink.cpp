#include "functional/updater/filesink.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cstring>

#include "core/platformqt.h"
#include "functional/updater/digestvalidator.h"
#include "functional/updater/installpaths.h"

FileSink::FileSink(const QString &name, const QString &target, DigestValidator &validator)
    : m_name(name), m_target(target), m_validator(validator)
{
    const int slash = target.lastIndexOf(QLatin1Char('/'));
    m_directory = slash > 0 ? target.left(slash) : QStringLiteral(".");
}

FileSink::~FileSink()
{
    m_validator.drain();
    if (isOpen()) {
        m_temp.close();
        m_temp.remove();
    }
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

Status FileSink::create()
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        m_temp.setFileName(
            QStringLiteral("%1/.download-%2.part")
                .arg(m_directory)
                .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
        // NewOnly never opens an existing file nor follows a link planted at the name.
        if (m_temp.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered)) {
            if (!m_block)
                m_block.reset(new char[DigestValidator::kBlockSize]);
            m_used = 0;
            m_head.clear();
            m_validator.begin();
            return {};
        }
    }
    const QString why = m_temp.errorString();
    m_temp.setFileName(QString());
    return Error{ErrorCode::TempFileFailed, m_directory, why};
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
            m_validator.feed(m_block.get(), m_used);
            m_used = 0;
        }
    }
    return {};
}

Status FileSink::flush()
{
    if (m_temp.write(m_block.get(), qint64(m_used)) == qint64(m_used))
        return {};
    return Error{ErrorCode::FileWriteFailed, m_name, m_temp.errorString()};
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
    m_temp.close();
    return digest;
}

Status FileSink::commit()
{
    if (!installpaths::isPlainFileOrAbsent(m_target))
        return Error{ErrorCode::TargetTaken, m_name, {}};
    QString error;
    if (!fileops::adoptPermissions(m_temp.fileName(), m_target, m_head, &error) ||
        !fileops::replaceFile(m_temp.fileName(), m_target, &error))
        return Error{ErrorCode::PlaceFailed, m_name, error};
    m_temp.setFileName(QString());
    return {};
}
