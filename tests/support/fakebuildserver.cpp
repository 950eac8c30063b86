#include "support/fakebuildserver.h"

#include <algorithm>
#include <memory>
#include <thread>

namespace
{

// One range of a Range header, "bytes=A-B" or "bytes=A-", within a body of `size` bytes.
struct OneRange {
    size_t from = 0;
    size_t to = 0;     // the last byte, included
    bool open = false; // to the end
};

bool parseRange(const std::string &header, size_t size, OneRange *range)
{
    if (header.compare(0, 6, "bytes=") != 0 || header.find(',') != std::string::npos)
        return false;
    const size_t dash = header.find('-', 6);
    if (dash == std::string::npos || dash == 6)
        return false;
    try {
        range->from = std::stoull(header.substr(6, dash - 6));
        const std::string end = header.substr(dash + 1);
        range->open = end.empty();
        range->to = range->open ? size - 1 : std::min<size_t>(std::stoull(end), size - 1);
    } catch (const std::exception &) {
        return false;
    }
    return range->from <= range->to && range->to < size;
}

// Sent in chunks, which the server library leaves alone whatever the request's Range header
// says.
void sendChunked(httplib::Response &res, std::string body)
{
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_chunked_content_provider(
        "application/octet-stream", [shared](size_t offset, httplib::DataSink &sink) {
            if (offset < shared->size()) {
                const size_t n = std::min<size_t>(shared->size() - offset, 256 << 10);
                return sink.write(shared->data() + offset, n);
            }
            sink.done();
            return true;
        });
}

} // namespace

FakeBuildServer::FakeBuildServer(TestServer::Scheme scheme) : m_server(scheme)
{
    m_server.server().Get(R"(/build/.*)",
                          [this](const httplib::Request &req, httplib::Response &res) {
                              record(req);
                              answerFile(req, res);
                          });
    m_server.server().Get(
        R"(/chunkmaps/(.*))", [this](const httplib::Request &req, httplib::Response &res) {
            // A server that serves no map at all answers as one without
            // the service, and does not log the request.
            std::unique_lock<std::mutex> lock(m_mutex);
            const bool anyMap = !m_maps.isEmpty();
            const QByteArray map = m_maps.value(QString::fromStdString(req.matches[1]));
            lock.unlock();
            if (anyMap)
                record(req);
            if (map.isNull()) {
                res.status = 404;
                res.set_content("none", "text/plain");
                return;
            }
            recordBody("map", size_t(map.size()));
            res.set_content(map.toStdString(), "application/octet-stream");
        });
}

void FakeBuildServer::serve(const QString &path, const Served &served)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_files.insert(path, served);
}

void FakeBuildServer::serveChunkMap(const QString &md5Hex, const QByteArray &map)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maps.insert(md5Hex, map);
}

void FakeBuildServer::serveFixed(const std::string &path, const QByteArray &body)
{
    m_server.server().Get(path, [this, body](const httplib::Request &req, httplib::Response &res) {
        record(req);
        res.set_content(body.toStdString(), "application/octet-stream");
    });
}

