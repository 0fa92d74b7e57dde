/*
 * Compiles a pattern text into elements closed by an end marker, matches paths against them,
 * rebuilds text from a match and compares patterns with one another. Set must run before matching,
 * as it fixes the literal prefix, the tail after the last wildcard and each wildcard's slot. Match
 * compares the prefix first, then MatchWild checks the tail and searches the middle with
 * backtracking. The search leaves offsets in MapParams, which Expand, on a pattern using the same
 * slots, turns back into pieces of that path. MatchPattern runs the same kind of search with a
 * second pattern in place of the path.
 */
#include "map/mappattern.h"

#include <cstring>
#include <string>
#include <vector>

#include "map/maplimits.h"
#include "map/msgmap.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// The places where a wildcard of a depth-first match was entered and every
// choice failed. What follows a wildcard depends only on the element and
// the place, so once the search has backtracked a lot a wildcard entered
// at a place it failed from before fails at once, and the search stays
// polynomial (many stars against a long text would otherwise take
// exponential time). Small searches never allocate it.
class WildFailures {
public:
    // Keeps a reference to the element list, so the list must outlive this object and stay
    // unchanged. Places run from 0 to p inclusive, since a wildcard may be entered at the very end
    // of the text.
    WildFailures(const std::vector<MapPatternChar> &e, int p) : elems(e), places(p) {}
    bool At(int ei, int at) const { return !failed.empty() && failed[Index(ei, at)]; }
    void Mark(int ei, int at) {
        if (!failed.empty()) failed[Index(ei, at)] = true;
    }
    // One backtracking step.
    void Step() {
        // The table is built once, on step 4096. Failures met earlier were not recorded, which
        // costs repeated work but no wrong answer, as At reports false for them.
        if (++steps != After) return;
        ordinal.assign(elems.size(), 0);
        int w = 0;
        for (size_t i = 0; i < elems.size(); ++i)
            if (elems[i].IsWild()) ordinal[i] = w++;
        // One row per wildcard and one column per place: 3 wildcards against a 100-byte path take
        // 3 * 101 = 303 bits.
        failed.assign((size_t)w * (size_t)(places + 1), false);
    }

private:
    static constexpr int64_t After = 4096;
    size_t Index(int ei, int at) const { return (size_t)ordinal[(size_t)ei] * (size_t)(places + 1) + (size_t)at; }
    const std::vector<MapPatternChar> &elems;
    int places;
    int64_t steps = 0;
    std::vector<int> ordinal;
    std::vector<bool> failed;
};

}   // namespace

// Unsigned in every mode: table keys compare unsigned, and map scans rely
// on the two orders agreeing for bytes of 0x80 and up.
int MapPatternChar::Order(unsigned char pc) const {
    if (c == pc) return 0;
    // Any nonzero server setting folds here, whereas Equal folds only for setting 1. Under setting
    // 2 a pattern that follows the server orders 'A' and 'a' as 0 without holding them Equal.
    bool fold = caseMode == 1 || (caseMode < 0 && StrPtr::CaseFolding() != 0);
    if (caseMode == 0) fold = false;
    // Folding goes to lower case, which decides where the bytes between the two alphabets sort:
    // '_' (95) comes before 'A', taken as 'a' (97), though after the raw 'A' (65).
    if (fold) return (int)Fold(c) - (int)Fold(pc);
    return (int)c - (int)pc;
}

// Case-insensitive equality folds ASCII letters only, as table keys do, so
// that a map never equates two names the tables hold apart ("[" and "{").
bool MapPatternChar::Equal(unsigned char pc) const {
    if (c == pc) return true;
    bool fold = caseMode == 1 || (caseMode < 0 && StrPtr::CaseFolding() == 1);
    return fold && Fold(c) == Fold(pc);
}

