#pragma once

#include <string>

// Keeping the secrets a process holds (the client secret, codes, tokens) out of crash dumps.
namespace hardening
{

// For the rest of the process's life: no core file on a crash, and (on Linux) no other
// process of the same user may attach to it or read its memory. On Windows the program is
// excluded from Windows Error Reporting for this user, which is what writes crash dumps
// there. Returns false with *error set (when given) if a step was refused; the others still
// apply. Called first thing in main, before any secret is read.
// This is the process's own protection: a program it starts gets the limits this process was
// started with (see restoreForChild, and process::startDetached).
bool keepOutOfCrashDumps(std::string *error = nullptr);

#ifndef _WIN32
// In a child between fork and exec: gives back the core file limit this process had before
// keepOutOfCrashDumps lowered it (only the soft limit is lowered, so the hard one is still
// there to return to). Async-signal-safe; does nothing when the limit was never lowered.
void restoreForChild();
#endif

} // namespace hardening
