/*
 * Writes notes and counter records to two journals: the server's own, through the pointer the data
 * manager gives, and a copied one, opened by name for each append. The number and end offset of
 * the copy are kept in the state file, which is moved on only after the appended data is synced.
 * FinalizeJournalCopy stops the copier and reports that position. TakeJournalOwnership runs the
 * other steps in a fixed order: counter record, end of the pulls, counter check, trailer, then the
 * header of the server's own journal.
 */
#include "server/replica/rhjournalutil.h"

#include <unistd.h>

#include "db/journal.h"
#include "db/journalfile.h"
#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/rh.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/serversettings.h"
#include "server/journal/jnlengine.h"
#include "server/replica/msgcluster.h"
#include "server/replica/rpljournal.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/tunables.h"
#include "sys/process.h"

namespace {

void Enter(int line, const char *name) {
    if (Tunables::Get(DT_CLUSTER) > 3)
        DebugPrintf(DT_CLUSTER, "ENTER [%s:%d] %s.\n", "server/rhjournalutil", line, name);
}

void Log(int level, const char *text) {
    if (Tunables::Get(DT_CLUSTER) >= level) DebugPrintf(DT_CLUSTER, "%s", text);
}

// A copied journal is appended to as a journal writer under lock, as the
// server's own journal is.
bool OpenAppend(DbJournalFile &out, const StrPtr &file, Error *e) {
    out.SetName(file);
    if (!out.NoWrite()) out.Open(1, e);
    return !e->Test();
}

}   // namespace

// Neither pointer is owned here. The journal is looked up once and stays null without a data
// manager, so a non-null journal also means that rh->dm can be used.
RhJournalUtil::RhJournalUtil(Rh *r) : rh(r), journal(r->dm ? r->dm->Journal() : nullptr) {}

RhJournalUtil::~RhJournalUtil() = default;

void RhJournalUtil::WriteClusterJournalNote(int type, Error *e) {
    Enter(__LINE__, "WriteClusterJournalNote");
    // Accepts 3 and 18 to 22: 17 and 23 are turned away. The refusal leaves e untouched, so the
    // caller learns of it only from the debug output.
    if (type != 3 && (type < 18 || type > 22)) {
        if (Tunables::Get(DT_CLUSTER) >= 3)
            DebugPrintf(DT_CLUSTER, "DBJournalNoteType not supported in RhJournalUtil::WriteJournalNote: %d\n", type);
        return;
    }
    if (!journal) return;
    DbJournalNote n;
    n.type = type;
    n.time = DateTime::Now();
    if (type != 3) {
        n.s[0].Set(rh->settings->Port());
        n.s[1].Set(rh->settings->Name());
        n.s[2].Set(rh->settings->ServerId());
    }
    journal->WriteNote(n, e);
    // Flushes only a note that was written, so an error from WriteNote reaches the caller
    // unchanged.
    if (!e->Test()) rh->dm->JournalFlush(e);
}

void RhJournalUtil::GetJnlFileNameCpyState(StrBuf &name, int &n, int64_t &offset, Error *e) {
    Enter(__LINE__, "GetJnlFileNameCpyState");
    rh->dm->ReadStateFile(n, offset, nullptr, 1, e);
    // The name is derived from the number just read, so on a failed read it keeps what the caller
    // had in it.
    if (!e->Test()) name = JournalCopyName(rh, n);
}

