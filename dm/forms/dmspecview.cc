// View rows of a form (client, label and branch views, the typemap): read
// in sequence order, compared and rewritten as a whole.
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace {

// The stored rows of a name in sequence order, change-view rows apart
// when changeRows is given (dropped otherwise).
void ReadRows(DbTable *t, const StrPtr &name, DbArray &rows, DbArray *changeRows, Error *e) {
    // Starts at sequence 0 of the name and reads on until another name turns up. Rows are added
    // behind whatever the arrays already hold.
    DmrView key;
    key.VIname.Set(name);
    key.VIseq = 0;
    DbCursor c(t);
    c.Position(&key);
    DmrView r;
    while (c.Next(&r, e)) {
        if (StrPtr::SCompare(r.VIname, name)) break;
        if (r.VImapflag == MapVariant) {
            if (changeRows) changeRows->New(&r);
        } else {
            rows.New(&r);
        }
        r = DmrView();
    }
}

}   // namespace

// A failed lock leaves the arrays as they were and shows in e alone, so callers test e before they
// trust an empty result.
void Dm::ViewRows(const StrPtr &name, int table, DbArray &rows, Error *e, DbArray *changeRows) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    ReadRows(t, name, rows, changeRows, e);
}

void Dm::CopyView(const StrPtr &name, DbArray &rows, Error *e, DbArray *changeRows) {
    ViewRows(name, viewTable, rows, e, changeRows);
}

// Overwrites the stored rows under one write lock and numbers them from 0 without gaps, which the
// trimming at the end and DelViewRows depend on.
void Dm::WriteViewRows(const StrPtr &name, const DbArray &rows, int table, const DbArray *changeRows, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    int seq = 0;
    auto writeAll = [&](const DbArray *a) {
        for (int i = 0; a && i < a->Count() && !e->Test(); ++i) {
            DmrView r = *(const DmrView *)a->Get(i);
            r.VIname.Set(name);
            r.VIseq = seq++;
            t->Put(&r, e);
        }
    };
    // Change-view rows take the first numbers: 2 of them and 3 view rows get 0 and 1, then 2 to 4.
    // A null changeRows writes none, and the view rows begin at 0.
    writeAll(changeRows);
    writeAll(&rows);
    // Rows beyond the new end go.
    while (!e->Test()) {
        DmrView r;
        r.VIname.Set(name);
        r.VIseq = seq++;
        if (!t->Delete(&r, e)) break;
    }
}

void Dm::MapToViewRows(const ViewMap &map, DbArray &rows, const ViewMap *changeMap, DbArray *changeRows) {
    auto add = [](const ViewMap &m, DbArray &to, int flag) {
        std::vector<const ViewMapEntry *> lines;
        // The map lists its entries in the reverse of view order, so they are gathered and walked
        // backwards; the order of the rows later sets their sequence numbers.
        for (const ViewMapEntry *l = m.Head(); l; l = l->Next()) lines.push_back(l);
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            const ViewMapEntry *l = *it;
            DmrView r;
            r.VImapflag = flag < 0 ? (int)l->Type() : flag;
            r.VIdfile.Set(l->Half(LHS).Text());
            r.VIvfile.Set(l->Half(RHS).Text());
            to.New(&r);
        }
    };
    // The MapVariant flag lets ReadRows part the change rows again, even when they share one array
    // with the ordinary rows.
    if (changeMap) add(*changeMap, changeRows ? *changeRows : rows, MapVariant);
    add(map, rows, -1);
}

void Dm::PutView(const StrPtr &name, const DbArray &rows, Error *e, const DbArray *changeRows) {
    WriteViewRows(name, rows, viewTable, changeRows, e);
}

bool Dm::ViewRowsChanged(const StrPtr &name, const DbArray &rows, int table, DbArray *haveRows,
                         const DbArray *changeRows, Error *e) {
    DbArray stored(*GetSchemas().view);
    DbArray storedChange(*GetSchemas().view);
    // Without changeRows the stored change rows are dropped and take no part in the answer.
    ViewRows(name, table, stored, e, changeRows ? &storedChange : nullptr);
    if (e->Test()) return false;
    // Have-map lines follow the ordinary ones; the caller's rows hold none.
    int plain = 0;
    for (int i = 0; i < stored.Count(); ++i) {
        const DmrView *s = (const DmrView *)stored.Get(i);
        if (s->VImapflag == MapHave) {
            if (haveRows) haveRows->New(s);
        } else {
            ++plain;
        }
    }
    // Rows are compared by position. With 5 stored rows, 2 of them have-map lines, plain is 3, and
    // the have-map lines at the end are not reached.
    bool changed = rows.Count() != plain;
    for (int i = 0; !changed && i < rows.Count(); ++i)
        changed = DmrView::Differs(*(const DmrView *)rows.Get(i), *(const DmrView *)stored.Get(i));
    if (changeRows) {
        changed = changed || changeRows->Count() != storedChange.Count();
        for (int i = 0; !changed && i < changeRows->Count(); ++i)
            changed = DmrView::Differs(*(const DmrView *)changeRows->Get(i), *(const DmrView *)storedChange.Get(i));
    }
    return changed;
}

bool Dm::ViewDiffers(const StrPtr &name, const DbArray &rows, Error *e, DbArray *haveRows, const DbArray *changeRows) {
    return ViewRowsChanged(name, rows, viewTable, haveRows, changeRows, e);
}

// Deletes sequence 0, 1, 2 and so on until a number is missing.
void Dm::DelViewRows(const StrPtr &name, int table, Error *e) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(table, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (int seq = 0; !e->Test(); ++seq) {
        DmrView r;
        r.VIname.Set(name);
        r.VIseq = seq;
        if (!t->Delete(&r, e)) break;
    }
}

void Dm::DelView(const StrPtr &name, Error *e) { DelViewRows(name, viewTable, e); }
