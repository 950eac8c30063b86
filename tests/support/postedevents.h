#pragma once

#include <QCoreApplication>

// Hands out what a window's own changes posted before the test looks at it: the layout
// requests, the geometry the window system reports back, and what handling those posted in
// turn. Nothing of it waits on a clock.
inline void handPostedEvents()
{
    for (int round = 0; round < 3; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}
