// Messages and whole streams with the exact bytes that carry them. The wire
// tests check the library against these rows, and the fuzz target's seed
// corpus is made from them (MakeSeeds), so a new golden row is a new seed.
// Plain C++ on purpose: the fuzz build and every test read it.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace golden {

// "01 80 fb" -> the three bytes; anything but a hexadecimal digit is ignored.
inline std::string FromHex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    int high = -1;
    for (char c : text) {
        const int v = nibble(c);
        if (v < 0)
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(char(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// The class record that opens a stream.
inline constexpr const char* kClassRecord = "FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65";
// A first message that carries the record, for rows that come later on a stream.
inline constexpr const char* kPrimer =
    "FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 07 00 00 00 00 00 00 00";

struct Message {
    const char* name;
    bool first; // the first message of its stream, with the class record
    const char* hex;
};

// One message each; the wire tests hold the message every row stands for.
inline constexpr Message kMessages[] = {
    {"abc first", true,
     "FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 01 00 00 00 01 00 00 00 0A 03 61 62 63"},
    {"abc later", false, "01 80 01 00 00 00 01 00 00 00 0A 03 61 62 63"},
    {"integer 1000", false, "01 80 02 00 00 00 01 00 00 00 05 E8 03 00 00 00 00 00 00"},
    {"bytes 010203", false, "01 80 04 00 00 00 01 00 00 00 0B 03 00 00 00 01 02 03"},
    {"no values first", true,
     "FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 07 00 00 00 00 00 00 00"},
    {"id -4 later", false, "01 80 FC FF FF FF 00 00 00 00"},
    {"empty bytes", false, "01 80 05 00 00 00 01 00 00 00 0B 00 00 00 00"},
    {"negative integer", false, "01 80 06 00 00 00 01 00 00 00 05 FE FF FF FF 00 00 00 00"},
    {"kind 9 keeps its eight bytes", false,
     "01 80 08 00 00 00 01 00 00 00 09 01 02 03 04 05 06 07 08"},
    {"empty text and a zero byte inside text", false,
     "01 80 09 00 00 00 02 00 00 00 0A 00 0A 03 61 00 62"},
    {"mixed kinds in order", false,
     "01 80 00 00 00 80 04 00 00 00 0A 00 05 FF FF FF 7F 00 00 00 00"
     " 0B 01 00 00 00 FF 00 00 00 00 00 00 00 00 80"},
};

struct Stream {
    const char* name;
    const char* hex; // from the stream's first byte
};

// Streams a reader takes that no single row above shows.
inline constexpr Stream kStreams[] = {
    // Texts in forms only a reader accepts.
    {"UTF-16 text", "FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 01 00 00 00 01 00 00 00"
                    " 0A FF FE FF 02 61 00 62 00"},
    {"eight-byte length",
     "FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 01 00 00 00 01 00 00 00"
     " 0A FF FF FF FF FF FF FF 03 00 00 00 00 00 00 00 61 62 63"},
    // Another schema's body is not read: it stays in the stream, also after a
    // later reference.
    {"other schema", "FF FF 02 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 01 00 00 00 00 00 00 00"
                     " 01 80 01 00 00 00 00 00 00 00"},
    // A second record becomes class index 2; index 3 was never made.
    {"second class record",
     "FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 07 00 00 00 00 00 00 00"
     " FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 02 00 00 00 00 00 00 00"
     " 01 80 03 00 00 00 00 00 00 00 02 80 04 00 00 00 00 00 00 00 03 80 05 00 00 00"},
};

// The example exchange of the download protocol: one item C:\a.txt, whose
// file holds the three bytes ABC. Each direction is a stream of its own.
struct ExchangeMessage {
    bool fromServer;
    const char* name;
    const char* hex;
};
inline constexpr ExchangeMessage kDownloadExchange[] = {
    {true, "idFileList",
     "FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 00 00 00 00 01 00 00 "
     "00 0A 08 43 3A 5C 61 2E 74 78 74"},
    {false, "idRequestFile",
     "FF FF 01 00 0B 00 43 51 42 58 4D 65 73 73 61 67 65 01 00 00 00 01 "
     "00 00 00 0A 08 43 3A 5C 61 2E 74 78 74"},
    {true, "idFileLength", "01 80 02 00 00 00 01 00 00 00 05 03 00 00 00 00 00 00 00"},
    {false, "idRequestChunk", "01 80 03 00 00 00 01 00 00 00 05 03 00 00 00 00 00 00 00"},
    {true, "idFileChunk", "01 80 04 00 00 00 01 00 00 00 0B 03 00 00 00 41 42 43"},
    {false, "idRequestChunk", "01 80 03 00 00 00 00 00 00 00"},
    {true, "idEndOfFile", "01 80 05 00 00 00 00 00 00 00"},
};

// The hex of the row called `name`; empty when there is none.
inline std::string MessageHex(std::string_view name) {
    for (const Message& m : kMessages)
        if (name == m.name)
            return m.hex;
    return {};
}
inline std::string StreamHex(std::string_view name) {
    for (const Stream& s : kStreams)
        if (name == s.name)
            return s.hex;
    return {};
}

// One direction of the download exchange as the bytes of its stream.
inline std::string ExchangeStream(bool fromServer) {
    std::string out;
    for (const ExchangeMessage& m : kDownloadExchange)
        if (m.fromServer == fromServer)
            out += FromHex(m.hex);
    return out;
}

struct Seed {
    std::string name; // fit for a file name
    std::string bytes;
};

// Every row above as a stream a reader can start on: later messages after a
// primer, all messages in a row, and both directions of the exchange.
inline std::vector<Seed> Seeds() {
    auto fileName = [](std::string_view name) {
        std::string out;
        for (char c : name)
            out += std::isalnum(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : '-';
        return out;
    };
    std::vector<Seed> seeds;
    std::string inARow;
    for (const Message& m : kMessages) {
        seeds.push_back({fileName(m.name), (m.first ? "" : FromHex(kPrimer)) + FromHex(m.hex)});
        if (inARow.empty() ? m.first : !m.first)
            inARow += FromHex(m.hex);
    }
    seeds.push_back({"all-messages-in-a-row", inARow});
    for (const Stream& s : kStreams)
        seeds.push_back({fileName(s.name), FromHex(s.hex)});
    seeds.push_back({"download-exchange-server-side", ExchangeStream(true)});
    seeds.push_back({"download-exchange-client-side", ExchangeStream(false)});
    return seeds;
}

} // namespace golden
