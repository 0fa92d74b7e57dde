// Checkpoint writing: the whole database as journal text.
#include <cstring>

#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "support/strbuf.h"

void DbEnv::Checkpoint(DbJournal *out, int flags, Error *e, int level, StrDict *include, StrDict *exclude) {
    if (e->Test()) return;
    // Header: n1 the case flags, s1 the root, s2 the journal's name.
    DbJournalNote head;
    head.type = 0;
    int mode = StrPtr::CaseFolding();
    head.n[0] = mode == 0 ? 1 : mode == 1 ? 2 : 4;
    if (root.Length()) head.s[0].Set(root);
    else head.s[0].Set(".");
    if (journal) head.s[1].Set(journal->FileName());
    out->WriteNote(head, e);
    for (int t = 0; t < Count() && !e->Test(); t++) {
        const DbTableDesc *d = &list[t];
        if (d->levelRemoved) continue;
        if ((d->flags & DbTableDesc::NotCheckpointed) && !(flags & CF_ALL)) continue;
        if (!Wanted(t, include, exclude)) continue;
        const DbSchema *layout = d->layout;
        if (level) {
            // Only the tables of that level, in that level's layouts.
            if (d->levelAdded > level) continue;
            layout = DbSchema::ForLevel(d->layout, level);
        }
        DbLockSet ls(this);
        DbTable *tab = ls.GetDb(t, DbLockSet::READ);
        if (!tab || !tab->IsOpen()) continue;
        if (!ls.Lock(e, 2)) return;
        DbCursor c(tab, (flags & CF_SEQUENTIAL) ? DbCursor::Sequential : 0);
        c.Position(nullptr);
        void *row = d->layout->NewRecord();
        while (c.Next(row, e)) {
            out->WriteRecord(tab->Name(), *layout, JNL_PV, row, e);
            if (e->Test()) break;
        }
        d->layout->FreeRecord(row);
    }
    if (e->Test()) return;
    DbJournalNote tail;
    tail.type = 1;
    out->WriteNote(tail, e);
    out->Flush(e);
}
