// Downloads files between the two real windows, each in a process of its
// own on the offscreen platform (or, with --display, the one the
// environment names), driven through their buttons, fields and list:
//
//   qbxshare_window_bench [--display] --to DIR FILE...
//
// Several FILEs are selected together in the client's list and fetched as
// one set. Exits 0 once DIR holds a byte-identical copy of each FILE, 1 when
// the download or the comparison failed, 2 when it could not be tried. On success it
// prints one line of figures for bench/run.py: the client process's whole
// run, and each side's CPU time and peak RSS.
//
//   qbxshare_window_bench --serve FILE...
//
// Runs the server window alone in this process, sharing the FILEs on a free port,
// for any number of clients from outside: prints "port N" once it serves,
// and "peak N" (KiB) after SIGTERM has stopped it through its Exit button.
//
// The window processes are forked from this one before any Qt object
// exists; each makes its own application object. They run the event loop as
// the programs do and die with the driver.
#include <QAbstractItemModel>
#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QSocketNotifier>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "EntryPath.h"
#include "IPAddressEdit.h"
#include "QBXClientTexts.h"
#include "QBXShareClientDlg.h"
#include "QBXShareServerDlg.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitCannotRun = 2;

// Generous: two Qt programs start on a machine that may be busy.
constexpr int kServerStartMs = 60000;
constexpr int kServerStopMs = 30000;
// The client gives up when neither the list nor the progress moved for this
// long; the engines' own stall time-out covers a message cut in the middle.
constexpr int kClientStallMs = 60000;
constexpr int kPortTries = 50;

// --------------------------------------------------------------------------
// What both window processes share.

// The peak RSS of this process in KiB, 0 when it cannot be read.
long PeakRssKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Makes the forked child a window process: it dies with the driver, and its
// Qt runs offscreen on the plain Unix event loop, as the programs do.
bool g_keepPlatform = false;

void UseOffscreenPlainLoop() {
    if (!g_keepPlatform)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_NO_GLIB", "1");
}

void BecomeWindowProcess(pid_t driver) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != driver)
        _exit(kExitFailed);
    UseOffscreenPlainLoop();
}

template <class W> W* Control(QWidget* dialog, const char* id) {
    return dialog->findChild<W*>(QString::fromLatin1(id));
}

// A click on a real button: nothing happens when the window disabled it.
void Click(QWidget* dialog, const char* id) {
    if (auto* button = Control<QPushButton>(dialog, id))
        button->click();
}

// --------------------------------------------------------------------------
// The server window process.

int g_termPipe[2] = {-1, -1};

void OnTermSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_termPipe[1], &byte, 1);
}

// The real window with its picker and boxes answered at once.
class CBenchServerDlg : public CQBXShareServerDlg {
public:
    explicit CBenchServerDlg(std::vector<std::string> files) : m_files(std::move(files)) {}

