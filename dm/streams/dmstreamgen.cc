/*
 * Builds the client view and the branch view of a stream from its path lines and those of the
 * streams above it. AddLine collects the lines into one spec per stream, from the stream itself to
 * the top of the hierarchy. The first view asked for runs JoinSpecs, which makes maps for each
 * spec and joins them from the top down; ClientView and BranchView then read the joined maps. The
 * right side of the joined type map starts with a type list, as in 4!3/src/..., with one character
 * per level, top first, and both views decide from it how a path is mapped.
 */
#include "dm/streams/dmstreamgen.h"

#include <algorithm>
#include <cstring>

#include "dm/streams/msgdmstream.h"
#include "map/maplimits.h"
#include "map/msgmap.h"
#include "support/debug.h"
#include "support/tunables.h"

// ---- ViewHash -------------------------------------------------------------

ViewHash::ViewHash(int n) : buckets((size_t)std::max(n, 1)) {}

// Gives the smallest table entry not below n, so 100 gives 137; beyond the last entry n itself is
// used.
int ViewHash::PickPrime(int n) {
    static const int primes[] = {19, 37, 71, 97, 137, 199, 281, 409, 683, 997, 1487, 2797, 9999, 999999};
    int r = n;
    for (int p : primes) {
        if (p >= n) {
            r = p;
            break;
        }
    }
    if (r > 2797 && Tunables::Get(DT_VIEWGEN) >= 1) DebugPrintf("ViewHash::PickPrime() returns non-prime %d\n", r);
    return r;
}

uint32_t ViewHash::HashOf(const StrPtr &key) {
    // The sum ignores the order of the bytes, so "ab" and "ba" get the same hash; Add must
    // therefore compare the keys as well.
    uint32_t h = 122949829u;
    for (int i = 0; i < key.Length(); i++) h += 80174u * (uint32_t)(unsigned char)key.Text()[i];
    return h;
}

bool ViewHash::Add(const StrPtr &key, const void *item) {
    uint32_t h = HashOf(key);
    Entry &b = buckets[h % (uint32_t)buckets.size()];
    if (!b.hash) {
        b.hash = h;
        b.key.Set(key);
        b.item = item;
        items++;
        return true;
    }
    for (Entry *x = &b; x; x = x->next.get()) {
        if (x->hash == h && x->key == key) {
            if (Tunables::Get(DT_VIEWGEN) > 6) {
                if (x->item == item) DebugPrintf("    ViewHash::Add(%s, %p) already exists\n", key.Text(), item);
                else
                    DebugPrintf("    ViewHash::Add(%s, %p) already exists with different item %p\n", key.Text(), item,
                                x->item);
            }
            return false;
        }
    }
    auto e = std::make_unique<Entry>();
    e->hash = h;
    e->key.Set(key);
    e->item = item;
    e->next = std::move(b.next);
    b.next = std::move(e);
    items++;
    conflicts++;
    return true;
}

// ---- helpers --------------------------------------------------------------

namespace {

// Lines from the lowest slot (the first inserted) up.
std::vector<ViewMapEntry *> InOrder(const ViewMap &m) {
    // Head() is the highest line, so the list is reversed. The pointers are to m's own lines and
    // must not be used after m is changed or deleted.
    std::vector<ViewMapEntry *> v;
    for (ViewMapEntry *l = m.Head(); l; l = l->Next()) v.push_back(l);
    std::reverse(v.begin(), v.end());
    return v;
}

// A type list or positional prefix is skipped: the path starts at its "/".
StrRef PathPart(const StrPtr &t) {
    const char *p = t.Text();
    if (*p == '%' || (*p >= '0' && *p <= '9')) {
        const char *s = strchr(p, '/');
        if (s) return StrRef(s, t.Length() - (int)(s - p));
        return StrRef(p + t.Length(), 0);
    }
    return StrRef(p, t.Length());
}

// The map sorted in the stream-view order of a side; keepAll false keeps
// the last line of each run of equal paths.
void SortMap(ViewMap &m, int side, bool keepAll) {
    // The sorted pointers refer to lines of m, so the result is built in a second map and m is
    // replaced only at the end.
    std::vector<ViewMapEntry *> sorted = m.SortedLines(side, true);
    ViewMap out;
    out.SetCaseMode(m.CaseMode());
    for (size_t i = 0; i < sorted.size(); i++) {
        if (!keepAll && i + 1 < sorted.size() &&
            PathPart(sorted[i]->Half(side).Text()) == PathPart(sorted[i + 1]->Half(side).Text()))
            continue;
        out.Insert(sorted[i]->Half(LHS).Text(), sorted[i]->Half(RHS).Text(), sorted[i]->Type());
    }
    m.Assign(out);
}

// Appends other's lines after m's, in other's order.
void Append(ViewMap &m, const ViewMap &other) {
    for (ViewMapEntry *l : InOrder(other)) m.Insert(l->Half(LHS).Text(), l->Half(RHS).Text(), l->Type());
}

bool ValidTypeChar(char c) { return (c >= '0' && c <= '4') || c == '?' || c == '@'; }

void DebugMap(const char *title, const ViewMap &m) {
    StrBuf d;
    m.Dump(title, true, d);
    DebugPrintf("%s", d.Text());
}

}   // namespace

