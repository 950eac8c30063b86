// The window form on its own: members and object names, the widget tree, every setting, the
// fonts, the four style sheet texts, the retranslated texts and the waiting spinner.

#include <QtTest>

#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>
#include <QTranslator>

#include <functional>
#include <memory>

#include "support/postedevents.h"
#include "ui/mainwindow.h"

namespace
{

// Expected sheet of label_2, welcomelabel and waitinglabel. styleSheets() compares it with the
// widget's sheet byte for byte, so the four-space indents and the missing newline after the last
// brace are part of the expectation.
const QString kLabelSheet = QStringLiteral("QLabel{\n"
                                           "    font: 63 14pt \"Montserrat SemiBold\";\n"
                                           "    color: #FFFFFF;\n"
                                           "}");

// Expected sheet of launchButton, logoutButton, checkforUpdatesButton and loginButton. The blank
// lines and the embedded comment have no effect on the look, but they are compared like the rest,
// so tidying them here makes four rows fail.
const QString kButtonSheet = QStringLiteral("QPushButton{\n"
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
                                            "}");

// Unlike the two sheets above, this one ends with a newline after the last brace and has two
// spaces before the chunk colour. Both must stay for the comparison to hold.
const QString kProgressSheet = QStringLiteral("QProgressBar {\n"
                                              "    border: 2px solid grey;\n"
                                              "    border-radius: 10px;\n"
                                              "    text-align: center;\n"
                                              "    color: #FFFFFF;\n"
                                              "}\n"
                                              "QProgressBar::chunk { background:  #8C44F2; }\n");

using Member = std::function<QObject *(Ui_MainWindow &)>;

// Every member of the form except the spinner, by its object name.
const QList<QPair<QString, Member>> &members()
{
    // Built once, on the first call, and returned by reference, so an entry may be held for a
    // whole test. The functions take the form as an argument because init() sets up a new window
    // for each row; a pointer stored here would soon refer to a deleted widget.
    static const QList<QPair<QString, Member>> table = {
        {"centralwidget", [](Ui_MainWindow &f) -> QObject * { return f.centralwidget; }},
        {"verticalLayout_3", [](Ui_MainWindow &f) -> QObject * { return f.verticalLayout_3; }},
        {"main_layout", [](Ui_MainWindow &f) -> QObject * { return f.main_layout; }},
        {"label", [](Ui_MainWindow &f) -> QObject * { return f.label; }},
        {"updatesWidget", [](Ui_MainWindow &f) -> QObject * { return f.updatesWidget; }},
        {"updates_layout", [](Ui_MainWindow &f) -> QObject * { return f.updates_layout; }},
        {"label_2", [](Ui_MainWindow &f) -> QObject * { return f.label_2; }},
        {"progressBar", [](Ui_MainWindow &f) -> QObject * { return f.progressBar; }},
        {"buttonsWidget", [](Ui_MainWindow &f) -> QObject * { return f.buttonsWidget; }},
        {"buttons_layout", [](Ui_MainWindow &f) -> QObject * { return f.buttons_layout; }},
        {"welcomelabel", [](Ui_MainWindow &f) -> QObject * { return f.welcomelabel; }},
        {"launchButton", [](Ui_MainWindow &f) -> QObject * { return f.launchButton; }},
        {"logoutButton", [](Ui_MainWindow &f) -> QObject * { return f.logoutButton; }},
        {"checkforUpdatesButton",
         [](Ui_MainWindow &f) -> QObject * { return f.checkforUpdatesButton; }},
        {"loginWidget", [](Ui_MainWindow &f) -> QObject * { return f.loginWidget; }},
        {"LoginLayout", [](Ui_MainWindow &f) -> QObject * { return f.LoginLayout; }},
        {"loginButton", [](Ui_MainWindow &f) -> QObject * { return f.loginButton; }},
        {"horizontalLayout_2", [](Ui_MainWindow &f) -> QObject * { return f.horizontalLayout_2; }},
        {"googleAuthButton", [](Ui_MainWindow &f) -> QObject * { return f.googleAuthButton; }},
        {"facebookAuthButton", [](Ui_MainWindow &f) -> QObject * { return f.facebookAuthButton; }},
        {"discordAuthButton", [](Ui_MainWindow &f) -> QObject * { return f.discordAuthButton; }},
        {"loaderWidget", [](Ui_MainWindow &f) -> QObject * { return f.loaderWidget; }},
        {"verticalLayout_5", [](Ui_MainWindow &f) -> QObject * { return f.verticalLayout_5; }},
        {"waitinglabel", [](Ui_MainWindow &f) -> QObject * { return f.waitinglabel; }},
    };
    return table;
}

// What a layout item is, in a form easy to compare: a widget or layout by object name, a
// spacer by its size hint and policies.
QString describe(QLayoutItem *item)
{
    // An item is just one of the three kinds, and the accessors of the other kinds return null, so
    // the first one that answers decides. A nested layout is its own item and is given by name,
    // without its contents.
    if (QWidget *w = item->widget())
        return w->objectName();
    if (QLayout *l = item->layout())
        return l->objectName();
    if (QSpacerItem *s = item->spacerItem()) {
        const QSize hint = s->sizeHint();
        const QSizePolicy p = s->sizePolicy();
        // Policies are written as their enum numbers. A 20x40 spacer with Minimum (1) and
        // Expanding (7) becomes "spacer 20x40 1/7 stretch 0/0".
        return QStringLiteral("spacer %1x%2 %3/%4 stretch %5/%6")
            .arg(hint.width())
            .arg(hint.height())
            .arg(int(p.horizontalPolicy()))
            .arg(int(p.verticalPolicy()))
            .arg(p.horizontalStretch())
            .arg(p.verticalStretch());
    }
    return QStringLiteral("?");
}

// Builds the expected text for a spacer in the format that describe() produces, so the two must
// change together. The stretch is fixed at 0/0, which makes a spacer with any stretch of its own
// fail the comparison.
QString spacer(int w, int h, QSizePolicy::Policy hp, QSizePolicy::Policy vp)
{
    return QStringLiteral("spacer %1x%2 %3/%4 stretch 0/0").arg(w).arg(h).arg(int(hp)).arg(int(vp));
}

// Lists one layout's items in layout order. It does not go into nested layouts, which is why
// layoutItems_data() has a separate row for each of them.
QStringList items(QLayout *layout)
{
    QStringList out;
    for (int i = 0; i < layout->count(); ++i)
        out << describe(layout->itemAt(i));
    return out;
}

// Names the direct children in the order they were added to the parent. Objects that are neither
// widget nor layout are left out, and a child without a name is given by its class name, which is
// how the spinner appears as "WaitingSpinner".
QStringList childNames(QObject *parent)
{
    QStringList out;
    for (QObject *child : parent->children())
        if (qobject_cast<QWidget *>(child) || qobject_cast<QLayout *>(child))
            out << (child->objectName().isEmpty()
                        ? QString::fromLatin1(child->metaObject()->className())
                        : child->objectName());
    return out;
}

// Prefixes every text of the "MainWindow" context, to show that each passes through it.
class MarkingTranslator : public QTranslator
{
public:
    // For the source text "Login" in the "MainWindow" context this gives "[MainWindow]Login". Any
    // other context gets a null string, which Qt takes as no translation, so it goes on to other
    // translators or the source text.
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        if (qstrcmp(context, "MainWindow") == 0)
            return QStringLiteral("[MainWindow]") + QString::fromUtf8(sourceText);
        return QString();
    }
    // No translation file is loaded, so the base class would report itself empty, and
    // installTranslator() returns false for an empty translator. This override keeps the check in
    // textsPassThroughTranslate() from failing.
    bool isEmpty() const override { return false; }
};

} // namespace

