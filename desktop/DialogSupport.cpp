/*
 * Turns template units into pixels, builds controls from them, and holds the small services around
 * the dialogs. CDialogUnits measures a font, PlaceControl applies the result, and the Add
 * functions place their controls through it. The two event filters only prepare a selection and
 * return false, so the toolkit still handles the event. ExchangeInteger judges what ScanInteger
 * read and hands back a text and a box type in the form ShowMessageBox takes.
 */
#include "DialogSupport.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPolygonF>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "MessageBox.h"

// Only the size is fixed; the family is the application font's, so the units measured from it
// follow that family.
QFont DialogFont() {
    QFont font = QApplication::font();
    font.setPointSize(8);
    return font;
}

CDialogUnits::CDialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // The 52 letters' width over 26 is twice the average, and the + 1 before halving rounds it:
    // 340 pixels give 13, then 14 / 2 = 7.
    m_baseX = (width / 26 + 1) / 2;
    m_baseY = metrics.height();
}

// Rounded like the toolkit's own conversion, so neighbouring controls that
// touch in units also touch in pixels.
// Rounded to the nearest pixel, as the toolkit's own conversion does.
int CDialogUnits::X(int du) const {
    // Twice the quarter-units plus 4, over 8, is a division by 4 that rounds halves up: with a
    // base of 6, 7 units are (84 + 4) / 8 = 11 pixels.
    return (du * m_baseX * 2 + 4) / 8;
}
int CDialogUnits::Y(int du) const {
    return (du * m_baseY * 2 + 8) / 16;
}

// The corners are converted, not the size, so controls that touch in units
// also touch in pixels whatever the rounding.
QRect CDialogUnits::Rect(int x, int y, int cx, int cy) const {
    // With a base of 6, X(1) is 2 and X(2) is 3, so a control at 1 that is 1 wide gets 1 pixel and
    // ends where a neighbour at 2 begins; X(cx) would give 2 and overlap it.
    return QRect(X(x), Y(y), X(x + cx) - X(x), Y(y + cy) - Y(y));
}

QSize CDialogUnits::Size(int cx, int cy) const {
    return QSize(X(cx), Y(cy));
}

void PlaceControl(QWidget* control, const CDialogUnits& du, const char* id, QRect units) {
    if (id)
        control->setObjectName(QString::fromLatin1(id));
    control->setGeometry(du.Rect(units.x(), units.y(), units.width(), units.height()));
}

QPushButton* AddPushButton(QWidget* dialog, const CDialogUnits& du, const char* id,
                           const char* text, QRect units) {
    const QString caption = QString::fromUtf8(text);
    auto* button = new QPushButton(caption, dialog);
    PlaceControl(button, du, id, units);
    // Every letter marked with '&' is drawn underlined, but the toolkit only
    // takes the first as the button's mnemonic; the others work too.
    bool first = true;
    // Searching on from at + 2 passes over "&&", a literal ampersand, as a pair. In "&Up && &Down"
    // the toolkit takes U, the pair at 4 is skipped and D gets a shortcut. An '&' at the very end
    // marks nothing and ends the loop.
    for (qsizetype at = caption.indexOf(u'&'); at >= 0 && at + 1 < caption.size();
         at = caption.indexOf(u'&', at + 2)) {
        if (caption.at(at + 1) == u'&')
            continue;
        // The toolkit's own mnemonic serves this letter; a second shortcut on the same key would
        // make it ambiguous.
        if (first) {
            first = false;
            continue;
        }
        // For the letters A to Z, Qt::Key has the value of the upper-case character, so a small
        // letter must be raised first.
        const auto letter = Qt::Key(caption.at(at + 1).toUpper().unicode());
        auto* shortcut =
            new QShortcut(QKeySequence(QKeyCombination(Qt::AltModifier, letter)), button);
        QObject::connect(shortcut, &QShortcut::activated, button, [button] {
            button->setFocus(Qt::ShortcutFocusReason);
            button->click();
        });
    }
    return button;
}

namespace {

// A label's mnemonic gives its edit field the focus with the whole text
// selected, so that typing replaces it, also when the field had the focus
// already (the toolkit only selects on the way in).
class CMnemonicSelectsText : public QObject {
public:
    explicit CMnemonicSelectsText(QLabel* label) : QObject(label), m_label(label) {}