char StreamViewGen::TypeChar(int type) {
    // The characters are a ranking: ClientView lets the lowest one in a list decide, and
    // BranchView, unless allPaths is set, includes only paths whose list is all '4'. Digits sort
    // below '?', '@' and '~', so these decide only where no digit is present.
    static const char chars[] = {'4', '3', '2', '0', '?', '@', '1'};
    return type >= 0 && type <= 6 ? chars[type] : '~';
}

// ---- lines and specs ------------------------------------------------------

void StreamViewGen::AddLine(const StrPtr &stream, const StrPtr &parent, bool isVirtual, int pathType,
                            const StrPtr &viewPath, const StrPtr &depotPath, Error *) {
    if (pathType > 6 || pathType < 0) {
        // No character stands for such a type: the line is dropped.
        if (Tunables::Get(DT_VIEWGEN) > 0)
            DebugPrintf("invalid out-of-bounds conversion of DmtStreamPathType value %d to StreamPathType\n", pathType);
        return;
    }
    // A change of name opens a new spec, so a stream's lines must arrive together. The root is
    // taken afresh from each new stream, so the last one's stays: //depot/main gives //depot.
    if (!current || current->name.SCompare(stream)) {
        specs.push_back(std::make_unique<StreamViewSpec>());
        current = specs.back().get();
        topName.Set(stream);
        depotRoot.Set("//");
        const char *s = stream.Text();
        if (!strncmp(s, "//", 2)) {
            const char *d = s + 2, *end = strchr(d, '/');
            depotRoot.Append(d, end ? (int)(end - d) : (int)strlen(d));
        }
    }
    if (pathType == SPT_IMPORT && depotPath.Length()) pathType = SPT_INCLUSIVE;
    StreamViewLine l;
    l.depotPath.Set(depotPath);
    l.viewPath.Set(viewPath);
    l.stream.Set(stream);
    l.parent.Set(parent);
    l.type = (StreamPathType)pathType;
    l.isVirtual = isVirtual;
    if (current->lines.empty()) {
        current->name.Set(stream);
        current->isVirtual = isVirtual;
    }
    if (Tunables::Get(DT_VIEWGEN) > 6)
        DebugPrintf(">>> new line %s %s %d %s %s\n", stream.Text(), parent.Text(), pathType, viewPath.Text(),
                    depotPath.Text());
    current->lines.push_back(std::move(l));
}

