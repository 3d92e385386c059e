// The client's string table: its user-visible texts by resource id.
#pragma once

#include <cstdint>

// The numbers are seen outside this table: LastTextShown returns them, and the comments on
// EDownloadResult refer to them. Zero has to stay unused, since OnDisconnect takes it as no text
// to show and LastTextShown as no box shown yet.
enum : uint32_t {
    IDS_ABOUTBOX = 101,
    IDS_CONNECT_FAILED = 102,
    IDS_SOCKETS_INIT_FAILED = 103,
    IDS_SELECT_FILE = 104,
    IDS_EXIT_WHILE_DOWNLOADING = 105,
    IDS_DISCONNECT_WHILE_DOWNLOADING = 106,
    IDS_SERVER_STOPPED = 107,
    IDS_SEND_FAILED = 108,
    IDS_RECEIVE_FAILED = 109,
    IDS_DISCONNECTED = 110,
    IDS_DOWNLOAD_SUCCEEDED = 111,
    IDS_CREATE_FILE_FAILED = 112,
    IDS_DOWNLOAD_INCOMPLETE = 113,
    IDS_DOWNLOAD_DAMAGED = 114,
    IDS_FILE_REFUSED = 115, // %s: the server's reason
};

// The text of a resource id; empty for an id that the table does not hold.
constexpr const char* LoadClientText(uint32_t id) {
    // The parameter is a plain integer, so an id added above without a case here still compiles
    // and gets the empty text.
    switch (id) {
    case IDS_ABOUTBOX:
        return "&About QBX Share Client...";
    case IDS_CONNECT_FAILED:
        return "The client cannot connect to the server. \n\nMake sure that the IP and the port "
               "are valids and the server is started.";
    case IDS_SOCKETS_INIT_FAILED:
        return "Windows sockets initialization failed.";
    case IDS_SELECT_FILE:
        return "Select a file to download.";
    case IDS_EXIT_WHILE_DOWNLOADING:
        return "File is currently downloading.\n\nAre you sure to exit?";
    case IDS_DISCONNECT_WHILE_DOWNLOADING:
        return "File is currently downloading.\n\nDo you want to disconnect from the server?";
    case IDS_SERVER_STOPPED:
        return "The server stopped running.";
    case IDS_SEND_FAILED:
        return "An error occurred when sending a message. The connection is now closed.";
    // Also shown when writing the target fails, unless SetWriteFailureEndsFile limits that to the
    // one file.
    case IDS_RECEIVE_FAILED:
        return "An error occurred when receiving a message. The connection is now closed.";
    case IDS_DISCONNECTED:
        return "You are disconnected from the server.";
    case IDS_DOWNLOAD_SUCCEEDED:
        return "The file was downloaded successfully.";
    // Covers both a target that cannot be opened and a complete download that cannot be put in
    // place.
    case IDS_CREATE_FILE_FAILED:
        return "An error occured when creating the file.";
    case IDS_DOWNLOAD_INCOMPLETE:
        return "The file was not downloaded completely.";
    case IDS_DOWNLOAD_DAMAGED:
        return "The file arrived damaged: its checksum does not match.";
    case IDS_FILE_REFUSED:
        // ShowText replaces the first %s by plain text search, not by printf, so other format
        // specifiers would be shown as they stand.
        return "The file cannot be opened on the server: %s.";
    }
    return "";
}

inline constexpr const char* kClientCaption = "QBXShareClient";