    bool PickFilesToShare(std::vector<std::string>& paths) override {
        paths = m_files;
        return true;
    }
    int MessageBox(const std::string& text, unsigned type) override {
        m_lastBox = text;
        return (type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
    }

    std::vector<std::string> m_files;
    std::string m_lastBox;
};

// Shares the file and starts the server on a free port, through the window's
// own controls. Returns the port, or 0.
int ShareAndStart(CBenchServerDlg& dlg) {
    dlg.show();
    // The window comes back with the list of its last run.
    Click(&dlg, "1005");
    Click(&dlg, "1004");
    std::vector<std::string> shared = dlg.GetSharedFiles();
    std::vector<std::string> wanted = dlg.m_files;
    std::sort(shared.begin(), shared.end());
    std::sort(wanted.begin(), wanted.end());
    if (shared != wanted) {
        std::fprintf(stderr, "server window: the files did not get into the shared list\n");
        return 0;
    }
    auto* portField = Control<QLineEdit>(&dlg, "1002");
    if (!portField) {
        std::fprintf(stderr, "server window: no port field\n");
        return 0;
    }
    std::mt19937 random(std::random_device{}());
    // The window takes ports up to 9999; the low ones are left to services.
    std::uniform_int_distribution<int> pick(1024, 9999);
    for (int attempt = 0; attempt < kPortTries; ++attempt) {
        const int port = pick(random);
        portField->setText(QString::number(port));
        Click(&dlg, "1001");
        if (dlg.IsServing())
            return port;
    }
    std::fprintf(stderr, "server window: no free port after %d tries (last box: %s)\n", kPortTries,
                 dlg.m_lastBox.c_str());
    return 0;
}

// Reports "port N" on `report` once started, serves until SIGTERM, leaves
// through the Exit button and reports "peak N" (KiB) before it ends.
int RunServerWindow(const char* argv0, const std::vector<std::string>& files, int report) {
    // Non-blocking, so that no number of signals can stall the handler.
    if (::pipe2(g_termPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return kExitFailed;
    struct sigaction action {};
    action.sa_handler = OnTermSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int argc = 1;
    char* argv[] = {const_cast<char*>(argv0), nullptr};
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    CBenchServerDlg dlg(files);
    int status = 0;

    QSocketNotifier term(g_termPipe[0], QSocketNotifier::Read);
    QObject::connect(&term, &QSocketNotifier::activated, &app, [&] {
        term.setEnabled(false);
        Click(&dlg, "1");
        QCoreApplication::exit(0);
    });
    QTimer::singleShot(0, &app, [&] {
        const int port = ShareAndStart(dlg);
        if (port == 0 || !WriteAll(report, "port " + std::to_string(port) + "\n")) {
            status = kExitFailed;
            QCoreApplication::exit(kExitFailed);
        }
    });
    const int loop = app.exec();
    if (status == 0)
        status = loop;
    WriteAll(report, "peak " + std::to_string(PeakRssKib()) + "\n");
    return status;
}

// --------------------------------------------------------------------------
// The client window process.

// The real window with its folder picker and boxes answered at once. The
// success text ends the process well, any other text badly.
class CBenchClientDlg : public CQBXShareClientDlg {
public:
    CBenchClientDlg(std::string folder, std::vector<std::string> entries)
        : m_folder(std::move(folder)), m_entries(std::move(entries)) {}

    bool PickFolder(std::string& folder) override {
        folder = m_folder;
        return true;
    }
    int ShowBox(const std::string& text, unsigned type, const std::string&) override {
        const std::string all =
            "All " + std::to_string(m_entries.size()) + " files were downloaded successfully.";
        if (text ==
            (m_entries.size() == 1 ? std::string(LoadClientText(IDS_DOWNLOAD_SUCCEEDED)) : all))
            Finish(0, nullptr);
        else
            Finish(kExitFailed, text.c_str());
        return (type & MB_TYPEMASK) == MB_YESNO ? IDYES : IDOK;
    }

    // The first outcome counts; the loop ends when control returns to it.
    void Finish(int status, const char* why) {
        if (m_status)
            return;
        m_status = status;
        if (why)
            std::fprintf(stderr, "client window: %s\n", why);
        QCoreApplication::exit(status);
    }

    void Begin(int port);
    void OnListed();
    void CheckProgress();

    std::string m_folder;
    std::vector<std::string> m_entries;
    std::optional<int> m_status;
    bool m_bRequested = false;
    uint64_t m_lastSeen = ~uint64_t(0);
    std::chrono::steady_clock::time_point m_lastMove = std::chrono::steady_clock::now();
};

void CBenchClientDlg::Begin(int port) {
    show();
    // The folder can only be picked before connecting.
    Click(this, "1006");
    if (DownloadFolder() != m_folder) {
        Finish(kExitFailed, "the download folder was not taken");
        return;
    }
    auto* address = Control<CIPAddressEdit>(this, "1001");
    auto* portField = Control<QLineEdit>(this, "1000");
    auto* list = Control<QListView>(this, "1004");
    if (!address || !portField || !list) {
        Finish(kExitFailed, "the window lacks its address, port or list control");
        return;
    }
    address->SetAddress(127, 0, 0, 1);
    portField->setText(QString::number(port));
    // The list comes in inside a socket notification; the person acts after it.
    QObject::connect(
        list->model(), &QAbstractItemModel::rowsInserted, this, [this] { OnListed(); },
        Qt::QueuedConnection);
    Click(this, "1002");
    if (!m_status && !IsConnected())
        Finish(kExitFailed, "Connect did not connect");
}

void CBenchClientDlg::OnListed() {
    if (m_bRequested || m_status)
        return;
    auto* list = Control<QListView>(this, "1004");
    if (list->model()->rowCount() < int(m_entries.size()))
        return;
    // As a person picks them: a click on the first, Ctrl+clicks on the others.
    size_t picked = 0;
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        const QModelIndex item = list->model()->index(row, 0);
        const std::string entry = item.data(Qt::UserRole).toByteArray().toStdString();
        if (std::find(m_entries.begin(), m_entries.end(), entry) == m_entries.end())
            continue;
        list->selectionModel()->select(item, picked++ == 0 ? QItemSelectionModel::ClearAndSelect
                                                           : QItemSelectionModel::Select);
    }
    if (picked != m_entries.size())
        return;
    m_bRequested = true;
    Click(this, "1007");
    if (!m_status && !IsFetchingSeveral() && !IsDownloading())
        Finish(kExitFailed, "Download did not start");
}

void CBenchClientDlg::CheckProgress() {
    // Any step forward counts: connecting, the list, a chunk.
    const uint64_t seen = (uint64_t(GetProgressPos()) << 2) | (IsConnected() ? 1 : 0) |
                          (GetFileEntryCount() > 0 ? 2 : 0);
    const auto now = std::chrono::steady_clock::now();
    if (seen != m_lastSeen) {
        m_lastSeen = seen;
        m_lastMove = now;
    } else if (now - m_lastMove > std::chrono::milliseconds(kClientStallMs)) {
        Finish(kExitFailed, "the download stalled");
    }
}

// Reports "peak N" (KiB) on `report` before it ends.
int RunClientWindow(const char* argv0, const std::string& folder,
                    const std::vector<std::string>& entries, int port, int report) {
    // A download past the file size limit must fail as a write, as in the program.
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    int argc = 1;
    char* argv[] = {const_cast<char*>(argv0), nullptr};
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    int status = kExitFailed;
    {
        CBenchClientDlg dlg(folder, entries);
        QTimer watchdog;
        QObject::connect(&watchdog, &QTimer::timeout, &dlg, [&] { dlg.CheckProgress(); });
        watchdog.start(1000);
        QTimer::singleShot(0, &dlg, [&] { dlg.Begin(port); });
        status = app.exec();
        if (!dlg.m_status)
            status = kExitFailed;
        // The window goes here, sending its closing notice as the program does.
    }
    WriteAll(report, "peak " + std::to_string(PeakRssKib()) + "\n");
    return status;
}

// --------------------------------------------------------------------------
// The driver.

double Seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// One forked window process with the read end of its report pipe.
struct CChild {
    pid_t pid = -1;
    int report = -1;
    std::string pending;
    int status = -1;
    rusage usage{};
    long peakKib = 0;

    // The next line of the report, or nullopt at its end or after `timeoutMs`.
    std::optional<std::string> ReadLine(int timeoutMs) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd p{report, POLLIN, 0};
            const int ready = ::poll(&p, 1, int(left.count()));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return std::nullopt;
            char buffer[256];
            const ssize_t n = ::read(report, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return std::nullopt;
            pending.append(buffer, size_t(n));
        }
    }

    // Reads the report to its end (the process has closed it by ending);
    // takes the peak from it. False when that did not happen in time.
    bool ReadToEnd(int timeoutMs) {
        while (std::optional<std::string> line = ReadLine(timeoutMs)) {
            if (line->rfind("peak ", 0) == 0)
                peakKib = std::strtol(line->c_str() + 5, nullptr, 10);
        }
        pollfd p{report, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

    int Reap() {
        int raw = 0;
        while (::wait4(pid, &raw, 0, &usage) < 0 && errno == EINTR) {
        }
        pid = -1;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        return status;
    }

    void Kill() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            Reap();
        }
    }

    ~CChild() {
        Kill();
        if (report >= 0)
            ::close(report);
    }
};

// Forks a window process that runs `body` with the write end of its report
// pipe; every descriptor in `closeInChild` is closed there first.
template <class Body> bool Spawn(CChild& child, const std::vector<int>& closeInChild, Body body) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return false;
    const pid_t driver = ::getpid();
    std::fflush(nullptr);
    child.pid = ::fork();
    if (child.pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (child.pid == 0) {
        ::close(pipeFds[0]);
        for (int fd : closeInChild)
            ::close(fd);
        BecomeWindowProcess(driver);
        const int status = body(pipeFds[1]);
        std::fflush(nullptr);
        _exit(status);
    }
    ::close(pipeFds[1]);
    child.report = pipeFds[0];
    return true;
}

bool SameBytes(const fs::path& a, const fs::path& b, std::string& why) {
    std::error_code error;
    const auto sizeA = fs::file_size(a, error);
    if (error) {
        why = "cannot read the size of " + a.string();
        return false;
    }
    const auto sizeB = fs::file_size(b, error);
    if (error) {
        why = "no copy at " + b.string();
        return false;
    }
    if (sizeA != sizeB) {
        why = "the copy has " + std::to_string(sizeB) + " bytes, the file " + std::to_string(sizeA);
        return false;
    }
    std::ifstream fa(a, std::ios::binary);
    std::ifstream fb(b, std::ios::binary);
    std::vector<char> ba(1 << 20);
    std::vector<char> bb(1 << 20);
    uint64_t offset = 0;
    while (fa && fb) {
        fa.read(ba.data(), std::streamsize(ba.size()));
        fb.read(bb.data(), std::streamsize(bb.size()));
        const std::streamsize n = fa.gcount();
        if (n != fb.gcount()) {
            why = "the copy could not be read whole";
            return false;
        }
        if (std::memcmp(ba.data(), bb.data(), size_t(n)) != 0) {
            why = "the copy differs within the MiB at offset " + std::to_string(offset);
            return false;
        }
        offset += uint64_t(n);
    }
    if (offset != sizeA) {
        why = "the files could not be read whole";
        return false;
    }
    return true;
}

int Usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s [--display] --to DIR FILE...\n       %s --serve FILE...\n",
                 argv0, argv0);
    return kExitCannotRun;
}

