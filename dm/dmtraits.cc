/*
 * Reads, shares, copies and changes numbered attribute sets, keeping the count of holders in the
 * set's reference row. UpdateTraits does the sharing: it reads the count, looks up a mask of steps
 * by operation and count, and runs them under one lock set. SetFileTraits builds on it: it makes
 * the holder's set private, writes the attributes, then stores a newly allocated number in the
 * opened or revision row. The Dm methods at the end mostly forward here, but CaptureTraits must
 * come before TakeCapturedTraits.
 */
#include "dm/dmtraits.h"

#include <algorithm>
#include <memory>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/msgdm16.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipearray.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

const StrRef refsName("refs");

// Steps of UpdateTraits, combined as bits. They run in the order of the code there, not by bit
// value. A table entry with A_CLASSIFY is provisional: its final steps depend on the kinds of
// attributes the loaded rows hold.
enum Action {
    A_LOAD = 0x1,
    A_CLASSIFY = 0x2,
    A_CLEAR = 0x4,
    A_ALLOCATE = 0x8,
    A_COPY_TYPED = 0x10,
    A_COPY_PROPAGATING = 0x20,
    A_DELETE_SET = 0x40,
    A_SHARE = 0x80,
    A_RELEASE = 0x100,
};

// By operation and holders (0, 1, 2 or more).
const int actions[4][3] = {
    // clang-format off
    {0, A_LOAD | A_CLASSIFY, A_LOAD | A_CLASSIFY},
    {0, A_SHARE, A_SHARE},
    {0, A_LOAD | A_DELETE_SET, A_RELEASE},
    {A_ALLOCATE, 0, A_LOAD | A_RELEASE | A_ALLOCATE | A_COPY_TYPED},
    // clang-format on
};

// Every row of a set, its reference row included.
void LoadSet(DbTable *t, int set, DbArray &rows, Error *e) {
    DmrTraits key, row;
    key.TTtraitlot = set;
    DbCursor c(t);
    c.Position(&key);
    while (c.Next(&row, e) && row.TTtraitlot == set) rows.New(&row);
}

void PutRefs(DbTable *t, int set, int holders, Error *e) {
    DmrTraits r;
    r.TTtraitlot = set;
    r.TTname.Set(refsName);
    r.TTtype = 0;
    r.TTvalue.Set(StrNum(holders));
    t->Put(&r, e);
}

// The opened row's set, rewritten in place.
template <class Row>
int SetOpenedSet(DbTable *t, const StrPtr &cfile, int set, Error *e) {
    Row row;
    row.WOcfile.Set(cfile);
    if (!t->Get(&row, e)) return 0;
    row.WOtraitlot = set;
    t->Put(&row, e);
    return e->Test() ? 0 : 1;
}

}   // namespace