// Qt Test runs the private slots as tests, in declaration order, and takes the rows of a test from
// the slot with the same name plus "_data". It calls init() and cleanup() around every row as well
// as every plain test, so a test may change the form freely without affecting the next.
class TestForm : public QObject
{
    Q_OBJECT
private:
    // Owns the window and, through Qt's parent and child ownership, the widgets and layouts in it.
    std::unique_ptr<QMainWindow> m_window;
    // Holds plain pointers into the tree owned by m_window, so they are usable only between init()
    // and cleanup().
    Ui_MainWindow m_form;

private slots:
    void init();
    void cleanup();

    void objectNames_data();
    void objectNames();
    void spinnerHasNoName();
    void layoutItems_data();
    void layoutItems();
    void creationOrder_data();
    void creationOrder();
    void windowSettings();
    void logoLabel();
    void progressBar();
    void buttons_data();
    void buttons();
    void iconButtons_data();
    void iconButtons();
    void fonts_data();
    void fonts();
    void styleSheets_data();
    void styleSheets();
    void retranslatedTexts_data();
    void retranslatedTexts();
    void retranslateTouchesNothingElse();
    void textsPassThroughTranslate();
    void allWidgetsVisibleAfterSetup();
    void spinnerSettings();
    void spinnerTurnsOnlyWhileStarted();
};

