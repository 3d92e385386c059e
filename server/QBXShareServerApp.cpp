// QBXShareServer: one window that shares files with one client at a time.
#include <QApplication>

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