int DmTraits::UpdateTraits(Dm &dm, int &set, int op, DmTraitAllocator alloc, void *allocArg, int edge,
                           const StrPtr &fileName, Error *e) {
    // Set 0 has nothing to share or drop; only MakePrivate accepts it, since that is how a holder
    // without attributes gets its first set.
    if (op < PassOn || op > MakePrivate || (set == 0 && op != MakePrivate)) return 0;
    DbLockSet ls(dm.Env());
    // These two operations may allocate, and an allocator such as LocalTraitSet advances a
    // counter, so the counter table is locked together with db.traits rather than in the middle of
    // the change.
    if (op == PassOn || op == MakePrivate) ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    DbTable *t = ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;

    int holders = 0;
    if (set) {
        DmrTraits refs;
        refs.TTtraitlot = set;
        refs.TTname.Set(refsName);
        if (t->Get(&refs, e)) holders = refs.TTvalue.Atoi();
        if (e->Test()) return 0;
    }
    int todo = actions[op][holders < 2 ? (holders < 0 ? 0 : holders) : 2];

    DbArray rows(*GetSchemas().traits);
    // An edge server checks every set it would change.
    if (edge) todo |= A_LOAD;
    if ((todo & A_LOAD) && set) LoadSet(t, set, rows, e);
    if (e->Test()) return 0;
    bool propagating = false, ordinary = false;
    for (int i = 0; i < rows.Count(); i++) {
        const DmrTraits &r = *(const DmrTraits *)rows.Get(i);
        if (r.TTtype == 2) propagating = true;
        else if (r.TTtype != 0) ordinary = true;
    }
    if (edge && propagating) {
        e->Set(MsgDm16::EdgePropagating) << fileName << "update";
        return 0;
    }
    // PassOn decides by content. With ordinary rows alone the new holder gets set 0; with
    // propagating rows alone the set is shared as it is; with both, a new set receives just the
    // type 2 rows. If set 12 holds one row of each type and the allocator gives 40, set becomes
    // 40, with one attribute and one holder, and set 12 keeps its own count.
    if (todo & A_CLASSIFY) {
        todo = A_CLEAR;
        if (propagating) todo = ordinary ? A_ALLOCATE | A_COPY_PROPAGATING : A_SHARE;
    }

    // The old number is kept because set is about to be rewritten, while the reference row to
    // raise or lower still belongs to the old set.
    const int old = set;
    if (todo & A_CLEAR) set = 0;
    if (todo & A_ALLOCATE) {
        int n = alloc ? alloc(allocArg, e) : 0;
        if (e->Test()) return 0;
        set = n;
    }
    for (int i = 0; i < rows.Count() && (todo & (A_COPY_TYPED | A_COPY_PROPAGATING)); i++) {
        DmrTraits r = *(const DmrTraits *)rows.Get(i);
        // The old reference row is never copied, since the new set gets its own below. MakePrivate
        // copies both attribute types, PassOn just type 2.
        if (r.TTtype == 0 || ((todo & A_COPY_PROPAGATING) && !(todo & A_COPY_TYPED) && r.TTtype != 2)) continue;
        r.TTtraitlot = set;
        t->Put(&r, e);
    }
    if (todo & A_DELETE_SET)
        for (int i = 0; i < rows.Count(); i++) t->Delete(rows.Get(i), e);
    // For MakePrivate on set 12 with 3 holders, the count of 12 falls to 2 and the new set starts
    // with 1.
    if (todo & A_SHARE) PutRefs(t, old, holders + 1, e);
    if (todo & A_RELEASE) PutRefs(t, old, holders - 1, e);
    if (todo & A_ALLOCATE) PutRefs(t, set, 1, e);
    if (e->Test()) return 0;
    // A PassOn that cleared or shared the set returns 0 too, so a caller has to read set itself to
    // learn what the new holder should name.
    return (todo & A_ALLOCATE) ? 1 : 0;
}

int DmTraits::CountPropagatingTraits(Dm &dm, int set, Error *e) {
    if (!set) return 0;
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_TRAITS, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    DbArray rows(*GetSchemas().traits);
    LoadSet(t, set, rows, e);
    int n = 0;
    for (int i = 0; i < rows.Count(); i++) n += ((const DmrTraits *)rows.Get(i))->TTtype == 2;
    return n;
}

void DmTraits::GetTraits(Dm &dm, int set, DbArray &out, ViewMap *filter, DbLockSet::Mode lockMode, Error *e) {
    out.Clear();
    if (!set) return;
    DbArray rows(*GetSchemas().traits);
    {
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_TRAITS, lockMode);
        if (!ls.Lock(e)) return;
        LoadSet(t, set, rows, e);
    }
    if (e->Test()) return;
    if (!filter || !filter->Count()) {
        // Without a filter the reference row is handed out along with the attributes, so callers
        // must expect a type 0 row.
        for (int i = 0; i < rows.Count(); i++) out.New(rows.Get(i));
        return;
    }
    DbPipeMapCheck check(new DbPipeArray(&rows, DbPipeArray::Borrowed), "TTname", filter, LHS);
    DmrTraits r;
    while (check.Fetch(&r, e)) out.New(&r);
}

