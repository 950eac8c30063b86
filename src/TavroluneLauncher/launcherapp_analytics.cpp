#include "TavroluneLauncher/launcherapp.h"

// Usage reports to the analytics collector.

void LauncherApp::report_analytics(const QString &) {}
