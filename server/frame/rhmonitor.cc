/*
 * Keeps a process's row in the monitor table and lets the process be steered through it. StartRow
 * writes the row and fixes the id that later self-updates and polls use. A run state written to
 * that row takes effect only when the process next polls: WaitWhilePaused sleeps on a paused
 * state, and CheckLimit turns a terminate or finish state into an error. Due spaces those polls so
 * that frequent calls seldom read the table. RhKeepAlive wraps the same poll as a yes or no
 * answer, and a separate helper moves an existing file aside under a dated name.
 */
#include "server/frame/rhmonitor.h"

#include <time.h>
#include <unistd.h>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dmmonitorrows.h"
#include "schema/dmrrows.h"
#include "schema/vocabnames.h"
#include "server/frame/msgserver.h"
#include "support/debug.h"
#include "support/tunables.h"
#include "sys/filesys.h"
#include "sys/process.h"

namespace {

int64_t SystemClock() { return (int64_t)time(nullptr); }
void SystemSleep(int seconds) { sleep((unsigned)seconds); }

}   // namespace

// The id is the process's own pid until StartRow replaces it. Time and sleeping go through the
// clock and sleeper members, so the polling code never calls the system directly.
RhMonitor::RhMonitor(DbEnv *e, int lvl, bool on)
    : rows(e), env(e), level(lvl), enabled(on), id((int)getpid()), clock(SystemClock), sleeper(SystemSleep) {}

void RhMonitor::StartRow(int rowId, const StrPtr &user, const StrPtr &client, const StrPtr &app, const StrPtr &host,
                         const StrPtr &function, const StrPtr &args, int64_t start, bool background, Error *e) {
    // Set even when monitoring is off, since ReportLocks prints both.
    id = rowId;
    func.Set(function);
    if (!enabled) return;
    DmrMonitor r;
    r.MOuser.Set(user);
    DmvValidateName(r.MOuser, 0x4d, e);
    // A rejected user name leaves no row behind, though id and func have already changed.
    if (e->Test()) return;
    r.MOid = rowId;
    r.MOfunc.Set(function);
    r.MOargs.Set(args);
    r.MOstart = (int32_t)start;
    r.MOrunstate = background ? RS_BACKGROUND : RS_RUNNING;
    r.MOclient.Set(client);
    r.MOhost.Set(host);
    r.MOApp.Set(app);
    rows.Put(r, e);
}

int RhMonitor::CountRows(const StrPtr &function, int runState, Error *e) {
    // -1 means monitoring is off, which callers must keep apart from a true count of 0.
    return enabled ? rows.Count(function, runState, true, e) : -1;
}

int RhMonitor::CountRunning(const StrPtr &function, Error *e) {
    if (!enabled) return -1;
    // The filter drops rows whose process is gone or whose pid now belongs to a later process, so
    // leftovers of a crash are not counted.
    return rows.Count(function, 0, true, e, [](const DmrMonitor &r) { return Process::RunsSince(r.MOid, r.MOstart); });
}

int RhMonitor::FindRow(const StrPtr &function, int runState, Error *e) {
    return enabled ? rows.First(function, runState, e) : 0;
}

bool RhMonitor::HasRow(int rowId, Error *e, int64_t *start) {
    // Cleared first, so the caller reads 0 whenever no row is found.
    if (start) *start = 0;
    if (!enabled) return false;
    DmrMonitor r;
    r.MOid = rowId;
    if (!rows.Get(&r, e)) return false;
    if (start) *start = r.MOstart;
    return true;
}

void RhMonitor::DeleteRow(int rowId, Error *e) {
    if (enabled) rows.Delete(rowId, e);
}

void RhMonitor::MarkFinish(int rowId, Error *e) {
    if (!enabled) return;
    rows.Update(
        rowId,
        [](DmrMonitor &r) {
            // Only a background row is changed; one in any other state keeps it. CheckLimit in the
            // process owning the row then reports termination.
            if (r.MOrunstate == RS_BACKGROUND) r.MOrunstate = RS_FINISH;
            return true;
        },
        e);
}

void RhMonitor::PurgeDeadRows(Error *e) {
    // A row's process began by the row's time: a later one under its id
    // took the id of a dead one.
    rows.DeleteWhere([](const DmrMonitor &r) { return !Process::RunsSince(r.MOid, r.MOstart); }, e);
}

bool RhMonitor::ReadOwn(void *row, Error *e) {
    DmrMonitor *r = (DmrMonitor *)row;
    r->MOid = id;
    return rows.Get(r, e);
}

void RhMonitor::SetLockInfo(const StrPtr &text, Error *e) {
    rows.Update(
        id,
        [&](DmrMonitor &r) {
            r.MOlockinfo.Set(text);
            return true;
        },
        e);
}

