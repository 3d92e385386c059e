// The failure kinds of the messaging core. Bad bytes from a peer and socket
// errors are raised as these; callers' mistakes are assertions instead.
#pragma once

#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

class CException : public std::exception {
public:
    ~CException() override = default;
};

class CArchiveException : public CException {
public:
    enum Cause {
        none = 0,
        genericException = 1,
        readOnly = 2,
        endOfFile = 3,
        writeOnly = 4,
        badIndex = 5,
        badClass = 6,
        badSchema = 7,
        bufferFull = 9, // an object would cost more memory than its reader allows
    };

    explicit CArchiveException(int cause = none) : m_cause(cause) {}
    const char* what() const noexcept override;

    int m_cause;
};

class CFileException : public CException {
public:
    enum Cause {
        none = 0,
        genericException = 1,
        fileNotFound = 2,
        badPath = 3,
        accessDenied = 5,
        sharingViolation = 11,
        diskFull = 14,
    };

    CFileException(int cause = none, int osError = 0) : m_cause(cause), m_lOsError(osError) {}
    const char* what() const noexcept override;

    int m_cause;
    int m_lOsError; // errno of the failing call
};

// Memory that cannot be had is the standard library's own failure.
using CMemoryException = std::bad_alloc;

class CInvalidArgException : public std::invalid_argument {
public:
    CInvalidArgException() : std::invalid_argument("invalid argument") {}
};

namespace qbx {
// Runs `work` and answers whether it ended without a data error (and, when
// `work` answers, with true): bytes from a peer that are no message, a
// socket or a file that failed, memory that could not be had for what a
// peer sent. These are the failures the messaging core raises, and each
// ends one connection. Anything else is a programming error and goes on up.
template <class Work> bool CatchDataErrors(Work&& work) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
            work();
            return true;
        } else {
            return bool(work());
        }
    } catch (const CArchiveException&) {
    } catch (const CFileException&) {
    } catch (const std::bad_alloc&) {
    } catch (const std::invalid_argument&) {
    }
    return false;
}
} // namespace qbx