    // Sees the label's shortcut before the label passes on the focus. A field that has the focus
    // already gets no focus change, so its text is selected here.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != m_label || event->type() != QEvent::Shortcut || !m_label->buddy())
            return false;
        QWidget* buddy = m_label->buddy();
        // A buddy may hand its focus to another widget, and that one is then the field to select
        // in.
        QWidget* target = buddy->focusProxy() ? buddy->focusProxy() : buddy;
        if (auto* edit = qobject_cast<QLineEdit*>(target); edit && edit->hasFocus())
            edit->selectAll();
        return false;
    }

private:
    QLabel* m_label;
};

// Selects the caret's item before the key moves the caret, so the key then
// moves the selection with it, or leaves it there when it cannot move.
class CSelectionFollowsCaret : public QObject {
public:
    explicit CSelectionFollowsCaret(QAbstractItemView* list) : QObject(list), m_list(list) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != m_list || event->type() != QEvent::KeyPress)
            return false;
        switch (static_cast<QKeyEvent*>(event)->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            break;
        default:
            return false;
        }
        QItemSelectionModel* selection = m_list->selectionModel();
        const QModelIndex caret = m_list->currentIndex();
        // A selection that exists is left alone, for the key itself will move it. A list without a
        // model has no selection model, hence the null test.
        if (selection && caret.isValid() && !selection->hasSelection())
            selection->select(caret, QItemSelectionModel::ClearAndSelect);
        return false;
    }

private:
    QAbstractItemView* m_list;
};

} // namespace

// The minimum is applied last and so wins over the screen. With 1024 by 600 available and a title
// bar of 30, a wish of 800 by 700 becomes 800 by 570, unless the minimum height is larger. Without
// a screen only the minimum counts.
QSize SizeOnScreen(const QWidget* window, QSize wanted) {
    if (const QScreen* shown = window->screen()) {
        const QRect room = shown->availableGeometry();
        const int titleBar =
            window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
        wanted = wanted.boundedTo(QSize(room.width(), room.height() - titleBar));
    }
    return wanted.expandedTo(window->minimumSize());
}

void SelectWithTheCaret(QAbstractItemView* list) {
    // The list is the filter's parent and deletes it; installEventFilter takes no ownership.
    list->installEventFilter(new CSelectionFollowsCaret(list));
}

QLabel* AddStatic(QWidget* dialog, const CDialogUnits& du, const char* text, QRect units) {
    auto* label = new QLabel(QString::fromUtf8(text), dialog);
    label->installEventFilter(new CMnemonicSelectsText(label));
    PlaceControl(label, du, nullptr, units);
    return label;
}

QGroupBox* AddGroupBox(QWidget* dialog, const CDialogUnits& du, const char* text, QRect units) {
    auto* group = new QGroupBox(QString::fromUtf8(text), dialog);
    PlaceControl(group, du, nullptr, units);
    return group;
}

// `value` is written only on success, so a caller's earlier value survives a false return.
bool ScanInteger(const std::string& text, int32_t& value) {
    const std::string head = text.substr(0, 63);
    size_t at = 0;
    auto isBlank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    while (at < head.size() && isBlank(head[at]))
        ++at;
    bool negative = false;
    // One sign at most: "+-5" fails below because no digit follows the first sign.
    if (at < head.size() && (head[at] == '+' || head[at] == '-'))
        negative = head[at++] == '-';
    if (at >= head.size() || head[at] < '0' || head[at] > '9')
        return false;
    int64_t magnitude = 0;
    // Capping at 2^32 after each digit keeps the next multiplication within 64 bits however many
    // digits follow, and still lies beyond both 32-bit limits: "-9999999999" ends as INT32_MIN.
    for (; at < head.size() && head[at] >= '0' && head[at] <= '9'; ++at)
        magnitude = std::min<int64_t>(magnitude * 10 + (head[at] - '0'), int64_t(1) << 32);
    const int64_t signedValue = negative ? -magnitude : magnitude;
    value = int32_t(std::clamp<int64_t>(signedValue, INT32_MIN, INT32_MAX));
    return true;
}

