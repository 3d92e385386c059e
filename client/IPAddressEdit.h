// An IPv4 address field: four parts of 0 to 255 in one box, dots between.
// It takes an address as people type it: entering it selects the first part,
// a third digit moves on to the next part, and a dotted address pasted into
// any part fills all four.
#pragma once

#include <QRect>
#include <QWidget>
#include <array>
#include <cstdint>
#include <optional>

class QKeyEvent;
class QLineEdit;
class CIPAddressPart;

class CIPAddressEdit : public QWidget {
    Q_OBJECT
public:
    explicit CIPAddressEdit(QWidget* parent = nullptr);

    void SetAddress(uint8_t part0, uint8_t part1, uint8_t part2, uint8_t part3);
    // The four parts, a blank one as 0; returns how many are not blank.
    int GetAddress(uint8_t& part0, uint8_t& part1, uint8_t& part2, uint8_t& part3) const;
    void ClearAddress();
    bool IsBlank() const;

    QLineEdit* Part(int index) const;

    // The four parts of a dotted address with blanks around it, or nothing
    // when `text` is not one.
    static std::optional<std::array<uint8_t, 4>> ParseAddress(const QString& text);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    friend class CIPAddressPart;

    // Moves the caret into part `index`, its text selected or the caret at
    // one end; `advanced` marks a move made by the third digit.
    enum class EAt { selected, start, end };
    void FocusPart(int index, EAt at, bool advanced = false);
    void OnPartEdited(int index);
    // True when the part's key was handled here and the part must not see it.
    bool OnPartKey(int index, QKeyEvent* event);
    void OnPartFocusIn(int index, Qt::FocusReason reason);
    // Fills all four parts from a pasted address; anything else changes nothing.
    void PasteAddress(const QString& text);

    std::array<CIPAddressPart*, 4> m_parts{};
    std::array<QRect, 3> m_dots{};
    // The part entered by the auto-advance in which nothing was typed yet.
    int m_advancedInto = -1;
    // Set while the field itself moves the focus between its parts.
    bool m_movingFocus = false;
};
