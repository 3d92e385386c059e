// How the file-sharing logic (share/, secure/) reports a failure: a result
// that is either success or a SFailure saying what failed, on which path,
// and the system's errno when the system refused. A front end renders it;
// nothing in these layers prints or shows it.
#pragma once

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/Assert.h"

struct SFailure {
    std::string reason; // a short phrase: "cannot create the folder a/b"
    int osError = 0;    // errno when the system refused, else 0
    std::string path;   // the file or folder concerned, if any

    // The reason with the system's own words for errno: "cannot create the
    // folder a/b: Permission denied".
    std::string Text() const {
        return osError != 0 ? reason + ": " + std::strerror(osError) : reason;
    }
};

// Success, or a failure with its reason.
class CStatus {
public:
    CStatus() = default;
    CStatus(SFailure failure) : m_failure(std::move(failure)) {}
    static CStatus Fail(std::string reason, int osError = 0, std::string path = {}) {
        return SFailure{std::move(reason), osError, std::move(path)};
    }

    bool Ok() const { return !m_failure; }
    explicit operator bool() const { return Ok(); }
    const SFailure& Failure() const {
        QBX_ASSERT(m_failure, "a failure is read only from a failed status");
        return *m_failure;
    }

private:
    std::optional<SFailure> m_failure;
};

// A value, or a failure with its reason.
template <class T> class CResult {
public:
    CResult(T value) : m_value(std::move(value)) {}
    CResult(SFailure failure) : m_status(std::move(failure)) {}
    CResult(CStatus status) : m_status(std::move(status)) {
        QBX_ASSERT(!m_status.Ok(), "a result without a value is a failure");
    }

    bool Ok() const { return m_status.Ok(); }
    explicit operator bool() const { return Ok(); }
    const SFailure& Failure() const { return m_status.Failure(); }
    const CStatus& Status() const { return m_status; }
    T& Value() {
        QBX_ASSERT(Ok(), "a value is read only from a result that holds one");
        return *m_value;
    }
    const T& Value() const {
        QBX_ASSERT(Ok(), "a value is read only from a result that holds one");
        return *m_value;
    }

private:
    CStatus m_status;
    std::optional<T> m_value;
};
