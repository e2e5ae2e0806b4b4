/*
 * Parses a WebDAV If header into lists of conditions and decides whether they hold for the current
 * state. parse fills lists, which getTokens and evaluate then read. The state itself, lock tokens
 * and entity tags, comes from the Resolver passed to evaluate.
 */
#include "server/webdav/IfHeader.h"

#include <cstring>

#include <strings.h>

namespace {

void skipSpace(const char*& p)
{
    while (*p == ' ' || *p == '\t') ++p;
}

// Reads up to the closing character (not included in out); false when missing.
bool readUntil(const char*& p, char close, YString& out)
{
    const char* end = std::strchr(p, close);
    if (end == nullptr || end == p) return false;
    out = YString(p, static_cast<unsigned long>(end - p));
    p = end + 1;
    return true;
}

// Entity tags compare without a weak marker.
const char* withoutWeak(const char* tag) { return strncmp(tag, "W/", 2) == 0 ? tag + 2 : tag; }

}  // namespace

// The resource tag stays in force until the next one: in <r1> (<t1>) (["e1"]) <r2> (<t2>) the
// first two lists belong to r1, the third to r2. Untagged lists have an empty resource. Empty text
// gives false, and after a failure lists may still hold what was read before it.
bool IfHeader::parse(const char* text)
{
    lists.clear();
    const char* p = text;
    YString resource;
    bool tagged = false;
    bool first = true;
    for (;;) {
        skipSpace(p);
        if (*p == 0) break;
        if (*p == '<') {
            // A resource tag; either every list is tagged or none is.
            if (!first && !tagged) return false;
            ++p;
            if (!readUntil(p, '>', resource)) return false;
            tagged = true;
            skipSpace(p);
            if (*p != '(') return false;
        }
        if (*p != '(') return false;
        if (first) first = false;
        ++p;
        List list;
        list.resource = resource;
        for (;;) {
            skipSpace(p);
            if (*p == ')') {
                ++p;
                break;
            }
            Condition condition;
            // Matched in any letter case, and at most once per condition: a second Not meets
            // neither '<' nor '[' and fails the parse.
            if (strncasecmp(p, "Not", 3) == 0) {
                condition.negated = true;
                p += 3;
                skipSpace(p);
            }
            if (*p == '<') {
                ++p;
                if (!readUntil(p, '>', condition.value)) return false;
            } else if (*p == '[') {
                ++p;
                condition.isToken = false;
                if (!readUntil(p, ']', condition.value)) return false;
            } else {
                return false;
            }
            list.conditions.push_back(condition);
        }
        if (list.conditions.empty()) return false;
        lists.push_back(list);
    }
    return !lists.empty();
}

// Tokens come in header order, with duplicates and those under Not included.
std::vector<YString> IfHeader::getTokens() const
{
    std::vector<YString> tokens;
    for (const List& list : lists) {
        for (const Condition& condition : list.conditions) {
            if (condition.isToken) tokens.push_back(condition.value);
        }
    }
    return tokens;
}

// One list that holds is enough, but within a list every condition must hold.
bool IfHeader::evaluate(Resolver& resolver) const
{
    if (lists.empty()) return true;
    for (const List& list : lists) {
        bool holds = true;
        for (const Condition& condition : list.conditions) {
            bool match;
            if (condition.isToken) {
                match = resolver.hasLockToken(list.resource, condition.value);
            } else {
                YString current = resolver.entityTag(list.resource);
                // A resource without an entity tag matches none, so a negated tag condition holds
                // for it. W/"5" and "5" count as equal.
                match = current.length() > 0 && std::strcmp(withoutWeak(current), withoutWeak(condition.value)) == 0;
            }
            // Fails a plain condition that did not match and a negated one that did.
            if (match == condition.negated) {
                holds = false;
                break;
            }
        }
        if (holds) return true;
    }
    return false;
}
