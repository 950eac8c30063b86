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
bool keepOutOfCrashDumps(std::string *error = nullptr);

} // namespace hardening
