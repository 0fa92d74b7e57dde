#include "db/lockset.h"

#include <time.h>
#include <unistd.h>

#include <vector>

#include "db/dbarray.h"
#include "db/env.h"
#include "db/journal.h"
#include "db/keepalive.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {
double Now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}
}   // namespace

DbLockSet::DbLockSet(DbEnv *e, DbKeepAlive *c)
    : env(e),
      caller(c),
      wanted((size_t)e->Count(), Mode::None),
      held((size_t)e->Count(), Mode::None),
      waits((size_t)e->Count(), 0),
      since((size_t)e->Count(), 0) {}

DbLockSet::~DbLockSet() { UnlockAll(); }

DbTable *DbLockSet::GetDb(int t, Mode mode) {
    if (t < 0 || t >= env->Count()) return nullptr;
    if (mode == PEEK && env->Peeking() <= 1) mode = READ;
    if (mode > wanted[(size_t)t]) wanted[(size_t)t] = mode;
    Error e;
    return env->GetTable(t, &e);
}

DbTable *DbLockSet::GetDbByName(const StrPtr &name, Mode mode, Error *e) {
    int t = env->TableIndex(name, e);
    if (e->Test()) return nullptr;
    return GetDb(t, mode);
}

int DbLockSet::Lock(Error *e, int how) {
    if (e->Test()) return 0;
    if (env->StoredError().Test()) {
        *e = env->StoredError();
        return 0;
    }
    // Nesting, upgrades and order first. The order holds across every set
    // of the environment: an inner set that took a table before one an
    // outer set holds could deadlock with another process taking both in
    // order. A lockless peek holds no file lock and is left out.
    int lastHeld = -1;
    bool holdsAny = false;
    for (int t = 0; t < env->Count(); t++) {
        if (held[(size_t)t] != Mode::None) holdsAny = true;
        if (HoldsFileLock(t)) lastHeld = t;
    }
    for (int t = 0; t < env->Count(); t++) {
        Mode w = wanted[(size_t)t];
        if (w == Mode::None || held[(size_t)t] >= w) continue;
        DbEnv::Slot &s = env->slots[(size_t)t];
        DbTable *tab = env->GetTable(t, e);
        if (!tab) return 0;
        if (held[(size_t)t] != Mode::None || (s.held != Mode::None && s.held < w && s.held != PEEK)) {
            e->Set(MsgDbLock::NoUpgrade) << tab->Name();
            return 0;
        }
        if (s.held == Mode::None && lastHeld > t && TakesFileLock(w)) {
            DbTable *after = env->GetTable(lastHeld, e);
            e->Set(MsgDbLock::OutOfOrder) << tab->Name() << (after ? after->Name() : StrRef(""));
            return 0;
        }
    }
    if (holdsAny && how != 2) how = 2;
    // The tables whose file lock this call takes itself.
    std::vector<int> taken;
    for (int t = 0; t < env->Count(); t++) {
        Mode w = wanted[(size_t)t];
        if (w != Mode::None && held[(size_t)t] < w && env->slots[(size_t)t].held < w && TakesFileLock(w))
            taken.push_back(t);
    }
    if (!TakeAll(how, e)) return 0;
    return MendDeadWriters(taken, how, e);
}

bool DbLockSet::MendDeadWriters(const std::vector<int> &taken, int how, Error *e) {
    for (;;) {
        // With the lock held no writer is inside a change: a marker newest
        // is one that died there. Giving the tables back lets the mend's
        // own locks in, but for one another set of this environment also
        // holds (a peek this set upgraded): the mend would wait on this
        // process, so that table waits for a later locker.
        std::vector<int> dead;
        for (int t : taken) {
            const DbEnv::Slot &s = env->slots[(size_t)t];
            if (s.table && s.users == 1 && env->MendsOnLock(t) && s.table->Tree().Unfinished()) dead.push_back(t);
        }
        if (dead.empty()) return true;
        for (int t : taken) Drop(t);
        env->MendDeadWriters(dead, caller, e);
        // Taken again as asked, and looked at again: another writer may
        // have died on them between the mend and this lock.
        if (e->Test() || !TakeAll(how, e)) return false;
    }
}

