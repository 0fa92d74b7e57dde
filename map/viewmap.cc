/*
 * Keeps an ordered list of two-sided pattern lines and finds which line a path falls under and
 * what the path becomes on the other side. The list runs from the highest slot down, and among
 * matching lines the highest slot wins, apart from ditto lines. Edits change the list and drop the
 * sorted arrays and trees of both sides, which are built again when a lookup needs them.
 * Translation goes through Check and Lookup to a line, then expands that line's other half.
 * Lookups write to these caches too, so threads sharing a map must lock it.
 */
#include "map/viewmap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "map/maplimits.h"
#include "map/msgmap.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// Indexed by the line type, so the characters must stay in the order of MapType.
const char kMarks[] = " -+$@&    123456789";

}   // namespace

char ViewMapEntry::Mark() const { return kMarks[type]; }

// ---- MapMatchList / MapStrings -------------------------------------------

void MapMatchList::Add(ViewMapEntry *line, const StrPtr &text) {
    // Keeps entries in descending slot order, which Lookup and TranslateAll rely on: adding slot 5
    // to 7, 3 gives 7, 5, 3.
    Entry e{line, StrBuf(text)};
    size_t i = entries.size();
    while (i > 0 && entries[i - 1].line->Slot() < line->Slot()) --i;
    entries.insert(entries.begin() + (long)i, std::move(e));
}

int MapMatchList::AddSubtree(ViewMapEntry *line, int side) {
    if (!line) return 0;
    Add(line, StrRef());
    const MapPattern &p = line->Half(side);
    return 1 + AddSubtree(p.lower, side) + AddSubtree(p.equal, side) + AddSubtree(p.higher, side);
}

bool MapStrings::Get(int i, StrRef &text, int &flag) const {
    if (i < 0 || i >= Count()) return false;
    text.Set(entries[(size_t)i].text);
    flag = entries[(size_t)i].flag;
    return true;
}

void MapStrings::Dump(StrBuf &out) const {
    out << "strings for map:\n";
    for (int i = 0; i < Count(); ++i) {
        out << "\t-> " << i << ": " << entries[(size_t)i].text << " (" << entries[(size_t)i].flag << ")\n";
    }
}

// ---- editing -------------------------------------------------------------

ViewMap::~ViewMap() { Clear(); }

// Must follow each change to the lines, their slots or their case mode: the sorted arrays, roots
// and lastLine point at lines that may be gone or out of order. The links inside the lines stay
// stale until Build sets them again.
void ViewMap::DropTrees() {
    for (auto &t : tree) {
        t.sorted.clear();
        t.root = nullptr;
        t.depth = 0;
        t.built = false;
        t.sortedValid = false;
        t.byDirectory = false;
        t.lastValid = false;
        t.lastLine = nullptr;
    }
}

void ViewMap::Clear() {
    while (head) {
        ViewMapEntry *n = head->next;
        delete head;
        head = n;
    }
    count = 0;
    hasIncludes = hasOverlays = hasHave = hasDitto = false;
    DropTrees();
}

// Flags are raised here and lowered by Clear; Remove leaves them, so they tell what has been
// inserted since the last Clear.
void ViewMap::NoteType(MapType type) {
    if (type != MapExclude) hasIncludes = true;
    if (type == MapOverlay || type == MapHave) hasOverlays = true;
    if (type == MapHave) hasHave = true;
    if (type == MapDitto) hasDitto = true;
}

ViewMapEntry *ViewMap::NewEntry(const StrPtr &left, const StrPtr &right, MapType type) {
    ViewMapEntry *e = new ViewMapEntry;
    e->type = type;
    e->half[LHS].Set(left);
    e->half[RHS].Set(right);
    if (caseMode == 0 || caseMode == 1) {
        e->half[LHS].SetCaseMode(caseMode);
        e->half[RHS].SetCaseMode(caseMode);
    }
    return e;
}

void ViewMap::Insert(const StrPtr &left, const StrPtr &right, MapType type) {
    ViewMapEntry *e = NewEntry(left, right, type);
    // The new line goes to the head with the highest slot, so later lines override earlier ones.
    // Slots run from count - 1 at the head down to 0.
    e->slot = count++;
    e->next = head;
    head = e;
    NoteType(type);
    DropTrees();
}