void TestForm::init()
{
    // The window is not shown here. Tests that need real geometry or painting call show()
    // themselves, and fonts() relies on the widgets still being unpolished.
    m_window = std::make_unique<QMainWindow>();
    m_form.setupUi(m_window.get());
}

void TestForm::cleanup()
{
    // Deletes the whole widget tree. The pointers in m_form dangle from here until the next init()
    // fills them again.
    m_window.reset();
}

void TestForm::objectNames_data()
{
    // A row carries only an index into members(), because the function in an entry is not a type
    // that QFETCH could read back without registration. The object name serves as the row's tag.
    QTest::addColumn<int>("index");
    for (int i = 0; i < members().size(); ++i)
        QTest::newRow(qPrintable(members().at(i).first)) << i;
}

void TestForm::objectNames()
{
    QFETCH(int, index);
    const auto &entry = members().at(index);
    QObject *member = entry.second(m_form);
    QVERIFY(member);
    QCOMPARE(member->objectName(), entry.first);
    // The search is recursive, so this shows that the member hangs somewhere in the window's tree.
    // The count on the next line rules out a second object with the same name, which would make
    // lookups by name in the other tests ambiguous.
    QCOMPARE(m_window->findChild<QObject *>(entry.first), member);
    QCOMPARE(m_window->findChildren<QObject *>(entry.first).size(), 1);
    // findChild() never returns the object it is called on, so the window's own name needs a
    // separate check.
    QCOMPARE(m_window->objectName(), QStringLiteral("MainWindow"));
}

void TestForm::spinnerHasNoName()
{
    QVERIFY(m_form.spinner);
    QVERIFY(m_form.spinner->objectName().isEmpty());
    QCOMPARE(m_form.spinner->parentWidget(), m_form.loaderWidget);
    // indexOf() gives -1 for a widget the layout does not hold. The spinner is a child of
    // loaderWidget but is placed by no layout in the window, so its position has to come from
    // elsewhere; spinnerTurnsOnlyWhileStarted() checks the result.
    for (QLayout *layout : m_window->findChildren<QLayout *>())
        QCOMPARE(layout->indexOf(m_form.spinner), -1);
    QVERIFY(!m_form.spinner->isSpinning());
}

void TestForm::layoutItems_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("verticalLayout_3") << "verticalLayout_3" << QStringList{"main_layout"};
    QTest::newRow("main_layout") << "main_layout"
                                 << QStringList{"label", "updatesWidget", "buttonsWidget",
                                                "loginWidget", "loaderWidget"};
    QTest::newRow("updates_layout") << "updates_layout" << QStringList{"label_2", "progressBar"};
    // The expanding spacer takes up spare height between the welcome text and the buttons, so the
    // buttons gather at the bottom of their panel.
    QTest::newRow("buttons_layout")
        << "buttons_layout"
        << QStringList{"welcomelabel", spacer(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding),
                       "launchButton", "logoutButton", "checkforUpdatesButton"};
    QTest::newRow("LoginLayout") << "LoginLayout"
                                 << QStringList{
                                        "loginButton",
                                        spacer(20, 20, QSizePolicy::Minimum, QSizePolicy::Fixed),
                                        "horizontalLayout_2"};
    // The equal spacers at both ends keep the three icon buttons in the middle of the row.
    QTest::newRow("horizontalLayout_2")
        << "horizontalLayout_2"
        << QStringList{spacer(40, 20, QSizePolicy::Maximum, QSizePolicy::Minimum),
                       "googleAuthButton", "facebookAuthButton", "discordAuthButton",
                       spacer(40, 20, QSizePolicy::Maximum, QSizePolicy::Minimum)};
    QTest::newRow("verticalLayout_5")
        << "verticalLayout_5"
        << QStringList{"waitinglabel",
                       spacer(20, 20, QSizePolicy::Minimum, QSizePolicy::Expanding)};
}