bool DbLockSet::TakesFileLock(Mode mode) const { return mode >= READ || env->Peeking() <= 1; }

bool DbLockSet::HoldsFileLock(int t) const {
    Mode h = env->slots[(size_t)t].held;
    return h != Mode::None && TakesFileLock(h);
}

// A waiting lock. With a keep-alive the wait polls it (lock time, in
// milliseconds) and ends when it fails the Error; without one it blocks.
static bool WaitLock(DbTable *tab, DbLockMode mode, DbKeepAlive *caller, Error *e) {
    if (!caller) return tab->Lock(mode, true, e);
    double t0 = Now(), lastCheck = t0;
    useconds_t nap = 1000;
    for (;;) {
        if (tab->Lock(mode, false, e)) return true;
        if (e->Test()) return false;
        usleep(nap);
        if (nap < 50000) nap *= 2;
        double now = Now();
        if (now - lastCheck >= 0.5) {
            lastCheck = now;
            caller->CheckLimit(DbKeepAlive::LockTime, (int64_t)((now - t0) * 1000), e);
            if (e->Test()) return false;
        }
    }
}

bool DbLockSet::TakeAll(int how, Error *e) {
    // Tables this call must lock itself; the others are nested.
    std::vector<int> todo;
    for (int t = 0; t < env->Count(); t++) {
        Mode w = wanted[(size_t)t];
        if (w == Mode::None || held[(size_t)t] >= w) continue;
        DbEnv::Slot &s = env->slots[(size_t)t];
        if (s.held >= w) {
            s.users++;
            held[(size_t)t] = w;
            since[(size_t)t] = Now();
            continue;
        }
        todo.push_back(t);
    }
    auto lockOne = [&](int t, bool wait, Error *le) -> bool {
        DbEnv::Slot &s = env->slots[(size_t)t];
        Mode w = wanted[(size_t)t];
        DbTable *tab = env->GetTable(t, le);
        if (!tab) return false;
        double t0 = Now();
        if (!(wait ? WaitLock(tab, w, caller, le) : tab->Lock(w, false, le))) return false;
        waits[(size_t)t] += Now() - t0;
        if (s.held == Mode::None) s.users = 0;
        s.held = w;
        s.users++;
        held[(size_t)t] = w;
        since[(size_t)t] = Now();
        return true;
    };
    auto dropTaken = [&](size_t upto) {
        for (size_t i = 0; i < upto; i++) Drop(todo[i]);
    };
    int rounds = how == 0 ? Tunables::Get(TN_DB_TRYLOCK) : 0;
    if (how == 1) {
        for (size_t i = 0; i < todo.size(); i++) {
            if (!lockOne(todo[i], false, e)) {
                dropTaken(i);
                return false;   // busy: no error
            }
        }
        return true;
    }
    for (int r = 0; r < rounds; r++) {
        size_t i = 0;
        for (; i < todo.size(); i++)
            if (!lockOne(todo[i], i == 0, e)) break;
        if (e->Test()) {
            dropTaken(i);
            return false;
        }
        if (i == todo.size()) return true;
        // Busy: give back what this round took, wait for the busy one.
        int busy = todo[i];
        dropTaken(i);
        DbTable *tab = env->GetTable(busy, e);
        if (!tab) return false;
        Mode w = wanted[(size_t)busy] == PEEK ? READ : wanted[(size_t)busy];
        double t0 = Now();
        if (!WaitLock(tab, w, caller, e)) return false;
        waits[(size_t)busy] += Now() - t0;
        tab->Lock(Mode::None, true, e);
    }
    for (size_t i = 0; i < todo.size(); i++)
        if (!lockOne(todo[i], true, e)) {
            dropTaken(i);
            return false;
        }
    return true;
}

