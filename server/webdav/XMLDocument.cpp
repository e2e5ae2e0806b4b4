/*
 * Turns XML text into a tree of element and text nodes with expat, and writes the content of such
 * a tree back out as XML. During a parse the expat callbacks share one state object, whose stack
 * of open elements decides where the next node is attached. Attributes are dropped, and a broken
 * limit or a document type declaration stops the parse with a reason of its own. After a failed
 * parse no tree is left, only the error text.
 */
#include "server/webdav/XMLDocument.h"

#include <cstring>

#include <expat.h>

namespace {

// Separates namespace URI and local name in the names expat reports.
constexpr char NS_SEPARATOR = '\x01';

void appendBytes(YString& out, const char* bytes, unsigned long n)
{
    out.append(reinterpret_cast<const unsigned char*>(bytes), n);
}

}  // namespace

struct XMLDocument::Parser {
    XML_Parser handle = nullptr;
    XMLDocument* document = nullptr;
    // Path from the root to the innermost open element. The pointers don't own: each node belongs
    // to its parent's children, the root to the document.
    std::vector<Node*> open;
    unsigned elements = 0;
    YString refusal;

    // Keeps the first reason only, since expat may still deliver a callback after being stopped.
    // XML_FALSE makes the stop final, so XML_Parse returns an error.
    void stop(const char* why)
    {
        if (refusal.length() == 0) refusal = why;
        XML_StopParser(handle, XML_FALSE);
    }

    static void startElement(void* data, const XML_Char* name, const XML_Char** /*attributes*/)
    {
        Parser& self = *static_cast<Parser*>(data);
        if (self.open.size() >= MAX_DEPTH) return self.stop("elements nested too deeply");
        if (++self.elements > MAX_ELEMENTS) return self.stop("too many elements");
        auto node = std::make_unique<Node>();
        // Expat has already resolved prefixes: an element prop in namespace DAV: arrives as
        // "DAV:", the separator byte, "prop". A name without namespace has no separator.
        const char* separator = std::strchr(name, NS_SEPARATOR);
        if (separator != nullptr) {
            node->ns = YString(name, static_cast<unsigned long>(separator - name));
            node->name = separator + 1;
        } else {
            node->name = name;
        }
        // Taken before the move below empties the unique_ptr; the stack needs the address.
        Node* raw = node.get();
        if (self.open.empty()) {
            self.document->root = std::move(node);
        } else {
            self.open.back()->children.push_back(std::move(node));
        }
        self.open.push_back(raw);
    }

    static void endElement(void* data, const XML_Char* /*name*/)
    {
        Parser& self = *static_cast<Parser*>(data);
        if (!self.open.empty()) self.open.pop_back();
    }

    static void characters(void* data, const XML_Char* text, int length)
    {
        Parser& self = *static_cast<Parser*>(data);
        if (self.open.empty() || length <= 0) return;
        auto& children = self.open.back()->children;
        // Expat may deliver one run of text in pieces, for instance around a character reference,
        // so a piece following text extends that node. For a<b/>c the element intervenes and c
        // gets a node of its own.
        if (children.empty() || children.back()->isElement) {
            auto node = std::make_unique<Node>();
            node->isElement = false;
            children.push_back(std::move(node));
        }
        appendBytes(children.back()->text, text, static_cast<unsigned long>(length));
    }

    // Without a DOCTYPE a document can't declare entities, so only the predefined ones and
    // character references get expanded.
    static void doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        static_cast<Parser*>(data)->stop("document type declarations are not accepted");
    }

    static void entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                       const XML_Char*, const XML_Char*)
    {
        static_cast<Parser*>(data)->stop("entity declarations are not accepted");
    }
};

bool XMLDocument::parse(const char* text, unsigned long length)
{
    root.reset();
    // Must start empty: a non-empty error is what marks failure at the end.
    error.clear();
    Parser parser;
    parser.document = this;
    parser.handle = XML_ParserCreateNS(nullptr, NS_SEPARATOR);
    if (parser.handle == nullptr) {
        error = "out of memory";
        return false;
    }
    XML_SetUserData(parser.handle, &parser);
    XML_SetElementHandler(parser.handle, Parser::startElement, Parser::endElement);
    XML_SetCharacterDataHandler(parser.handle, Parser::characters);
    XML_SetStartDoctypeDeclHandler(parser.handle, Parser::doctype);
    XML_SetEntityDeclHandler(parser.handle, Parser::entity);
    XML_SetParamEntityParsing(parser.handle, XML_PARAM_ENTITY_PARSING_NEVER);
    // XML_TRUE marks the text as complete, so a document cut off in the middle is an error.
    XML_Status status = XML_Parse(parser.handle, text, static_cast<int>(length), XML_TRUE);
    // Checked before the status, because a stopped parse also fails there and expat's message
    // would only say that it was aborted.
    if (parser.refusal.length() > 0) {
        error = parser.refusal;
    } else if (status != XML_STATUS_OK) {
        error = XML_ErrorString(XML_GetErrorCode(parser.handle));
    } else if (root == nullptr) {
        error = "no root element";
    }
    XML_ParserFree(parser.handle);
    if (error.length() > 0) {
        root.reset();
        return false;
    }
    return true;
}

bool XMLDocument::Node::is(const char* nameSpace, const char* localName) const
{
    return isElement && ns.equals(nameSpace) && name.equals(localName);
}

const XMLDocument::Node* XMLDocument::Node::child(const char* nameSpace, const char* localName) const
{
    for (const auto& node : children) {
        if (node->is(nameSpace, localName)) return node.get();
    }
    return nullptr;
}

// Joins the direct text only: a<b>x</b>c gives "ac".
YString XMLDocument::Node::innerText() const
{
    YString text;
    for (const auto& node : children) {
        if (!node->isElement) text.append(node->text);
    }
    return text;
}

// Copies unescaped stretches whole. For a<b, i = 1 writes "a" and "&lt;" and sets start to 2; the
// append after the loop writes "b". Quotes are escaped too, as the result also goes into an
// attribute value.
void XMLDocument::appendEscaped(const char* text, unsigned long length, YString& out)
{
    unsigned long start = 0;
    for (unsigned long i = 0; i < length; ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        default: continue;
        }
        appendBytes(out, text + start, i - start);
        out.append(entity);
        start = i + 1;
    }
    appendBytes(out, text + start, length - start);
}

// Leaves out the tag of element itself. Each child declares its namespace as the default one, so
// no prefixes are needed and the output can be placed inside any other element.
void XMLDocument::serializeChildren(const Node& element, YString& out)
{
    for (const auto& node : element.children) {
        if (!node->isElement) {
            appendEscaped(node->text, node->text.length(), out);
            continue;
        }
        out.append("<");
        out.append(node->name);
        out.append(" xmlns=\"");
        appendEscaped(node->ns, node->ns.length(), out);
        out.append("\">");
        serializeChildren(*node, out);
        out.append("</");
        out.append(node->name);
        out.append(">");
    }
}
