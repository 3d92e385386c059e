// "Paired servers...": the servers this window has paired with, and a way
// to forget one, so that it is reached in the clear again until paired anew.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "PinStore.h"

class QPushButton;
class QTreeWidget;

class CPairedServersDlg : public QDialog {
    Q_OBJECT
public:
    // `pinsPath` is the store the client window checks when it connects;
    // `fingerprint` the window's own, shown in full (empty: none yet).
    CPairedServersDlg(std::string pinsPath, const std::string& fingerprint, QWidget* parent);

private:
    void Reload();
    void OnForget();

    std::string m_pinsPath;
    std::vector<CPin> m_pins;
    QTreeWidget* m_pList = nullptr;
    QPushButton* m_pForget = nullptr;
};
