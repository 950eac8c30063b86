#pragma once

#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "core/result.h"
#include "ui/mainwindow.h"

class QKeyEvent;
class QTimer;
class AuthenticationThread;
class GameLaunch;
class CheckUpdatesThread;
class ListeningThread;

// The launcher's window and controller: it owns the three workers, moves the window between
// its four panels (update, welcome, login, loader) and ends the process for the hand-overs to
// the game and to Updater.exe.
class LauncherApp : public QMainWindow, public Ui_MainWindow
{
    Q_OBJECT
public:
    // The four panels; exactly one is visible whenever the event loop runs.
    enum class Panel { Update, Welcome, Login, Loader };

    LauncherApp();
    ~LauncherApp() override;

    // Stops the workers when the event loop has ended: cancels network requests, closes the
    // listener and waits for the threads at most `waitMs`. Returns whether every thread ended.
    bool shutdown(int waitMs = 1500);

    // How the process ends in reload and after a launch. Tests replace it to observe the exit.
    using ProcessExit = std::function<void(int status)>;
    static void setProcessExit(ProcessExit exit);

    // The last message shown to the player (empty when none), and the box showing it if open.
    QString lastNotice() const { return m_lastNotice; }
    QMessageBox *noticeBox() const { return m_noticeBox; }

    bool authorized = false;
    std::optional<QString> access_token;
    std::optional<QString> refresh_token;
    std::optional<QString> username;

    AuthenticationThread *authorizeThread = nullptr;
    ListeningThread *server = nullptr;
    CheckUpdatesThread *updatebuild = nullptr;

public slots:
    void checkforupdates();
    void update_finished();
    void change_progressbar_visibility(bool value);
    void change_progressbar_state(int val, int tot);
    void change_status_text(const QString &text);
    void reload();
    void logout();

    // Sign-in
    void on_login();
    void googleLogin();
    void facebookLogin();
    void discordLogin();
    void run_auth(const QString &code);
    void authenticate(const QString &access_token, const QString &refresh_token);
    void request_signup();
    void request_login();

    // Game launch
    void launch_tavrolune();

    // A check that could not finish: the player is told why and goes on.
    void update_failed(const QString &reason);
    // Something about a check the player should know (files that failed to download).
    void update_notice(const QString &text);

public:
    void open_browser_and_start_waiting();
    void on_login_finished();
    std::optional<QString> game_location();
    void report_analytics(const QString &event);

    // Shows `panel` and hides the other three (those first). The loader panel gets its 400 by
    // 400 window; the others keep the size the window has, or what the layout needs at least.
    // A window that grows is kept within the screen's available area.
    void showPanel(Panel panel);
    Panel currentPanel() const;

    // How long the loader panel waits for the browser before it gives up (the authorization
    // code's lifetime). Tests shorten it.
    static constexpr int kSignInTimeLimitMs = 10 * 60 * 1000;
    void setSignInTimeLimit(int milliseconds) { m_signInTimeLimitMs = milliseconds; }

    // Stops waiting for the browser: the listener ends and gives the port back, and the login
    // panel returns. Escape on the loader panel does this.
    void cancelSignIn();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    // Shows a message without blocking the event loop; `then` runs once it is dismissed.
    void notify(const QString &text, const std::function<void()> &then = {});
    void notify(const Error &error, const std::function<void()> &then = {});
    // Ends the process at once (flushing the diagnostics). Callers return right after it,
    // since a test's replacement returns.
    static void endProcess(int status);

private:
    // Starts an attempt: the web credentials checked, the loader panel, the listener, the page.
    void beginSignIn(
        const std::function<QString(const QString &site, const QString &clientId)> &pageFor);
    void startSignIn(const QString &url);
    void returnToLoginPanel();
    void signInFailed(const Error &reason);
    void launchFailed(const Error &reason);
    QWidget *panelWidget(Panel panel) const;
    // Resizes the window; when it grows, it is kept on the screen (keepOnScreen).
    void resizeOnScreen(const QSize &newSize);
    // Moves a shown window up or left as far as needed to lie within its screen's available
    // area; its size stays as it is.
    void keepOnScreen();

    QString m_lastNotice;
    QPointer<QMessageBox> m_noticeBox;
    std::unique_ptr<GameLaunch> m_launch;
    QTimer *m_signInDeadline = nullptr;
    int m_signInTimeLimitMs = kSignInTimeLimitMs;
    // The check at start has begun: later checks are the player's.
    bool m_checkedAtStart = false;
};
