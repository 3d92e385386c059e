// "Paired clients...": the clients this window has paired with, and a way
// to forget one, so that it has to pair again.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "PinStore.h"

class QPushButton;
class QTreeWidget;

class CPairedClientsDlg : public QDialog {
    Q_OBJECT
public:
    // `pinsPath` is the store that the port for paired clients checks;
    // `fingerprint` this window's own, shown in full (empty: none yet).
    CPairedClientsDlg(std::string pinsPath, const std::string& fingerprint, QWidget* parent);

    // Removes exactly `pin` from the store at `path`, keeping other pins of
    // the same name (several clients may share an address).
    static bool ForgetPin(const std::string& path, const CPin& pin, std::string& error);

private:
    void Reload();
    void OnForget();

    std::string m_pinsPath;
    std::vector<CPin> m_pins;
    QTreeWidget* m_pList = nullptr;
    QPushButton* m_pForget = nullptr;
};
