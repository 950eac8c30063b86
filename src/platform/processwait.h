#pragma once

#include <cstdint>

// Waiting for another process (not a child of ours) to end.
namespace processwait
{

// Returns true once the process `pid` has ended (or never existed), false when it is still
// running after `limitMs` milliseconds. A pid of 0 or below names no single process: false.
bool waitForExit(std::int64_t pid, int limitMs);

} // namespace processwait
