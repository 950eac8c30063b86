// Tavrolune.exe for the demo: a stand-in for the game that shows what the launcher handed it.
// It lists its arguments with the access token masked, asks the web service's profile
// endpoint (SITE_ENDPOINT from the launcher's settings) whether the token is good, and, when
// TAVROLUNE_DEMO_GAME_RECORD names a file, records all of it there as JSON for tests (the token
// itself only as its SHA-256). Headless (TAVROLUNE_DEMO_GAME_HEADLESS=1, or an offscreen Qt
// platform) it prints one line and ends; otherwise it shows a small window.

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSaveFile>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <thread>

#include "core/messages.h"
#include "core/settings.h"
#include "net/httpclient.h"
#include "net/webservice.h"

namespace
{

const QString kTokenPrefix = QStringLiteral("-access_token=");

struct Verification {
    QString status; // "accepted", "rejected" or "not checked"
    QString username;
    QString detail;
};

QString masked(const QString &arg)
{
    if (!arg.startsWith(kTokenPrefix))
        return arg;
    const QString token = arg.mid(kTokenPrefix.size());
    const QString shown = token.size() >= 12 ? token.left(4) : QString();
    return kTokenPrefix + shown + QStringLiteral("…(%1 characters)").arg(token.size());
}

QString tokenOf(const QStringList &args)
{
    for (const QString &arg : args)
        if (arg.startsWith(kTokenPrefix))
            return arg.mid(kTokenPrefix.size());
    return QString();
}

Verification verify(const QString &token, const CancelToken &cancel = CancelToken())
{
    if (token.isEmpty())
        return {QStringLiteral("not checked"), QString(),
                QStringLiteral("no access token was given")};
    const Settings settings = Settings::load();
    const Settings::Value site = settings.siteEndpoint();
    if (!site.ok())
        return {QStringLiteral("not checked"), QString(), messages::text(*site.failure)};
    HttpClient client(cancel);
    HttpClient::Options options;
    options.authorization = webservice::bearer(token);
    options.totalTimeoutSeconds = 10;
    const HttpClient::Response response = client.get(webservice::profileUrl(site.value), options);
    if (!response.ok())
        return {QStringLiteral("not checked"), QString(), messages::text(*response.failure)};
    const auto object = webservice::parseObject(response.body);
    const auto name = object ? webservice::usernameFrom(*object) : std::nullopt;
    if (response.status == 200 && name)
        return {QStringLiteral("accepted"), *name, QString()};
    return {QStringLiteral("rejected"), QString(),
            QStringLiteral("the profile endpoint answered with status %1").arg(response.status)};
}

void record(const QStringList &args, const Verification &v)
{
    const QString file = qEnvironmentVariable("TAVROLUNE_DEMO_GAME_RECORD");
    if (file.isEmpty())
        return;
    QJsonArray arguments;
    for (int i = 1; i < args.size(); ++i)
        arguments.append(masked(args[i]));
    const QString token = tokenOf(args);
    QJsonObject object{
        {QStringLiteral("program"), args.value(0)},
        {QStringLiteral("arguments"), arguments},
        {QStringLiteral("working_directory"), QDir::currentPath()},
        {QStringLiteral("access_token_sha256"),
         token.isEmpty()
             ? QString()
             : QString::fromLatin1(
                   QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex())},
        {QStringLiteral("verification"), v.status},
        {QStringLiteral("username"), v.username},
        {QStringLiteral("detail"), v.detail},
    };
    QSaveFile out(file);
    if (out.open(QIODevice::WriteOnly)) {
        out.write(QJsonDocument(object).toJson());
        out.commit();
    }
}

QString summary(const QStringList &args, const Verification &v)
{
    QStringList shown;
    for (int i = 1; i < args.size(); ++i)
        shown << masked(args[i]);
    QString result =
        QStringLiteral("Tavrolune demo game started with: %1").arg(shown.join(QLatin1Char(' ')));
    if (v.status == QLatin1String("accepted"))
        result += QStringLiteral("\nThe platform accepted the access token: signed in as %1.")
                      .arg(v.username);
    else if (v.status == QLatin1String("rejected"))
        result += QStringLiteral("\nThe platform rejected the access token (%1).").arg(v.detail);
    else
        result += QStringLiteral("\nThe access token was not checked: %1").arg(v.detail);
    return result;
}

} // namespace

int main(int argc, char *argv[])
{
    // The arguments as the launcher gave them, before Qt looks at any.
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    const bool headless =
        qEnvironmentVariable("TAVROLUNE_DEMO_GAME_HEADLESS") == QLatin1String("1") ||
        QGuiApplication::platformName() == QLatin1String("offscreen") ||
        QGuiApplication::platformName() == QLatin1String("minimal");
    if (headless) {
        const Verification v = verify(tokenOf(args));
        record(args, v);
        std::printf("%s\n",
                    qUtf8Printable(summary(args, v).replace(QLatin1Char('\n'), QLatin1Char(' '))));
        return 0;
    }

    QWidget window;
    window.setWindowTitle(QStringLiteral("Tavrolune (demo game)"));
    window.setStyleSheet(QStringLiteral("background:#1e1e1e; color:#ffffff; font-size:14px;"));
    auto *layout = new QVBoxLayout(&window);
    auto *title = new QLabel(QStringLiteral("<h2>Tavrolune</h2><p>Demo game: the launcher started "
                                            "this program.</p>"));
    auto *label = new QLabel(
        summary(args, {QStringLiteral("not checked"), QString(), QStringLiteral("checking…")}));
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(title);
    layout->addWidget(label);
    window.resize(560, 220);
    window.show();
    // The check blocks on the network, so it runs beside the event loop.
    const CancelToken cancel;
    std::thread check([args, label, &window, cancel] {
        const Verification v = verify(tokenOf(args), cancel);
        record(args, v);
        QMetaObject::invokeMethod(&window, [label, args, v] { label->setText(summary(args, v)); });
    });
    const int status = app.exec();
    // A check still waiting on the network must not outlive the window it reports to.
    cancel.cancel();
    check.join();
    return status;
}