void DbLockSet::Drop(int t) {
    if (held[(size_t)t] == Mode::None) return;
    DbEnv::Slot &s = env->slots[(size_t)t];
    if (caller)
        caller->ReportLocks(t, held[(size_t)t], (int64_t)(waits[(size_t)t] * 1000),
                            (int64_t)((Now() - since[(size_t)t]) * 1000));
    held[(size_t)t] = Mode::None;
    if (--s.users > 0) return;
    s.users = 0;
    DbTable *tab = s.table.get();
    Error e;
    if (tab) {
        if (s.held == WRITE) env->FlushJournal(&e);
        tab->Lock(Mode::None, true, &e);
        tab->SetGranted(Mode::None);
    }
    s.held = Mode::None;
    if (e.Test()) env->SetError(e);
}

void DbLockSet::LockAll(Mode mode, Error *e) {
    for (int t = 0; t < env->Count(); t++) {
        const DbTableDesc *d = env->Desc(t);
        if ((d->flags & DbTableDesc::NoLockAll) || d->levelRemoved) continue;
        GetDb(t, mode);
    }
    Lock(e, 2);
}

void DbLockSet::Release(int t) {
    if (t < 0 || t >= env->Count() || held[(size_t)t] == Mode::None) return;
    DbEnv::Slot &s = env->slots[(size_t)t];
    if (s.users == 1 && s.table && Tunables::Get(StrRef("db")) >= 1)
        DebugPrintf("Unlocking %s (early release).\n", s.table->Name().Text());
    Drop(t);
    wanted[(size_t)t] = Mode::None;
}

void DbLockSet::UnlockAll() {
    // Writes first: the journal is flushed once before any table commits.
    bool wrote = false;
    for (int t = 0; t < env->Count(); t++)
        if (held[(size_t)t] == WRITE && env->slots[(size_t)t].users == 1) wrote = true;
    if (wrote) {
        Error e;
        env->FlushJournal(&e);
        if (e.Test()) env->SetError(e);
    }
    // Every table unlocked, then the one journal sync their commits need.
    bool outer = env->unlocking;
    env->unlocking = true;
    for (int t = env->Count() - 1; t >= 0; t--) Drop(t);
    env->unlocking = outer;
    if (!outer && env->syncOwed) {
        env->syncOwed = false;
        Error e;
        if (DbJournal *j = env->Journal()) j->Sync(&e);
        if (e.Test()) env->SetError(e);
    }
}

DbLockSet::Mode DbLockSet::LockState(int t, Error *e) {
    if (t < 0 || t >= env->Count()) return Mode::None;
    const DbTableDesc *d = env->Desc(t);
    if (d->levelRemoved) return Mode::None;
    if (held[(size_t)t] != Mode::None) return held[(size_t)t];
    if (env->slots[(size_t)t].held != Mode::None) return env->slots[(size_t)t].held;
    DbTable *tab = env->GetTable(t, e);
    if (!tab) return Mode::None;
    Error pe;
    Mode state = BTree::Probe(tab->FileName().Text(), &pe);
    if (pe.Test()) *e = pe;
    return state;
}

int64_t DbLockSet::TableFileSize(int t, Error *e) {
    DbTable *tab = env->GetTable(t, e);
    return tab ? (int64_t)tab->FileSize() : 0;
}

void DbLockSet::SetCapture(int t, DbArray *rows) {
    if (t >= 0 && t < env->Count()) env->slots[(size_t)t].capture = rows;
}

DbArray *DbLockSet::Capture(int t) const {
    return t >= 0 && t < env->Count() ? env->slots[(size_t)t].capture : nullptr;
}

void DbLockSet::ClearCapture(int t) { SetCapture(t, nullptr); }

void DbLockSet::FreeCapture(int t) {
    if (t < 0 || t >= env->Count()) return;
    delete env->slots[(size_t)t].capture;
    env->slots[(size_t)t].capture = nullptr;
}

void DbLockSet::FreeCaptures() {
    for (int t = 0; t < env->Count(); t++) FreeCapture(t);
}
