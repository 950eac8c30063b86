#include "core/platformqt.h"

#include <QFile>

namespace platformqt
{

std::string nativePath(const QString &path)
{
#ifdef Q_OS_WIN
    return path.toStdString();
#else
    return QFile::encodeName(path).toStdString();
#endif
}

QString text(const std::string &systemWords)
{
#ifdef Q_OS_WIN
    return QString::fromStdString(systemWords);
#else
    return QString::fromLocal8Bit(systemWords.c_str(), int(systemWords.size()));
#endif
}

} // namespace platformqt

namespace
{
// Hands a std::string error to a QString one, when the caller wants it.
struct ErrorOut {
    explicit ErrorOut(QString *target) : m_target(target) {}
    ~ErrorOut()
    {
        if (m_target && !words.empty())
            *m_target = platformqt::text(words);
    }
    ErrorOut(const ErrorOut &) = delete;
    ErrorOut &operator=(const ErrorOut &) = delete;
    std::string words;

private:
    QString *m_target;
};

tokenseal::Bytes bytesOf(const QByteArray &a)
{
    return tokenseal::Bytes(a.constData(), a.constData() + a.size());
}

QByteArray byteArrayOf(const tokenseal::Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}
} // namespace

namespace fileops
{

Entry entryAt(const QString &path)
{
    return entryAt(platformqt::nativePath(path));
}

bool replaceFile(const QString &source, const QString &target, QString *error)
{
    ErrorOut out(error);
    return replaceFile(platformqt::nativePath(source), platformqt::nativePath(target), &out.words);
}

bool tryReplaceFile(const QString &source, const QString &target, QString *error, bool *heldOpen)
{
    ErrorOut out(error);
    return tryReplaceFile(platformqt::nativePath(source), platformqt::nativePath(target),
                          &out.words, heldOpen);
}

bool adoptPermissions(const QString &file, const QString &target, const QByteArray &head,
                      QString *error)
{
    ErrorOut out(error);
    return adoptPermissions(platformqt::nativePath(file), platformqt::nativePath(target),
                            head.toStdString(), &out.words);
}

bool setModifiedTime(const QString &path, qint64 ns, QString *error)
{
    ErrorOut out(error);
    return setModifiedTime(platformqt::nativePath(path), ns, &out.words);
}

qint64 freeBytes(const QString &path)
{
    return freeBytes(platformqt::nativePath(path));
}

} // namespace fileops

namespace loopback
{

Socket listenOn(std::uint16_t port, QString *error)
{
    ErrorOut out(error);
    return listenOn(port, &out.words);
}

Socket accept(Socket listener, QString *peer)
{
    std::string text;
    const Socket s = accept(listener, &text);
    *peer = QString::fromStdString(text);
    return s;
}

} // namespace loopback

namespace tokenseal
{

bool looksSealed(const QByteArray &blob)
{
    return looksSealed(bytesOf(blob));
}

std::optional<QByteArray> seal(const QByteArray &plain, QString *error)
{
    ErrorOut out(error);
    Bytes bytes = bytesOf(plain);
    const auto sealed = seal(bytes, &out.words);
    std::fill(bytes.begin(), bytes.end(), 0);
    if (!sealed)
        return std::nullopt;
    return byteArrayOf(*sealed);
}

std::optional<QByteArray> unseal(const QByteArray &sealed, UnsealError *why)
{
    auto plain = unseal(bytesOf(sealed), why);
    if (!plain)
        return std::nullopt;
    const QByteArray result = byteArrayOf(*plain);
    std::fill(plain->begin(), plain->end(), 0);
    return result;
}

} // namespace tokenseal

namespace process
{
qint64 startDetached(const QString &program, const QStringList &arguments,
                     const QString &workingDir, QString *error)
{
    std::vector<std::string> args;
    args.reserve(std::size_t(arguments.size()));
    for (const QString &argument : arguments)
#ifdef Q_OS_WIN
        args.push_back(argument.toStdString());
#else
        args.push_back(argument.toLocal8Bit().toStdString());
#endif
    ErrorOut out(error);
    return startDetached(platformqt::nativePath(program), args, platformqt::nativePath(workingDir),
                         &out.words);
}
} // namespace process
