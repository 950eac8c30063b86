#pragma once

#include <QString>

#include "core/result.h"

// The one place where an error becomes the sentence the player reads. Logic returns codes;
// the window (or a tool) asks here for the words, so the texts can be reviewed and
// translated together and tests of the logic compare codes, not prose.
namespace messages
{
QString text(const Error &error);
}
