/*
 * Keeps the repository and submodule rows and finds repositories by view patterns.
 * ListReposMatching reads the table and MatchRepos takes rows already in memory, but both filter
 * through RepoMatchSelector, which decides by joining maps. Submodule rows belong to a repository
 * by name, so DelRepo removes them along with it, and GetSubmoduleMap turns them into a view.
 */
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmremotes.h"
#include "dm/dmscan.h"
#include "dm/ident/dmidentrows.h"
#include "dm/ident/msgdmident.h"
#include "map/viewmap.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// "name/..." of a repository name, with or without its ".git".
void RepoWild(StrBuf &out, const StrPtr &name, bool strip) {
    // "//r/a.git" gives "//r/a/..." when stripped and "//r/a.git/..." when not.
    if (strip) out.Set(StripGitSuffix(name));
    else out.Set(name);
    out << "/...";
}

}   // namespace

// Both spellings go into the map, so a pattern may name the repository with or without ".git".
// Only left sides are joined, so the right sides stay empty; a single common line is a match.
int RepoMatchSelector::Select(const void *row) {
    const DmrRepo &r = *(const DmrRepo *)row;
    StrBuf with, without;
    RepoWild(with, r.RPrepo, false);
    RepoWild(without, r.RPrepo, true);
    ViewMap own;
    own.Insert(with, StrRef(""));
    own.Insert(without, StrRef(""));
    ViewMap *joined = ViewMap::Join(own, LHS, names, LHS);
    const int hit = joined && joined->Count() > 0;
    delete joined;
    return hit;
}

// A missing row sets an error only in modes 1 and 2; in other modes the result is 0 with e
// untouched.
int Dm::GetRepo(const StrPtr &name, DmrRepo &row, int mode, Error *e) {
    if (e->Test()) return 0;
    row.RPrepo.Set(name);
    if (DmKeyedGet(Env(), TBL_REPO, row, e)) return 1;
    if (!e->Test() && (mode == 1 || mode == 2)) e->Set(MsgDmIdent::NoSuchRepo) << StripGitSuffix(name);
    return 0;
}

int Dm::PutRepo(const DmrRepo &row, Error *e) { return DmKeyedPutChanged(Env(), TBL_REPO, row, DmrRepo::Differs, e); }

void Dm::DelRepo(const StrPtr &name, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_REPO, DbLockSet::WRITE);
    DbTable *sm = ls.GetDb(TBL_SUBMODULE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // Submodules first: a failed delete leaves the repository in place.
    for (const DmrSubmodule &s : DmRowsUnder(sm, name, &DmrSubmodule::SMrepo, e)) {
        if (e->Test()) return;
        sm->Delete(&s, e);
    }
    // Needed besides the test in the loop: it catches a failed read that gave no rows and a
    // failure of the last delete.
    if (e->Test()) return;
    DmrRepo r;
    r.RPrepo.Set(name);
    t->Delete(&r, e);
}

int Dm::ListReposMatching(DbArray &out, ViewMap &names, Error *e) {
    DbLockSet ls(Env());
    // The scan names its table to the lock set, so it has to be built before Lock is called.
    auto *scan = new DbPipeDb(&ls, TBL_REPO, DbLockSet::READ, 0);
    scan->SetEmptyReason(&MsgDmIdent::NoSuchRepo);
    DbPipeSelect sel(scan, new RepoMatchSelector(names));
    if (!ls.Lock(e)) return 0;
    DbPipe::FetchAll(&sel, &out, e);
    // The answer comes from the scan's row count and not from out, so look at out to learn whether
    // a name matched.
    return scan->RowsReturned() > 0;
}

void Dm::MatchRepos(DbArray &in, DbArray &out, ViewMap &names, Error *e) {
    DbPipeSelect sel(new DbPipeArray(&in, DbPipeArray::Borrowed), new RepoMatchSelector(names));
    DbPipe::FetchAll(&sel, &out, e);
}

void Dm::PutSubmodule(const DmrSubmodule &row, Error *e) { DmKeyedPut(Env(), TBL_SUBMODULE, row, e); }

void Dm::DelSubmodule(const DmrSubmodule &row, Error *e) { DmKeyedDelete(Env(), TBL_SUBMODULE, row, e); }

// The caller owns the returned map. It is null on failure, but an empty map when the repository
// has no submodules.
ViewMap *Dm::GetSubmoduleMap(const StrPtr &repo, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_SUBMODULE, DbLockSet::READ);
    if (!ls.Lock(e)) return nullptr;
    std::vector<DmrSubmodule> rows = DmRowsUnder(t, repo, &DmrSubmodule::SMrepo, e);
    if (e->Test()) return nullptr;
    auto *map = new ViewMap;
    const StrBuf base = StripGitSuffix(repo);
    for (const DmrSubmodule &s : rows) {
        StrBuf line(base);
        line << "/" << s.SMpath << "/...";
        // Each line maps to itself: path "lib/z" in "//r/a.git" gives "//r/a/lib/z/..." on both
        // sides.
        map->Insert(line, line, MapInclude);
        if (Tunables::Get(DT_GRAPH) >= 5) DebugPrintf(DT_GRAPH, "Map entry %s\n", line.Text());
    }
    return map;
}

void Dm::CopySubmodules(const StrPtr &from, const StrPtr &to, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_SUBMODULE, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // Each row is taken by value because its repository is changed before it is put back; the
    // source rows stay.
    for (DmrSubmodule s : DmRowsUnder(t, from, &DmrSubmodule::SMrepo, e)) {
        if (e->Test()) return;
        s.SMrepo.Set(to);
        t->Put(&s, e);
    }
}
