#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "server/access/RegularExpression.h"
#include "ybase/text/YString.h"

// One parsed directive line of a .htaccess file. Built by HTAccessParser,
// owned by the lists of its SRewriteChache; a compiled pattern is shared by a
// record and its copies in other lists.
struct SRewrite {
    enum Kind {
        REWRITE_ENGINE = 1,
        REWRITE_BASE = 2,
        REWRITE_COND = 3,
        REWRITE_RULE = 4,
        REWRITE_MAP = 5,
        REWRITE_OPTIONS = 6,
        REDIRECT = 7,
        REDIRECT_MATCH = 8,
        ERROR_DOCUMENT = 9,
        REQUIRE = 10,
        AUTH_USER_FILE = 11,
        AUTH_NAME = 12,
        AUTH_TYPE = 13,
        HEADER = 14,
        // Access directives that PHP applications ship to protect folders.
        ORDER = 20,
        ALLOW = 21,
        DENY = 22,
        // <FilesMatch regex>, <Files name> and <Files ~ regex> open a block
        // whose records apply only to matching file names; </...> ends it.
        FILES_BLOCK = 50,
        FILES_BLOCK_END = 51,
    };

    // Bits of a RewriteRule's (and RewriteCond's) bracketed flags.
    enum Flag : uint32_t {
        FLAG_LAST = 1u << 0,
        FLAG_REDIRECT = 1u << 1,
        FLAG_NOCASE = 1u << 2,
        FLAG_QSAPPEND = 1u << 3,
        FLAG_SKIP = 1u << 4,
        FLAG_NEXT = 1u << 5,
        FLAG_TYPE = 1u << 6,
        FLAG_CHAIN = 1u << 7,
        FLAG_COOKIE = 1u << 8,
        FLAG_DISCARDPATH = 1u << 9,
        FLAG_END = 1u << 10,
        FLAG_ENV = 1u << 11,
        FLAG_FORBIDDEN = 1u << 12,
        FLAG_GONE = 1u << 13,
        FLAG_HANDLER = 1u << 14,
        FLAG_NOESCAPE = 1u << 15,
        FLAG_NOSUBREQ = 1u << 16,
        FLAG_PROXY = 1u << 17,
        FLAG_PASSTHROUGH = 1u << 18,
        FLAG_QSDISCARD = 1u << 19,
        FLAG_QSLAST = 1u << 20,
        FLAG_ESCAPE_BACKREFS = 1u << 21,
        FLAG_BACKREF_NO_PLUS = 1u << 22,
        FLAG_OR = 1u << 23,
    };

    // Header actions (HEADER records); HEADER_NONE makes the line do nothing.
    enum HeaderAction { HEADER_NONE, HEADER_SET, HEADER_SETIFEMPTY, HEADER_ADD, HEADER_APPEND, HEADER_MERGE,
                        HEADER_UNSET, HEADER_ECHO };
    enum HeaderCondition { HEADER_ON_SUCCESS, HEADER_ALWAYS };

    // Match states of a FILES_BLOCK record during one request.
    enum MatchState { NOT_EVALUATED = 0, NOT_MATCHED = 1, MATCHED = 2 };

    static constexpr int MAX_TOKENS = 6;

    int kind = 0;
    YString tokens[MAX_TOKENS];
    int tokenCount = 0;
    bool negated = false;
    YString op;                   // RewriteCond operator ("" for a regular expression)
    unsigned long operandOffset = 0;  // where the pattern or operand starts in the pattern token
    uint32_t flags = 0;
    unsigned line = 0;
    int matchState = NOT_EVALUATED;
    SRewrite* blockLink = nullptr;  // copies of a FILES_BLOCK record: the one in the access list
    std::shared_ptr<RegularExpression> pattern;

    // Values of the rule flags that carry one (R=, S=, T=, E=).
    YString redirectValue;
    YString skipValue;
    YString typeValue;
    std::vector<YString> envValues;

    // HEADER records: condition, action, name and value with backslashes resolved.
    int headerCondition = HEADER_ON_SUCCESS;
    int headerAction = HEADER_NONE;
    YString headerName;
    YString headerValue;

    // The block record whose match state decides whether this one applies.
    SRewrite* stateRecord() { return blockLink != nullptr ? blockLink : this; }
};
