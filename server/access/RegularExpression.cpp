// Wraps PCRE2 for patterns that are compiled once and matched many times. compile stores the
// program, match runs it and copies the group offsets into a Groups object, and Groups::get later
// cuts the text out of the subject. Groups holds offsets and no text, so get needs the same
// subject that was matched. The code unit width must be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "server/access/RegularExpression.h"

#include <pcre2.h>

void RegularExpression::Groups::clear()
{
    count = 0;
    for (int i = 0; i < MAX_GROUPS; ++i) start[i] = end[i] = -1;
}

// An unknown or unset group gives an empty string. The end can lie before the start when a pattern
// uses \K inside a lookahead, so that is checked too.
YString RegularExpression::Groups::get(const YString& subject, int n) const
{
    if (n < 0 || n >= count || start[n] < 0 || end[n] < start[n]) return YString();
    if (static_cast<unsigned long>(end[n]) > subject.length()) return YString();
    return YString(static_cast<const char*>(subject) + start[n], static_cast<unsigned long>(end[n] - start[n]));
}

void RegularExpression::CodeDeleter::operator()(void* compiled) const
{
    pcre2_code_free(static_cast<pcre2_code*>(compiled));
}

bool RegularExpression::compile(const char* pattern, bool caseless, YString& error)
{
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                         caseless ? PCRE2_CASELESS : 0, &errorCode, &errorOffset, nullptr);
    if (compiled == nullptr) {
        PCRE2_UCHAR text[256];
        if (pcre2_get_error_message(errorCode, text, sizeof text) < 0) text[0] = 0;
        error = reinterpret_cast<const char*>(text);
        return false;
    }
    // The JIT is an optimisation only: where it is missing, matching interprets.
    pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    // Reached only on success, so a failed compile leaves an earlier pattern in use.
    code.reset(compiled);
    return true;
}

namespace {

// One block of match data per thread, reused by every match on it: a match
// needs no allocation.
pcre2_match_data* threadMatchData()
{
    struct Holder {
        pcre2_match_data* data = pcre2_match_data_create(RegularExpression::MAX_GROUPS, nullptr);
        ~Holder() { pcre2_match_data_free(data); }
    };
    // The block is freed when its thread ends. Each match overwrites it, so results must be copied
    // out before the next one.
    thread_local Holder holder;
    return holder.data;
}

}  // namespace

bool RegularExpression::match(const char* subject, unsigned long length, Groups* groups) const
{
    if (groups != nullptr) groups->clear();
    if (!code) return false;
    auto* compiled = static_cast<pcre2_code*>(code.get());
    pcre2_match_data* data = threadMatchData();
    if (data == nullptr) return false;
    int result = pcre2_match(compiled, reinterpret_cast<PCRE2_SPTR>(subject), length, 0, 0, data, nullptr);
    // Errors such as an exceeded match limit are negative too and count as no match.
    bool matched = result >= 0;
    if (matched && groups != nullptr) {
        // 0 means the vector was too small: every slot is filled then.
        int filled = result == 0 ? MAX_GROUPS : result;
        PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data);
        groups->count = filled;
        for (int i = 0; i < filled; ++i) {
            // For "(a)|(b)" on "b" the result is 3 and group 1 is unset, stored as -1. On "a" the
            // result is 2, so group 2 lies beyond count.
            bool unset = offsets[2 * i] == PCRE2_UNSET;
            groups->start[i] = unset ? -1 : static_cast<long>(offsets[2 * i]);
            groups->end[i] = unset ? -1 : static_cast<long>(offsets[2 * i + 1]);
        }
    }
    return matched;
}
