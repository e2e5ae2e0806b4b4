#pragma once

#include <vector>

#include "ybase/text/YString.h"

// The If request header of WebDAV (RFC 4918, section 10.4): lists of
// conditions, each list optionally tagged with the resource it is about.
//
//   If: (<urn:uuid:...> ["etag"]) (Not <DAV:no-lock>)
//   If: <http://host/path> (<urn:uuid:...>)
//
// The header holds when any list holds; a list holds when every condition in
// it does. A state token holds when it names a lock that covers the
// resource; an entity tag when it equals the resource's current one.
class IfHeader {
public:
    struct Condition {
        bool negated = false;
        bool isToken = true;  // a state token, else an entity tag
        YString value;        // the token without <>, the tag with its quotes
    };
    struct List {
        YString resource;  // the tagged URL, "" for the request's own resource
        std::vector<Condition> conditions;
    };

    // What the evaluation asks about a resource ("" is the request's own).
    class Resolver {
    public:
        virtual ~Resolver() = default;
        virtual bool hasLockToken(const YString& resource, const YString& token) = 0;
        // The current entity tag with quotes ("" when the resource is missing).
        virtual YString entityTag(const YString& resource) = 0;
    };

    // False when the text is no valid If header.
    bool parse(const char* text);
    bool isEmpty() const { return lists.empty(); }
    const std::vector<List>& getLists() const { return lists; }
    // Every state token named anywhere in the header (the tokens submitted).
    std::vector<YString> getTokens() const;
    bool evaluate(Resolver& resolver) const;

private:
    std::vector<List> lists;
};
