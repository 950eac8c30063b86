#include "platform/tokenseal.h"

#include <windows.h>
// dpapi.h needs the declarations of windows.h first.
#include <dpapi.h>

// DPAPI in the current user's scope: the blob unseals only under the same account.

namespace tokenseal
{

std::optional<QByteArray> seal(const QByteArray &plain, QString *error)
{
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE *>(const_cast<char *>(plain.constData()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
        *error = QStringLiteral("The token could not be sealed (error %1).").arg(GetLastError());
        return std::nullopt;
    }
    QByteArray result(reinterpret_cast<const char *>(out.pbData), static_cast<int>(out.cbData));
    LocalFree(out.pbData);
    return result;
}

std::optional<QByteArray> unseal(const QByteArray &sealed)
{
    DATA_BLOB in{static_cast<DWORD>(sealed.size()),
                 reinterpret_cast<BYTE *>(const_cast<char *>(sealed.constData()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
        return std::nullopt;
    QByteArray result(reinterpret_cast<const char *>(out.pbData), static_cast<int>(out.cbData));
    LocalFree(out.pbData);
    return result;
}

} // namespace tokenseal
