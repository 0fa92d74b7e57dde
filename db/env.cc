#include "db/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>

#include "db/journal.h"
#include "db/journalfile.h"
#include "db/journalsync.h"
#include "db/journaltail.h"
#include "db/lockset.h"
#include "support/errorlog.h"
#include "support/strdict.h"
#include "sys/filesys.h"

DbEnv::DbEnv(const DbTableDesc *l, const char *r, DbShared *sh) : list(l), shared(sh) {
    int n = 0;
    bool anyShared = false;
    while (l[n].name) anyShared |= l[n++].sharedPages > 0;
    slots.resize((size_t)n);
    if (r) root.Set(r);
    // The first environment of the process that needs them makes the slots.
    if (shared && anyShared) shared->MakeSlots(l, n);
}

void DbShared::MakeSlots(const DbTableDesc *list, int count) {
    std::lock_guard<std::mutex> g(mu);
    if (!slots.empty()) return;
    slots.resize((size_t)count);
    for (int t = 0; t < count; t++) slots[(size_t)t].name = list[t].name;
}

BTSharedCache *DbShared::Cache(const DbTableDesc *list, int t, int pageSize, Error *e) {
    if (t < 0) return nullptr;
    const DbTableDesc &d = list[t];
    if (d.sharedPages <= 0) return nullptr;
    std::lock_guard<std::mutex> g(mu);
    if ((size_t)t >= slots.size() || slots[(size_t)t].name != d.name) return nullptr;
    Slot &s = slots[(size_t)t];
    if (!s.cache) s.cache = BTSharedCache::Make(d.sharedPages, pageSize, e);
    return s.cache.get();
}

DbEnv::~DbEnv() {
    for (auto &s : slots) {
        if (!s.table) continue;
        Error e;
        if (s.held == DbTable::WRITE) FlushJournal(&e);
        s.table.reset();
    }
}

int DbEnv::TableIndex(const StrPtr &name, Error *e) const {
    StrRef n(name);
    if (n.StartsWith("db.", 3)) n.Set(name.Text() + 3, name.Length() - 3);
    for (int t = 0; t < Count(); t++)
        if (n == list[t].name) return t;
    e->Set(MsgDbEnv::UnknownTable) << name;
    return -1;
}

int DbEnv::CurrentTableIndex(const StrPtr &name, Error *e) const {
    int t = TableIndex(name, e);
    if (t >= 0 && list[t].levelRemoved) {
        e->Set(MsgDbEnv::ObsoleteTable) << name;
        return -1;
    }
    return t;
}

DbTable *DbEnv::GetTable(int t, Error *e) { return MakeTable(t, 0, e); }

DbTable *DbEnv::MakeTable(int t, int mode, Error *e) {
    if (t < 0 || t >= Count()) return nullptr;
    Slot &s = slots[(size_t)t];
    if (!s.table) {
        const DbTableDesc *d = &list[t];
        bool perClient = d->flags & DbTableDesc::PerClient;
        s.table = std::make_unique<DbTable>(d, journal, perClient ? &clientPath : nullptr, &root);
        if (shared && d->sharedPages > 0) s.table->SetShared(shared, list, t);
        if (files) s.table->SetFiles(files);
        s.table->SetOwner(this);
        // A per-client table has no file while the path is empty.
        if (!(perClient && clientPath.IsEmpty())) s.table->Open(d->levelRemoved ? 1 : mode, e);
    }
    return s.table.get();
}

void DbEnv::SetClientPath(const StrPtr &p) {
    clientPath.Set(p);
    // Per-client tables not yet opened take the new path.
    for (int t = 0; t < Count(); t++) {
        Slot &s = slots[(size_t)t];
        if (s.table && (list[t].flags & DbTableDesc::PerClient) && !s.table->IsOpen() && s.held == DbLockMode::None)
            s.table.reset();
    }
}

void DbEnv::SetJournal(DbJournal *j) {
    journal = j;
    for (auto &s : slots)
        if (s.table) s.table->SetJournal(j);
}