void ViewMap::Remove(int position) {
    ViewMapEntry **pp = &head;
    for (int i = 0; *pp && i < position; ++i) pp = &(*pp)->next;
    if (!*pp) return;
    ViewMapEntry *gone = *pp;
    // Lines ahead of the removed one have higher slots and each drop by one, which keeps the
    // numbering dense: removing slot 2 from 3, 2, 1, 0 leaves 2, 1, 0.
    for (ViewMapEntry *l = head; l != gone; l = l->next) --l->slot;
    *pp = gone->next;
    delete gone;
    --count;
    DropTrees();
}

void ViewMap::Reverse() {
    if (!head) return;
    // Slots are mirrored along with the links, so the head still has the highest: the line with
    // slot 0 of three becomes the head with slot 2.
    int top = head->slot;
    ViewMapEntry *prev = nullptr;
    for (ViewMapEntry *l = head; l;) {
        ViewMapEntry *n = l->next;
        l->next = prev;
        l->slot = top - l->slot;
        prev = l;
        l = n;
    }
    head = prev;
    DropTrees();
}

// The source is walked from its highest slot down, so inserting turns its order round and the
// final Reverse restores it. That gives a true copy only if this map was empty: Reverse also turns
// the lines already here and leaves them ahead of the added ones.
void ViewMap::InsertMap(const ViewMap &other, bool forward, bool swapped) {
    for (ViewMapEntry *l = other.head; l; l = l->next) {
        if (forward) Insert(l->half[LHS].Text(), l->half[RHS].Text(), l->type);
        if (swapped) Insert(l->half[RHS].Text(), l->half[LHS].Text(), l->type);
    }
    Reverse();
}

void ViewMap::Assign(const ViewMap &other) {
    // Clear would otherwise delete the lines about to be copied.
    if (this == &other) return;
    Clear();
    InsertMap(other, true, false);
}

void ViewMap::SetCaseMode(int mode) {
    if (mode != 0 && mode != 1) return;
    caseMode = mode;
    for (ViewMapEntry *l = head; l; l = l->next) {
        l->half[LHS].SetCaseMode(mode);
        l->half[RHS].SetCaseMode(mode);
    }
    DropTrees();
}

ViewMap *ViewMap::Without(MapType type) const {
    ViewMap *m = new ViewMap;
    // Set before the inserts, because NewEntry applies the mode to each line it makes. The caller
    // owns the returned map.
    if (caseMode == 0 || caseMode == 1) m->caseMode = caseMode;
    for (ViewMapEntry *l = head; l; l = l->next)
        if (l->type != type) m->Insert(l->half[LHS].Text(), l->half[RHS].Text(), l->type);
    m->Reverse();
    return m;
}

ViewMap *ViewMap::Swap() const {
    ViewMap *m = new ViewMap;
    if (caseMode == 0 || caseMode == 1) m->caseMode = caseMode;
    m->InsertMap(*this, false, true);
    return m;
}

int ViewMap::CountType(MapType type) const {
    int n = 0;
    for (ViewMapEntry *l = head; l; l = l->next)
        if (l->type == type) ++n;
    return n;
}

bool ViewMap::FirstLineIsLiteral() const { return head && !head->half[LHS].HasWild() && !head->half[RHS].HasWild(); }

// Depends on line order, both texts and the type, but not on the case mode. The halves run
// together without a separator, so "ab" with "c" hashes like "a" with "bc", and equal hashes do
// not prove equal maps. The signed char cast gives the same result on platforms where char is
// unsigned.
uint32_t ViewMap::Hash() const {
    uint32_t h = 0;
    for (ViewMapEntry *l = head; l; l = l->next) {
        for (int s = 0; s < 2; ++s) {
            const StrBuf &t = l->half[s].Text();
            for (int i = 0; i < t.Length(); ++i) h = h * 293 + (uint32_t)(int32_t)(signed char)t.Text()[i];
        }
        h = h * 293 + (uint32_t)l->type;
    }
    return h;
}

