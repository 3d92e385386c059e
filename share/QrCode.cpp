/*
 * Turns a text into a grid of dark and light modules through libqrencode, then draws the grid as
 * lines of text for a terminal.
 */
#include "QrCode.h"

#include <cerrno>
#include <qrencode.h>

CResult<CQrCode> CQrCode::Encode(const std::string& text) {
    QRcode* made = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!made)
        return CStatus::Fail("cannot make a QR code of " + text, errno);
    CQrCode code;
    code.m_width = made->width;
    code.m_modules.resize(size_t(made->width) * size_t(made->width));
    // Only the lowest bit of a libqrencode byte is the colour; the others tell what part of the
    // symbol it is.
    for (size_t i = 0; i < code.m_modules.size(); ++i)
        code.m_modules[i] = (made->data[i] & 1) != 0;
    QRcode_free(made);
    return code;
}

std::vector<std::string> CQrCode::TerminalLines(int margin, bool colours) const {
    const int side = m_width + 2 * margin;
    const auto dark = [this, margin](int x, int y) {
        x -= margin;
        y -= margin;
        return x >= 0 && y >= 0 && x < m_width && y < m_width && IsDark(x, y);
    };
    std::vector<std::string> lines;
    for (int y = 0; y < side; y += 2) {
        std::string line = colours ? "\x1b[30;47m" : "";
        for (int x = 0; x < side; ++x) {
            const bool top = dark(x, y);
            // An odd side leaves the last line without a lower row: width 21 and margin 2 give
            // side 25, so 13 lines, the last with blanks below.
            const bool bottom = y + 1 < side && dark(x, y + 1);
            line += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        if (colours)
            line += "\x1b[0m";
        lines.push_back(std::move(line));
    }
    return lines;
}
