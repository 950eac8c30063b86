/*
 * Lets code that holds QString and QByteArray use the std-only platform functions of the same
 * names. Arguments go down through nativePath() or bytesOf(), and results come back as Qt types,
 * Result or Status. Where the platform call reports a failure in words, a local std::string
 * collects them and refusal() turns them into a SystemRefused error. Nothing is kept between
 * calls.
 */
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

Error refusal(const std::string &systemWords)
{
    return {ErrorCode::SystemRefused, text(systemWords), {}};
}

} // namespace platformqt

namespace
{
// The outcome of a platform call that says false and the system's words on failure.
Status status(bool done, const std::string &words)
{
    // `words` is read only on failure; on success the empty braces make a default Status, which is
    // ok.
    if (done)
        return {};
    return platformqt::refusal(words);
}

tokenseal::Bytes bytesOf(const QByteArray &a)
{
    return tokenseal::Bytes(a.constData(), a.constData() + a.size());
}

QByteArray byteArrayOf(const tokenseal::Bytes &b)
{
    // Copies the bytes, so the array stays valid after `b` is wiped or destroyed; unseal() relies
    // on this.
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}
} // namespace

namespace fileops
{

Entry entryAt(const QString &path)
{
    // The std::string argument selects the std-only overload; passing the QString on would call
    // this function again without end.
    return entryAt(platformqt::nativePath(path));
}

Status replaceFile(const QString &source, const QString &target)
{
    std::string words;
    const bool done =
        replaceFile(platformqt::nativePath(source), platformqt::nativePath(target), &words);
    return status(done, words);
}

// `heldOpen` goes to the platform call untouched and is not reflected in the Status, so a caller
// reads it separately.
Status tryReplaceFile(const QString &source, const QString &target, bool *heldOpen)
{
    std::string words;
    const bool done = tryReplaceFile(platformqt::nativePath(source), platformqt::nativePath(target),
                                     &words, heldOpen);
    return status(done, words);
}

Status adoptPermissions(const QString &file, const QString &target, const QByteArray &head)
{
    std::string words;
    const bool done = adoptPermissions(platformqt::nativePath(file), platformqt::nativePath(target),
                                       head.toStdString(), &words);
    return status(done, words);
}

Status setModifiedTime(const QString &path, qint64 ns)
{
    std::string words;
    const bool done = setModifiedTime(platformqt::nativePath(path), ns, &words);
    return status(done, words);
}

qint64 freeBytes(const QString &path)
{
    return freeBytes(platformqt::nativePath(path));
}

} // namespace fileops

namespace loopback
{

Result<Socket> listenOn(std::uint16_t port)
{
    std::string words;
    const Socket s = listenOn(port, &words);
    if (s == kNoSocket)
        return platformqt::refusal(words);
    return s;
}

// `peer` is written whatever socket comes back, so it must not be null.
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

Result<QByteArray> seal(const QByteArray &plain)
{
    std::string words;
    Bytes bytes = bytesOf(plain);
    const auto sealed = seal(bytes, &words);
    // Runs after seal() has read the copy and before the outcome is tested, so a refusal passes
    // through it too. The caller's `plain` keeps its contents.
    std::fill(bytes.begin(), bytes.end(), 0);
    if (!sealed)
        return platformqt::refusal(words);
    return byteArrayOf(*sealed);
}

// Unlike seal(), a failure carries no Error: the result is empty and any reason travels through
// `why`.
std::optional<QByteArray> unseal(const QByteArray &sealed, UnsealError *why)
{
    auto plain = unseal(bytesOf(sealed), why);
    if (!plain)
        return std::nullopt;
    // The copy has to be taken before the fill below, or the caller would receive zeros.
    const QByteArray result = byteArrayOf(*plain);
    std::fill(plain->begin(), plain->end(), 0);
    return result;
}

} // namespace tokenseal

namespace process
{
Result<qint64> startDetached(const QString &program, const QStringList &arguments,
                             const QString &workingDir)
{
    std::vector<std::string> args;
    args.reserve(std::size_t(arguments.size()));
    for (const QString &argument : arguments)
#ifdef Q_OS_WIN
        args.push_back(argument.toStdString());
#else
        args.push_back(argument.toLocal8Bit().toStdString());
#endif
    std::string words;
    const qint64 id = startDetached(platformqt::nativePath(program), args,
                                    platformqt::nativePath(workingDir), &words);
    // Only 0 means the start failed: 0 becomes SystemRefused, while 4312 is returned as the
    // process id.
    if (id == 0)
        return platformqt::refusal(words);
    return id;
}
} // namespace process
