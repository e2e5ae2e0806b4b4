/*
 * Walks the rewrite records of one .htaccess file in order and changes or answers the request.
 * run() drives the pass: a group of conditions decides whether the next rule is tried, the rule's
 * pattern is matched against the path below the base, and its substitution becomes a redirect or a
 * new URI that later rules then see. Templates of conditions and rules both go through expand(),
 * which asks variable() for %{NAME} values. The object keeps the groups and subject of the last
 * regular-expression condition between these steps, so it must not serve two passes at once.
 */
#include "server/access/RewriteEngine.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "server/access/ModRewrite.h"
#include "server/access/RewriteEnvironment.h"
#include "server/http/HTTPRequest.h"
#include "server/http/HTTPResponse.h"
#include "ybase/except/YException.h"
#include "ybase/system/YSystem.h"
#include "ybase/text/YFormattedString.h"
#include "ybase/time/YDate.h"

#include "server/runtime/Product.h"

namespace {

const char* const SERVER_SOFTWARE = Product::SHORT;
const char HEX[] = "0123456789ABCDEF";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool isUnreserved(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(static_cast<char>(c)) || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '_' || c == '~';
}

void appendPercent(YString& out, unsigned char c)
{
    out.append('%');
    // The byte is unsigned, so both indexes stay within 0..15: a blank (0x20) gives "%20" and 0xE9
    // gives "%E9".
    out.append(HEX[c >> 4]);
    out.append(HEX[c & 15]);
}

bool startsWithIgnoringCase(const char* text, const char* prefix)
{
    // The comparison stops at the prefix's length or at the first difference, so a text shorter
    // than the prefix fails at its terminator.
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

// Numbers are written without padding: minute 7 becomes "7", not "07", which matters to a
// condition that compares it as a string or by pattern.
YString decimal(long long value) { return YString(YFormattedString("%lld", value)); }

YString ruleError(const SRewriteChache& entry, const SRewrite& record, const char* text)
{
    return YString(YFormattedString("%s (Line %u): RewriteRule error. %s", static_cast<const char*>(entry.path),
                                    record.line, text));
}

// The request's query string, percent-decoded once per condition group. A
// query that is not valid percent-encoding is used as it stands.
const YString& decodedQuery(HTTPRequest& request)
{
    // An empty decodedQuery stands for "not decoded yet"; run() empties it at the start of each
    // condition group.
    if (request.decodedQuery.length() == 0 && request.queryString.length() > 0) {
        try {
            HTTPRequest::percentDecode(request.queryString, request.queryString.length(), request.decodedQuery,
                                       false);
        } catch (const YException&) {
            // Replaces whatever the decoder may have written before it threw.
            request.decodedQuery = request.queryString;
        }
    }
    return request.decodedQuery;
}

// Appends a group value, URL-escaped under B.
void appendGroup(YString& out, const YString& value, uint32_t flags)
{
    if ((flags & SRewrite::FLAG_ESCAPE_BACKREFS) != 0) {
        RewriteEngine::escapeBackReference(value, (flags & SRewrite::FLAG_BACKREF_NO_PLUS) != 0, out);
    } else {
        out.append(value);
    }
}

const char* httpHeaderOf(const YString& name)
{
    // Header names are listed in upper case, the form the "HTTP:" branch of variable() also
    // converts to before its lookup. The null result for any other name lets variable() go on to
    // its remaining cases.
    static const struct {
        const char* variable;
        const char* header;
    } HEADERS[] = {{"HTTP_HOST", "HOST"},
                   {"HTTP_USER_AGENT", "USER-AGENT"},
                   {"HTTP_FORWARDED", "FORWARDED"},
                   {"HTTP_ACCEPT", "ACCEPT"},
                   {"HTTP_COOKIE", "COOKIE"},
                   {"HTTP_REFERER", "REFERER"},
                   {"HTTP_PROXY_CONNECTION", "PROXY-CONNECTION"}};
    for (const auto& entry : HEADERS) {
        if (name.equals(entry.variable)) return entry.header;
    }
    return nullptr;
}

YString timeVariable(const YString& name)
{
    // The clock is read anew for each reference, so %{TIME_HOUR} and %{TIME_MIN} in one template
    // come from two readings and can straddle a change of hour.
    YDate now;
    if (name.equals("TIME")) return decimal(static_cast<long long>(now.getTime()));
    if (name.equals("TIME_YEAR")) return decimal(now.getYear());
    if (name.equals("TIME_MON")) return decimal(now.getMonth());
    if (name.equals("TIME_DAY")) return decimal(now.getDay());
    if (name.equals("TIME_HOUR")) return decimal(now.getHour());
    if (name.equals("TIME_MIN")) return decimal(now.getMinute());
    if (name.equals("TIME_SEC")) return decimal(now.getSecond());
    if (name.equals("TIME_WDAY")) return decimal(now.getWeekday());
    return YString();
}

// Reads the leading number only: "12abc" gives 12, while text without a number and the empty
// string give 0, so -eq treats those as equal to 0.
long long numberOf(const char* text) { return std::strtoll(text, nullptr, 10); }

}  // namespace

// ---------------------------------------------------------------- escaping

void RewriteEngine::escapeBackReference(const YString& text, bool noPlus, YString& out)
{
    const unsigned char* bytes = text.getBuf();
    for (unsigned long i = 0; i < text.length(); ++i) {
        unsigned char c = bytes[i];
        if (isUnreserved(c)) out.append(c);
        else if (c == ' ' && !noPlus) out.append('+');
        else appendPercent(out, c);
    }
}

YString RewriteEngine::escapeLocation(const YString& location)
{
    YString out(location.length() + 16);
    const unsigned char* bytes = location.getBuf();
    unsigned long length = location.length();
    bool inQuery = false;
    for (unsigned long i = 0; i < length; ++i) {
        unsigned char c = bytes[i];
        if (isUnreserved(c)) {
            // A '%' kept by the next branch needs no lookahead state, because its two hex digits
            // come through here on the following rounds.
            out.append(c);
        } else if (c == '%' && i + 2 < length + 0 && isHex(static_cast<char>(bytes[i + 1])) &&
                   isHex(static_cast<char>(bytes[i + 2]))) {
            out.append(c);
        } else if (c == '?' && !inQuery) {
            // Only the first '?' separates path and query; a later one is data and becomes %3F.
            // '&' and '=' stay literal only after it, so "a=b?c=d" becomes "a%3Db?c=d".
            inQuery = true;
            out.append(c);
        } else if (inQuery && (c == '&' || c == '=')) {
            out.append(c);
        } else {
            // A '%' without two hex digits behind it ends up here too: "100%" becomes "100%25",
            // while "a%20b" is left alone and not escaped twice.
            appendPercent(out, c);
        }
    }
    return out;
}

unsigned RewriteEngine::redirectStatus(const YString& value)
{
    if (value.equals("permanent")) return 301;
    if (value.equals("temp")) return 302;
    if (value.equals("seeother")) return 303;
    if (value.equals("gone")) return 410;
    // Up to three digits are taken as the status, so "308" gives 308. An empty value, "3080" and
    // "30x" all fall to 302.
    if (value.length() > 0 && value.length() <= 3) {
        bool digits = true;
        for (unsigned long i = 0; i < value.length(); ++i) digits = digits && isDigit(value[i]);
        if (digits) return static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    }
    return 302;
}

// ---------------------------------------------------------------- expansion

YString RewriteEngine::variable(const YString& name, HTTPRequest& request, ModRewrite* owner, uint32_t flags)
{
    if (name.startsWith("HTTP:")) {
        YString header;
        name.substring(5, header);
        // Header lookups use upper-case names, so %{HTTP:Authorization} asks for "AUTHORIZATION".
        header.toUpperCase();
        return YString(request.getHeader(header));
    }
    if (name.startsWith("ENV:")) {
        YString key, value;
        name.substring(4, key);
        // The order of lookup is the owner's request variables, then the process-wide table, then
        // the process environment. A name beginning with "HTTP_" skips the shared table, since a
        // value there may have been set by another request.
        const YString* own = owner != nullptr ? owner->getRequestEnvironment().get(key) : nullptr;
        if (own != nullptr) {
            value = *own;
        } else if (RewriteEnvironment::isRequestScoped(key) || !RewriteEnvironment::get(key, value)) {
            const char* inherited = std::getenv(key);
            if (inherited != nullptr) value = inherited;
        }
        if ((flags & SRewrite::FLAG_ESCAPE_BACKREFS) == 0) return value;
        YString escaped;
        escapeBackReference(value, (flags & SRewrite::FLAG_BACKREF_NO_PLUS) != 0, escaped);
        return escaped;
    }
    if (const char* header = httpHeaderOf(name)) return YString(request.getHeader(header));
    if (name.equals("REQUEST_FILENAME")) return request.filePath;
    // Conditions pass flags of 0 and therefore test the decoded query; a rule that carries flags
    // inserts the query as it was sent, so its encoding survives into the new URI.
    if (name.equals("QUERY_STRING")) return flags == 0 ? decodedQuery(request) : request.queryString;
    if (name.equals("REQUEST_URI")) return request.scriptName;
    if (name.equals("THE_REQUEST")) {
        // Reading a line moves the request's line cursor, so it is rewound first to get the
        // request line and again afterwards to leave the cursor at the start.
        request.lines.reset();
        YString first = request.lines.hasMoreElements() ? YString(request.lines.nextValue()) : YString();
        request.lines.reset();
        return first;
    }
    if (name.equals("PATH_INFO")) return request.pathInfo;
    if (name.equals("REQUEST_METHOD")) return request.method;
    if (name.equals("REQUEST_SCHEME")) return YString(request.isSSL ? "https" : "http");
    if (name.equals("HTTPS")) return YString(request.isSSL ? "on" : "off");
    if (name.equals("DOCUMENT_ROOT")) return request.documentRoot;
    if (name.equals("SERVER_ADDR")) return request.serverAddr;
    if (name.equals("SERVER_PORT")) return request.serverPort;
    if (name.equals("SERVER_NAME")) return request.serverName;
    if (name.equals("SERVER_PROTOCOL")) return request.protocol;
    if (name.equals("SERVER_SOFTWARE")) {
        YString escaped;
        // Escaped whether or not the B flag is given; the flags only choose between '+' and "%20"
        // for a blank.
        escapeBackReference(SERVER_SOFTWARE, (flags & SRewrite::FLAG_BACKREF_NO_PLUS) != 0, escaped);
        return escaped;
    }
    // No name lookup is done: REMOTE_HOST yields the address as well.
    if (name.equals("REMOTE_ADDR") || name.equals("REMOTE_HOST") || name.equals("CONN_REMOTE_ADDR")) {
        return request.remoteAddr;
    }
    if (name.equals("REMOTE_PORT")) return request.remotePort;
    if (name.startsWith("TIME")) return timeVariable(name);
    if (name.equals("IS_SUBREQ") || name.equals("IPV6")) return YString("false");
    if (name.equals("API_VERSION")) return YString("2.0");
    return YString();
}

YString RewriteEngine::expand(const char* text, HTTPRequest& request, ModRewrite* owner,
                              const RegularExpression::Groups* ruleGroups, const YString& ruleSubject,
                              const RegularExpression::Groups* conditionGroups, const YString& conditionSubject,
                              uint32_t flags)
{
    YString out(std::strlen(text) + 32);
    const char* p = text;
    while (*p != 0) {
        char c = *p;
        // Looking at p[1] is always in bounds, as *p is not the terminator. Other backslash pairs
        // are left as they are for the last branch to copy.
        if (c == '\\' && (p[1] == '$' || p[1] == '%')) {
            out.append(p[1]);
            p += 2;
            continue;
        }
        if (c == '%' && p[1] == '{') {
            // The name runs to the first '}', so references do not nest. Without a closing brace
            // the '%' is copied as plain text.
            const char* close = std::strchr(p + 2, '}');
            if (close != nullptr) {
                YString name(p + 2, static_cast<unsigned long>(close - p - 2));
                out.append(variable(name, request, owner, flags));
                p = close + 1;
                continue;
            }
        }
        // Without rule groups a '$' is ordinary text, so "$1" stays "$1" in a condition or under a
        // negated rule. A '%' reference without condition groups is dropped instead.
        bool ruleReference = c == '$' && ruleGroups != nullptr;
        if ((ruleReference || c == '%') && isDigit(p[1])) {
            const char* digits = p + 1;
            const char* end = digits;
            while (isDigit(*end)) ++end;
            // Exactly one digit from 1 to 9 makes a reference; "$0" and "$12" are copied unchanged
            // by the lines below. Inserted values go straight to the output and are not scanned
            // again, so a '$' or '%{' from the request is never expanded.
            if (end - digits == 1 && *digits != '0') {
                int number = *digits - '0';
                if (ruleReference) appendGroup(out, ruleGroups->get(ruleSubject, number), flags);
                else if (conditionGroups != nullptr)
                    appendGroup(out, conditionGroups->get(conditionSubject, number), flags);
                p = end;
                continue;
            }
            out.append(YString(p, static_cast<unsigned long>(end - p)));
            p = end;
            continue;
        }
        out.append(c);
        ++p;
    }
    return out;
}

// ---------------------------------------------------------------- conditions

bool RewriteEngine::testCondition(SRewrite& record, HTTPRequest& request, SRewriteChache& entry, ModRewrite& owner)
{
    // Expanded before the stored groups change, so %1 in a test string still means the previous
    // matching condition. Rule groups are not passed, hence "$1" is literal here.
    YString text = expand(record.tokens[1], request, &owner, nullptr, YString(), &conditionGroups, conditionSubject, 0);
    const YString& op = record.op;
    if (op.equals("-f") || op.equals("-F")) return YSystem::existsFile(text, false);
    if (op.equals("-d")) return YSystem::existsFile(text, true);

    YString operand;
    record.tokens[2].substring(record.operandOffset, operand);
    if (operand.equals("\"\"")) operand.clear();
    bool nocase = (record.flags & SRewrite::FLAG_NOCASE) != 0;
    // Symbol operators compare as strings, dash operators as numbers: "10" < "9" holds as text,
    // while "10" -lt "9" does not. An unknown symbol falls through to the numeric block and is
    // thrown there.
    if (op.length() > 0 && op[0] != '-') {
        int order = nocase ? strcasecmp(text, operand) : std::strcmp(text, operand);
        if (op.equals("=")) return order == 0;
        if (op.equals("<")) return order < 0;
        if (op.equals("<=")) return order <= 0;
        if (op.equals(">")) return order > 0;
        if (op.equals(">=")) return order >= 0;
    }
    if (op.length() > 0) {
        long long left = numberOf(text), right = numberOf(operand);
        if (op.equals("-eq")) return left == right;
        if (op.equals("-ne")) return left != right;
        if (op.equals("-lt")) return left < right;
        if (op.equals("-le")) return left <= right;
        if (op.equals("-gt")) return left > right;
        if (op.equals("-ge")) return left >= right;
        throw YException(YFormattedString("%s (Line %u): RewriteCond error. %s is not supported.",
                                          static_cast<const char*>(entry.path), record.line,
                                          static_cast<const char*>(op)));
    }
    // From here on the condition is a regular expression. The stored groups are cleared first, so
    // after a failed match %1..%9 are empty, also when negation makes that failure count as
    // success. File tests and comparisons return earlier and leave the groups alone.
    conditionGroups.clear();
    RegularExpression::Groups groups;
    if (!record.pattern->match(text, &groups)) return false;
    conditionGroups = groups;
    // The groups are offsets into this text, so both must be replaced together.
    conditionSubject = text;
    return true;
}

// ---------------------------------------------------------------- rules

void RewriteEngine::setEnvironment(SRewrite& record, HTTPRequest& request, ModRewrite& owner,
                                   const RegularExpression::Groups* ruleGroups, const YString& ruleSubject)
{
    for (const YString& assignment : record.envValues) {
        // The value is expanded, so that E=HTTP_AUTHORIZATION:%{HTTP:Authorization}
        // carries the header's value; the name stays as written, so requests
        // cannot add names to the process-wide table.
        YString name, text;
        if (!assignment.split(":", name, text, false)) name = assignment;
        // The B flag is masked out, so a variable holds the plain text; escaping happens when the
        // value is inserted by a rule that has B.
        YString value = expand(text, request, &owner, ruleGroups, ruleSubject, &conditionGroups, conditionSubject,
                               record.flags & ~SRewrite::FLAG_ESCAPE_BACKREFS);
        // "!NAME" stores an empty value under NAME rather than removing the entry. It still hides
        // an inherited process variable of that name, because the lookup in variable() stops at an
        // entry found with the owner.
        if (name.startsWith('!')) {
            YString rest;
            name.substring(1, rest);
            name = rest;
            value.clear();
        }
        if (name.length() == 0) continue;
        // Written to both places: the shared table serves later requests, the owner's table serves
        // this one. For an "HTTP_" name only the owner's entry is read back by variable().
        RewriteEnvironment::set(name, value);
        owner.getRequestEnvironment().put(name, value);
    }
}

int RewriteEngine::run(SRewriteChache& entry, HTTPRequest& request, ModRewrite& owner,
                       const YString& hostDocumentRoot, AccessDecision& answer)
{
    auto& list = entry.rewriteList;
    // Off at the start of each pass, so conditions, rules and bases before a "RewriteEngine on"
    // line have no effect.
    bool engineOn = false;
    bool baseIsRoot = false;
    // A condition group fails when a condition without OR fails; an OR run
    // that holds skips its remaining conditions (the one ending the run too).
    bool groupFailed = false;
    bool orSatisfied = false;
    bool chainSkip = false;
    long skipCounter = 0;
    unsigned restarts = 0;
    unsigned long restartPoint = 0;
    bool rewritten = false;
    int previousKind = 0;
    conditionGroups.clear();
    conditionSubject.clear();

    unsigned long i = 0;
    while (i < list.size()) {
        SRewrite& record = *list[i];
        int previous = previousKind;
        previousKind = record.kind;
        ++i;
        switch (record.kind) {
        case SRewrite::REWRITE_ENGINE:
            engineOn = strcasecmp(record.tokens[1], "on") == 0;
            continue;
        case SRewrite::REWRITE_BASE:
            if (!engineOn) continue;
            entry.base = record.tokens[1];
            baseIsRoot = entry.base.equals("/");
            continue;
        case SRewrite::REWRITE_COND: {
            if (!engineOn) continue;
            // A condition whose predecessor is any other kind of record opens a new group. The
            // decoded query is dropped here because a rule may have rewritten the URI since the
            // last group.
            if (previous != SRewrite::REWRITE_COND) {
                request.decodedQuery.clear();
                groupFailed = false;
                orSatisfied = false;
            }
            if (groupFailed) continue;
            bool isOr = (record.flags & SRewrite::FLAG_OR) != 0;
            // With "A [OR]", "B", "C": if A holds, B is skipped and ends the run, then C is
            // tested. If A fails, B alone decides the run.
            if (orSatisfied) {
                if (!isOr) orSatisfied = false;
                continue;
            }
            bool holds = testCondition(record, request, entry, owner) != record.negated;
            if (isOr) orSatisfied = holds;
            else if (!holds) groupFailed = true;
            continue;
        }
        case SRewrite::REWRITE_RULE:
            break;
        default:
            continue;
        }
        if (!engineOn) continue;
        // Remembers the index of the first rule in a run of consecutive rules (i has already moved
        // on), which is where [N] jumps back to.
        if (previous != SRewrite::REWRITE_RULE) restartPoint = i - 1;
        bool conditionsHold = !groupFailed;
        // The group's result belongs to this rule alone. It is cleared before any of the skips
        // below, or a passed-over rule would hand its failed conditions to the next one.
        groupFailed = false;
        orSatisfied = false;
        bool chained = (record.flags & SRewrite::FLAG_CHAIN) != 0;
        if (chainSkip) {
            // The whole rest of a failed chain is passed over, its last rule too.
            if (!chained) chainSkip = false;
            continue;
        }
        if (skipCounter > 0) {
            --skipCounter;
            continue;
        }
        if (!conditionsHold) {
            // Only a rule with the C flag takes its followers down with it; a rule without it
            // fails alone.
            chainSkip = chained;
            continue;
        }

        const YString& base = entry.base;
        unsigned long baseLength = base.length();
        RegularExpression::Groups ruleGroups;
        YString ruleSubject;
        bool matched = false;
        // With base "/blog/" the path "/blog/a/b" is matched as "a/b". A path outside the base
        // leaves matched false, so even a negated rule does not apply there.
        if (baseLength == 1 || request.scriptName.startsWith(base)) {
            request.scriptName.substring(baseLength, ruleSubject);
            matched = record.pattern->match(ruleSubject, &ruleGroups) != record.negated;
        }
        if (!matched) {
            chainSkip = chained;
            continue;
        }
        // A negated rule applies because its pattern did not match, so it has no groups to refer
        // to.
        const RegularExpression::Groups* groups = record.negated ? nullptr : &ruleGroups;
        uint32_t flags = record.flags;
        bool keepPath = record.tokens[2].equals("-");
        YString substitution = keepPath ? request.scriptName
                                        : expand(record.tokens[2], request, &owner, groups, ruleSubject,
                                                 &conditionGroups, conditionSubject, flags);
        // With the request query "a=1", "index.php" becomes "index.php?a=1". "index.php?p=2" keeps
        // just its own query, or becomes "index.php?p=2&a=1" under QSAPPEND.
        if ((flags & SRewrite::FLAG_QSDISCARD) == 0 && request.queryString.length() > 0) {
            if (substitution.indexOf("?") < 0) {
                substitution.append("?");
                substitution.append(request.queryString);
            } else if ((flags & SRewrite::FLAG_QSAPPEND) != 0) {
                substitution.append("&");
                substitution.append(request.queryString);
            }
        }
        bool absolute = startsWithIgnoringCase(substitution, "http://") || startsWithIgnoringCase(substitution, "https://");
        // A substitution that already starts with the base (WordPress in a
        // folder: "RewriteBase /blog/" and "/blog/index.php") gets it once.
        bool prefixBase = !baseIsRoot && !substitution.startsWith(base);

        if ((flags & SRewrite::FLAG_REDIRECT) != 0) {
            unsigned status = redirectStatus(record.redirectValue);
            if (!absolute && !substitution.startsWith('/') && prefixBase) substitution = base + substitution;
            YString location = (flags & SRewrite::FLAG_NOESCAPE) != 0 ? substitution : escapeLocation(substitution);
            // A status outside 300..399, such as R=404, is answered with the request's own path in
            // place of the location.
            answer = AccessDecision::redirect(status >= 300 && status <= 399 ? static_cast<const char*>(location)
                                                                             : static_cast<const char*>(request.scriptName),
                                              status);
            return ModRewrite::ANSWERED;
        }
        if ((flags & SRewrite::FLAG_FORBIDDEN) != 0) {
            answer = AccessDecision::answer(HTTPStatus::FORBIDDEN, request.scriptName);
            return ModRewrite::ANSWERED;
        }
        if ((flags & SRewrite::FLAG_GONE) != 0) {
            answer = AccessDecision::answer(HTTPStatus::GONE, request.scriptName);
            return ModRewrite::ANSWERED;
        }
        // An absolute URL cannot be served as an internal rewrite, so it becomes a 302 even
        // without the R flag. This comes after the forbidden and gone checks, which take
        // precedence.
        if (absolute) {
            YString location = (flags & SRewrite::FLAG_NOESCAPE) != 0 ? substitution : escapeLocation(substitution);
            answer = AccessDecision::redirect(location, 302);
            return ModRewrite::ANSWERED;
        }

        if ((flags & SRewrite::FLAG_TYPE) != 0) request.mimeType = record.typeValue;
        if ((flags & SRewrite::FLAG_ENV) != 0) setEnvironment(record, request, owner, groups, ruleSubject);
        if ((flags & SRewrite::FLAG_COOKIE) != 0) throw YException(ruleError(entry, record, "cookie/CO flag is not supported."));
        if ((flags & SRewrite::FLAG_HANDLER) != 0) throw YException(ruleError(entry, record, "Handler/H flag is not supported."));
        // "-" keeps the request as it is (path info and query included).
        if (!keepPath) {
            YString target = prefixBase ? base + substitution : substitution;
            // Checked before setURI(), so an overlong target never reaches the request.
            if (target.length() > MAX_REWRITTEN_URI) throw YException(ruleError(entry, record, "Rewritten URI too long."));
            // Back to the host's root first, so that a root chosen for an earlier URI does not
            // carry over to the new one.
            request.documentRoot = hostDocumentRoot;
            int uriFlags = HTTPRequest::URI_VIRTUAL_DIRECTORIES;
            if ((flags & SRewrite::FLAG_QSLAST) != 0) uriFlags |= HTTPRequest::URI_LAST_QUERY;
            request.setURI(target, uriFlags);
            rewritten = true;
        }
        // Runs after setURI(), so the redirect directives see the rewritten path. If none answers,
        // the rule still ends the pass through the test for the last-rule flags.
        if ((flags & SRewrite::FLAG_PASSTHROUGH) != 0 && owner.redirectPass(request, request.scriptName, answer)) {
            return ModRewrite::ANSWERED;
        }
        // A "-" rule with END reports a rewrite only if an earlier rule of this pass made one.
        if ((flags & SRewrite::FLAG_END) != 0) return rewritten ? ModRewrite::REWRITTEN_END : ModRewrite::NOTHING;
        if ((flags & (SRewrite::FLAG_LAST | SRewrite::FLAG_PROXY | SRewrite::FLAG_PASSTHROUGH)) != 0) break;
        if ((flags & SRewrite::FLAG_SKIP) != 0) {
            long skip = std::strtol(record.skipValue, nullptr, 10);
            if (skip < 0) {
                throw YException(ruleError(entry, record,
                                           YFormattedString("Negative skip [S=%i] is not allowed.", static_cast<int>(skip))));
            }
            // S=2 passes over the next two rules. Conditions between them are still evaluated, but
            // their results are discarded with the skipped rules.
            skipCounter = skip;
        }
        if ((flags & SRewrite::FLAG_NEXT) != 0) {
            // The count covers the whole pass, not each rule, and is never reset.
            if (++restarts > MAX_RESTARTS) throw YException(ruleError(entry, record, "Infinite loop, check [N] flag."));
            i = restartPoint;
            // Makes the rule at the restart point look like the middle of a run, so restartPoint
            // stays where it is.
            previousKind = SRewrite::REWRITE_RULE;
        }
    }
    return rewritten ? ModRewrite::REWRITTEN : ModRewrite::NOTHING;
}
