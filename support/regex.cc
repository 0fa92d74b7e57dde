/*
 * Compiles a pattern for one of three engines and searches text with it: a plain-string search for
 * the fixed kind or a pattern without operators, PCRE2 for the Perl kind, and regcomp for the
 * rest. Compile first frees what the object held; fixed, pcre and compiled then tell Match and
 * Free which engine is in use. A search clears the offsets before it starts, so one that finds
 * nothing leaves them at -1. RegexMatcher turns its flag bits into a syntax and applies the
 * inversion to the result.
 */
#include "support/regex.h"

// Must come before pcre2.h: it makes names such as pcre2_compile stand for the 8-bit functions,
// which go with the _8 structs declared in the header.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstring>
#include <string_view>

namespace {

// Steps and backtracking depth one Perl-kind search may take: ample for
// lines within the longest line grep reads, and a stop for patterns that
// backtrack exponentially.
constexpr uint32_t PerlMatchLimit = 1000000;
constexpr uint32_t PerlDepthLimit = 100000;

// Characters that make a pattern more than a plain string in any syntax.
bool HasOperators(const StrPtr &p) {
    for (int i = 0; i < p.Length(); i++) {
        switch (p.Text()[i]) {
        case '^':
        case '$':
        case '.':
        case '[':
        case ']':
        case '*':
        case '+':
        case '?':
        case '|':
        case '(':
        case ')':
        case '{':
        case '}':
        case '\\': return true;
        default: break;
        }
    }
    return false;
}

// Rewrites a pattern into POSIX extended syntax for regcomp.
void Translate(const StrPtr &p, int syntax, StrBuf &out) {
    out.Clear();
    const char *s = p.Text();
    int n = p.Length();
    for (int i = 0; i < n; i++) {
        char c = s[i];
        if (c == '[') {
            // A bracket expression, copied through its closing "]".
            out.Extend('[');
            // j runs ahead over the bracket body, so braces and backslashes inside it are copied
            // as they stand: [{] stays [{] under RX_SPENCER too.
            int j = i + 1;
            if (j < n && s[j] == '^') out.Extend(s[j++]);
            if (j < n && s[j] == ']') out.Extend(s[j++]);   // a leading "]" is a member
            while (j < n && s[j] != ']') {
                if (s[j] == '[' && j + 1 < n && (s[j + 1] == ':' || s[j + 1] == '.' || s[j + 1] == '=')) {
                    // "[:class:]", "[.coll.]", "[=equiv=]"
                    char d = s[j + 1];
                    // The class is copied whole because its inner "]" would otherwise end the
                    // bracket expression. Without a closing pair the rest of the pattern is
                    // copied.
                    int k = j + 2;
                    while (k + 1 < n && !(s[k] == d && s[k + 1] == ']')) k++;
                    int stop = k + 1 < n ? k + 2 : n;
                    out.Append(s + j, stop - j);
                    j = stop;
                    continue;
                }
                out.Extend(s[j++]);
            }
            if (j < n) out.Extend(s[j]);
            i = j;
            continue;
        }
        // The escaped character is consumed here, so \{ under RX_SPENCER does not get a second
        // backslash. A lone backslash at the end is copied as it is.
        if (c == '\\' && i + 1 < n) {
            char e = s[++i];
            out.Extend('\\');
            out.Extend(e);
            continue;
        }
        // To regcomp a brace would open an interval, so a{2} becomes a\{2\}.
        if (syntax == Regex::RX_SPENCER && (c == '{' || c == '}')) {
            out.Extend('\\');
            out.Extend(c);
            continue;
        }
        out.Extend(c);
    }
}

unsigned char Upper(unsigned char c) { return c >= 'a' && c <= 'z' ? (unsigned char)(c - 32) : c; }

// First position of lit in text, comparing with ASCII case folded to
// upper case when fold is set; -1 when absent.
int FindLiteral(const StrPtr &text, const StrPtr &lit, bool fold) {
    int n = lit.Length(), m = text.Length();
    // An empty literal matches at 0, even in empty text. The folding branch relies on this return,
    // as it reads the literal's first byte.
    if (n == 0) return 0;
    if (!fold) {
        std::string_view t(text.Text(), (size_t)m);
        size_t at = t.find(std::string_view(lit.Text(), (size_t)n));
        return at == std::string_view::npos ? -1 : (int)at;
    }
    unsigned char first = Upper((unsigned char)lit.Text()[0]);
    for (int i = 0; i + n <= m; i++) {
        if (Upper((unsigned char)text.Text()[i]) != first) continue;
        int j = 1;
        while (j < n && Upper((unsigned char)text.Text()[i + j]) == Upper((unsigned char)lit.Text()[j])) j++;
        if (j == n) return i;
    }
    return -1;
}

}   // namespace

Regex::~Regex() { Free(); }

void Regex::Free() {
    // compiled is set for the Perl kind too, where regcomp never filled re, so pcre must still be
    // intact when this test runs.
    if (compiled && !pcre) regfree(&re);
    if (pmatch) pcre2_match_data_free(pmatch);
    if (pcontext) pcre2_match_context_free(pcontext);
    pcontext = nullptr;
    if (pcre) pcre2_code_free(pcre);
    pcre = nullptr;
    pmatch = nullptr;
    compiled = false;
    fixed = false;
    groups = 0;
    literal.Clear();
    ClearOffsets();
}

void Regex::ClearOffsets() {
    for (int i = 0; i <= MaxGroups; i++) begins[i] = ends[i] = -1;
}

