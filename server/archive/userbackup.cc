// "backup": on a workspace server, a background process that keeps a
// backup file of every client bound here, written again when the client
// changed since (its "clientEntity" lock file is newer), and unloads the
// clients idle longer than "idle.unload.interval". One per server.
#include <algorithm>
#include <vector>

#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/dmunloadarchive.h"
#include "dm/ident/dmprotect.h"
#include "dmc/archive/dmbackup.h"
#include "dmc/archive/msgdmunload.h"
#include "schema/dmrrows.h"
#include "server/archive/msgbackup.h"
#include "server/frame/commandctx.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservice.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/replica/pullloop.h"
#include "server/replica/rhjournalutil.h"
#include "server/replica/rpljournal.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// Runs passes over the clients of this server until it is terminated, meets an error or finds the
// backup interval switched off. userBackup checks the server type and the caller, then Run takes
// the "replica"/"backup" lock and loops: BackupAll lists the clients, GetClientOperation chooses
// one Operation for each, and the client is unloaded, backed up or left alone. The methods share
// the command's e, so an error left in it ends the pass and then the process. Between passes Run
// picks up a changed configuration and sleeps for what remains of the interval.
enum Operation { Skip = 0, Unload = 1, Backup = 2 };

bool Debug(int level) { return Tunables::Get(DT_SERVER) >= level; }

std::string When(int64_t seconds) {
    char text[DateTime::DateTimeBufSize];
    DateTime::Fmt(seconds, text);
    return text;
}

class BackupCommandCtx : public CommandCtx {
public:
    BackupCommandCtx(Rh *r, Error *err) : CommandCtx(r, err), journalUtil(r) {
        requiredAccess = PB_SUPER;
        retryWithList = 1;
        ReadIntervals();
    }
    ~BackupCommandCtx() override = default;

    // Called by the constructor and again after a reload. Both intervals are plain copies of the
    // settings, so a new configuration has no effect on the passes until this has run.
    void ReadIntervals() {
        backupInterval = rh->settings->BackupInterval();
        unloadInterval = rh->settings->Number(SN_IDLE_UNLOAD);
    }

    void Run();

private:
    void BackupAll();
    Operation GetClientOperation(const DmrDomain &client);
    bool HasBackup(const DmrDomain &client, int64_t &when);
    void BackUp(const DmrDomain &client);

    int backupInterval = 0, unloadInterval = 0;
    // Handed to ConfigChanged on each call, so that a later call can be compared with the
    // configuration seen before.
    int configStamp = 0;
    bool running = false;
    int64_t passStart = 0, passEnd = 0;
    RhJournalUtil journalUtil;
};

// Only a result of exactly 1 counts as a backup. A failed lookup is dropped in quiet and reads as
// no backup, which makes GetClientOperation choose a fresh one instead of ending the pass.
bool BackupCommandCtx::HasBackup(const DmrDomain &client, int64_t &when) {
    UnloadArchive file(0);
    int64_t nanos = 0;
    Error quiet;
    return rh->services && file.Exists(*rh->services, 'c', client.DOname, 1, when, nanos, &quiet) == 1;
}

