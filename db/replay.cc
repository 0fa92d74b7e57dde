// Replay of journals and checkpoints into the tables, with the hooks.
#include <algorithm>
#include <cstring>
#include <map>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "db/replay.h"
#include "support/errorlog.h"

struct DbEnv::Queued {
    int op;
    void *row;
    StrBuf key;
    int64_t seq;   // journal order, which equal keys keep
};

namespace {

bool IsPut(int op) { return op == JNL_PV || op == JNL_PUT || op == JNL_RV; }

const char *const PhaseOne[] = {"integed", "integtx", nullptr};
const char *const PhaseTwo[] = {"rev", "revcx", "revhx", "revdx", "desc", "change", "changex", "archmap", nullptr};

bool In(const char *const *names, const char *n) {
    for (; *names; names++)
        if (!strcmp(*names, n)) return true;
    return false;
}

}   // namespace

void DbEnv::DropReplayBatch() {
    if (!pending) return;
    for (int t = 0; t < Count(); t++) {
        for (auto &q : (*pending)[(size_t)t]) list[t].layout->FreeRecord(q.row);
        (*pending)[(size_t)t].clear();
    }
}

void DbEnv::ApplyBatch(std::vector<std::vector<Queued>> &queues, std::vector<DbJournalNote> &notes, int options,
                       bool upfront, int64_t *applied, Error *e) {
    // Sort each queue by key; equal keys keep their journal order (records
    // join the queues as their transactions end, not as they were read).
    std::vector<int> tables;
    for (int t = 0; t < Count(); t++) {
        auto &q = queues[(size_t)t];
        if (q.empty()) continue;
        DbTable *tab = GetTable(t, e);
        if (!tab) return;
        for (auto &r : q) tab->PackKey(r.row, r.key);
        const DbRecordDb *key = list[t].key;
        std::sort(q.begin(), q.end(), [key](const Queued &a, const Queued &b) {
            int c = key->ComparePacked(a.key, b.key);
            return c ? c < 0 : a.seq < b.seq;
        });
        tables.push_back(t);
    }
    // Phases.
    bool onePhase = false;
    {
        DbLockSet probe(this);
        for (int t : tables)
            if (slots[(size_t)t].hook && slots[(size_t)t].hook->PendingCount(&probe)) onePhase = true;
    }
    if (!onePhase) {
        for (int t : tables)
            if (In(PhaseOne, list[t].name))
                for (auto &r : queues[(size_t)t])
                    if (r.op != JNL_PV && r.op != JNL_PUT) onePhase = true;
    }
    std::vector<std::vector<int>> phases;
    if (onePhase) {
        phases.push_back(tables);
    } else {
        std::vector<int> a, b, c;
        for (int t : tables) (In(PhaseOne, list[t].name) ? a : In(PhaseTwo, list[t].name) ? b : c).push_back(t);
        for (auto *p : {&a, &b, &c})
            if (!p->empty()) phases.push_back(*p);
        if (phases.empty()) phases.push_back({});
    }
    if (phases.empty()) phases.push_back({});
    for (size_t ph = 0; ph < phases.size() && !e->Test(); ph++) {
        bool last = ph + 1 == phases.size();
        DbLockSet ls(this);
        if (!upfront) {
            for (int t : phases[ph]) {
                ls.GetDb(t, DbLockSet::WRITE);
                if (slots[(size_t)t].hook) slots[(size_t)t].hook->LockTables(&ls);
            }
            if (last && noteHook)
                for (auto &n : notes) noteHook->Process(n, options, 1, &ls, e);
            if (e->Test()) break;
            if (!ls.Lock(e, 2)) break;
        }
        if (last && noteHook)
            for (auto &n : notes) noteHook->Process(n, options, 0, &ls, e);
        for (int t : phases[ph]) {
            if (e->Test()) break;
            auto &q = queues[(size_t)t];
            DbTable *tab = GetTable(t, e);
            DbJnlHook *hook = slots[(size_t)t].hook;
            const DbRecordDb *key = list[t].key;
            for (size_t i = 0; i < q.size() && !e->Test(); i++) {
                // Of equal consecutive keys only the last is applied.
                if (i + 1 < q.size() && !key->ComparePacked(q[i].key, q[i + 1].key)) continue;
                Queued &r = q[i];
                if (hook && hook->Ignore(t, r.op, r.row, e)) continue;
                if (e->Test()) break;
                if (DbArray *cap = slots[(size_t)t].capture) {
                    // Captured: the rows go to the array, not the table.
                    if (IsPut(r.op)) cap->Put(r.row, e);
                    if (applied && !e->Test()) ++*applied;
                    continue;
                }
                if (IsPut(r.op)) {
                    if (hook) hook->Put(t, r.op, 1, r.row, e);
                    if (e->Test()) break;
                    tab->Put(r.row, e);
                    if (e->Test()) break;
                    if (hook) hook->Put(t, r.op, 2, r.row, e);
                } else {
                    if (hook) hook->Del(t, 1, 0, r.row, e);
                    if (e->Test()) break;
                    tab->Delete(r.row, e);
                    if (e->Test()) break;
                    if (hook) hook->Del(t, 2, 0, r.row, e);
                }
                if (applied) ++*applied;
            }
        }
        if (upfront) continue;
        Error fe;
        ls.UnlockAll();
        FlushJournal(&fe);
        for (auto &s : slots)
            if (s.hook) s.hook->Flush();
        if (graphHook) graphHook->Flush();
        if (fe.Test() && !e->Test()) *e = fe;
    }
    for (int t : tables) {
        for (auto &r : queues[(size_t)t]) list[t].layout->FreeRecord(r.row);
        queues[(size_t)t].clear();
    }
    notes.clear();
}

