#include <QCoreApplication>
#include <QStringList>

#include "selfupdate/selfupdate.h"

// Updater.exe <launcher process id>: started by the launcher right before it ends, after it
// has saved a new build of itself as TavroluneLauncher.bak beside it.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    selfupdate::Options options;
    // The launcher lies beside this program; the working directory is not trusted for that.
    options.installDir = QCoreApplication::applicationDirPath();
    return selfupdate::run(QCoreApplication::arguments().mid(1), options);
}