int DmTraits::SetFileTraits(Dm &dm, DbArray &rows, int opened, int deleting, int toSpec, int toTransfer,
                            const StrPtr &file, int rev, DmTraitAllocator alloc, void *allocArg, int edge,
                            const StrPtr &fileName, Error *e) {
    if (!rows.Count()) return 0;
    DbLockSet ls(dm.Env());
    ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    DbTable *traits = ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
    DbTable *working = ls.GetDb(dm.WorkingTable(), DbLockSet::WRITE);
    DbTable *revs;
    if (toSpec) revs = ls.GetDb(TBL_REVSX, DbLockSet::WRITE);
    else if (toTransfer) revs = ls.GetDb(TBL_REVTX, DbLockSet::WRITE);
    else {
        revs = ls.GetDb(TBL_REV, DbLockSet::WRITE);
        ls.GetDb(TBL_REVDX, DbLockSet::WRITE);
        ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
    }
    if (!ls.Lock(e)) return 0;

    int set = ((const DmrTraits *)rows.Get(0))->TTtraitlot;
    if (deleting) {
        // A deletion is all or nothing: if one named attribute is absent from the set, the call
        // returns 0 before the first write.
        for (int i = 0; i < rows.Count(); i++) {
            DmrTraits probe = *(const DmrTraits *)rows.Get(i);
            if (!traits->Get(&probe, e)) return 0;
        }
    }

    auto setHolder = [&](int newSet) -> int {
        if (opened)
            return dm.WorkingTable() == TBL_WORKINGG ? SetOpenedSet<DmrWorkingG>(working, file, newSet, e)
                                                     : SetOpenedSet<DmrWorking>(working, file, newSet, e);
        DmrRev r;
        r.REdfile.Set(file);
        r.RErev = rev;
        if (!revs->Get(&r, e)) return 0;
        r.REtraitlot = newSet;
        dm.PutRev(r, toSpec, toTransfer, e);
        return e->Test() ? 0 : 1;
    };

    if (deleting && set) {
        DbArray whole(*GetSchemas().traits);
        LoadSet(traits, set, whole, e);
        if (e->Test()) return 0;
        // The loaded set includes its reference row, so 2 attributes load as 3 rows, and deleting
        // both satisfies 3 == 2 + 1. The holder then lets go of the whole set and names 0 instead
        // of keeping a set without attributes. The count relies on each name appearing once in
        // rows.
        if (whole.Count() == rows.Count() + 1) {
            UpdateTraits(dm, set, DropHolder, alloc, allocArg, edge, fileName, e);
            if (e->Test()) return 0;
            setHolder(0);
            return e->Test() ? 0 : 1;
        }
    }

    // Must come before the writes below: other holders of a shared set would otherwise see this
    // file's change. It rewrites set when it allocates.
    const int allocated = UpdateTraits(dm, set, MakePrivate, alloc, allocArg, edge, fileName, e);
    if (e->Test()) return 0;
    for (int i = 0; i < rows.Count() && !e->Test(); i++) {
        DmrTraits r = *(const DmrTraits *)rows.Get(i);
        r.TTtraitlot = set;
        if (deleting) traits->Delete(&r, e);
        else traits->Put(&r, e);
    }
    if (e->Test()) return 0;
    if (!allocated) return 1;
    return setHolder(set);
}

int DmTraits::NewSet(Dm &dm, const std::vector<DmrTraits> &pairs, int holders, DmTraitAllocator alloc, void *allocArg,
                     Error *e) {
    const auto isRefs = [](const DmrTraits &p) { return p.TTname == refsName; };
    // True for an empty list as well, so no number is used up for a set without attributes.
    if (std::all_of(pairs.begin(), pairs.end(), isRefs)) return 0;
    const int set = alloc(allocArg, e);
    if (e->Test()) return 0;
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    for (const DmrTraits &p : pairs) {
        if (isRefs(p)) continue;
        DmrTraits own = p;
        own.TTtraitlot = set;
        t->Put(&own, e);
        if (e->Test()) return 0;
    }
    PutRefs(t, set, holders, e);
    return e->Test() ? 0 : set;
}