void TestForm::layoutItems()
{
    QFETCH(QString, layout);
    QFETCH(QStringList, expected);
    auto *l = m_window->findChild<QLayout *>(layout);
    QVERIFY(l);
    // Compares order, names and spacer properties in one step, since each item is reduced to a
    // string.
    QCOMPARE(items(l), expected);
    // No margins, spacing or stretch of our own: Qt's defaults stay.
    QWidget top;
    // The style may choose larger default margins for a layout in a top-level window than for one
    // in a child widget, so a layout set directly on top could give the wrong reference values.
    auto *host = new QWidget(&top); // a child widget, like every panel
    // Must be declared after top. Locals are destroyed in reverse order, so this layout detaches
    // from host first; otherwise host would be deleted along with top and would try to delete a
    // layout that lives on the stack.
    QVBoxLayout defaults(host);
    QCOMPARE(l->spacing(), defaults.spacing());
    // Only a layout set directly on a widget gets the style's margins. For main_layout,
    // parentWidget() is centralwidget, whose layout is verticalLayout_3, so the margin check is
    // skipped; the same goes for horizontalLayout_2.
    if (l->parentWidget() && l->parentWidget()->layout() == l)
        QCOMPARE(l->contentsMargins(), defaults.contentsMargins());
    if (auto *box = qobject_cast<QBoxLayout *>(l))
        for (int i = 0; i < box->count(); ++i)
            QCOMPARE(box->stretch(i), 0);
}

// The order of creation matters beyond appearance: by default it sets the tab order and which
// sibling is drawn on top.
void TestForm::creationOrder_data()
{
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QStringList>("children");
    // A layout created on its widget comes before the widgets put into it. main_layout is missing
    // here because a nested layout is a child of its outer layout, while the widgets inside it
    // still belong to centralwidget.
    QTest::newRow("centralwidget")
        << "centralwidget" << QStringList{"verticalLayout_3", "label",       "updatesWidget",
                                          "buttonsWidget",    "loginWidget", "loaderWidget"};
    QTest::newRow("verticalLayout_3") << "verticalLayout_3" << QStringList{"main_layout"};
    QTest::newRow("updatesWidget")
        << "updatesWidget" << QStringList{"updates_layout", "label_2", "progressBar"};
    QTest::newRow("buttonsWidget") << "buttonsWidget"
                                   << QStringList{"buttons_layout", "welcomelabel", "launchButton",
                                                  "logoutButton", "checkforUpdatesButton"};
    // The three icon buttons sit in horizontalLayout_2 yet are children of loginWidget, because a
    // layout never becomes the parent of a widget.
    QTest::newRow("loginWidget") << "loginWidget"
                                 << QStringList{"LoginLayout", "loginButton", "googleAuthButton",
                                                "facebookAuthButton", "discordAuthButton"};
    QTest::newRow("LoginLayout") << "LoginLayout" << QStringList{"horizontalLayout_2"};
    QTest::newRow("loaderWidget") << "loaderWidget"
                                  << QStringList{"verticalLayout_5", "waitinglabel",
                                                 "WaitingSpinner"};
}

void TestForm::creationOrder()
{
    QFETCH(QString, parent);
    QFETCH(QStringList, children);
    QObject *p = m_window->findChild<QObject *>(parent);
    QVERIFY(p);
    // The whole list is compared, so an additional child widget or layout fails the test just as a
    // missing or moved one does.
    QCOMPARE(childNames(p), children);
}

