/*
 * Keeps DNS records in one table per record type, keyed by owner name, and looks them up by name.
 * load empties the tables, settles which name server questions go to, enters the local host's
 * records and then reads the record file: readLine splits a line with RecordLine, completes its
 * names with the current origin and stores the record through add. Origin and file TTL carry over
 * from line to line, so the order of lines matters. load also remembers the file's time and size,
 * which isFileChanged compares with the file on disk.
 */
#include "server/dns/YDNSDatabase.h"

#include <netinet/in.h>
#include <cstdlib>
#include <cstring>

#include "server/dns/YDNSMessage.h"
#include "ybase/except/YException.h"
#include "ybase/except/YFileNotFoundException.h"
#include "ybase/io/YFile.h"
#include "ybase/io/YFileInfo.h"
#include "ybase/net/YSocketUtils.h"
#include "ybase/system/YResolverSettings.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/time/YDate.h"

namespace {

// How long a changed record file must stay untouched before it is loaded.
const uint64_t SETTLE_SECONDS = 1;

// The largest TTL a record may carry (RFC 2181).
const unsigned long MAX_TTL = 0x7FFFFFFFul;

// A record-file line that cannot be read; load turns it into the exception
// with the file name and line number.
struct LineError {
    YString message;
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isAllDigits(const YString& text)
{
    if (text.length() == 0)
        return false;
    for (unsigned long i = 0; i < text.length(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
    }
    return true;
}

uint32_t toTTL(const char* digits)
{
    const unsigned long value = std::strtoul(digits, nullptr, 10);
    return static_cast<uint32_t>(value > MAX_TTL ? MAX_TTL : value);
}

bool equalsIgnoreCase(const YString& text, const char* word)
{
    YString upper(text);
    upper.toUpperCase();
    return upper.equals(word);
}

// Trims leading and trailing dots and blanks.
YString trimDots(const YString& text)
{
    unsigned long from = 0;
    unsigned long to = text.length();
    while (from < to && (text[from] == '.' || isBlank(static_cast<char>(text[from]))))
        ++from;
    while (to > from && (text[to - 1] == '.' || isBlank(static_cast<char>(text[to - 1]))))
        --to;
    YString out;
    text.substring(from, to, out);
    return out;
}

bool endsWithDot(const YString& text)
{
    return text.length() > 0 && text[text.length() - 1] == '.';
}

// One line of the record file split into its parts. Up to four fields
// separated by blanks; a field of digits right after the name or after the
// class is the line's TTL; from the fourth field on, quoted text is the text
// value; whatever follows the fourth field is the fifth.
class RecordLine {
public:
    YString fields[4];
    int fieldCount = 0;
    YString fifth;
    bool hasTTL = false;
    uint32_t ttl = 0;
    // The quoted parts of the line joined without a separator: "ab" "cd" gives abcd. A quote
    // standing fourth is also copied to fields[3], but only its first part.
    YString text;

    explicit RecordLine(const YString& line) : m_line(line), m_directive(line.startsWith('$')) { split(); }

private:
    enum class State { Between, InField, InQuote, AfterQuote, InFifth };

    // Walks the line once; token collects the current field, and finishField files it when a
    // blank, a quote, a comment or the end of the line closes it.
    void split()
    {
        State state = State::Between;
        YString token;
        bool quoteIsFourth = false;
        const unsigned long length = m_line.length();
        for (unsigned long i = 0; i < length; ++i) {
            const char c = static_cast<char>(m_line[i]);
            switch (state) {
            case State::Between:
            case State::InField:
            case State::InFifth:
                if (c == ';') {
                    i = length;  // a comment ends the line
                    break;
                }
                if (c == '\\')
                    throw LineError{"Illegal '\\' outside of a quote"};
                if (c == '"') {
                    if (state == State::InField)
                        finishField(token);
                    if (fieldCount < 3)
                        throw LineError{"Quote not allowed"};
                    // Only a quote after exactly three fields becomes the fourth; after a complete
                    // fourth field it just adds to text.
                    quoteIsFourth = fieldCount == 3;
                    state = State::InQuote;
                    break;
                }
                if (state == State::InFifth) {
                    fifth.append(c);
                } else if (isBlank(c)) {
                    if (state == State::InField)
                        finishField(token);
                    state = State::Between;
                } else if (state == State::Between && fieldCount == 4) {
                    // The first character after the fourth field that is not blank starts the
                    // fifth, which then keeps its inner blanks.
                    fifth.append(c);
                    state = State::InFifth;
                } else {
                    token.append(c);
                    state = State::InField;
                }
                break;
            case State::InQuote:
                if (c == '"') {
                    if (quoteIsFourth) {
                        fields[3] = text;
                        fieldCount = 4;
                        quoteIsFourth = false;
                    }
                    state = State::AfterQuote;
                    break;
                }
                if (c == '\\') {
                    // Takes the escaped character along with the backslash, so \" does not close
                    // the quote. A backslash at the end of the line yields 0, which unescape
                    // refuses.
                    const char next = i + 1 < length ? static_cast<char>(m_line[++i]) : 0;
                    text.append(unescape(next));
                } else {
                    text.append(c);
                }
                // Counts characters after unescaping and over all quoted parts of the line: 400
                // pass, the 401st raises the error.
                if (text.length() > YDNSDatabase::MAX_TEXT_LENGTH)
                    throw LineError{"TXT data too long (max. 400 Bytes allowed)"};
                break;
            case State::AfterQuote:
                if (c == ';')
                    i = length;
                else if (c == '"')
                    state = State::InQuote;
                else if (!isBlank(c))
                    throw LineError{"Unenquoted text data"};
                break;
            }
        }
        if (state == State::InQuote)
            throw LineError{"Missing closing quote"};
        if (state == State::InField)
            finishField(token);
        fifth.trim(0);
    }

    static char unescape(char c)
    {
        switch (c) {
        case 't':
            return '\t';
        case 'r':
            return '\r';
        case 'n':
            return '\n';
        case '\\':
            return '\\';
        case '"':
            return '"';
        default:
            throw LineError{"Unknown enquoted character"};
        }
    }

    void finishField(YString& token)
    {
        if (!m_directive && (fieldCount == 1 || fieldCount == 2) && isAllDigits(token)) {
            ttl = toTTL(token);
            hasTTL = true;
        } else if (fieldCount < 4) {
            fields[fieldCount++] = token;
        }
        token.clear();
    }

    const YString& m_line;
    // Set for lines starting with '$': there the digits of "$TTL 3600" must stay a field and not
    // be taken for the line's own TTL.
    bool m_directive;
};

} // namespace

YDNSDatabase::HostFacts YDNSDatabase::readHostFacts()
{
    HostFacts facts;
    YResolverSettings resolver;
    resolver.read();
    facts.dhcpNameServer = resolver.getNameServer();
    facts.dhcpDomain = resolver.getDomain();
    YSocketUtils::getLocalHost(facts.computerName);

    YLinkedList<YString, const char*> addresses;
    YSocketUtils::getLocalIpAddressTable(addresses);
    for (auto* entry = addresses.getFirst(); entry != nullptr; entry = entry->getNext()) {
        const YString& address = entry->getValue();
        if (!address.equals("127.0.0.1") && !address.equals(facts.dhcpNameServer))
            facts.localAddress = address;  // the last one wins
    }
    if (facts.localAddress.length() == 0)
        facts.localAddress = "127.0.0.1";
    return facts;
}

void YDNSDatabase::load(const char* forwarderSetting, int defaultTTL)
{
    load(readHostFacts(), forwarderSetting, defaultTTL, RECORD_FILE);
}

void YDNSDatabase::load(const HostFacts& facts, const char* forwarderSetting, int defaultTTL, const char* path)
{
    clear();
    m_path = path;
    const uint32_t ttl = defaultTTL > 0 ? static_cast<uint32_t>(defaultTTL) : 3600;
    m_localAddress = facts.localAddress.length() > 0 ? facts.localAddress : YString("127.0.0.1");
    m_computerName = facts.computerName;
    m_dhcpDomain = facts.dhcpDomain;
    m_dhcpNameServer = facts.dhcpNameServer;

    // The setting comes before the name server of the network, and PUBLIC_RESOLVER stands in when
    // both are empty. m_forwardToDHCP stays true only when the network's name server is the one
    // chosen.
    m_forwarder = m_dhcpNameServer;
    m_forwardToDHCP = true;
    if (forwarderSetting != nullptr && *forwarderSetting != 0) {
        m_forwarder = forwarderSetting;
        m_forwardToDHCP = false;
    }
    if (m_forwarder.length() == 0) {
        m_forwarder = PUBLIC_RESOLVER;
        m_forwardToDHCP = false;
    }
    // Tested after the fallback above: "false" is not empty, so it does not bring in
    // PUBLIC_RESOLVER, and only now becomes the empty text that hasForwarder reports as no
    // forwarding.
    if (m_forwarder.equals("false"))
        m_forwarder.clear();

    if (m_dhcpDomain.length() > 0 && !endsWithDot(m_dhcpDomain))
        m_dhcpDomain.append('.');
    m_dhcpDomain.toLowerCase();
    if (m_dhcpDomain.length() > 0 && m_dhcpNameServer.length() > 0)
        addAddress(m_dhcpDomain, m_dhcpNameServer, ttl);

    // Without a domain the host's name is still a full name, "host.", so that
    // questions (which always end with ".") can find it.
    m_localHostName = m_computerName;
    m_localHostName.append('.');
    m_localHostName += m_dhcpDomain;
    m_localHostName.toLowerCase();
    if (m_computerName.length() > 0)
        addAddress(m_localHostName, m_localAddress, ttl);

    m_hasWildcards = false;
    m_origin = m_dhcpDomain;
    // Stays false when the file is missing, so that isFileChanged reports a file created later.
    m_fileSeen = false;
    YFile file;
    YFileInfo info;
    try {
        file.open(path, YFile::MODE_READ, info);
    } catch (const YFileNotFoundException&) {
        return;  // no record file: only the local records
    }
    m_fileSeen = true;
    // Time and size come from the opening, before the first line is read, so a write during the
    // reading can still show up as a difference afterwards.
    m_fileModified = info.getTimeLastModified();
    m_fileSize = info.getFileSize();
    readFile(file, static_cast<int>(ttl));
}

// fileTTL starts as the default and is passed by reference, so a $TTL line changes it for the
// lines below. Blank and comment lines count in lineNumber too.
void YDNSDatabase::readFile(YFile& file, int defaultTTL)
{
    uint32_t fileTTL = static_cast<uint32_t>(defaultTTL);
    YString line;
    int lineNumber = 0;
    while (file.readln(line, true)) {
        ++lineNumber;
        try {
            readLine(line, fileTTL);
        } catch (const LineError& e) {
            // A file that fails to load counts as not seen, so the next
            // check tries it again.
            m_fileSeen = false;
            m_fileModified = 0;
            throw YException(YFormattedString("%s (Line %i): %s", static_cast<const char*>(m_path), lineNumber,
                                              static_cast<const char*>(e.message)),
                             -1);
        }
    }
}

// A '$' command changes m_origin or fileTTL; a record goes into the table of its type. Bad syntax
// and SOA raise LineError and end the load, whereas a class other than IN, an unreadable address
// or a type without a branch here, such as NS, just skips the line.
void YDNSDatabase::readLine(const YString& rawLine, uint32_t& fileTTL)
{
    YString line(rawLine);
    line.trim(0);
    if (line.length() == 0 || line.startsWith(';'))
        return;
    RecordLine parts(line);

    if ((parts.fieldCount == 2 || parts.fieldCount == 3) && parts.fields[0].startsWith('$')) {
        // Accepts "$TTL 3600", "$TTL = 3600" and "$TTL =3600": in the second form the value is the
        // third field, in the last the '=' is cut off below.
        const YString& value =
            (parts.fields[1].startsWith('=') && parts.fieldCount == 3) ? parts.fields[2] : parts.fields[1];
        YString setting(value);
        if (setting.startsWith('=')) {
            YString rest;
            setting.substring(1, rest);
            setting = rest;
        }
        if (equalsIgnoreCase(parts.fields[0], "$TTL")) {
            fileTTL = toTTL(setting);
        } else if (equalsIgnoreCase(parts.fields[0], "$ORIGIN")) {
            if (setting.length() == 0 || setting.equals(".")) {
                m_origin = m_dhcpDomain;
            } else {
                // Every name of the file is absolute, so the origin is too.
                m_origin = setting;
                if (!endsWithDot(m_origin))
                    m_origin.append('.');
                m_origin.toLowerCase();
            }
        } else {
            throw LineError{YFormattedString("Unsupported command %s", static_cast<const char*>(parts.fields[0]))};
        }
        return;
    }
    if (parts.fields[0].length() > MAX_NAME_LENGTH)
        throw LineError{"Name too long (max. 230 Bytes allowed)"};
    if (parts.fieldCount < 4)
        throw LineError{"Wrong DNS record format"};
    if (!equalsIgnoreCase(parts.fields[1], "IN"))
        return;

    const YString owner = qualify(parts.fields[0]);
    YString type(parts.fields[2]);
    type.toUpperCase();
    _SDNSRecord record;
    record.ttl = parts.hasTTL ? parts.ttl : fileTTL;

    if (type.equals("A") || type.equals("AAAA")) {
        const bool v6 = type.equals("AAAA");
        in_addr v4{};
        in6_addr v6address{};
        if (v6 ? !YSocketUtils::ipAddr2INADDR(parts.fields[3], v6address)
               : !YSocketUtils::ipAddr2INADDR(parts.fields[3], v4))
            return;  // an unreadable address skips the line
        record.ipv4 = v4.s_addr;
        std::memcpy(record.ipv6, &v6address, sizeof record.ipv6);
        // Lets findWildcard go beyond the exact name. Only this branch sets it, because just the A
        // and AAAA lookups go through findWildcard.
        if (owner.startsWith('*'))
            m_hasWildcards = true;
        add(v6 ? m_aaaa : m_a, owner, record);
    } else if (type.equals("MX")) {
        // "MX 10 mail" has its host in the fifth field and preference 10; "MX mail" has the host
        // in the fourth field and gets preference 0.
        const bool withPreference = parts.fifth.length() > 0;
        record.preference = withPreference ? static_cast<uint32_t>(std::strtoul(parts.fields[3], nullptr, 10)) : 0;
        YString host(withPreference ? parts.fifth : parts.fields[3]);
        host.toLowerCase();
        if (!endsWithDot(host) && m_origin.length() > 0) {
            host.append('.');
            host += m_origin;
        }
        // Targets are stored without the closing dot, unlike owners: "mail" under the origin
        // "example.test." is completed to "mail.example.test." and kept as "mail.example.test".
        record.value = trimDots(host);
        add(m_mx, owner, record);
    } else if (type.equals("TXT")) {
        record.value = parts.text;
        add(m_txt, owner, record);
    } else if (type.equals("PTR") || type.equals("CNAME")) {
        YString target(parts.fields[3]);
        target.toLowerCase();
        if (!endsWithDot(target) && m_origin.length() > 0) {
            target.append('.');
            target += m_origin;
        }
        record.value = trimDots(target);
        add(type.equals("PTR") ? m_ptr : m_cname, owner, record);
    } else if (type.equals("SOA")) {
        throw LineError{"SOA record not supported by Corvane"};
    }
}

YString YDNSDatabase::qualify(const YString& name) const
{
    YString owner;
    if (name.equals("@")) {
        owner = m_origin;
    } else {
        owner = name;
        if (!endsWithDot(owner) && m_origin.length() > 0) {
            owner.append('.');
            owner += m_origin;
        }
    }
    owner.toLowerCase();
    return owner;
}

// Records of the same owner and type share one list. A new owner gets an empty list first, which
// is looked up again because the record must go into the table's list, not into the temporary.
void YDNSDatabase::add(YDNSRecordTable& table, const YString& owner, const _SDNSRecord& record)
{
    YDNSRecordList* list = table.get(static_cast<const char*>(owner));
    if (list == nullptr) {
        table.put(owner, YDNSRecordList());
        list = table.get(static_cast<const char*>(owner));
    }
    list->add(record);
}

void YDNSDatabase::addAddress(const YString& owner, const char* dottedIPv4, uint32_t ttl)
{
    _SDNSRecord address;
    address.ttl = ttl;
    in_addr v4{};
    if (!YSocketUtils::ipAddr2INADDR(dottedIPv4, v4))
        return;
    address.ipv4 = v4.s_addr;
    add(m_a, owner, address);
    _SDNSRecord pointer;
    pointer.ttl = ttl;
    pointer.value = trimDots(owner);
    add(m_ptr, reverseName(dottedIPv4), pointer);
}

void YDNSDatabase::clear()
{
    m_a.removeAll();
    m_aaaa.removeAll();
    m_ptr.removeAll();
    m_mx.removeAll();
    m_txt.removeAll();
    m_cname.removeAll();
    m_hasWildcards = false;
}

bool YDNSDatabase::isFileChanged() const
{
    YFile file;
    YFileInfo info;
    try {
        file.open(m_path, YFile::MODE_READ, info);
    } catch (const YFileNotFoundException&) {
        // A missing file is a change only if the last load had read one.
        return m_fileSeen;
    } catch (const YException&) {
        return false;  // unreadable for now: keep what is loaded
    }
    const uint64_t modified = info.getTimeLastModified();
    if (m_fileSeen && modified == m_fileModified && info.getFileSize() == m_fileSize)
        return false;
    // A file written in this very second may still be in the middle of being
    // written: it counts as changed once it has been left alone for a moment.
    // Times are whole seconds, so "a second later" may be a millisecond
    // later: only a full second between them makes sure.
    const uint64_t now = YDate().getTime();
    // With a modification time of 100 the file counts as changed from 102 on: 101 < 101 fails, 101
    // < 102 holds. The second test covers times in the future, say 500 when the clock, set back,
    // shows 100; waiting for the clock to pass it could take very long.
    return modified + SETTLE_SECONDS < now || modified > now + SETTLE_SECONDS;
}

const YDNSRecordList* YDNSDatabase::find(uint16_t type, const char* name) const
{
    switch (type) {
    case YDNSMessage::TYPE_A:
        return findA(name);
    case YDNSMessage::TYPE_AAAA:
        return findAAAA(name);
    case YDNSMessage::TYPE_CNAME:
        return findCNAME(name);
    case YDNSMessage::TYPE_PTR:
        return findPTR(name);
    case YDNSMessage::TYPE_MX:
        return findMX(name);
    case YDNSMessage::TYPE_TXT:
        return findTXT(name);
    default:
        return nullptr;
    }
}

// Goes through findA and findAAAA, so a name that only the wildcard "*.test." covers counts as
// present.
bool YDNSDatabase::hasName(const char* name) const
{
    return findA(name) != nullptr || findAAAA(name) != nullptr || findCNAME(name) != nullptr ||
           findPTR(name) != nullptr || findMX(name) != nullptr || findTXT(name) != nullptr;
}

const YDNSRecordList* YDNSDatabase::findWildcard(const YDNSRecordTable& table, const char* name) const
{
    if (const YDNSRecordList* exact = table.get(name))
        return exact;
    if (!m_hasWildcards)
        return nullptr;
    // "a.b.test." tries "*.b.test.", then "*.test.".
    const char* rest = std::strchr(name, '.');
    // Stops at the closing dot, so "*." is never tried and "test." itself is not covered by
    // "*.test.". The nearest wildcard wins because the name is shortened from the left.
    while (rest != nullptr && rest[1] != 0) {
        YString wildcard("*");
        wildcard += rest;
        if (const YDNSRecordList* found = table.get(static_cast<const char*>(wildcard)))
            return found;
        rest = std::strchr(rest + 1, '.');
    }
    return nullptr;
}

YString YDNSDatabase::reverseName(const char* dottedIPv4)
{
    in_addr address{};
    if (!YSocketUtils::ipAddr2INADDR(dottedIPv4, address))
        return YString();
    // The bytes of s_addr lie in network order on every machine, so b[0] is the first number of
    // the address and printing from b[3] down reverses it.
    const auto* b = reinterpret_cast<const uint8_t*>(&address.s_addr);
    return YFormattedString("%u.%u.%u.%u.in-addr.arpa.", b[3], b[2], b[1], b[0]);
}
