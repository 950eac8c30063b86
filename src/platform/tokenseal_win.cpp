#include "platform/tokenseal.h"

#include "platform/winstrings.h"

#include <algorithm>

#include <windows.h>
// dpapi.h needs the declarations of windows.h first.
#include <dpapi.h>

// DPAPI in the current user's scope: the blob unseals only under the same account.

namespace tokenseal
{

namespace
{
// Every DPAPI blob begins with its format version (1) and the provider's GUID
// {df9d8cd0-1501-11d1-8c7a-00c04fc297eb}; Wine's DPAPI writes the version and then its own
// marker. Either way a token the service issued never decodes to these bytes.
constexpr unsigned char kVersion[] = {0x01, 0x00, 0x00, 0x00};
constexpr unsigned char kWindowsProvider[] = {0xd0, 0x8c, 0x9d, 0xdf, 0x01, 0x15, 0xd1, 0x11,
                                              0x8c, 0x7a, 0x00, 0xc0, 0x4f, 0xc2, 0x97, 0xeb};
constexpr unsigned char kWineProvider[] = "Wine Crypt32 ok";

template <std::size_t N> bool continuesWith(const Bytes &blob, const unsigned char (&part)[N])
{
    return blob.size() > sizeof kVersion + N &&
           std::equal(part, part + N, blob.begin() + sizeof kVersion);
}

DATA_BLOB blobOf(const Bytes &bytes)
{
    return {static_cast<DWORD>(bytes.size()), const_cast<BYTE *>(bytes.data())};
}

Bytes taken(DATA_BLOB &out)
{
    Bytes result(out.pbData, out.pbData + out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}
} // namespace

bool looksSealed(const Bytes &blob)
{
    return std::equal(kVersion, kVersion + sizeof kVersion, blob.begin(),
                      blob.begin() + std::min(blob.size(), sizeof kVersion)) &&
           (continuesWith(blob, kWindowsProvider) || continuesWith(blob, kWineProvider));
}

std::optional<Bytes> seal(const Bytes &plain, std::string *error)
{
    DATA_BLOB in = blobOf(plain);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
        *error = "The token could not be sealed (error " + std::to_string(GetLastError()) + ").";
        return std::nullopt;
    }
    return taken(out);
}

std::optional<Bytes> unseal(const Bytes &sealed, UnsealError *why)
{
    if (!looksSealed(sealed)) {
        if (why)
            *why = {Failure::NotSealed, {}};
        return std::nullopt;
    }
    DATA_BLOB in = blobOf(sealed);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
        // DPAPI keeps the account's keys itself; whatever it refuses, it refuses for this blob.
        if (why)
            *why = {Failure::Refused, winstrings::systemError(GetLastError())};
        return std::nullopt;
    }
    return taken(out);
}

} // namespace tokenseal
