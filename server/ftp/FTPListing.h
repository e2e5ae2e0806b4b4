#pragma once

#include <cstdint>

#include "ybase/text/YString.h"

class YFileInfo;

// The lines of the directory listings LIST and MLSD, each ended by CR LF.
namespace FTPListing {

// "type=file;modify=YYYYMMDDHHMMSS;perm=;size=N; name" with the type "dir"
// for a directory, "cdir" for "." and "pdir" for ".."; the time in GMT.
YString mlsdLine(const YFileInfo& entry);

// The facts of an entry without its name ("type=...;modify=...;perm=;size=N;"),
// with the type given.
YString facts(const YFileInfo& entry, const char* type);

// "-rw-r--r-- 1 root root <size> <date> name" for a file and
// "drwxr-xr-x 2 root root 4096 <date> name" for a directory; the size
// right-aligned in 13 places; the date in local time, "Mon DD HH:MM" when it
// lies in currentYear, else "Mon DD YYYY".
YString listLine(const YFileInfo& entry, int currentYear);

// The last write time in GMT as "YYYYMMDDHHMMSS" (MDTM, MLSD).
YString gmtTimestamp(uint64_t seconds);

}  // namespace FTPListing
