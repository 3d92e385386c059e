// Both windows' lists with many entries: the time to take them in, show
// them, scroll through them and select them all, each as a person's input
// would cause it (the client's list arriving in one message, the server's
// from one shared folder).
//
//   qbxshare_list_bench [COUNT]        (default 100000)
//
// Prints one line per window and step, "client add 123.4 ms", for
// bench/run.py. Runs on whatever platform Qt picks (offscreen or Xvfb).
#include <QAbstractItemView>
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "QBXShareClientDlg.h"
#include "QBXShareProtocol.h"
#include "QBXShareServerDlg.h"

namespace {

class CQuietClient : public CQBXShareClientDlg {
public:
    int ShowBox(const std::string&, unsigned, const std::string&) override { return IDOK; }
};

class CQuietServer : public CQBXShareServerDlg {
public:
    int MessageBox(const std::string&, unsigned) override { return IDOK; }
};

void Report(const char* window, const char* step, const QElapsedTimer& timer) {
    std::printf("%s %s %.1f ms\n", window, step, double(timer.nsecsElapsed()) / 1e6);
    std::fflush(stdout);
}

// Every paint the steps asked for, done.
void Settle(QWidget* window) {
    QApplication::processEvents();
    window->repaint();
    QApplication::processEvents();
}

// Shows, scrolls page by page over the whole list and back to the top, and
// selects all with Ctrl+A.
void MeasureList(const char* name, QWidget* window, QAbstractItemView* list) {
    QElapsedTimer timer;
    timer.start();
    window->show();
    (void)QTest::qWaitForWindowExposed(window);
    Settle(window);
    Report(name, "show", timer);

    QScrollBar* bar = list->verticalScrollBar();
    timer.start();
    int pages = 0;
    for (int at = 0; at <= bar->maximum() && pages < 200; at += bar->maximum() / 100 + 1, ++pages) {
        bar->setValue(at);
        list->viewport()->repaint();
    }
    bar->setValue(0);
    list->viewport()->repaint();
    Report(name, "scroll", timer);

    list->setFocus();
    timer.start();
    QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
    Settle(window);
    Report(name, "select-all", timer);
}

std::string EntryName(int i) {
    char name[96];
    std::snprintf(name, sizeof name, "/home/ann/photos/%04d/holiday-%06d.jpg", i / 1000, i);
    return name;
}

void Client(int count) {
    CQuietClient client;
    std::vector<std::string> list;
    list.reserve(size_t(count));
    for (int i = 0; i < count; ++i)
        list.push_back(EntryName(i));
    QElapsedTimer timer;
    timer.start();
    // As the engine hands the list over once its message is read.
    client.OnFileListAdded(list);
    Report("client", "add", timer);
    if (client.GetFileEntryCount() != count)
        std::fprintf(stderr, "list_bench: the client lists %d of %d\n", client.GetFileEntryCount(),
                     count);
    auto* view = client.findChild<QAbstractItemView*>(QStringLiteral("1004"));
    // The list takes input while connected only; here it has no server.
    view->setEnabled(true);
    MeasureList("client", &client, view);
}

bool MakeFolder(const QString& root, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string dir = root.toStdString() + "/" + std::to_string(i / 1000);
        if (i % 1000 == 0 && mkdir(dir.c_str(), 0755) != 0)
            return false;
        const std::string path = dir + "/holiday-" + std::to_string(i) + ".jpg";
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        close(fd);
    }
    return true;
}

void Server(int count) {
    QTemporaryDir folder;
    if (!folder.isValid() || !MakeFolder(folder.path(), count)) {
        std::fprintf(stderr, "list_bench: cannot make %d files\n", count);
        return;
    }
    CQuietServer server;
    QElapsedTimer timer;
    timer.start();
    server.ShareFiles({folder.path().toStdString()});
    Report("server", "add", timer);
    MeasureList("server", &server, server.findChild<QAbstractItemView*>(QStringLiteral("1009")));
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    QApplication app(argc, argv);
    Client(count);
    Server(count);
    return 0;
}
