// A QR code of a short text (an address), by libqrencode, and its drawing on
// a terminal with half-block characters, two rows of modules a line.
#pragma once

#include <string>
#include <vector>

#include "Status.h"

class CQrCode {
public:
    static CResult<CQrCode> Encode(const std::string& text);

    // Modules a side, without the quiet zone.
    int Width() const { return m_width; }
    bool IsDark(int x, int y) const { return m_modules[size_t(y) * size_t(m_width) + size_t(x)]; }

    // Lines of "▀", "▄", "█" and blanks with a quiet zone of `margin`
    // modules, dark on a light background; with `colours`, each line sets
    // those colours (black on white) and resets them at its end, so the code
    // reads on a dark terminal too.
    std::vector<std::string> TerminalLines(int margin, bool colours) const;

private:
    int m_width = 0;
    std::vector<bool> m_modules;
};