void DbEnv::PrepareChanges(Error *e) {
    // The journal is about to call a transaction whole: every table with a
    // change open must hold it durably first, or show that it may not.
    for (auto &s : slots) {
        DbTable *tab = s.table.get();
        if (!tab || !tab->Journaled() || !tab->Tree().Changing()) continue;
        Error pe;
        tab->Prepare(&pe);
        if (pe.Test() && !e->Test()) *e = pe;
    }
}

void DbEnv::HardenTables(Error *e) {
    for (auto &s : slots)
        if (s.table && s.held != DbLockMode::None && !e->Test()) s.table->Harden(e);
}

// The journaled tables whose files exist, in table order.
std::vector<int> DbEnv::StoredJournaled() {
    std::vector<int> out;
    for (int t = 0; t < Count(); t++) {
        const DbTableDesc *d = &list[t];
        if (d->levelRemoved || (d->flags & (DbTableDesc::NotJournaled | DbTableDesc::PerClient))) continue;
        Error oe;
        DbTable *tab = MakeTable(t, 1, &oe);
        if (tab && tab->IsOpen()) out.push_back(t);
    }
    return out;
}

int64_t DbEnv::ReplayUnfinished(const std::vector<int> &tables, DbJournal *in, std::vector<int> &mend, Error *e) {
    StrBufDict include;
    for (int t : tables) {
        DbTable *tab = GetTable(t, e);
        if (!tab || !tab->Tree().Unfinished()) continue;
        mend.push_back(t);
        include.SetVar(tab->Name());
    }
    if (mend.empty() || e->Test()) return 0;
    int64_t applied = 0;
    Replay(in, 0, 0, &applied, nullptr, &include, nullptr, e);
    // Transactions that never ended are left out, as they must be.
    if (e->GetSeverity() == E_WARN) e->Clear();
    for (int t : mend) {
        DbTable *tab = GetTable(t, e);
        // Nothing applied: the state is written again all the same, which
        // ends the change the dead writer began.
        if (!e->Test() && !tab->Tree().Changing()) tab->Tree().Renew(e);
    }
    if (e->Test()) {
        // A replay cut short commits nothing and leaves the markers, so
        // the tables still show that they want mending.
        for (int t : mend) GetTable(t, e)->Tree().Abort(true);
        return 0;
    }
    return applied;
}

int DbEnv::MendUnfinished(DbJournal *in, Error *report, Error *e) {
    if (e->Test()) return 0;
    // Only the headers, as long as every table ended its last change.
    std::vector<int> todo;
    for (int t : StoredJournaled())
        if (slots[(size_t)t].table->Tree().Unfinished()) todo.push_back(t);
    return MendTables(
        todo, [in](Error *) { return in; }, nullptr, report, e);
}

int DbEnv::MendTables(const std::vector<int> &todo, const std::function<DbJournal *(Error *)> &open,
                      DbKeepAlive *caller, Error *report, Error *e) {
    if (todo.empty() || e->Test()) return 0;
    // Held throughout: a writer still at work (the offline modes run beside
    // a server) finishes first, and none starts on these tables until the
    // replay is done.
    DbLockSet ls(this, caller);
    for (int t : todo) ls.GetDb(t, DbLockSet::WRITE);
    if (!ls.Lock(e, 2)) return 0;
    // Another process may have mended them meanwhile.
    bool left = false;
    for (int t : todo) left = left || slots[(size_t)t].table->Tree().Unfinished();
    if (!left) return 0;
    DbJournal *in = open(e);
    if (!in || e->Test()) return 0;
    std::vector<int> mend;
    int64_t applied = ReplayUnfinished(todo, in, mend, e);
    if (mend.empty() || e->Test()) return 0;
    ls.UnlockAll();
    if (stored.Test()) {
        *e = stored;
        return 0;
    }
    if (report)
        for (int t : mend) report->Set(MsgDbEnv::Mended) << slots[(size_t)t].table->Name() << in->FileName() << applied;
    return (int)mend.size();
}

bool DbEnv::MendsOnLock(int t) const {
    const DbTableDesc &d = list[t];
    return journal && journal->WriteAhead() && !d.levelRemoved &&
           !(d.flags & (DbTableDesc::NotJournaled | DbTableDesc::PerClient));
}

