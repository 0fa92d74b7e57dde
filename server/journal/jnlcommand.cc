/*
 * Runs the journal engine and, when it reports that the journal turned over, the log rotation and
 * the trigger that follow. The engine has released its locks by the time it returns, so these
 * later steps do not run under them. Two entries stand apart: one runs a shell command under write
 * locks on the tables, the other dumps archives one by one.
 */
#include "server/journal/jnlcommand.h"

#include <memory>

#include "db/lockset.h"
#include "dm/dm.h"
#include "lbr/rcsdump.h"
#include "schema/schemas.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serversettings.h"
#include "server/journal/jnlengine.h"
#include "support/errorlog.h"
#include "support/tunables.h"
#include "sys/childcmd.h"

namespace {

// Trigger types of the journal rotation.
constexpr int TriggerRotate = 25;

}   // namespace

int RunJournalCommandWith(const StrPtr *journal, ServerSettings *settings, const StrPtr &mode, const Options *opts,
                          const StrPtr &root, int argc, const StrPtr *argv, Error *e, Rh *rh, int coordinated,
                          int quiet) {
    std::unique_ptr<RhTrigger> triggers;
    if (rh) {
        StrBuf serverId, clusterId;
        if (settings) {
            serverId.Set(settings->ServerId());
            clusterId.Set(settings->ClusterId());
        }
        triggers = std::make_unique<RhTrigger>(rh, serverId, clusterId, e);
        if (e->Test()) return 1;
    }
    int rotated = 0;
    int result = RunJournalOperation(journal, settings, mode, opts, root, argc, argv, coordinated, &rotated, quiet,
                                     triggers.get(), e);
    // The result cannot stand in for rotated: a checkpoint taken without a journal can also return
    // 0, and rotated is 0 then.
    if (!e->Test() && rotated && Tunables::Get(TN_DM_ROTATELOGWITHJNL) != 0) {
        if (settings) settings->RotateServerLogs(nullptr, e);
    }
    // A failed log rotation leaves its error in e, and the trigger is then skipped although the
    // journal has turned over.
    if (!e->Test() && rotated && triggers) triggers->RunType(TriggerRotate, e);
    return result;
}

int RunLockedCommandLine(const StrPtr &command, Error *e) {
    Dm dm(GetTableList(), nullptr, nullptr, nullptr);
    DbLockSet ls(dm.Env());
    ls.LockAll(DbLockSet::WRITE, e);
    int status = 0;
    if (!e->Test()) status = ChildCommand::RunShell(command, e);
    ls.UnlockAll();
    return status;
}

void DumpArchiveMetadata(int argc, const StrPtr *argv, Error *e) {
    for (int i = 0; i < argc; i++) {
        // A fresh Error for each archive keeps one failure from reaching the next archive or the
        // caller's e.
        Error fe;
        RcsDumpMetadata(argv[i], StrPtr::CaseFolding(), &fe);
        if (fe.Test()) {
            // The archive's own failure is logged by the dump.
            Error me;
            me.Set(MsgJnl::MetadataDumpFailed) << argv[i];
            ErrorLog::Process().Report(&me);
        }
    }
    (void)e;
}
