#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <memory>

#include "core/result.h"

class DigestValidator;

// Where one download's body goes: a temporary file beside the file it replaces, written in
// blocks that are also fed to a digest validator, then given the target's permission bits and
// renamed over the target in one step. Until commit() succeeds the target is untouched, and
// the temporary file is removed when the sink goes (also on a failure or a stop).
class FileSink
{
public:
    // `name` is how failures name the file (its download path); `target` is where it goes,
    // relative to the installation.
    FileSink(const QString &name, const QString &target, DigestValidator &validator);
    ~FileSink();
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;

    // Makes the target's directories (one level at a time, never through a link) and checks
    // that the target's own name is still a plain file or free.
    Status prepare();
    // Creates the temporary file; the validator starts a new digest.
    Status create();
    Status write(const char *data, size_t size);
    // Writes what is left and closes the file; the digest of everything written.
    Result<QByteArray> finish();
    // Puts the finished file in place of the target.
    Status commit();

    bool isOpen() const { return !m_temp.fileName().isEmpty(); }

private:
    Status flush();

    QString m_name, m_target, m_directory;
    DigestValidator &m_validator;
    QFile m_temp;
    std::unique_ptr<char[]> m_block;
    size_t m_used = 0;
    QByteArray m_head; // the first bytes, which tell an executable by its magic
};