namespace {

// An empty join is valid by itself; it counts as a failure only with a join error or the too-wild
// reason.
bool JoinFailed(const ViewMap &j) { return !j.Count() && (j.JoinError() || j.EmptyReason() == &MsgMap::TooWildJoin); }

// The joined type map against a lower level's "%%1/V" -> "%%1!c/V" lines.
// The same join with the type list moved onto the outer side as a literal,
// so that the level's lines are found through its tree by their paths
// instead of every line meeting every line.
ViewMap *JoinTypes(const ViewMap &joinedMap, ViewMap &level) {
    ViewMap outer, inner;
    for (ViewMapEntry *l : InOrder(joinedMap)) {
        const StrPtr &r = l->Half(RHS).Text();
        const char *slash = strchr(r.Text(), '/');
        if (!slash) continue;
        StrBuf left;
        left.Append(r.Text(), (int)(slash - r.Text()) + 1);
        left << l->Half(LHS).Text();
        outer.Insert(left, StrRef(slash + 1), l->Type());
    }
    for (ViewMapEntry *l : InOrder(level)) {
        const StrPtr &a = l->Half(LHS).Text(), &b = l->Half(RHS).Text();
        if (a.Length() < 4 || b.Length() < 5) continue;
        inner.Insert(StrRef(a.Text() + 4), StrRef(b.Text() + 4), l->Type());
    }
    inner.EnsureTree(LHS);
    ViewMap *j = ViewMap::Join2(outer, RHS, inner, LHS);
    // The failed join itself is handed back, because the caller reads the failure from it and a
    // rebuilt map would not carry it.
    if (JoinFailed(*j)) return j;
    ViewMap *out = new ViewMap;
    for (ViewMapEntry *l : InOrder(*j)) {
        const StrPtr &a = l->Half(LHS).Text(), &b = l->Half(RHS).Text();
        const char *sa = strchr(a.Text(), '/'), *sb = strchr(b.Text(), '/');
        if (!sa || !sb) continue;
        StrBuf right;
        right.Append(a.Text(), (int)(sa - a.Text()));
        right << "!";
        right << StrRef(b.Text(), b.Length());
        out->Insert(StrRef(sa + 1), right, l->Type());
    }
    delete j;
    return out;
}

}   // namespace

void StreamViewGen::JoinAll(ViewMap &joinedMap, ViewMap StreamViewSpec::*which, Error *e) {
    const int n = (int)specs.size();
    for (int i = n - 1; i >= 0 && !e->Test(); i--) {
        ViewMap &level = (*specs[(size_t)i]).*which;
        // The top level uses the plain join: joinedMap is still ... -> ..., with no type list, and
        // the top's lines carry no %%1 marker for JoinTypes to strip.
        ViewMap *j = which == &StreamViewSpec::typeMap && i < n - 1 ? JoinTypes(joinedMap, level)
                                                                    : ViewMap::Join2(joinedMap, RHS, level, LHS);
        bool failed = JoinFailed(*j);
        joinedMap.Assign(*j);
        delete j;
        if (failed) {
            joinedMap.Clear();
            e->Set(MsgDmStream::JoinMax1) << MapLimits::JoinMax1();
            return;
        }
    }
}

void StreamViewGen::JoinSpecs(Error *e) {
    if (joined) return;
    // Set before the work, so a run that fails is not repeated: later calls return at once and
    // leave e as it is. Lines added afterwards are not joined.
    joined = true;
    const int n = (int)specs.size();
    for (int i = n - 1; i >= 0; i--) {
        StreamViewSpec &s = *specs[(size_t)i];
        if (s.lines.empty()) continue;
        const StreamViewLine &last = s.lines.back();
        if (i == n - 1) {
            s.submitPath.Set(s.name);
            s.targetPath.Set(s.name);
            s.donorPath.Set(s.name);
            s.parent.Set(s.name);
        } else if (s.isVirtual) {
            // The loop runs from the top down, so the paths of the level above are already set.
            // With //d/main, a virtual //d/v and //d/dev below it, v takes main's paths and dev's
            // donor path is therefore //d/main.
            const StreamViewSpec &above = *specs[(size_t)i + 1];
            s.submitPath.Set(above.submitPath);
            s.targetPath.Set(above.targetPath);
            s.donorPath.Set(above.donorPath);
            s.parent.Set(last.parent);
        } else {
            s.submitPath.Set(s.name);
            s.targetPath.Set(s.name);
            s.donorPath.Set(specs[(size_t)i + 1]->targetPath);
            s.parent.Set(last.parent);
        }
        // The identity line goes in first so that remap lines inserted later override it; paths
        // with no remap pass through unchanged.
        s.remapMap.Insert("...", "...");
        for (const StreamViewLine &l : s.lines) {
            const StrPtr &v = l.viewPath;
            const StrPtr &d = l.depotPath.Length() ? (const StrPtr &)l.depotPath : v;
            if (l.type == SPT_IGNORED) {
                StrBuf left;
                left << depotRoot << "/" << d;
                s.ignoreMap.Insert(left, d, MapExclude);
            } else if (l.type == SPT_REMAPPED) {
                s.remapMap.Insert(d, v);
            } else {
                s.rootMap.Insert(v, d);
                char c = TypeChar(l.type);
                StrBuf left, right;
                // The top level starts the type list; lower levels keep the list so far in %%1 and
                // add their own character after "!".
                if (i == n - 1) {
                    left << v;
                    right.Append(&c, 1);
                    right << "/" << v;
                } else {
                    left << "%%1/" << v;
                    right << "%%1!";
                    right.Append(&c, 1);
                    right << "/" << v;
                }
                s.typeMap.Insert(left, right);
            }
        }
        SortMap(s.typeMap, RHS, false);
        SortMap(s.rootMap, LHS, true);
    }
    joinedType.Clear();
    joinedType.Insert("...", "...");
    joinedRemap.Clear();
    joinedRemap.Insert("...", "...");
    joinedIgnored.Clear();
    JoinAll(joinedType, &StreamViewSpec::typeMap, e);
    SortMap(joinedType, RHS, false);
    if (!e->Test()) JoinAll(joinedRemap, &StreamViewSpec::remapMap, e);
    for (int i = n - 1; i >= 0; i--) Append(joinedIgnored, specs[(size_t)i]->ignoreMap);
    if (Tunables::Get(DT_VIEWGEN) > 5) {
        DebugMap("joined typeMaps", joinedType);
        DebugMap("Joined Remapps", joinedRemap);
        DebugMap("joined Ignoreds", joinedIgnored);
    }
}

