/*
 * Builds the launcher window's widget tree in code, styles it and fills in its texts. setupUi()
 * runs first and once: it registers the fonts, creates the widgets from the top of the window
 * down, and nests their layouts under the central widget, so that Qt's parent ownership frees them
 * with the window. It takes its fonts from formFont(), its picture buttons from iconButton() and
 * its colours from the three style sheet functions. It then calls retranslateUi(), which writes
 * the visible texts through the member pointers and so needs them all set.
 */
#include "ui/mainwindow.h"

namespace
{

// The form sets a font's attributes in one fixed order (family, point size, bold, italic,
// weight) so that the weight, set last, is the weight the font keeps.
struct FontSpec {
    const char *family;
    // Only a negative value means not set. A 0 would be handed to setPointSize(), which rejects
    // sizes of zero and below with a warning.
    int pointSize = -1;         // -1: not set
    int bold = -1, italic = -1; // -1: not set, else 0 or 1
    int weight = -1;            // -1: not set
};

// Only attributes that the spec sets are applied. {"Montserrat"} gives the family alone, while
// {"Montserrat", 14, 1, -1, 75} sets size, bold and weight and leaves italic untouched.
QFont formFont(const FontSpec &wanted)
{
    // A default-constructed QFont is the application's font, so whatever the spec leaves out
    // follows that font.
    QFont font;
    font.setFamily(QString::fromUtf8(wanted.family));
    if (wanted.pointSize >= 0)
        font.setPointSize(wanted.pointSize);
    if (wanted.bold >= 0)
        font.setBold(wanted.bold != 0);
    if (wanted.italic >= 0)
        font.setItalic(wanted.italic != 0);
    // setBold() writes the weight too. For {"Montserrat SemiBold", 14, 0, 0, 7}, setBold(false)
    // first makes it normal and this call then replaces it with 7; the other way round the 7 would
    // be lost.
    if (wanted.weight >= 0)
        font.setWeight(wanted.weight);
    return font;
}

// The button belongs to `parent`, but the caller still has to put it into a layout. `image` is a
// path in the form ":/..." inside the compiled-in resources; a wrong path raises no error and
// leaves the button blank, as it has no text either.
QPushButton *iconButton(QWidget *parent, const char *name, const char *image)
{
    auto *button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setText(QString());
    button->setFlat(true);
    QIcon icon;
    icon.addFile(QString::fromLatin1(image), QSize(), QIcon::Normal, QIcon::Off);
    button->setIcon(icon);
    // This is an upper bound: a larger image is scaled down to fit 36 by 36, a smaller one is not
    // scaled up.
    button->setIconSize(QSize(36, 36));
    return button;
}

} // namespace

// Font and colour of the text labels. A font in a widget's own style sheet takes precedence over
// setFont() on that widget, so a change to the label type has to be made here. The text is a
// literal and stays valid for the whole run.
const char *Ui_MainWindow::labelStyleSheet()
{
    return "QLabel{\n"
           "    font: 63 14pt \"Montserrat SemiBold\";\n"
           "    color: #FFFFFF;\n"
           "}";
}

// The first rule names no state, so its font and white text hold for enabled and disabled buttons
// alike. The two state rules share padding, width, height and corner radius, so setEnabled() turns
// a button from purple to grey without changing its size; keep those values equal when editing one
// of them.
const char *Ui_MainWindow::buttonStyleSheet()
{
    return "QPushButton{\n"
           "    font: 63 16pt \"Montserrat SemiBold\";\n"
           "    color: #FFFFFF;\n"
           "}\n"
           "QPushButton:enabled {\n"
           "padding: 10px 16px;\n"
           "\n"
           "position: absolute;\n"
           "width: 140px;\n"
           "height: 40px;\n"
           "left: 40px;\n"
           "top: 48px;\n"
           "\n"
           "background: #8C44F2;\n"
           "border-radius: 6px;\n"
           "}\n"
           "QPushButton:disabled {\n"
           "padding: 10px 16px;\n"
           "\n"
           "position: absolute;\n"
           "width: 140px;\n"
           "height: 40px;\n"
           "left: 273px;\n"
           "top: 48px;\n"
           "\n"
           "/* Background highlight */\n"
           "background: #808080;\n"
           "border-radius: 6px;\n"
           "}";
}

