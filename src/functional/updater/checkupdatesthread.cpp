#include "functional/updater/checkupdatesthread.h"

#include "TavroluneLauncher/launcherapp.h"

CheckUpdatesThread::CheckUpdatesThread(LauncherApp *window_) : window(window_) {}

void CheckUpdatesThread::run()
{
    emit check_failed_signal(QStringLiteral("Updating is not available in this build yet."));
}

void CheckUpdatesThread::checkforupdates() {}

CheckUpdatesThread::Updates CheckUpdatesThread::get_updates()
{
    return {};
}

ManifestMap CheckUpdatesThread::get_checksums()
{
    return {};
}

ManifestMap CheckUpdatesThread::collect_checksums()
{
    return {};
}

ManifestMap CheckUpdatesThread::get_or_create_checksums()
{
    return {};
}
