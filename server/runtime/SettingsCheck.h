#pragma once

#include <climits>
#include <vector>

#include "ybase/text/YString.h"

// Checks settings files against a table of the keys they may hold. Every
// line of a file is looked at: an unknown key, a value of the wrong type or
// outside its range is a problem named with file, line and key. Errors stop
// a start; warnings (a value the server adjusts, a flag written as a digit)
// are only logged.
//
// A new setting is one line of SETTINGS (or FTP_SETTINGS) below:
//   {"name", home file, type, "default as documented", minimum, maximum, out-of-range policy}

enum class SettingType {
    Text,    // any text
    Number,  // a decimal integer with optional sign
    Port,    // a TCP/UDP port, 1 to 65535 (always an error outside)
    Flag,    // true/on/yes or false/off/no, any case
    Choice,  // empty or one of the '|'-separated words of the default column's "choices"
};

// The file whose keys a row belongs to. The four main files are read one
// after the other into one table, so a key is honoured in its own file and in
// every file read before it (a speed key also in cfg/init.txt), never in a
// later one.
enum class SettingFile { Init = 0, Speed = 1, WebDAV = 2, DNS = 3, FTP = 4 };

// What a value outside [minimum, maximum] of a Number row is: an error, or a
// warning because the loader brings it into the range by its own rule.
enum class OutOfRange { Error, Adjusted };

struct SettingRule {
    const char* key;
    SettingFile file;
    SettingType type;
    const char* defaultValue;  // as the README documents it; for Choice the allowed words, "a|b"
    long minimum = LONG_MIN;
    long maximum = LONG_MAX;
    OutOfRange outOfRange = OutOfRange::Error;
};

struct SettingsProblem {
    bool error = true;
    YString text;  // "cfg/init.txt (line 3): httpPort: 90800 is not a port (1-65535)"
};

class SettingsCheck {
public:
    static const std::vector<SettingRule>& rules();

    // The row of key, or null when the key is unknown.
    static const SettingRule* find(const char* key);

    // Checks one settings file (file tells which keys may stand in it) and
    // appends its problems. A file that does not exist has none; one that
    // cannot be read is an error.
    static void checkFile(const char* path, SettingFile file, std::vector<SettingsProblem>& problems);

    // The problem text of one value, empty when it is fine; error tells
    // whether it stops a start.
    static YString checkValue(const SettingRule& rule, const YString& value, bool& error);

    // Checks the certificate and key files under cfg/ssl/ (NAME.crt and
    // key/NAME.key): each one there must be readable PEM.
    static void checkCertificates(const char* folder, std::vector<SettingsProblem>& problems);

    // "path (line N): key" of the last line of path that sets key, or
    // "path: key" when none does (the default applies).
    static YString whereIs(const char* path, const char* key);

    static bool hasErrors(const std::vector<SettingsProblem>& problems);
};
