// Pattern joins, map joins and disambiguation.
//
// A pattern join enumerates every way two patterns with wildcards can match
// the same paths. Each wildcard first takes nothing and grows by one element
// of the other pattern on backtracking; "*" and "%%n" never take a slash,
// "..." does; two wildcards facing each other become one new wildcard of the
// joined text ("..." when both are "...", else "%%n" numbered from 1).
// Wildcard values are offsets into the joiner's value text.
//
// Whether a combination can still be found from a point of the search
// depends only on the positions in both patterns and the state, never on
// the values so far; a choice point whose search found none marks that
// point dead, and later arrivals there are not searched again. So a join
// costs at most the points of the two patterns once each, plus the
// combinations it finds; those a join may find are bounded by its line
// limit, whether or not they make new lines.

#include <algorithm>
#include <string>
#include <vector>

#include "map/maplimits.h"
#include "map/msgmap.h"
#include "map/viewmap.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

enum Action { OK, MISS, MATCH, LWILD, RWILD, LNEXT, RNEXT, BSTAR, LSTAR, RSTAR };

// Rows: P's element kind; columns: Q's element kind
// (end, literal, slash, positional, star, dots).
const Action kState0[6][6] = {
    // clang-format off
    {OK, MISS, MISS, RWILD, RWILD, RWILD},
    {MISS, MATCH, MISS, RWILD, RWILD, RWILD},
    {MISS, MISS, MATCH, RWILD, RWILD, RWILD},
    {LWILD, LWILD, LWILD, BSTAR, BSTAR, BSTAR},
    {LWILD, LWILD, LWILD, BSTAR, BSTAR, BSTAR},
    {LWILD, LWILD, LWILD, BSTAR, BSTAR, BSTAR},
    // clang-format on
};
const Action kState1[6][6] = {
    // clang-format off
    {OK, MISS, MISS, MISS, MISS, MISS},
    {MISS, MATCH, MISS, RNEXT, RNEXT, RNEXT},
    {MISS, MISS, MATCH, MISS, MISS, RNEXT},
    {MISS, LNEXT, MISS, LSTAR, LSTAR, LSTAR},
    {MISS, LNEXT, MISS, LSTAR, LSTAR, LSTAR},
    {MISS, LNEXT, LNEXT, LSTAR, LSTAR, LSTAR},
    // clang-format on
};
const Action kState2[6][6] = {
    // clang-format off
    {OK, MISS, MISS, MISS, MISS, MISS},
    {MISS, MATCH, MISS, RNEXT, RNEXT, RNEXT},
    {MISS, MISS, MATCH, MISS, MISS, RNEXT},
    {MISS, LNEXT, MISS, RSTAR, RSTAR, RSTAR},
    {MISS, LNEXT, MISS, RSTAR, RSTAR, RSTAR},
    {MISS, LNEXT, LNEXT, RSTAR, RSTAR, RSTAR},
    // clang-format on
};

Action Lookup(int state, const MapPatternChar &p, const MapPatternChar &q) {
    const Action(*t)[6] = state == 0 ? kState0 : state == 1 ? kState1 : kState2;
    return t[p.kind][q.kind];
}

// Line type of a joined line: row the first line's type, column the second's.
const MapType kJoinType[6][6] = {
    // clang-format off
    {MapInclude, MapExclude, MapOverlay, MapHave, MapVariant, MapDitto},
    {MapExclude, MapExclude, MapExclude, MapExclude, MapExclude, MapExclude},
    {MapOverlay, MapExclude, MapOverlay, MapHave, MapVariant, MapDitto},
    {MapHave, MapExclude, MapHave, MapHave, MapHave, MapDitto},
    {MapVariant, MapExclude, MapVariant, MapHave, MapVariant, MapDitto},
    {MapDitto, MapExclude, MapDitto, MapDitto, MapVariant, MapDitto},
    // clang-format on
};

}   // namespace

// The working state of one join: the value text, both value sets, the lines
// being joined and the result. One per join, on the caller's stack.
class MapJoinWork : public StrBuf {
public:
    enum Kind { Restrict, Compose, Disambiguate };

    MapJoinWork(Kind k, ViewMap *res) : kind(k), result(res) {}

    void PatternJoin(const MapPattern &P, const MapPattern &Q);
    void Insert();

    Kind kind;
    ViewMap *result;
    bool badJoin = false;
    // Combinations found, and the most one join may find (-1: no bound);
    // overLimit is set when it found more.
    int64_t combinations = 0;
    int64_t maxCombinations = -1;
    bool overLimit = false;
    MapParams first, second;
    ViewMapEntry *firstLine = nullptr;
    ViewMapEntry *secondLine = nullptr;
    int firstSide = 0;
    int secondSide = 0;
};