// Sets no font, unlike the label and button sheets, so the font given to the bar with setFont()
// stays in effect. The chunk rule colours the filled part.
const char *Ui_MainWindow::progressBarStyleSheet()
{
    return "QProgressBar {\n"
           "    border: 2px solid grey;\n"
           "    border-radius: 10px;\n"
           "    text-align: center;\n"
           "    color: #FFFFFF;\n"
           "}\n"
           "QProgressBar::chunk { background:  #8C44F2; }\n";
}

// Needs a valid window. The member pointers have no value until this has run, so nothing may use
// them earlier. The order in which panels are added to main_layout is their order from top to
// bottom.
void Ui_MainWindow::setupUi(QMainWindow *MainWindow)
{
    MainWindow->setObjectName(QString::fromUtf8("MainWindow"));
    MainWindow->resize(460, 598);
    // With no selector, this background reaches the window's descendants too. The labels show it
    // because their own sheet sets no background; the buttons override it with theirs.
    MainWindow->setStyleSheet(QString::fromUtf8("background: #333333;"));
    // The fonts come from the resources, so the player's machine need not have Montserrat
    // installed. They are registered before the widgets that ask for the family by name; if a load
    // fails, Qt substitutes another family.
    QFontDatabase::addApplicationFont(
        QString::fromUtf8(":/resources/fonts/Montserrat-Regular.ttf"));
    QFontDatabase::addApplicationFont(
        QString::fromUtf8(":/resources/fonts/Montserrat-SemiBold.ttf"));

    const QString labelStyle = QString::fromUtf8(labelStyleSheet());
    const QString buttonStyle = QString::fromUtf8(buttonStyleSheet());

    centralwidget = new QWidget(MainWindow);
    centralwidget->setObjectName(QString::fromUtf8("centralwidget"));
    verticalLayout_3 = new QVBoxLayout(centralwidget);
    verticalLayout_3->setObjectName(QString::fromUtf8("verticalLayout_3"));
    // Has no parent yet; addLayout() near the end hands it to verticalLayout_3. The widgets put
    // into it meanwhile are already children of centralwidget.
    main_layout = new QVBoxLayout();
    main_layout->setObjectName(QString::fromUtf8("main_layout"));

    label = new QLabel(centralwidget);
    label->setObjectName(QString::fromUtf8("label"));
    QSizePolicy sizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    sizePolicy.setHorizontalStretch(0);
    sizePolicy.setVerticalStretch(0);
    // A fresh QSizePolicy does not carry the height-for-width flag, so it is copied from the label
    // before setSizePolicy() replaces the old policy.
    sizePolicy.setHeightForWidth(label->sizePolicy().hasHeightForWidth());
    label->setSizePolicy(sizePolicy);
    // The fixed policy gives the label its pixmap's size, and this caps it. Scaled contents then
    // fill the label without keeping proportions: a 600 by 100 image would be drawn at 500 by 100.
    label->setMaximumSize(QSize(500, 108));
    label->setText(QString::fromUtf8(""));
    label->setPixmap(QPixmap(QString::fromUtf8(":/resources/images/tavrolune_logo_white.png")));
    label->setScaledContents(true);
    label->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    main_layout->addWidget(label);

    // Each panel is a single widget holding its own layout, so hiding that widget hides its
    // contents and lets main_layout give the space to what remains visible.
    updatesWidget = new QWidget(centralwidget);
    updatesWidget->setObjectName(QString::fromUtf8("updatesWidget"));
    updates_layout = new QVBoxLayout(updatesWidget);
    updates_layout->setObjectName(QString::fromUtf8("updates_layout"));
    label_2 = new QLabel(updatesWidget);
    label_2->setObjectName(QString::fromUtf8("label_2"));
    label_2->setFont(formFont({"Montserrat SemiBold", 14, 0, 0, 7}));
    label_2->setStyleSheet(labelStyle);
    updates_layout->addWidget(label_2);
    progressBar = new QProgressBar(updatesWidget);
    progressBar->setObjectName(QString::fromUtf8("progressBar"));
    progressBar->setEnabled(true);
    progressBar->setFont(formFont({"Montserrat"}));
    progressBar->setStyleSheet(QString::fromUtf8(progressBarStyleSheet()));
    // The range is left at Qt's default of 0 to 100, so the bar reads 24% until another setValue()
    // call.
    progressBar->setValue(24);
    updates_layout->addWidget(progressBar);
    main_layout->addWidget(updatesWidget);

    buttonsWidget = new QWidget(centralwidget);
    buttonsWidget->setObjectName(QString::fromUtf8("buttonsWidget"));
    buttons_layout = new QVBoxLayout(buttonsWidget);
    buttons_layout->setObjectName(QString::fromUtf8("buttons_layout"));
    welcomelabel = new QLabel(buttonsWidget);
    welcomelabel->setObjectName(QString::fromUtf8("welcomelabel"));
    welcomelabel->setFont(formFont({"Montserrat", 14, 1, -1, 75}));
    welcomelabel->setAlignment(Qt::AlignCenter);
    welcomelabel->setStyleSheet(labelStyle);
    buttons_layout->addWidget(welcomelabel);
    // The expanding spacer takes up the spare height, keeping the welcome text at the top and the
    // buttons at the bottom. The layout owns the spacer, which is no QObject and has no parent.
    buttons_layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    launchButton = new QPushButton(buttonsWidget);
    launchButton->setObjectName(QString::fromUtf8("launchButton"));
    launchButton->setEnabled(true);
    launchButton->setStyleSheet(buttonStyle);
    launchButton->setFlat(true);
    buttons_layout->addWidget(launchButton);
    logoutButton = new QPushButton(buttonsWidget);
    logoutButton->setObjectName(QString::fromUtf8("logoutButton"));
    logoutButton->setEnabled(true);
    logoutButton->setStyleSheet(buttonStyle);
    logoutButton->setFlat(true);
    buttons_layout->addWidget(logoutButton);
    checkforUpdatesButton = new QPushButton(buttonsWidget);
    checkforUpdatesButton->setObjectName(QString::fromUtf8("checkforUpdatesButton"));
    checkforUpdatesButton->setEnabled(true);
    checkforUpdatesButton->setFont(formFont({"Montserrat SemiBold", 16, 0, 0, 7}));
    checkforUpdatesButton->setStyleSheet(buttonStyle);
    checkforUpdatesButton->setFlat(true);
    buttons_layout->addWidget(checkforUpdatesButton);
    main_layout->addWidget(buttonsWidget);

    loginWidget = new QWidget(centralwidget);
    loginWidget->setObjectName(QString::fromUtf8("loginWidget"));
    LoginLayout = new QVBoxLayout(loginWidget);
    LoginLayout->setObjectName(QString::fromUtf8("LoginLayout"));
    loginButton = new QPushButton(loginWidget);
    loginButton->setObjectName(QString::fromUtf8("loginButton"));
    loginButton->setAutoDefault(true);
    loginButton->setStyleSheet(buttonStyle);
    LoginLayout->addWidget(loginButton);
    LoginLayout->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Fixed));
    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName(QString::fromUtf8("horizontalLayout_2"));
    // This spacer and its twin after the icons are at most 40 wide and may shrink to nothing, so
    // in a wide window the extra width goes to the three icon buttons.
    horizontalLayout_2->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Maximum, QSizePolicy::Minimum));
    googleAuthButton = iconButton(loginWidget, "googleAuthButton", ":/resources/images/google.png");
    horizontalLayout_2->addWidget(googleAuthButton);
    facebookAuthButton =
        iconButton(loginWidget, "facebookAuthButton", ":/resources/images/facebook.png");
    horizontalLayout_2->addWidget(facebookAuthButton);
    discordAuthButton =
        iconButton(loginWidget, "discordAuthButton", ":/resources/images/discord.png");
    horizontalLayout_2->addWidget(discordAuthButton);
    horizontalLayout_2->addItem(
        new QSpacerItem(40, 20, QSizePolicy::Maximum, QSizePolicy::Minimum));
    // Gives the row its parent layout. The icon buttons were created with loginWidget as parent,
    // which is the widget this layout belongs to.
    LoginLayout->addLayout(horizontalLayout_2);
    main_layout->addWidget(loginWidget);

    loaderWidget = new QWidget(centralwidget);
    loaderWidget->setObjectName(QString::fromUtf8("loaderWidget"));
    loaderWidget->setMinimumSize(QSize(50, 50));
    verticalLayout_5 = new QVBoxLayout(loaderWidget);
    verticalLayout_5->setObjectName(QString::fromUtf8("verticalLayout_5"));
    waitinglabel = new QLabel(loaderWidget);
    waitinglabel->setObjectName(QString::fromUtf8("waitinglabel"));
    waitinglabel->setFont(formFont({"Montserrat", 14, 1, -1, 75}));
    waitinglabel->setAlignment(Qt::AlignCenter);
    waitinglabel->setStyleSheet(labelStyle);
    verticalLayout_5->addWidget(waitinglabel);
    verticalLayout_5->addItem(
        new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding));
    // The spinner is not added to verticalLayout_5: it places itself over the middle of
    // loaderWidget and follows that widget's size. The values ask for 48 square-cornered lines,
    // each 5 long and 10 wide, starting 20 from the centre and making one turn a second. It stays
    // invisible until start() is called.
    spinner = new WaitingSpinner(loaderWidget, 0.0, 10.0, 60.0, 20.0, 48, 5.0, 10.0, 1.0,
                                 QColor(255, 255, 255));
    main_layout->addWidget(loaderWidget);

    verticalLayout_3->addLayout(main_layout);
    // The window takes ownership of the central widget, and with it of everything built above.
    MainWindow->setCentralWidget(centralwidget);

    retranslateUi(MainWindow);

    // Connects slots of MainWindow named on_<object name>_<signal> to the matching child objects.
    // It finds children by object name, so it has to come after the setObjectName() calls, and
    // renaming an object can silently drop such a connection.
    QMetaObject::connectSlotsByName(MainWindow);
}

