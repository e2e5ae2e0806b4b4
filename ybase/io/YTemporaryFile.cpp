/*
 * Creates a uniquely named file next to the target, lets the caller fill it, and renames it over
 * the target on commit. m_pending records that the temporary name still has to be removed; it is
 * set once the file exists and cleared by commit or discard. keepOwner and setPermissions work on
 * the open handle, so they belong before either of those calls.
 */
#include "ybase/io/YTemporaryFile.h"

#include <atomic>
#include <cerrno>
#include <unistd.h>

#include "ybase/io/YFileOperations.h"
#include "ybase/io/YFileSystem.h"
#include "ybase/text/YFormattedString.h"

namespace
{
const unsigned int FILE_PERMISSIONS = 0666;
const int MAX_ATTEMPTS = 100;
// Leaves room for the rest: 200 plus two numbers of at most 20 digits and 8 fixed characters makes
// 248, below the usual limit of 255.
const unsigned long MAX_NAME_PART = 200;

std::atomic<unsigned long> g_counter{0};

YString temporaryName(const YString& target)
{
    const long slash = target.lastIndexOf('/');
    YString folder;
    YString name(target);
    if (slash >= 0)
    {
        target.substring(0, static_cast<unsigned long>(slash) + 1, folder);
        target.substring(static_cast<unsigned long>(slash) + 1, name);
    }
    // The name part is shortened so that the temporary name stays within
    // the file system's limit on names however long the target's is.
    if (name.length() > MAX_NAME_PART)
        name.truncate(MAX_NAME_PART);
    // The process id separates processes and the counter separates calls within one, across
    // threads too. For "/etc/app.conf" in process 42 the first name is "/etc/.app.conf.42-0.part".
    const unsigned long number = g_counter.fetch_add(1);
    return YFormattedString("%s.%s.%lu-%lu.part", static_cast<const char*>(folder), static_cast<const char*>(name),
                            static_cast<unsigned long>(::getpid()), number);
}
} // namespace

YTemporaryFile::YTemporaryFile(const char* target) : m_target(target)
{
    for (int attempt = 0; attempt < MAX_ATTEMPTS; ++attempt)
    {
        m_path = temporaryName(m_target);
        const int fd = YFileSystem::createExclusive(m_path, FILE_PERMISSIONS);
        if (fd >= 0)
        {
            m_file.open(fd, true, true);
            m_pending = true;
            // A replaced file keeps its permissions: a private file must not
            // become readable to others by being written anew.
            YFileSystem::Status status;
            if (YFileSystem::statusOf(m_target, status) && status.exists && !status.directory)
                YFileSystem::setPermissions(fd, status.permissions);
            return;
        }
        // Only a name already taken is worth another try, since the next attempt draws a new
        // number. Other errors, such as a missing folder, would just repeat.
        if (errno != EEXIST)
            YFileSystem::raise(YFileSystem::Failure::Open, m_path, errno);
    }
    YFileSystem::raise(YFileSystem::Failure::Open, m_path, EEXIST);
}

YTemporaryFile::~YTemporaryFile()
{
    discard();
}

void YTemporaryFile::keepOwner()
{
    YFileSystem::Status status;
    // With no existing file at the target there is no owner to copy, and nothing changes.
    if (YFileSystem::statusOf(m_target, status) && status.exists && !status.directory)
        YFileSystem::setOwner(m_file.getHandle(), status.ownerId, status.groupId);
}

void YTemporaryFile::setPermissions(unsigned int permissions)
{
    if (!YFileSystem::setPermissions(m_file.getHandle(), permissions))
        YFileSystem::raise(YFileSystem::Failure::Open, m_path, errno);
}

void YTemporaryFile::commit(bool durable)
{
    // The flush must come before close and rename, or the new name could reach the disk ahead of
    // the content.
    if (durable)
        m_file.flush();
    m_file.close();
    YFileOperations::rename(m_path, m_target, true);
    // Reached only when the rename didn't throw; otherwise the flag stays set and the destructor
    // removes the temporary file.
    m_pending = false;
}

void YTemporaryFile::discard()
{
    m_file.close();
    // After a successful commit the temporary name is no longer ours, so the destructor's call
    // leaves it alone.
    if (m_pending)
        YFileSystem::removeFile(m_path);
    m_pending = false;
}