void TestForm::windowSettings()
{
    QCOMPARE(m_window->size(), QSize(460, 598));
    // These are Qt's values for a widget with no limits set, so the window can be resized freely
    // from its initial 460x598.
    QCOMPARE(m_window->minimumSize(), QSize(0, 0));
    QCOMPARE(m_window->maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    QCOMPARE(m_window->styleSheet(), QStringLiteral("background: #333333;"));
    QCOMPARE(m_window->centralWidget(), m_form.centralwidget);
    QCOMPARE(m_form.centralwidget->layout(), m_form.verticalLayout_3);
    // With no icon of its own, a window reports the application's icon. Either a null icon or that
    // same icon, recognised by its cache key, therefore means that the form sets none.
    QVERIFY(m_window->windowIcon().isNull() ||
            m_window->windowIcon().cacheKey() == QApplication::windowIcon().cacheKey());
    // findChild() is used on purpose: QMainWindow's menuBar() and statusBar() create the bar when
    // there is none, so asking through them would always find one.
    QVERIFY(!m_window->findChild<QMenuBar *>());
    QVERIFY(!m_window->findChild<QStatusBar *>());
    QVERIFY(!m_window->findChild<QToolBar *>());
    QCOMPARE(m_form.loaderWidget->minimumSize(), QSize(50, 50));
}

void TestForm::logoLabel()
{
    QLabel *label = m_form.label;
    const QSizePolicy p = label->sizePolicy();
    QCOMPARE(p.horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(p.verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(p.horizontalStretch(), 0);
    QCOMPARE(p.verticalStretch(), 0);
    // Compared with a fresh QLabel instead of a fixed value, so the test asks only that the form
    // leaves this flag as Qt sets it.
    QCOMPARE(p.hasHeightForWidth(), QLabel().sizePolicy().hasHeightForWidth());
    QCOMPARE(label->maximumSize(), QSize(500, 108));
    QVERIFY(label->text().isEmpty());
    // The picture is larger than the label's maximum of 500x108, so scaled contents are needed to
    // show all of it. At that maximum it shrinks to about 0.69 of its width and 0.675 of its
    // height.
    QCOMPARE(label->pixmap(Qt::ReturnByValue).size(), QSize(720, 160));
    QVERIFY(label->hasScaledContents());
    // AlignLeading and AlignLeft are the same flag in Qt, so this is simply left and vertically
    // centred, the default of a QLabel.
    QCOMPARE(label->alignment(), Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    QVERIFY(!label->wordWrap());
    // QCOMPARE needs the same type on both sides; AlignCenter alone is an enum value, while
    // alignment() returns the flags type.
    QCOMPARE(m_form.welcomelabel->alignment(), Qt::Alignment(Qt::AlignCenter));
    QCOMPARE(m_form.waitinglabel->alignment(), Qt::Alignment(Qt::AlignCenter));
}

void TestForm::progressBar()
{
    QProgressBar *bar = m_form.progressBar;
    QVERIFY(bar->isEnabled());
    // A new QProgressBar starts at -1, so 24 can only come from the form. With the range 0 to 100
    // the bar shows 24%.
    QCOMPARE(bar->value(), 24);
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QVERIFY(bar->isTextVisible());
}

void TestForm::buttons_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("flat");
    QTest::addColumn<bool>("autoDefault");
    QTest::newRow("launchButton") << "launchButton" << true << false;
    QTest::newRow("logoutButton") << "logoutButton" << true << false;
    QTest::newRow("checkforUpdatesButton") << "checkforUpdatesButton" << true << false;
    // Outside a dialog a QPushButton is not auto-default unless told so, which means that true
    // here must be set by the form. The three rows above agree with Qt's default.
    QTest::newRow("loginButton") << "loginButton" << false << true;
}

void TestForm::buttons()
{
    QFETCH(QString, name);
    QFETCH(bool, flat);
    QFETCH(bool, autoDefault);
    auto *button = m_window->findChild<QPushButton *>(name);
    QVERIFY(button);
    QVERIFY(button->isEnabled());
    QCOMPARE(button->isFlat(), flat);
    QCOMPARE(button->autoDefault(), autoDefault);
    QVERIFY(button->icon().isNull());
    QVERIFY(button->toolTip().isEmpty());
}

void TestForm::iconButtons_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("pixmap");
    // These are the natural sizes of the pictures, all smaller than the 36x36 icon size that
    // iconButtons() expects.
    QTest::newRow("googleAuthButton") << "googleAuthButton" << QSize(21, 20);
    QTest::newRow("facebookAuthButton") << "facebookAuthButton" << QSize(11, 20);
    QTest::newRow("discordAuthButton") << "discordAuthButton" << QSize(22, 18);
}

void TestForm::iconButtons()
{
    QFETCH(QString, name);
    QFETCH(QSize, pixmap);
    auto *button = m_window->findChild<QPushButton *>(name);
    QVERIFY(button);
    QVERIFY(button->text().isEmpty());
    QVERIFY(button->isFlat());
    QCOMPARE(button->iconSize(), QSize(36, 36));
    const QIcon icon = button->icon();
    // A single size in the list shows that the icon holds one pixmap size for this mode and state.
    // For the Google button that is 21x20, and asking for 36x36 below still returns 21x20.
    QCOMPARE(icon.availableSizes(QIcon::Normal, QIcon::Off), QList<QSize>{pixmap});
    // An icon never enlarges its pixmap: it is drawn at its own size.
    QCOMPARE(icon.pixmap(QSize(36, 36)).size(), pixmap);
}

// The last three columns describe what the form sets explicitly. italicSet means that the italic
// property was set at all, not that the text is italic. A weight of 75 is bold on this scale.
void TestForm::fonts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("family");
    QTest::addColumn<int>("pointSize"); // -1: not set
    QTest::addColumn<int>("weight");    // -1: not set
    QTest::addColumn<bool>("italicSet");
    QTest::newRow("label_2") << "label_2"
                             << "Montserrat SemiBold" << 14 << 7 << true;
    QTest::newRow("progressBar") << "progressBar"
                                 << "Montserrat" << -1 << -1 << false;
    QTest::newRow("welcomelabel") << "welcomelabel"
                                  << "Montserrat" << 14 << 75 << false;
    QTest::newRow("checkforUpdatesButton") << "checkforUpdatesButton"
                                           << "Montserrat SemiBold" << 16 << 7 << true;
    QTest::newRow("waitinglabel") << "waitinglabel"
                                  << "Montserrat" << 14 << 75 << false;
}

void TestForm::fonts()
{
    QFETCH(QString, name);
    QFETCH(QString, family);
    QFETCH(int, pointSize);
    QFETCH(int, weight);
    QFETCH(bool, italicSet);
    auto *widget = m_window->findChild<QWidget *>(name);
    QVERIFY(widget);
    // Read before the widget is polished: afterwards the style sheet's font takes over.
    const QFont font = widget->font();
    QCOMPARE(font.family(), family);
    // resolve() is a bit mask of the properties set explicitly on this font. It tells a value
    // chosen by the form from one that merely comes from the default font, even when the two are
    // equal.
    QVERIFY(font.resolve() & QFont::FamilyResolved);
    // The comparison works both ways: for progressBar, with -1 in the row, the size bit must be
    // clear, and for label_2, with 14, it must be set.
    QCOMPARE(bool(font.resolve() & QFont::SizeResolved), pointSize >= 0);
    QCOMPARE(bool(font.resolve() & QFont::WeightResolved), weight >= 0);
    QCOMPARE(bool(font.resolve() & QFont::StyleResolved), italicSet);
    if (pointSize >= 0)
        QCOMPARE(font.pointSize(), pointSize);
    if (weight >= 0)
        QCOMPARE(font.weight(), weight);
    // The style bit is set although the font is upright, which is what an explicit
    // setItalic(false) leaves behind.
    if (italicSet)
        QVERIFY(!font.italic());
}

void TestForm::styleSheets_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("sheet");
    QTest::newRow("label_2") << "label_2" << kLabelSheet;
    QTest::newRow("welcomelabel") << "welcomelabel" << kLabelSheet;
    QTest::newRow("waitinglabel") << "waitinglabel" << kLabelSheet;
    QTest::newRow("launchButton") << "launchButton" << kButtonSheet;
    QTest::newRow("logoutButton") << "logoutButton" << kButtonSheet;
    QTest::newRow("checkforUpdatesButton") << "checkforUpdatesButton" << kButtonSheet;
    QTest::newRow("loginButton") << "loginButton" << kButtonSheet;
    QTest::newRow("progressBar") << "progressBar" << kProgressSheet;
    // The "(none)" rows expect an empty text. The window's background rule applies to these
    // widgets too, but styleSheet() returns only what was set on the widget itself.
    QTest::newRow("label (none)") << "label" << QString();
    QTest::newRow("googleAuthButton (none)") << "googleAuthButton" << QString();
    QTest::newRow("updatesWidget (none)") << "updatesWidget" << QString();
}

