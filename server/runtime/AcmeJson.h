#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The JSON of an ACME authority's answers: a small parser into a value tree
// and the quoting of strings for the requests. Bounded: a text longer than
// MAX_TEXT or nested deeper than MAX_DEPTH is refused, so that an answer
// cannot make the server use much memory or stack.
class AcmeJson {
public:
    enum class Type { NONE, NULL_VALUE, BOOLEAN, NUMBER, STRING, ARRAY, OBJECT };

    static constexpr size_t MAX_TEXT = 1024 * 1024;
    static constexpr int MAX_DEPTH = 32;

    AcmeJson() = default;

    // The value of a whole text; a value of Type NONE when the text is no
    // JSON (or exceeds the bounds).
    static AcmeJson parse(std::string_view text);
    // The text as a JSON string literal, quotes included.
    static std::string quote(std::string_view text);

    Type type() const { return m_type; }
    bool isObject() const { return m_type == Type::OBJECT; }
    bool isArray() const { return m_type == Type::ARRAY; }
    // A member of an object (a value of Type NONE when missing or no object).
    const AcmeJson& operator[](const std::string& name) const;
    // The elements of an array (empty for anything else).
    const std::vector<AcmeJson>& elements() const { return m_elements; }
    // A string's text ("" for anything else).
    const std::string& text() const { return m_text; }
    // The member's string, or "" when it is missing or not a string.
    std::string textOf(const std::string& name) const { return (*this)[name].text(); }
    double number() const { return m_number; }
    bool boolean() const { return m_boolean; }

private:
    class Parser;
    Type m_type = Type::NONE;
    bool m_boolean = false;
    double m_number = 0;
    std::string m_text;
    std::vector<AcmeJson> m_elements;
    std::map<std::string, AcmeJson> m_members;
};