Operation BackupCommandCtx::GetClientOperation(const DmrDomain &client) {
    const char *name = client.DOname.Text();
    // The last use is the newest of three times: the row's update, its access and, when there is
    // one, the client's lock file.
    int64_t last = std::max<int64_t>(client.DOupdate, client.DOaccess);
    int64_t lockNs = 0, lockTime = 0;
    Error quiet;
    const bool locked = rh->locks->LockTimestamp(StrRef("clientEntity"), client.DOname, lockNs, &quiet);
    if (locked) {
        // The lock time comes in nanoseconds and the others in seconds, so it is cut down first:
        // 1700000000900000000 becomes 1700000000.
        lockTime = lockNs / 1000000000;
        if (Debug(5))
            DebugPrintf(DT_SERVER, "Last client entity update for %s was at %s.\n", name, When(lockTime).c_str());
        last = std::max(last, lockTime);
    }
    const int64_t now = DateTime::Now();
    // The server itself must have been up longer than the interval, so a restart does not set off
    // unloads at once. With an interval of 3600, a client last used 5000 seconds ago is unloaded
    // if the server started 4000 seconds ago, but not if it started 1000 seconds ago. An interval
    // of 0 turns unloading off. This test comes before the backup test, so an idle client is
    // unloaded even when its backup is out of date.
    if (unloadInterval && now - rh->service->StartTime() > unloadInterval && now - last > unloadInterval) {
        if (Debug(5)) DebugPrintf(DT_SERVER, "client %s is idle, so unloading.\n", name);
        return Unload;
    }
    int64_t backupTime = 0;
    if (HasBackup(client, backupTime)) {
        if (Debug(5)) DebugPrintf(DT_SERVER, "Last backup for %s was at %s.\n", name, When(backupTime).c_str());
        // A lock file newer than the backup means the client changed since: backup at 100 and lock
        // at 160 gives Backup, backup at 160 and lock at 100 gives Skip. Without a lock file there
        // is nothing to compare, and the existing backup is enough.
        if (locked && backupTime < lockTime) {
            if (Debug(5)) DebugPrintf(DT_SERVER, "Client %s changed since last backup.\n", name);
            return Backup;
        }
        if (locked) {
            if (Debug(6)) DebugPrintf(DT_SERVER, "Client %s unchanged since last backup; skipping.\n", name);
            return Skip;
        }
        if (Debug(5)) DebugPrintf(DT_SERVER, "No lock file exists for %s but backup does, so skipping.\n", name);
        return Skip;
    }
    if (Debug(5)) DebugPrintf(DT_SERVER, "No backup file exists for %s so backing up.\n", name);
    return Backup;
}

void BackupCommandCtx::BackUp(const DmrDomain &client) {
    DmBackupData backup(rh->dm, rh->services, rh->caller, rh->locks, client, rh->settings->ServerId(), 0, e);
    if (!e->Test()) backup.BackupClient(e);
    // Unlock runs even when the backup failed, with an error of its own, so the first failure is
    // not overwritten. The unlock error is passed on when nothing went wrong before it.
    Error ue;
    backup.Unlock(&ue);
    if (!e->Test() && ue.Test()) *e = ue;
}

void BackupCommandCtx::BackupAll() {
    const StrPtr &me = rh->settings->ServerId();
    const std::vector<DmrDomain> clients = DmBackupBulk(*rh->dm, me, e);
    for (const DmrDomain &client : clients) {
        // An error from one client ends the whole pass, because e is the command's own. What
        // should not stop the process has to be cleared from e before the next turn.
        if (e->Test() || rh->IsTerminated()) break;
        const char *name = client.DOname.Text();
        if (Debug(5)) DebugPrintf(DT_SERVER, "Checking client %s\n", name);
        switch (GetClientOperation(client)) {
        case Unload: {
            if (Debug(5)) DebugPrintf(DT_SERVER, "Unloading client %s\n", name);
            bool backUp = false;
            {
                DmUnloadData unload(rh->dm, rh->services, rh->caller, rh->locks, client.DOname, me, true, e);
                // A client that is locked is left as it is without an error, and a later pass
                // looks at it again.
                if (!e->Test() && unload.DomainIsLocked()) {
                    if (Debug(1)) DebugPrintf(DT_SERVER, "Backup thread attempted unload of locked client: %s\n", name);
                } else if (!e->Test()) {
                    unload.Unload(e);
                }
                // Files it may not give up (refused when the unload is
                // set up or made): kept, and backed up if it has no
                // backup yet.
                if (e->CheckId(MsgDmUnload::ExclusiveOpens)) {
                    // Without this the refusal would stay in e and end the process over a single
                    // client.
                    e->Clear();
                    int64_t ignored = 0;
                    backUp = !HasBackup(client, ignored);
                }
                Error ue;
                unload.Unlock(&ue);
                if (!e->Test() && ue.Test()) *e = ue;
            }
            // The backup waits until unload has been unlocked and destroyed by the end of the
            // block above, as both work on the same client through rh->locks.
            if (backUp && !e->Test()) BackUp(client);
            break;
        }
        case Backup:
            if (Debug(5)) DebugPrintf(DT_SERVER, "Backup client %s\n", name);
            BackUp(client);
            break;
        case Skip:
            if (Debug(5)) DebugPrintf(DT_SERVER, "Skipping client %s\n", name);
            break;
        }
    }
}