void ViewMap::InsertUnlessCovered(const StrPtr &left, const StrPtr &right, MapType type) {
    MapPattern l, r;
    l.Set(left);
    r.Set(right);
    if (caseMode == 0 || caseMode == 1) {
        l.SetCaseMode(caseMode);
        r.SetCaseMode(caseMode);
    }
    // Only the eight lines with the highest slots are examined, which bounds the cost; a cover
    // further down is missed and the line is added anyway. Overlay and have lines must be equal in
    // text to count, since a wider pattern does not replace them.
    int seen = 0;
    for (ViewMapEntry *e = head; e && seen < 8; e = e->next, ++seen) {
        bool overlay = type == MapOverlay || type == MapHave || e->type == MapOverlay || e->type == MapHave;
        if (overlay) {
            if (e->half[LHS].Text() == left && e->half[RHS].Text() == right) return;
        } else if (MapPattern::MatchPattern(e->half[LHS], l) && MapPattern::MatchPattern(e->half[RHS], r)) {
            return;
        }
    }
    Insert(left, right, type);
}

// Generalizes a pair by replacing the common tail with a wildcard. For //depot/main/src/a.c and
// //depot/rel/src/a.c the tail is /src/a.c, 8 characters with 2 slashes; dropping its leading
// slash leaves 7 and 1, so the line is //depot/main/... to //depot/rel/.... For main/a.c and
// rel/a.c no slash is left, and the line ends in * instead.
void ViewMap::InsertPathPair(const StrPtr &path1, const StrPtr &path2, MapType type) {
    auto afterThirdSlash = [](const StrPtr &p) {
        // The text up to the third slash is never replaced. A path with fewer slashes gives its
        // full length, so no common tail is found and the pair goes in literally.
        int slashes = 0;
        for (int i = 0; i < p.Length(); ++i)
            if (p.Text()[i] == '/' && ++slashes == 3) return i + 1;
        return p.Length();
    };
    const char *a = path1.Text(), *b = path2.Text();
    int la = path1.Length(), lb = path2.Length();
    int sa = afterThirdSlash(path1), sb = afterThirdSlash(path2);
    int n = 0, slashes = 0;
    while (la - n > sa && lb - n > sb) {
        unsigned char x = (unsigned char)a[la - 1 - n], y = (unsigned char)b[lb - 1 - n];
        bool eq = x == y || ((x ^ y) == 0x20 && StrPtr::CaseFolding() == 1 && ((x | 0x20) >= 'a' && (x | 0x20) <= 'z'));
        if (!eq) break;
        if (x == '/') ++slashes;
        ++n;
    }
    // n trailing bytes are common: they start at la - n and lb - n.
    if (n && a[la - n] == '/') {
        --n;
        --slashes;
    }
    bool noSlashStep = false;
    // A "..." right after a dot would read as four dots. With a slash in the tail, one more
    // character stays literal to separate them; without one the line uses "*" and there is no
    // clash.
    if (n && (a[la - n - 1] == '.' || b[lb - n - 1] == '.')) {
        if (!slashes) {
            noSlashStep = true;
        } else {
            if (a[la - n] == '/') --slashes;
            --n;
        }
    }
    if (slashes > 0 && !noSlashStep) {
        // A common tail of three characters or fewer is not replaced by "..."; the pair is kept as
        // it is.
        if (n > 3) {
            StrBuf l(a, la - n), r(b, lb - n);
            l << "...";
            r << "...";
            InsertUnlessCovered(l, r, type);
        } else {
            InsertUnlessCovered(path1, path2, type);
        }
        return;
    }
    if (n <= 1) {
        InsertUnlessCovered(path1, path2, type);
        return;
    }
    StrBuf l(a, la - n), r(b, lb - n);
    l << "*";
    r << "*";
    InsertUnlessCovered(l, r, type);
}

ViewMapEntry *ViewMap::GetEntry(int position) const {
    ViewMapEntry *l = head;
    for (int i = 0; l && i < position; ++i) l = l->next;
    return position < 0 ? nullptr : l;
}

// ---- validation ----------------------------------------------------------

void ViewMap::ValidateLine(const StrPtr &left, const StrPtr &right, Error *e) {
    MapPattern l, r;
    l.Set(left);
    r.Set(right);
    MapPattern::ValidatePair(l, &r, e);
}

void ViewMap::ValidateSide(int side, Error *e) const {
    for (ViewMapEntry *l = head; l; l = l->next) {
        MapPattern::ValidatePair(l->half[side], nullptr, e);
        if (e->Test()) return;
    }
}

// ---- diagnostics ---------------------------------------------------------

