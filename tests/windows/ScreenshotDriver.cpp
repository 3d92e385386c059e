// Brings one of the real windows into a state worth a picture, for
// scripts/screenshots.sh, and keeps it there until it is ended.
//
//   qbxshare_screenshot_driver server|client|browsers WORK_FOLDER
//
// The server window: files shared, started, one client served and gone and
// another one connected; with "browsers", started sharing to browsers too,
// its box with the address and the QR code shown. The client window: connected to a server in this
// process, the list filled, a download held in the middle. Prints
// "ready WINDOW_ID X Y WIDTH HEIGHT" once the window is in that state.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListView>
#include <QListWidget>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

#include "BrowserShareBox.h"
#include "EventLoopWait.h"
#include "WindowTestKit.h"

using namespace qbxtest;

namespace {

struct CSample {
    const char* name;
    int size;
};

const CSample kSamples[] = {
    {"Quarterly report.pdf", 180 * 1024}, {"holiday-photos.tar.gz", 2 * 1024 * 1024},
    {"meeting notes.txt", 3 * 1024},      {"presentation.odp", 640 * 1024},
    {"budget 2024.ods", 48 * 1024},
};

std::vector<std::string> WriteSamples(const QString& folder) {
    QDir().mkpath(folder);
    std::vector<std::string> paths;
    for (const CSample& sample : kSamples) {
        const QString path = QDir(folder).filePath(QString::fromUtf8(sample.name));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        QByteArray bytes(sample.size, '\0');
        for (int i = 0; i < bytes.size(); ++i)
            bytes[i] = char(i * 13 + 5);
        file.write(bytes);
        paths.push_back(path.toStdString());
    }
    return paths;
}

// The default port when it is free, as a person would leave it.
int Start(CTestServerDlg& server) {
    Click(&server, "1001");
    if (server.IsStarted())
        return server.m_nPort;
    server.m_boxes.m_shown.clear();
    return StartOnFreePort(server);
}

bool Fail(const char* what) {
    std::fprintf(stderr, "screenshot driver: %s\n", what);
    return false;
}

bool StageServer(const QString& work, std::unique_ptr<CTestServerDlg>& server,
                 std::unique_ptr<CTestClientDlg>& client) {
    server = std::make_unique<CTestServerDlg>();
    server->m_nextPick = WriteSamples(work + QStringLiteral("/Public"));
    if (server->m_nextPick.empty())
        return Fail("cannot write the shared files");
    server->move(24, 24);
    server->show();
    Click(server.get(), "1004");
    const int port = Start(*server);
    if (port == 0)
        return Fail("cannot start the server");

    // One client downloads a file and leaves; another one stays.
    client = std::make_unique<CTestClientDlg>();
    client->m_nextFolder = (work + QStringLiteral("/Downloads")).toStdString();
    QDir().mkpath(QString::fromStdString(client->m_nextFolder));
    Click(client.get(), "1006");
    if (!ConnectTo(*client, port) || !SpinUntil([&] { return client->GetFileEntryCount() > 0; }))
        return Fail("the first client did not connect");
    QListView* list = FileList(client.get());
    list->setCurrentIndex(list->model()->index(RowCount(list) - 1, 0));
    Click(client.get(), "1007");
    if (!SpinUntil([&] { return !client->IsDownloading(); }))
        return Fail("the first download did not end");
    Click(client.get(), "1003");
    if (!SpinUntil([&] { return server->GetUserCount() == 0; }))
        return Fail("the first client did not leave");
    client.reset(new CTestClientDlg);
    if (!ConnectTo(*client, port) || !SpinUntil([&] { return server->GetUserCount() == 1; }))
        return Fail("the second client did not connect");
    Control<QListWidget>(server.get(), "1009")->setCurrentRow(1);
    return true;
}

bool StageClient(const QString& work, std::unique_ptr<CTestServerDlg>& server,
                 std::unique_ptr<CTestClientDlg>& client) {
    server = std::make_unique<CTestServerDlg>();
    server->m_nextPick = WriteSamples(work + QStringLiteral("/Public"));
    if (server->m_nextPick.empty())
        return Fail("cannot write the shared files");
    Click(server.get(), "1004");
    const int port = Start(*server);
    if (port == 0)
        return Fail("cannot start the server");

    client = std::make_unique<CTestClientDlg>();
    client->move(24, 24);
    client->show();
    client->m_nextFolder = (work + QStringLiteral("/Downloads")).toStdString();
    QDir().mkpath(QString::fromStdString(client->m_nextFolder));
    Click(client.get(), "1006");
    if (!ConnectTo(*client, port) ||
        !SpinUntil([&] { return client->GetFileEntryCount() == int(std::size(kSamples)); }))
        return Fail("the client did not connect");

    // The big archive, held a little past a third of the way.
    QListView* list = FileList(client.get());
    const QModelIndexList found =
        list->model()->match(list->model()->index(0, 0), Qt::DisplayRole,
                             QStringLiteral("holiday-photos"), 1, Qt::MatchContains);
    if (found.isEmpty())
        return Fail("the archive is not listed");
    list->setCurrentIndex(found.front());
    server->m_bHoldChunks = true;
    Click(client.get(), "1007");
    const uint32_t stopAt = uint32_t(2 * 1024 * 1024 * 0.37);
    while (client->IsDownloading() && client->GetProgressPos() < stopAt) {
        if (!SpinUntil([&] { return !server->m_held.empty(); }))
            return Fail("the download stalled");
        server->ServeOneHeldChunk();
    }
    if (!client->IsDownloading())
        return Fail("the download ended too soon");
    SpinUntil([&] { return !server->m_held.empty(); });
    return true;
}

bool StageBrowsers(const QString& work, std::unique_ptr<CTestServerDlg>& server) {
    server = std::make_unique<CTestServerDlg>();
    server->m_nextPick = WriteSamples(work + QStringLiteral("/Public"));
    if (server->m_nextPick.empty())
        return Fail("cannot write the shared files");
    server->SetShareToBrowsers(true);
    server->move(24, 24);
    server->show();
    Click(server.get(), "1004");
    if (Start(*server) == 0)
        return Fail("cannot start the server");
    if (!server->BrowserShare().IsStarted())
        return Fail("the browser port did not start");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_NO_GLIB", "1");
    QApplication app(argc, argv);
    const bool browsers = argc == 3 && std::strcmp(argv[1], "browsers") == 0;
    if (argc != 3 ||
        (std::strcmp(argv[1], "server") != 0 && std::strcmp(argv[1], "client") != 0 && !browsers)) {
        std::fprintf(stderr, "usage: %s server|client|browsers WORK_FOLDER\n", argv[0]);
        return 2;
    }
    const bool serverWindow = std::strcmp(argv[1], "server") == 0 || browsers;
    const QString work = QString::fromLocal8Bit(argv[2]);

    std::unique_ptr<CTestServerDlg> server;
    std::unique_ptr<CTestClientDlg> client;
    const bool staged = browsers       ? StageBrowsers(work, server)
                        : serverWindow ? StageServer(work, server, client)
                                       : StageClient(work, server, client);
    if (!staged)
        return 1;

    QWidget* shown = serverWindow ? static_cast<QWidget*>(server.get()) : client.get();
    shown->activateWindow();
    // Let the window system catch up with the last changes before the picture.
    SpinFor(300);
    const QRect frame = shown->frameGeometry();
    std::printf("ready 0x%llx %d %d %d %d\n", static_cast<unsigned long long>(shown->winId()),
                frame.x(), frame.y(), frame.width(), frame.height());
    std::fflush(stdout);

    // Whoever took the picture ends us; this is only a safety net.
    QTimer::singleShot(120000, &app, &QApplication::quit);
    return app.exec();
}