void TestForm::styleSheets()
{
    QFETCH(QString, name);
    QFETCH(QString, sheet);
    auto *widget = m_window->findChild<QWidget *>(name);
    QVERIFY(widget);
    QCOMPARE(widget->styleSheet().toUtf8(), sheet.toUtf8());
}

void TestForm::retranslatedTexts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    // No translator is installed in this test, so the source texts themselves are expected.
    // textOf() treats the name "MainWindow" as a request for the window title.
    QTest::newRow("window title") << "MainWindow"
                                  << "Tavrolune Launcher";
    QTest::newRow("label_2") << "label_2"
                             << "Checking for updates...";
    QTest::newRow("welcomelabel") << "welcomelabel"
                                  << "Welcome!";
    QTest::newRow("waitinglabel") << "waitinglabel"
                                  << "Waiting for the login...";
    QTest::newRow("launchButton") << "launchButton"
                                  << "Launch";
    QTest::newRow("logoutButton") << "logoutButton"
                                  << "Logout";
    QTest::newRow("checkforUpdatesButton") << "checkforUpdatesButton"
                                           << "Check For Updates";
    QTest::newRow("loginButton") << "loginButton"
                                 << "Login";
}

// Reads the text of a label or any kind of button by object name. The window is handled first
// because findChild() does not look at the window itself. An unknown name or another kind of
// object gives the marker text at the end, so the comparison fails with a readable message instead
// of a crash.
static QString textOf(QMainWindow *window, const QString &name)
{
    if (name == QLatin1String("MainWindow"))
        return window->windowTitle();
    QObject *o = window->findChild<QObject *>(name);
    if (auto *label = qobject_cast<QLabel *>(o))
        return label->text();
    if (auto *button = qobject_cast<QAbstractButton *>(o))
        return button->text();
    return QStringLiteral("<no such widget>");
}

