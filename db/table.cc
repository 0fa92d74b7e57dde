#include "db/table.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "db/env.h"
#include "db/journal.h"
#include "db/journalsync.h"
#include "support/configurables.h"
#include "support/tunables.h"

namespace {

// Past this a row's packed buffer goes with its put.
constexpr int LargeRowBytes = 4 << 20;

// A tunable's value, or dflt when it is not positive.
int PositiveOr(int row, int dflt) {
    int v = Tunables::Get(row);
    return v > 0 ? v : dflt;
}

// Makes the directories of a file's path.
void MakeParents(const StrPtr &file) {
    std::string p(file.View());
    for (size_t i = 1; i < p.size(); i++)
        if (p[i] == '/') {
            std::string d = p.substr(0, i);
            mkdir(d.c_str(), 0777);
        }
}

}   // namespace

DbTable::DbTable(const DbTableDesc *d, DbJournal *j, const StrPtr *clientPath, const StrPtr *root)
    : desc(d), key(d->key), layout(d->layout), flags(d->flags), journal(j), cmp(d->key), tree(&cmp) {
    // The named extra files ("tiny.db", "rdb.lbr", "pdb.lbr", "pdb.monitor")
    // and names already starting "db." are whole file names.
    StrRef n(d->name);
    auto endsWith = [&](const char *x) {
        int l = (int)strlen(x);
        return n.Length() > l && !memcmp(n.Text() + n.Length() - l, x, (size_t)l);
    };
    if (!n.StartsWith("db.", 3) && !endsWith(".db") && !endsWith(".lbr") && !endsWith(".monitor")) name.Set("db.");
    name.Append(d->name);
    if ((flags & DbTableDesc::PerClient) && clientPath) {
        file.Set(*clientPath);
    } else {
        if (root && root->Length()) {
            file.Set(*root);
            file.Append("/");
        }
        file.Append(name);
    }
    pageSize = PositiveOr(TN_DBOPEN_PAGESIZE, 8192);
    cachePages = d->sharedPages ? d->sharedPages
                 : d->wideCache ? PositiveOr(TN_DBOPEN_CACHE_WIDE, 192)
                                : PositiveOr(TN_DBOPEN_CACHE, 96);
    Init();
}

DbTable::DbTable(const char *f, const DbRecordDb *k, const DbSchema *l) : DbTable(f, k, l, DbTableDesc::NotJournaled) {}

DbTable::DbTable(const char *f, const DbRecordDb *k, const DbSchema *l, int fl, int sharedPages)
    : key(k), layout(l), flags(fl & ~DbTableDesc::PerClient), cmp(k), tree(&cmp) {
    name.Set(f);
    file.Set(f);
    pageSize = PositiveOr(TN_DBOPEN_PAGESIZE, 8192);
    cachePages = sharedPages > 0 ? sharedPages : PositiveOr(TN_DBOPEN_CACHE, 96);
    Init();
}

void DbTable::Init() {
    tree.SetCommitHook(this);
    cell = DbJournalSync::TableCell(name);
    // The stored data is the fields after the key; the key unpacks into
    // the row when its fields lead the layout in order.
    keyFields = key->Count();
    keyInOrder = keyFields <= layout->Count();
    for (int i = 0; keyInOrder && i < keyFields; i++) keyInOrder = key->Field(i).offset == layout->Field(i).offset;
    if (!keyInOrder) keyFields = 0;
}

DbTable::~DbTable() {
    Error e;
    if (granted != NONE || tree.Locked()) Lock(NONE, true, &e);
    tree.Close(&e);
}

void DbTable::Open(int mode, Error *e) {
    if (tree.IsOpen()) return;
    if (file.IsEmpty()) return;                 // a per-client table without a path: no file
    if (desc && desc->levelRemoved) mode = 1;   // never created
    if (mode == 0 && (flags & DbTableDesc::PerClient)) {
        struct stat st;
        if (stat(file.Text(), &st) < 0) MakeParents(file);
    }
    tree.Open(file.Text(), mode, pageSize, cachePages, flags & DbTableDesc::PidMinusOne, e);
    if (e->Test()) {
        if (!e->CheckId(MsgBt::OpenError)) e->Set(MsgBt::OpenError) << name;
        return;
    }
    if (ownShared && tree.IsOpen()) tree.AttachShared(ownShared);
    // The shared pages are made with the file's own page size.
    if (shared && tree.IsOpen()) {
        BTSharedCache *c = shared->Cache(sharedList, sharedSlot, tree.PageSize(), e);
        if (c) tree.AttachShared(c);
    }
}

