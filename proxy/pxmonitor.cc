/*
 * Keeps this process's row of the monitor table up to date through a command, its file transfers
 * and its traffic, and formats the table for listing; a separate function lists the transfers in
 * the status table. The methods that change a row take the write lock through Lock, which opens
 * the table on first use, and release it with Unlock on each way out. At level 1 StartCommand only
 * remembers the command's facts, and StartFile or UpdateTraffic writes them when it finds no row.
 */
#include "proxy/pxmonitor.h"

#include <unistd.h>

#include <cerrno>

#include <cstdio>

#include "db/dbschema.h"
#include "db/table.h"
#include "lbr/lbrstatus.h"
#include "proxy/msgproxy.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

const char *const TableName = "pdb.monitor";

struct Layout {
    const DbSchema *layout;
    const SchemaKey *key;
};

// Built once, on first use, and kept for the life of the process. The columns follow the field
// order of PxMonitorRec and their number is passed by hand as 12, so a new column means changing
// all three.
const Layout &MonitorLayout() {
    static const Layout l = [] {
        static const DbColumnDecl cols[] = {
            // clang-format off
            {"PMid", DmvTypeInt::Get(), 1},
            {"PMcaddr", DmvTypeKey::Get(), 1},
            {"PMfunc", DmvTypeKey::Get(), 1},
            {"PMsdate", DmvTypeDate::Get(), 1},
            {"PMlupdate", DmvTypeDate::Get(), 1},
            {"PMtfltc", DmvTypeInt::Get(), 1},
            {"PMtfltmb", DmvTypeInt::Get(), 1},
            {"PMsenttoc", DmvTypeInt::Get(), 1},
            {"PMrcvdfromc", DmvTypeInt::Get(), 1},
            {"PMsenttos", DmvTypeInt::Get(), 1},
            {"PMrcvdfroms", DmvTypeInt::Get(), 1},
            {"PMcurfile", DmvTypeText::Get(), 1},
            // clang-format on
        };
        DbSchema *s = new DbSchema(12, cols, 0, 0);
        s->SetTrace(TableName);
        return Layout{s, new SchemaKey(*s, (int)sizeof(PxMonitorRec), "PMid")};
    }();
    return l;
}

int64_t Now() { return DateTime::Now(); }

void Elapsed(int64_t from, StrBuf &out) {
    char buf[DateTime::DateTimeBufSize];
    DateTime::FmtElapsed(from, Now(), buf);
    out.Set(buf);
}

// Drops the prefix for display only: "user-sync" is listed as "sync", while the stored row keeps
// the full name.
StrRef ShownFunc(const StrPtr &f) {
    if (f.StartsWith("user-", 5)) return StrRef(f.Text() + 5, f.Length() - 5);
    return StrRef(f);
}

}   // namespace

PxMonitor::PxMonitor(int lvl) : level(lvl) {}

PxMonitor::~PxMonitor() { Unlock(); }

// Does nothing at level 0 or when already open. A failed open resets table, so the next Lock tries
// again instead of using a half-opened one.
void PxMonitor::Open(Error *e) {
    if (!level || table) return;
    const Layout &l = MonitorLayout();
    table = std::make_unique<DbTable>(TableName, l.key, l.layout, DbTableDesc::NotJournaled | DbTableDesc::PidMinusOne);
    table->Open(0, e);
    if (e->Test()) table.reset();
}

void PxMonitor::RemoveTable(Error *e) {
    if (unlink(TableName) < 0 && errno != ENOENT) e->Sys("unlink", TableName);
}

// False does not imply an error: at level 0 the table stays null and e is untouched. Callers still
// call Unlock after a false result, because the lock may have been granted with an error set.
bool PxMonitor::Lock(DbLockMode mode, Error *e) {
    if (!table) Open(e);
    if (!table) return false;
    return table->Lock(mode, true, e) && !e->Test();
}

void PxMonitor::Unlock() {
    if (table && table->Granted() != DbTable::NONE) {
        Error ue;
        table->Lock(DbTable::NONE, true, &ue);
    }
}

// Returns false both for a missing row and for a failed read; only e tells them apart. StartFile
// and UpdateTraffic rely on PMid being set here when they fill in a row that was not found.
bool PxMonitor::Read(int pid, PxMonitorRec &row, Error *e) {
    row = PxMonitorRec();
    row.PMid = pid;
    return table->Get(&row, e) && !e->Test();
}

