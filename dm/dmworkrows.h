// Opened-file and resolve rows of the current client's tables, whichever
// table that is. The graph tables (db.workingg, db.resolveg) have rows of
// their own layout; the operations see an opened row as a DmrWorking (the
// columns both layouts have) and keep a graph row's other columns when
// they rewrite it.
#pragma once

#include <vector>

#include "db/table.h"
#include "dm/dmscan.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

template <class To, class From>
void DmCopyWorkingColumns(To &t, const From &f) {
    t.WOcfile = f.WOcfile;
    t.WOdfile = f.WOdfile;
    t.WOclient = f.WOclient;
    t.WOuser = f.WOuser;
    t.WOhrev = f.WOhrev;
    t.WOwrev = f.WOwrev;
    t.WOvirtual = f.WOvirtual;
    t.WOtype = f.WOtype;
    t.WOaction = f.WOaction;
    t.WOchange = f.WOchange;
    t.WOmodtime = f.WOmodtime;
    t.WOislocked = f.WOislocked;
    for (size_t i = 0; i < sizeof t.WOdigest; i++) t.WOdigest[i] = f.WOdigest[i];
    t.WOsize = f.WOsize;
    t.WOtraitlot = f.WOtraitlot;
    t.WOtampered = f.WOtampered;
    t.WOctype = f.WOctype;
    t.WOmfile = f.WOmfile;
    t.WOstatus = f.WOstatus;
}

// 1 with the stored row of w's client file in w.
inline int DmGetWorking(DbTable *t, int table, DmrWorking &w, Error *e) {
    if (table != TBL_WORKINGG) return t->Get(&w, e);
    DmrWorkingG g;
    g.WOcfile = w.WOcfile;
    if (!t->Get(&g, e)) return 0;
    DmCopyWorkingColumns(w, g);
    return 1;
}

// The writes: only where rows are written (Q9_TABLE_WRITES, db/table.h).
#ifdef Q9_TABLE_WRITES
inline void DmPutWorking(DbTable *t, int table, const DmrWorking &w, Error *e) {
    if (table != TBL_WORKINGG) {
        t->Put(&w, e);
        return;
    }
    DmrWorkingG g;
    g.WOcfile = w.WOcfile;
    t->Get(&g, e);
    if (e->Test()) return;
    DmCopyWorkingColumns(g, w);
    t->Put(&g, e);
}

inline void DmDelWorking(DbTable *t, int table, const DmrWorking &w, Error *e) {
    if (table != TBL_WORKINGG) {
        t->Delete(&w, e);
        return;
    }
    DmrWorkingG g;
    g.WOcfile = w.WOcfile;
    t->Delete(&g, e);
}

// Deletes every resolve row of a target from a resolve table of either
// layout.
inline void DmDelResolvesOf(DbTable *t, int table, const StrPtr &target, Error *e) {
    if (table == TBL_RESOLVEG) {
        for (const DmrResolveG &r : DmRowsUnder(t, target, &DmrResolveG::RStfile, e)) {
            if (e->Test()) return;
            t->Delete(&r, e);
        }
        return;
    }
    for (const DmrResolve &r : DmRowsUnder(t, target, &DmrResolve::RStfile, e)) {
        if (e->Test()) return;
        t->Delete(&r, e);
    }
}
#endif
