/*
 * Validates settings files line by line against one static table of keys, types and ranges, and
 * collects what it finds as problem texts marked error or warning. For a line, checkFile trims it,
 * splits it at "=", looks the key up in the table, checks that the key may stand in that file and
 * passes the value to checkValue. A second path lists a certificate folder and its key folder and
 * looks for a PEM marker at the head of the files there. Problems are appended to a list the
 * caller owns, so several checks can share one list before hasErrors judges it. There is no state
 * besides the constant table.
 */
#include "server/runtime/SettingsCheck.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "ybase/except/YEOFException.h"
#include "ybase/except/YException.h"
#include "ybase/io/YFile.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"

namespace {

using F = SettingFile;
using T = SettingType;
constexpr long INT_LIMIT = INT_MAX;

// Every key the settings files may hold. The default column is what the
// server uses when the key is missing (README "Settings" lists the same).
const std::vector<SettingRule> SETTINGS = {
    // cfg/init.txt
    {"httpHost", F::Init, T::Text, "localhost"},
    {"httpPort", F::Init, T::Port, "80", 1, 65535},
    {"docPath", F::Init, T::Text, "(the program directory)"},
    {"startURL", F::Init, T::Text, ""},
    {"autoFinish", F::Init, T::Number, "0", INT_MIN, INT_LIMIT},
    {"httpsHost", F::Init, T::Text, "(httpHost)"},
    {"httpsPort", F::Init, T::Port, "443", 1, 65535},
    {"noHTTPS", F::Init, T::Flag, "false"},
    {"indexFiles", F::Init, T::Text, "index.php, index.html, index.htm"},
    {"enableLog", F::Init, T::Flag, "false"},
    {"logFile", F::Init, T::Text, ""},
    {"logFormat", F::Init, T::Number, "0", 0, 1, OutOfRange::Adjusted},
    {"logWithHostname", F::Init, T::Flag, "false"},
    {"logRotateSize", F::Init, T::Number, "10485760", 0, INT_LIMIT},
    {"logRotateDaily", F::Init, T::Flag, "true"},
    {"logKeep", F::Init, T::Number, "7", 1, 1000, OutOfRange::Adjusted},
    {"metricsFromLoopback", F::Init, T::Flag, "false"},
    {"serverHeader", F::Init, T::Choice, "full|minimal"},
    {"scriptUser", F::Init, T::Text, "corvane"},
    {"allowScriptsAsRoot", F::Init, T::Flag, "false"},
    {"protectServedFolders", F::Init, T::Flag, "true"},
    {"acmeNames", F::Init, T::Text, ""},
    {"acmeDirectory", F::Init, T::Text, "https://acme-v02.api.letsencrypt.org/directory"},
    {"acmeEmail", F::Init, T::Text, ""},
    {"acmeCAFile", F::Init, T::Text, "(the system's trusted certificates)"},
    {"acmeChallenge", F::Init, T::Choice, "http-01|tls-alpn-01"},
    // cfg/speed.txt
    {"threads", F::Speed, T::Number, "15", 1, 256, OutOfRange::Adjusted},
    {"receive_timeout", F::Speed, T::Number, "10000", 0, INT_LIMIT},
    {"content_encoding", F::Speed, T::Choice, "deflate"},
    {"fcgi_processes", F::Speed, T::Number, "15", 1, 256, OutOfRange::Adjusted},
    {"fcgi_gateway_timeout", F::Speed, T::Number, "10000", 0, INT_LIMIT},
    {"fcgi_pass_env", F::Speed, T::Text, ""},
    {"cronjob_timeout", F::Speed, T::Number, "3600000", 0, INT_LIMIT},
    {"cronjob_http_timeout", F::Speed, T::Number, "3600000", 0, INT_LIMIT},
    {"convert_cgi_filenames", F::Speed, T::Choice, "latin2"},
    {"htaccess_support", F::Speed, T::Flag, "false"},
    {"show_directory_index", F::Speed, T::Flag, "false"},
    {"keep_alive", F::Speed, T::Flag, "false"},
    {"keep_alive_max_requests", F::Speed, T::Number, "10", 2, INT_LIMIT, OutOfRange::Adjusted},
    {"keep_alive_timeout", F::Speed, T::Number, "5000", 1, INT_LIMIT, OutOfRange::Adjusted},
    {"file_cache", F::Speed, T::Flag, "true"},
    {"http2", F::Speed, T::Flag, "true"},
    // cfg/webdav.txt
    {"deleteRecursive", F::WebDAV, T::Flag, "false"},
    // cfg/dns.txt
    {"enableDNSServer", F::DNS, T::Flag, "false"},
    {"dnsServerIP", F::DNS, T::Text, "127.0.0.1"},
    {"dnsPort", F::DNS, T::Port, "53", 1, 65535},
    {"dnsForwardTo", F::DNS, T::Text, "(first nameserver of /etc/resolv.conf)"},
    {"enableDNSCache", F::DNS, T::Flag, "false"},
    {"dnsServerThreads", F::DNS, T::Number, "5", 1, INT_LIMIT, OutOfRange::Adjusted},
    {"defaultTTL", F::DNS, T::Number, "3600", 1, INT_LIMIT, OutOfRange::Adjusted},
    {"dnsCheckInterval", F::DNS, T::Number, "13", 1, INT_LIMIT, OutOfRange::Adjusted},
    {"dnsMaxCacheTTL", F::DNS, T::Number, "86400", 1, INT_LIMIT, OutOfRange::Adjusted},
    {"dnsForwardNetworks", F::DNS, T::Text, "(loopback only)"},
    {"dnsUdpPayload", F::DNS, T::Number, "1232", 512, 4096, OutOfRange::Adjusted},
    {"dnsRateLimit", F::DNS, T::Number, "20", 0, 1000000, OutOfRange::Adjusted},
    {"dnsRateSlip", F::DNS, T::Number, "2", 0, 100, OutOfRange::Adjusted},
    {"dnsTcpConnections", F::DNS, T::Number, "128", 1, 65536, OutOfRange::Adjusted},
    // cfg/ftp.txt
    {"enableFTPServer", F::FTP, T::Flag, "false"},
    {"ftpHost", F::FTP, T::Text, "(first entry of httpHost)"},
    {"ftpPort", F::FTP, T::Number, "0 (the system picks one)", 0, 65535},
    {"docPath", F::FTP, T::Text, "(the web server's document path)"},
    {"allowAnonymous", F::FTP, T::Flag, "false"},
    {"parallelRequests", F::FTP, T::Number, "0", 0, 256, OutOfRange::Adjusted},
    {"pasvPortFrom", F::FTP, T::Number, "0", 0, 65535},
    {"pasvIPVisible", F::FTP, T::Text, ""},
    {"idleTimeout", F::FTP, T::Number, "900", 1, INT_LIMIT, OutOfRange::Adjusted},
    {"loginTimeout", F::FTP, T::Number, "60", 1, INT_LIMIT, OutOfRange::Adjusted},
    {"connectionsPerAddress", F::FTP, T::Number, "0 (no limit)", 0, INT_LIMIT},
    {"requireTLSLogin", F::FTP, T::Flag, "false"},
};

// Indexed by the numeric value of SettingFile, so the order here must follow the enumerators:
// SettingFile::DNS is 3 and yields cfg/dns.txt.
const char* const FILE_NAMES[] = {"cfg/init.txt", "cfg/speed.txt", "cfg/webdav.txt", "cfg/dns.txt", "cfg/ftp.txt"};

bool isMainFile(SettingFile file)
{
    return file != SettingFile::FTP;
}

// Looks through one half of the table, the FTP rows or the rows of the main files. The split is
// needed because docPath stands in both halves with different meanings. Keys compare
// case-sensitively, the first matching row wins, and null means that this half has no such key.
const SettingRule* findIn(const char* key, bool ftp)
{
    for (const SettingRule& rule : SETTINGS) {
        if ((rule.file == SettingFile::FTP) == ftp && std::strcmp(rule.key, key) == 0)
            return &rule;
    }
    return nullptr;
}

YString lowered(const YString& text)
{
    YString lower(text);
    lower.toLowerCase();
    return lower;
}

// Tells whether word equals one complete entry of a '|'-separated list, case-sensitively. For
// "minimal" in "full|minimal" the first entry has 4 characters against 7 and is passed over; the
// second has no '|' after it, so its size comes from strlen, and it matches.
bool isOneOf(const char* word, const char* choices)
{
    const size_t length = std::strlen(word);
    const char* at = choices;
    while (*at != '\0') {
        const char* end = std::strchr(at, '|');
        const size_t size = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
        // Without the size comparison a mere beginning would pass: strncmp over 4 characters finds
        // "http" equal to the start of "http-01".
        if (size == length && std::strncmp(at, word, length) == 0)
            return true;
        // The last entry has no separator behind it; going on would do arithmetic on a null
        // pointer.
        if (end == nullptr)
            break;
        at = end + 1;
    }
    return false;
}

// Makes the list readable for a message: "http-01|tls-alpn-01" becomes "http-01 or tls-alpn-01".
YString choicesText(const char* choices)
{
    YString text(choices);
    YString out;
    for (unsigned long i = 0; i < text.length(); ++i) {
        if (text[i] == '|')
            out += " or ";
        else
            out.append(text[i]);
    }
    return out;
}

// Each call strips one kind of character, so the order matters. A tab hidden behind a carriage
// return or a space is exposed only after those are gone, which is why tabs get a second pass.
void trimLine(YString& text)
{
    text.trim('\t');
    text.trim('\r');
    text.trim(' ');
    text.trim('\t');
}

} // namespace

