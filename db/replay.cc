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

void DbEnv::Replay(DbJournal *in, int flags, int batch, int64_t *applied, int64_t *scanned, StrDict *include,
                   StrDict *exclude, Error *e) {
    if (e->Test()) return;
    if (batch <= 0) batch = 5000;
    bool upfront = flags & RF_UPFRONT;
    bool txMode = flags & RF_TRANSACTIONS;
    std::vector<std::vector<Queued>> queues((size_t)Count());
    std::vector<DbJournalNote> notes;
    pending = &queues;
    std::unique_ptr<DbLockSet> all;
    if (upfront) {
        all = std::make_unique<DbLockSet>(this);
        all->LockAll(DbLockSet::WRITE, e);
        for (auto &s : slots)
            if (s.hook) s.hook->LockTables(all.get());
        if (e->Test()) {
            pending = nullptr;
            return;
        }
    }
    // A record counts only once its transaction has ended: a block's
    // records precede the marker that names their process, and a
    // transaction is whole at its process's "ex". Until then the records
    // wait here; what never ends (the input stops, or a server start note
    // shows the writer died) is skipped and reported. Input with no
    // markers at all (text written without them) is applied as it is read.
    // A checkpoint is one transaction of the size of the database: its rows
    // are applied as read and its trailer note proves it whole.
    struct Staged {
        int table;
        int line;
        Queued q;
    };
    std::vector<Staged> block;                     // since the last marker
    std::map<int64_t, std::vector<Staged>> open;   // by the marker's pid
    bool markers = false, inCheckpoint = false;
    int64_t blockStart = 0, seq = 0;
    int64_t dropped = 0;
    int droppedLine = 0;
    DbJournalBuf *jb = dynamic_cast<DbJournalBuf *>(in);
    auto offset = [&]() -> int64_t { return jb ? jb->Offset() : 0; };
    auto lineNow = [&]() { return jb ? jb->RecordLine() : in->Line(); };
    int queued = 0;
    // A record joins its table's queue, and its hook hears of it (phase 0),
    // once it is sure to be applied with its batch.
    auto enqueue = [&](int t, Queued &&q) {
        void *row = q.row;
        int op = q.op;
        queues[(size_t)t].push_back(std::move(q));
        queued++;
        DbJnlHook *hook = slots[(size_t)t].hook;
        if (!hook || e->Test()) return;
        if (IsPut(op)) hook->Put(t, op, 0, row, e);
        else hook->Del(t, 0, 0, row, e);
    };
    auto commit = [&](std::vector<Staged> &v) {
        for (auto &s : v) enqueue(s.table, std::move(s.q));
        v.clear();
    };
    auto drop = [&](std::vector<Staged> &v) {
        for (auto &s : v) {
            list[s.table].layout->FreeRecord(s.q.row);
            if (!dropped || s.line < droppedLine) droppedLine = s.line;
            ++dropped;
        }
        v.clear();
    };
    // Markerless text is told from a block still waiting for its marker by
    // its size: no writer's block comes near this much.
    constexpr int64_t MarkerlessBytes = 8 << 20;
    Error warn;
    auto endBatch = [&]() {
        ApplyBatch(queues, notes, flags, upfront, applied, e);
        queued = 0;
    };
    // Failures of the reader, as opposed to those of the hooks and checks:
    // the transactions complete before them are still applied.
    bool readFail = false, stopped = false;
    in->BeginRead();
    int op;
    for (;;) {
        if (e->Test()) break;
        op = -1;
        if (!in->ReadOp(op, e)) {
            readFail = e->Test();
            break;
        }
        if (scanned) ++*scanned;
        if (op <= JNL_VV) {
            int version;
            StrBuf name;
            int line = lineNow();
            if (!in->ReadTable(version, name, e)) {
                readFail = true;
                break;
            }
            Error te;
            int t = TableIndex(name, &te);
            if (t < 0 || !Wanted(t, include, exclude)) {
                // Not ours or filtered out: skip its words.
                if (!jb) break;
                if (!jb->SkipRecord(e)) {
                    readFail = true;
                    break;
                }
                continue;
            }
            const DbSchema *v = DbSchema::FindVersion(list[t].layout, version);
            if (!v) {
                e->Set(MsgDbEnv::BadVersion) << (int64_t)in->Line() << name << (int64_t)version;
                readFail = true;
                break;
            }
            void *row = list[t].layout->NewRecord();
            if (!in->ReadFields(*v, row, e) || !in->EndRead(e)) {
                list[t].layout->FreeRecord(row);
                readFail = true;
                break;
            }
            if (op == JNL_VV) {
                // Apply what came before, then compare.
                endBatch();
                if (e->Test()) {
                    list[t].layout->FreeRecord(row);
                    break;
                }
                DbLockSet ls(this);
                DbTable *tab = ls.GetDb(t, DbLockSet::READ);
                void *cur = list[t].layout->NewRecord();
                list[t].layout->CopyRecord(cur, row);
                bool same = false;
                if (upfront || ls.Lock(e, 2)) {
                    if (tab->Get(cur, e)) {
                        StrBuf a, b;
                        list[t].layout->Pack(row, a);
                        list[t].layout->Pack(cur, b);
                        same = a == b;
                    }
                }
                list[t].layout->FreeRecord(cur);
                list[t].layout->FreeRecord(row);
                if (e->Test()) break;
                if (!same && !warn.GetSeverity()) {
                    warn.Set(MsgDbEnv::OutOfSequence) << in->FileName() << (int64_t)in->Line();
                }
                continue;
            }
            Staged s{t, line, {op, row, StrBuf(), seq++}};
            if (inCheckpoint) {
                enqueue(t, std::move(s.q));
            } else {
                if (block.empty()) blockStart = offset();
                block.push_back(std::move(s));
                if (!markers && (int)block.size() >= batch && offset() - blockStart > MarkerlessBytes) commit(block);
            }
        } else if (op == JNL_VER) {
            // A version header: nothing to apply.
            if (!jb) break;
            if (!jb->SkipRecord(e)) {
                readFail = true;
                break;
            }
        } else if (op == JNL_MX || op == JNL_EX) {
            DbJournalMarker m;
            if (!in->ReadMarker(m, e) || !in->EndRead(e)) {
                readFail = true;
                break;
            }
            markers = true;
            auto &tx = open[m.pid];
            for (auto &s : block) tx.push_back(std::move(s));
            block.clear();
            if (op == JNL_EX) {
                commit(tx);
                open.erase(m.pid);
            }
            if (txHook) txHook->Marker(m.pid, m.time, e);
            if (open.empty() && txCheck && !txCheck(txCtx, e)) {
                stopped = true;
                break;
            }
        } else if (op == JNL_NX) {
            DbJournalNote n;
            if (!in->ReadNote(n, e) || !in->EndRead(e)) {
                readFail = true;
                break;
            }
            if (n.type == 0) {
                ckpTime = n.time;
                inCheckpoint = true;
            }
            if (n.type == 1) inCheckpoint = false;
            if (n.type == 7 && markers) {
                // A server start: the transactions still open died with the
                // server before it.
                drop(block);
                for (auto &[pid, tx] : open) drop(tx);
                open.clear();
            }
            if (noteHook) notes.push_back(n);
        } else if (op == JNL_DL || op == JNL_PK) {
            DbJournalArchiveNote a;
            if (!in->ReadArchiveNote(a, e) || !in->EndRead(e)) {
                readFail = true;
                break;
            }
            if (op == JNL_DL && lbrHook) {
                if (a.source == "delete" || a.file == "delete") lbrHook->Del(a, e);
                else lbrHook->Put(a, e);
                if (e->Test() && (flags & RF_FORCE)) {
                    // Tolerated: logged, and the replay goes on.
                    ErrorLog::Process().Report(e);
                    e->Clear();
                }
            } else if (op == JNL_PK && graphHook) {
                if (a.type == 2) graphHook->Del(a, e);
                else graphHook->Put(a, e);
            }
        }
        if (e->Test()) break;
        if (queued >= batch && (inCheckpoint || !txMode || open.empty())) endBatch();
    }
    // A record cut short by the end of the input is the torn end of a
    // write, not damage inside the journal.
    Error readErr;
    if (readFail) {
        readErr = *e;
        e->Clear();
        Error pe;
        int next;
        if (jb && !jb->ReadOp(next, &pe) && !pe.Test()) {
            readErr.Clear();
            if (op <= JNL_VV) {
                if (!dropped || lineNow() < droppedLine) droppedLine = lineNow();
                ++dropped;
            }
        }
    }
    if (!e->Test()) {
        if (!markers) commit(block);
        drop(block);
        for (auto &[pid, tx] : open) drop(tx);
        open.clear();
        if (!e->Test()) endBatch();
        else DropReplayBatch();
    } else {
        DropReplayBatch();
        for (auto &s : block) list[s.table].layout->FreeRecord(s.q.row);
        for (auto &[pid, tx] : open)
            for (auto &s : tx) list[s.table].layout->FreeRecord(s.q.row);
    }
    if (upfront) {
        all->UnlockAll();
        Error fe;
        FlushJournal(&fe);
        for (auto &s : slots)
            if (s.hook) s.hook->Flush();
        if (graphHook) graphHook->Flush();
    }
    pending = nullptr;
    if (e->Test()) return;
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
