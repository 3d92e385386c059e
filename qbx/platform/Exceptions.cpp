/*
 * Translates the cause stored in an archive or file exception into a fixed English text. The texts
 * are string literals, so asking for one allocates nothing and the pointer outlives the exception.
 */
#include "Exceptions.h"

const char* CArchiveException::what() const noexcept {
    switch (m_cause) {
    case none:
        return "archive: no error";
    case genericException:
        return "archive: malformed data";
    // The name describes the archive, not the failed call: CArchive::Write throws this on a
    // loading archive, and Read throws writeOnly on a storing one.
    case readOnly:
        return "archive: writing to a loading archive";
    case endOfFile:
        return "archive: end of data inside a message";
    case writeOnly:
        return "archive: reading from a storing archive";
    case badIndex:
        return "archive: bad class index";
    case badClass:
        return "archive: unknown or malformed class record";
    case badSchema:
        return "archive: unexpected schema";
    default:
        return "archive: unknown failure";
    }
}

const char* CFileException::what() const noexcept {
    switch (m_cause) {
    case none:
        return "file: no error";
    case genericException:
        return "file: I/O error";
    case fileNotFound:
        return "file: not found";
    case badPath:
        return "file: bad path";
    case accessDenied:
        return "file: access denied";
    case sharingViolation:
        return "file: locked by another user";
    case diskFull:
        return "file: disk full or file too large";
    // Causes without a case of their own end here, so the caller never gets a null pointer.
    default:
        return "file: unknown failure";
    }
}
