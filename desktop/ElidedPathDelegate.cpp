/*
 * Draws list rows with a path shortened to the room the style leaves for text. paint() fills the
 * item's option, asks the style for the text rectangle, lets Elide() shorten the text and has the
 * style draw the result.
 */
#include "ElidedPathDelegate.h"

#include <QApplication>
#include <QPainter>

QString CElidedPathDelegate::Elide(const QString& path, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(path) <= width)
        return path;
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // Without a slash, or with only a leading one as in "/name", there is no folder to shorten, so
    // the whole path is elided.
    if (slash > 0) {
        const QString name = path.mid(slash);
        const int room = width - metrics.horizontalAdvance(name);
        // The folder needs more room than "/…" takes; with less, the name is cut along with the
        // path.
        if (room > metrics.horizontalAdvance(QStringLiteral("/\u2026")))
            return metrics.elidedText(path.left(slash), Qt::ElideMiddle, room) + name;
    }
    return metrics.elidedText(path, Qt::ElideMiddle, width);
}

void CElidedPathDelegate::initStyleOption(QStyleOptionViewItem* option,
                                          const QModelIndex& index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    // The style must not elide the text again after paint() has fitted it.
    option->textElideMode = Qt::ElideNone;
}

void CElidedPathDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    QStyleOptionViewItem item = option;
    initStyleOption(&item, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &item, widget);
    // The style keeps a small margin inside the text rectangle.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    item.text = Elide(item.text, item.fontMetrics, text.width() - 2 * margin);
    style->drawControl(QStyle::CE_ItemViewItem, &item, painter, widget);
}

QSize CElidedPathDelegate::sizeHint(const QStyleOptionViewItem& option,
                                    const QModelIndex& index) const {
    return {1, QStyledItemDelegate::sizeHint(option, index).height()};
}
