// The About box of either program: the icon, one line and OK.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    CAboutDlg(const QString& caption, const QString& text, const QIcon& icon,
              QWidget* parent = nullptr);
};
