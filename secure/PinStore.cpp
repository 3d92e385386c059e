/*
 * Keeps the set of known peers as lines of text and edits it in memory. A line holds role,
 * fingerprint, time and name, with the name last because it may contain spaces. Load fills the
 * vector that lookups and edits work on, and no edit reaches the disk until Save writes the whole
 * set again. Update joins the steps: take the lock, load into a fresh store, run the caller's
 * change, save.
 */
#include "PinStore.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "PrivateFile.h"

namespace {
const char* RoleWord(CPin::ERole role) {
    return role == CPin::ERole::server ? "server" : "client";
}

// Uppercase digits are refused, so one fingerprint has one spelling and the lookups can compare
// strings directly.
bool IsFingerprint(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A name stays on its line: bytes that would end or split it are escaped.
std::string EscapeName(const std::string& name) {
    // A newline becomes the four characters \x0a. The backslash is escaped too, or a name that
    // really contains \x0a would read back as a newline. Spaces and bytes from 0x80 up pass
    // unchanged, so UTF-8 names stay readable.
    std::string out;
    // Unsigned, because a negative char would count as below 0x20 and be escaped.
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        } else {
            out += char(c);
        }
    }
    return out;
}

// Reverses EscapeName. A backslash that does not start a whole \xNN fails the line, and so does an
// empty name.
bool UnescapeName(const std::string& text, std::string& name) {
    name.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            name += text[i];
            continue;
        }
        if (i + 3 >= text.size() || text[i + 1] != 'x')
            return false;
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i + 2, "%2x", &value) != 1)
            return false;
        name += char(value);
        // Three here and one from the loop step over the four characters of the escape.
        i += 3;
    }
    return !name.empty();
}
} // namespace

std::string secure::FormatUtc(int64_t seconds) {
    const time_t t = time_t(seconds);
    tm parts{};
    gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

bool secure::ParseUtc(const std::string& text, int64_t& seconds) {
    tm parts{};
    char zone = 0;
    // All seven conversions must succeed, the last being the zone letter.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &parts.tm_year, &parts.tm_mon,
                    &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone) != 7 ||
        zone != 'Z')
        return false;
    // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    seconds = int64_t(timegm(&parts));
    return true;
}

std::string CPinStore::PathFor(const std::string& program) {
    const std::string folder = secure::DataFolder();
    return folder.empty() ? std::string() : folder + "/" + program + ".pins";
}

std::string CPinStore::Format(const CPin& pin) {
    return std::string(RoleWord(pin.role)) + ' ' + pin.fingerprint + ' ' +
           secure::FormatUtc(pin.firstPaired) + ' ' + EscapeName(pin.name);
}

bool CPinStore::ParseLine(const std::string& line, CPin& pin) {
    std::istringstream in(line);
    std::string role, fingerprint, paired;
    if (!(in >> role >> fingerprint >> paired) || (role != "server" && role != "client") ||
        !IsFingerprint(fingerprint) || !secure::ParseUtc(paired, pin.firstPaired))
        return false;
    std::string rest;
    // The rest of the line still begins with the separating space. Only that one is cut off, so a
    // name with leading spaces of its own keeps them.
    std::getline(in, rest);
    if (rest.empty() || rest[0] != ' ' || !UnescapeName(rest.substr(1), pin.name))
        return false;
    pin.role = role == "server" ? CPin::ERole::server : CPin::ERole::client;
    pin.fingerprint = fingerprint;
    return true;
}

bool CPinStore::Load(std::string& error, size_t maxBytes) {
    // Cleared first, so a failed load leaves an empty store, not the earlier pins.
    m_pins.clear();
    std::string text;
    bool missing = false;
    if (!secure::ReadSmallFile(m_path, text, missing, error, maxBytes))
        return missing;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        CPin pin;
        if (!line.empty() && line[0] != '#' && ParseLine(line, pin))
            m_pins.push_back(pin);
    }
    return true;
}

bool CPinStore::Save(std::string& error) const {
    std::string text = "# role fingerprint first-paired name\n";
    for (const CPin& pin : m_pins)
        text += Format(pin) + '\n';
    return secure::WritePrivateFile(m_path, text, error);
}

bool CPinStore::Update(const std::string& path, const std::function<bool(CPinStore&)>& change,
                       std::string& error, size_t maxBytes) {
    // Declared before the store and held until the function returns, so the save is finished
    // before another program can load.
    secure::CFileLock lock;
    if (!lock.Take(LockPathFor(path), error))
        return false;
    CPinStore store(path);
    if (!store.Load(error, maxBytes))
        return false;
    // A change that returns false skips the save and still counts as success.
    return !change(store) || store.Save(error);
}

// The pointer leads into the vector; a later Load, Pin or Forget can make it dangle.
const CPin* CPinStore::FindByFingerprint(CPin::ERole role, const std::string& fingerprint) const {
    for (const CPin& pin : m_pins)
        if (pin.role == role && pin.fingerprint == fingerprint)
            return &pin;
    return nullptr;
}

const CPin* CPinStore::FindByName(CPin::ERole role, const std::string& name) const {
    for (const CPin& pin : m_pins)
        if (pin.role == role && pin.name == name)
            return &pin;
    return nullptr;
}

void CPinStore::Pin(CPin::ERole role, const std::string& name, const std::string& fingerprint,
                    int64_t now) {
    // Pairing again with a known peer drops the old entry, so its first-paired time becomes `now`.
    std::erase_if(m_pins, [&](const CPin& pin) {
        return pin.role == role &&
               (role == CPin::ERole::server ? pin.name == name : pin.fingerprint == fingerprint);
    });
    m_pins.push_back(CPin{role, fingerprint, now, name});
}

size_t CPinStore::Forget(const std::string& name) {
    return std::erase_if(m_pins, [&](const CPin& pin) { return pin.name == name; });
}

void CPinStore::ForgetPeer(CPin peer) { // a copy: it may be one of the pins erased
    std::erase_if(m_pins, [&](const CPin& pin) {
        return pin.name == peer.name &&
               (peer.role == CPin::ERole::server ||
                (pin.role == peer.role && pin.fingerprint == peer.fingerprint));
    });
}
