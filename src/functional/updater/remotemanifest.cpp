/*
 * Turns the manifest's JSON text into a ManifestMap without building a document tree first.
 * parse() hands the bytes to a streaming parser, which calls Reader for each token; Reader puts
 * accepted pairs straight into the caller's map and stops the parse by returning false. The reason
 * then waits in Reader::error, and the partly filled map is dropped with the failed call.
 */
#include "functional/updater/remotemanifest.h"

#include <nlohmann/json.hpp>

namespace remotemanifest
{

namespace
{
using json = nlohmann::json;

class Reader : public nlohmann::json_sax<json>
{
public:
    explicit Reader(ManifestMap *map) : m_map(map) {}
    QString error;

    bool null() override { return refuse("null"); }
    bool boolean(bool) override { return refuse("true or false"); }
    bool number_integer(number_integer_t) override { return refuse("a number"); }
    bool number_unsigned(number_unsigned_t) override { return refuse("a number"); }
    bool number_float(number_float_t, const string_t &) override { return refuse("a number"); }
    bool binary(binary_t &) override { return refuse("binary data"); }
    bool string(string_t &value) override
    {
        // Depth 1 is the inside of the one permitted object. A string at depth 0 is the whole
        // document, so there is no key to store it under.
        if (m_depth != 1)
            return refuse("a string");
        m_map->insert(m_key, QString::fromUtf8(value.data(), static_cast<int>(value.size())));
        return true;
    }
    bool start_object(std::size_t) override
    {
        if (m_depth != 0)
            return refuse("an object");
        ++m_depth;
        return true;
    }
    bool key(string_t &value) override
    {
        m_key = QString::fromUtf8(value.data(), static_cast<int>(value.size()));
        return true;
    }
    bool end_object() override
    {
        --m_depth;
        return true;
    }
    bool start_array(std::size_t) override { return refuse("a list"); }
    // Not reached while start_array() refuses: the parser stops at the first false.
    bool end_array() override { return false; }
    bool parse_error(std::size_t position, const std::string &,
                     const nlohmann::detail::exception &) override
    {
        if (error.isEmpty())
            error = QStringLiteral("it is not valid JSON (at byte %1)").arg(position);
        return false;
    }

private:
    bool refuse(const char *what)
    {
        // Depth picks the wording: 0 means the top-level value is wrong, 1 that the value of m_key
        // is. Key and description go into a single arg() call, so a key that contains "%2" is not
        // itself filled in.
        error = m_depth == 0 ? QStringLiteral("it is %1, not an object of files").arg(what)
                             : QStringLiteral("the entry for %1 is %2, not a digest")
                                   .arg(m_key, QLatin1String(what));
        return false;
    }

    ManifestMap *m_map;
    QString m_key;
    int m_depth = 0;
};
} // namespace

Result<ManifestMap> parse(const QByteArray &body)
{
    ManifestMap map;
    // About 60 bytes a member ("./path": "32 hex digits"): the table is sized once instead of
    // growing step by step through a large manifest.
    map.reserve(body.size() / 64);
    Reader reader(&map);
    bool ok = false;
    // Malformed JSON comes back as false through parse_error(). The catch gives a thrown
    // std::exception, such as a failed allocation, the same ManifestUnparsable result.
    try {
        ok = json::sax_parse(body.constBegin(), body.constEnd(), &reader);
    } catch (const std::exception &e) {
        reader.error = QStringLiteral("it could not be read (%1)").arg(QString::fromUtf8(e.what()));
        ok = false;
    }
    if (!ok)
        return Error{ErrorCode::ManifestUnparsable,
                     reader.error.isEmpty() ? QStringLiteral("it is not valid JSON") : reader.error,
                     {}};
    return map;
}

} // namespace remotemanifest