void MapJoinWork::Insert() {
    StrBuf left, right;
    MapType type;
    if (kind == Restrict) {
        firstLine->Half(LHS).Expand(*this, left, first);
        firstLine->Half(RHS).Expand(*this, right, first);
        type = kJoinType[firstLine->Type()][secondLine->Type()];
    } else if (kind == Compose) {
        firstLine->Half(1 - firstSide).Expand(*this, left, first);
        secondLine->Half(1 - secondSide).Expand(*this, right, second);
        type = kJoinType[firstLine->Type()][secondLine->Type()];
    } else {
        firstLine->Half(LHS).Expand(*this, left, second);
        firstLine->Half(RHS).Expand(*this, right, second);
        type = MapExclude;
    }
    result->InsertUnlessCovered(left, right, type);
}

void MapJoinWork::PatternJoin(const MapPattern &P, const MapPattern &Q) {
    Clear();
    const bool trace = Tunables::Get(DT_MAP) > 3;
    if (trace) DebugPrintf("--- '%s','%s' ----\n", P.Text().Text(), Q.Text().Text());
    int n = std::min(P.FixedLen(), Q.FixedLen());
    for (int i = n - 1; i >= 0; --i)
        if (!P.Elem(i).Equal(Q.Elem(i).c)) return;

    struct Choice {
        int pi, qi;
        bool ofP;   // whose value it reopens
        int slot;
        MapParam value;
        int state;
        int counter;
        // The other wildcard of a two-wildcard step: the point beneath reopens
        // one of the two, so each point also restores the other's value.
        bool hasOther;
        int otherSlot;
        MapParam otherValue;
    };
    std::vector<Choice> stack;
    int pi = n, qi = n, state = 0, counter = 0;
    const int maxWild = MapLimits::MaxWild();

    // Points (P position, Q position, state) from which no combination
    // follows, and the choice points being searched: the stack size once
    // the point was taken, and the combinations found before it.
    const int qn = Q.EndIndex() + 1;
    auto point = [&](int p, int q, int st) { return ((size_t)p * (size_t)qn + (size_t)q) * 3 + (size_t)st; };
    std::vector<bool> dead((size_t)(P.EndIndex() + 1) * (size_t)qn * 3);
    struct Search {
        size_t base;
        size_t at;
        int64_t found;
    };
    std::vector<Search> searching;
    int64_t found = 0;

    auto push = [&](int p, int q, bool ofP, int slot, int st) {
        MapParam v = ofP ? first.v[slot] : second.v[slot];
        stack.push_back({p, q, ofP, slot, v, st, counter, false, 0, {}});
    };
    auto pushBoth = [&](int p, int q, bool ofP, int slot, int otherSlot, int st) {
        MapParam v = ofP ? first.v[slot] : second.v[slot];
        MapParam o = ofP ? second.v[otherSlot] : first.v[otherSlot];
        stack.push_back({p, q, ofP, slot, v, st, counter, true, otherSlot, o});
    };

    for (;;) {
        const MapPatternChar &pe = P.Elem(pi);
        const MapPatternChar &qe = Q.Elem(qi);
        Action a = Lookup(state, pe, qe);
        if (a == MATCH && !pe.Equal(qe.c)) a = MISS;
        if (trace) {
            // Both patterns with a mark at the current element.
            auto marked = [](const MapPattern &m, int at, bool open) {
                std::string t;
                for (int i = 0; i < m.EndIndex(); ++i) {
                    if (i == at) t += open ? '=' : '-';
                    const MapPatternChar &c = m.Elem(i);
                    t += c.kind == cDOTS   ? "..."
                         : c.kind == cPERC ? std::string("%%") + char('0' + c.slot)
                                           : std::string(1, (char)c.c);
                }
                if (at >= m.EndIndex()) t += open ? '=' : '-';
                return t;
            };
            static const char *const names[] = {"OK",       "MISS",     "MATCH",     "LHS-WILD", "RHS-WILD",
                                                "LHS-NEXT", "RHS-NEXT", "BOTH-STAR", "LHS-STAR", "RHS-STAR"};
            DebugPrintf("(%s) (%s) %d-> %s\n", marked(P, pi, state == 1).c_str(), marked(Q, qi, state == 2).c_str(),
                        (int)stack.size(), names[a]);
        }
        state = 0;
        switch (a) {
        case MATCH: ++pi, ++qi; continue;
        case LWILD:
            first.v[pe.slot] = {Length(), Length()};
            push(pi, qi, true, pe.slot, 1);
            ++pi;
            continue;
        case RWILD:
            second.v[qe.slot] = {Length(), Length()};
            push(pi, qi, false, qe.slot, 2);
            ++qi;
            continue;
        case LNEXT: {
            Extend((char)qe.c);
            first.v[pe.slot].end = Length();
            ++qi;
            if (Lookup(1, pe, Q.Elem(qi)) == LSTAR) {
                state = 1;
                continue;
            }
            push(pi, qi, true, pe.slot, 1);
            ++pi;
            continue;
        }
        case RNEXT: {
            Extend((char)pe.c);
            second.v[qe.slot].end = Length();
            ++pi;
            if (Lookup(2, P.Elem(pi), qe) == RSTAR) {
                state = 2;
                continue;
            }
            push(pi, qi, false, qe.slot, 2);
            ++qi;
            continue;
        }
        case BSTAR:
        case LSTAR:
        case RSTAR: {
            int start = Length();
            if (pe.kind == cDOTS && qe.kind == cDOTS) {
                Append("...");
            } else {
                ++counter;
                Append("%%");
                Append(counter);
            }
            MapParam nw = {start, Length()};
            if (a == BSTAR) {
                first.v[pe.slot] = nw;
                second.v[qe.slot] = nw;
            } else if (a == LSTAR) {
                first.v[pe.slot].end = Length();
                second.v[qe.slot] = nw;
            } else {
                second.v[qe.slot].end = Length();
                first.v[pe.slot] = nw;
            }
            if (a == RSTAR) {
                pushBoth(pi + 1, qi, false, qe.slot, pe.slot, 2);
                pushBoth(pi, qi + 1, true, pe.slot, qe.slot, 1);
            } else {
                pushBoth(pi, qi + 1, true, pe.slot, qe.slot, 1);
                pushBoth(pi + 1, qi, false, qe.slot, pe.slot, 2);
            }
            ++pi, ++qi;
            continue;
        }
        case OK:
            if (counter > maxWild) {
                badJoin = true;
                return;
            }
            if (maxCombinations >= 0 && ++combinations > maxCombinations) {
                overLimit = true;
                return;
            }
            ++found;
            Insert();
            [[fallthrough]];
        case MISS:
            for (;;) {
                // Every choice point taken since the search of the top
                // one began has been searched: that search is over.
                while (!searching.empty() && searching.back().base >= stack.size()) {
                    if (searching.back().found == found) dead[searching.back().at] = true;
                    searching.pop_back();
                }
                if (stack.empty()) return;
                const Choice &top = stack.back();
                if (!dead[point(top.pi, top.qi, top.state)]) break;
                stack.pop_back();
            }
            {
                Choice c = stack.back();
                stack.pop_back();
                searching.push_back({stack.size(), point(c.pi, c.qi, c.state), found});
                pi = c.pi;
                qi = c.qi;
                state = c.state;
                counter = c.counter;
                if (c.ofP) first.v[c.slot] = c.value;
                else second.v[c.slot] = c.value;
                if (c.hasOther) (c.ofP ? second : first).v[c.otherSlot] = c.otherValue;
                SetLength(c.value.end);
            }
            continue;
        }
    }
}

