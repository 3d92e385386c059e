/*
 * Builds the strip as a grid of rows and keeps its fixed height in step with their number. AddRow
 * fills column 0 with the label, column 1 with the field and the columns after it with buttons,
 * then grows the strip. Margins, gaps and row heights go through CDialogUnits here and again in
 * Height(), so a change in one place needs the other.
 */
#include "ControlStrip.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "DialogSupport.h"

namespace {
constexpr int kMargin = 7;
constexpr int kGap = 4;
constexpr int kRowHeight = 14;
constexpr int kButtonWidth = 50;
} // namespace

CControlStrip::CControlStrip(QWidget* window) : QWidget(window), m_pGrid(new QGridLayout(this)) {
    const CDialogUnits du(window->font());
    m_pGrid->setContentsMargins(du.X(kMargin), 0, du.X(kMargin), du.Y(kMargin));
    m_pGrid->setHorizontalSpacing(du.X(kGap));
    m_pGrid->setVerticalSpacing(du.Y(kGap));
    m_pGrid->setColumnStretch(1, 1);
}

void CControlStrip::AddRow(const QString& label, QWidget* field,
                           const std::vector<QPushButton*>& buttons) {
    const CDialogUnits du(font());
    auto* name = new QLabel(label, this);
    name->setBuddy(field);
    name->setFixedHeight(du.Y(kRowHeight));
    m_pGrid->addWidget(name, m_nRows, 0);
    field->setParent(this);
    field->setFixedHeight(du.Y(kRowHeight));
    m_pGrid->addWidget(field, m_nRows, 1);
    QWidget* last = field;
    int column = 2;
    for (QPushButton* button : buttons) {
        button->setParent(this);
        button->setFixedHeight(du.Y(kRowHeight));
        // The template's button width, or the text's when it is longer.
        button->setMinimumWidth(std::max(du.X(kButtonWidth), button->sizeHint().width()));
        m_pGrid->addWidget(button, m_nRows, column++);
        QWidget::setTabOrder(last, button);
        last = button;
    }
    ++m_nRows;
    setFixedHeight(Height());
}

int CControlStrip::Height() const {
    if (m_nRows == 0)
        return 0;
    const CDialogUnits du(font());
    // The top margin is 0, so three rows make 3 * 14 + 2 * 4 + 7 = 57 units, each term rounded to
    // pixels by itself.
    return m_nRows * du.Y(kRowHeight) + (m_nRows - 1) * du.Y(kGap) + du.Y(kMargin);
}
