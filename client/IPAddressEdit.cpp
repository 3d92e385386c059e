#include "IPAddressEdit.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>

CIPAddressEdit::CIPAddressEdit(QWidget* parent) : QWidget(parent) {
    auto* validator =
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), this);
    for (int index = 0; index < 4; ++index) {
        auto* part = new QLineEdit(this);
        part->setFrame(false);
        part->setAlignment(Qt::AlignCenter);
        part->setMaxLength(3);
        part->setValidator(validator);
        // One Tab stop for the whole field, as one address is one value.
        part->setFocusPolicy(index == 0 ? Qt::StrongFocus : Qt::ClickFocus);
        part->installEventFilter(this);
        connect(part, &QLineEdit::textEdited, this, [this, index] { OnPartEdited(index); });
        m_parts[size_t(index)] = part;
    }
    setFocusProxy(m_parts[0]);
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

int CIPAddressEdit::IndexOf(QObject* part) const {
    for (int index = 0; index < 4; ++index) {
        if (m_parts[size_t(index)] == part)
            return index;
    }
    return -1;
}

void CIPAddressEdit::FocusPart(int index, bool atEnd) {
    QLineEdit* part = m_parts[size_t(index)];
    part->setFocus(Qt::OtherFocusReason);
    if (atEnd)
        part->end(false);
    else
        part->selectAll();
}

void CIPAddressEdit::OnPartEdited(int index) {
    QLineEdit* part = m_parts[size_t(index)];
    if (part->text().toInt() > 255)
        part->setText(QStringLiteral("255"));
    // A full part moves on to the next, as the address is typed in one go.
    if (part->text().size() == 3 && index < 3)
        FocusPart(index + 1, false);
}

bool CIPAddressEdit::eventFilter(QObject* watched, QEvent* event) {
    const int index = IndexOf(watched);
    if (index < 0)
        return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
        update();
        return false;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    QLineEdit* part = m_parts[size_t(index)];
    const bool noSelection = !part->hasSelectedText();
    switch (key->key()) {
    case Qt::Key_Period:
    case Qt::Key_Space:
        if (index < 3 && !part->text().isEmpty())
            FocusPart(index + 1, false);
        return true;
    case Qt::Key_Backspace:
        if (index > 0 && noSelection && part->cursorPosition() == 0) {
            FocusPart(index - 1, true);
            return true;
        }
        return false;
    case Qt::Key_Left:
        if (index > 0 && noSelection && part->cursorPosition() == 0) {
            FocusPart(index - 1, true);
            return true;
        }
        return false;
    case Qt::Key_Right:
        if (index < 3 && noSelection && part->cursorPosition() == part->text().size()) {
            m_parts[size_t(index + 1)]->setFocus(Qt::OtherFocusReason);
            m_parts[size_t(index + 1)]->home(false);
            return true;
        }
        return false;
    default:
        return false;
    }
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
