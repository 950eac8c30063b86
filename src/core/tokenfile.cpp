#include "core/tokenfile.h"

#include "core/platformqt.h"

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

std::optional<QStringList> readLines(const QString &file, QString *error)
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("Could not read %1: %2").arg(file, f.errorString());
        return std::nullopt;
    }
    // The file is a few hundred bytes; anything far larger is not ours.
    const QByteArray content = f.read(64 * 1024);
    return splitLines(QString::fromLocal8Bit(content));
}

namespace
{
// Line 1 as the token: unsealed when it is a sealed blob, as it stands when it is not one.
// A sealed blob that does not open here is never taken for a token: sent as one it would be
// refused, and the refusal would cost the player the sign-in the blob still holds.
std::optional<QString> tokenIn(const QString &file, const QString &line1, QString *error)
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
        *error = platformqt::text(why.detail);
    else
        *error = QStringLiteral("The sign-in saved in %1 was sealed for another user account or "
                                "is damaged, so it cannot be used here; the file was left as it "
                                "is")
                     .arg(file);
    return std::nullopt;
}
} // namespace

QString tokenFromLine(const QString &line1)
{
    QString error;
    return tokenIn(path(), line1, &error).value_or(QString());
}

std::optional<QString> readToken(const QString &file, QString *error)
{
    const auto lines = readLines(file, error);
    if (!lines)
        return std::nullopt;
    if (lines->isEmpty() || lines->first().isEmpty()) {
        *error = QStringLiteral("The sign-in file %1 holds no token.").arg(file);
        return std::nullopt;
    }
    return tokenIn(file, lines->first(), error);
}

bool write(const QString &file, const QString &refreshToken, const QString &username,
           QString *error)
{
    const auto sealed = tokenseal::seal(refreshToken.toUtf8(), error);
    if (!sealed)
        return false;
    const QByteArray content = sealed->toBase64() + kLineEnd + username.toLocal8Bit() + kLineEnd;
    QSaveFile out(file);
    // The explicit flush matters: a write error met while flushing at commit time is not
    // reported by commit, which would then put a truncated file in place of the good one.
    if (!out.open(QIODevice::WriteOnly) ||
        !out.setPermissions(QFile::ReadOwner | QFile::WriteOwner) ||
        out.write(content) != content.size() || !out.flush() || !out.commit()) {
        *error = QStringLiteral("Could not write %1: %2").arg(file, out.errorString());
        out.cancelWriting();
        return false;
    }
    return true;
}

bool remove(const QString &file, QString *error)
{
    QFile f(file);
    if (!f.exists() || f.remove())
        return true;
    if (error)
        *error = QStringLiteral("Could not delete %1: %2").arg(file, f.errorString());
    return false;
}

} // namespace tokenfile
