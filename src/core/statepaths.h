#pragma once

#include <QString>
#include <QStringList>

// Where the launcher keeps what it remembers between runs about an installation: the record
// of a failed hand-over, the releases it accepted, the digests of its files and the parts of
// interrupted downloads. This is the one place that says so.
//
// None of it may lie inside the installation: the collection would list it in checksums.dat,
// the prune would delete it, and whoever serves the build could write it. The user's folders
// alone do not ensure that. On Windows the generic data folder is %LOCALAPPDATA%, and the
// installer's default folder is %LOCALAPPDATA%\Tavrolune, the very folder the launcher's state
// has always been kept in; a player may also install into any folder above the user's data or
// cache. So each kind of state has a short list of places, and the first that neither lies
// inside the installation nor holds it is the one used:
//   1. <folder>/Tavrolune/<kind>, where it has always been (a launcher that is updated keeps
//      what it knew wherever that was safe), then
//   2. <folder>/Tavrolune State/<kind>, a name no installer or player gives a game's folder,
// with <folder> the user's data folder for the hand-over record and the accepted releases, the
// user's cache folder for the digests and the kept parts. The choice depends only on those
// folders and the installation's path, so every run of the same installation finds the same
// place. When both lie inside the installation (a game installed into the user's profile
// itself), there is no place: the kind of state is not kept, and each of its users says what
// that costs. The temporary folder is no fallback: other accounts could write there.
namespace statepaths
{

enum class Kind {
    HandOver,         // data: one file per installation
    AcceptedReleases, // data: one file per installation
    Digests,          // cache: one file per installation
    Parts,            // cache: one folder per installation
};

// The places tried for `kind`, in order.
QStringList candidates(Kind kind);

// The folder that holds `kind` for the installation at `installRoot` (see above); empty when
// every candidate lies inside the installation or holds it.
QString directory(Kind kind, const QString &installRoot = QStringLiteral("."));

// Where the state of `kind` of the installation at `installRoot` lives: a file (or, for the
// parts, a folder) named after the installation's canonical path. Empty when directory() is.
QString path(Kind kind, const QString &installRoot = QStringLiteral("."));

// The installation's path as the state records it: canonical where it exists, else absolute.
QString canonicalRoot(const QString &installRoot);

// Whether `path` is `root` or lies below it, after following links as far as either exists
// (a data folder reached through a link into the installation counts as inside). Case is
// ignored on Windows.
bool isWithin(const QString &path, const QString &root);

} // namespace statepaths
