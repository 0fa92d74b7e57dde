// The havemaps of graph clients (db.haveview): the view lines a synced
// repository had when the client's view changed, kept until the client
// syncs that repository again.
#include <memory>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"

namespace {

// Selects by the left side the lines of a repository, named with or
// without its ".git".
void RepoPatterns(ViewMap &m, const StrPtr &repo) {
    // The right sides stay empty because the patterns are only ever matched by their left side.
    StrBuf with(repo), without(StripGitSuffix(repo));
    with << "/...";
    without << "/...";
    m.Insert(with, StrRef(""), MapInclude);
    m.Insert(without, StrRef(""), MapInclude);
}

// The lines of map for the repository (a new map), or null when none.
ViewMap *RepoLines(ViewMap &map, const StrPtr &repo) {
    ViewMap patterns;
    RepoPatterns(patterns, repo);
    // Joining left to left keeps the part of the map that falls under the repository. An empty
    // join is turned into null, so callers need only test the pointer.
    std::unique_ptr<ViewMap> j(ViewMap::Join(map, LHS, patterns, LHS));
    if (!j || !j->Count()) return nullptr;
    return j.release();
}

// Null counts as an empty map. The comparison goes by position, so the same lines in another order
// count as different.
bool SameLines(const ViewMap *a, const ViewMap *b) {
    const int na = a ? a->Count() : 0, nb = b ? b->Count() : 0;
    if (na != nb) return false;
    for (int i = 0; i < na; ++i) {
        const ViewMapEntry *x = a->GetEntry(i), *y = b->GetEntry(i);
        if (x->Type() != y->Type() || x->Half(LHS).Text() != y->Half(LHS).Text() ||
            x->Half(RHS).Text() != y->Half(RHS).Text())
            return false;
    }
    return true;
}

}   // namespace

// For each repository the client has synced, saves the current view lines if the new view would
// change them. It has to run while the old view is still stored, since that is what GetView reads.
// With haveRows the rows are handed to the caller and not written here.
void Dm::SaveHaveViews(const StrPtr &client, const DbArray &newRows, DbArray *haveRows, Error *e) {
    DbArray haves(*GetSchemas().reference);
    if (!ListClientHaveReferences(client, haves, e) || e->Test()) return;
    std::unique_ptr<ViewMap> current(GetView(client, e, nullptr));
    if (e->Test()) return;
    std::unique_ptr<ViewMap> saved(ReadViewRows(client, TBL_HAVEVIEW, e));
    if (e->Test()) return;
    DbArray own(*GetSchemas().view);
    DbArray &rows = haveRows ? *haveRows : own;
    // What is saved already stays.
    if (saved) MapToViewRows(*saved, rows);
    ViewMap next;
    for (int i = 0; i < newRows.Count(); ++i) {
        const DmrView &r = *(const DmrView *)newRows.Get(i);
        next.Insert(r.VIdfile, r.VIvfile,
                    r.VImapflag >= MapInclude && r.VImapflag <= MapDitto ? (MapType)r.VImapflag : MapInclude);
    }
    ViewMap empty;
    ViewMap &was = current ? *current : empty;
    // Both maps are disambiguated before they are compared, so that they are in the same form.
    next.Disambiguate();
    was.Disambiguate();
    for (int i = 0; i < haves.Count(); ++i) {
        const StrPtr &repo = ((const DmrReference *)haves.Get(i))->RFrepo;
        if (saved) {
            std::unique_ptr<ViewMap> kept(RepoLines(*saved, repo));
            // The first saved lines win. If a view goes from A to B to C with no sync between, A's
            // lines are saved at the first change and the second one skips the repository, so A
            // remains the view it was synced with.
            if (kept) continue;
        }
        std::unique_ptr<ViewMap> before(RepoLines(was, repo)), after(RepoLines(next, repo));
        if (SameLines(before.get(), after.get())) continue;
        // A repository the old view did not map has no lines to save.
        if (before) MapToViewRows(*before, rows);
    }
    if (!haveRows) WriteViewRows(client, rows, TBL_HAVEVIEW, nullptr, e);
}

// With a cache, the first call reads the rows and later ones reuse them. The caller owns both the
// cache and the returned map, which is a separate copy; null means no saved lines, or an error in
// e.
ViewMap *Dm::GetRepoHaveView(const StrPtr &client, const StrPtr *repo, ViewMap **cache, Error *e) {
    std::unique_ptr<ViewMap> map;
    if (cache) {
        if (!*cache) *cache = ReadViewRows(client, TBL_HAVEVIEW, e);
        if (e->Test() || !*cache) return nullptr;
        map = std::make_unique<ViewMap>();
        map->Assign(**cache);
    } else {
        map.reset(ReadViewRows(client, TBL_HAVEVIEW, e));
    }
    if (e->Test() || !map || !map->Count()) return nullptr;
    if (!repo) return map.release();
    return RepoLines(*map, *repo);
}

void Dm::ClearRepoHaveView(const StrPtr &client, const StrPtr &repo, Error *e) {
    std::unique_ptr<ViewMap> map(ReadViewRows(client, TBL_HAVEVIEW, e));
    if (e->Test() || !map) return;
    ViewMap patterns;
    RepoPatterns(patterns, repo);
    for (int i = 0; i < map->Count();) {
        // After a removal the next entry moves into index i, so i advances only when the entry is
        // kept.
        if (ViewMap::CoversPath(patterns, LHS, map->GetEntry(i)->Half(LHS).Text())) map->Remove(i);
        else ++i;
    }
    DbArray rows(*GetSchemas().view);
    MapToViewRows(*map, rows);
    // The remaining lines are written back as the client's whole set, even when none are left.
    WriteViewRows(client, rows, TBL_HAVEVIEW, nullptr, e);
}

ViewMap *Dm::ClientRepoHaveView(const StrPtr &client, const DmrRepo *repo, ViewMap **cache, Error *e) {
    return GetRepoHaveView(client, repo ? &repo->RPrepo : nullptr, cache, e);
}
