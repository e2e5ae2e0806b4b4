// The settings files of the program directory, as a start reads them: the
// input's parts (separated by a line "----") become cfg/init.txt,
// cfg/speed.txt, cfg/webdav.txt, cfg/dns.txt, cfg/ftp.txt and
// cfg/ftpuser.txt in the scratch folder (a part that is not there leaves
// its file out).

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "server/ftp/SUserCfg.h"
#include "server/ftp/YFTPServerCFG.h"
#include "server/runtime/CommandLineOptions.h"
#include "server/runtime/ServerCFG.h"
#include "ybase/except/YException.h"

namespace {

const char* const FILES[] = {"cfg/init.txt", "cfg/dns.txt", "cfg/speed.txt",
                             "cfg/webdav.txt", "cfg/ftp.txt", "cfg/ftpuser.txt"};
constexpr size_t FILE_COUNT = sizeof(FILES) / sizeof(FILES[0]);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::enterScratchFolder("cfg");
    fuzz::writePartsToFiles(data, size, FILES, FILE_COUNT);

    CommandLineOptions options;
    ServerCFG settings;
    try {
        settings.load(options);
    } catch (const YException&) {
    }
    YFTPServerCFG ftp;
    try {
        ftp.load("cfg/ftp.txt", settings.httpHost, settings.docPath);
    } catch (const YException&) {
    }
    FTPUserTable users;
    try {
        readFTPUsers("cfg/ftpuser.txt", users);
    } catch (const YException&) {
    }
    return 0;
}