void FakeBuildServer::answerFile(const httplib::Request &req, httplib::Response &res)
{
    const QString path = QString::fromStdString(req.path).mid(7);
    Served served;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_files.constFind(path);
        if (it == m_files.constEnd()) {
            res.status = 404;
            res.set_content("not here", "text/plain");
            return;
        }
        served = *it;
    }
    if (served.onRequest)
        served.onRequest(req);
    const bool head = req.method == "HEAD";
    const std::string range = req.get_header_value("Range");
    if (!served.lastModified.isEmpty())
        res.set_header("Last-Modified", served.lastModified.toStdString());
    auto body = std::make_shared<std::string>(served.body.constData(), size_t(served.body.size()));
    switch (served.mode) {
    case Served::Status:
        res.status = served.status;
        res.set_content("an error page of some length", "text/html");
        return;
    case Served::RedirectToHttp:
        res.set_redirect("http://127.0.0.1:9/build/" + req.path.substr(7));
        return;
    case Served::BlankedLocation:
        res.status = 302;
        res.set_header("Location ", "/build/elsewhere");
        res.set_content("a page about the move", "text/html");
        return;
    case Served::NoHeadLength:
        if (head) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [](size_t, httplib::DataSink &sink) {
                                                 sink.done();
                                                 return true;
                                             });
            return;
        }
        break;
    case Served::HeadLength:
        if (head) {
            res.set_content_provider(size_t(served.headLength), "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink &) { return false; });
            return;
        }
        break;
    case Served::CutMidBody:
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink &sink) {
                                     if (offset >= body->size() / 2)
                                         return false; // the connection breaks off
                                     sink.write(body->data() + offset, body->size() / 2 - offset);
                                     return true;
                                 });
        return;
    case Served::Split: {
        const size_t split = size_t(served.split);
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body, split](size_t offset, size_t, httplib::DataSink &sink) {
                                     if (offset < split) {
                                         sink.write(body->data(), split);
                                     } else {
                                         // The server's own pause between the two pieces: what the
                                         // rows that use this mode look at, not a wait of the test.
                                         std::this_thread::sleep_for(
                                             std::chrono::milliseconds(300));
                                         sink.write(body->data() + offset, body->size() - offset);
                                     }
                                     return true;
                                 });
        return;
    }
    case Served::IgnoresRange:
    case Served::WrongRange:
        if (head || range.empty())
            break;
        if (served.mode == Served::WrongRange) {
            res.status = 206;
            res.set_header("Content-Range", "bytes 0-" + std::to_string(body->size() - 1) + "/" +
                                                std::to_string(body->size()));
        } else {
            res.status = 200;
        }
        recordBody("whole " + range, body->size());
        sendChunked(res, *body);
        return;
    case Served::Trickle:
        if (head)
            break;
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink &sink) {
                                     // Bounded: the server gives up by itself.
                                     if (offset >= 200)
                                         return false;
                                     // The trickle is the server's behaviour under test.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                     return sink.write(body->data() + offset, 1);
                                 });
        return;
    case Served::Ranges: {
        if (head) {
            const size_t announced =
                served.headLength > 0 ? size_t(served.headLength) : body->size();
            res.set_content_provider(announced, "application/octet-stream",
                                     [](size_t, size_t, httplib::DataSink &) { return false; });
            return;
        }
        if (range.empty()) {
            recordBody("whole " + range, body->size());
            sendChunked(res, *body);
            return;
        }
        const bool bounded = range.back() != '-';
        const std::string source = bounded && !served.boundedRangeSource.isEmpty()
                                       ? served.boundedRangeSource.toStdString()
                                       : *body;
        OneRange one;
        if (!parseRange(range, source.size(), &one)) {
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(source.size()));
            return;
        }
        std::string part = source.substr(one.from, one.to - one.from + 1);
        if (served.flipBoundedRanges && bounded)
            part[part.size() / 2] = char(part[part.size() / 2] ^ 1);
        recordBody(range, part.size());
        res.status = 206;
        res.set_header("Content-Range", "bytes " + std::to_string(one.from) + "-" +
                                            std::to_string(one.to) + "/" +
                                            std::to_string(source.size()));
        sendChunked(res, std::move(part));
        return;
    }
    case Served::Normal:
        break; // the server library answers a Range header by itself
    }
    if (!head) {
        OneRange one;
        if (range.empty() || !parseRange(range, body->size(), &one))
            recordBody("whole " + range, body->size());
        else
            recordBody(range, one.to - one.from + 1);
    }
    res.set_content(*body, "application/octet-stream");
}

void FakeBuildServer::record(const httplib::Request &req)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_log << QString::fromStdString(req.method + " " + req.target);
    if (req.method == "GET")
        m_ranges << QString::fromStdString(req.get_header_value("Range"));
    m_clientPorts.insert(req.remote_port);
}

void FakeBuildServer::recordBody(const std::string &what, size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bodies << QString::fromStdString(what);
    m_bodyBytes += qint64(bytes);
}
