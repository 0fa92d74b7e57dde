// The depots listing.
#include "dmc/reports/dmdepots.h"

#include <cstring>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabmsgs.h"
#include "schema/vocabnames.h"
#include "support/tunables.h"

namespace {

// Tries the rest of the pattern at each later position of the text. For "a...c" against "abbc",
// "c" is tried at "bbc", "bc" and "c", and the last one matches. Both ends are anchored, and fold
// affects ASCII letters alone.
bool WildMatch(const char *p, const char *t, bool fold) {
    for (;;) {
        if (!strncmp(p, "...", 3)) {
            p += 3;
            if (!*p) return true;
            for (; *t; t++)
                if (WildMatch(p, t, fold)) return true;
            // The end of the text is tried too, so that a further "..." can still match nothing.
            return WildMatch(p, t, fold);
        }
        if (!*p) return !*t;
        if (!*t) return false;
        char a = *p, b = *t;
        if (fold) {
            if (a >= 'A' && a <= 'Z') a = (char)(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z') b = (char)(b - 'A' + 'a');
        }
        if (a != b) return false;
        p++, t++;
    }
}

bool HasWildcard(const StrPtr &p) { return strchr(p.Text(), '*') || strstr(p.Text(), "...") || strstr(p.Text(), "%%"); }

// A "//" path: its characters as a repository path's, the whole check
// when it is one; gives the depot of its first component.
bool DepotOfPath(const StrPtr &path, StrBuf &depot, Error *e) {
    // The caller has checked for the leading "//", so skipping two characters stays inside the
    // string.
    const char *p = path.Text() + 2;
    if (strpbrk(p, "@#")) {
        e->Set(MsgVocab::IdRevChars) << path;
        return false;
    }
    const char *slash = strchr(p, '/');
    // "//depot/main" is checked as a repository path; "//depot" and "//depot/" have no second
    // component and skip the check. Each of them gives "depot".
    if (slash && slash[1]) {
        StrBuf repo;
        DmvSetRepoName(repo, path, e);
        if (e->Test()) return false;
    }
    depot.Set(p, slash ? (int)(slash - p) : (int)strlen(p));
    return true;
}

}   // namespace

DmDepotsData::DmDepotsData(DmFileArgs &args, const StrPtr *pattern, bool fold, int type, Error *e) {
    StrBuf exact;
    const bool byPath = pattern && pattern->StartsWith("//", 2) && !HasWildcard(*pattern);
    if (byPath && !DepotOfPath(*pattern, exact, e)) return;
    const bool lockless = Tunables::Get(TN_DB_PEEKING) > 1;
    ViewMap *listMap = args.ListMap();

    DbLockSet ls(args.GetDm()->Env());
    DbTable *depots = ls.GetDb(TBL_DEPOT, DbLockSet::READ);
    DbTable *domains = ls.GetDb(TBL_DOMAIN, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DbCursor c(depots);
    // Starting at the wanted name saves reading the whole table; the loop stops at the first row
    // with another name.
    if (byPath) {
        DmrDepot key;
        key.DPname.Set(exact);
        c.Position(&key);
    }
    DmrDepot d;
    while (c.Next(&d, e)) {
        DmrDepot row = d;
        d = DmrDepot();
        if (byPath && row.DPname.SCompare(exact)) break;
        if (type >= 0 && row.DPtype != type) continue;
        StrBuf wild;
        MakeDepotWild(wild, row.DPname);
        // Without a list map no depot is shown.
        if (!listMap || !ViewMap::CoversPath(*listMap, LHS, wild)) continue;
        DmpDepots out;
        out.domain.DOname.Set(row.DPname);
        // This comes before the name pattern is tried, so a depot without its domain row fails the
        // listing even when the pattern would have left it out.
        if (domains->Get(&out.domain, e) != 1 || out.domain.DOtype != 'd') {
            if (e->Test()) break;
            if (lockless) continue;
            e->Set(MsgDmDepots::OutOfSync);
            break;
        }
        if (pattern && !byPath && !WildMatch(pattern->Text(), row.DPname.Text(), fold)) continue;
        out.depot = row;
        rows.push_back(out);
    }
    // A failed read leaves no partial listing: Next then gives null at once.
    if (e->Test()) rows.clear();
}