int Dm::NewTraitSet(const std::vector<DmrTraits> &pairs, int holders, TraitAllocator alloc, void *allocArg, Error *e) {
    return DmTraits::NewSet(*this, pairs, holders, alloc, allocArg, e);
}

// False means that a capture was already there and is left in place. The capture outlives this
// lock set: TakeCapturedTraits finds it through another one on the same environment.
bool Dm::CaptureTraits() {
    DbLockSet ls(Env());
    if (ls.Capture(TBL_TRAITS)) return false;
    ls.SetCapture(TBL_TRAITS, new DbArray(*GetSchemas().traits));
    return true;
}

std::vector<DmrTraits> Dm::TakeCapturedTraits() {
    std::vector<DmrTraits> out;
    DbLockSet ls(Env());
    if (DbArray *a = ls.Capture(TBL_TRAITS))
        for (int i = 0; i < a->Count(); i++) out.push_back(*static_cast<const DmrTraits *>(a->Get(i)));
    ls.FreeCapture(TBL_TRAITS);
    return out;
}

int Dm::LocalTraitSet(void *dm, Error *e) { return static_cast<Dm *>(dm)->NextCounter(StrRef("traits"), 0, e); }

int Dm::UpdateTraits(int &set, int op, TraitAllocator alloc, void *allocArg, int edge, const StrPtr &fileName,
                     Error *e) {
    return DmTraits::UpdateTraits(*this, set, op, alloc, allocArg, edge, fileName, e);
}

int Dm::CountPropagatingTraits(int set, Error *e) { return DmTraits::CountPropagatingTraits(*this, set, e); }

void Dm::GetTraits(int set, DbArray &out, ViewMap *filter, DbLockSet::Mode lockMode, Error *e) {
    DmTraits::GetTraits(*this, set, out, filter, lockMode, e);
}

void Dm::GetTraitsRead(int set, DbArray &out, ViewMap *filter, Error *e) {
    DmTraits::GetTraitsRead(*this, set, out, filter, e);
}

int Dm::SetFileTraits(DbArray &rows, int opened, int deleting, int toSpec, int toTransfer, const StrPtr &file, int rev,
                      TraitAllocator alloc, void *allocArg, int edge, const StrPtr &fileName, Error *e) {
    return DmTraits::SetFileTraits(*this, rows, opened, deleting, toSpec, toTransfer, file, rev, alloc, allocArg, edge,
                                   fileName, e);
}

void Dm::SetTraits(DbArray &rows, int remove, const StrPtr &clientFile, int workRev, TraitAllocator alloc,
                   void *allocArg, const StrPtr &depotFile, Error *e) {
    if (!rows.Count()) return;
    SetFileTraits(rows, 1, remove, 0, 0, clientFile, workRev, alloc, allocArg, 0, depotFile, e);
    if (e->Test()) return;
    // SetFileTraits stamps the set number on its own copies of the rows, and the change may have
    // moved the file to another set or to none. The number is therefore read back from the opened
    // row and written into the caller's rows.
    int set = 0;
    {
        DbLockSet ls(env);
        DbTable *t = ls.GetDb(workingTable, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        if (workingTable == TBL_WORKINGG) {
            DmrWorkingG w;
            w.WOcfile.Set(clientFile);
            if (t->Get(&w, e)) set = w.WOtraitlot;
        } else {
            DmrWorking w;
            w.WOcfile.Set(clientFile);
            if (t->Get(&w, e)) set = w.WOtraitlot;
        }
    }
    if (e->Test()) return;
    for (int i = 0; i < rows.Count(); i++) ((DmrTraits *)rows.Get(i))->TTtraitlot = set;
}