void TestForm::retranslatedTexts()
{
    QFETCH(QString, name);
    QFETCH(QString, text);
    QCOMPARE(textOf(m_window.get(), name), text);
}

// Changes values the form has set, calls retranslateUi() again and checks what was overwritten.
// The launch button's text must return, which proves that the call did its work; the other changes
// must survive.
void TestForm::retranslateTouchesNothingElse()
{
    // The form gives this label and the Google button no text, so a text placed here would be lost
    // if retranslateUi() wrote to them, even just an empty string.
    m_form.label->setText(QStringLiteral("logo"));
    m_form.googleAuthButton->setText(QStringLiteral("g"));
    m_form.launchButton->setText(QStringLiteral("changed"));
    m_form.progressBar->setValue(77);
    m_form.buttonsWidget->hide();
    m_window->resize(400, 400);
    m_form.retranslateUi(m_window.get());
    QCOMPARE(m_form.launchButton->text(), QStringLiteral("Launch"));
    QCOMPARE(m_form.label->text(), QStringLiteral("logo"));
    QCOMPARE(m_form.googleAuthButton->text(), QStringLiteral("g"));
    QCOMPARE(m_form.progressBar->value(), 77);
    // The window is never shown in this test, so isVisible() would be false for every widget.
    // isHidden() reports the explicit hide() instead.
    QVERIFY(m_form.buttonsWidget->isHidden());
    QCOMPARE(m_window->size(), QSize(400, 400));
}

void TestForm::textsPassThroughTranslate()
{
    MarkingTranslator translator;
    QVERIFY(QCoreApplication::installTranslator(&translator));
    // Installing a translator only sends language change events, and a plain QMainWindow does not
    // react to them by setting the form's texts again, so this call is made by hand.
    m_form.retranslateUi(m_window.get());
    // Removed before the comparisons because a failing QCOMPARE returns from the function at once.
    // The texts already set keep their prefix.
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(m_window->windowTitle(), QStringLiteral("[MainWindow]Tavrolune Launcher"));
    QCOMPARE(m_form.label_2->text(), QStringLiteral("[MainWindow]Checking for updates..."));
    QCOMPARE(m_form.loginButton->text(), QStringLiteral("[MainWindow]Login"));
    QCOMPARE(m_form.checkforUpdatesButton->text(), QStringLiteral("[MainWindow]Check For Updates"));
}

