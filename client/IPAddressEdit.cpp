#include "IPAddressEdit.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>
#include <memory>

// One part of the field: its keys, focus and pastes go through the field,
// which knows about the other three.
class CIPAddressPart : public QLineEdit {
public:
    CIPAddressPart(CIPAddressEdit* field, int index)
        : QLineEdit(field), m_field(field), m_index(index) {}

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (!m_field->OnPartKey(m_index, event))
            QLineEdit::keyPressEvent(event);
    }

    void focusInEvent(QFocusEvent* event) override {
        QLineEdit::focusInEvent(event);
        m_field->OnPartFocusIn(m_index, event->reason());
        m_field->update();
    }

    void focusOutEvent(QFocusEvent* event) override {
        QLineEdit::focusOutEvent(event);
        m_field->update();
    }

    void mousePressEvent(QMouseEvent* event) override {
        m_field->m_advancedInto = -1;
        QLineEdit::mousePressEvent(event);
    }

    void mouseDoubleClickEvent(QMouseEvent* event) override {
        QLineEdit::mouseDoubleClickEvent(event);
        if (event->button() == Qt::LeftButton)
            selectAll();
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        // The middle button pastes the selection on X11; it goes the same way
        // as any other paste.
        if (event->button() == Qt::MiddleButton) {
            const QClipboard* clipboard = QGuiApplication::clipboard();
            if (clipboard->supportsSelection())
                m_field->PasteAddress(clipboard->text(QClipboard::Selection));
            return;
        }
        QLineEdit::mouseReleaseEvent(event);
    }

    void contextMenuEvent(QContextMenuEvent* event) override {
        const std::unique_ptr<QMenu> menu(createStandardContextMenu());
        for (QAction* action : menu->actions()) {
            // The toolkit's entry, known by its text (the key follows a tab).
            if (action->text().section(u'\t', 0, 0) != QLineEdit::tr("&Paste"))
                continue;
            action->disconnect();
            connect(action, &QAction::triggered, this,
                    [this] { m_field->PasteAddress(QGuiApplication::clipboard()->text()); });
        }
        menu->exec(event->globalPos());
    }

private:
    CIPAddressEdit* m_field;
    int m_index;
};

CIPAddressEdit::CIPAddressEdit(QWidget* parent) : QWidget(parent) {
    auto* validator =
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), this);
    for (int index = 0; index < 4; ++index) {
        auto* part = new CIPAddressPart(this, index);
        part->setFrame(false);
        part->setAlignment(Qt::AlignCenter);
        part->setMaxLength(3);
        part->setValidator(validator);
        // Dropped text would skip the address check of a paste.
        part->setAcceptDrops(false);
        // One Tab stop for the whole field, as one address is one value.
        part->setFocusPolicy(index == 0 ? Qt::StrongFocus : Qt::ClickFocus);
        connect(part, &QLineEdit::textEdited, this, [this, index] { OnPartEdited(index); });
        m_parts[size_t(index)] = part;
    }
    // A label's mnemonic gives the focus only to a buddy that takes it; the
    // proxy then hands it to the first part. Not a Tab stop of its own.
    setFocusPolicy(Qt::ClickFocus);
    setFocusProxy(m_parts[0]);
}

QLineEdit* CIPAddressEdit::Part(int index) const {
    return m_parts[size_t(index)];
}

void CIPAddressEdit::SetAddress(uint8_t part0, uint8_t part1, uint8_t part2, uint8_t part3) {
    const uint8_t values[4] = {part0, part1, part2, part3};
    for (int index = 0; index < 4; ++index)
        m_parts[size_t(index)]->setText(QString::number(values[index]));
}

int CIPAddressEdit::GetAddress(uint8_t& part0, uint8_t& part1, uint8_t& part2,
                               uint8_t& part3) const {
    uint8_t* values[4] = {&part0, &part1, &part2, &part3};
    int filled = 0;
    for (int index = 0; index < 4; ++index) {
        const QString text = m_parts[size_t(index)]->text();
        *values[index] = text.isEmpty() ? 0 : uint8_t(std::min(text.toInt(), 255));
        filled += text.isEmpty() ? 0 : 1;
    }
    return filled;
}

void CIPAddressEdit::ClearAddress() {
    for (QLineEdit* part : m_parts)
        part->clear();
}

bool CIPAddressEdit::IsBlank() const {
    for (QLineEdit* part : m_parts) {
        if (!part->text().isEmpty())
            return false;
    }
    return true;
}

std::optional<std::array<uint8_t, 4>> CIPAddressEdit::ParseAddress(const QString& text) {
    static const QRegularExpression dotted(
        QStringLiteral("^\\s*([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\.([0-9]{1,3})\\s*$"));
    const QRegularExpressionMatch match = dotted.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    std::array<uint8_t, 4> parts{};
    for (int index = 0; index < 4; ++index) {
        const int value = match.captured(index + 1).toInt();
        if (value > 255)
            return std::nullopt;
        parts[size_t(index)] = uint8_t(value);
    }
    return parts;
}

