// Enter pressed on the terminal that is the program's standard input, as an
// event of the Qt loop. Only a foreground job watches: a read from the
// background would stop the program (SIGTTIN), so that signal is ignored
// and the watch ends at the failed read instead, as it does at the end of
// the input. The line typed is read and dropped.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

class CEnterKeyWatcher {
public:
    explicit CEnterKeyWatcher(std::function<void()> onEnter);
    CEnterKeyWatcher(const CEnterKeyWatcher&) = delete;
    CEnterKeyWatcher& operator=(const CEnterKeyWatcher&) = delete;
    ~CEnterKeyWatcher();

    // Standard input is a terminal and this program its foreground job.
    bool IsWatching() const;

private:
    void OnReadable();

    std::function<void()> m_onEnter;
    std::unique_ptr<QSocketNotifier> m_notifier;
};
