#pragma once

#include <functional>

// Requests from outside to end the launcher: SIGTERM (a logout, a shutdown, `kill`) and SIGINT
// (Ctrl+C in a terminal) on POSIX systems; Ctrl+C, Ctrl+Break, closing the console, logoff and
// shutdown on Windows. The launcher answers them as it answers the window's close button.
namespace termination
{

// Calls `handler` once for each request, on a thread of its own (never inside a signal
// handler), so it may only hand the request on in a thread-safe way. Installed once per
// process; returns false when the system refused.
bool onRequest(std::function<void()> handler);

} // namespace termination