void RhJournalUtil::WriteJournalCounterUpdate(const StrPtr &file, int n, int value, Error *e) {
    Enter(__LINE__, "WriteJournalCounterUpdate");
    DbJournalFile out(DbJournalFile::Append);
    if (Tunables::Get(DT_CLUSTER) >= 5)
        DebugPrintf(DT_CLUSTER, "WriteJournalCounterUpdate: about to open journal file: %s\n", file.Text());
    if (!OpenAppend(out, file, e)) return;
    if (Tunables::Get(DT_CLUSTER) >= 3)
        DebugPrintf(DT_CLUSTER, "WriteJournalCounterUpdate: about to write out jnl counter: %d\n", value);
    DmrCounter row;
    row.COname.Set("journal");
    row.COvalue.Set(StrNum(value));
    out.WriteRecord(StrRef("db.counters"), *GetSchemas().counter, JNL_RV, &row, e);
    // The order matters: the record is flushed and synced before its end offset is taken, and the
    // state file comes last. Moving the position first could leave it pointing past data that
    // never reached the disk.
    if (!e->Test()) out.Flush(e);
    if (!e->Test()) out.Sync(e);
    const int64_t offset = e->Test() ? 0 : out.Size(e);
    // The file is closed whatever happened before. Close gets its own error, which is passed on
    // only if there is no earlier one, so the first failure is the one reported.
    Error ce;
    out.Close(&ce);
    if (!e->Test() && ce.Test()) *e = ce;
    // The number stays that of the copied file while the value is the counter written into it: for
    // copy 7 taken over with value 8, the state file says 7 and the offset after the new record.
    if (!e->Test()) rh->dm->WriteStateFile(n, offset, 1, e);
}

void RhJournalUtil::CreateJournalEpilog(const StrPtr &file, int n, int64_t &offset, Error *e) {
    Enter(__LINE__, "CreateJournalEpilog");
    Log(3, "Journal work: writing the epilog to the current journal.\n");
    if (Tunables::Get(DT_CLUSTER) >= 5)
        DebugPrintf(DT_CLUSTER, "CreateJournalEpilog: about to open journal file: %s\n", file.Text());
    DbJournalFile out(DbJournalFile::Append);
    if (!OpenAppend(out, file, e)) return;
    Log(5, "CreateJournalEpilog: write final note.\n");
    DbJournalNote trailer;
    trailer.type = 3;
    trailer.time = DateTime::Now();
    out.WriteNote(trailer, e);
    if (!e->Test()) out.Flush(e);
    if (!e->Test()) out.Sync(e);
    // The caller's offset changes only once the trailer is synced. It is set before the close, so
    // a failing close returns an error with the new offset already in place and the state file not
    // yet moved.
    if (!e->Test()) offset = out.Size(e);
    Error ce;
    out.Close(&ce);
    if (!e->Test() && ce.Test()) *e = ce;
    if (e->Test()) return;
    if (Tunables::Get(DT_CLUSTER) >= 3)
        DebugPrintf(DT_CLUSTER, "CreateJournalEpilog: new offset is: %ld\n", (long)offset);
    Log(5, "CreateJournalEpilog: about to write out new jnlOffset\n");
    rh->dm->WriteStateFile(n, offset, 1, e);
}

void RhJournalUtil::CreateJournalProlog(Error *e) {
    Enter(__LINE__, "CreateJournalProlog");
    Log(3, "Journal work: creating the new journal prolog.\n");
    const StrPtr &path = rh->settings->Journal();
    // Without a journal, or with no journal path set, this returns with no error and writes
    // nothing.
    if (!journal || path.IsEmpty()) return;
    Log(5, "CreateJournalProlog: about to write out jnl header.\n");
    DbJournalNote header;
    header.type = 2;
    header.time = DateTime::Now();
    header.n[0] = JournalNoteFlags(rh->dm, e);
    header.s[0].Set(rh->settings->Root());
    header.s[1].Set(path);
    // The header must be the first record, so the counter and the flush below depend on it: after
    // a failure at any step the later ones are skipped.
    if (!e->Test()) journal->WriteNote(header, e);
    Log(5, "CreateJournalProlog: about to write out vv record.\n");
    if (!e->Test()) rh->dm->JournalCounter(StrRef("journal"), e);
    if (!e->Test()) rh->dm->JournalFlush(e);
}