void DbEnv::MendDeadWriters(const std::vector<int> &tables, DbKeepAlive *caller, Error *e) {
    if (e->Test() || !journal || tables.empty()) return;
    DbEnv own(list, root.Length() ? root.Text() : nullptr, shared);
    if (files) own.SetFiles(files);
    // Opened under the tables' locks: a rotation before them could leave
    // this name an older journal than the tables hold.
    DbJournalFile in(DbJournalFile::Text);
    in.SetName(journal->FileName());
    bool opened = false;
    Error log;
    own.MendTables(
        tables,
        [&](Error *oe) -> DbJournal * {
            // The replay's commits are synced, not behind the journal: what
            // they take from it must be durable first, and a stopped journal
            // is its own mend's to cut.
            journal->SyncAll(oe);
            if (oe->Test()) return nullptr;
            in.Open(0, oe);
            opened = !oe->Test();
            return opened ? &in : nullptr;
        },
        caller, &log, e);
    Error ce;
    if (opened) in.Close(&ce);
    if (log.GetSeverity() > E_EMPTY) ErrorLog::Process().Report(&log);
}

bool DbEnv::MendStopped(const StrPtr &name, Error *report, Error *e) {
    if (e->Test()) return false;
    // The stop is kept by the journal directory's shared state.
    std::unique_ptr<DbJournalSync, void (*)(DbJournalSync *)> group(DbJournalSync::Attach(name), DbJournalSync::Detach);
    if (!group) return false;
    std::unique_ptr<FileSys> live;
    int64_t durable = 0;
    StrBuf cause;
    // Whether the journal the name gives now is stopped, and where its
    // durable end is.
    auto stopped = [&] {
        live = FileSys::Create(FST_BINARY);
        live->Set(name);
        Error oe;
        live->Open(FOM_READ, &oe);
        if (oe.Test()) return false;
        if (group->FailedEnd(live.get(), durable, &cause)) return true;
        live->Close(&oe);
        return false;
    };
    // Text from before the first fsync may be durable or not: nothing is
    // cut on a guess (asked before the locks, so a watch that tries again
    // holds up no one).
    auto noDurableEnd = [&] {
        Error oe;
        live->Close(&oe);
        e->Set(MsgDbEnv::NoDurableEnd) << name;
        e->Set(MsgDbEnv::MendFailed) << name << cause;
        return false;
    };
    if (!stopped()) return false;
    if (durable < 0) return noDurableEnd();
    {
        Error oe;
        live->Close(&oe);
    }
    // Every journaled table write-locked: writers at work finish first
    // (their commits fail with the stop), and none reads a table between
    // its fall-back and its replay.
    std::vector<int> tables = StoredJournaled();
    DbLockSet ls(this);
    for (int t : tables) ls.GetDb(t, DbLockSet::WRITE);
    if (!ls.Lock(e, 2)) {
        e->Set(MsgDbEnv::MendFailed) << name << cause;
        return false;
    }
    // Looked up again under the locks: another process may have mended
    // while this one waited for them, and commits gone in since, which a
    // cut to the end seen before would take out.
    if (!stopped()) return false;
    if (durable < 0) return noDurableEnd();
    int64_t size = -1;
    // A disk that still fails its syncs gets nothing cut: the journal
    // stays as the stop left it.
    live->Fsync(e);
    if (!e->Test()) {
        // The text past the durable end was never acknowledged; cut under
        // the journal's own lock, which a writer that looked before the
        // stop appends under.
        int fd = open(name.Text(), O_RDWR | O_CLOEXEC);
        if (fd < 0) e->Sys("open", name.Text());
        if (fd >= 0) {
            FileSys::LockFd(fd, LOCKF_EX);
            size = live->GetSize();
            if (size > durable && ftruncate(fd, (off_t)durable) < 0) e->Sys("truncate", name.Text());
            FileSys::LockFd(fd, LOCKF_UN);
            close(fd);
        }
    }
    if (!e->Test()) live->Fsync(e);
    // The durable end may lie inside a block of several records.
    if (!e->Test()) DbJournalCutTornTail(name, report, e);
    int fellBack = 0;
    for (int t : tables) {
        if (e->Test()) break;
        if (slots[(size_t)t].table->Tree().FallBack(e)) fellBack++;
    }
    std::vector<int> mend;
    if (!e->Test()) {
        DbJournalFile in(DbJournalFile::Text);
        in.SetName(name);
        in.Open(0, e);
        if (!e->Test()) ReplayUnfinished(tables, &in, mend, e);
        Error ce;
        in.Close(&ce);
    }
    for (int t : mend) {
        if (e->Test()) break;
        slots[(size_t)t].table->Flush(e);
    }
    // Nothing held from here on needs the journal's lost text.
    if (!e->Test()) HardenTables(e);
    if (!e->Test()) group->Lift(live.get());
    Error ce;
    live->Close(&ce);
    if (e->Test()) {
        e->Set(MsgDbEnv::MendFailed) << name << cause;
        return false;
    }
    ls.UnlockAll();
    if (report)
        report->Set(MsgDbEnv::MendedStopped)
            << name << cause << (size > durable ? size - durable : 0) << fellBack << (int64_t)mend.size();
    return true;
}

