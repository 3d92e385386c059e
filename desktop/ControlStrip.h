// Rows of our own below a window's template, so that what we add never moves
// or resizes a template control: each row is a label, a field that takes the
// width left and buttons at its right, in the template's dialog units
// (controls 14 high, 7-unit margins, 4 between). The window places the strip
// below the template's area at the window's full width and adds Height() to
// its own height.
#pragma once

#include <QString>
#include <QWidget>
#include <vector>

class QGridLayout;
class QPushButton;

class CControlStrip : public QWidget {
    Q_OBJECT
public:
    explicit CControlStrip(QWidget* window);

    // A row below the others: `label` (with its '&' mnemonic) names `field`,
    // which the mnemonic focuses; `buttons` follow at the right in the order
    // given. The strip takes the widgets; their Tab order is the rows' order,
    // after whatever the window made before the strip.
    void AddRow(const QString& label, QWidget* field,
                const std::vector<QPushButton*>& buttons = {});
    // The height of every row with the margins: what the window adds below
    // its template.
    int Height() const;

private:
    QGridLayout* m_pGrid;
    int m_nRows = 0;
};
