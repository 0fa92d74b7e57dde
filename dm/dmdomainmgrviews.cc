/*
 * Moves view rows between a view table and arrays in memory. A name's rows are numbered in one
 * sequence, change-view rows first, and Read splits them by map flag while Write joins and
 * renumbers them. Differ reads through Read and compares by position, so a caller can find out
 * whether Write is needed. Each table operation takes its own locks, so nothing holds the rows
 * still between a Differ and a following Write.
 */
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmdomainmgrint.h"
#include "map/viewmap.h"
#include "schema/schemas.h"

namespace DomainRows {

namespace {

// Flag 0 and any value outside 1 to 5 count as a plain include line.
MapType LineType(int flag) {
    switch (flag) {
    case 1: return MapExclude;
    case 2: return MapOverlay;
    case 3: return MapHave;
    case 4: return MapVariant;
    case 5: return MapDitto;
    default: return MapInclude;
    }
}

// Every stored row of the name, under a lock of its own set.
void ReadAll(DbTable *t, const StrPtr &name, DbArray &out, Error *e) {
    DmrView key;
    key.VIname.Set(name);
    key.VIseq = 0;
    DbCursor c(t);
    // The scan starts at sequence 0 of the name and has to stop at the first row of another name,
    // because the cursor would otherwise run on through the table.
    c.Position(&key);
    DmrView r;
    while (c.Next(&r, e)) {
        if (StrPtr::SCompare(r.VIname, name)) break;
        out.Put(&r, e);
        if (e->Test()) return;
        r = DmrView();
    }
}

}  // namespace

void Add(DbArray &rows, int flag, const StrPtr &left, const StrPtr &right) {
    DmrView v;
    v.VImapflag = flag;
    v.VIdfile.Set(left);
    v.VIvfile.Set(right);
    rows.New(&v);
}

void Read(Dm &dm, const StrPtr &name, int table, DbArray &view, DbArray *changeView, bool keepHave, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DbArray all(*GetSchemas().view);
    ReadAll(t, name, all, e);
    for (int i = 0; i < all.Count() && !e->Test(); i++) {
        const DmrView &r = *(const DmrView *)all.Get(i);
        if (r.VImapflag == 4) {
            if (changeView) changeView->New(&r);
        } else if (r.VImapflag != 3 || keepHave) {
            view.New(&r);
        }
    }
}

// One counter runs through both arrays: two change-view rows and three view rows become 0 to 4.
// Names and numbers in the given rows are ignored, since each row is copied and numbered again.
void Write(Dm &dm, const StrPtr &name, int table, const DbArray &view, const DbArray *changeView, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    int seq = 0;
    auto put = [&](const DbArray &rows) {
        for (int i = 0; i < rows.Count() && !e->Test(); i++) {
            DmrView r = *(const DmrView *)rows.Get(i);
            r.VIname.Set(name);
            r.VIseq = seq++;
            t->Put(&r, e);
        }
    };
    if (changeView) put(*changeView);
    put(view);
    // Goes on from the next number, 5 in that case, and deletes until a number is missing. This
    // relies on the stored rows being numbered without gaps, as the loop above leaves them.
    for (DmrView r; !e->Test(); r = DmrView()) {
        r.VIname.Set(name);
        r.VIseq = seq++;
        if (!t->Get(&r, e) || e->Test()) break;
        t->Delete(&r, e);
    }
}

void Delete(Dm &dm, const StrPtr &name, int table, Error *e) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DbArray all(*GetSchemas().view);
    // The rows are collected before the first deletion, so no cursor is walking the table while it
    // changes.
    ReadAll(t, name, all, e);
    for (int i = 0; i < all.Count() && !e->Test(); i++) t->Delete(all.Get(i), e);
}

// Without changeView the stored change-view rows are not compared. False is also the answer after
// a failed read, so e must be tested before trusting it.
bool Differ(Dm &dm, const StrPtr &name, int table, const DbArray &view, const DbArray *changeView, Error *e) {
    DbArray storedView(*GetSchemas().view), storedChange(*GetSchemas().view);
    Read(dm, name, table, storedView, &storedChange, true, e);
    if (e->Test()) return false;
    if (changeView) {
        if (changeView->Count() != storedChange.Count()) return true;
        for (int i = 0; i < changeView->Count(); i++)
            if (DmrView::Differs(*(const DmrView *)changeView->Get(i), *(const DmrView *)storedChange.Get(i)))
                return true;
    }
    // Fewer stored rows than given ones is a difference. The other way round depends on the kind
    // of the surplus: with 3 rows given and 5 stored, the stored row at index 3 must be a have-map
    // line.
    if (view.Count() > storedView.Count()) return true;
    for (int i = 0; i < view.Count(); i++)
        if (DmrView::Differs(*(const DmrView *)view.Get(i), *(const DmrView *)storedView.Get(i))) return true;
    // Surplus stored rows are the have-map lines a view change left.
    if (storedView.Count() > view.Count() && ((const DmrView *)storedView.Get(view.Count()))->VImapflag != 3)
        return true;
    return false;
}

void ToMap(const DbArray &rows, ViewMap &out) {
    for (int i = 0; i < rows.Count(); i++) {
        const DmrView &r = *(const DmrView *)rows.Get(i);
        out.Insert(r.VIdfile, r.VIvfile, LineType(r.VImapflag));
    }
}

}  // namespace DomainRows