void RhJournalUtil::StopCommand(int pid, Error *e) {
    // A row of a process that is gone stays until someone purges it: no
    // use waiting for it, nor for a later process that took its id (one
    // that began after the row's command did).
    int64_t start = 0;
    // The start time has to be read before the finish request, because the row that holds it may
    // vanish as soon as the command sees the request.
    rh->monitorRow->HasRow(pid, e, &start);
    if (e->Test()) return;
    auto runs = [&] { return Process::RunsSince(pid, start); };
    rh->monitorRow->MarkFinish(pid, e);
    if (e->Test()) return;
    Log(5, "FinalizeJournalCopy: wrote finish to monitor table.\n");
    while (rh->monitorRow->HasRow(pid, e) && !e->Test() && runs()) usleep(50000);
    // The loop above also ends when reading the row fails. That error returns here, without
    // waiting for the process. Both loops poll every 50 milliseconds and have no time limit.
    if (e->Test()) return;
    // The row goes as soon as the command sees the request, before its last
    // work: a pull still applies what was copied, the copier cuts its copy
    // back. It is done when its worker has ended (a command run inline in
    // this very process cannot be waited for).
    while (pid != (int)getpid() && runs()) usleep(50000);
}

void RhJournalUtil::FinalizeJournalCopy(int &n, int64_t &offset, Error *e) {
    Enter(__LINE__, "FinalizeJournalCopy");
    Log(3, "Journal work: stopping the journal copy thread.\n");
    // The copier can be found and asked to stop only through its monitor row, so monitoring must
    // be on.
    if (!rh->monitorRow || rh->settings->Monitor() <= 0) {
        e->Set(MsgCluster::MonitoringOff);
        return;
    }
    Log(5, "FinalizeJournalCopy: about to get journalcopy pid\n");
    const int pid = rh->monitorRow->FindRow(StrRef("journalcopy"), RhMonitor::RS_BACKGROUND, e);
    if (e->Test()) return;
    if (Tunables::Get(DT_CLUSTER) >= 5) DebugPrintf(DT_CLUSTER, "FinalizeJournalCopy: journalcopy pid is %d.\n", pid);
    // No journalcopy row is not an error: there is nothing to stop, and the recorded position is
    // read directly.
    if (pid > 0) {
        StopCommand(pid, e);
        if (e->Test()) return;
        Log(5, "FinalizeJournalCopy: journalcopy thread exited.\n");
    }
    // Read only after the copier has ended, since it may still cut its copy back while finishing.
    rh->dm->ReadStateFile(n, offset, nullptr, 1, e);
}

// Stops the pulls but not the journalcopy, which is the work of FinalizeJournalCopy. Example: with
// copy number 7, the counter record says 8, the pulls apply it, and the database counter must then
// read 8 before the copy gets its trailer.
void RhJournalUtil::TakeJournalOwnership(Error *e) {
    Enter(__LINE__, "TakeJournalOwnership");
    Log(3, "Journal work: finalize the current journal, stop pull thread, and create new journal.\n");
    StrBuf name;
    int n = 0;
    int64_t offset = 0;
    GetJnlFileNameCpyState(name, n, offset, e);
    if (!e->Test()) WriteJournalCounterUpdate(name, n, n + 1, e);
    if (e->Test()) return;
    // The pulls apply the copy up to the update before they end.
    if (rh->monitorRow) {
        // More than one pull may be running, so the search is repeated until no row is found or an
        // error occurs.
        for (;;) {
            const int pid = rh->monitorRow->FindRow(StrRef("pull"), RhMonitor::RS_BACKGROUND, e);
            if (e->Test() || pid <= 0) break;
            StopCommand(pid, e);
            if (e->Test()) break;
        }
    }
    // An error from finding or stopping a pull does not decide the outcome. The counter check
    // below does, as it shows whether the copy was applied up to its last record.
    e->Clear();
    const int counter = rh->dm->GetCounterInt(StrRef("journal"), 0, e);
    if (e->Test()) return;
    // On a mismatch the counter record already appended to the copy stays, but no trailer is
    // written and the server's own journal is not begun.
    if (counter != n + 1) {
        e->Set(MsgRplPull::CounterMismatch) << StrNum(counter) << StrNum(n + 1);
        return;
    }
    Log(3, "TakeJournalOwnership: about to write epilog.\n");
    CreateJournalEpilog(name, n, offset, e);
    if (!e->Test()) rh->dm->WriteStateFile(n, offset, 1, e);
    if (e->Test()) return;
    // Writing to the server's own journal is allowed only now that the copy is closed, and it must
    // be allowed before the prolog writes its header.
    if (journal) journal->SetNoWrite(false);
    CreateJournalProlog(e);
}
