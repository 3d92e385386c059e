// "Paired servers..." and "Paired clients...": the peers a window has paired
// with, and a way to forget one, so that it has to pair again.
#pragma once

#include <QDialog>
#include <string>
#include <vector>

#include "PinStore.h"

class QPushButton;
class QTreeWidget;

class CPairedPeersDlg : public QDialog {
    Q_OBJECT
public:
    // What one window calls its peers and itself.
    struct SWording {
        const char* title;     // "Paired servers"
        const char* ownLabel;  // "This computer's fingerprint:"
        const char* listLabel; // with its mnemonic
        const char* caption;   // of the window's error boxes
    };

    // Lists the pins of `role` in the store at `pinsPath`; `fingerprint` is
    // the window's own, shown in full (empty: none yet).
    CPairedPeersDlg(CPin::ERole role, const SWording& wording, std::string pinsPath,
                    const std::string& fingerprint, QWidget* parent);

private:
    void Reload();
    void OnForget();

    CPin::ERole m_role;
    const char* m_caption;
    std::string m_pinsPath;
    std::vector<CPin> m_pins;
    QTreeWidget* m_pList = nullptr;
    QPushButton* m_pForget = nullptr;
};