// ---- views ----------------------------------------------------------------

ViewMap *StreamViewGen::Unique(ViewMap &map, int side) {
    std::vector<ViewMapEntry *> lines = InOrder(map);
    ViewHash hash(ViewHash::PickPrime((int)lines.size()));
    std::vector<ViewMapEntry *> keep;
    // Goes from the highest line down, so the last line with a given path is kept: of a -> x, b ->
    // y, a -> z, the left side keeps b -> y and a -> z. The second backward pass restores the
    // order.
    for (size_t i = lines.size(); i-- > 0;)
        if (hash.Add(lines[i]->Half(side).Text(), lines[i])) keep.push_back(lines[i]);
    ViewMap *out = new ViewMap;
    out->SetCaseMode(map.CaseMode());
    for (size_t i = keep.size(); i-- > 0;)
        out->Insert(keep[i]->Half(LHS).Text(), keep[i]->Half(RHS).Text(), keep[i]->Type());
    return out;
}

ViewMap *StreamViewGen::ClientView(const StrPtr &clientName, Error *e) {
    JoinSpecs(e);
    StrBuf clientRoot;
    if (clientName.Length()) clientRoot << "//" << clientName << "/...";
    else clientRoot << "...";
    const int n = (int)specs.size();
    const int level = Tunables::Get(DT_VIEWGEN);

    std::vector<ViewMapEntry *> lines = InOrder(joinedType);
    struct Out {
        StrBuf left, right;
        MapType type;
    };
    std::vector<Out> made;
    for (size_t k = lines.size(); k-- > 0 && n > 0;) {
        if (e->Test() && e->GetSeverity() > E_INFO) break;
        const StrPtr &L = lines[k]->Half(LHS).Text();
        const StrPtr &R = lines[k]->Half(RHS).Text();
        const char *r = R.Text();
        const char *slash = strchr(r, '/');
        int end = slash ? (int)(slash - r) : R.Length();
        char m = 0;
        int pos = -1, first2 = -1;
        // Finds the lowest character and its last position, which is the lowest level that has it;
        // first2 is the first '2', the highest such level. "!" must be skipped, as it sorts below
        // the digits and would win.
        for (int p = 0; p < end; p++) {
            char c = r[p];
            if (c == '!') continue;
            if (!ValidTypeChar(c)) {
                if (level > 0) DebugPrintf("invalid flag char '%c' (0x%x)\n", c, (unsigned char)c);
                c = '~';
            }
            if (c == '2' && first2 < 0) first2 = p;
            if (!m || c <= m) {
                m = c;
                pos = p;
            }
        }
        if (level > 6) DebugPrintf("min type %c, pos %d, end %d\n", m ? m : ' ', pos, end);
        StrBuf S;
        int idx = 0;
        switch (m) {
        case '0':
        case '3':
        case '4': S << specs[0]->submitPath << "/" << L; break;
        case '1':
            // Each level takes two characters of the list, top level first, so pos / 2 counts
            // levels from the top. With three levels and 4!3!1, pos is 4 and the index is 2 - 2 =
            // 0, the stream itself.
            idx = n - 1 - pos / 2;
            if (idx < 0 || idx >= n) break;
            if (!specs[(size_t)idx]->rootMap.Translate(LHS, L, S)) S.Clear();
            break;
        case '2': {
            // The topmost '2' decides here: for 4!2!2 with three levels, first2 is 2, the index is
            // 1, and the path comes from the donor of that level.
            idx = n - 1 - first2 / 2;
            if (idx < 0 || idx >= n) break;
            const StreamViewSpec &s = *specs[(size_t)idx];
            if (L.Text()[0] == '/') S << L;
            else if (idx == n - 1) S << s.submitPath << "/" << L;
            else S << s.donorPath << "/" << L;
            break;
        }
        default:
            if (level > 0) DebugPrintf("no streampath type for '%s'\n", L.Text());
            e->Set(MsgDmStream::BadTypeValue);
            continue;
        }
        if (idx < 0 || idx >= n) {
            e->Set(MsgDmStream::NoViewSpec);
            continue;
        }
        // A path that the level's root map cannot translate yields no line and no error.
        if (!S.Length()) continue;
        made.push_back({S, StrBuf(PathPart(R).Text() + (slash ? 1 : 0)), m == '0' ? MapExclude : MapInclude});
    }
    ViewMap view;
    for (size_t k = made.size(); k-- > 0;) view.Insert(made[k].left, made[k].right, made[k].type);

    ViewMap *remapped;
    if (Tunables::Get(TN_STREAMVIEW_SORT_REMAP)) {
        remapped = ViewMap::Join2(view, RHS, joinedRemap, LHS);
    } else {
        // Joined from the remap side, the depot path ends up on the right; Swap puts it back on
        // the left, as in the other branch.
        ViewMap *j = ViewMap::Join2(joinedRemap, LHS, view, RHS);
        remapped = j->Swap();
        delete j;
    }
    if (level > 7) DebugMap("view", view), DebugMap("remapped", *remapped);
    ViewMap *u1 = Unique(*remapped, LHS);
    delete remapped;
    ViewMap *u2 = Unique(*u1, RHS);
    delete u1;
    // Added after both Unique passes, so that the exclusions come last and override earlier lines;
    // the join below still puts the client root on them.
    Append(*u2, joinedIgnored);
    ViewMap client;
    client.Insert(StrRef("..."), clientRoot);
    ViewMap *result = ViewMap::Join2(*u2, RHS, client, LHS);
    delete u2;
    if (level > 1) DebugMap("completed client map", *result);
    return result;
}

