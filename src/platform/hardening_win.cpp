#include "platform/hardening.h"

#include "platform/process.h"
#include "platform/winstrings.h"

#include <windows.h>

namespace hardening
{

bool keepOutOfCrashDumps(std::string *error)
{
    std::string ignored;
    if (!error)
        error = &ignored;
    // No crash dialog that waits with the process (and its memory) alive.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);

    // wer.dll is loaded by name at run time: every supported Windows has it, but a missing
    // entry point must not keep the launcher from starting.
    using Exclude = HRESULT(WINAPI *)(PCWSTR, BOOL);
    const HMODULE wer = LoadLibraryW(L"wer.dll");
    const auto exclude = wer ? reinterpret_cast<Exclude>(reinterpret_cast<void *>(
                                   GetProcAddress(wer, "WerAddExcludedApplication")))
                             : nullptr;
    if (!exclude) {
        *error = "Windows Error Reporting cannot be told to leave this program out";
        return false;
    }
    const std::wstring self = winstrings::widenPath(process::executablePath());
    const HRESULT result = exclude(self.c_str(), FALSE);
    if (FAILED(result)) {
        *error = "Windows Error Reporting refused to leave this program out: " +
                 winstrings::systemError(static_cast<unsigned long>(result));
        return false;
    }
    return true;
}

} // namespace hardening
