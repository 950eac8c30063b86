#include "core/diagnostics.h"

#include <cstdio>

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

void notice(const QString &text)
{
    line(QStringLiteral("notice: ") + QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')));
}

} // namespace diagnostics
