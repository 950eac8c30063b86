#pragma once

#include <QString>

#include "core/result.h"

// Plain lines on standard output, flushed at once: other programs and tests read them
// through a pipe. Tokens and codes are never written here.
namespace diagnostics
{

void line(const char *text);
void line(const QString &text);
// An error worded as the player would read it, for the log alone.
void line(const Error &error);
// A message that was also shown to the player, prefixed so it stands out in the output.
void notice(const QString &text);

} // namespace diagnostics
