#pragma once

#include <memory>
#include <vector>

#include "ybase/text/YString.h"

// A WebDAV request body parsed into a small tree with namespace-resolved
// element names. Parsing is strict and closed to tricks: a document with a
// document type declaration (and so any entity declaration) is refused, no
// entity beyond the five predefined ones is expanded, nothing external is
// ever fetched, and nesting and element count are bounded.
class XMLDocument {
public:
    struct Node {
        bool isElement = true;
        YString ns;     // namespace URI of an element ("" for none)
        YString name;   // local name of an element
        YString text;   // character data of a text node
        std::vector<std::unique_ptr<Node>> children;

        bool is(const char* nameSpace, const char* localName) const;
        // The first child element with that name, or nullptr.
        const Node* child(const char* nameSpace, const char* localName) const;
        // The character data directly inside, concatenated.
        YString innerText() const;
    };

    static constexpr unsigned MAX_DEPTH = 64;
    static constexpr unsigned MAX_ELEMENTS = 20000;

    // Parses text; false (with the reason in error) when it is not
    // well-formed, has a document type declaration or breaks a bound.
    bool parse(const char* text, unsigned long length);

    const Node* getRoot() const { return root.get(); }
    const YString& getError() const { return error; }

    // Appends the children of element as XML text (elements carry their own
    // namespace declaration, text is escaped) for storing a property value.
    static void serializeChildren(const Node& element, YString& out);
    // Escapes &, <, > and " for XML text and attribute values.
    static void appendEscaped(const char* text, unsigned long length, YString& out);

private:
    struct Parser;
    std::unique_ptr<Node> root;
    YString error;
};