void RhMonitor::SetArgs(const StrPtr &text, Error *e) {
    rows.Update(
        id,
        [&](DmrMonitor &r) {
            r.MOargs.Set(text);
            return true;
        },
        e);
}

bool RhMonitor::IsPaused(Error *e) {
    DmrMonitor r;
    return ReadOwn(&r, e) && (r.MOrunstate == RS_PAUSED || r.MOrunstate == RS_PAUSED2);
}

bool RhMonitor::Due(int64_t &clockAt, int64_t interval) {
    int64_t now = clock();
    // Zero means not yet started: the first call only starts the interval. With interval 10, calls
    // at 1000 and 1009 return false, and one at 1010 returns true and restarts the count from
    // 1010.
    if (!clockAt) {
        clockAt = now;
        return false;
    }
    if (now - clockAt < interval) return false;
    clockAt = now;
    return true;
}

void RhMonitor::WaitWhilePaused(Error *e) {
    // The row is read at most once per 5 seconds while running. Once paused, the loop rereads it
    // after each sleep, and ends when the state changes, the row disappears or an error is set.
    if (!Due(pauseClock, 5)) return;
    while (IsPaused(e) && !e->Test()) sleeper(5);
}

void RhMonitor::CheckLimit(int kind, int64_t count, Error *e) {
    (void)count;
    if (kind == POLL_KEEPALIVE) {
        // The tunable can lengthen the interval but not bring it under 10 seconds. Kinds other
        // than the two tested here read the row on every call.
        int interval = Tunables::Get(TN_DB_MONITOR_INTERVAL);
        if (!Due(keepAliveClock, interval > 10 ? interval : 10)) return;
    } else if (kind == POLL_TERMINATE) {
        if (!Due(terminateClock, 10)) return;
    }
    DmrMonitor r;
    // A missing row is no order to stop, so the process carries on.
    if (!ReadOwn(&r, e)) return;
    if (r.MOrunstate == RS_TERMINATE || r.MOrunstate == RS_FINISH) e->Set(MsgServer::Terminated);
}

void RhMonitor::ReportLocks(int table, DbLockMode mode, int64_t waitMs, int64_t holdMs) {
    // Levels 5 to 24 report only locks held for a second or more; from 25 on, every lock is
    // reported. At level 5 a hold of 999 ms is skipped and one of 1000 ms is written.
    if (!((level > 4 && holdMs >= 1000) || level > 24)) return;
    // Failures stay in this local error, so lock reporting cannot fail the caller's work.
    Error e;
    DbTable *t = env->GetTable(table, &e);
    if (!t || e.Test()) return;
    StrBuf text;
    text << t->Name() << (mode == DbLockSet::WRITE ? "(W)" : "(R)");
    if (level > 9) text << "/" << waitMs << "ms";
    if (Tunables::Get(DT_SERVER) >= 5) DebugPrintf("%s: pid %d has locked: %s\n", func.Text(), id, text.Text());
    SetLockInfo(text, &e);
}

// ---- keep-alive -----------------------------------------------------------

bool RhKeepAlive::IsAlive() {
    // Without a monitor nothing can ask for a stop. Otherwise any error from the poll, not just a
    // terminate state, counts as no longer alive.
    if (!monitor) return true;
    Error e;
    monitor->CheckLimit(RhMonitor::POLL_KEEPALIVE, 0, &e);
    return !e.Test();
}

// ---- setting a file aside -------------------------------------------------

void BackupExistingFile(const StrPtr &path) {
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(path);
    if (!(f->Stat() & FSF_EXISTS)) return;
    // An empty file holds nothing to keep, so it is removed rather than renamed.
    if (f->GetSize() == 0) {
        f->Unlink();
        return;
    }
    time_t mtime = (time_t)f->StatModTime();
    struct tm tmv;
    if (!localtime_r(&mtime, &tmv)) return;
    char stamp[64];
    // The stamp is the file's modification time in local time, not the time of the backup: a file
    // "log" last changed on 5 March 2024 at 14:07:09 becomes "log.2024-03-05T14:07:09.0.bak".
    snprintf(stamp, sizeof stamp, ".%04d-%02d-%02dT%02d:%02d:%02d.", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
             tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    for (int n = 0; n < 10; ++n) {
        StrBuf to(path);
        to << stamp << n << ".bak";
        // The digit separates backups with the same stamp; a taken name or a failed rename moves
        // on to the next one.
        if (FileSys::FileExists(to.Text())) continue;
        std::unique_ptr<FileSys> target(FileSys::Create(FST_BINARY));
        target->Set(to);
        Error e;
        f->Rename(target.get(), &e);
        if (!e.Test()) return;
    }
}
