#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Starting a program that outlives us, and finding our own. Paths and arguments are
// std::string in the system's form: the bytes on POSIX, UTF-8 on Windows.
namespace process
{

// Starts `program` (a path, never looked up on PATH) with `arguments` in `workingDir`, without
// waiting for it and without handing it our console or pipes on Windows. It gets the
// environment and limits this process was started with: variables set by setForThisProcess
// are left out, and the crash-dump limits lowered by the hardening are given back. Each entry
// of `extraEnvironment` ("NAME=value") is added, in place of a variable of that name. Returns
// its process id, or 0 with *error set when it could not be started.
std::int64_t startDetached(const std::string &program, const std::vector<std::string> &arguments,
                           const std::string &workingDir, std::string *error,
                           const std::vector<std::string> &extraEnvironment = {});

// Sets the environment variable `name` to `value` for this process alone, unless the variable
// is already set (a choice made by whoever started us stays). Programs started by
// startDetached do not get a variable set here. Returns whether it was set. Call it early, before
// other threads read the environment.
bool setForThisProcess(const std::string &name, const std::string &value);

// Writing to a pipe whose reader has gone (a closed terminal, a parent that no longer reads
// our output) fails with an error instead of ending this process: our diagnostics must never
// cost a hand-over or an update. Programs started by startDetached get the system's default
// back. Nothing to do on Windows.
void surviveBrokenPipes();

// The full path of the running program, or empty when the system does not say.
std::string executablePath();

// The directory part of a path as the system writes it ('/' and, on Windows, '\\' separate).
std::string directoryOf(const std::string &path);

} // namespace process
