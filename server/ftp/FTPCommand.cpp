/*
 * Turns the text of FTP commands into values: a command line into name and argument, and the
 * arguments of PORT and EPRT into address, port and family. Both address parsers check their
 * numbers with parseDecimal() and change the caller's result only once every check has passed.
 */
#include "server/ftp/FTPCommand.h"

#include "ybase/net/YSocketUtils.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/text/YStringTokenizer.h"

namespace {

// A decimal number not above maxValue; false for anything else.
bool parseDecimal(const char* text, unsigned long maxValue, unsigned long& out)
{
    // Empty text is refused rather than read as 0.
    if (text == nullptr || *text == '\0')
        return false;
    unsigned long value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        // Tested after each digit, so a long number cannot overflow: with a maxValue of 255,
        // "2560000" already ends at 2560.
        if (value > maxValue)
            return false;
    }
    out = value;
    return true;
}

}  // namespace

FTPCommand FTPCommand::parse(const YString& line)
{
    FTPCommand command;
    YString trimmed(line);
    trimmed.trim('\t');
    if (!trimmed.split(" ", command.name, command.argument, true))
        command.name = trimmed;
    command.name.toUpperCase();
    return command;
}

bool FTPDataAddress::parsePort(const YString& argument, FTPDataAddress& out)
{
    YStringTokenizer parts(argument, ",", true);
    // The upper bound also protects the array below, which has seven places.
    if (parts.size() < 6 || parts.size() > 7)
        return false;
    unsigned long numbers[7] = {};
    unsigned long count = 0;
    while (parts.hasMoreElements()) {
        if (!parseDecimal(parts.nextValue(), 255, numbers[count]))
            return false;
        ++count;
    }
    out.ipv6 = false;
    out.address = YFormattedString("%lu.%lu.%lu.%lu", numbers[0], numbers[1], numbers[2], numbers[3]);
    // The fifth number is the high byte of the port: "19,137" gives 19 * 256 = 4864, and with 137
    // the port 5001.
    unsigned long port = numbers[4] << 8;
    for (unsigned long i = 5; i < count; ++i)
        port |= numbers[i];
    out.port = static_cast<unsigned>(port);
    return true;
}

bool FTPDataAddress::parseExtendedPort(const YString& argument, FTPDataAddress& out)
{
    // The shortest form with something in every part, "|1|x|1|", has 7 characters.
    if (argument.length() < 7)
        return false;
    const char delimiter[2] = {static_cast<char>(argument.charAt(0)), '\0'};
    if (delimiter[0] < 33 || delimiter[0] > 126 || argument.charAt(argument.length() - 1) != delimiter[0])
        return false;
    YString inner;
    // Without the outer delimiters exactly three parts remain: "|2|::1|5001|" becomes
    // "2|::1|5001".
    argument.substring(1, argument.length() - 1, inner);
    YStringTokenizer parts(inner, delimiter, false);
    if (parts.size() != 3)
        return false;
    const YString family(parts.nextValue());
    const YString address(parts.nextValue());
    const YString portText(parts.nextValue());
    unsigned long port = 0;
    if (!parseDecimal(portText, 65535, port))
        return false;
    if (family.equals("1")) {
        // The binary address is dropped again; converting it only checks that the text fits the
        // family.
        in_addr v4{};
        if (!YSocketUtils::ipAddr2INADDR(address, v4))
            return false;
        out.ipv6 = false;
    } else if (family.equals("2")) {
        in6_addr v6{};
        if (!YSocketUtils::ipAddr2INADDR(address, v6))
            return false;
        out.ipv6 = true;
    } else {
        return false;
    }
    out.address = address;
    out.port = static_cast<unsigned>(port);
    return true;
}
