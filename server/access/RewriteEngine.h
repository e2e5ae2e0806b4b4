#pragma once

#include <cstdint>

#include "server/access/RegularExpression.h"
#include "server/access/SRewriteChache.h"
#include "ybase/text/YString.h"

class HTTPRequest;
class AccessDecision;
class ModRewrite;

// The rewrite pass: runs the RewriteEngine, RewriteBase, RewriteCond and
// RewriteRule records of one cached file against the request. It tests
// conditions, matches rule patterns against the URL path below the rewrite
// base, builds substitutions (expand) and ends in an internal rewrite
// (HTTPRequest::setURI), a redirect or an error page. Evaluation errors are
// thrown as YException "<file> (Line <n>): RewriteRule error. ...".
class RewriteEngine {
public:
    static constexpr unsigned MAX_RESTARTS = 32000;
    // The longest URI a rule may rewrite to: twice what a request line may
    // hold. A rule that keeps growing the URI under [N] would otherwise copy
    // and match ever longer paths for all its restarts.
    static constexpr unsigned long MAX_REWRITTEN_URI = 8192;

    // Result codes as ModRewrite::Result. hostDocumentRoot is the selected
    // host's root, the document root of a rewritten URI outside the virtual
    // directories.
    int run(SRewriteChache& entry, HTTPRequest& request, ModRewrite& owner, const YString& hostDocumentRoot,
            AccessDecision& answer);

    // Copies the template with $1..$9 (rule groups, when given), %1..%9
    // (condition groups) and %{NAME} variables replaced; \$ and \% stand for
    // the characters themselves. Under the B flag back-references (and ENV
    // variables) are URL-escaped.
    static YString expand(const char* text, HTTPRequest& request, ModRewrite* owner,
                          const RegularExpression::Groups* ruleGroups, const YString& ruleSubject,
                          const RegularExpression::Groups* conditionGroups, const YString& conditionSubject,
                          uint32_t flags);

    // The value of one %{NAME} reference.
    static YString variable(const YString& name, HTTPRequest& request, ModRewrite* owner, uint32_t flags);

    // Back-reference escaping of the B flag: letters, digits and -./:_~ stay,
    // a blank becomes '+' (%20 with noPlus), every other byte %XX.
    static void escapeBackReference(const YString& text, bool noPlus, YString& out);
    // Escaping of a redirect location: as above, but an existing %XX stays, the
    // first '?' stays and '&' and '=' after it stay; a blank becomes %20.
    static YString escapeLocation(const YString& location);
    // An R= value: permanent 301, temp 302, seeother 303, gone 410, a decimal
    // number, anything else 302.
    static unsigned redirectStatus(const YString& value);

private:
    bool testCondition(SRewrite& record, HTTPRequest& request, SRewriteChache& entry, ModRewrite& owner);
    void setEnvironment(SRewrite& record, HTTPRequest& request, ModRewrite& owner,
                        const RegularExpression::Groups* ruleGroups, const YString& ruleSubject);

    RegularExpression::Groups conditionGroups;
    YString conditionSubject;
};
