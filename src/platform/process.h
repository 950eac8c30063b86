#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Starting a program that outlives us, and finding our own. Paths and arguments are
// std::string in the system's form: the bytes on POSIX, UTF-8 on Windows.
namespace process
{

// Starts `program` (a path, never looked up on PATH) with `arguments` in `workingDir`, without
// waiting for it and without handing it our console or pipes on Windows. Returns its process
// id, or 0 with *error set when it could not be started.
std::int64_t startDetached(const std::string &program, const std::vector<std::string> &arguments,
                           const std::string &workingDir, std::string *error);

// The full path of the running program, or empty when the system does not say.
std::string executablePath();

// The directory part of a path as the system writes it ('/' and, on Windows, '\\' separate).
std::string directoryOf(const std::string &path);

} // namespace process
