#pragma once

#include <QCoreApplication>
#include <QFont>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/waitingspinner.h"

// The launcher's one window: the logo above four stacked panels, of which the controller shows
// one at a time. The form only builds widgets; it hides nothing and connects nothing.
class Ui_MainWindow
{
public:
    QWidget *centralwidget;
    QVBoxLayout *verticalLayout_3;
    QVBoxLayout *main_layout;
    QLabel *label;
    QWidget *updatesWidget;
    QVBoxLayout *updates_layout;
    QLabel *label_2;
    QProgressBar *progressBar;
    QWidget *buttonsWidget;
    QVBoxLayout *buttons_layout;
    QLabel *welcomelabel;
    QPushButton *launchButton;
    QPushButton *logoutButton;
    QPushButton *checkforUpdatesButton;
    QWidget *loginWidget;
    QVBoxLayout *LoginLayout;
    QPushButton *loginButton;
    QHBoxLayout *horizontalLayout_2;
    QPushButton *googleAuthButton;
    QPushButton *facebookAuthButton;
    QPushButton *discordAuthButton;
    QWidget *loaderWidget;
    QVBoxLayout *verticalLayout_5;
    QLabel *waitinglabel;
    WaitingSpinner *spinner;

    static const char *labelStyleSheet();
    static const char *buttonStyleSheet();
    static const char *progressBarStyleSheet();

    void setupUi(QMainWindow *MainWindow);
    void retranslateUi(QMainWindow *MainWindow);
};

namespace Ui
{
class MainWindow : public Ui_MainWindow
{
};
} // namespace Ui
