#include "core/atomicfile.h"

#include <QFile>
#include <QRandomGenerator>

#include "core/platformqt.h"

namespace atomicfile
{

namespace
{
bool fail(QString *reason, const QString &why)
{
    if (reason)
        *reason = why;
    return false;
}
} // namespace

bool write(const QString &target, const QByteArray &content, Access access, QString *reason)
{
    // A plain QFile, not QTemporaryFile: Qt 5's temporary file stays open on Windows after
    // close() (to keep its name reserved), and a file still open there cannot be renamed over
    // the target ("system error 32", a sharing violation).
    QFile out;
    for (int attempt = 0;; ++attempt) {
        out.setFileName(target + QStringLiteral(".%1").arg(QRandomGenerator::global()->generate(),
                                                           8, 16, QLatin1Char('0')));
        if (out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        // Another name is tried only when this one is taken; any other refusal is final.
        if (attempt == 15 || fileops::entryAt(out.fileName()) == fileops::Entry::None)
            return fail(reason, out.errorString());
    }
    const auto abandon = [&out, reason](const QString &why) {
        out.close();
        out.remove();
        return fail(reason, why);
    };
    if (access == Access::OwnerOnly && !out.setPermissions(QFile::ReadOwner | QFile::WriteOwner))
        return abandon(out.errorString());
    // The explicit flush and the close's own check matter: a write error met in the buffer
    // must not go unnoticed and put a truncated file in place of the good one.
    if (out.write(content) != content.size() || !out.flush())
        return abandon(out.errorString());
    out.close();
    if (out.error() != QFileDevice::NoError) {
        const QString why = out.errorString();
        out.remove();
        return fail(reason, why);
    }
    if (const Status replaced = fileops::replaceFile(out.fileName(), target); !replaced) {
        out.remove();
        return fail(reason, replaced.error().detail);
    }
    return true;
}

} // namespace atomicfile
