/*
 * Cuts a text at each occurrence of a delimiter and stores the pieces as entries of the inherited
 * list, so parsing again first empties that list.
 */
#include "ybase/text/YStringTokenizer.h"

#include <cstring>

YStringTokenizer::YStringTokenizer(const char* text, const char* delimiter, bool trim)
{
    parse(text, delimiter, trim);
}

YStringTokenizer::~YStringTokenizer() = default;

unsigned long YStringTokenizer::parse(const char* text, const char* delimiter, bool trim)
{
    removeAll();
    if (text == nullptr)
        text = "";
    size_t delimiterLength = delimiter != nullptr ? std::strlen(delimiter) : 0;

    const char* cursor = text;
    bool delimiterFound = false;
    YString token;
    // An empty delimiter must skip the loop: strstr would match at the cursor every time and never
    // advance.
    if (delimiterLength > 0) {
        for (const char* hit = std::strstr(cursor, delimiter); hit != nullptr; hit = std::strstr(cursor, delimiter)) {
            token.assign(cursor, static_cast<unsigned long>(hit - cursor));
            if (trim)
                token.trim('\t');
            add(token);
            cursor = hit + delimiterLength;
            delimiterFound = true;
        }
    }
    // The rest after the last hit counts even when empty: "a,b," leaves the cursor on the
    // terminator and adds "". Only an empty text with no hit adds nothing.
    if (delimiterFound || *text != 0) {
        token.assign(cursor);
        if (trim)
            token.trim('\t');
        add(token);
    }
    return size();
}
