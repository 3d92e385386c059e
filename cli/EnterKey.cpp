/*
 * Calls back for a line typed on the terminal: the constructor installs a notifier only in a
 * foreground job, and OnReadable switches it off at the end of input or a failed read.
 */
#include "EnterKey.h"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

CEnterKeyWatcher::CEnterKeyWatcher(std::function<void()> onEnter) : m_onEnter(std::move(onEnter)) {
    if (!isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp())
        return;
    std::signal(SIGTTIN, SIG_IGN);
    m_notifier = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [this] { OnReadable(); });
}

CEnterKeyWatcher::~CEnterKeyWatcher() = default;

bool CEnterKeyWatcher::IsWatching() const {
    return m_notifier && m_notifier->isEnabled();
}

void CEnterKeyWatcher::OnReadable() {
    // A terminal in its usual mode is readable once a whole line is there,
    // so this read does not wait.
    char line[256];
    const ssize_t n = read(STDIN_FILENO, line, sizeof line);
    if (n > 0) {
        // A line of more than 256 bytes takes several reads; the one holding its newline calls
        // back.
        if (std::memchr(line, '\n', size_t(n)))
            m_onEnter();
        return;
    }
    // An interrupted read took no input, so the notifier stays on.
    if (n < 0 && errno == EINTR)
        return;
    m_notifier->setEnabled(false);
}
