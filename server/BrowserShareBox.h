// "Share to browsers" in the server window: the browser port, and a box of
// its own below the template's area while it serves, with the address as
// text that can be selected, a Copy button, its QR code, and a button for a
// new address.
#pragma once

#include <QGroupBox>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AddressFilter.h"
#include "Status.h"

class CWebShare;
class QComboBox;
class QLabel;
class QPushButton;

class CBrowserShareBox : public QGroupBox {
public:
    // `log` takes each line for the activity log.
    CBrowserShareBox(QWidget* parent, std::function<void(const std::string&)> log);
    ~CBrowserShareBox() override;

    // Serves `paths` on `port`, admitting as the window's other ports do.
    CStatus Start(uint16_t port, const std::vector<std::string>& paths,
                  const CAddressFilter& allowed, int maxClients);
    void Stop();
    bool IsStarted() const;
    // A new token: the addresses shown before stop working.
    void RenewAddress();
    // The address shown, as the box shows it.
    QString ShownAddress() const;
    uint16_t Port() const;

private:
    void ShowAddresses();
    void ShowCode(const QString& address);

    std::function<void(const std::string&)> m_log;
    std::unique_ptr<CWebShare> m_pShare;
    QLabel* m_pCode = nullptr;
    QComboBox* m_pAddresses = nullptr;
    QPushButton* m_pCopy = nullptr;
    QPushButton* m_pRenew = nullptr;
};
