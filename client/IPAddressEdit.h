// An IPv4 address field: four parts of 0 to 255 in one box, dots between.
#pragma once

#include <QRect>
#include <QWidget>
#include <array>
#include <cstdint>

class QLineEdit;

class CIPAddressEdit : public QWidget {
    Q_OBJECT
public:
    explicit CIPAddressEdit(QWidget* parent = nullptr);

    void SetAddress(uint8_t part0, uint8_t part1, uint8_t part2, uint8_t part3);
    // The four parts, a blank one as 0; returns how many are not blank.
    int GetAddress(uint8_t& part0, uint8_t& part1, uint8_t& part2, uint8_t& part3) const;
    void ClearAddress();
    bool IsBlank() const;

    QLineEdit* Part(int index) const { return m_parts[size_t(index)]; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    int IndexOf(QObject* part) const;
    void FocusPart(int index, bool atEnd);
    void OnPartEdited(int index);

    std::array<QLineEdit*, 4> m_parts{};
    std::array<QRect, 3> m_dots{};
};
