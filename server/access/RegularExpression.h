#pragma once

#include <memory>

#include "ybase/text/YString.h"

// A compiled regular expression (PCRE2, 8-bit, with its JIT where the library
// offers it). Compiled once when a .htaccess file is parsed and kept with the
// parsed file; matching needs per-call match data only, so one expression may
// serve any number of matches on its worker thread.
class RegularExpression {
public:
    // Capture groups kept by a match: group 0 (the whole match) and 1..14.
    static constexpr int MAX_GROUPS = 15;

    // Offsets of the groups of one match; -1 for a group that did not take part.
    struct Groups {
        int count = 0;
        long start[MAX_GROUPS];
        long end[MAX_GROUPS];
        Groups() { clear(); }
        void clear();
        // The text of group n of subject (empty when unset or out of range).
        YString get(const YString& subject, int n) const;
    };

    // Compiles pattern; false with PCRE2's error text in error when it is invalid.
    bool compile(const char* pattern, bool caseless, YString& error);
    bool isCompiled() const { return code != nullptr; }

    // Unanchored search in subject; on a match fills groups (when given).
    bool match(const char* subject, unsigned long length, Groups* groups) const;
    bool match(const YString& subject, Groups* groups = nullptr) const
    {
        return match(subject, subject.length(), groups);
    }

private:
    struct CodeDeleter {
        void operator()(void* code) const;
    };
    std::unique_ptr<void, CodeDeleter> code;
};
