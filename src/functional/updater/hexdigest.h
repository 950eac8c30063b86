#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <string_view>

// Digests travel as lower-case hexadecimal (checksums.dat, the manifests, the part and
// temporary file names this launcher makes). Upper case is refused rather than folded: a
// name or a digest in another case is not one this launcher wrote, and a comparison of the
// text would miss it anyway.
namespace hexdigest
{

// Whether `text` is exactly `digits` characters, each 0-9 or a-f.
inline bool isLowerHex(std::string_view text, std::size_t digits)
{
    if (text.size() != digits)
        return false;
    for (const char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

inline bool isLowerHex(const QByteArray &text, int digits)
{
    return digits >= 0 && isLowerHex(std::string_view(text.constData(), std::size_t(text.size())),
                                     std::size_t(digits));
}

// Any character outside Latin-1 turns into '?', which is not a digit: the length and the
// verdict stay those of the text itself.
inline bool isLowerHex(const QString &text, int digits)
{
    return isLowerHex(text.toLatin1(), digits);
}

} // namespace hexdigest
