/*
 * Lists the pins of one role and forgets the selected one. Reload() fills m_pins and the rows
 * together, and each row carries its pin's index, so neither may change without the other.
 * OnForget() finds the pin by that index, has CPinStore::Update change the store, and reloads
 * whether or not that worked, so that the list follows the store.
 */
#include "PairedPeersDlg.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "DialogSupport.h"
#include "DisplayText.h"
#include "Identity.h"
#include "MessageBox.h"

// m_caption keeps the pointer, not the text, so wording.caption must outlive the dialog; the title
// and labels are copied into QStrings.
CPairedPeersDlg::CPairedPeersDlg(CPin::ERole role, const SWording& wording, std::string pinsPath,
                                 const std::string& fingerprint, QWidget* parent)
    : QDialog(parent), m_role(role), m_caption(wording.caption), m_pinsPath(std::move(pinsPath)) {
    setWindowTitle(QString::fromUtf8(wording.title));
    auto* layout = new QVBoxLayout(this);
    if (!fingerprint.empty()) {
        auto* own =
            new QLabel(QString::fromUtf8(wording.ownLabel) + '\n' +
                           QString::fromStdString(secure::FingerprintForDisplay(fingerprint)),
                       this);
        own->setTextInteractionFlags(Qt::TextSelectableByMouse);
        layout->addWidget(own);
    }
    auto* label = new QLabel(QString::fromUtf8(wording.listLabel), this);
    layout->addWidget(label);
    m_pList = new QTreeWidget(this);
    m_pList->setObjectName(QStringLiteral("pairedList"));
    m_pList->setRootIsDecorated(false);
    m_pList->setColumnCount(3);
    m_pList->setHeaderLabels(
        {QStringLiteral("Name"), QStringLiteral("Fingerprint"), QStringLiteral("First paired")});
    m_pList->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    label->setBuddy(m_pList);
    layout->addWidget(m_pList);
    auto* buttons = new QDialogButtonBox(this);
    m_pForget = buttons->addButton(QStringLiteral("&Forget"), QDialogButtonBox::ActionRole);
    buttons->addButton(QDialogButtonBox::Close);
    layout->addWidget(buttons);
    // The Close button has the reject role, so its click arrives as rejected().
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_pForget, &QPushButton::clicked, this, [this] { OnForget(); });
    connect(m_pList, &QTreeWidget::itemSelectionChanged, this,
            [this] { m_pForget->setEnabled(!m_pList->selectedItems().isEmpty()); });
    // Must come after the button is made, since Reload() sets its state.
    Reload();
    resize(sizeHint().expandedTo(QSize(640, 260)));
}

void CPairedPeersDlg::Reload() {
    m_pList->clear();
    m_pins.clear();
    CPinStore store(m_pinsPath);
    std::string error;
    // Whatever its size, so that a set grown too large can be made smaller here.
    if (!store.Load(error, CPinStore::kAnySize))
        ShowMessageBox(this, m_caption, error, MB_OK | MB_ICONERROR);
    // A failed load is reported but does not end the reload: whatever Pins() then holds is listed.
    for (const CPin& pin : store.Pins()) {
        if (pin.role != m_role)
            continue;
        m_pins.push_back(pin);
        auto* row = new QTreeWidgetItem(
            m_pList, {QString::fromStdString(EscapeControlBytes(pin.name)),
                      QString::fromStdString(secure::FingerprintForDisplay(pin.fingerprint)),
                      QString::fromStdString(secure::FormatUtc(pin.firstPaired))});
        // The index counts the pins kept in m_pins, not those in the store: if the second of three
        // has the other role, the rows carry 0 and 1.
        row->setData(0, Qt::UserRole, int(m_pins.size() - 1));
    }
    if (m_pList->topLevelItemCount() > 0)
        m_pList->setCurrentItem(m_pList->topLevelItem(0));
    // Set here too, because a list that stays empty reports no selection change and the button
    // would remain enabled.
    m_pForget->setEnabled(!m_pList->selectedItems().isEmpty());
}

void CPairedPeersDlg::OnForget() {
    const QList<QTreeWidgetItem*> selected = m_pList->selectedItems();
    if (selected.isEmpty())
        return;
    const CPin pin = m_pins.at(size_t(selected.front()->data(0, Qt::UserRole).toInt()));
    // Loaded anew under the lock, so that a pin made since the list was
    // shown, or while this one is forgotten, is kept.
    std::string error;
    const auto forget = [&pin](CPinStore& store) {
        store.ForgetPeer(pin);
        return true;
    };
    if (!CPinStore::Update(m_pinsPath, forget, error, CPinStore::kAnySize))
        ShowMessageBox(this, m_caption, error, MB_OK | MB_ICONERROR);
    // This deletes the rows, so the pointers in `selected` must not be used after it.
    Reload();
    m_pList->setFocus();
}