// Parses left to right and tries the longer tokens first. "...." gives one dots element and a
// literal dot, and "%%x" gives three literals. A case mode set earlier is kept and stamped on the
// new elements.
void MapPattern::Set(const StrPtr &t) {
    text.Set(t);
    elems.clear();
    elems.reserve((size_t)t.Length() + 1);
    const unsigned char *p = (const unsigned char *)text.Text();
    int n = text.Length();
    int stars = 0, dots = 0;
    for (int i = 0; i < n;) {
        MapPatternChar e;
        e.caseMode = (int8_t)caseMode;
        e.c = p[i];
        if (p[i] == '/') {
            e.kind = cSLASH;
            ++i;
        } else if (p[i] == '.' && i + 2 < n && p[i + 1] == '.' && p[i + 2] == '.') {
            e.kind = cDOTS;
            // Slots stay inside MapParams even for patterns that fail validation.
            e.slot = (uint8_t)(dots < 3 ? 20 + dots : 23);
            ++dots;
            i += 3;
        } else if (p[i] == '%' && i + 2 < n && p[i + 1] == '%' && p[i + 2] >= '0' && p[i + 2] <= '9') {
            e.kind = cPERC;
            e.slot = (uint8_t)(p[i + 2] - '0');
            i += 3;
        } else if (p[i] == '*') {
            e.kind = cSTAR;
            // Stars own slots 10 to 19. An eleventh star gets 20, which Validate recognises by
            // being above 19.
            e.slot = (uint8_t)(stars < 10 ? 10 + stars : 20);
            ++stars;
            ++i;
        } else {
            e.kind = cCHAR;
            ++i;
        }
        elems.push_back(e);
    }
    MapPatternChar end;
    end.caseMode = (int8_t)caseMode;
    elems.push_back(end);

    fixedLen = 0;
    while (elems[(size_t)fixedLen].IsFixed()) ++fixedLen;
    hasWild = elems[(size_t)fixedLen].IsWild();
    wildCount = 0;
    suffixStart = 0;
    for (int i = 0; i < (int)elems.size(); ++i)
        if (elems[(size_t)i].IsWild()) {
            ++wildCount;
            suffixStart = i + 1;
        }
}

void MapPattern::SetCaseMode(int mode) {
    caseMode = mode;
    // Order and Equal see only their element, so each element carries its own copy of the mode and
    // all must be restamped.
    for (auto &e : elems) e.caseMode = (int8_t)mode;
}

bool MapPattern::Validate(bool *usedOut, Error *e) const {
    bool used[MapParams::Slots] = {};
    bool prevWild = false;
    for (const auto &el : elems) {
        if (!el.IsWild()) {
            prevWild = false;
            continue;
        }
        // Only positionals can repeat a slot at this point, because Set numbers stars and dots by
        // count.
        if (el.kind == cPERC && used[el.slot]) {
            e->Set(MsgMap::Duplicate) << text;
            return false;
        }
        if (el.kind == cSTAR && el.slot > 19) {
            e->Set(MsgMap::TooManyStars) << text;
            return false;
        }
        if (el.kind == cDOTS && el.slot > 22) {
            e->Set(MsgMap::TooManyDots) << text;
            return false;
        }
        if (prevWild) {
            e->Set(MsgMap::Juxtaposed) << text;
            return false;
        }
        used[el.slot] = true;
        prevWild = true;
    }
    // The count is tested last, so a fault in the pattern's structure is reported ahead of it.
    // usedOut is written only on success.
    if (wildCount > MapLimits::MaxWild()) {
        e->Set(MsgMap::TooWild);
        return false;
    }
    if (usedOut) memcpy(usedOut, used, sizeof(used));
    return true;
}

void MapPattern::ValidatePair(const MapPattern &left, const MapPattern *right, Error *e) {
    bool l[MapParams::Slots], r[MapParams::Slots];
    if (!left.Validate(l, e)) return;
    if (!right) return;
    if (!right->Validate(r, e)) return;
    if (memcmp(l, r, sizeof(l))) e->Set(MsgMap::Incompatible) << left.text << right->text;
}

int MapPattern::MatchPrefix(const StrPtr &path, int *pos) const {
    const unsigned char *p = (const unsigned char *)path.Text();
    int n = path.Length();
    for (int i = *pos; i < fixedLen; ++i) {
        if (i >= n) return -1;
        int d = elems[(size_t)i].Order(p[i]);
        // Order gives element minus path, so the sign is turned. Prefix "//a" against path "//c"
        // returns 2 and leaves *pos at 2, from where a later call can go on.
        if (d) return -d;
        *pos = i + 1;
    }
    return 0;
}

bool MapPattern::Match(const StrPtr &path, MapParams &params) const {
    int pos = 0;
    if (MatchPrefix(path, &pos)) return false;
    return MatchWild(path, params);
}

bool MapPattern::MatchOnce(const StrPtr &pattern, const StrPtr &path) {
    MapPattern m;
    // The pattern is compiled anew on each call and follows the server's case mode, so testing
    // many paths is cheaper with a MapPattern that is kept.
    m.Set(pattern);
    MapParams params;
    return m.Match(path, params);
}

