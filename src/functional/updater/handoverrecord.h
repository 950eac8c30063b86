#pragma once

#include <QString>

#include <optional>

#include "core/result.h"

// A hand-over to Updater.exe that failed: the new launcher build waits as
// TavroluneLauncher.bak, but Updater.exe could not put it in place (the executable is
// read-only or immutable, another program holds it) and started the old build again. Handing
// the same build over at once would fail the same way, again and again, so the failure is
// remembered with its reason, per installation and per build, until the server publishes
// another launcher or the player asks for a check. It lives outside the installation (where,
// statepaths says): a file inside would be listed in checksums.dat and pruned.
class HandOverRecord
{
public:
    // Where Updater.exe leaves its reason for the launcher it starts again; Updater.exe
    // writes the same name.
    static constexpr char kVariable[] = "TAVROLUNE_HANDOVER_FAILED";

    // The record of the installation at `installRoot`.
    explicit HandOverRecord(const QString &installRoot = QStringLiteral("."));
    QString filePath() const { return m_file; }

    // Why the hand-over of the launcher build with `digest` failed, when it did. A record that
    // cannot be read, or is another installation's, counts as none.
    std::optional<QString> failureFor(const QString &digest) const;
    // Remembers that handing over the build with `digest` failed, and why.
    Status record(const QString &digest, const QString &reason);
    // Forgets any failure (the player asked to try again, or the launcher is current).
    void clear();

    // The reason Updater.exe left for this process, if any; taken out of the environment, so
    // that no program we start sees it.
    static std::optional<QString> takeReport();

private:
    QString m_root;
    QString m_file;
};
