/*
 * Formats file information as listing lines, one form made of facts for programs and one in the
 * manner of ls -l. mlsdLine() chooses the type and lets facts() build all that precedes the name.
 */
#include "server/ftp/FTPListing.h"

#include "ybase/io/YFileInfo.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/time/YDate.h"
#include "ybase/time/YTimeZone.h"

namespace FTPListing {

namespace {

const char* mlsdType(const YFileInfo& entry)
{
    // Tested first, so "." and ".." get their special types only as directories.
    if (!entry.isDirectory())
        return "file";
    if (entry.getFilename().equals("."))
        return "cdir";
    if (entry.getFilename().equals(".."))
        return "pdir";
    return "dir";
}

}  // namespace

YString gmtTimestamp(uint64_t seconds)
{
    YDate date;
    date.setDefaultTimeZone(YTimeZone("GMT", 0));
    date.setTime(seconds);
    // In these formats %m is the month and %i the minutes; %M in listLine() is the month's name.
    return date.format("%Y%m%d%H%i%s");
}

YString mlsdLine(const YFileInfo& entry)
{
    return YFormattedString("%s %s\r\n", static_cast<const char*>(facts(entry, mlsdType(entry))),
                            static_cast<const char*>(entry.getFilename()));
}

YString facts(const YFileInfo& entry, const char* type)
{
    const YString modified = gmtTimestamp(entry.getTimeLastModified());
    // A size not above 0 is written as 0, so a negative one could not become a huge number in the
    // unsigned conversion.
    return YFormattedString("type=%s;modify=%s;perm=;size=%llu;", type, static_cast<const char*>(modified),
                            static_cast<unsigned long long>(entry.getFileSize() > 0 ? entry.getFileSize() : 0));
}

YString listLine(const YFileInfo& entry, int currentYear)
{
    YDate date(entry.getTimeLastModified());
    const YString when = date.format(date.getYear() == currentYear ? "%M %d %H:%i" : "%M %d %Y");
    const bool directory = entry.isDirectory();
    const long long size = directory ? 4096 : static_cast<long long>(entry.getFileSize());
    return YFormattedString("%s %u root root %13lld %s %s\r\n", directory ? "drwxr-xr-x" : "-rw-r--r--",
                            directory ? 2u : 1u, size, static_cast<const char*>(when),
                            static_cast<const char*>(entry.getFilename()));
}

}  // namespace FTPListing