// Can be called again after a language change, but only once setupUi() has created the widgets. It
// overwrites whatever label_2, welcomelabel and waitinglabel show at that moment, so a caller has
// to set any run-time text again afterwards.
void Ui_MainWindow::retranslateUi(QMainWindow *MainWindow)
{
    // The context "MainWindow" and the English text together form the lookup key. Without a
    // matching translation the English text itself is shown, so rewording it here also detaches
    // existing translations.
    MainWindow->setWindowTitle(
        QCoreApplication::translate("MainWindow", "Tavrolune Launcher", nullptr));
    label_2->setText(QCoreApplication::translate("MainWindow", "Checking for updates...", nullptr));
    welcomelabel->setText(QCoreApplication::translate("MainWindow", "Welcome!", nullptr));
    waitinglabel->setText(
        QCoreApplication::translate("MainWindow", "Waiting for the login...", nullptr));
    launchButton->setText(QCoreApplication::translate("MainWindow", "Launch", nullptr));
    logoutButton->setText(QCoreApplication::translate("MainWindow", "Logout", nullptr));
    checkforUpdatesButton->setText(
        QCoreApplication::translate("MainWindow", "Check For Updates", nullptr));
    loginButton->setText(QCoreApplication::translate("MainWindow", "Login", nullptr));
}
