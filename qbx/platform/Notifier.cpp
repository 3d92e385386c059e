#include "Notifier.h"

#include <QCoreApplication>
#include <QEvent>
#include <QSocketNotifier>
#include <QTimer>

namespace {
const auto kSoonEvent = QEvent::Type(QEvent::User + 0x51);

// Takes the activation event itself: the activated() signal would add a
// meta-call per socket event, which is most of what one chunk costs.
class CReadNotifier : public QSocketNotifier {
public:
    CReadNotifier(int fd, std::function<void()> onReady)
        : QSocketNotifier(fd, QSocketNotifier::Read), m_onReady(std::move(onReady)) {}

protected:
    bool event(QEvent* e) override {
        if (e->type() == kSoonEvent) {
            if (m_onSoon)
                m_onSoon();
            return true;
        }
        if (e->type() != QEvent::SockAct)
            return QSocketNotifier::event(e);
        m_onReady();
        return true;
    }

public:
    std::function<void()> m_onSoon;

private:
    std::function<void()> m_onReady;
};
} // namespace

CNotifier::CNotifier(int fd, std::function<void()> onReady)
    : m_notifier(std::make_unique<CReadNotifier>(fd, std::move(onReady))) {}

CNotifier::~CNotifier() = default;

void CNotifier::PauseFor(int ms) {
    SetEnabled(false);
    // Bound to the notifier: a pause outlived by its descriptor does nothing.
    // A pause begins only while enabled, so no two are pending at once.
    QTimer::singleShot(ms, m_notifier.get(), [this] { SetEnabled(true); });
}

void CNotifier::CallSoon() {
    // A posted event dies with its receiver, so none outlives the notifier.
    QCoreApplication::postEvent(m_notifier.get(), new QEvent(kSoonEvent));
}

void CNotifier::SetSoonHandler(std::function<void()> onSoon) {
    static_cast<CReadNotifier*>(m_notifier.get())->m_onSoon = std::move(onSoon);
}

void CNotifier::SetEnabled(bool enabled) {
    if (m_notifier->isEnabled() != enabled)
        m_notifier->setEnabled(enabled);
}

bool CNotifier::IsEnabled() const {
    return m_notifier->isEnabled();
}