void ViewMap::Dump(const char *name, bool ordered, StrBuf &out) const {
    char buf[160];
    snprintf(buf, sizeof(buf), "map %s: %d items, joinError %d, emptyReason %d\n", name, count, joinError ? 1 : 0,
             emptyReason ? emptyReason->Unique() : 0);
    out << buf;
    std::vector<ViewMapEntry *> lines;
    for (ViewMapEntry *l = head; l; l = l->next) lines.push_back(l);
    if (ordered) std::reverse(lines.begin(), lines.end());
    for (ViewMapEntry *l : lines)
        out << "\t" << l->Mark() << " " << l->half[LHS].Text() << " -> " << l->half[RHS].Text() << "\n";
}

void ViewMap::DumpNode(int side, ViewMapEntry *node, const char *tag, int level, StrBuf &out) {
    if (!node) return;
    const MapPattern &p = node->half[side];
    DumpNode(side, p.lower, "<<<", level + 1, out);
    for (int i = 0; i < level && i < 8; ++i) out << "\t";
    char buf[64];
    out << tag << " " << node->Mark() << p.Text() << " <-> " << node->half[1 - side].Text()
        << (p.dittoBelow ? " (has &)" : "");
    snprintf(buf, sizeof(buf), " (maxslot %d (%d))\n", p.maxSlot, p.maxSlotNoDitto);
    out << buf;
    DumpNode(side, p.equal, "===", level + 1, out);
    DumpNode(side, p.higher, ">>>", level + 1, out);
}

// ---- sorting and trees ---------------------------------------------------

const std::vector<ViewMapEntry *> &ViewMap::Sort(int side) {
    Tree &t = tree[side];
    if (t.sortedValid) return t.sorted;
    t.sorted.clear();
    for (ViewMapEntry *l = head; l; l = l->next) t.sorted.push_back(l);
    std::stable_sort(t.sorted.begin(), t.sorted.end(), [side](ViewMapEntry *x, ViewMapEntry *y) {
        int c = MapPattern::Compare(x->half[side], y->half[side]);
        if (c) return c < 0;
        // Lines that compare equal are ordered by descending slot, so the overriding line comes
        // first.
        return x->slot > y->slot;
    });
    t.sortedValid = true;
    return t.sorted;
}

std::vector<ViewMapEntry *> ViewMap::SortedLines(int side, bool fresh) {
    if (!fresh) return Sort(side);
    std::vector<ViewMapEntry *> v;
    for (ViewMapEntry *l = head; l; l = l->next) v.push_back(l);
    int dotsLow = MapLimits::StreamViewDotsLow();
    auto order = [side, dotsLow](ViewMapEntry *x, ViewMapEntry *y) -> int {
        // A leading % or digit is skipped up to the next slash, so "%%1/foo" is compared from
        // "/foo"; without a slash nothing is left and the slots decide.
        auto start = [](const StrBuf &t) -> const char * {
            const char *p = t.Text();
            if (*p == '%' || (*p >= '0' && *p <= '9')) {
                const char *s = strchr(p, '/');
                return s ? s : p + t.Length();
            }
            return p;
        };
        const char *a = start(x->half[side].Text()), *b = start(y->half[side].Text());
        while (*a && *b && *a == *b) ++a, ++b;
        if (!*a || !*b) return x->slot - y->slot;
        if (!strcmp(a, "...")) return -1;
        if (!strcmp(b, "...")) return 1;
        if (*a == '*') return -1;
        if (*b == '*') return 1;
        // After the shared text a final "..." sorts lowest, then "*". A slash then sorts highest
        // on the left side and lowest on the right, so the two sides can order the same texts
        // differently.
        if (side == LHS) {
            if (*a == '/') return 1;
            if (*b == '/') return -1;
        } else {
            if (*a == '/') return -1;
            if (*b == '/') return 1;
        }
        if (dotsLow) {
            if (*a == '.') return 1;
            if (*b == '.') return -1;
        }
        return (int)(signed char)*a - (int)(signed char)*b;
    };
    std::stable_sort(v.begin(), v.end(), [&](ViewMapEntry *x, ViewMapEntry *y) { return order(x, y) < 0; });
    return v;
}

