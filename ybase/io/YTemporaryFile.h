#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/io/YFile.h"
#include "ybase/text/YString.h"

// A file written under a temporary name beside its target and renamed over
// the target only when complete, so that readers never see a half-written
// file and an interrupted write leaves the target as it was.
//
// The temporary file ".<name>.<number>.part" is made new (never an existing
// file taken over) in the target's folder, so the final rename stays on one
// file system. It is removed again by discard or by the destructor unless
// commit succeeded. Not copyable. Failures raise YFileException.
class YBASE_API YTemporaryFile
{
public:
    // Creates the temporary file for target, open for reading and writing,
    // with the permissions of an existing target, else 0666 less the umask.
    // Raises
    // "Cannot open file: %s" (-2) when it cannot be made.
    explicit YTemporaryFile(const char* target);
    ~YTemporaryFile();
    YTemporaryFile(const YTemporaryFile&) = delete;
    YTemporaryFile& operator=(const YTemporaryFile&) = delete;

    YFile& getFile() { return m_file; }
    const YString& getPath() const { return m_path; }
    const YString& getTarget() const { return m_target; }

    // Gives the temporary file the owner and group of an existing target, so
    // that a file rewritten by a privileged process keeps belonging to its
    // user. Without the right to do so the file keeps the writer's owner.
    void keepOwner();
    // Sets the permission bits of the file (a new private file: 0600).
    void setPermissions(unsigned int permissions);

    // Closes the file and renames it over the target (replacing a file
    // there). With durable the content reaches the disk before the rename,
    // so a crash leaves either the old or the new file, never an empty one.
    // Raises "Cannot rename %s to %s" (-6), or "Cannot flush file." when the
    // content cannot be written back; the temporary file is then removed by
    // the destructor.
    void commit(bool durable = false);
    // Closes and removes the temporary file; the target stays untouched.
    void discard();

private:
    YString m_target;
    YString m_path;
    YFile m_file;
    bool m_pending = false;
};
