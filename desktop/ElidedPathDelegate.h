// List rows that keep a path's final name in view: when the whole path does
// not fit, its folder is elided in the middle, and only a name too long on its
// own is cut itself.
#pragma once

#include <QStyledItemDelegate>

class CElidedPathDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static QString Elide(const QString& path, const QFontMetrics& metrics, int width);

    // No wider than the view: the row then elides instead of running past
    // the view's right edge.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
};