// One Replay call: what it has read and not yet applied, and how far the
// transactions got.
//
// A record counts only once its transaction has ended: a block's records
// precede the marker that names their process, and a transaction is whole
// at its process's "ex". Until then the records wait here; what never
// ends (the input stops, or a server start note shows the writer died) is
// skipped and reported. Input with no markers at all (text written without
// them) is applied as it is read. A checkpoint is one transaction of the
// size of the database: its rows are applied as read and its trailer note
// proves it whole.
struct DbEnv::ReplayRun {
    struct Staged {
        int table;
        int line;
        Queued q;
    };
    // What the reading loop does after a record: stop, read the next one,
    // or first see whether a batch is due.
    enum Next { Stop, Read, Check };

    DbEnv *env;
    DbJournal *in;
    int flags, batch;
    int64_t *applied;
    Error *e;
    bool upfront, txMode;
    std::vector<std::vector<Queued>> queues;
    std::vector<DbJournalNote> notes;
    std::unique_ptr<DbLockSet> all;
    std::vector<Staged> block;                     // since the last marker
    std::map<int64_t, std::vector<Staged>> open;   // by the marker's pid
    bool markers = false, inCheckpoint = false;
    int64_t blockStart = 0, seq = 0;
    int64_t dropped = 0;
    int droppedLine = 0;
    DbJournalBuf *jb;
    int queued = 0;
    Error warn;
    // Failures of the reader, as opposed to those of the hooks and checks:
    // the transactions complete before them are still applied.
    bool readFail = false, stopped = false;
    int op = -1;

    ReplayRun(DbEnv *env_, DbJournal *in_, int flags_, int batch_, int64_t *applied_, Error *e_)
        : env(env_),
          in(in_),
          flags(flags_),
          batch(batch_),
          applied(applied_),
          e(e_),
          upfront(flags_ & RF_UPFRONT),
          txMode(flags_ & RF_TRANSACTIONS),
          queues((size_t)env_->Count()),
          jb(dynamic_cast<DbJournalBuf *>(in_)) {}

    int64_t Offset() const { return jb ? jb->Offset() : 0; }
    int LineNow() const { return jb ? jb->RecordLine() : in->Line(); }
    void FreeRow(int t, void *row) { env->list[t].layout->FreeRecord(row); }
    bool LockUpfront();
    void Enqueue(int t, Queued &&q);
    void Commit(std::vector<Staged> &v);
    void Drop(std::vector<Staged> &v);
    void EndBatch();
    Next ReadRecord(StrDict *include, StrDict *exclude);
    Next Verify(int t, void *row);
    Next ReadMarker();
    Next ReadNote();
    Next ReadArchiveNote();
    void TornEnd(Error &readErr);
    void Settle();
    void UnlockUpfront();
    void Report(const Error &readErr);
};

// Every table locked for the whole replay, with what the hooks lock.
bool DbEnv::ReplayRun::LockUpfront() {
    all = std::make_unique<DbLockSet>(env);
    all->LockAll(DbLockSet::WRITE, e);
    for (auto &s : env->slots)
        if (s.hook) s.hook->LockTables(all.get());
    return !e->Test();
}

// A record joins its table's queue, and its hook hears of it (phase 0),
// once it is sure to be applied with its batch.
void DbEnv::ReplayRun::Enqueue(int t, Queued &&q) {
    void *row = q.row;
    int qop = q.op;
    queues[(size_t)t].push_back(std::move(q));
    queued++;
    DbJnlHook *hook = env->slots[(size_t)t].hook;
    if (!hook || e->Test()) return;
    if (IsPut(qop)) hook->Put(t, qop, 0, row, e);
    else hook->Del(t, 0, 0, row, e);
}

void DbEnv::ReplayRun::Commit(std::vector<Staged> &v) {
    for (auto &s : v) Enqueue(s.table, std::move(s.q));
    v.clear();
}