bool DbTable::WriteAhead() const {
    // The start-up mend replays the journal into the tables of the list
    // (env.h): those may leave their files unsynced.
    return journal && Journaled() && desc && !(flags & DbTableDesc::PerClient) && journal->WriteAhead();
}

void DbTable::SyncAfterCommit(bool changing, Error *e) {
    if (!changing || tree.Changing() || !tree.LastCommitDeferred() || !journal) return;
    if (!owner || !owner->OweJournalSync()) journal->Sync(e);
}

bool DbTable::Lock(Mode mode, bool wait, Error *e) {
    bool changing = tree.Changing();
    if (mode == NONE) {
        // Unlocking (and committing) happens whatever the caller's Error
        // holds already; a commit failure is the one reported. The lock
        // goes before the journal's sync: committers of the table share
        // that sync instead of waiting for it in turn.
        Error ue;
        if (granted == PEEK) NoteVisible();
        tree.Lock(BTree::UNLOCKED, true, &ue);
        granted = NONE;
        if (!ue.Test()) SyncAfterCommit(changing, &ue);
        if (ue.Test()) *e = ue;
        return !ue.Test();
    }
    if (!tree.IsOpen()) Open(0, e);
    if (e->Test()) return false;
    if (mode == PEEK) {
        granted = PEEK;
        NoteVisible();
        return true;
    }
    int bm = mode == WRITE ? BTree::WRITE : mode == READ ? BTree::READ : BTree::UNLOCKED;
    if (bm == BTree::WRITE) tree.SetDeferredSync(WriteAhead());
    bool ok = tree.Lock(bm, wait, e);
    SyncAfterCommit(changing, e);
    if (!ok || e->Test()) return false;
    granted = mode;
    NoteVisible();
    if (mode == READ) counters.readLocks++;
    if (mode == WRITE) counters.writeLocks++;
    return true;
}

void DbTable::NoteVisible() {
    if (owner && journal && Journaled()) owner->NoteRead(journal->PublishedCommit(cell));
}

void DbTable::PackKey(const void *row, StrBuf &out) const {
    out.Clear();
    key->PackKey(row, out);
}

int DbTable::UnpackRow(void *row, const StrPtr &k, const StrPtr &d, Error *e) const {
    if (keyInOrder && layout->Unpack(row, k, 0, keyFields, e) < 0) return 0;
    if (layout->Unpack(row, d, keyFields, layout->Count(), e) < 0) return 0;
    return 1;
}

bool DbTable::CanRead(const ErrorId &msg, Error *e) {
    if (granted >= PEEK || tree.Locked()) return true;
    e->Set(msg) << name;
    return false;
}

int DbTable::Get(void *row, Error *e) {
    if (e->Test()) return 0;
    if (!CanRead(MsgDbTable::NoReadLockGet, e)) return 0;
    counters.gets++;
    if (!tree.IsOpen()) return 0;
    PackKey(row, kbuf);
    if (!tree.Get(kbuf, dbuf, e, &sbuf)) return 0;
    // The stored key may differ in case from the one asked for.
    return UnpackRow(row, sbuf, dbuf, e);
}

void DbTable::Journal(int op, const void *row, Error *e) {
    if (!journal || !Journaled()) return;
    // A stopped environment commits nothing: the change fails at once.
    if (owner && owner->StoredError().Test()) {
        *e = owner->StoredError();
        return;
    }
    Error je;
    journal->WriteRecord(name, *layout, op, row, &je);
    if (!je.Test()) return;
    *e = je;
    // A block that did not reach the file takes its transaction with it.
    if (owner && owner->Journal() == journal) owner->SetError(je);
}