void BackupCommandCtx::Run() {
    Error quiet;
    // The result is not used; the call is made for configStamp, which the check inside the loop is
    // given again.
    rh->settings->ConfigChanged(configStamp, &quiet);
    auto stops = [this]() {
        if (Debug(3)) {
            DebugPrintf(DT_SERVER, "Client backup interval is %d seconds.\n", backupInterval);
            DebugPrintf(DT_SERVER, "Client unload interval is %d seconds.\n", unloadInterval);
        }
        // Below 1 (a negative one too) there is no interval to keep.
        if (backupInterval >= 1) return false;
        if (Debug(3)) DebugPrintf(DT_SERVER, "Exiting backup process since client.backup.interval set to 0.\n");
        Error info;
        info.Set(MsgBackup::IntervalZero);
        // The message goes straight to the client and e stays clear, so userBackup ends through
        // Release and not with ExitingOnError.
        rh->ReportError(&info);
        return true;
    };
    if (stops()) return;
    const StrRef type("replica"), name("backup");
    // A false result without an error means that another backup process holds the lock, and this
    // one gives up instead of waiting.
    if (!rh->locks->TestLock(type, name, 1, e)) {
        if (!e->Test()) e->Set(MsgRplPull::AlreadyRunning) << "backup";
        return;
    }
    rh->locks->Lock(type, name, 1, e);
    if (e->Test()) return;
    while (!e->Test() && !rh->IsTerminated()) {
        if (Debug(3)) DebugPrintf(DT_SERVER, "Client backup thread checking for backups\n");
        running = true;
        passStart = DateTime::Now();
        BackupAll();
        passEnd = DateTime::Now();
        running = false;
        if (e->Test()) break;
        Error ce;
        // The check follows the pass, so a changed interval already counts for the sleep below. If
        // the check itself fails, the old values stay in use.
        if (rh->settings->ConfigChanged(configStamp, &ce) && !ce.Test()) {
            if (Debug(3)) DebugPrintf(DT_SERVER, "Reloading configuration data in backup thread.\n");
            ServerSettings *s = rh->settings;
            Tunables::UnsetAll();
            s->Load(nullptr, rh, s->Globals(), s->GetEnviro(), nullptr, e);
            if (e->Test()) break;
            ReadIntervals();
            if (stops()) break;
        }
        // The time spent on the pass is taken off the interval: with 300 seconds and a pass of 40,
        // the sleep is 260 seconds, given to PullSleep as 260000 milliseconds. A pass of 300
        // seconds or more is followed by the next one at once.
        const int64_t rest = backupInterval - (passEnd - passStart);
        if (rest <= 0) continue;
        if (Debug(3)) DebugPrintf(DT_SERVER, "Client backup thread sleeping for %d seconds.\n", (int)rest);
        PullSleep(rh, rest * 1000);
    }
    // Each way out of the loop comes through here, so the lock is given back. Its error goes into
    // ue and leaves the outcome in e unchanged.
    Error ue;
    rh->locks->Unlock(type, name, 0, &ue);
}

}   // namespace

void userBackup(Rh *rh, Error *e) {
    ServerSettings *s = rh->settings;
    if (!s->HasService(ServerSettings::SVC_LOCAL_OPENS) || !s->HasService(ServerSettings::SVC_ZK_MANAGED)) {
        if (Debug(3)) DebugPrintf(DT_SERVER, "Exiting backup process since not running on a workspace server.\n");
        e->Set(MsgBackup::WrongServerType);
        return;
    }
    {
        BackupCommandCtx ctx(rh, e);
        // -i, -u and -U are taken and not used.
        ctx.ParseOptions("i:u:U:", Options::ANY, MsgBackup::Usage);
        if (!e->Test()) ctx.CheckCallerAndReplica();
        if (!e->Test()) ctx.LimitsCheck();
        if (!e->Test()) ctx.Run();
    }
    // A termination or a zero interval leaves e clear and counts as a normal end. The block above
    // has closed by now, so ctx is gone before the command is released.
    if (!e->Test()) {
        rh->Release(e);
        return;
    }
    if (Debug(3)) DebugPrintf(DT_SERVER, "Exiting backup process for some reason.\n");
    e->Set(MsgBackup::ExitingOnError);
}