// The caller must hold the write lock, which also guarantees that table is not null. The flush is
// done before that lock is released.
bool PxMonitor::Write(const PxMonitorRec &row, Error *e) {
    table->Put(&row, e);
    if (!e->Test()) table->Flush(e);
    return !e->Test();
}

void PxMonitor::StartCommand(int pid, const StrPtr &address, const StrPtr &cmd, int64_t start, Error *e) {
    if (!level) return;
    // Starts the interval clock, so the first traffic update comes no sooner than one interval
    // after the first command.
    if (!lastUpdate) lastUpdate = Now();
    if (level == 1) {
        rememberedPid = pid;
        rememberedAddress.Set(address);
        rememberedCommand.Set(cmd);
        rememberedStart = start;
        return;
    }
    if (!Lock(DbTable::WRITE, e)) return Unlock();
    // Starts from a blank record instead of reading the old row, so no counts or file name of an
    // earlier command are carried over.
    PxMonitorRec row;
    row.PMid = pid;
    row.PMcaddr.Set(address);
    row.PMfunc.Set(cmd);
    row.PMsdate = (int32_t)start;
    row.PMlupdate = (int32_t)Now();
    if (Write(row, e)) rowWritten = true;
    Unlock();
}

// The row is found by pid alone, so pid must be the process's own for this to remove what
// StartFile wrote under getpid().
void PxMonitor::EndCommand(int pid, Error *e) {
    if (!level) return;
    if (!Lock(DbTable::WRITE, e)) return Unlock();
    PxMonitorRec row;
    row.PMid = pid;
    table->Delete(&row, e);
    if (!e->Test()) table->Flush(e);
    rowWritten = false;
    Unlock();
}

void PxMonitor::StartFile(const StrPtr &file, Error *e) {
    if (!level) return;
    if (!Lock(DbTable::WRITE, e)) return Unlock();
    int pid = getpid();
    PxMonitorRec row;
    if (!Read(pid, row, e) && !e->Test()) {
        row.PMcaddr.Set(rememberedAddress);
        row.PMfunc.Set(rememberedCommand);
        row.PMsdate = (int32_t)rememberedStart;
    }
    if (!e->Test()) {
        row.PMcurfile.Set(file);
        row.PMlupdate = (int32_t)Now();
        if (Write(row, e)) rowWritten = true;
    }
    Unlock();
}

void PxMonitor::EndFile(Error *e) {
    if (!level) return;
    if (!Lock(DbTable::WRITE, e)) return Unlock();
    PxMonitorRec row;
    // Only the file name is cleared; the row stays until EndCommand, and a missing row is not
    // created.
    if (Read(getpid(), row, e)) {
        row.PMcurfile.Clear();
        Write(row, e);
    }
    Unlock();
}

void PxMonitor::UpdateTraffic(int faults, int volume, int64_t toClient, int64_t fromClient, int64_t toServer,
                              int64_t fromServer, Error *e) {
    if (!level) return;
    int64_t now = Now();
    if (!lastUpdate) {
        lastUpdate = now;
        return;
    }
    // With lastUpdate at 1000 and an interval of 10, a call at 1009 returns and one at 1010 goes
    // on. The clock moves before the lock is taken, so a failed attempt also waits a full
    // interval.
    if (now - lastUpdate < Tunables::Get(TN_PROXY_MONITOR_INTERVAL)) return;
    lastUpdate = now;
    if (!Lock(DbTable::WRITE, e)) return Unlock();
    int pid = getpid();
    PxMonitorRec row;
    if (!Read(pid, row, e)) {
        // rememberedPid is set only at level 1, so at higher levels a missing row is not recreated
        // here.
        if (e->Test() || rememberedPid != pid) return Unlock();
        row.PMcaddr.Set(rememberedAddress);
        row.PMfunc.Set(rememberedCommand);
        row.PMsdate = (int32_t)rememberedStart;
    }
    row.PMlupdate = (int32_t)now;
    row.PMtfltc = faults;
    row.PMtfltmb = volume;
    // The counts replace the stored ones, they are not added to them. The cast keeps the low 32
    // bits: 4294967301 is stored as 5.
    row.PMsenttoc = (int32_t)toClient;
    row.PMrcvdfromc = (int32_t)fromClient;
    row.PMsenttos = (int32_t)toServer;
    row.PMrcvdfroms = (int32_t)fromServer;
    if (Write(row, e)) rowWritten = true;
    Unlock();
}