namespace {

struct MapPair {
    ViewMapEntry *a, *b;
};

void Collect(ViewMapEntry *t, int side, const MapPattern &p, ViewMapEntry *x, std::vector<MapPair> &out) {
    while (t) {
        const MapPattern &tp = t->Half(side);
        int r = MapPattern::ComparePrefixes(tp, p);
        if (Tunables::Get(DT_MAP) > 2) DebugPrintf("cmp %d %s %s\n", r, p.Text().Text(), tp.Text().Text());
        if (r == 0 && !MapPattern::SuffixDiffers(tp, p)) out.push_back({x, t});
        if (r <= 0) Collect(tp.lower, side, p, x, out);
        if (r >= 0) Collect(tp.higher, side, p, x, out);
        if (r != 0) return;
        t = tp.equal;
    }
}

ViewMap *DoJoin(MapJoinWork::Kind kind, ViewMap &m1, int s1, ViewMap &m2, int s2, const ErrorId *defaultReason) {
    const bool trace = Tunables::Get(DT_MAP) > 2;
    if (trace) {
        StrBuf d;
        m1.Dump(s1 == LHS ? "lhs" : "rhs", false, d);
        m2.Dump(s2 == LHS ? "lhs" : "rhs", false, d);
        DebugPrintf("%s", d.Text());
    }
    ViewMap *result = new ViewMap;
    if (m1.CaseMode() == 0 || m1.CaseMode() == 1) result->SetCaseMode(m1.CaseMode());
    int limit = std::min(MapLimits::JoinMax1() + m1.Count() + m2.Count(), MapLimits::JoinMax2());
    MapJoinWork j(kind, result);
    j.firstSide = s1;
    j.secondSide = s2;
    j.maxCombinations = limit;

    // With the second map's tree built, only lines whose fixed prefixes
    // agree are tried; otherwise every pair is.
    bool useTree = m2.HasTree(s2);
    std::vector<MapPair> pairs;
    for (ViewMapEntry *x = m1.Head(); x && result->Count() < limit; x = x->Next()) {
        pairs.clear();
        if (useTree) {
            Collect(m2.TreeRoot(s2), s2, x->Half(s1), x, pairs);
        } else {
            for (ViewMapEntry *y = m2.Head(); y; y = y->Next()) pairs.push_back({x, y});
        }
        std::sort(pairs.begin(), pairs.end(), [](const MapPair &u, const MapPair &v) {
            if (u.a->Slot() != v.a->Slot()) return u.a->Slot() > v.a->Slot();
            return u.b->Slot() > v.b->Slot();
        });
        for (const MapPair &pr : pairs) {
            j.firstLine = pr.a;
            j.secondLine = pr.b;
            j.PatternJoin(pr.a->Half(s1), pr.b->Half(s2));
            if (j.badJoin) {
                result->SetJoinError(true);
                result->SetEmptyReason(&MsgMap::TooWildJoin);
                return result;
            }
            if (result->Count() >= limit || j.overLimit) break;
        }
        if (j.overLimit) break;
    }
    result->Reverse();
    if (result->Count() >= limit || j.overLimit) {
        result->SetEmptyReason(&MsgMap::TooWildJoin);
        result->Clear();
    } else if (!m1.HasIncludes() && m1.EmptyReason()) {
        result->SetEmptyReason(m1.EmptyReason());
    } else if (!m2.HasIncludes() && m2.EmptyReason()) {
        result->SetEmptyReason(m2.EmptyReason());
    } else if (!result->HasIncludes() && defaultReason) {
        result->SetEmptyReason(defaultReason);
    }
    if (trace) {
        StrBuf d;
        result->Dump("map joined", false, d);
        DebugPrintf("%s", d.Text());
    }
    return result;
}

}   // namespace

