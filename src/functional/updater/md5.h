#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

#include "functional/updater/evpdigest.h"

// An incremental MD5 digest (OpenSSL's, which is faster than QCryptographicHash); hexDigest()
// gives 32 lower-case hexadecimal characters.
class Md5 : public EvpDigest
{
public:
    Md5() : EvpDigest(Algorithm::Md5) {}
};

// A digest kept for the calling thread and reused by each call there, reset: hashing many small
// files then costs no allocation or algorithm lookup per file. Released when the thread ends.
// (Qt's thread storage, not thread_local: with mingw-w64 the destructor of a thread_local object
// can run after the runtime has already freed that object's storage at the thread's end, which
// corrupts the heap of whatever runs next.)
Md5 &threadMd5();

// The digest of a file's bytes, read in blocks of kMd5BlockSize so memory use does not grow
// with the file. A file that cannot be read is Io; when `abort` answers true the read stops
// between reads (Cancelled).
constexpr qint64 kMd5BlockSize = 8192;
Result<QByteArray> md5OfFile(const QString &path, const std::function<bool()> &abort = {});
