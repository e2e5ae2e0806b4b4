#pragma once

#include "server/access/SRewrite.h"
#include "ybase/text/YString.h"

// Splits one trimmed .htaccess line into at most six tokens.
//
// Up to fieldLimit tokens are separated by runs of blanks (a tab is an
// ordinary character). A double quote opens a quoted part (blanks inside stay,
// the quote itself is dropped) and the next one closes it; two quotes in a row
// stay in the text as they are and end quoting (an empty operand is written
// ""). A backslash keeps the following quote or backslash ordinary; the
// backslashes stay in the token text. Once fieldLimit tokens are taken, the
// rest of the line, blanks and quotes included, becomes one last token.
class HTAccessTokenizer {
public:
    static constexpr int DEFAULT_FIELDS = 3;
    static constexpr int HEADER_FIELDS = 5;

    // Returns the number of tokens written to tokens.
    static int tokenize(const YString& line, int fieldLimit, YString (&tokens)[SRewrite::MAX_TOKENS]);
};
