/*
 * Points the stdout descriptor at a temporary file and puts the saved one back at the first
 * lines() call, or at destruction if there was none. Output printed after that call is not
 * captured.
 */
#pragma once

#include <QFile>
#include <QStringList>
#include <QTemporaryFile>

#include <cstdio>
#include <unistd.h>

// Standard output redirected into a file while it lives, to read the diagnostic lines.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        // Text buffered earlier must reach the old output, not the file.
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        m_file.open();
        ::dup2(m_file.handle(), STDOUT_FILENO);
    }
    ~StdoutCapture() { restore(); }
    QStringList lines()
    {
        restore();
        QFile f(m_file.fileName());
        f.open(QIODevice::ReadOnly);
        QStringList out = QString::fromLocal8Bit(f.readAll()).split('\n');
        out.removeAll(QString());
        return out;
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        // -1 marks the output as restored, so a second call does nothing.
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};
