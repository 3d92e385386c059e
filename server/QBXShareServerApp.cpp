// QBXShareServer: one window that shares files with one client at a time.
#include <QApplication>
#include <QFile>
#include <cstdio>
#include <string>
#include <vector>

#include "DialogSupport.h"
#include "QBXServerTexts.h"
#include "QBXShareServerDlg.h"

class CQBXShareServerApp : public QApplication {
public:
    CQBXShareServerApp(int& argc, char** argv) : QApplication(argc, argv) {
        setDesktopFileName(QStringLiteral("QBXShareServer"));
        setWindowIcon(MakeShareIcon(EShareIcon::server));
    }

    int InitInstance() {
        if (!SocketLayerAvailable()) {
            ShowMessageBox(nullptr, kTextCaption, kTextSocketsInitFailed, MB_OK);
            return 1;
        }
        CQBXShareServerDlg dlg;
        // Files and folders given on the command line (a file manager's "Open
        // With") are shared as listed; Qt has already taken its own options out.
        std::vector<std::string> files;
        const QStringList arguments = QApplication::arguments();
        for (qsizetype i = 1; i < arguments.size(); ++i)
            files.push_back(QFile::encodeName(arguments[i]).toStdString());
        for (const std::string& left : dlg.ShareFiles(files))
            std::fprintf(stderr, "QBXShareServer: %s: neither a regular file nor a folder\n",
                         left.c_str());
        dlg.exec();
        return 0;
    }
};

int main(int argc, char** argv) {
    // Qt's plain Unix event loop costs far less per socket event than glib's.
    qputenv("QT_NO_GLIB", "1");
    CQBXShareServerApp app(argc, argv);
    return app.InitInstance();
}