void ViewMap::Finish(int side, ViewMapEntry *node) {
    MapPattern &p = node->half[side];
    // Sums up the subtree for the cut in Lookup, so the children must be linked and finished
    // first. dittoBelow leaves out the node itself, which is why Lookup tests the node's type as
    // well.
    p.maxSlot = node->slot;
    p.maxSlotNoDitto = node->type == MapDitto ? -1 : node->slot;
    p.dittoBelow = false;
    for (ViewMapEntry *c : {p.lower, p.equal, p.higher}) {
        if (!c) continue;
        const MapPattern &q = c->half[side];
        p.maxSlot = std::max(p.maxSlot, q.maxSlot);
        p.maxSlotNoDitto = std::max(p.maxSlotNoDitto, q.maxSlotNoDitto);
        if (q.dittoBelow || c->type == MapDitto) p.dittoBelow = true;
    }
}

// Builds the tree of sorted[first, last) under parent; *depth receives the
// deepest count of nodes below and including the returned node.
ViewMapEntry *ViewMap::Build(int side, int first, int last, ViewMapEntry *parent, int *depth) {
    *depth = 0;
    if (first >= last) return nullptr;
    std::vector<ViewMapEntry *> &s = tree[side].sorted;
    MapPattern &f = s[(size_t)first]->half[side];
    auto commonWithParent = [&](ViewMapEntry *e) {
        return parent ? MapPattern::CommonLength(e->half[side], parent->half[side]) : 0;
    };
    auto beginsWithPrefixOf = [&](ViewMapEntry *e, const MapPattern &of) {
        return MapPattern::CommonLength(of, e->half[side]) == of.FixedLen();
    };

    // Since the lines are sorted, if the last begins with the first's fixed prefix, all between do
    // too. Nothing can then lie lower or higher: lines with the same prefix form a chain of equal
    // links, and those with longer prefixes hang below its tail.
    if (last - first == 1 || beginsWithPrefixOf(s[(size_t)(last - 1)], f)) {
        // A chain of the lines whose fixed prefix is as long as the first's.
        int c = first;
        while (c + 1 < last && s[(size_t)(c + 1)]->half[side].FixedLen() == f.FixedLen()) ++c;
        int common = commonWithParent(s[(size_t)first]);
        int below = 0;
        ViewMapEntry *tail = s[(size_t)c];
        ViewMapEntry *sub = Build(side, c + 1, last, tail, &below);
        // Runs backwards so that Finish finds each node's equal child already done.
        for (int i = c; i >= first; --i) {
            ViewMapEntry *e = s[(size_t)i];
            MapPattern &p = e->half[side];
            p.lower = p.higher = nullptr;
            p.equal = i == c ? sub : s[(size_t)(i + 1)];
            p.commonLen = common;
            Finish(side, e);
        }
        *depth = (c - first + 1) + below;
        return s[(size_t)first];
    }

    // The middle line balances the tree, but the root is the earliest line whose prefix the middle
    // begins with. For prefixes //a/, //d/, //d/x/, //e/ the middle is //d/x/ and the root becomes
    // //d/, with //a/ lower, //d/x/ equal and //e/ higher. With //d/x/ as root, //d/ would be in
    // the lower branch, and a path under //d/x/ would never reach it.
    int m = first + (last - first) / 2;
    ViewMapEntry *me = s[(size_t)m];
    int r = m;
    for (int i = first; i < m; ++i)
        if (beginsWithPrefixOf(me, s[(size_t)i]->half[side])) {
            r = i;
            break;
        }
    ViewMapEntry *re = s[(size_t)r];
    MapPattern &rp = re->half[side];
    int q = m + 1;
    while (q < last && beginsWithPrefixOf(s[(size_t)q], rp)) ++q;
    int d1, d2, d3;
    rp.lower = Build(side, first, r, re, &d1);
    rp.equal = Build(side, r + 1, q, re, &d2);
    rp.higher = Build(side, q, last, re, &d3);
    rp.commonLen = commonWithParent(re);
    Finish(side, re);
    *depth = 1 + std::max(d1, std::max(d2, d3));
    return re;
}

void ViewMap::BuildTree(int side) {
    Sort(side);
    Tree &t = tree[side];
    int depth = 0;
    t.root = Build(side, 0, (int)t.sorted.size(), nullptr, &depth);
    t.depth = depth;
    t.built = true;
    // True only for a map with at least one line in which every line passes DirectoryPattern;
    // Check may then cache by directory.
    t.byDirectory = head != nullptr;
    for (ViewMapEntry *l = head; l && t.byDirectory; l = l->next) t.byDirectory = DirectoryPattern(l->half[side]);
    t.lastValid = false;
}