void PxMonitor::List(StrBuf &out, const StrPtr &detailText, Error *e) {
    int detail = detailText.IsEmpty() ? 1 : detailText.Atoi();
    if (!Lock(DbTable::READ, e)) return Unlock();
    DbCursor cursor(table.get());
    cursor.Position(nullptr);
    PxMonitorRec row;
    bool first = true;
    char line[1024];
    while (cursor.Next(&row, e) > 0 && !e->Test()) {
        // A detail outside 1 to 3 prints nothing, not even the heading, which waits for the first
        // listed row.
        if (detail < 1 || detail > 3) continue;
        StrBuf start, last, file;
        Elapsed(row.PMsdate, start);
        StrBuf func(ShownFunc(row.PMfunc));
        if (first) {
            first = false;
            if (detail == 1) snprintf(line, sizeof(line), "%8s %8s %-12s\n", "pid/thd", "start_tm", "func");
            else if (detail == 2)
                snprintf(line, sizeof(line), "%8s %-15s %8s %-12s %8s %8s %8s %8s\n", "pid/thd", "client_addr",
                         "start_tm", "func", "snd2clnt", "rcvfrmc", "snd2svr", "rcvfrms");
            else
                snprintf(line, sizeof(line), "%8s %-15s %8s %-12s %8s %8s %8s %8s %8s %8s %8s %40s\n", "pid/thd",
                         "client_addr", "start_tm", "func", "faults", "faultsmb", "snd2clnt", "rcvfrmc", "snd2svr",
                         "rcvfrms", "last_upd", "file");
            out.Append(line);
        }
        if (detail == 1) {
            snprintf(line, sizeof(line), "%8d %8s %-12s\n", row.PMid, start.Text(), func.Text());
        } else if (detail == 2) {
            snprintf(line, sizeof(line), "%8d %-15s %8s %-12s %8d %8d %8d %8d\n", row.PMid, row.PMcaddr.Text(),
                     start.Text(), func.Text(), row.PMsenttoc, row.PMrcvdfromc, row.PMsenttos, row.PMrcvdfroms);
        } else {
            if (!row.PMcurfile.IsEmpty()) Elapsed(row.PMlupdate, last);
            // Keeps the end of a long path, where the file's name is: of 50 characters, the first
            // 10 give way to "...".
            if (row.PMcurfile.Length() > 40) {
                file.Set("...");
                file.Append(row.PMcurfile.Text() + row.PMcurfile.Length() - 40, 40);
            } else {
                file.Set(row.PMcurfile);
            }
            snprintf(line, sizeof(line), "%8d %-15s %8s %-12s %8d %8d %8d %8d %8d %8d %8s %40s\n", row.PMid,
                     row.PMcaddr.Text(), start.Text(), func.Text(), row.PMtfltc, row.PMtfltmb, row.PMsenttoc,
                     row.PMrcvdfromc, row.PMsenttos, row.PMrcvdfroms, last.Text(), file.Text());
        }
        out.Append(line);
        row = PxMonitorRec();
    }
    Unlock();
}

void PxMonitor::TrackStats(int trackLevel, StrBuf &out) {
    if (table && table->StatsWanted(trackLevel)) table->Stats(out);
}

void PxListTransfers(bool summary, Error *e) {
    LbrStatus status(1);
    LbrStatusEntry entry;
    int64_t total = 0, active = 0, bytesTotal = 0, bytesActive = 0;
    for (;;) {
        Error se;
        int state = status.Next(entry, &se);
        if (se.Test()) {
            status.Unlock();
            return;
        }
        // A finished state alone is not the end of the table; it must come with an empty file
        // name.
        if (state == LS_DONE && entry.file.IsEmpty()) break;
        // A negative size counts as 0 bytes, but its row still counts. An active row of 100 and
        // two others of 50 and -1 give 1 active of 3, and 100 of 150 bytes.
        ++total;
        int64_t size = entry.size > 0 ? entry.size : 0;
        bytesTotal += size;
        if (state == LS_ACTIVE) {
            ++active;
            bytesActive += size;
        }
        if (!summary) {
            Error line;
            status.Report(entry, &line);
            StrBuf text;
            line.Fmt(text, Error::EF_PLAIN);
            DebugPrintf("%s\n", text.Text());
        }
        // Cleared so that the end test above cannot see the file name of the row before.
        entry = LbrStatusEntry();
    }
    status.Unlock();
    if (summary) {
        Error line;
        line.Set(MsgProxy::TransferSummary) << active << total << bytesActive << bytesTotal;
        StrBuf text;
        line.Fmt(text, Error::EF_PLAIN);
        DebugPrintf("%s\n", text.Text());
    }
    (void)e;
}