void TestForm::allWidgetsVisibleAfterSetup()
{
    // The form hides nothing: all four panels stand under the logo.
    for (QWidget *w : {static_cast<QWidget *>(m_form.label), m_form.updatesWidget,
                       m_form.buttonsWidget, m_form.loginWidget, m_form.loaderWidget})
        QVERIFY2(!w->isHidden(), qPrintable(w->objectName()));
    // Showing the window makes the layouts run; until then the panels have no meaningful positions
    // to compare.
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    // The logo and the panels are all children of centralwidget, so their geometries share one
    // coordinate system. The first panel is held against the logo's bottom edge, and each later
    // one against the top of the panel before it.
    const int logoBottom = m_form.label->geometry().bottom();
    int previousTop = logoBottom;
    for (QWidget *panel :
         {m_form.updatesWidget, m_form.buttonsWidget, m_form.loginWidget, m_form.loaderWidget}) {
        QVERIFY(panel->isVisible());
        QVERIFY2(panel->geometry().top() > previousTop, qPrintable(panel->objectName()));
        previousTop = panel->geometry().top();
    }
    QVERIFY(!m_form.spinner->isSpinning());
}

void TestForm::spinnerSettings()
{
    const WaitingSpinner *s = m_form.spinner;
    // QCOMPARE is tolerant of tiny rounding differences between floating-point values, but next to
    // 0.0 that tolerance vanishes, so the roundness must be exactly zero.
    QCOMPARE(s->roundness(), 0.0);
    QCOMPARE(s->minimumTrailOpacity(), 10.0);
    QCOMPARE(s->trailFadePercentage(), 60.0);
    QCOMPARE(s->innerRadius(), 20.0);
    QCOMPARE(s->numberOfLines(), 48);
    QCOMPARE(s->lineLength(), 5.0);
    QCOMPARE(s->lineWidth(), 10.0);
    QCOMPARE(s->revolutionsPerSecond(), 1.0);
    QCOMPARE(s->color(), QColor(255, 255, 255));
}

// Paints the widget into an image and counts the pixels whose red value is above 200. The form's
// background #333333 has a red value of 51 and stays out, while the spinner's white has 255 and
// counts.
static int visiblePixels(QWidget *w)
{
    const QImage image = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qRed(image.pixel(x, y)) > 200)
                ++count;
    return count;
}

void TestForm::spinnerTurnsOnlyWhileStarted()
{
    // Hiding the other panels before the window is shown leaves the height below the logo to the
    // loader panel, where the spinner's position is checked later.
    m_form.updatesWidget->hide();
    m_form.buttonsWidget->hide();
    m_form.loginWidget->hide();
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    WaitingSpinner *s = m_form.spinner;
    QCOMPARE(visiblePixels(s), 0); // still: nothing drawn over the dark background
    // Only its timer moves it, and that is not running: what was posted changes nothing.
    const int before = s->currentStep();
    QVERIFY(!s->isSpinning());
    handPostedEvents();
    QCOMPARE(s->currentStep(), before);

    s->start();
    QVERIFY(s->isSpinning());
    // The timer fires only while the event loop runs. QTRY_VERIFY keeps processing events until
    // the condition holds or its timeout ends, whereas a plain QVERIFY would look just once.
    QTRY_VERIFY(s->currentStep() != before); // the timer moves it
    QVERIFY(visiblePixels(s) > 0);
    // Centred on the loader panel, inside it.
    QVERIFY(m_form.loaderWidget->rect().contains(s->geometry()));
    // One pixel of difference is allowed because centres are whole numbers. A 50 pixel wide
    // spinner at x 25 in a 101 pixel wide panel has its centre at 49, the panel at 50.
    QVERIFY(qAbs(s->geometry().center().x() - m_form.loaderWidget->rect().center().x()) <= 1);

    s->stop();
    QVERIFY(!s->isSpinning());
    // Read after stop() with no event processing in between, so a later difference could only come
    // from a step made while stopped.
    const int stopped = s->currentStep();
    handPostedEvents();
    QCOMPARE(s->currentStep(), stopped);
}

int main(int argc, char **argv)
{
    // Registers the compiled-in resources explicitly, which is needed when they are linked from a
    // static library, where the linker may drop their automatic registration. It has to happen
    // before init() builds a form that uses the pictures.
    Q_INIT_RESOURCE(resources);
    // Must exist before the first widget. Constructing TestForm is harmless in this respect, since
    // its window is created only in init().
    QApplication app(argc, argv);
    TestForm test;
    // The arguments are passed on so that single tests or rows can be chosen on the command line,
    // for example fonts:label_2. The result is zero only when no test failed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_form.moc"
