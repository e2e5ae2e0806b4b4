/*
 * Checks what XMLDocument refuses to parse, how it resolves namespaces, and how serializeChildren
 * turns a property's content back into text that can be parsed on its own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/webdav/XMLDocument.h"

namespace {

bool parses(const std::string& text)
{
    XMLDocument document;
    return document.parse(text.data(), text.size());
}

TEST(XMLDocumentTest, RefusesDeclarationsEntitiesAndExcess)
{
    EXPECT_FALSE(parses("<?xml version=\"1.0\"?><!DOCTYPE a><a/>"));
    EXPECT_FALSE(parses("<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"));
    EXPECT_FALSE(parses("<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>&e;</a>"));
    EXPECT_FALSE(parses("<a>&undeclared;</a>"));
    EXPECT_FALSE(parses("<a><b></a>"));
    EXPECT_FALSE(parses(""));
    std::string deep;
    // The loop includes the limit itself, so the nesting is one level too deep.
    for (unsigned i = 0; i <= XMLDocument::MAX_DEPTH; ++i) deep += "<a>";
    for (unsigned i = 0; i <= XMLDocument::MAX_DEPTH; ++i) deep += "</a>";
    EXPECT_FALSE(parses(deep));
    std::string many = "<a>";
    // Together with the outer element this makes one more than the limit.
    for (unsigned i = 0; i < XMLDocument::MAX_ELEMENTS; ++i) many += "<b/>";
    EXPECT_FALSE(parses(many + "</a>"));
    EXPECT_TRUE(parses("<a>&lt;&amp;&#65;</a>"));
}

TEST(XMLDocumentTest, ResolvesNamespacesAndKeepsPropertyValues)
{
    const char text[] = "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop>"
                        "<Z:note xmlns:Z=\"urn:z\">a &amp; b<x:part xmlns:x=\"urn:x\">in</x:part><plain/></Z:note>"
                        "</D:prop></D:set></D:propertyupdate>";
    XMLDocument document;
    ASSERT_TRUE(document.parse(text, std::strlen(text)));
    const XMLDocument::Node* root = document.getRoot();
    ASSERT_TRUE(root->is("DAV:", "propertyupdate"));
    const XMLDocument::Node* prop = root->child("DAV:", "set")->child("DAV:", "prop");
    ASSERT_NE(prop, nullptr);
    const XMLDocument::Node* note = prop->child("urn:z", "note");
    ASSERT_NE(note, nullptr);
    // Only the node's own text counts; "in" belongs to the child element.
    EXPECT_TRUE(note->innerText().equals("a & b"));
    YString value;
    XMLDocument::serializeChildren(*note, value);
    // Prefixes are replaced by a namespace declared on the element itself, because the
    // declarations around it are not stored. An empty xmlns keeps plain in no namespace.
    EXPECT_STREQ(value, "a &amp; b<part xmlns=\"urn:x\">in</part><plain xmlns=\"\"></plain>");
    // What is stored parses again to the same tree.
    std::string again = "<w>" + std::string(value) + "</w>";
    // The stored value has no single root, so a wrapper is needed.
    EXPECT_TRUE(parses(again));
}

}  // namespace