// Expects the fixed prefix to have been matched by the caller. params is written only on success
// and only in the slots this pattern uses, so other slots keep their old values.
bool MapPattern::MatchWild(const StrPtr &path, MapParams &params) const {
    const unsigned char *p = (const unsigned char *)path.Text();
    const int n = path.Length();
    const int end = EndIndex();
    if (n < fixedLen) return false;
    if (hasWild) {
        // The tail must end the path, so testing it first avoids many searches. The length test
        // keeps tail and prefix from sharing bytes: "ab*b" needs 3 bytes and refuses "ab".
        int slen = end - suffixStart;
        if (n < fixedLen + slen) return false;
        for (int i = 0; i < slen; ++i)
            if (elems[(size_t)(suffixStart + i)].Order(p[n - slen + i])) return false;
    }
    int ei = fixedLen, pi = fixedLen;
    // In setting 2 the prefix may have been accepted by Order with case folded, while Equal stays
    // exact for a pattern that follows the server. Starting over at 0 holds the prefix to Equal as
    // well.
    if (StrPtr::CaseFolding() == 2) ei = pi = 0;

    // Depth first, each wildcard taking as much as it can first and giving
    // back one character at a time. Choices: the wildcards taken, innermost
    // last, each with where it began and how far it reaches now.
    struct Choice {
        int ei, start, end;
    };
    std::vector<Choice> stack;
    WildFailures failures(elems, n);
    const bool trace = Tunables::Get(DT_MAP) > 5;
    for (;;) {
        const MapPatternChar &el = elems[(size_t)ei];
        if (trace)
            DebugPrintf("matching %c vs %s\n", el.c ? el.c : '0',
                        std::string((const char *)p + pi, (size_t)(n - pi)).c_str());
        bool ok = false;
        if (el.kind == cEOS) {
            if (pi == n) {
                // The stack now has one entry for each wildcard with its final range. For "a*b"
                // against "axbb" the star first takes 1 to 4, gives back one byte, and slot 10
                // ends as start 1, end 3.
                for (const Choice &c : stack) {
                    MapParam &v = params.v[elems[(size_t)c.ei].slot];
                    v.start = c.start;
                    v.end = c.end;
                }
                return true;
            }
        } else if (el.IsFixed()) {
            ok = pi < n && el.Equal(p[pi]);
            if (ok) {
                ++ei;
                ++pi;
                continue;
            }
        } else if (!failures.At(ei, pi)) {
            int stop = n;
            // A star or positional cannot cross a slash, so the next slash is its furthest reach;
            // dots may run to the end of the path.
            if (el.kind != cDOTS) {
                const void *slash = memchr(p + pi, '/', (size_t)(n - pi));
                if (slash) stop = (int)((const unsigned char *)slash - p);
            }
            stack.push_back({ei, pi, stop});
            ++ei;
            pi = stop;
            continue;
        }
        // Backtrack: the latest wildcard gives back one character.
        failures.Step();
        for (;;) {
            if (stack.empty()) return false;
            Choice &c = stack.back();
            // A run may shrink to nothing, so a wildcard also matches empty text. Once it is
            // empty, every choice from this start has failed, which is recorded before the
            // wildcard before it gives back a character.
            if (c.end > c.start) {
                --c.end;
                pi = c.end;
                ei = c.ei + 1;
                break;
            }
            failures.Mark(c.ei, c.start);
            stack.pop_back();
        }
    }
}

// Appends to out without clearing it. source must be the path that filled params, since these are
// offsets into it. With slot 10 as 1 to 3 of "axbb", "q*r" adds "qxbr"; an empty or out-of-range
// value adds nothing.
void MapPattern::Expand(const StrPtr &source, StrBuf &out, const MapParams &params) const {
    const bool trace = Tunables::Get(DT_MAP) > 5;
    int start = out.Length();
    if (trace) DebugPrintf("Expand %s\n", text.Text());
    for (const auto &el : elems) {
        if (el.kind == cEOS) break;
        if (el.IsFixed()) {
            out.Extend((char)el.c);
            continue;
        }
        const MapParam &v = params.v[el.slot];
        if (trace)
            DebugPrintf("... %d %p to '%.*s'\n", el.slot, (const void *)&v, v.end > v.start ? v.end - v.start : 0,
                        v.end > v.start ? source.Text() + v.start : "");
        if (v.end > v.start && v.start >= 0 && v.end <= source.Length())
            out.Append(source.Text() + v.start, v.end - v.start);
    }
    if (trace) DebugPrintf("Expanded to %s\n", out.Text() + start);
}