bool Regex::Compile(const StrPtr &pattern, int syntax, bool noCase, Error *e) {
    Free();
    foldCase = noCase;
    // On this path compiled stays false; fixed alone marks the expression as usable.
    if (syntax == RX_FIXED || !HasOperators(pattern)) {
        literal.Set(pattern);
        fixed = true;
        return true;
    }

    if (syntax == RX_PERL) {
        int code = 0;
        PCRE2_SIZE at = 0;
        pcre = pcre2_compile((PCRE2_SPTR)pattern.Text(), (PCRE2_SIZE)pattern.Length(), noCase ? PCRE2_CASELESS : 0,
                             &code, &at, nullptr);
        if (!pcre) {
            PCRE2_UCHAR why[256];
            pcre2_get_error_message(code, why, sizeof(why));
            e->Set(MsgRegex::BadPattern) << pattern << (const char *)why;
            return false;
        }
        uint32_t count = 0;
        pcre2_pattern_info(pcre, PCRE2_INFO_CAPTURECOUNT, &count);
        // begins and ends have ten slots, the whole match and nine groups, so a tenth group is
        // refused.
        if (count > (uint32_t)MaxGroups) {
            Free();
            e->Set(MsgRegex::TooManyGroups) << pattern;
            return false;
        }
        pmatch = pcre2_match_data_create_from_pattern(pcre, nullptr);
        pcontext = pcre2_match_context_create(nullptr);
        pcre2_set_match_limit(pcontext, PerlMatchLimit);
        pcre2_set_depth_limit(pcontext, PerlDepthLimit);
        compiled = true;
        groups = (int)count;
        return true;
    }

    // regcomp reads a C string: a pattern holding a NUL is cut there.
    StrBuf posix;
    Translate(pattern, syntax, posix);
    int cflags = REG_EXTENDED | (noCase ? REG_ICASE : 0);
    int rc = regcomp(&re, posix.Text(), cflags);
    if (rc != 0) {
        char why[256];
        regerror(rc, &re, why, sizeof(why));
        regfree(&re);
        e->Set(MsgRegex::BadPattern) << pattern << why;
        return false;
    }
    // Set before the group check so that Free releases re when that check fails.
    compiled = true;
    if (re.re_nsub > (size_t)MaxGroups) {
        Free();
        e->Set(MsgRegex::TooManyGroups) << pattern;
        return false;
    }
    groups = (int)re.re_nsub;
    return true;
}

bool Regex::Match(const StrPtr &text, Error *e) {
    ClearOffsets();
    if (fixed) {
        int at = FindLiteral(text, literal, foldCase);
        if (at < 0) return false;
        begins[0] = at;
        ends[0] = at + literal.Length();
        return true;
    }
    if (!compiled) return false;
    if (pcre) {
        int rc = pcre2_match(pcre, (PCRE2_SPTR)(text.Text() ? text.Text() : ""), (PCRE2_SIZE)text.Length(), 0, 0,
                             pmatch, pcontext);
        if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT) {
            if (e) e->Set(MsgRegex::MatchLimit) << (rc == PCRE2_ERROR_MATCHLIMIT ? "match" : "depth");
            return false;
        }
        if (rc < 0) return false;
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(pmatch);
        // rc is one more than the highest group that took part: (a)|(b)|(c) on "a" gives 2, and
        // groups 2 and 3 keep the -1 from ClearOffsets.
        for (int i = 0; i <= groups && i < rc; i++) {
            if (ov[2 * i] == PCRE2_UNSET) continue;
            begins[i] = (int)ov[2 * i];
            ends[i] = (int)ov[2 * i + 1];
        }
        return true;
    }

    // REG_STARTEND: the text need not end in a NUL and may hold NULs.
    regmatch_t m[MaxGroups + 1];
    m[0].rm_so = 0;
    m[0].rm_eo = text.Length();
    const char *t = text.Text() ? text.Text() : "";
    if (regexec(&re, t, MaxGroups + 1, m, REG_STARTEND) != 0) return false;
    // regexec itself reports -1 for a group that took no part, so the offsets are copied without a
    // test.
    for (int i = 0; i <= groups; i++) {
        begins[i] = (int)m[i].rm_so;
        ends[i] = (int)m[i].rm_eo;
    }
    return true;
}

bool RegexMatcher::Compile(const StrPtr &pattern, Error *e) {
    int syntax = Regex::RX_SPENCER;
    // With several kind bits set, fixed wins over Perl and Perl over extended. RM_BASIC is the
    // fallback and needs no test.
    if (flags & RM_FIXED) syntax = Regex::RX_FIXED;
    else if (flags & RM_PERL) syntax = Regex::RX_PERL;
    else if (flags & RM_EXTENDED) syntax = Regex::RX_EXTENDED;
    return rx.Compile(pattern, syntax, (flags & RM_NOCASE) != 0, e);
}

int RegexMatcher::Match(const StrPtr &text, Error *e) {
    // Returns before the inversion, so RM_INVERT does not turn a missing expression into a match.
    if (!rx.IsCompiled()) return 0;
    // A local Error tells a search stopped at a limit from one that found nothing; otherwise
    // RM_INVERT would report the stopped search as a match.
    Error limit;
    bool m = rx.Match(text, &limit);
    if (limit.Test()) {
        if (e) *e = limit;
        return 0;
    }
    if (flags & RM_INVERT) m = !m;
    return m ? 1 : 0;
}