void DbTable::PutRow(const void *row, Error *e) {
    if (e->Test()) {
        e->Set(MsgDbTable::PresetError);
        return;
    }
    if (granted != WRITE || tree.Locked() != BTree::WRITE) {
        e->Set(MsgDbTable::NoWriteLockPut) << name;
        return;
    }
    // A text is stored up to its first NUL: one inside would be cut off
    // without a word, so the row is refused.
    for (int i = 0; i < layout->Count(); i++) {
        const DbField &f = layout->Field(i);
        if (!f.type->IsString()) continue;
        const StrBuf *text = f.type->GetStrBuf((const char *)row + f.offset);
        if (text && memchr(text->Text(), 0, (size_t)text->Length())) {
            e->Set(MsgDbTable::EmbeddedNul) << f.name << name;
            return;
        }
    }
    counters.puts++;
    PackKey(row, kbuf);
    if (kbuf.Length() > BTree::MaxKey) {
        e->Set(MsgBt::KeyTooBig);
        return;
    }
    dbuf.Clear();
    layout->Pack(row, keyFields, layout->Count(), dbuf);
    // Journal first: the table never holds a change the journal lacks.
    Journal(JNL_PV, row, e);
    if (e->Test()) return;
    tree.Put(kbuf, dbuf, e);
    // A large row's packed copy is not kept for the next put.
    if (dbuf.BufSize() > LargeRowBytes) dbuf.Reset();
}

int DbTable::DeleteRow(const void *row, Error *e) {
    if (e->Test()) return 0;
    if (granted != WRITE || tree.Locked() != BTree::WRITE) {
        e->Set(MsgDbTable::NoWriteLockDel) << name;
        return 0;
    }
    counters.dels++;
    PackKey(row, kbuf);
    // Without a journal to write nothing needs the row first: the delete
    // finds it, or tells it is missing, in one look-up.
    if (!journal || !Journaled()) return tree.Delete(kbuf, e);
    if (!tree.Get(kbuf, dbuf, e)) {
        if (journalMissing) Journal(JNL_DV, row, e);
        return 0;
    }
    Journal(JNL_DV, row, e);
    if (e->Test()) return 0;
    return tree.Delete(kbuf, e);
}

void DbTable::Verify(const void *row, Error *e) {
    if (!journal) return;
    journal->WriteRecord(name, *layout, JNL_VV, row, e);
}

void DbTable::SetJournal(DbJournal *j) {
    if (j != journal && tree.Changing()) {
        // Synced with the old journal before it goes.
        Error e;
        tree.SetDeferredSync(false);
        tree.Commit(&e);
    }
    journal = j;
    if (tree.Locked() == BTree::WRITE) tree.SetDeferredSync(WriteAhead());
}

void DbTable::Flush(Error *e) {
    // The journal first: it must hold whatever the table holds.
    bool changing = tree.Changing();
    if (journal && Journaled() && changing) EndJournal(e);
    if (!e->Test()) tree.Commit(e);
    if (!e->Test()) SyncAfterCommit(changing, e);
}

void DbTable::Harden(Error *e) {
    if (!tree.Unsynced() || !tree.Locked()) return;
    // Whatever the file holds is in the journal once the journal is
    // durable.
    if (journal) journal->SyncAll(e);
    if (!e->Test()) tree.Harden(e);
}

void DbTable::EndJournal(Error *e) {
    if (e->Test()) return;
    // Ending a transaction: the environment's other open changes go to
    // their pages first, and a failure stops it (env.h).
    if (owner && owner->Journal() == journal) {
        owner->FlushJournal(e);
        return;
    }
    if (owner && journal->Unended()) owner->PrepareChanges(e);
    if (!e->Test()) journal->Flush(e);
}

void DbTable::BeforeMeta(bool syncing, Error *e) {
    if (!journal || !Journaled()) return;
    // After a failure of its environment the journal lacks what the open
    // change holds: the change is dropped, never committed.
    if (owner && owner->StoredError().Test()) {
        *e = owner->StoredError();
        return;
    }
    EndJournal(e);
    // Readers that lock the table after this commit wait for its ticket.
    if (!e->Test() && !syncing && WriteAhead()) journal->PublishCommit(cell);
    // A synced commit makes the file durable, with other committers'
    // unsynced commits in it: every writer's blocks first.
    if (!e->Test() && syncing) journal->SyncAll(e);
}

