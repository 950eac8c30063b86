#pragma once

#include <QDir>
#include <QString>
#include <QTemporaryDir>

// A temporary installation directory that becomes the working directory while it lives, with
// the user's config, data and cache directories pointed into it so no test touches the real ones.
class TestInstallation
{
public:
    enum class Layout {
        // The installation and the user's folders side by side.
        Apart,
        // Windows' own, with the installer's default folder: the installation is
        // <data>/Tavrolune, and the cache is <data>/cache (%LOCALAPPDATA%\Tavrolune and
        // %LOCALAPPDATA%\cache).
        InstallerDefault,
        // The game installed into the data folder itself: no folder for the launcher's
        // per-installation state lies outside the installation.
        InDataFolder,
    };
    explicit TestInstallation(Layout layout = Layout::Apart);
    ~TestInstallation();

    QString path() const { return m_path; }
    QString configDir() const { return m_root.path() + QStringLiteral("/config"); }
    // Where the launcher keeps its data (hand-over records, the release floor) and its cache
    // (digests, kept parts) while this installation lives, empty at the start.
    QString dataDir() const { return m_dataDir; }
    QString cacheDir() const { return m_cacheDir; }

    // Writes a file (parents created) relative to the installation.
    void write(const QString &relative, const QByteArray &content) const;
    QByteArray read(const QString &relative) const;
    bool exists(const QString &relative) const;

    // Writes the launcher's settings where it reads them: the settings file in configDir(), on
    // Windows the user's settings store (the registry; tests that write it hold the CTest
    // resource lock windows_settings).
    void writeSettings(const QList<QPair<QString, QString>> &values) const;

private:
    QTemporaryDir m_root;
    QString m_path;
    QString m_dataDir;
    QString m_cacheDir;
    QString m_previousDir;
};

// Pseudo-random bytes from a fixed seed, the same on every platform and Qt version, every byte
// of them set (a size that is not a multiple of 8 included).
QByteArray randomBytes(qint64 size, quint64 seed);