// Hands out the table itself, not a copy. Since it is constant, pointers to its rows stay valid as
// long as it lives.
const std::vector<SettingRule>& SettingsCheck::rules()
{
    return SETTINGS;
}

// Searches the main files' rows only: docPath gives the cfg/init.txt row, and an FTP key such as
// ftpHost gives null.
const SettingRule* SettingsCheck::find(const char* key)
{
    return findIn(key, false);
}

// The returned text decides whether there is a problem; error carries meaning only when that text
// is not empty. It starts as true, also for good values, and the branches that find a mere warning
// lower it. Text rows accept any value.
YString SettingsCheck::checkValue(const SettingRule& rule, const YString& value, bool& error)
{
    error = true;
    const char* text = value;
    switch (rule.type) {
    case SettingType::Text:
        return YString();
    case SettingType::Flag: {
        const YString lower = lowered(value);
        if (lower.equals("true") || lower.equals("on") || lower.equals("yes") || lower.equals("false") ||
            lower.equals("off") || lower.equals("no"))
            return YString();
        // Digits are singled out so that they give a warning instead of an error. Any other word,
        // and an empty value too, falls through to the error below.
        if (lower.equals("1") || lower.equals("0")) {
            error = false;
            return YFormattedString("%s is read as false; write true or false", text);
        }
        return YFormattedString("%s is not a flag (true or false)", text);
    }
    case SettingType::Choice:
        // For a Choice row the defaultValue column holds the allowed words, not a default. They
        // must match in case: "Minimal" is refused where "minimal" is allowed.
        if (value.length() == 0 || isOneOf(text, rule.defaultValue))
            return YString();
        return YFormattedString("%s is not allowed (%s, or empty)", text,
                                static_cast<const char*>(choicesText(rule.defaultValue)));
    case SettingType::Number:
    case SettingType::Port: {
        // Handled before the conversion, which would find no digits and report an error for both
        // types. An empty port remains an error, while an empty number is only a warning.
        if (value.length() == 0) {
            if (rule.type == SettingType::Port)
                return YString("no port given");
            error = false;
            return YString("no value given; it reads as 0");
        }
        // strtol sets errno on overflow but does not clear it on success, so an ERANGE left by an
        // earlier call would make a good number look too large.
        errno = 0;
        char* end = nullptr;
        const long number = std::strtol(text, &end, 10);
        // Three ways to fail: no digits at all, something left behind them (for "80x" end stops at
        // the x), or a value that does not fit a long.
        if (end == text || *end != '\0' || errno == ERANGE) {
            return rule.type == SettingType::Port ? YFormattedString("%s is not a port (1-65535)", text)
                                                  : YFormattedString("%s is not a number", text);
        }
        // Both bounds are inclusive: threads=256 passes, threads=257 goes on to the range message.
        if (number >= rule.minimum && number <= rule.maximum)
            return YString();
        if (rule.type == SettingType::Port)
            return YFormattedString("%s is not a port (1-65535)", text);
        // The row's policy decides the severity. threads=300 gives the warning "300 is above 256;
        // it is adjusted", whereas logRotateSize=-1 is the error "-1 is below 0".
        error = rule.outOfRange == OutOfRange::Error;
        YString range = number < rule.minimum ? YFormattedString("%s is below %ld", text, rule.minimum)
                                              : YFormattedString("%s is above %ld", text, rule.maximum);
        if (!error)
            range += "; it is adjusted";
        return range;
    }
    }
    return YString();
}

