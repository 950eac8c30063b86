/*
 * Builds a separate set of folders for one test, then points the XDG variables, QSettings and the
 * current directory at them. This is process-wide state, so an installation must exist before the
 * code under test looks up its paths or settings, and two live at once would compete for it. The
 * file helpers take paths relative to the install folder, while writeSettings() fills the store
 * the launcher reads.
 */
#include "support/testenv.h"

#include <cstring>

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

TestInstallation::TestInstallation(Layout layout)
{
#ifdef Q_OS_WIN
    // Windows gives the launcher its folders from the account (the local application data),
    // whatever the environment says. Qt's test mode moves them into a folder of their own, and
    // the launcher's part of it is emptied for each installation.
    QStandardPaths::setTestModeEnabled(true);
    m_dataDir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    m_cacheDir = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    for (const QString &dir : {m_dataDir, m_cacheDir})
        for (const char *name : {"Tavrolune", "Tavrolune State"})
            QDir(dir + QLatin1Char('/') + QLatin1String(name)).removeRecursively();
#else
    m_dataDir = m_root.path() + QStringLiteral("/data");
    m_cacheDir = layout == Layout::InstallerDefault ? m_dataDir + QStringLiteral("/cache")
                                                    : m_root.path() + QStringLiteral("/cache");
#endif
    // With InstallerDefault the program sits in data/Tavrolune and the cache in data/cache; with
    // InDataFolder the program folder is the data folder itself; otherwise install, data and cache
    // are siblings.
    m_path = layout == Layout::InstallerDefault ? m_dataDir + QStringLiteral("/Tavrolune")
             : layout == Layout::InDataFolder   ? m_dataDir
                                                : m_root.path() + QStringLiteral("/install");
    QDir().mkpath(path());
    QDir().mkpath(configDir());
    QDir().mkpath(dataDir());
    QDir().mkpath(cacheDir());
    qputenv("XDG_CONFIG_HOME", configDir().toLocal8Bit());
    qputenv("XDG_DATA_HOME", dataDir().toLocal8Bit());
    qputenv("XDG_CACHE_HOME", cacheDir().toLocal8Bit());
    // QSettings reads XDG_CONFIG_HOME once per process; point it here explicitly.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, configDir());
    // The system scope is moved as well, so settings installed on the machine do not show through
    // as fallbacks.
    QSettings::setPath(QSettings::IniFormat, QSettings::SystemScope, configDir() + "/system");
#ifdef Q_OS_WIN
    // There the launcher reads the user's settings store (the registry), whatever the
    // variables above say: each installation starts without settings.
    QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tavrolune"),
              QStringLiteral("TavroluneLauncher"))
        .clear();
#endif
    m_previousDir = QDir::currentPath();
    QDir::setCurrent(path());
}

TestInstallation::~TestInstallation()
{
    // Runs before the members are destroyed, so the process has left the install folder by then.
    QDir::setCurrent(m_previousDir);
}

void TestInstallation::write(const QString &relative, const QByteArray &content) const
{
    const QString file = path() + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    if (f.open(QIODevice::WriteOnly))
        f.write(content);
}

QByteArray TestInstallation::read(const QString &relative) const
{
    QFile f(path() + QLatin1Char('/') + relative);
    // A file that cannot be opened reads as empty, just like an empty one; exists() tells a
    // missing file apart.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool TestInstallation::exists(const QString &relative) const
{
    return QFileInfo::exists(path() + QLatin1Char('/') + relative);
}

void TestInstallation::writeSettings(const QList<QPair<QString, QString>> &values) const
{
#ifdef Q_OS_WIN
    QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Tavrolune"),
                       QStringLiteral("TavroluneLauncher"));
#else
    QSettings settings(configDir() + QStringLiteral("/Tavrolune/TavroluneLauncher.ini"),
                       QSettings::IniFormat);
#endif
    // Earlier keys go first, so each call replaces the whole set and a key left out is really
    // absent.
    settings.clear();
    for (const auto &v : values)
        settings.setValue(v.first, v.second);
    settings.sync();
}

// The same seed gives the same bytes, so a test can rebuild the expected content. `size` must fit
// in an int.
QByteArray randomBytes(qint64 size, quint64 seed)
{
    QByteArray out(int(size), Qt::Uninitialized);
    // The shifts and XORs would keep a zero state at zero forever; the + 1 makes seed 0 start from
    // 1.
    quint64 state = seed * 0x9e3779b97f4a7c15ULL + 1;
    for (int i = 0; i + 8 <= out.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(out.data() + i, &state, 8);
    }
    // Fills the tail that is shorter than a whole word. For size 13 the loop above writes bytes 0
    // to 7, and bytes 8 to 12 get their own index as value.
    for (int i = out.size() & ~7; i < out.size(); ++i)
        out[i] = char(i);
    return out;
}
