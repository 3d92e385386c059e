/*
 * A group box that runs a web share and shows its addresses as text and as a QR code. Start
 * configures and starts the share, then fills the address list; from there the combo box drives
 * the display, since each change of its text redraws the code. Renewing the address goes the same
 * way, through a fresh list. The share's events are turned into text and passed to the log
 * function given to the constructor.
 */
#include "BrowserShareBox.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <unistd.h>

#include "QrCode.h"
#include "WebAddresses.h"
#include "WebShare.h"
#include "WebTexts.h"

namespace {

// Four modules of light around the code, as readers want them.
constexpr int kQuietModules = 4;

// Draws one byte per pixel, black on white. A code 21 modules wide at 3 pixels each gives (21 + 8)
// * 3 = 87 pixels a side, and its first module starts at pixel 12.
QImage CodeImage(const CQrCode& code, int modulePixels) {
    const int side = (code.Width() + 2 * kQuietModules) * modulePixels;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < code.Width(); ++y)
        for (int x = 0; x < code.Width(); ++x)
            if (code.IsDark(x, y))
                for (int dy = 0; dy < modulePixels; ++dy) {
                    // Fetched for each line, because QImage pads lines to a multiple of four
                    // bytes: 87 pixels take 88.
                    uchar* line = image.scanLine((y + kQuietModules) * modulePixels + dy);
                    std::fill_n(line + (x + kQuietModules) * modulePixels, modulePixels, 0);
                }
    return image;
}

} // namespace

CBrowserShareBox::CBrowserShareBox(QWidget* parent, std::function<void(const std::string&)> log)
    : QGroupBox(QStringLiteral("Share to browsers"), parent), m_log(std::move(log)) {
    setObjectName(QStringLiteral("browserShare"));
    m_pShare =
        std::make_unique<CWebShare>([this](const SWebEvent& event) { m_log(WebEventText(event)); });
    // The widgets get this box as parent, which deletes them, so the plain pointers need no
    // cleanup.
    m_pCode = new QLabel(this);
    m_pCode->setObjectName(QStringLiteral("browserCode"));
    auto* hint = new QLabel(
        QStringLiteral("A phone or a computer on this network opens this address, or scans "
                       "the code:"),
        this);
    hint->setWordWrap(true);
    // Editable only so that the address can be selected; it cannot be changed.
    m_pAddresses = new QComboBox(this);
    m_pAddresses->setObjectName(QStringLiteral("browserAddress"));
    // Must come before the lineEdit() calls: a combo box that is not editable has no line edit and
    // returns null.
    m_pAddresses->setEditable(true);
    m_pAddresses->lineEdit()->setReadOnly(true);
    m_pAddresses->lineEdit()->setObjectName(QStringLiteral("browserAddressText"));
    m_pCopy = new QPushButton(QStringLiteral("&Copy"), this);
    m_pCopy->setObjectName(QStringLiteral("browserCopy"));
    m_pRenew = new QPushButton(QStringLiteral("&New address"), this);
    m_pRenew->setObjectName(QStringLiteral("browserRenew"));
    m_pRenew->setToolTip(
        QStringLiteral("A new secret in the address: whoever has the old one loses access."));

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_pCopy);
    buttons->addWidget(m_pRenew);
    buttons->addStretch();
    auto* right = new QVBoxLayout;
    right->addWidget(hint);
    right->addWidget(m_pAddresses);
    right->addLayout(buttons);
    right->addStretch();
    auto* layout = new QHBoxLayout(this);
    layout->addWidget(m_pCode);
    // The stretch of 1 gives spare width to the right column, while the code keeps its own.
    layout->addLayout(right, 1);

    connect(m_pCopy, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(ShownAddress()); });
    connect(m_pRenew, &QPushButton::clicked, this, [this] { RenewAddress(); });
    connect(m_pAddresses, &QComboBox::currentTextChanged, this,
            [this](const QString& address) { ShowCode(address); });
}

// Defaulted here, where CWebShare is a complete type, as deleting it through the unique_ptr
// requires.
CBrowserShareBox::~CBrowserShareBox() = default;

// The filter, the client limit and the name are set before the share starts, so they are in place
// for the first browser. When starting fails, its status is returned and no address is shown.
CStatus CBrowserShareBox::Start(uint16_t port, const std::vector<std::string>& paths,
                                const CAddressFilter& allowed, int maxClients) {
    m_pShare->SetAllowedClients(allowed);
    m_pShare->Bounds().SetMaxClients(maxClients);
    char host[256] = {};
    // One byte less than the buffer, which is zeroed, so a host name cut short still ends in a
    // null.
    gethostname(host, sizeof host - 1);
    m_pShare->SetServerName(std::string("QBX Share on ") + host);
    const CStatus started = m_pShare->Start(port, paths);
    if (!started)
        return started;
    m_log("Browsers are served at port " + std::to_string(m_pShare->Port()) + ".");
    ShowAddresses();
    return {};
}

// Also empties the address and the code, so that nothing on screen points at a stopped share.
void CBrowserShareBox::Stop() {
    m_pShare->Stop();
    m_pAddresses->clear();
    m_pCode->clear();
}

bool CBrowserShareBox::IsStarted() const {
    return m_pShare->IsStarted();
}

uint16_t CBrowserShareBox::Port() const {
    return m_pShare->Port();
}

void CBrowserShareBox::RenewAddress() {
    if (!m_pShare->IsStarted())
        return;
    // Comes before ShowAddresses, which asks the share for its page path again. Without that
    // second step the box would go on showing the old address.
    m_pShare->RenewToken();
    m_log("Browsers have a new address; the one given before no longer works.");
    ShowAddresses();
}

QString CBrowserShareBox::ShownAddress() const {
    return m_pAddresses->currentText();
}

void CBrowserShareBox::ShowAddresses() {
    m_pAddresses->clear();
    for (const std::string& url : BrowserUrls(m_pShare->Port(), m_pShare->PagePath()))
        m_pAddresses->addItem(QString::fromStdString(url));
    // Settles the code whatever signals the list sent. With no address at all the text is empty
    // and the code is cleared.
    ShowCode(m_pAddresses->currentText());
}

void CBrowserShareBox::ShowCode(const QString& address) {
    const CResult<CQrCode> code = CQrCode::Encode(address.toStdString());
    // An empty address, or one that cannot be encoded, leaves no code instead of the previous one.
    if (address.isEmpty() || !code) {
        m_pCode->clear();
        return;
    }
    // The code grows with the font but stays scannable at small sizes: a font height of 20 gives 5
    // pixels a module, while 10 would give 2 and is raised to 3.
    const int modulePixels = std::max(3, fontMetrics().height() / 4);
    m_pCode->setPixmap(QPixmap::fromImage(CodeImage(code.Value(), modulePixels)));
}
