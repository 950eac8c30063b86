#pragma once

#include <QtGlobal>

// Waiting for another process (not a child of ours) to end.
namespace processwait
{

// Returns true once the process `pid` has ended (or never existed), false when it is still
// running after `limitMs` milliseconds.
bool waitForExit(qint64 pid, int limitMs);

} // namespace processwait
