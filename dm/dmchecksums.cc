// Table-checksum notes: a master writes the b-tree header values of its
// tables into its journal so that each replica, replaying the note, can
// compare them with its own.
#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

constexpr int NoteTableChecksum = 12;

// A set names a table with or without its "db." prefix.
bool Names(StrDict *set, const DbTableDesc *d) {
    StrRef bare(d->name);
    StrBuf full("db.");
    full << bare;
    return set->GetVar(bare) || set->GetVar(full);
}

}   // namespace

void Dm::NoteTableChecksums(StrDict *include, StrDict *exclude, int level, Error *e) {
    if (!journal || e->Test()) return;
    if (level < 0) level = Tunables::Get(TN_RPL_CHECKSUM_AUTO);
    // Nothing is noted at level 0: skip locking every table for it.
    if (level == 0) return;
    DbLockSet ls(env);
    ls.LockAll(DbLockSet::READ, e);
    if (e->Test()) return;
    for (int t = 0; t < env->Count() && !e->Test(); t++) {
        const DbTableDesc *d = env->Desc(t);
        if ((d->flags & DbTableDesc::NotJournaled) || d->levelRemoved) continue;
        if (d->checksumLevel == 0 || level < d->checksumLevel) continue;
        if ((include && !Names(include, d)) || (exclude && Names(exclude, d))) continue;
        DbTable *tab = ls.GetDb(t, DbLockSet::READ);
        if (!tab) continue;
        DbJournalNote n;
        n.type = NoteTableChecksum;
        n.n[0] = d->layout->Version();
        n.n[1] = (int)tab->Checksum();
        n.n[2] = (int)tab->UnlockCount();
        n.n[3] = (int)(uint32_t)tab->Generation();
        n.s[0].Set(tab->Name());
        journal->WriteNote(n, e);
    }
}
