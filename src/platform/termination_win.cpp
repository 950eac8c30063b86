#include "platform/termination.h"

#include <windows.h>

namespace termination
{

namespace
{
std::function<void()> g_handler;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        g_handler();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        // The system ends the process once this returns: give the event loop the time the
        // window's close takes to clean up and return from main first.
        g_handler();
        Sleep(5000);
        return TRUE;
    default:
        return FALSE;
    }
}
} // namespace

bool onRequest(std::function<void()> handler)
{
    if (g_handler)
        return false;
    g_handler = std::move(handler);
    // The system calls the routine on a thread of its own.
    return SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

} // namespace termination
