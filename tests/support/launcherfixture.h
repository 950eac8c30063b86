#pragma once

#include <QApplication>
#include <QList>

#include "TavroluneLauncher/launcherapp.h"
#include "support/fakewebservice.h"
#include "support/testenv.h"

// The world of a test that drives the window: a fresh installation whose settings point at a
// started fake web service, and the windows made in it. A controller's destructor cancels every
// HTTP request of the process for good (that is how the launcher shuts down), so a finished
// test's window is put aside until the test program ends, never deleted.
class LauncherFixture
{
public:
    LauncherFixture() = default;
    LauncherFixture(const LauncherFixture &) = delete;
    LauncherFixture &operator=(const LauncherFixture &) = delete;
    ~LauncherFixture() { qDeleteAll(m_retired); }

    // For init(): false when the service could not start.
    bool begin()
    {
        install = new TestInstallation();
        service = new FakeWebService();
        if (!service->start())
            return false;
        service->writeSettings(*install);
        return true;
    }

    // For cleanup(): the window hidden and put aside, the service and installation gone.
    void end()
    {
        if (app) {
            app->hide();
            m_retired << app;
            app = nullptr;
        }
        delete service;
        service = nullptr;
        delete install;
        install = nullptr;
    }

    // A window started without an update check, as after --noupdate; shown unless told not to.
    static LauncherApp *makeApp(bool show = true)
    {
        qApp->setProperty("launcherArguments",
                          QStringList{QStringLiteral("TavroluneLauncher.exe"), "--noupdate"});
        auto *window = new LauncherApp();
        if (show)
            window->show();
        return window;
    }

    TestInstallation *install = nullptr;
    FakeWebService *service = nullptr;
    LauncherApp *app = nullptr;

private:
    QList<LauncherApp *> m_retired;
};
