/*
 * Builds a fixed-size dialog whose controls are placed in dialog units of the font set on it, so
 * the font has to be set before the units are measured.
 */
#include "AboutDlg.h"

#include <QLabel>
#include <QPushButton>
#include <algorithm>

#include "DialogSupport.h"

CAboutDlg::CAboutDlg(const QString& caption, const QString& text, const QIcon& icon,
                     QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    setWindowTitle(caption);
    setFont(DialogFont());
    const CDialogUnits du(font());

    auto* iconLabel = new QLabel(this);
    const QRect iconRect = du.Rect(11, 17, 20, 20);
    iconLabel->setGeometry(iconRect);
    // Horizontal and vertical units differ in pixels, so the 20 by 20 rectangle need not be
    // square; the shorter side keeps the whole icon inside it.
    const int side = std::min(iconRect.width(), iconRect.height());
    iconLabel->setPixmap(icon.pixmap(side, side));

    auto* textLabel = new QLabel(text, this);
    // Markup in the text is shown as typed.
    textLabel->setTextFormat(Qt::PlainText);
    textLabel->setGeometry(du.Rect(40, 10, 119, 8));

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setGeometry(du.Rect(178, 7, 50, 16));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    setFixedSize(du.Size(235, 55));
}