ViewMap *StreamViewGen::BranchView(Error *e, bool allPaths) {
    JoinSpecs(e);
    ViewMap view;
    if (!specs.empty()) {
        const StreamViewSpec &s = *specs[0];
        for (ViewMapEntry *l : InOrder(joinedType)) {
            const StrPtr &L = l->Half(LHS).Text();
            const StrPtr &R = l->Half(RHS).Text();
            const char *r = R.Text();
            const char *slash = strchr(r, '/');
            int end = slash ? (int)(slash - r) : R.Length();
            bool excluded = false;
            // One level with a type other than '4' is enough: 4!4/src/... is included, 4!3/doc/...
            // is excluded unless allPaths is set.
            for (int p = 0; p < end; p++)
                if (r[p] != '!' && r[p] != '4') excluded = true;
            StrRef rest(slash ? slash : r + R.Length(), slash ? R.Length() - (int)(slash - r) : 0);
            StrBuf left, right;
            left << s.targetPath;
            if (L.Text()[0] == '/') left << rest;
            else left << "/" << L;
            right << s.donorPath << rest;
            view.Insert(left, right, excluded && !allPaths ? MapExclude : MapInclude);
        }
    }
    ViewMap root;
    StrBuf rootPath;
    rootPath << depotRoot << "/...";
    root.Insert(StrRef("..."), rootPath);
    // Turns the right side of an ignored line from build/... into //depot/build/...; the lines
    // then go in as exclusions whatever allPaths says.
    ViewMap *ign = ViewMap::Join2(joinedIgnored, RHS, root, LHS);
    for (ViewMapEntry *l : InOrder(*ign)) view.Insert(l->Half(LHS).Text(), l->Half(RHS).Text(), MapExclude);
    delete ign;
    // One line is left for each donor path, the last one inserted, so an ignored line beats a type
    // line with the same right side.
    ViewMap *result = Unique(view, RHS);
    if (Tunables::Get(DT_VIEWGEN) > 1) DebugMap("completed branch map", *result);
    return result;
}
