// The file a download is written to. It is opened without following a link,
// must be a regular file of one name and is held exclusively; and it is
// known to be new or not, so that only an old file is emptied (emptying a
// file makes ext4 write it out at its close, which costs a small file more
// than its download).
#pragma once

#include <string>

#include "platform/File.h"

class CDownloadTarget : public CFile {
public:
    CDownloadTarget() = default;
    ~CDownloadTarget() override = default;

    // A new file at `path`, or else the file there with its content kept.
    bool OpenTarget(const std::string& path);
    // Whether the open made the file.
    bool IsNew() const { return m_bNew; }
    // Takes over the file that `other` holds open; `other` is left closed.
    void TakeOver(CDownloadTarget& other);
    // Closes a target that no answer came for: one that the open made is
    // removed again, so nothing is left of a file never asked for in turn.
    void Abandon();
    void Close() override;

private:
    bool m_bNew = false;
};