void CIPAddressEdit::FocusPart(int index, EAt at, bool advanced) {
    QLineEdit* part = m_parts[size_t(index)];
    m_movingFocus = true;
    part->setFocus(Qt::OtherFocusReason);
    m_movingFocus = false;
    if (at == EAt::selected)
        part->selectAll();
    else if (at == EAt::start)
        part->home(false);
    else
        part->end(false);
    m_advancedInto = advanced ? index : -1;
}

void CIPAddressEdit::OnPartEdited(int index) {
    QLineEdit* part = m_parts[size_t(index)];
    m_advancedInto = -1;
    if (part->text().toInt() > 255)
        part->setText(QStringLiteral("255"));
    // A full part moves on to the next, as the address is typed in one go.
    if (part->text().size() == 3 && index < 3)
        FocusPart(index + 1, EAt::selected, true);
}

void CIPAddressEdit::OnPartFocusIn(int index, Qt::FocusReason reason) {
    if (m_movingFocus)
        return;
    m_advancedInto = -1;
    // A click leaves the caret where it was clicked, and a closing menu
    // gives back the selection it found; every other way in selects the
    // part, so that typing replaces it.
    if (reason == Qt::MouseFocusReason || reason == Qt::PopupFocusReason ||
        reason == Qt::MenuBarFocusReason)
        return;
    m_parts[size_t(index)]->selectAll();
}

bool CIPAddressEdit::OnPartKey(int index, QKeyEvent* event) {
    QLineEdit* part = m_parts[size_t(index)];
    if (event->matches(QKeySequence::Paste)) {
        PasteAddress(QGuiApplication::clipboard()->text());
        return true;
    }
    const bool atStart = !part->hasSelectedText() && part->cursorPosition() == 0;
    const bool atEnd = !part->hasSelectedText() && part->cursorPosition() == part->text().size();
    switch (event->key()) {
    case Qt::Key_Period:
    case Qt::Key_Space:
        // The separator a person types after three digits is the move the
        // field already made.
        if (m_advancedInto == index)
            return true;
        if (index < 3 && !part->text().isEmpty())
            FocusPart(index + 1, EAt::selected);
        return true;
    case Qt::Key_Backspace:
        if (index > 0 && (part->text().isEmpty() || atStart)) {
            FocusPart(index - 1, EAt::end);
            return true;
        }
        return false;
    case Qt::Key_Left:
        if (index > 0 && atStart) {
            FocusPart(index - 1, EAt::end);
            return true;
        }
        return false;
    case Qt::Key_Right:
        if (index < 3 && atEnd) {
            FocusPart(index + 1, EAt::selected);
            return true;
        }
        return false;
    case Qt::Key_Home:
        FocusPart(0, EAt::start);
        return true;
    case Qt::Key_End:
        FocusPart(3, EAt::end);
        return true;
    default:
        return false;
    }
}

void CIPAddressEdit::PasteAddress(const QString& text) {
    const std::optional<std::array<uint8_t, 4>> parts = ParseAddress(text);
    if (!parts)
        return;
    SetAddress((*parts)[0], (*parts)[1], (*parts)[2], (*parts)[3]);
    FocusPart(3, EAt::end);
}

void CIPAddressEdit::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // One pixel inside the frame too, where styles draw the field's shadow.
    const int inset = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this) + 1;
    const QRect inner = rect().adjusted(inset, inset, -inset, -inset);
    const int dotWidth = fontMetrics().horizontalAdvance(QLatin1Char('.')) + 2;
    const int partWidth = (inner.width() - 3 * dotWidth) / 4;
    int x = inner.left();
    for (int index = 0; index < 4; ++index) {
        m_parts[size_t(index)]->setGeometry(x, inner.top(), partWidth, inner.height());
        x += partWidth;
        if (index < 3) {
            m_dots[size_t(index)] = QRect(x, inner.top(), dotWidth, inner.height());
            x += dotWidth;
        }
    }
}

void CIPAddressEdit::paintEvent(QPaintEvent*) {
    // Drawn as one edit field; the parts inside have no frames of their own.
    QPainter painter(this);
    QStyleOptionFrame option;
    option.initFrom(this);
    option.lineWidth = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this);
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    for (QLineEdit* part : m_parts) {
        if (part->hasFocus())
            option.state |= QStyle::State_HasFocus;
    }
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
    painter.setPen(
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    for (const QRect& dot : m_dots)
        painter.drawText(dot, Qt::AlignCenter, QStringLiteral("."));
}