int Fail(const char* what, const std::string& detail = {}) {
    std::fprintf(stderr, "window bench: %s%s%s\n", what, detail.empty() ? "" : ": ",
                 detail.c_str());
    return kExitFailed;
}

int CannotRun(const char* what, const std::string& detail = {}) {
    Fail(what, detail);
    return kExitCannotRun;
}

// The server window for clients that others start; its report is standard output.
int ServeOnly(const char* argv0, const std::vector<std::string>& files) {
    std::vector<std::string> sources;
    for (const std::string& file : files) {
        std::error_code error;
        const fs::path source = fs::absolute(file, error);
        if (error || !fs::is_regular_file(source, error))
            return CannotRun("not a regular file", file);
        sources.push_back(source.string());
    }
    UseOffscreenPlainLoop();
    return RunServerWindow(argv0, sources, STDOUT_FILENO);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--serve")
        return ServeOnly(argv[0], std::vector<std::string>(argv + 2, argv + argc));
    std::optional<std::string> toArg;
    std::vector<std::string> fileArgs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--to" && i + 1 < argc)
            toArg = argv[++i];
        else if (arg == "--display")
            g_keepPlatform = true;
        else if (!arg.empty() && arg[0] != '-')
            fileArgs.push_back(arg);
        else
            return Usage(argv[0]);
    }
    if (!toArg || fileArgs.empty() || toArg->empty())
        return Usage(argv[0]);

    std::error_code error;
    const fs::path folder = fs::absolute(*toArg, error);
    fs::create_directories(folder, error);
    if (!fs::is_directory(folder, error))
        return CannotRun("no download folder", *toArg);
    // The server lists each path as it was shared; the client saves one file
    // under its final component, several (of one folder here) the same way.
    std::vector<std::string> entries;
    std::vector<std::pair<fs::path, fs::path>> copies;
    for (const std::string& fileArg : fileArgs) {
        const fs::path source = fs::absolute(fileArg, error);
        if (error || !fs::is_regular_file(source, error))
            return CannotRun("not a regular file", fileArg);
        if (!copies.empty() && source.parent_path() != copies.front().first.parent_path())
            return CannotRun("several files must share one folder", fileArg);
        const std::string entry = source.string();
        const CResult<std::string> name = TargetName(entry);
        if (!name)
            return CannotRun("the file's name cannot name a download", entry);
        const fs::path target = folder / name.Value();
        if (fs::exists(target, error)) {
            // Downloading a file onto itself would empty the file being served.
            if (fs::equivalent(source, target, error))
                return CannotRun("the download would overwrite the file itself", target.string());
            // Whatever is there is replaced by the download; gone first, so
            // the comparison can only see this run's copy.
            fs::remove(target, error);
            if (error)
                return CannotRun("cannot replace", target.string());
        }
        entries.push_back(entry);
        copies.emplace_back(source, target);
    }

    ::signal(SIGPIPE, SIG_IGN);
    CChild server;
    if (!Spawn(server, {}, [&](int report) { return RunServerWindow(argv[0], entries, report); }))
        return CannotRun("cannot start the server window process", std::strerror(errno));
    const std::optional<std::string> started = server.ReadLine(kServerStartMs);
    if (!started || started->rfind("port ", 0) != 0)
        return Fail("the server window did not start");
    const int port = std::atoi(started->c_str() + 5);

    CChild client;
    const auto clientStart = std::chrono::steady_clock::now();
    if (!Spawn(client, {server.report}, [&](int report) {
            return RunClientWindow(argv[0], folder.string(), entries, port, report);
        }))
        return CannotRun("cannot start the client window process", std::strerror(errno));
    // The client ends by itself: with the download, an error, or its stall check.
    client.ReadToEnd(INT32_MAX);
    client.Reap();
    const double clientSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - clientStart).count();

    ::kill(server.pid, SIGTERM);
    if (!server.ReadToEnd(kServerStopMs))
        return Fail("the server window did not stop on SIGTERM");
    server.Reap();

    if (client.status != 0)
        return Fail("the client window failed", "exit status " + std::to_string(client.status));
    if (server.status != 0)
        return Fail("the server window failed", "exit status " + std::to_string(server.status));
    std::string why;
    for (const auto& [source, target] : copies)
        if (!SameBytes(source, target, why))
            return Fail("the copy is not whole", why);

    std::printf("window programs: client run %.6f s, server CPU %.6f s, client CPU %.6f s, "
                "server peak RSS %ld KiB, client peak RSS %ld KiB\n",
                clientSeconds, Seconds(server.usage.ru_utime) + Seconds(server.usage.ru_stime),
                Seconds(client.usage.ru_utime) + Seconds(client.usage.ru_stime), server.peakKib,
                client.peakKib);
    return 0;
}