int MapPattern::Compare(const MapPattern &a, const MapPattern &b) {
    int n = a.fixedLen < b.fixedLen ? a.fixedLen : b.fixedLen;
    int i = 0;
    for (; i < n; ++i)
        if (a.elems[(size_t)i].Order(b.elems[(size_t)i].c)) break;
    int j = i;
    for (;;) {
        const MapPatternChar &x = a.elems[(size_t)i];
        const MapPatternChar &y = b.elems[(size_t)j];
        bool xw = x.kind == cEOS || x.IsWild();
        bool yw = y.kind == cEOS || y.IsWild();
        // A wildcard or the end sorts before any literal, so "//a/..." comes before "//a/b". Two
        // patterns that both stop being literal here give 0 whatever follows, so 0 does not mean
        // that they are equal.
        if (xw) {
            if (y.IsFixed()) return -1;
            return 0;
        }
        // x is a literal or slash
        if (yw) return 1;
        if (x.kind == cSLASH && y.kind == cSLASH) {
            ++i, ++j;
            continue;
        }
        int d = x.Order(y.c);
        if (d) return d;
        ++i, ++j;
    }
}

// Covering: b's elements are a string that a must match. Literals and
// slashes of a meet the same kind and byte in b; a star or positional of a
// takes a run of b's elements without slash, dots or end; dots take any run.
bool MapPattern::MatchPattern(const MapPattern &a, const MapPattern &b) {
    struct Pending {
        int ai;       // a's wildcard element
        int bstart;   // where its run begins in b
        int bend;     // current end of its run
    };
    std::vector<Pending> stack;
    int ai = 0, bi = 0;
    const int bEnd = b.EndIndex();
    WildFailures failures(a.elems, bEnd);
    for (;;) {
        const MapPatternChar &x = a.elems[(size_t)ai];
        const MapPatternChar &y = b.elems[(size_t)bi];
        bool ok = false;
        if (x.kind == cEOS) {
            if (y.kind == cEOS) return true;
        } else if (x.IsFixed()) {
            // Bytes are compared raw, whatever the case mode. A wildcard of b has another kind, so
            // a literal of a cannot stand for it, and b's end marker keeps bi from passing bEnd.
            if (y.kind == x.kind && y.c == x.c) {
                ++ai, ++bi;
                continue;
            }
        } else if (!failures.At(ai, bi)) {
            int stop = bi;
            if (x.kind == cDOTS) {
                stop = bEnd;
            } else {
                while (stop < bEnd) {
                    uint8_t k = b.elems[(size_t)stop].kind;
                    if (k == cSLASH || k == cDOTS) break;
                    ++stop;
                }
            }
            stack.push_back({ai, bi, stop});
            ++ai;
            bi = stop;
            continue;
        }
        (void)ok;
        failures.Step();
        for (;;) {
            if (stack.empty()) return false;
            Pending &t = stack.back();
            if (t.bend > t.bstart) {
                --t.bend;
                ai = t.ai + 1;
                bi = t.bend;
                break;
            }
            failures.Mark(t.ai, t.bstart);
            stack.pop_back();
        }
    }
}

// Bounded by a's fixed prefix and by b's end marker. "//a/b" and "//a/c" share 4 elements.
int MapPattern::CommonLength(const MapPattern &a, const MapPattern &b) {
    int i = 0;
    int bn = b.EndIndex();
    while (i < a.fixedLen && i < bn && !a.elems[(size_t)i].Order(b.elems[(size_t)i].c)) ++i;
    return i;
}

int MapPattern::ComparePrefixes(const MapPattern &a, const MapPattern &b) {
    int n = a.fixedLen < b.fixedLen ? a.fixedLen : b.fixedLen;
    for (int i = 0; i < n; ++i) {
        int d = a.elems[(size_t)i].Order(b.elems[(size_t)i].c);
        // The sign is b minus a, the reverse of Compare and in line with MatchPrefix, with b in
        // the place of the path. "//a/" against "//c/" gives 2. A prefix that merely continues the
        // other gives 0.
        if (d) return -d;
    }
    return 0;
}

// Walks the literal tails backwards from the ends. True means that no path can end in both, as
// with "*.c" and "*.h"; false says only that the tails agree over the shorter one.
bool MapPattern::SuffixDiffers(const MapPattern &a, const MapPattern &b) {
    int i = a.EndIndex() - 1, j = b.EndIndex() - 1;
    for (; i >= a.suffixStart && j >= b.suffixStart; --i, --j)
        if (a.elems[(size_t)i].Order(b.elems[(size_t)j].c)) return true;
    return false;
}

bool MapPattern::WildcardFollows(int i) const {
    for (; i < EndIndex(); ++i) {
        uint8_t k = elems[(size_t)i].kind;
        if (k == cSLASH || k == cDOTS) return true;
    }
    return false;
}

// Applies the same test as Set to raw text, without compiling it.
bool MapPattern::HasPositional(const StrPtr &t) {
    const char *p = t.Text();
    for (int i = 0; i + 2 < t.Length(); ++i)
        if (p[i] == '%' && p[i + 1] == '%' && p[i + 2] >= '0' && p[i + 2] <= '9') return true;
    return false;
}
