#pragma once

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <string>

#include "support/testserver.h"

// How the fake update server answers for one file below /build/.
struct Served {
    enum Mode {
        Normal,          // the whole body; the server library answers a Range header itself
        NoHeadLength,    // HEAD answers without Content-Length
        HeadLength,      // HEAD announces `headLength` whatever the body
        Status,          // GET and HEAD answer `status` with an error page
        CutMidBody,      // announces the full size, sends half, closes
        Split,           // sends the first `split` bytes, pauses, then the rest
        RedirectToHttp,  // 302 to a plain-http address
        BlankedLocation, // 302 with "Location :", which curl does not follow, and a body
        IgnoresRange,    // answers a range request with 200 and the whole body
        WrongRange,      // answers a range request with a 206 that starts at byte 0
        Trickle,         // announces the full size, then sends a byte now and then
        Ranges           // answers one range itself, as set out by the fields below
    };
    QByteArray body;
    Mode mode = Normal;
    int status = 200;
    qint64 headLength = 0; // HeadLength; with Ranges, what HEAD announces when not 0
    int split = 0;
    QByteArray lastModified; // sent as Last-Modified when set

    // Ranges: a range with an end is cut from these bytes when they are set (a server whose
    // chunk map describes other bytes than its file), and has a byte flipped in its middle
    // when `flipBoundedRanges` is set. A range to the end always comes from `body`.
    QByteArray boundedRangeSource;
    bool flipBoundedRanges = false;
    // Called with every request for this file (on the server's thread) before it is answered.
    std::function<void(const httplib::Request &)> onRequest;
};

// The update server's /build/ service (the files of a build, by their decoded download path)
// and /chunkmaps/<md5> (the chunk maps) over a TestServer. It records each request's method
// and its path exactly as it arrived on the wire, and the bodies of the files and maps it sent.
class FakeBuildServer
{
public:
    explicit FakeBuildServer(TestServer::Scheme scheme = TestServer::Scheme::Http);

    bool start() { return m_server.start(); }
    QString baseUrl() const { return m_server.baseUrl(); }
    httplib::Server &server() { return m_server.server(); }

    // Serves `served` under the download path `path` (decoded).
    void serve(const QString &path, const Served &served);
    // Serves `map` as the chunk map of the file whose digest is `md5Hex`; other maps are 404.
    void serveChunkMap(const QString &md5Hex, const QByteArray &map);
    // Serves `body` at `path` (register before start()); `/updates` is the remote manifest.
    void serveFixed(const std::string &path, const QByteArray &body);
    void serveManifest(const QByteArray &json) { serveFixed("/updates", json); }

    // "METHOD target" of each request, in order.
    QStringList log() { return locked(m_log); }
    // The Range header of each GET, in order (empty when there was none).
    QStringList ranges() { return locked(m_ranges); }
    // How many connections the requests came over (told apart by the client's port).
    int connections() { return locked(m_clientPorts).size(); }

    // What each answered GET of a file or map carried: "map", "whole <Range header>" for the
    // whole file, or the Range header of a part; and all of their body bytes together.
    QStringList bodies() { return locked(m_bodies); }
    qint64 bodyBytes() { return locked(m_bodyBytes); }

private:
    // A copy of what the server's thread writes, taken under its lock.
    template <typename T> T locked(const T &value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return value;
    }
    void record(const httplib::Request &req);
    void recordBody(const std::string &what, size_t bytes);
    void answerFile(const httplib::Request &req, httplib::Response &res);

    TestServer m_server;
    QHash<QString, Served> m_files;
    QHash<QString, QByteArray> m_maps;
    std::mutex m_mutex;
    QStringList m_log;
    QStringList m_ranges;
    QSet<int> m_clientPorts;
    QStringList m_bodies;
    qint64 m_bodyBytes = 0;
};
