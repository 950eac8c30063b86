#pragma once

#include <QByteArray>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/types.h>

// Xvfb on a display it picks itself, with one screen of the given geometry ("1280x800x24").
// Started before the application object, a test's own Qt can run on it. Under timeout, so
// that a crashed test cannot leave it behind for long.
class VirtualDisplay
{
public:
    explicit VirtualDisplay(const char *screen = "1280x800x24")
    {
        const QByteArray command = QByteArray("echo $$; exec timeout 900 Xvfb -displayfd 1 "
                                              "-nolisten tcp -screen 0 ") +
                                   screen + " 2>/dev/null";
        m_pipe = popen(command.constData(), "r");
        char line[64];
        if (m_pipe && std::fgets(line, sizeof line, m_pipe))
            m_pid = std::atoi(line);
        if (m_pid > 0 && std::fgets(line, sizeof line, m_pipe))
            m_name = ":" + QByteArray(line).trimmed();
    }
    ~VirtualDisplay()
    {
        if (m_pid > 0)
            ::kill(pid_t(m_pid), SIGTERM);
        if (m_pipe)
            pclose(m_pipe);
    }
    VirtualDisplay(const VirtualDisplay &) = delete;
    VirtualDisplay &operator=(const VirtualDisplay &) = delete;

    bool ok() const { return m_name.size() > 1; }
    QByteArray name() const { return m_name; }

private:
    FILE *m_pipe = nullptr;
    int m_pid = 0;
    QByteArray m_name;
};
