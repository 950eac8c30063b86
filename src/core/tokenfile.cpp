#include "core/tokenfile.h"

#include "platform/tokenseal.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace tokenfile
{

namespace
{
#ifdef Q_OS_WIN
const char kLineEnd[] = "\r\n";
#else
const char kLineEnd[] = "\n";
#endif
} // namespace

QString path(const QString &dir)
{
    return QDir(dir).filePath(QLatin1String(kFileName));
}

bool exists(const QString &file)
{
    return QFileInfo(file).isFile();
}

QStringList splitLines(const QString &text)
{
    QStringList lines;
    int start = 0;
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n'))
            continue;
        lines << text.mid(start, i - start);
        if (c == QLatin1Char('\r') && i + 1 < n && text.at(i + 1) == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines << text.mid(start);
    return lines;
}

Result<QStringList> readLines(const QString &file)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return Error{ErrorCode::TokenUnreadable, file, f.errorString()};
    // The file is a few hundred bytes; anything far larger is not ours.
    const QByteArray content = f.read(64 * 1024);
    return splitLines(QString::fromLocal8Bit(content));
}

QString tokenFromLine(const QString &line1)
{
    const QByteArray raw = line1.toLatin1();
    const auto decoded =
        QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
    if (decoded && !decoded.decoded.isEmpty() && line1.size() % 4 == 0) {
        if (const auto plain = tokenseal::unseal(decoded.decoded))
            return QString::fromUtf8(*plain);
    }
    return line1;
}

Result<QString> readToken(const QString &file)
{
    const auto lines = readLines(file);
    if (!lines)
        return lines.error();
    if (lines->isEmpty() || lines->first().isEmpty())
        return Error{ErrorCode::TokenEmpty, file, {}};
    return tokenFromLine(lines->first());
}

Status write(const QString &file, const QString &refreshToken, const QString &username)
{
    QString sealError;
    const auto sealed = tokenseal::seal(refreshToken.toUtf8(), &sealError);
    if (!sealed)
        return Error{ErrorCode::SealFailed, sealError, {}};
    const QByteArray content = sealed->toBase64() + kLineEnd + username.toLocal8Bit() + kLineEnd;
    QSaveFile out(file);
    // The explicit flush matters: a write error met while flushing at commit time is not
    // reported by commit, which would then put a truncated file in place of the good one.
    if (!out.open(QIODevice::WriteOnly) ||
        !out.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
        out.write(content) != content.size() || !out.flush() || !out.commit()) {
        const QString reason = out.errorString();
        out.cancelWriting();
        return Error{ErrorCode::TokenUnwritable, file, reason};
    }
    return {};
}

Status remove(const QString &file)
{
    QFile f(file);
    if (!f.exists() || f.remove())
        return {};
    return Error{ErrorCode::TokenUndeletable, file, f.errorString()};
}

} // namespace tokenfile