// Both limits are allowed values. Since text after the digits is ignored, "12abc" against 1 to 10
// fails on its range, not as a non-integer; `value` then still holds the 12, with `ok` false.
CIntegerExchange ExchangeInteger(const std::string& text, int32_t min, int32_t max) {
    CIntegerExchange result;
    if (!ScanInteger(text, result.value)) {
        result.failText = "Please enter an integer.";
        result.failType = MB_OK;
        return result;
    }
    if (result.value < min || result.value > max) {
        QString message = QStringLiteral("Please enter an integer between %1 and %2.");
        result.failText = message.arg(min).arg(max).toStdString();
        result.failType = MB_OK | MB_ICONWARNING;
        return result;
    }
    result.ok = true;
    return result;
}

int ShowMessageBox(QWidget* parent, const char* caption, const std::string& text, unsigned type,
                   const std::string& informative) {
    QMessageBox box(parent);
    box.setWindowTitle(QString::fromUtf8(caption));
    // Otherwise the box guesses the format and could render a text that looks like markup instead
    // of showing its characters.
    box.setTextFormat(Qt::PlainText);
    box.setText(QString::fromUtf8(text));
    if (!informative.empty())
        box.setInformativeText(QString::fromUtf8(informative));
    switch (type & MB_ICONMASK) {
    case MB_ICONERROR:
        box.setIcon(QMessageBox::Critical);
        break;
    case MB_ICONQUESTION:
        box.setIcon(QMessageBox::Question);
        break;
    case MB_ICONWARNING:
        box.setIcon(QMessageBox::Warning);
        break;
    case MB_ICONINFORMATION:
        box.setIcon(QMessageBox::Information);
        break;
    default:
        box.setIcon(QMessageBox::NoIcon);
        break;
    }
    if ((type & MB_TYPEMASK) == MB_YESNO) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        // A Yes/No question has no cancel: closing it means No.
        box.setEscapeButton(QMessageBox::No);
        return box.exec() == QMessageBox::Yes ? IDYES : IDNO;
    }
    // Every type other than MB_YESNO ends here with a lone OK button, and the result is IDOK
    // however the box is closed.
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
    return IDOK;
}

namespace {

// Drawn on a 64 by 64 grid, the same grid as the SVG files.
void PaintShareIcon(QPainter& painter, EShareIcon which) {
    // Each shape covers those painted before it, so the order is square, page, folded corner,
    // arrow.
    const QColor background =
        which == EShareIcon::server ? QColor(0x2f, 0x6f, 0xb5) : QColor(0x2f, 0x8f, 0x5a);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(QRectF(4, 4, 56, 56), 10, 10);

    painter.setBrush(Qt::white);
    painter.drawPolygon(QPolygonF({{18, 12}, {38, 12}, {46, 20}, {46, 52}, {18, 52}}));
    painter.setBrush(QColor(0xc8, 0xd2, 0xdc));
    painter.drawPolygon(QPolygonF({{38, 12}, {38, 20}, {46, 20}}));

    painter.setBrush(QColor(0xf0, 0x8c, 0x1e));
    if (which == EShareIcon::server) {
        painter.drawPolygon(
            QPolygonF({{32, 21}, {43, 33}, {36, 33}, {36, 46}, {28, 46}, {28, 33}, {21, 33}}));
    } else {
        // The server's arrow turned upside down: each y becomes 68 - y, so the tip moves from 21
        // to 47. A change to one arrow belongs in both.
        painter.drawPolygon(
            QPolygonF({{32, 47}, {43, 35}, {36, 35}, {36, 22}, {28, 22}, {28, 35}, {21, 35}}));
    }
}

} // namespace

QIcon MakeShareIcon(EShareIcon which) {
    QIcon icon;
    // Each size is painted from the shapes, not scaled from another pixmap; at 16 the factor is
    // 0.25 and the 56-wide square covers 14 pixels.
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.scale(size / 64.0, size / 64.0);
        PaintShareIcon(painter, which);
        // Painting must be over before the icon takes its copy of the pixmap.
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

bool SocketLayerAvailable() {
    // The probe is neither bound nor connected, so true says only that a socket could be made, not
    // that a network is reachable.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0)
        return false;
    ::close(probe);
    return true;
}
