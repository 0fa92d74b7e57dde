// Replay of journals and checkpoints into the tables, with the hooks.
#include <algorithm>
#include <cstring>
#include <set>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "support/errorlog.h"

struct DbEnv::Queued {
    int op;
    void *row;
    StrBuf key;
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

}  // namespace

void DbEnv::DropReplayBatch() {
    if (!pending) return;
    for (int t = 0; t < Count(); t++) {
        for (auto &q : (*pending)[(size_t)t]) list[t].layout->FreeRecord(q.row);
        (*pending)[(size_t)t].clear();
    }
}

void DbEnv::ApplyBatch(std::vector<std::vector<Queued>> &queues, std::vector<DbJournalNote> &notes, int options,
                       bool upfront, int64_t *applied, Error *e) {
    // Sort each queue by key; equal keys keep their journal order.
    std::vector<int> tables;
    for (int t = 0; t < Count(); t++) {
        auto &q = queues[(size_t)t];
        if (q.empty()) continue;
        DbTable *tab = GetTable(t, e);
        if (!tab) return;
        for (auto &r : q) tab->PackKey(r.row, r.key);
        const DbRecordDb *key = list[t].key;
        std::stable_sort(q.begin(), q.end(),
                         [key](const Queued &a, const Queued &b) { return key->ComparePacked(a.key, b.key) < 0; });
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
        if (e->Test()) { pending = nullptr; return; }
    }
    int queued = 0;
    std::set<int64_t> openTx;
    Error warn;
    auto endBatch = [&]() {
        ApplyBatch(queues, notes, flags, upfront, applied, e);
        queued = 0;
    };
    in->BeginRead();
    int op;
    while (!e->Test() && in->ReadOp(op, e)) {
        if (scanned) ++*scanned;
        if (op <= JNL_VV) {
            int version;
            StrBuf name;
            if (!in->ReadTable(version, name, e)) break;
            Error te;
            int t = TableIndex(name, &te);
            if (t < 0 || !Wanted(t, include, exclude)) {
                // Not ours or filtered out: skip its words.
                DbJournalBuf *jb = dynamic_cast<DbJournalBuf *>(in);
                if (!jb || !jb->SkipRecord(e)) break;
                continue;
            }
            const DbSchema *v = DbSchema::FindVersion(list[t].layout, version);
            if (!v) {
                e->Set(MsgDbEnv::BadVersion) << (int64_t)in->Line() << name << (int64_t)version;
                e->Snap();
                break;
            }
            void *row = list[t].layout->NewRecord();
            if (!in->ReadFields(*v, row, e) || !in->EndRead(e)) {
                list[t].layout->FreeRecord(row);
                break;
            }
            if (op == JNL_VV) {
                // Apply what came before, then compare.
                endBatch();
                if (e->Test()) { list[t].layout->FreeRecord(row); break; }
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
                    warn.Snap();
                }
                continue;
            }
            queues[(size_t)t].push_back({op, row, StrBuf()});
            queued++;
            DbJnlHook *hook = slots[(size_t)t].hook;
            if (hook) {
                if (IsPut(op)) hook->Put(t, op, 0, row, e);
                else hook->Del(t, 0, 0, row, e);
            }
        } else if (op == JNL_VER) {
            // A version header: nothing to apply.
            DbJournalBuf *jb = dynamic_cast<DbJournalBuf *>(in);
            if (!jb || !jb->SkipRecord(e)) break;
        } else if (op == JNL_MX || op == JNL_EX) {
            DbJournalMarker m;
            if (!in->ReadMarker(m, e) || !in->EndRead(e)) break;
            if (op == JNL_MX) openTx.insert(m.pid);
            else openTx.erase(m.pid);
            if (txHook) txHook->Marker(m.pid, m.time, e);
            if (openTx.empty() && txCheck && !txCheck(txCtx, e)) break;
        } else if (op == JNL_NX) {
            DbJournalNote n;
            if (!in->ReadNote(n, e) || !in->EndRead(e)) break;
            if (n.type == 0) ckpTime = n.time;
            if (n.type == 7) openTx.clear();
            if (noteHook) notes.push_back(n);
        } else if (op == JNL_DL || op == JNL_PK) {
            DbJournalArchiveNote a;
            if (!in->ReadArchiveNote(a, e) || !in->EndRead(e)) break;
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
        if (queued >= batch && (!txMode || openTx.empty())) endBatch();
    }
    if (!e->Test()) endBatch();
    else DropReplayBatch();
    if (upfront) {
        all->UnlockAll();
        Error fe;
        FlushJournal(&fe);
        for (auto &s : slots)
            if (s.hook) s.hook->Flush();
        if (graphHook) graphHook->Flush();
    }
    pending = nullptr;
    if (!e->Test() && warn.GetSeverity()) *e = warn;
}