void DbTable::Remove(Error *e) {
    Error e2;
    if (tree.Locked()) tree.Lock(BTree::UNLOCKED, true, &e2);
    tree.Close(&e2);
    granted = NONE;
    if (unlink(file.Text()) < 0 && errno != ENOENT) {
        e->Sys("unlink", file.Text());
        e->Set(MsgDbTable::RemoveFailed) << name;
    }
}

void DbTable::BtStats(StrBuf &out, bool histogram, Error *e) {
    if (!tree.Locked()) {
        e->Set(MsgDbTable::NoReadLockScan) << name;
        return;
    }
    out << name << "\n";
    tree.Stats(out, histogram, e);
}

void DbTable::FreeStats(StrBuf &out, bool histogram, Error *e) {
    if (!tree.Locked()) {
        e->Set(MsgDbTable::NoReadLockScan) << name;
        return;
    }
    out << name << "\n";
    tree.FreeStats(out, histogram, e);
}

void DbTable::Reorder(StrBuf &report, int level, int pageLimit, Error *e) {
    if (tree.Locked() != BTree::WRITE) {
        e->Set(MsgDbTable::NoReadLockScan) << name;
        return;
    }
    int n = tree.Reorder(level, pageLimit, e);
    report << name << " reordered ";
    report.Append(n);
    report << " pages";
}

void DbTable::Stats(StrBuf &out) const {
    const BTree::Counters &b = tree.GetCounters();
    char buf[512];
    snprintf(buf, sizeof(buf),
             "%s\n gets %llu puts %llu dels %llu positions %llu scans %llu\n"
             " read locks %llu write locks %llu\n pages in %llu out %llu cached %llu"
             " reorders internal %llu leaf %llu\n",
             file.Text(), (unsigned long long)counters.gets, (unsigned long long)counters.puts,
             (unsigned long long)counters.dels, (unsigned long long)counters.positions,
             (unsigned long long)counters.scans, (unsigned long long)counters.readLocks,
             (unsigned long long)counters.writeLocks, (unsigned long long)b.pagesIn, (unsigned long long)b.pagesOut,
             (unsigned long long)b.pagesCached, (unsigned long long)b.reorderIntl, (unsigned long long)b.reorderLeaf);
    out << buf;
}

bool DbTable::StatsWanted(int level) const {
    const BTree::Counters &b = tree.GetCounters();
    // A table the command did not touch has nothing to tell, at any level.
    const uint64_t used = counters.gets + counters.puts + counters.dels + counters.positions + counters.scans +
                          counters.readLocks + counters.writeLocks + b.pagesIn + b.pagesOut + b.pagesCached;
    if (!used) return false;
    auto over = [level](int measure, uint64_t v) { return TrackThresholds::Exceeds(level, measure, (int64_t)v); };
    return over(TM_ROWS_READ, counters.gets + counters.positions) ||
           over(TM_ROWS_WRITTEN, counters.puts + counters.dels) || over(TM_ROWS_SCANNED, counters.scans) ||
           over(TM_PAGES_IN, b.pagesIn) || over(TM_PAGES_OUT, b.pagesOut) || over(TM_PAGES_CACHED, b.pagesCached);
}

// ---- cursor

DbCursor::DbCursor(DbTable *t, int flags) : table(t), cur(&t->tree, flags & Sequential) {}

void DbCursor::Position(const void *keyRow) {
    table->counters.positions++;
    if (!keyRow) {
        cur.Position(nullptr);
        return;
    }
    table->PackKey(keyRow, pk);
    cur.Position(&pk);
}

int DbCursor::Next(void *row, Error *e) {
    if (e->Test()) return 0;
    if (!table->CanRead(MsgDbTable::NoReadLockScan, e)) return 0;
    if (!table->tree.IsOpen()) return 0;
    table->counters.scans++;
    StrRef rk, rd;
    if (!cur.NextRef(rk, rd, e)) return 0;
    return table->UnpackRow(row, rk, rd, e);
}
