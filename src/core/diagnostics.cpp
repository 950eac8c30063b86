/*
 * Funnels each kind of log text into one routine that writes to stdout.
 */
#include "core/diagnostics.h"

#include <cstdio>

#include "core/messages.h"

namespace diagnostics
{

void line(const char *text)
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void line(const QString &text)
{
    line(text.toLocal8Bit().constData());
}

void line(const Error &error)
{
    line(messages::text(error));
}

void notice(const QString &text)
{
    // Line breaks become spaces, so a message of several paragraphs stays one output line.
    line(QStringLiteral("notice: ") + QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
}

} // namespace diagnostics
