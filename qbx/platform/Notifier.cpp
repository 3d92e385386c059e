#include "Notifier.h"

#include <QSocketNotifier>

CNotifier::CNotifier(int fd, std::function<void()> onReady)
    : m_notifier(std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read)) {
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [cb = std::move(onReady)] { cb(); });
}

CNotifier::~CNotifier() = default;

void CNotifier::SetEnabled(bool enabled) {
    if (m_notifier->isEnabled() != enabled)
        m_notifier->setEnabled(enabled);
}

bool CNotifier::IsEnabled() const { return m_notifier->isEnabled(); }
