// An event loop on a thread of its own, for an engine whose peer in the test
// waits without one (a secure client's handshake and gate block, as a
// program's do while the server is in another process).
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <functional>
#include <memory>

#include "EventLoopWait.h"

namespace qbxtest {

class ServerThread {
public:
    ServerThread() {
        m_thread.start();
        m_context.moveToThread(&m_thread);
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;
    ~ServerThread() {
        // What the thread made must go on the thread, before it ends.
        Run([this] { m_cleanUp.clear(); });
        m_thread.quit();
        m_thread.wait();
        m_context.moveToThread(QThread::currentThread());
    }

    // Runs `work` on the thread and waits until it is done.
    void Run(const std::function<void()>& work) {
        QMetaObject::invokeMethod(&m_context, work, Qt::BlockingQueuedConnection);
    }
    template <typename T> T Ask(const std::function<T()>& question) {
        T answer{};
        Run([&] { answer = question(); });
        return answer;
    }
    // Makes a T on the thread, destroyed there when the thread ends.
    template <typename T, typename... Args> T* Make(Args&&... args) {
        T* made = nullptr;
        Run([&] {
            auto owned = std::make_shared<T>(std::forward<Args>(args)...);
            made = owned.get();
            m_cleanUp.push_back(std::move(owned));
        });
        return made;
    }
    // Serves the test's own event loop until `done` holds on the thread.
    bool SpinUntil(const std::function<bool()>& done, int timeoutMs = kWaitMs) {
        return qbxtest::SpinUntil([&] { return Ask<bool>(done); }, timeoutMs);
    }

private:
    QThread m_thread;
    QObject m_context;
    std::vector<std::shared_ptr<void>> m_cleanUp;
};

} // namespace qbxtest
