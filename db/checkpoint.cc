// Checkpoint writing: every table's rows as journal text. The caller
// writes the header and trailer notes around them and flushes.
#include <cstring>

#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "support/strbuf.h"

void DbEnv::Checkpoint(DbJournal *out, int flags, Error *e, int level, StrDict *include, StrDict *exclude) {
    if (e->Test()) return;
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
        if (level == 0 || level >= 30) {
            // The table's rows follow. A fixed time: the note marks a place
            // in the text, not an event, so equal tables give equal text.
            DbJournalNote note;
            note.type = TableNoteType;
            note.time = 1;
            note.n[0] = layout->Version();
            note.s[0].Set(tab->Name());
            out->WriteNote(note, e);
            if (e->Test()) return;
        }
        DbCursor c(tab, (flags & CF_SEQUENTIAL) ? DbCursor::Sequential : 0);
        c.Position(nullptr);
        void *row = d->layout->NewRecord();
        while (c.Next(row, e)) {
            out->WriteRecord(tab->Name(), *layout, JNL_PV, row, e);
            if (e->Test()) break;
        }
        d->layout->FreeRecord(row);
    }
}