// Accepts fixed text ending in a slash and followed by nothing but "...": //depot/main/... has 13
// fixed elements, then the wildcard and the end mark, 15 in all.
bool ViewMap::DirectoryPattern(const MapPattern &p) {
    const int n = p.FixedLen();
    return p.WildCount() == 1 && p.ElemCount() == n + 2 && n > 0 && p.Elem(n - 1).IsFixed() && p.Elem(n - 1).c == '/' &&
           p.Elem(n).kind == cDOTS && p.Elem(n + 1).kind == cEOS;
}

// ---- lookups -------------------------------------------------------------

ViewMapEntry *ViewMap::Lookup(int side, const StrPtr &path, MapMatchList *list) {
    EnsureTree(side);
    ViewMapEntry *node = tree[side].root;
    if (!node) return nullptr;
    MapMatchList priv;
    // Every translation depends on the exclusions below the deciding line
    // too (they stop the ditto lines under them), so collecting for all
    // places never cuts the walk short once ditto lines exist.
    const bool prune = !(list && hasDitto);
    // Ditto lines make the highest match alone insufficient to decide, so matches are gathered
    // privately when the caller wants no list.
    if (!list && hasDitto) list = &priv;

    ViewMapEntry *best = nullptr;
    int bestSlot = -1, bestNonDitto = -1;
    int known = 0;
    MapParams params;
    while (node) {
        // The walk can stop once nothing from here down can change the answer: all slots are lower
        // than the best, no ditto line remains, and no other line can replace the best non-ditto
        // match.
        MapPattern &p = node->half[side];
        if (prune && p.maxSlot < bestSlot && !p.dittoBelow && node->type != MapDitto && p.maxSlotNoDitto < bestNonDitto)
            break;
        // known counts the leading path characters already matched. Only those this line shares
        // with its parent carry over, so it is cut back before it is used to skip comparisons.
        if (p.commonLen < known) known = p.commonLen;
        int r = 0;
        if (known < p.FixedLen()) r = p.MatchPrefix(path, &known);
        if (r == 0) {
            if (node->slot > bestSlot || list) {
                if (p.MatchWild(path, params)) {
                    if (node->slot > bestSlot) {
                        best = node;
                        bestSlot = node->slot;
                    }
                    if (list) list->Add(node, StrRef());
                    if (node->type != MapDitto) bestNonDitto = std::max(bestNonDitto, node->slot);
                }
            }
            // Lines that can still match have prefixes extending this one, and Build puts them
            // under equal; those in the other branches cannot fit the path.
            node = p.equal;
        } else {
            node = r < 0 ? p.lower : p.higher;
        }
    }
    if (!best) return nullptr;
    if (list) {
        // Ditto lines decide only when an exclusion, or nothing, follows.
        ViewMapEntry *result = nullptr;
        // The list runs from the highest slot down. Ditto 9 over include 5 gives 5; ditto 9 over
        // exclude 5 gives 9; exclude 9 on top gives no line.
        for (int i = 0; i < list->Count(); ++i) {
            ViewMapEntry *l = list->Line(i);
            if (l->type == MapDitto) {
                if (!result) result = l;
                continue;
            }
            if (l->type != MapExclude) result = l;
            break;
        }
        best = result;
    }
    if (best && best->type == MapExclude) return nullptr;
    return best;
}

ViewMapEntry *ViewMap::Check(int side, const StrPtr &path) {
    EnsureTree(side);
    Tree &t = tree[side];
    if (!t.byDirectory) return Lookup(side, path, nullptr);
    // A line's fixed part ends in "/", so it is a prefix of the path only
    // within the path's directory: the directory decides. The texts are
    // compared exactly, whatever the case mode.
    const char *p = path.Text();
    int d = path.Length();
    while (d > 0 && p[d - 1] != '/') --d;
    // Remembers one directory. A null lastLine is a valid answer, "not mapped", so lastValid tells
    // it from an empty cache.
    if (t.lastValid && t.lastDirectory.Length() == d && !memcmp(t.lastDirectory.Text(), p, (size_t)d))
        return t.lastLine;
    t.lastLine = Lookup(side, path, nullptr);
    t.lastDirectory.Set(p, d);
    t.lastValid = true;
    return t.lastLine;
}