// Only appends, so problems already in the list are kept. A key set twice is checked on both
// lines, and the repetition itself is not reported.
void SettingsCheck::checkFile(const char* path, SettingFile file, std::vector<SettingsProblem>& problems)
{
    if (!YSystem::existsFile(path, false))
        return;
    const bool ftp = !isMainFile(file);
    try {
        YFile input(path);
        YString line;
        YString key;
        YString value;
        unsigned long number = 0;
        while (input.readln(line, true)) {
            // Counted before blank and comment lines are skipped, so the reported number is the
            // line's position in the file.
            ++number;
            trimLine(line);
            // A '#' starts a comment only at the beginning of the trimmed line. In "httpPort=80 #
            // web" it belongs to the value, which is then refused as a port.
            if (line.length() == 0 || line.startsWith("#"))
                continue;
            if (!line.split("=", key, value, true)) {
                problems.push_back({false, YFormattedString("%s (line %lu): no \"=\" in \"%s\"; the line is skipped",
                                                            path, number, static_cast<const char*>(line))});
                continue;
            }
            const SettingRule* rule = findIn(key, ftp);
            if (rule == nullptr) {
                problems.push_back({true, YFormattedString("%s (line %lu): %s: unknown setting", path, number,
                                                           static_cast<const char*>(key))});
                continue;
            }
            // Enumerator values follow the order in which the files are read, so a key is refused
            // in a file later than its home. threads (Speed, 1) in cfg/dns.txt (3) is an error,
            // but in cfg/init.txt (0) it is accepted.
            if (!ftp && static_cast<int>(rule->file) < static_cast<int>(file)) {
                problems.push_back({true, YFormattedString("%s (line %lu): %s: not read from this file; it belongs in %s",
                                                           path, number, static_cast<const char*>(key),
                                                           FILE_NAMES[static_cast<int>(rule->file)])});
                continue;
            }
            bool error = true;
            const YString message = checkValue(*rule, value, error);
            if (message.length() > 0)
                problems.push_back({error, YFormattedString("%s (line %lu): %s: %s", path, number,
                                                            static_cast<const char*>(key),
                                                            static_cast<const char*>(message))});
        }
        input.close();
    } catch (const YException& e) {
        // Problems from lines read before the failure stay in the list; the failure is added as
        // one more error instead of reaching the caller.
        problems.push_back({true, YFormattedString("%s: cannot be read: %s", path,
                                                   static_cast<const char*>(e.getUserMessage()))});
    }
}