void DbEnv::SetError(const Error &err) {
    stored = err;
    // Text of a transaction that can no longer end whole must not reach the
    // file later (a close flushes what is buffered).
    if (err.Test() && journal) journal->SetNoWrite(true);
}

bool DbEnv::OwesDurableWait() {
    // A lockless reader may have seen commits made since its lock.
    for (auto &s : slots)
        if (s.held == DbTable::PEEK && s.table) s.table->NoteVisible();
    return readTicket > durableTicket;
}

void DbEnv::AwaitDurable(Error *e) {
    if (!OwesDurableWait()) return;
    if (journal) {
        Error we;
        journal->AwaitDurable(readTicket, &we);
        if (we.Test()) {
            *e = we;
            SetError(we);
            return;
        }
    }
    durableTicket = readTicket;
}

void DbEnv::FlushJournal(Error *e) {
    if (stored.Test()) {
        *e = stored;
        return;
    }
    if (!journal) return;
    if (journal->Unended()) {
        Error pe;
        PrepareChanges(&pe);
        if (pe.Test()) {
            *e = pe;
            SetError(pe);
            return;
        }
    }
    // A flush that fails loses the text it held: the transaction is gone
    // from the journal, so no table may commit it.
    Error fe;
    journal->Flush(&fe);
    if (!fe.Test()) return;
    *e = fe;
    SetError(fe);
}

void DbEnv::SetJnlHook(int t, DbJnlHook *h) {
    if (t >= 0 && t < Count()) slots[(size_t)t].hook = h;
}

bool DbEnv::Wanted(int t, StrDict *include, StrDict *exclude) const {
    StrBuf n("db.");
    n.Append(list[t].name);
    StrRef bare(list[t].name);
    if (include && !include->GetVar(n) && !include->GetVar(bare)) return false;
    if (exclude && (exclude->GetVar(n) || exclude->GetVar(bare))) return false;
    return true;
}

void DbEnv::VerifyTables(Error *e, bool repair, const StrPtr *table, int verbosity, bool skipUnjournaled,
                         StrBuf *report) {
    int bad = 0;
    for (int t = 0; t < Count(); t++) {
        const DbTableDesc *d = &list[t];
        if (d->levelRemoved) continue;
        if (table && TableIndex(*table, e) != t) {
            if (e->Test()) return;
            continue;
        }
        if (skipUnjournaled && (d->flags & DbTableDesc::NotJournaled)) continue;
        // A file that does not open (no readable meta slot) is a problem of
        // its own, not a table to pass over.
        Error oe;
        DbTable *opened = GetTable(t, &oe);
        if (oe.Test()) {
            StrBuf msg;
            oe.Fmt(msg, Error::EF_PLAIN);
            bad++;
            if (report && opened) *report << opened->Name() << ": problems\n" << msg << "\n";
            continue;
        }
        DbLockSet ls(this);
        DbTable *tab = ls.GetDb(t, repair ? DbLockSet::WRITE : DbLockSet::READ);
        if (!tab || !tab->IsOpen()) continue;
        if (!ls.Lock(e, 2)) return;
        // A writer died inside a change (or tore a slot): the next start
        // replays the journal's complete transactions into it.
        if (report && tab->Journaled() && tab->Tree().Unfinished())
            *report << tab->Name() << ": needs mending from the journal\n";
        StrBuf r;
        int n = tab->VerifyFile(r, e);
        if (n && repair) {
            StrBuf rr;
            tab->Repair(rr, e);
            r << rr;
        }
        if (n) bad++;
        if (report && (n || verbosity > 0)) { *report << tab->Name() << (n ? ": problems\n" : ": ok\n") << r; }
    }
    if (bad) e->Set(MsgDbEnv::Problems) << bad;
}

