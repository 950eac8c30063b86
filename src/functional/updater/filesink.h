#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <functional>
#include <memory>

#include "core/result.h"

class DigestValidator;
namespace release
{
struct Pin;
}

// Where one download's body goes: a file written in blocks that are also fed to a digest
// validator, then given the target's permission bits and renamed over the target in one
// step. Until commit() succeeds the target is untouched.
//
// With a part path (see PartStore) the body goes there, and what arrived is kept when the
// transfer breaks off, so a later attempt can continue it; without one it goes to a temporary
// file beside the target, removed when the sink goes. A part that turned out wrong (a failed
// digest, a body that ran away, a failed write) is dropped with discard(). A part on another
// volume than the target is copied into a temporary file beside the target at commit, and
// only that copy is renamed over the target; the part goes once the copy stands in place.
//
// A temporary file beside a target outlives its sink only when the process is killed: the
// next check removes it (removeLeftovers) before anything is hashed or measured.
class FileSink
{
public:
    // Puts `source` in the place of `target` in one step (fileops::tryReplaceFile unless a
    // test stands in another); `heldOpen` tells a refusal that may pass by itself.
    using Replace =
        std::function<Status(const QString &source, const QString &target, bool *heldOpen)>;

    // `name` is how failures name the file (its download path); `target` is where it goes,
    // relative to the installation.
    FileSink(const QString &name, const QString &target, DigestValidator &validator,
             const QString &partPath = QString(), bool partOnTargetVolume = true);
    ~FileSink();
    FileSink(const FileSink &) = delete;
    FileSink &operator=(const FileSink &) = delete;

    // The file belongs to a signed release: `pin` is the length and SHA-256 the studio signed
    // for it (null when the release does not list it, which refuses the file at open()).
    // Nothing past that length is ever written, and finish() fails unless both the length and
    // the SHA-256 (computed in the same pass as the MD5) match.
    void expectSigned(const release::Pin *pin);

    // The file can be no longer than `reach` bytes: a kept part that is longer cannot be its
    // start, and is dropped now, before a request asks for what would follow it.
    void dropKeptBeyond(qint64 reach);

    // Makes the target's directories (one level at a time, never through a link) and checks
    // that the target's own name is still a plain file or free.
    Status prepare();
    // The bytes an earlier attempt kept (0 without a part).
    qint64 kept() const { return m_kept; }
    // Whether the body goes to a part (which outlives the sink), not to a temporary file.
    bool keepsPart() const { return !m_partPath.isEmpty(); }
    // Opens the file for the body: after the kept bytes (which are hashed again first) when
    // `resume`, empty otherwise. The validator starts a new digest.
    Status open(bool resume);
    Status write(const char *data, size_t size);
    // Writes what is left and closes the file; the digest of everything in it.
    Result<QByteArray> finish();
    // The modification time the file takes before it is put in place (ns since 1970, UTC);
    // none is set when this is never called.
    void setModifiedTime(qint64 ns) { m_modifiedNs = ns; }
    // Puts the finished file in place of the target. While another program holds the file or
    // the target open (Windows only), the error is PlaceHeld and the sink stays ready for
    // another commit().
    Status commit();
    void setReplace(Replace replace) { m_replace = std::move(replace); }
    // Removes what arrived (a kept part too).
    void discard();

    bool isOpen() const { return m_file.isOpen(); }

    // Removes every temporary file a killed download left below `root` (links are neither
    // followed nor walked). The number removed.
    static int removeLeftovers(const QString &root);

private:
    Status flush();
    Status openTemporary();
    Status copyBesideTarget(QString *copy);
    Status place(bool copy);
    Status rehashKept();

    QString m_name, m_target, m_directory, m_partPath;
    bool m_partOnTargetVolume = true;
    DigestValidator &m_validator;
    QFile m_file;
    bool m_owned = false; // whether the file is ours to remove when the sink goes
    qint64 m_kept = 0;
    qint64 m_modifiedNs = 0;
    std::unique_ptr<char[]> m_block;
    size_t m_used = 0;
    QByteArray m_head; // the first bytes, which tell an executable by its magic
    bool m_signed = false;
    qint64 m_signedLength = -1;
    QByteArray m_signedSha256;
    qint64 m_written = 0; // the body's bytes in the file so far, kept ones included
    Replace m_replace;
};
