/*
 * Cuts a directive line into tokens in a single pass from left to right. The outer loop takes one
 * token per round, the inner one copies its characters while tracking quotes, and what remains
 * after the last field is copied unchanged.
 */
#include "server/access/HTAccessTokenizer.h"

int HTAccessTokenizer::tokenize(const YString& line, int fieldLimit, YString (&tokens)[SRewrite::MAX_TOKENS])
{
    // Keeps one slot of the array free for the rest token.
    if (fieldLimit > SRewrite::MAX_TOKENS - 1) fieldLimit = SRewrite::MAX_TOKENS - 1;
    const char* text = line;
    unsigned long length = line.length();
    unsigned long i = 0;
    int count = 0;
    while (count < fieldLimit) {
        while (i < length && text[i] == ' ') ++i;
        if (i >= length) break;
        YString token;
        bool quoted = false;
        while (i < length) {
            char c = text[i];
            if (c == '\\') {
                token.append(c);
                // Both characters are copied at once, so an escaped quote never reaches the quote
                // handling below.
                if (i + 1 < length && (text[i + 1] == '"' || text[i + 1] == '\\')) {
                    token.append(text[i + 1]);
                    i += 2;
                } else {
                    ++i;
                }
                continue;
            }
            if (c == '"') {
                if (i + 1 < length && text[i + 1] == '"') {
                    token.append("\"\"");
                    quoted = false;
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
                continue;
            }
            // A quote left open makes the token run to the end of the line.
            if (c == ' ' && !quoted) break;
            token.append(c);
            ++i;
        }
        tokens[count++] = token;
    }
    while (i < length && text[i] == ' ') ++i;
    if (i < length && count < SRewrite::MAX_TOKENS) tokens[count++] = YString(text + i, length - i);
    return count;
}