ViewMap *ViewMap::Join(ViewMap &first, int firstSide, ViewMap &second, int secondSide, const ErrorId *defaultReason) {
    return DoJoin(MapJoinWork::Restrict, first, firstSide, second, secondSide, defaultReason);
}

ViewMap *ViewMap::Join2(ViewMap &first, int firstSide, ViewMap &second, int secondSide, const ErrorId *defaultReason) {
    return DoJoin(MapJoinWork::Compose, first, firstSide, second, secondSide, defaultReason);
}

bool ViewMap::CoversPath(ViewMap &map, int side, const StrPtr &path) {
    ViewMap one;
    one.Insert(path, StrRef(""), MapInclude);
    ViewMap *j = Join(one, LHS, map, side);
    bool covered = j->HasIncludes();
    delete j;
    return covered;
}

bool ViewMap::Overlaps(ViewMap &map, int side, ViewMap &other, int otherSide) {
    ViewMap *j = Join(other, otherSide, map, side);
    bool any = j->HasIncludes();
    delete j;
    return any;
}

void ViewMap::Disambiguate() {
    ViewMap n;
    if (caseMode == 0 || caseMode == 1) n.SetCaseMode(caseMode);
    MapJoinWork j(MapJoinWork::Disambiguate, &n);
    for (ViewMapEntry *r = head; r; r = r->next) {
        if (r->type == MapExclude) continue;
        for (ViewMapEntry *p = head; p != r; p = p->next) {
            if (p->type == MapOverlay || p->type == MapHave) continue;
            j.firstLine = r;
            j.secondLine = p;
            if (p->type == MapDitto) j.PatternJoin(p->half[LHS], p->half[RHS]);
            else j.PatternJoin(p->half[LHS], r->half[LHS]);
            j.PatternJoin(p->half[RHS], r->half[RHS]);
        }
        n.Insert(r->half[LHS].Text(), r->half[RHS].Text(), r->type);
    }
    n.Reverse();
    Clear();
    InsertMap(n, true, false);
}
