/*
 * Waits on a kernel handle to the process instead of polling its id.
 */
#include "platform/processwait.h"

#include <windows.h>

namespace processwait
{

bool waitForExit(std::int64_t pid, int limitMs)
{
    // Cast to a DWORD, 0x100000004 would become process 4.
    if (pid <= 0 || pid > 0xffffffffLL)
        return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return GetLastError() == ERROR_INVALID_PARAMETER; // no such process
    const DWORD result = WaitForSingleObject(process, static_cast<DWORD>(limitMs));
    CloseHandle(process);
    // A failed wait, like a timeout, gives false.
    return result == WAIT_OBJECT_0;
}

} // namespace processwait
