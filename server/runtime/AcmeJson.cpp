/*
 * Reads JSON into a tree of values by recursive descent, and writes strings as JSON literals.
 * parse hands the text to a Parser whose parseValue picks a reader by the first character; arrays
 * and objects call it again for their children, one level deeper. The readers share one position
 * in the text that only moves forward. The first refusal ends the whole parse, and the caller then
 * gets an empty value instead of a partial tree.
 */
#include "server/runtime/AcmeJson.h"

#include <cstdlib>

// Holds only a view, so the text must outlive the parser. The readers expect a freshly constructed
// value to fill.
class AcmeJson::Parser {
public:
    explicit Parser(std::string_view text) : m_text(text) {}

    // Anything but blanks after the value is refused: "{} x" stops at position 3 of 4 and fails.
    bool parseDocument(AcmeJson& value)
    {
        if (!parseValue(value, 0))
            return false;
        skipBlanks();
        return m_pos == m_text.size();
    }

private:
    void skipBlanks()
    {
        while (m_pos < m_text.size()
               && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\n' || m_text[m_pos] == '\r'))
            ++m_pos;
    }

    // Moves past the word only on a full match, so a failed try leaves the position for the next
    // one. Near the end substr yields a shorter piece, which cannot match.
    bool literal(std::string_view word)
    {
        if (m_text.substr(m_pos, word.size()) != word)
            return false;
        m_pos += word.size();
        return true;
    }

    // The outermost value has depth 0, so depth 32 is still read and 33 is refused before it
    // recurses further.
    bool parseValue(AcmeJson& value, int depth)
    {
        if (depth > MAX_DEPTH)
            return false;
        skipBlanks();
        if (m_pos >= m_text.size())
            return false;
        const char c = m_text[m_pos];
        if (c == '{')
            return parseObject(value, depth);
        if (c == '[')
            return parseArray(value, depth);
        if (c == '"') {
            value.m_type = Type::STRING;
            return parseString(value.m_text);
        }
        if (literal("true")) {
            value.m_type = Type::BOOLEAN;
            value.m_boolean = true;
            return true;
        }
        if (literal("false")) {
            // The fresh value already holds false, so setting the type is enough.
            value.m_type = Type::BOOLEAN;
            return true;
        }
        if (literal("null")) {
            value.m_type = Type::NULL_VALUE;
            return true;
        }
        // A character that starts no value, such as the "]" in "[1,]", is refused there because no
        // number can be collected.
        return parseNumber(value);
    }

    // Collects the run of characters a number may contain and lets strtod judge it: "1-2" is
    // collected whole, but strtod stops at the "-", so it fails. The copy is needed because strtod
    // wants a terminated string, which a view does not give.
    bool parseNumber(AcmeJson& value)
    {
        const size_t start = m_pos;
        while (m_pos < m_text.size()
               && std::string_view("+-0123456789.eE").find(m_text[m_pos]) != std::string_view::npos)
            ++m_pos;
        if (m_pos == start)
            return false;
        const std::string number(m_text.substr(start, m_pos - start));
        char* end = nullptr;
        value.m_number = std::strtod(number.c_str(), &end);
        value.m_type = Type::NUMBER;
        return end != nullptr && *end == '\0';
    }

    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // The length is checked first, so the four reads stay inside the text. "00e9" gives 14 * 16 +
    // 9 = 0xE9.
    bool parseHex4(unsigned& code)
    {
        if (m_pos + 4 > m_text.size())
            return false;
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexValue(m_text[m_pos++]);
            if (digit < 0)
                return false;
            code = code * 16 + static_cast<unsigned>(digit);
        }
        return true;
    }

    // Writes one to four bytes by the size of the code, six bits in each continuation byte. U+20AC
    // takes three: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, that is E2 82 AC.
    static void appendUtf8(std::string& out, unsigned code)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Must be called with the position on the opening quote. Appends to out, so callers pass an
    // empty string; a text that ends before the closing quote fails.
    bool parseString(std::string& out)
    {
        ++m_pos;  // the opening quote
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"')
                return true;
            // JSON allows control characters only in escaped form. The cast keeps UTF-8 bytes from
            // 0x80 up from counting as negative where char is signed.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size())
                return false;
            const char escaped = m_text[m_pos++];
            switch (escaped) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned code = 0;
                if (!parseHex4(code))
                    return false;
                // A surrogate pair makes one character; a lone half becomes U+FFFD.
                if (code >= 0xD800 && code < 0xDC00 && literal("\\u")) {
                    unsigned low = 0;
                    if (!parseHex4(low))
                        return false;
                    code = low >= 0xDC00 && low < 0xE000 ? 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
                } else if (code >= 0xD800 && code < 0xE000) {
                    code = 0xFFFD;
                }
                appendUtf8(out, code);
                break;
            }
            default:
                return false;
            }
        }
        return false;
    }

    bool parseArray(AcmeJson& value, int depth)
    {
        ++m_pos;
        value.m_type = Type::ARRAY;
        skipBlanks();
        if (literal("]"))
            return true;
        for (;;) {
            AcmeJson element;
            if (!parseValue(element, depth + 1))
                return false;
            // Added only once it is complete; the move avoids copying its whole subtree.
            value.m_elements.push_back(std::move(element));
            skipBlanks();
            if (literal("]"))
                return true;
            if (!literal(","))
                return false;
        }
    }

    bool parseObject(AcmeJson& value, int depth)
    {
        ++m_pos;
        value.m_type = Type::OBJECT;
        skipBlanks();
        if (literal("}"))
            return true;
        for (;;) {
            skipBlanks();
            std::string name;
            // A name is required after each comma too, so a trailing comma as in {"a":1,} is
            // refused.
            if (m_pos >= m_text.size() || m_text[m_pos] != '"' || !parseString(name))
                return false;
            skipBlanks();
            if (!literal(":"))
                return false;
            AcmeJson member;
            if (!parseValue(member, depth + 1))
                return false;
            // A repeated name replaces the earlier member: {"a":1,"a":2} keeps 2.
            value.m_members[name] = std::move(member);
            skipBlanks();
            if (literal("}"))
                return true;
            if (!literal(","))
                return false;
        }
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

AcmeJson AcmeJson::parse(std::string_view text)
{
    AcmeJson value;
    if (text.size() > MAX_TEXT)
        return value;
    Parser parser(text);
    // A failed parse may have filled part of value, so a new empty one is returned in its place.
    if (!parser.parseDocument(value))
        return AcmeJson();
    return value;
}

std::string AcmeJson::quote(std::string_view text)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out("\"");
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            out += "\\u00";
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

const AcmeJson& AcmeJson::operator[](const std::string& name) const
{
    // One shared empty value lets lookups be chained without checks: a missing member yields it,
    // and so does any lookup in it.
    static const AcmeJson missing;
    const auto found = m_members.find(name);
    return found != m_members.end() ? found->second : missing;
}