void DbEnv::Validate(const StrPtr *table, StrBuf &out, Error *e) {
    for (int t = 0; t < Count(); t++) {
        if (list[t].levelRemoved) continue;
        if (table && TableIndex(*table, e) != t) {
            if (e->Test()) return;
            continue;
        }
        DbTable *tab = GetTable(t, e);
        if (!tab || !tab->IsOpen()) continue;
        tab->Tree().Refresh(e);
        out << "Validating " << tab->Name() << "\n";
        if (tab->UnlockCount()) {
            out << "\t**** UnlockCount=";
            out.Append((int64_t)tab->UnlockCount());
            out << " **** possible server crash\n";
        }
    }
}

void DbEnv::Repair(const StrPtr *table, StrBuf &out, Error *e) {
    for (int t = 0; t < Count(); t++) {
        if (list[t].levelRemoved) continue;
        if (table && TableIndex(*table, e) != t) {
            if (e->Test()) return;
            continue;
        }
        DbLockSet ls(this);
        DbTable *tab = ls.GetDb(t, DbLockSet::WRITE);
        if (!tab || !tab->IsOpen()) continue;
        if (!ls.Lock(e, 2)) return;
        int64_t kept = tab->Repair(out, e);
        out << tab->Name() << " repaired, ";
        out.Append(kept);
        out << " rows\n";
    }
}

void DbEnv::CopyJournal(DbJournal *in, DbJournal *out, int64_t limit, Error *e) {
    // Text records pass through as read: table records through their
    // table's layout of that version.
    int64_t n = 0;
    in->BeginRead();
    int op;
    while ((limit == 0 || n < limit) && in->ReadOp(op, e)) {
        if (e->Test()) return;
        if (op == JNL_VER) {
            DbJournalBuf *jb = dynamic_cast<DbJournalBuf *>(in);
            if (!jb || !jb->SkipRecord(e)) return;
            continue;
        }
        if (op <= JNL_VV) {
            int version;
            StrBuf name;
            if (!in->ReadTable(version, name, e)) return;
            Error te;
            int t = TableIndex(name, &te);
            const DbSchema *v = t >= 0 ? DbSchema::FindVersion(list[t].layout, version) : nullptr;
            if (!v) {
                e->Set(MsgDbEnv::BadVersion) << (int64_t)in->Line() << name << (int64_t)version;
                return;
            }
            const DbSchema *newest = list[t].layout;
            void *row = newest->NewRecord();
            if (in->ReadFields(*v, row, e) && in->EndRead(e)) out->WriteRecord(name, *v, op, row, e);
            newest->FreeRecord(row);
        } else if (op == JNL_MX || op == JNL_EX) {
            DbJournalMarker m;
            m.op = op;
            if (!in->ReadMarker(m, e) || !in->EndRead(e)) return;
            out->CopyMarker(m, e);
        } else if (op == JNL_NX) {
            DbJournalNote note;
            if (!in->ReadNote(note, e) || !in->EndRead(e)) return;
            out->WriteNote(note, e);
        } else if (op == JNL_DL || op == JNL_PK) {
            DbJournalArchiveNote a;
            if (!in->ReadArchiveNote(a, e) || !in->EndRead(e)) return;
            if (op == JNL_DL) out->WriteArchiveNote(a, e);
            else out->WriteGraphNote(a, e);
        }
        if (e->Test()) return;
        n++;
    }
    if (!e->Test()) out->Flush(e);
}

void DbEnv::ClearStats() {
    for (auto &s : slots)
        if (s.table) s.table->ClearStats();
}

bool DbEnv::HasTracking(int level) const {
    for (auto &s : slots)
        if (s.table && s.table->StatsWanted(level)) return true;
    return false;
}

void DbEnv::TrackingText(int level, StrBuf &out) const {
    for (auto &s : slots)
        if (s.table && s.table->StatsWanted(level)) s.table->Stats(out);
}
