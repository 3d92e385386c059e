// The file a download is written to: NAME.part beside the final NAME, which
// stays as it was until the new copy is whole and verified and one rename
// puts it in place. The .part is opened in a folder held open (never by a
// path looked up again), without following a link; it must be a regular
// file of one name and is held exclusively. One left by an earlier download
// is kept, so that its whole chunks can be resumed.
#pragma once

#include <cstdint>
#include <string>

#include "Sha256.h"
#include "Status.h"
#include "platform/File.h"

inline constexpr char kPartSuffix[] = ".part";

class CDownloadTarget : public CFile {
public:
    CDownloadTarget() = default;
    ~CDownloadTarget() override { Close(); }

    // Opens `name`.part in the folder open as `folderFd` for a download to
    // `name` there: a new file, or else the one there with its content
    // kept. `folderPath` names the folder in a failure.
    CStatus OpenTarget(int folderFd, const std::string& folderPath, const std::string& name);
    // Whether the open made the file.
    bool IsNew() const { return m_bNew; }
    // The .part as a path, for what is said about it.
    std::string PartPath() const;

    // Hashes the whole chunks that the file holds, for the offer of a resume;
    // their length (0 when there are none or they cannot be read).
    uint64_t PrepareResume();
    uint64_t ResumeOffset() const { return m_nResume; }
    // The digest of the first ResumeOffset() bytes, and the state to go on
    // hashing from there.
    const CSha256& PrefixHash() const { return m_prefix; }

    // Makes the file end at `offset` (0, or ResumeOffset()) and writes go on
    // from there. Throws CFileException.
    void StartAt(uint64_t offset);

    // Takes over the file that `other` holds open; `other` is left closed.
    void TakeOver(CDownloadTarget& other);
    // Closes the file; an empty one is removed, so nothing is left of a
    // download that got no byte.
    void Abandon();
    // Removes the file and closes it.
    void Remove();
    // Puts the whole file in place of the final name and closes it; on a
    // failure the file is closed and kept.
    CStatus Complete();
    void Close() override;

private:
    // Whether the .part's name still leads to the file held open.
    bool NameLeadsHere() const;

    bool m_bNew = false;
    // The folder both names are in, held from the open on.
    int m_nFolderFd = -1;
    std::string m_strFolderPath;
    std::string m_strPartName;
    std::string m_strFinalName;
    uint64_t m_nResume = 0;
    CSha256 m_prefix;
};
