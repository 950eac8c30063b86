#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include "core/result.h"

// A key of a manifest, such as "./sub/file.pak". The remote manifest writes keys with '/',
// checksums.dat with '\' (".\sub\file.pak"); in memory every key is held with '/'. This type
// is the one place that turns a key into the other forms the update path needs: the path it
// is downloaded from, that path in a URL, and the file it is written to.
class ManifestKey
{
public:
    // The launcher's own key, and the key of a new launcher build waiting beside it until
    // Updater.exe puts it in place.
    static constexpr const char *kLauncher = "./TavroluneLauncher.exe";
    static constexpr const char *kLauncherBackup = "./TavroluneLauncher.bak";

    explicit ManifestKey(const QString &key) : m_key(key) {}

    const QString &text() const { return m_key; }

    // Every '\' read as '/': the form held in memory and sent by the server.
    QString slashed() const { return slashed(m_key); }
    static QString slashed(QString key);
    // Every '/' written as '\': the form of checksums.dat.
    static QString backslashed(QString key);

    // The key with its leading "./" dropped once, with '/' separators: the path below
    // /build/ that the key is downloaded from.
    QString downloadPath() const;
    // The download path as it goes into a URL: UTF-8, every byte but the unreserved
    // characters and '/' percent-encoded (upper-case hexadecimal).
    QByteArray encodedPath() const;
    // endpoint + "/build/" + encoded download path.
    QString url(const QString &endpoint) const;
    // Whether checksums.dat can carry the key: no NUL, control character or line break in it,
    // and its line there reads back as this same key. A key that cannot be recorded would be
    // cut short or lost at the next read, so its file would be fetched (or, cut short,
    // overwrite another) on every check.
    bool isRecordable() const;
    // Whether every segment of the key is a name Windows can hold: a release must install on
    // Windows, so this holds on every platform. Refused: a device name (CON, PRN, AUX, NUL,
    // COM1-COM9, LPT1-LPT9), with or without an extension; a name that ends in a dot or a
    // blank (Windows drops them, so another key's file would be written); a character Windows
    // forbids in names (< > : " | ? * and control characters; ':' would name an alternate
    // stream of another file). A refusal is PathRefused, saying why in plain words.
    Status isPortable() const;
    // The keys of `keys` that another key of them matches when letter case is ignored: on a
    // file system that ignores case (NTFS as Windows uses it) both would be one file.
    static QSet<QString> caseTwins(const QStringList &keys);

    // Where the key's file is written: the key itself with '/', except that the launcher's
    // new build goes beside it as ./TavroluneLauncher.bak.
    QString targetPath() const;

private:
    QString m_key;
};
