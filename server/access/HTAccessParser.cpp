/*
 * Turns the lines of one .htaccess file into SRewrite records sorted by purpose: rewriting,
 * redirects, response headers and access rules. parse reads and numbers the lines; parseLine finds
 * the directive, has the line split into tokens, and lets a helper check them and fill in the
 * record, with patterns compiled right away. A record is appended to its list only after its
 * checks have passed, and an error leaves as a YException. Within each list the records keep the
 * order of the file. Files sections become start and end records in three of the lists, so that a
 * walk through one of these meets the section borders in place.
 */
#include "server/access/HTAccessParser.h"

#include <strings.h>

#include <cstring>

#include "server/access/HTAccessTokenizer.h"
#include "server/http/HTTPResponse.h"
#include "ybase/except/YException.h"
#include "ybase/io/YFile.h"
#include "ybase/text/YFormattedString.h"

namespace {

struct Directive {
    const char* name;
    int kind;
};

// Names are compared without regard to case. A directive without a row here gets kind 0 and its
// line is dropped without an error. A new one needs a row, and also a case in parseLine if it has
// to be checked or belongs in a list other than accessList.
const Directive DIRECTIVES[] = {
    {"REWRITEENGINE", SRewrite::REWRITE_ENGINE}, {"REWRITEBASE", SRewrite::REWRITE_BASE},
    {"REWRITECOND", SRewrite::REWRITE_COND},     {"REWRITERULE", SRewrite::REWRITE_RULE},
    {"REWRITEMAP", SRewrite::REWRITE_MAP},       {"REWRITEOPTIONS", SRewrite::REWRITE_OPTIONS},
    {"REDIRECT", SRewrite::REDIRECT},            {"REDIRECTMATCH", SRewrite::REDIRECT_MATCH},
    {"ERRORDOCUMENT", SRewrite::ERROR_DOCUMENT}, {"REQUIRE", SRewrite::REQUIRE},
    {"AUTHUSERFILE", SRewrite::AUTH_USER_FILE},  {"AUTHNAME", SRewrite::AUTH_NAME},
    {"AUTHTYPE", SRewrite::AUTH_TYPE},           {"HEADER", SRewrite::HEADER},
    {"ORDER", SRewrite::ORDER},                  {"ALLOW", SRewrite::ALLOW},
    {"DENY", SRewrite::DENY},
};

// Either spelling selects the row. A bit of 0 makes the flag known without changing the record.
struct FlagName {
    const char* shortName;
    const char* longName;
    uint32_t bit;
};

// parseFlags takes the first row whose short or long name matches, ignoring case, so a new name
// must not equal one in an earlier row.
const FlagName RULE_FLAGS[] = {
    {"L", "last", SRewrite::FLAG_LAST},
    {"R", "redirect", SRewrite::FLAG_REDIRECT},
    {"NC", "nocase", SRewrite::FLAG_NOCASE},
    {"QSA", "qsappend", SRewrite::FLAG_QSAPPEND},
    {"S", "skip", SRewrite::FLAG_SKIP},
    {"N", "next", SRewrite::FLAG_NEXT},
    {"T", "type", SRewrite::FLAG_TYPE},
    {"C", "chain", SRewrite::FLAG_CHAIN},
    {"CO", "cookie", SRewrite::FLAG_COOKIE},
    {"DPI", "discardpath", SRewrite::FLAG_DISCARDPATH},
    {"END", "END", SRewrite::FLAG_END},
    {"E", "ENV", SRewrite::FLAG_ENV},
    {"F", "forbidden", SRewrite::FLAG_FORBIDDEN},
    {"G", "gone", SRewrite::FLAG_GONE},
    {"H", "Handler", SRewrite::FLAG_HANDLER},
    {"NE", "noescape", SRewrite::FLAG_NOESCAPE},
    {"NS", "nosubreq", SRewrite::FLAG_NOSUBREQ},
    {"P", "proxy", SRewrite::FLAG_PROXY},
    {"PT", "passthrough", SRewrite::FLAG_PASSTHROUGH},
    {"QSD", "qsdiscard", SRewrite::FLAG_QSDISCARD},
    {"QSL", "qslast", SRewrite::FLAG_QSLAST},
    {"B", "B", SRewrite::FLAG_ESCAPE_BACKREFS},
    {"BNP", "backrefnoplus", SRewrite::FLAG_BACKREF_NO_PLUS},
    // Flags of the rule language that change nothing here.
    {"BCTLS", "BCTLS", 0},
    {"BNE", "BNE", 0},
    {"UnsafeAllow3F", "UnsafeAllow3F", 0},
    {"UnsafePrefixStat", "UnsafePrefixStat", 0},
    {"UNC", "UNC", 0},
};

// Conditions have their own table, so a rule flag such as L on a RewriteCond is unknown and makes
// the line fail.
const FlagName CONDITION_FLAGS[] = {
    {"NC", "nocase", SRewrite::FLAG_NOCASE},
    {"OR", "ornext", SRewrite::FLAG_OR},
    {"NV", "novary", 0},
};

// Never returns, so callers need no return of their own after a failed check. The reason is passed
// without its full stop, which the format adds.
[[noreturn]] void fail(const char* path, unsigned line, const char* directive, const char* reason)
{
    throw YException(YFormattedString("%s (Line %u): %s error. %s.", path, line, directive, reason));
}

bool startsWithIgnoringCase(const YString& text, const char* prefix)
{
    return strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

int directiveKind(const YString& name)
{
    for (const Directive& directive : DIRECTIVES) {
        if (strcasecmp(name, directive.name) == 0) return directive.kind;
    }
    return 0;
}

// The first blank-separated word of a line, for choosing the field limit.
YString firstWord(const YString& line)
{
    // Only a blank ends the word, just as in the tokenizer, where a tab is an ordinary character.
    long blank = line.indexOf(" ");
    if (blank < 0) return line;
    YString word;
    line.substring(0, static_cast<unsigned long>(blank), word);
    return word;
}

// The format must take path, line, directive and the error text in exactly this order. The result
// is a shared pointer so that the record copies made by addToAll can use the same compiled
// expression.
std::shared_ptr<RegularExpression> compileOrFail(const char* pattern, bool caseless, const char* path,
                                                 unsigned line, const char* directive, const char* format)
{
    auto expression = std::make_shared<RegularExpression>();
    YString error;
    if (!expression->compile(pattern, caseless, error)) {
        throw YException(YFormattedString(format, path, line, directive, static_cast<const char*>(error)));
    }
    return expression;
}

const char* const REGEX_ERROR = "%s (Line %u): %s error. %s.";

// Each backslash makes the next character literal and is removed.
YString resolveBackslashes(const YString& text)
{
    YString out(text.length());
    const char* p = text;
    for (unsigned long i = 0; i < text.length(); ++i) {
        // A backslash at the very end has nothing to protect and stays in the text.
        if (p[i] == '\\' && i + 1 < text.length()) ++i;
        out.append(p[i]);
    }
    return out;
}

// Accepts digits only, so a sign, a blank or an empty text gives false, and so does zero, even as
// "000". A number too large for long still counts as positive, because strtol then returns
// LONG_MAX.
bool isPositiveNumber(const YString& text)
{
    if (text.length() == 0) return false;
    for (unsigned long i = 0; i < text.length(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return std::strtol(text, nullptr, 10) > 0;
}

// A <Files> name with the wildcards '*', '?' and [...] as an anchored regex.
YString wildcardToRegex(const YString& name)
{
    // The anchors make the expression cover the whole name. For example *.php becomes
    // ^[^/]*\.php$, where the star cannot cross a slash and the dot is literal.
    YString regex("^");
    const char* p = name;
    for (unsigned long i = 0; i < name.length(); ++i) {
        char c = p[i];
        if (c == '*') regex.append("[^/]*");
        else if (c == '?') regex.append("[^/]");
        else if (c == '[' || c == ']') regex.append(c);
        else if (std::strchr("\\^$.|+(){}", c) != nullptr) {
            regex.append('\\');
            regex.append(c);
        } else {
            regex.append(c);
        }
    }
    regex.append("$");
    return regex;
}

// Puts a section border into the redirect, header and access lists; rewriteList gets none. The
// record in accessList is the main one, and the two copies point to it through blockLink. Moving
// the unique_ptr does not move the record itself, so these links hold as long as accessList keeps
// it. The copies must be made before the record is moved away.
void addToAll(SRewriteChache& entry, std::unique_ptr<SRewrite> record)
{
    auto redirectCopy = std::make_unique<SRewrite>(*record);
    auto headerCopy = std::make_unique<SRewrite>(*record);
    redirectCopy->blockLink = record.get();
    headerCopy->blockLink = record.get();
    entry.redirectList.push_back(std::move(redirectCopy));
    entry.headerList.push_back(std::move(headerCopy));
    entry.accessList.push_back(std::move(record));
}

// "<FilesMatch regex>", "<Files name>", "<Files ~ regex>".
void parseBlockStart(const YString& line, unsigned lineNumber, const char* path, SRewriteChache& entry)
{
    auto record = std::make_unique<SRewrite>();
    record->kind = SRewrite::FILES_BLOCK;
    record->line = lineNumber;
    record->tokenCount = HTAccessTokenizer::tokenize(line, HTAccessTokenizer::DEFAULT_FIELDS, record->tokens);
    bool filesMatch = startsWithIgnoringCase(line, "<FilesMatch");
    const char* directive = filesMatch ? "FilesMatch" : "Files";
    int patternToken = 1;
    bool isRegex = filesMatch;
    // After a tilde the pattern is one token further on and is a regex already. The tokenizer
    // drops the quotes around it, so "\.php$" followed by the closing bracket arrives as \.php$>
    // and only the bracket is left to cut off.
    if (!filesMatch && record->tokenCount > 2 && record->tokens[1] == "~") {
        patternToken = 2;
        isRegex = true;
    }
    YString pattern = record->tokenCount > patternToken ? record->tokens[patternToken] : YString();
    // The rest token of "<Files ~ "regex">" may hold the closing quote too.
    if (pattern.length() > 0 && pattern[pattern.length() - 1] == '>') pattern.truncate(pattern.length() - 1);
    if (pattern.length() > 1 && pattern[0] == '"' && pattern[pattern.length() - 1] == '"') {
        YString inner;
        pattern.substring(1, pattern.length() - 1, inner);
        pattern = inner;
    }
    // Only a plain Files name goes through the wildcard translation and so gets anchored; a regex
    // is compiled as written and may match a part of the name. An empty name becomes ^$.
    if (!isRegex) pattern = wildcardToRegex(pattern);
    record->pattern = compileOrFail(pattern, false, path, lineNumber, directive, REGEX_ERROR);
    addToAll(entry, std::move(record));
}

// Both closing forms give the same record, which does not tell which kind of section it ends.
void parseBlockEnd(unsigned lineNumber, SRewriteChache& entry)
{
    auto record = std::make_unique<SRewrite>();
    record->kind = SRewrite::FILES_BLOCK_END;
    record->line = lineNumber;
    addToAll(entry, std::move(record));
}

// Reads the optional fourth token into record.flags. It has to run before the pattern is compiled,
// because the NC flag decides whether the expression ignores case. An empty token passes as no
// flags; other text must start with a bracket.
void checkFlagsToken(SRewrite& record, const char* path, unsigned line, const char* directive, bool condition)
{
    if (record.tokenCount < 4) return;
    const YString& flags = record.tokens[3];
    if (flags.length() > 0 && !flags.startsWith('[')) fail(path, line, directive, "Invalid flags");
    YString unknown;
    if (!HTAccessParser::parseFlags(flags, record, condition, &unknown))
        fail(path, line, directive, YFormattedString("Unknown flag %s", static_cast<const char*>(unknown)));
}

void parseCondition(SRewrite& record, const char* path, unsigned line)
{
    // The tokens are the directive, the test string, the pattern and, optionally, the flags.
    if (record.tokenCount != 3 && record.tokenCount != 4) fail(path, line, "RewriteCond", "Invalid expression");
    checkFlagsToken(record, path, line, "RewriteCond", true);
    const YString& pattern = record.tokens[2];
    const char* p = pattern;
    unsigned long length = pattern.length();
    unsigned long pos = 0;
    if (p[0] == '!') {
        record.negated = true;
        pos = 1;
    }
    // A dash takes up to three characters as the operator: "-f" gives -f with nothing left over,
    // and "-eq5" gives -eq with 5 as the operand.
    if (p[pos] == '-') {
        unsigned long take = length - pos >= 3 ? 3 : length - pos;
        record.op = YString(p + pos, take);
        pos += take;
    } else if (p[pos] == '<' || p[pos] == '>') {
        record.op = YString(p + pos, (p[pos + 1] == '=') ? 2 : 1);
        pos += record.op.length();
    } else if (p[pos] == '=') {
        record.op = "=";
        ++pos;
    } else {
        // Whatever starts with no operator is a regex, compiled without the leading exclamation
        // mark. op is not set in this case.
        record.pattern = compileOrFail(p + pos, (record.flags & SRewrite::FLAG_NOCASE) != 0, path, line,
                                       "RewriteCond", REGEX_ERROR);
    }
    // Marks where the operand starts in tokens[2]. For "!>=10" negated is set, op is ">=" and the
    // offset is 3, which leaves 10.
    record.operandOffset = pos;
}

void parseRule(SRewrite& record, const char* path, unsigned line)
{
    if (record.tokenCount != 3 && record.tokenCount != 4) fail(path, line, "RewriteRule", "Invalid expression");
    checkFlagsToken(record, path, line, "RewriteRule", false);
    const char* p = record.tokens[1];
    // The exclamation mark is not part of the regex. The token keeps it, so operandOffset records
    // that the compiled text starts one character later.
    if (*p == '!') {
        record.negated = true;
        ++p;
        record.operandOffset = 1;
    }
    record.pattern = compileOrFail(p, (record.flags & SRewrite::FLAG_NOCASE) != 0, path, line, "RewriteRule",
                                   REGEX_ERROR);
}

void parseRedirectMatch(SRewrite& record, const char* path, unsigned line)
{
    if (record.tokenCount < 3) fail(path, line, "RedirectMatch", "Invalid expression");
    const YString& first = record.tokens[1];
    // The status is optional, so the place of the pattern has to be worked out. Four tokens always
    // include a status. With three, the first argument decides: in "gone ^/old$" it is a status
    // word and the pattern is token 2, while in "^/a /b" it is the pattern itself, token 1.
    bool statusGiven = record.tokenCount > 3 || first.equals("permanent") || first.equals("temp") ||
                       first.equals("seeother") || first.equals("gone") || isPositiveNumber(first);
    record.pattern = compileOrFail(record.tokens[statusGiven ? 2 : 1], false, path, line, "RedirectMatch",
                                   REGEX_ERROR);
}

// Walks the tokens with index: an optional condition, the action, the header name, the value. For
// "Header always set X-A b" the action is token 2, the name token 3 and the value token 4.
void parseHeader(SRewrite& record, const char* path, unsigned line)
{
    // Three tokens are enough for the action to exist at index 1 or 2; name and value are checked
    // further down, since not every action needs a value.
    if (record.tokenCount < 3) fail(path, line, "Header", "Too less arguments");
    int index = 1;
    if (record.tokens[1].equals("always")) {
        record.headerCondition = SRewrite::HEADER_ALWAYS;
        index = 2;
    } else if (record.tokens[1].equals("onsuccess")) {
        index = 2;
    }
    static const struct {
        const char* name;
        int action;
    } ACTIONS[] = {{"set", SRewrite::HEADER_SET},       {"setifempty", SRewrite::HEADER_SETIFEMPTY},
                   {"add", SRewrite::HEADER_ADD},       {"append", SRewrite::HEADER_APPEND},
                   {"merge", SRewrite::HEADER_MERGE},   {"unset", SRewrite::HEADER_UNSET},
                   {"echo", SRewrite::HEADER_ECHO}};
    const YString& action = record.tokens[index];
    for (const auto& known : ACTIONS) {
        if (action.equals(known.name)) record.headerAction = known.action;
    }
    // An unknown action is no error. The record still goes into headerList, with HEADER_NONE as
    // its action.
    if (record.headerAction == SRewrite::HEADER_NONE) return;
    ++index;
    if (index >= record.tokenCount) fail(path, line, "Header", "Header required");
    record.headerName = resolveBackslashes(record.tokens[index]);
    // The name may be written with its colon: "X-A:" is stored as "X-A".
    if (record.headerName.length() > 0 && record.headerName[record.headerName.length() - 1] == ':') {
        record.headerName.truncate(record.headerName.length() - 1);
    }
    ++index;
    switch (record.headerAction) {
    case SRewrite::HEADER_ECHO:
        // For echo the name is a regex over header names, which is why it is compiled ignoring
        // case and does not go through the header name check below.
        record.pattern = compileOrFail(record.headerName, true, path, line, "Header",
                                       "%s (Line %u): %s error.  %s.");
        return;
    case SRewrite::HEADER_UNSET:
        return;
    default:
        // A name no client can read would break the answer's head.
        if (!HTTPResponse::isHeaderName(record.headerName)) fail(path, line, "Header", "Invalid header name");
        if (index >= record.tokenCount) fail(path, line, "Header", "Value required");
        record.headerValue = resolveBackslashes(record.tokens[index]);
    }
}

}  // namespace

// Goes through the text once, taking a name and an optional value per round. "[R=301,L]" gives R
// with the value 301, then L without one. Each round consumes the separator it stopped at, so the
// loop always moves forward.
bool HTAccessParser::parseFlags(const YString& text, SRewrite& record, bool condition, YString* unknown)
{
    bool allKnown = true;
    const char* p = text;
    unsigned long length = text.length();
    // The opening bracket is optional here; checkFlagsToken is what insists on it.
    unsigned long i = p[0] == '[' ? 1 : 0;
    while (i < length && p[i] != ']') {
        unsigned long nameStart = i;
        while (i < length && p[i] != ',' && p[i] != '=' && p[i] != ']') ++i;
        YString name(p + nameStart, i - nameStart);
        name.trim(0);
        YString value;
        // Only a comma or the closing bracket ends a value, so a further equals sign stays in it:
        // "E=A:b=c" has the value "A:b=c".
        if (i < length && p[i] == '=') {
            unsigned long valueStart = ++i;
            while (i < length && p[i] != ',' && p[i] != ']') ++i;
            value = YString(p + valueStart, i - valueStart);
            value.trim(0);
        }
        if (i < length && p[i] == ',') ++i;

        const FlagName* table = condition ? CONDITION_FLAGS : RULE_FLAGS;
        unsigned count = condition ? sizeof CONDITION_FLAGS / sizeof CONDITION_FLAGS[0]
                                   : sizeof RULE_FLAGS / sizeof RULE_FLAGS[0];
        // An empty name, as between two commas, is accepted and sets nothing.
        bool known = name.length() == 0;
        for (unsigned f = 0; f < count; ++f) {
            if (strcasecmp(name, table[f].shortName) != 0 && strcasecmp(name, table[f].longName) != 0) continue;
            known = true;
            record.flags |= table[f].bit;
            // When a flag is repeated, the last value wins, except for E, whose values are all
            // kept in order.
            switch (table[f].bit) {
            case SRewrite::FLAG_REDIRECT: record.redirectValue = value; break;
            case SRewrite::FLAG_SKIP: record.skipValue = value; break;
            case SRewrite::FLAG_TYPE: record.typeValue = value; break;
            case SRewrite::FLAG_ENV: record.envValues.push_back(value); break;
            default: break;
            }
            break;
        }
        if (!known && allKnown) {
            allKnown = false;
            if (unknown != nullptr) *unknown = name;
        }
    }
    return allKnown;
}

void HTAccessParser::parse(YFile& file, const char* path, SRewriteChache& entry)
{
    YString line;
    unsigned lineNumber = 0;
    while (file.readln(line, true)) {
        // Counts before blank lines and comments are skipped, so that messages give the line as an
        // editor shows it.
        ++lineNumber;
        line.trim('\t');
        if (line.length() == 0 || line.startsWith('#')) continue;
        parseLine(line, lineNumber, path, entry);
    }
}

void HTAccessParser::parseLine(const YString& line, unsigned lineNumber, const char* path, SRewriteChache& entry)
{
    if (line.startsWith('<')) {
        // The blank after the name is part of the test; without it "<Files" would also match other
        // sections whose names begin that way.
        if (startsWithIgnoringCase(line, "<FilesMatch ") || startsWithIgnoringCase(line, "<Files ")) {
            parseBlockStart(line, lineNumber, path, entry);
        } else if (startsWithIgnoringCase(line, "</FilesMatch>") || startsWithIgnoringCase(line, "</Files>")) {
            parseBlockEnd(lineNumber, entry);
        }
        // Other section lines are dropped alone. The directives between them are still parsed as
        // if the section were not there.
        return;
    }
    int kind = directiveKind(firstWord(line));
    if (kind == 0 || kind == SRewrite::REWRITE_OPTIONS) return;

    auto record = std::make_unique<SRewrite>();
    record->kind = kind;
    record->line = lineNumber;
    // With the default of three fields, everything after the third becomes token 3, so rule flags
    // written with blanks, such as "[R=301, L]", stay together. Header needs more fields for its
    // condition, action, name and value.
    int fields = kind == SRewrite::HEADER ? HTAccessTokenizer::HEADER_FIELDS : HTAccessTokenizer::DEFAULT_FIELDS;
    record->tokenCount = HTAccessTokenizer::tokenize(line, fields, record->tokens);
    int count = record->tokenCount;
    // Error documents, authentication and Order, Allow and Deny stay with this default; the other
    // directives choose their own list below.
    SRewriteChache::List* list = &entry.accessList;

    switch (kind) {
    case SRewrite::REWRITE_ENGINE:
        if (count != 2) fail(path, lineNumber, "RewriteEngine", "Invalid expression");
        list = &entry.rewriteList;
        break;
    case SRewrite::REWRITE_BASE:
        if (count != 2) fail(path, lineNumber, "RewriteBase", "Invalid expression");
        if (record->tokens[1][record->tokens[1].length() - 1] != '/') record->tokens[1].append('/');
        list = &entry.rewriteList;
        break;
    case SRewrite::REWRITE_COND:
        parseCondition(*record, path, lineNumber);
        list = &entry.rewriteList;
        break;
    case SRewrite::REWRITE_RULE:
        parseRule(*record, path, lineNumber);
        list = &entry.rewriteList;
        break;
    case SRewrite::REWRITE_MAP:
        // Refused with an error rather than ignored like an unknown directive, so the whole file
        // fails to parse.
        throw YException(YFormattedString("%s (Line %u): RewriteMap is not supported.", path, lineNumber));
    case SRewrite::REDIRECT:
        if (count < 3) fail(path, lineNumber, "Redirect", "Invalid expression");
        list = &entry.redirectList;
        break;
    case SRewrite::REDIRECT_MATCH:
        parseRedirectMatch(*record, path, lineNumber);
        list = &entry.redirectList;
        break;
    case SRewrite::ERROR_DOCUMENT:
        if (count < 3) fail(path, lineNumber, "ErrorDocument", "Invalid expression");
        break;
    case SRewrite::REQUIRE:
        if (count < 2) fail(path, lineNumber, "require", "Invalid expression");
        break;
    case SRewrite::AUTH_USER_FILE:
        if (count < 2) fail(path, lineNumber, "AuthUserFile", "Invalid expression");
        break;
    case SRewrite::AUTH_NAME:
        if (count < 2) fail(path, lineNumber, "AuthName", "Invalid expression");
        break;
    case SRewrite::AUTH_TYPE:
        if (count < 2) fail(path, lineNumber, "AuthType", "Invalid expression");
        if (strcasecmp(record->tokens[1], "Basic") != 0) {
            throw YException(
                YFormattedString("%s (Line %u): Invalid AuthType. Only Basic is allowed.", path, lineNumber));
        }
        break;
    case SRewrite::HEADER:
        parseHeader(*record, path, lineNumber);
        list = &entry.headerList;
        break;
    default:
        // Order, Allow, Deny: read at request time, nothing to check here.
        break;
    }
    // Reached only when no check has thrown. Until then the unique_ptr owns the record and frees
    // it on an exception.
    list->push_back(std::move(record));
}
