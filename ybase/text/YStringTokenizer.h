#pragma once

#include "ybase/YBaseApi.h"
#include "ybase/containers/YLinkedList.h"
#include "ybase/text/YString.h"

// Splits a text at a delimiter (a whole byte sequence, case-sensitive) into
// a list of YStrings. The tokens are the list's entries: read them with
// size / hasMoreElements / nextValue. After parse the cursor stands on the
// first token.
//
// With "," : "a,b" -> a, b;  "a,b," -> a, b, "";  ",a" -> "", a;  "" -> none.
class YBASE_API YStringTokenizer : public YLinkedList<YString, const char*>
{
public:
    YStringTokenizer() = default;
    YStringTokenizer(const char* text, const char* delimiter, bool trim);
    ~YStringTokenizer() override;

    // Discards the current tokens, splits text (tokens trimmed with
    // {space, tab, CR} when trim is true) and returns the number of tokens.
    unsigned long parse(const char* text, const char* delimiter, bool trim);
};