// Splits and trims lines as checkFile does, so both name the same line number. A later match
// overwrites found, which makes the last one count.
YString SettingsCheck::whereIs(const char* path, const char* key)
{
    unsigned long found = 0;
    try {
        if (YSystem::existsFile(path, false)) {
            YFile input(path);
            YString line;
            YString name;
            YString value;
            for (unsigned long number = 1; input.readln(line, true); ++number) {
                trimLine(line);
                if (!line.startsWith("#") && line.split("=", name, value, true) && name.equals(key))
                    found = number;
            }
            input.close();
        }
    } catch (const YException&) {
        // Drops a match made before the failure, because an unread line further down might have
        // set the key again.
        found = 0;
    }
    if (found == 0)
        return YFormattedString("%s: %s", path, key);
    return YFormattedString("%s (line %lu): %s", path, found, key);
}

namespace {

// The first 64 KiB of path, or a problem.
bool readHead(const std::string& path, std::string& head, std::vector<SettingsProblem>& problems)
{
    std::vector<char> buffer(65536);
    // Declared outside the try block because the end-of-file handler still asks it how many bytes
    // arrived.
    YFile file;
    try {
        file.open(path.c_str(), YFile::MODE_READ);
        const unsigned long count = file.read(buffer.data(), buffer.size());
        head.assign(buffer.data(), count);
        file.close();
        return true;
    } catch (const YEOFException&) {
        // Shorter than the buffer: what there is.
        head.assign(buffer.data(), file.getLastShortCount());
        return true;
    } catch (const YException& e) {
        problems.push_back({true, YFormattedString("%s: cannot be read: %s", path.c_str(),
                                                   static_cast<const char*>(e.describe()))});
        return false;
    }
}

// Checks the files directly in folder whose names end in suffix, without descending into
// subfolders. A file is accepted when marker occurs in the head that readHead returns; its encoded
// content is not parsed.
void checkPEMFiles(const std::string& folder, const char* suffix, const char* marker, const char* what,
                   std::vector<SettingsProblem>& problems)
{
    // With an error code the iterator's constructor reports a missing or unreadable folder here
    // instead of throwing, and such a folder counts as having nothing to check.
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error)
        return;
    const std::string end(suffix);
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        // The name must be longer than the suffix, so a file called just ".key" is passed over.
        // For "example.crt" (11 characters) the comparison starts at position 7.
        if (name.size() <= end.size() || name.compare(name.size() - end.size(), end.size(), end) != 0)
            continue;
        const std::string path = folder + "/" + name;
        std::string head;
        // When reading fails, readHead has already added a problem, so the marker test is skipped
        // and the file is not reported twice.
        if (readHead(path, head, problems) && head.find(marker) == std::string::npos)
            problems.push_back({true, YFormattedString("%s: not a PEM %s", path.c_str(), what)});
    }
}

} // namespace

void SettingsCheck::checkCertificates(const char* folder, std::vector<SettingsProblem>& problems)
{
    checkPEMFiles(folder, ".crt", "-----BEGIN CERTIFICATE-----", "certificate", problems);
    // The marker leaves out the beginning of the PEM header so that variants such as "BEGIN RSA
    // PRIVATE KEY" and "BEGIN EC PRIVATE KEY" match as well as the plain form.
    checkPEMFiles(std::string(folder) + "/key", ".key", "PRIVATE KEY-----", "private key", problems);
}

// An empty list, or one holding only warnings, gives false.
bool SettingsCheck::hasErrors(const std::vector<SettingsProblem>& problems)
{
    for (const SettingsProblem& problem : problems) {
        if (problem.error)
            return true;
    }
    return false;
}