ViewMapEntry *ViewMap::Translate(int side, const StrPtr &path, StrBuf &out) {
    ViewMapEntry *l = Check(side, path);
    if (!l) return nullptr;
    MapParams params;
    const MapPattern &from = l->half[side], &to = l->half[1 - side];
    if (tree[side].byDirectory && DirectoryPattern(to) &&
        from.Elem(from.FixedLen()).slot == to.Elem(to.FixedLen()).slot) {
        // The line matched: its "..." holds all after the fixed part.
        MapParam &v = params.v[from.Elem(from.FixedLen()).slot];
        v.start = from.FixedLen();
        v.end = path.Length();
    } else if (!l->half[side].Match(path, params)) {
        return nullptr;
    }
    int at = out.Length();
    l->half[1 - side].Expand(path, out, params);
    if (Tunables::Get(DT_MAP) >= 5) DebugPrintf("MapTrans: %s (%d) -> %s\n", path.Text(), l->slot, out.Text() + at);
    return l;
}

// The caller owns the list, which may be empty but is never null. It takes the highest non-ditto
// match and the ditto matches above the first exclusion: ditto 9, include 7, include 5, ditto 4,
// exclude 3, ditto 2 gives 9, 7 and 4.
MapMatchList *ViewMap::TranslateAll(int side, const StrPtr &path) {
    MapMatchList found;
    MapMatchList *all = new MapMatchList;
    if (!Lookup(side, path, &found) && !found.Count()) return all;
    bool tookNonDitto = false;
    for (int i = 0; i < found.Count(); ++i) {
        ViewMapEntry *l = found.Line(i);
        if (l->type == MapExclude) break;
        if (l->type != MapDitto) {
            if (tookNonDitto) continue;
            tookNonDitto = true;
        }
        StrBuf out;
        if (TranslateLine(l, side, path, out)) {
            if (Tunables::Get(DT_MAP) >= 5) DebugPrintf("MapTrans: %s (%d) -> %s\n", path.Text(), l->slot, out.Text());
            all->Add(l, out);
        }
    }
    return all;
}

bool ViewMap::TranslateLine(ViewMapEntry *line, int side, const StrPtr &path, StrBuf &out) {
    if (line->type == MapExclude) return false;
    MapParams params;
    int pos = 0;
    // Tests this line alone, without regard to lines that override it; the prefix is checked first
    // because the wildcard match does not stand in for it.
    if (line->half[side].MatchPrefix(path, &pos)) return false;
    if (!line->half[side].MatchWild(path, params)) return false;
    line->half[1 - side].Expand(path, out, params);
    return true;
}

bool ViewMap::TreeDepthLess(ViewMap &other, int side) {
    // A map with this empty reason never counts as the shallower one, however small its tree is.
    if (emptyReason && emptyReason->Is(MsgMap::TooWildJoin)) return false;
    return TreeDepth(side) < other.TreeDepth(side);
}

MapStrings *ViewMap::Strings(int side) {
    MapStrings *out = new MapStrings;
    const std::vector<ViewMapEntry *> &s = Sort(side);
    const MapPattern *c = nullptr;
    int flag = 0;
    for (ViewMapEntry *l : s) {
        if (l->type == MapExclude) continue;
        const MapPattern &p = l->half[side];
        if (!c) {
            c = &p;
            flag = p.WildcardFollows(p.FixedLen());
            continue;
        }
        int n = MapPattern::CommonLength(*c, p);
        if (Tunables::Get(DT_MAP) > 2)
            DebugPrintf("MapStrings: %s match %d fixed %d\n", p.Text().Text(), n, p.FixedLen());
        if (n == c->FixedLen()) {
            if (p.WildcardFollows(n)) flag = 1;
            continue;
        }
        if (n < p.FixedLen()) {
            out->Add(StrRef(c->Text().Text(), c->FixedLen()), flag);
            c = &p;
            flag = p.WildcardFollows(p.FixedLen());
        }
    }
    // The last string is still pending here; a map without lines other than exclusions has none
    // and gives an empty result, which the caller owns.
    if (c) out->Add(StrRef(c->Text().Text(), c->FixedLen()), flag);
    if (Tunables::Get(DT_MAP) > 2) {
        StrBuf d;
        out->Dump(d);
        DebugPrintf("%s", d.Text());
    }
    return out;
}
