// What both window programs share: the templates' dialog units, the integer
// field exchange, the message boxes, the painted application icons and the
// start-up check of the socket layer.
#pragma once

#include <QFont>
#include <QIcon>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>
#include <string>

class QGroupBox;
class QLabel;
class QAbstractItemView;
class QPushButton;
class QWidget;

// The font the dialog templates were laid out for: 8 points, sans.
QFont DialogFont();

// Dialog units of one font: a horizontal unit is a quarter of the average
// character width, a vertical one an eighth of the character height.
class CDialogUnits {
public:
    explicit CDialogUnits(const QFont& font);
    CDialogUnits(int baseX, int baseY) : m_baseX(baseX), m_baseY(baseY) {}

    int X(int du) const;
    int Y(int du) const;
    QRect Rect(int x, int y, int cx, int cy) const;
    QSize Size(int cx, int cy) const;

    int m_baseX;
    int m_baseY;
};

// Controls placed by a template: `units` is x, y, width and height in dialog
// units; `id` (may be null) becomes the object name, so tests find controls
// by their template ids.
void PlaceControl(QWidget* control, const CDialogUnits& du, const char* id, QRect units);
QPushButton* AddPushButton(QWidget* dialog, const CDialogUnits& du, const char* id,
                           const char* text, QRect units);
QLabel* AddStatic(QWidget* dialog, const CDialogUnits& du, const char* text, QRect units);
QGroupBox* AddGroupBox(QWidget* dialog, const CDialogUnits& du, const char* text, QRect units);
// `wanted` made to fit the screen that shows `window` below a title bar,
// but never smaller than the window's minimum size.
QSize SizeOnScreen(const QWidget* window, QSize wanted);

// A single-selection list whose arrow, Home, End and page keys always leave
// the item under the caret selected, as a list box's do: the toolkit gives a
// list the caret on its first item without selecting it when it takes the
// focus, and a key that cannot move the caret (Down on the only item) would
// then select nothing.
void SelectWithTheCaret(QAbstractItemView* list);

// The integer an edit field holds, read the way the "%d" scan format reads
// its first 63 characters: leading blanks and a sign are allowed, anything
// after the digits is ignored. False when the text does not begin with an
// integer. Values beyond 32 bits saturate instead of wrapping, so they fail
// a range check rather than landing inside it.
bool ScanInteger(const std::string& text, int32_t& value);

// The outcome of exchanging an integer field with a range: on failure, the
// toolkit's text and the kind of box that shows it.
struct CIntegerExchange {
    bool ok = false;
    int32_t value = 0;
    std::string failText;
    unsigned failType = 0;
};
CIntegerExchange ExchangeInteger(const std::string& text, int32_t min, int32_t max);

// A modal message box with MB_* buttons and icon; returns IDOK, IDYES or IDNO.
// `text` is its main text; `informative`, when there is one, goes below it
// (what we add to a text of the string table: a file, a folder, a reason).
int ShowMessageBox(QWidget* parent, const char* caption, const std::string& text, unsigned type,
                   const std::string& informative = {});

// Our application icons, painted: an arrow leaving a page for the server, an
// arrow coming down onto one for the client. The SVG files installed for the
// desktop draw the same shapes.
enum class EShareIcon { server, client };
QIcon MakeShareIcon(EShareIcon which);

// Whether the system gives us TCP sockets at all, checked once at start-up.
bool SocketLayerAvailable();
