/*
 * Turns one event of the browser port into one English sentence for the log. WebEventText first
 * makes the two parts that several kinds share, then picks the sentence by `kind` and reads only
 * the fields that kind needs.
 */
#include "WebTexts.h"

#include "DisplayText.h"
#include "platform/AddressText.h"

std::string WebEventText(const SWebEvent& event) {
    const std::string browser = "A browser at " + qbx::AddressText(event.address);
    // Empty when no event was held back; with othersSince 4 it adds " (4 more before it)" after
    // the full stop.
    const std::string others =
        event.othersSince > 0 ? " (" + std::to_string(event.othersSince) + " more before it)" : "";
    switch (event.kind) {
    case SWebEvent::Kind::download:
        return browser + " downloads " + ShownName(event.name) +
               (event.from > 0 ? " from byte " + std::to_string(event.from) : "") + ".";
    case SWebEvent::Kind::folderDownload:
        return browser + " downloads " +
               (event.name.empty() ? std::string("every shared file") : ShownName(event.name)) +
               " as a zip.";
    case SWebEvent::Kind::refused:
        return browser + " cannot have " + ShownName(event.name) + ": " + event.reason + ".";
    case SWebEvent::Kind::withoutToken:
        return browser + " asked for an address without this server's token." + others;
    case SWebEvent::Kind::notAllowed:
        return "A browser's connection from " + qbx::AddressText(event.address) +
               " is refused: the address is not among the allowed clients." + others;
    }
    return {};
}
