// QBXShareClient: one window that downloads files from a QBX Share server.
#include <QApplication>
#include <csignal>

#include "DialogSupport.h"
#include "MessageBox.h"
#include "QBXClientTexts.h"
#include "QBXShareClientDlg.h"

class CQBXShareClientApp : public QApplication {
public:
    CQBXShareClientApp(int& argc, char** argv) : QApplication(argc, argv) {
        setDesktopFileName(QStringLiteral("QBXShareClient"));
        setWindowIcon(MakeShareIcon(EShareIcon::client));
    }

    int InitInstance() {
        if (!SocketLayerAvailable()) {
            ShowMessageBox(nullptr, kClientCaption, LoadClientText(IDS_SOCKETS_INIT_FAILED), MB_OK);
            return 1;
        }
        CQBXShareClientDlg dlg;
        dlg.exec();
        return 0;
    }
};

int main(int argc, char** argv) {
    // A download past the file size limit must fail as a write, not kill us.
    std::signal(SIGXFSZ, SIG_IGN);
    // Qt's plain Unix event loop costs far less per socket event than glib's.
    qputenv("QT_NO_GLIB", "1");
    CQBXShareClientApp app(argc, argv);
    return app.InitInstance();
}
