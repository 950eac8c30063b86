#include "core/tokenfile.h"

#include "core/atomicfile.h"
#include "core/platformqt.h"
#include "platform/fileops.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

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
    return fileops::entryAt(file) == fileops::Entry::File;
}

bool isLink(const QString &file)
{
    return fileops::entryAt(file) == fileops::Entry::Link;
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
    // Looked at without following: a link to a file elsewhere must not lend its lines.
    if (isLink(file))
        return Error{ErrorCode::TokenFileIsLink, file, {}};
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return Error{ErrorCode::TokenUnreadable, file, f.errorString()};
    // The file is a few hundred bytes; anything far larger is not ours.
    const QByteArray content = f.read(64 * 1024);
    return splitLines(QString::fromLocal8Bit(content));
}

namespace
{
// Line 1 as the token: unsealed when it is a sealed blob, as it stands when it is not one.
// A sealed blob that does not open here is never taken for a token: sent as one it would be
// refused, and the refusal would cost the player the sign-in the blob still holds.
Result<QString> tokenIn(const QString &file, const QString &line1)
{
    const QByteArray raw = line1.toLatin1();
    const auto decoded =
        QByteArray::fromBase64Encoding(raw, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.isEmpty() || line1.size() % 4 != 0 ||
        !tokenseal::looksSealed(decoded.decoded))
        return line1;
    tokenseal::UnsealError why{};
    if (const auto plain = tokenseal::unseal(decoded.decoded, &why))
        return QString::fromUtf8(*plain);
    if (why.failure == tokenseal::Failure::KeyUnreadable)
        return Error{ErrorCode::SealKeyUnreadable, platformqt::text(why.detail), {}};
    return Error{ErrorCode::TokenSealedElsewhere, file, {}};
}
} // namespace

QString tokenFromLine(const QString &line1)
{
    const auto token = tokenIn(path(), line1);
    return token ? *token : QString();
}

Result<QString> readToken(const QString &file)
{
    const auto lines = readLines(file);
    if (!lines)
        return lines.error();
    if (lines->isEmpty() || lines->first().isEmpty())
        return Error{ErrorCode::TokenEmpty, file, {}};
    return tokenIn(file, lines->first());
}

Status write(const QString &file, const QString &refreshToken, const QString &username)
{
    const Result<QByteArray> sealed = tokenseal::seal(refreshToken.toUtf8());
    if (!sealed)
        return Error{ErrorCode::SealFailed, {}, {}}.because(sealed.error());
    const QByteArray content = sealed->toBase64() + kLineEnd + username.toLocal8Bit() + kLineEnd;
    // A link in the file's place is left alone: writing through it (as QSaveFile would) could
    // create or overwrite a file anywhere.
    if (isLink(file))
        return Error{ErrorCode::TokenFileIsLink, file, {}};
    // A new file beside the old one, then renamed over it: the rename replaces the directory
    // entry itself and never follows a link that appeared meanwhile, as the downloads do.
    const Status written = atomicfile::write(file, content, atomicfile::Access::OwnerOnly);
    if (!written)
        return Error{ErrorCode::TokenUnwritable, file, written.error().reason};
    return {};
}

Status remove(const QString &file)
{
    if (isLink(file))
        return Error{ErrorCode::TokenFileIsLink, file, {}};
    QFile f(file);
    if (!f.exists() || f.remove())
        return {};
    return Error{ErrorCode::TokenUndeletable, file, f.errorString()};
}

} // namespace tokenfile
