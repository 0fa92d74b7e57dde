// DmRowUndo: the writes of a history rewrite made through one list that
// can take them back. Each put remembers the row its key held before (or
// that it held none) and each delete the row it removed; Undo applies the
// inverses newest first, inside the same lock set, so that a rewrite that
// fails half way leaves the tables as they were and its journal holds the
// writes followed by their undo.
#pragma once

#include <functional>
#include <vector>

#include "db/table.h"
#include "support/error.h"

class DmRowUndo {
public:
    // Tests: the write numbered failAt (1 the first) fails as a table
    // error would, before it touches the table.
    int failAt = 0;

    template <class Row>
    void Put(DbTable *t, const Row &row, Error *e) {
        if (Fault(e)) return;
        Row old = row;
        const int had = t->Get(&old, e);
        if (e->Test()) return;
        t->Put(&row, e);
        if (e->Test()) return;
        if (had) steps.push_back([t, old](Error *ue) { t->Put(&old, ue); });
        else
            steps.push_back([t, row](Error *ue) {
                Row k = row;
                t->Delete(&k, ue);
            });
    }

    // 0 when the key held no row (nothing is written).
    template <class Row>
    int Delete(DbTable *t, const Row &row, Error *e) {
        if (Fault(e)) return 0;
        Row old = row;
        if (!t->Get(&old, e)) return 0;
        t->Delete(&old, e);
        if (e->Test()) return 0;
        steps.push_back([t, old](Error *ue) { t->Put(&old, ue); });
        return 1;
    }

    // Takes back every write so far, newest first. A failure here is
    // added to e (the tables are then as far back as it got).
    void Undo(Error *e);
    int Writes() const { return (int)steps.size(); }

private:
    bool Fault(Error *e);

    int calls = 0;
    std::vector<std::function<void(Error *)>> steps;
};