void DbEnv::ReplayRun::Drop(std::vector<Staged> &v) {
    for (auto &s : v) {
        FreeRow(s.table, s.q.row);
        if (!dropped || s.line < droppedLine) droppedLine = s.line;
        ++dropped;
    }
    v.clear();
}

void DbEnv::ReplayRun::EndBatch() {
    env->ApplyBatch(queues, notes, flags, upfront, applied, e);
    queued = 0;
}

// A table's record (put, delete or verify): read, and staged with its
// transaction.
DbEnv::ReplayRun::Next DbEnv::ReplayRun::ReadRecord(StrDict *include, StrDict *exclude) {
    // Markerless text is told from a block still waiting for its marker by
    // its size: no writer's block comes near this much.
    constexpr int64_t MarkerlessBytes = 8 << 20;
    int version;
    StrBuf name;
    int line = LineNow();
    if (!in->ReadTable(version, name, e)) {
        readFail = true;
        return Stop;
    }
    Error te;
    int t = env->TableIndex(name, &te);
    if (t < 0 || !env->Wanted(t, include, exclude)) {
        // Not ours or filtered out: skip its words.
        if (!jb) return Stop;
        if (!jb->SkipRecord(e)) {
            readFail = true;
            return Stop;
        }
        return Read;
    }
    const DbSchema *v = DbSchema::FindVersion(env->list[t].layout, version);
    if (!v) {
        e->Set(MsgDbEnv::BadVersion) << (int64_t)in->Line() << name << (int64_t)version;
        readFail = true;
        return Stop;
    }
    void *row = env->list[t].layout->NewRecord();
    if (!in->ReadFields(*v, row, e) || !in->EndRead(e)) {
        FreeRow(t, row);
        readFail = true;
        return Stop;
    }
    if (op == JNL_VV) return Verify(t, row);
    Staged s{t, line, {op, row, StrBuf(), seq++}};
    if (inCheckpoint) {
        Enqueue(t, std::move(s.q));
    } else {
        if (block.empty()) blockStart = Offset();
        block.push_back(std::move(s));
        if (!markers && (int)block.size() >= batch && Offset() - blockStart > MarkerlessBytes) Commit(block);
    }
    return Check;
}

// A verify record: what came before is applied, then the row is compared
// with the table's; a difference is warned of once.
DbEnv::ReplayRun::Next DbEnv::ReplayRun::Verify(int t, void *row) {
    auto *layout = env->list[t].layout;
    EndBatch();
    if (e->Test()) {
        layout->FreeRecord(row);
        return Stop;
    }
    DbLockSet ls(env);
    DbTable *tab = ls.GetDb(t, DbLockSet::READ);
    void *cur = layout->NewRecord();
    layout->CopyRecord(cur, row);
    bool same = false;
    if (upfront || ls.Lock(e, 2)) {
        if (tab->Get(cur, e)) {
            StrBuf a, b;
            layout->Pack(row, a);
            layout->Pack(cur, b);
            same = a == b;
        }
    }
    layout->FreeRecord(cur);
    layout->FreeRecord(row);
    if (e->Test()) return Stop;
    if (!same && !warn.GetSeverity()) { warn.Set(MsgDbEnv::OutOfSequence) << in->FileName() << (int64_t)in->Line(); }
    return Read;
}

// A transaction marker: the block read since the last one joins its
// process's transaction, which is applied at its "ex".
DbEnv::ReplayRun::Next DbEnv::ReplayRun::ReadMarker() {
    DbJournalMarker m;
    if (!in->ReadMarker(m, e) || !in->EndRead(e)) {
        readFail = true;
        return Stop;
    }
    markers = true;
    auto &tx = open[m.pid];
    for (auto &s : block) tx.push_back(std::move(s));
    block.clear();
    if (op == JNL_EX) {
        Commit(tx);
        open.erase(m.pid);
    }
    if (env->txHook) env->txHook->Marker(m.pid, m.time, e);
    if (open.empty() && env->txCheck && !env->txCheck(env->txCtx, e)) {
        stopped = true;
        return Stop;
    }
    return Check;
}

// A note: a checkpoint's start and end; a server start, with which the
// transactions still open died with the server before it.
DbEnv::ReplayRun::Next DbEnv::ReplayRun::ReadNote() {
    DbJournalNote n;
    if (!in->ReadNote(n, e) || !in->EndRead(e)) {
        readFail = true;
        return Stop;
    }
    if (n.type == 0) {
        env->ckpTime = n.time;
        inCheckpoint = true;
    }
    if (n.type == 1) inCheckpoint = false;
    if (n.type == 7 && markers) {
        Drop(block);
        for (auto &[pid, tx] : open) Drop(tx);
        open.clear();
    }
    if (env->noteHook) notes.push_back(n);
    return Check;
}

