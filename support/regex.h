// Regular expressions: Regex (one compiled expression with up to nine
// groups) and RegexMatcher (the kind and flag word the commands use).
//
// Syntaxes, all through the C library's POSIX matcher:
//   RX_SPENCER  the classic syntax: ^ $ . [] * + ? | () and \ quoting;
//               braces are plain characters. RegexMatcher's "basic" kind.
//   RX_EXTENDED POSIX extended syntax with intervals {n,m}.
//   RX_PERL     Perl-compatible syntax (lazy quantifiers, look-around,
//               \d \s \w ...), through PCRE2.
// A pattern without operators is searched as a plain string.
#pragma once

#include <regex.h>

struct pcre2_real_code_8;
struct pcre2_real_match_data_8;
struct pcre2_real_match_context_8;

#include "support/error.h"
#include "support/strbuf.h"

struct MsgRegex {
    // clang-format off
    static constexpr ErrorId BadPattern = {ErrorOf(MsgGroup::Support, 400, E_FAILED, EV_USAGE, 2),
                                           "Bad regular expression '%pattern%': %reason%."};
    static constexpr ErrorId TooManyGroups = {ErrorOf(MsgGroup::Support, 401, E_FAILED, EV_USAGE, 1),
                                              "Bad regular expression '%pattern%': more than nine groups."};
    static constexpr ErrorId MatchLimit = {ErrorOf(MsgGroup::Support, 402, E_FAILED, EV_TOOBIG, 1),
                                           "Regular expression search stopped at its %limit% limit."};
    // clang-format on
};

class Regex {
public:
    static constexpr int MaxGroups = 9;
    enum Syntax { RX_FIXED = 0, RX_SPENCER = 1, RX_EXTENDED = 2, RX_PERL = 3 };

    Regex() = default;
    ~Regex();
    Regex(const Regex &) = delete;
    Regex &operator=(const Regex &) = delete;

    // Replaces the expression. False (and the Error set) on a bad pattern,
    // which leaves no expression compiled.
    bool Compile(const StrPtr &pattern, int syntax, bool noCase, Error *e);
    bool IsCompiled() const { return compiled || fixed; }

    // Searches the whole text; the offsets of the match and its groups are
    // kept until the next search. A Perl-kind search runs under match and
    // depth limits, so that a pattern that backtracks without end stops:
    // false then, with e set when given.
    bool Match(const StrPtr &text, Error *e = nullptr);

    // Byte offsets of group g (0 is the whole match) of the last match;
    // -1 when the group took no part.
    int Begin(int g = 0) const { return g >= 0 && g <= MaxGroups ? begins[g] : -1; }
    int End(int g = 0) const { return g >= 0 && g <= MaxGroups ? ends[g] : -1; }
    int GroupCount() const { return groups; }

private:
    void Free();
    void ClearOffsets();

    regex_t re;
    pcre2_real_code_8 *pcre = nullptr;
    pcre2_real_match_data_8 *pmatch = nullptr;
    pcre2_real_match_context_8 *pcontext = nullptr;
    bool compiled = false;
    bool fixed = false;      // plain-string search
    bool foldCase = false;   // for the plain-string search
    StrBuf literal;
    int groups = 0;
    int begins[MaxGroups + 1];
    int ends[MaxGroups + 1];
};

class RegexMatcher {
public:
    enum Flags {
        RM_FIXED = 0x01,
        RM_BASIC = 0x02,
        RM_EXTENDED = 0x04,
        RM_PERL = 0x08,
        RM_INVERT = 0x10,
        RM_NOCASE = 0x20,
    };

    // Kind and flags are fixed here; without a kind bit the basic kind.
    explicit RegexMatcher(int f = RM_BASIC) : flags(f) {}

    bool Compile(const StrPtr &pattern, Error *e);
    bool Compile(const char *pattern, Error *e) { return Compile(StrRef(pattern), e); }

    // 1 when the text matches (0 with the invert flag), else 0. A matcher
    // that holds no compiled expression matches nothing.
    int Match(const StrPtr &text, Error *e = nullptr);
    int Match(const char *text, Error *e = nullptr) { return Match(StrRef(text), e); }

    // Offsets of the last match found (also under the invert flag).
    int Begin() const { return rx.Begin(); }
    int End() const { return rx.End(); }

    int GetFlags() const { return flags; }

private:
    int flags;
    Regex rx;
};