// An archive or graph pack note goes to its hook.
DbEnv::ReplayRun::Next DbEnv::ReplayRun::ReadArchiveNote() {
    DbJournalArchiveNote a;
    if (!in->ReadArchiveNote(a, e) || !in->EndRead(e)) {
        readFail = true;
        return Stop;
    }
    if (op == JNL_DL && env->lbrHook) {
        // Every archive record is a deletion, whatever command wrote it
        // (obliterate, archive, restore, cachepurge, retype, a shelf's
        // purge...): a server that replays it deletes its copy too.
        env->lbrHook->Del(a, e);
        if (e->Test() && (flags & RF_FORCE)) {
            // Tolerated: logged, and the replay goes on.
            ErrorLog::Process().Report(e);
            e->Clear();
        }
    } else if (op == JNL_PK && env->graphHook) {
        if (a.type == 2) env->graphHook->Del(a, e);
        else env->graphHook->Put(a, e);
    }
    return Check;
}

// A record cut short by the end of the input is the torn end of a write,
// not damage inside the journal: readErr keeps the reader's failure
// otherwise.
void DbEnv::ReplayRun::TornEnd(Error &readErr) {
    readErr = *e;
    e->Clear();
    Error pe;
    int next;
    if (jb && !jb->ReadOp(next, &pe) && !pe.Test()) {
        readErr.Clear();
        if (op <= JNL_VV) {
            if (!dropped || LineNow() < droppedLine) droppedLine = LineNow();
            ++dropped;
        }
    }
}

// The transactions that ended are applied; the rest are dropped (or, after
// a failure, everything still held is let go).
void DbEnv::ReplayRun::Settle() {
    if (!e->Test()) {
        if (!markers) Commit(block);
        Drop(block);
        for (auto &[pid, tx] : open) Drop(tx);
        open.clear();
        if (!e->Test()) EndBatch();
        else env->DropReplayBatch();
    } else {
        env->DropReplayBatch();
        for (auto &s : block) FreeRow(s.table, s.q.row);
        for (auto &[pid, tx] : open)
            for (auto &s : tx) FreeRow(s.table, s.q.row);
    }
}

void DbEnv::ReplayRun::UnlockUpfront() {
    all->UnlockAll();
    Error fe;
    env->FlushJournal(&fe);
    for (auto &s : env->slots)
        if (s.hook) s.hook->Flush();
    if (env->graphHook) env->graphHook->Flush();
}

// The outcome: the reader's failure, a checkpoint cut short, or the
// warnings (a verify that differed, transactions that never ended).
void DbEnv::ReplayRun::Report(const Error &readErr) {
    if (readErr.Test()) {
        *e = readErr;
        return;
    }
    if (inCheckpoint && !stopped) {
        e->Set(MsgReplay::CheckpointCut) << in->FileName() << (int64_t)in->Line();
        return;
    }
    if (dropped && !warn.GetSeverity()) {
        warn.Set(MsgReplay::Unfinished) << in->FileName() << dropped << (int64_t)droppedLine;
    }
    if (warn.GetSeverity()) *e = warn;
}

void DbEnv::Replay(DbJournal *in, int flags, int batch, int64_t *applied, int64_t *scanned, StrDict *include,
                   StrDict *exclude, Error *e) {
    if (e->Test()) return;
    if (batch <= 0) batch = 5000;
    ReplayRun r(this, in, flags, batch, applied, e);
    pending = &r.queues;
    if (r.upfront && !r.LockUpfront()) {
        pending = nullptr;
        return;
    }
    in->BeginRead();
    for (;;) {
        if (e->Test()) break;
        r.op = -1;
        if (!in->ReadOp(r.op, e)) {
            r.readFail = e->Test();
            break;
        }
        if (scanned) ++*scanned;
        ReplayRun::Next next = ReplayRun::Check;
        if (r.op <= JNL_VV) next = r.ReadRecord(include, exclude);
        else if (r.op == JNL_VER) {
            // A version header: nothing to apply.
            if (!r.jb) break;
            if (!r.jb->SkipRecord(e)) {
                r.readFail = true;
                break;
            }
        } else if (r.op == JNL_MX || r.op == JNL_EX) next = r.ReadMarker();
        else if (r.op == JNL_NX) next = r.ReadNote();
        else if (r.op == JNL_DL || r.op == JNL_PK) next = r.ReadArchiveNote();
        if (next == ReplayRun::Stop) break;
        if (next == ReplayRun::Read) continue;
        if (e->Test()) break;
        if (r.queued >= batch && (r.inCheckpoint || !r.txMode || r.open.empty())) r.EndBatch();
    }
    Error readErr;
    if (r.readFail) r.TornEnd(readErr);
    r.Settle();
    if (r.upfront) r.UnlockUpfront();
    pending = nullptr;
    if (e->Test()) return;
    r.Report(readErr);
}
