// "lock" and "unlock": each argument's opened files are selected and
// classified by the lock procedure, then each lock change is written file
// by file. On an edge server a lock can also be held at the commit server
// ("global", "WOislocked" bit 1): taken with "rmt-GlobalLock" once every
// file is locked here, released with "rmt-GlobalUnlock" after the local
// unlock. The edge's marks and the commit server's locks never part: a
// lock the commit server may have granted is either marked here or
// released there before its mark goes.
#include <iterator>
#include <memory>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/remote/dmremoteserver.h"
#include "dm/remote/msgdmremote.h"
#include "dmc/files/dmlock.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "server/files/msguserlock.h"
#include "server/frame/dispatch.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/graph/usergraphlock.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

// The two values are bits of WOislocked and can be combined: a row holding 3 has both, and
// clearing LockedGlobally from it leaves 1, so the local lock survives. The mark is stored in the
// row before the commit server is asked for anything, and userUnlock reads it later to learn which
// rows need a release there.
constexpr int LockedHere = 1, LockedGlobally = 2;

// Stands in for the text message of one row when TaggedRows() is true, in both commands.
void TaggedFile(Rh *rh, const DmrWorking &w) {
    rh->SetVar("depotFile", w.WOdfile);
    rh->Invoke("client-FstatInfo");
}

// The commit server answers the identity probe, at level 40 or later.
bool CommitServerAnswers(Rh *rh, Error *e) {
    // MakeRemote can hand back nothing, which counts as a refusal with e set. A server that
    // connects but has too low a level gives false with e still clear, so callers must go by the
    // result and not by e.
    std::unique_ptr<DmRemoteServer> remote = rh->services->MakeRemote(rh->services->Config().commitServer);
    if (!remote) {
        e->Set(MsgDmRemote::Refused);
        return false;
    }
    remote->Connect(1, e);
    return !e->Test() && remote->PeerLevel() >= ServerLevels::FileExists;
}

// The global marks of the rows go; the files stay locked here.
void Unmark(Rh *rh, std::vector<DmrWorking> &rows) {
    // Each row gets its own scratch error, which is dropped, so a row that cannot be written does
    // not keep the others from being cleared. The bit is cleared in the caller's vector as well.
    for (DmrWorking &w : rows) {
        Error scratch;
        w.WOislocked &= ~LockedGlobally;
        rh->dm->PutWorking(w, rh->peekLocks, 0, &scratch, 0);
    }
}

// Releases the rows' global locks at the commit server; true when it
// answered without a failure.
bool ReleaseAtCommit(Rh *rh, const std::vector<DmrWorking> &rows) {
    // Nothing to release counts as success, and this test also keeps rows[0] below from being read
    // on an empty vector.
    if (rows.empty()) return true;
    std::vector<DmRemoteServer::GlobalRow> out(rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        out[i].depotFile.Set(rows[i].WOdfile);
        out[i].clientFile.Set(rows[i].WOcfile);
        out[i].change = rows[i].WOchange;
        DmvDigest::FmtHex(rows[i].WOdigest, out[i].digest);
    }
    std::unique_ptr<DmRemoteServer> remote = rh->services->MakeRemote(rh->services->Config().commitServer);
    // Without a connection the locks may still be held there. The answer is false, and userLock
    // then leaves its marks in place.
    if (!remote) return false;
    Error e;
    // The user and workspace of the first row stand for the whole batch, so all rows passed in
    // must belong to one user and one workspace.
    remote->GlobalUnlock(out, rows[0].WOuser, rows[0].WOclient, &e);
    return !e.Test();
}

// Sends a global lock request with the rows; *failed: the commit server
// reported a failure.
void ForwardGlobal(Rh *rh, const char *func, const std::vector<DmrWorking> &rows, int *failed, Error *e) {
    StrBufDict vars;
    // The vector must not be empty, as its first row names the workspace and user for the whole
    // request. Both commands test for that before they call.
    vars.SetVar("clientName", rows[0].WOclient);
    vars.SetVar("userName", rows[0].WOuser);
    // SCompare gives 0 for equal strings, so the negation is true for the lock request and false
    // for the unlock request.
    const bool lock = !StrPtr::SCompare(StrRef(func), StrRef("rmt-GlobalLock"));
    for (size_t i = 0; i < rows.size(); i++) {
        const DmrWorking &w = rows[i];
        // Row variables are numbered from 0, so a single request carries the batch: the path of
        // the second row is "depotFile" with index 1.
        const int n = (int)i;
        StrBuf digest;
        DmvDigest::FmtHex(w.WOdigest, digest);
        vars.SetVar("depotFile", n, w.WOdfile);
        vars.SetVar("clientFile", n, w.WOcfile);
        // A lock request describes the opened file with its revisions, action and type, while an
        // unlock request gets by with path, change and digest. The change also differs in form:
        // DmvFmtChange text for a lock, the plain number for an unlock, so the two branches cannot
        // share that line.
        if (lock) {
            vars.SetVar("rev", n, DmvFmtRev(w.WOwrev));
            vars.SetVar("haveRev", n, DmvFmtRev(w.WOhrev));
            vars.SetVar("action", n, DmvFmtAction(w.WOaction, rh->ActionTextLevel()));
            if (DmActionMoves(w.WOaction)) vars.SetVar("movedFile", n, w.WOmfile);
            vars.SetVar("change", n, DmvFmtChange(w.WOchange));
            vars.SetVar("type", n, DmvFileType::Fmt(w.WOtype, true));
        } else {
            vars.SetVar("change", n, StrNum(w.WOchange));
        }
        vars.SetVar("digest", n, digest);
    }
    rh->ForwardRequest(&vars, func, &rows[0].WOclient, 1, failed, 0, e);
}

// Each long option stands for a letter, so the command reads opts['c'] whichever form was typed.
// The trailing true marks an option that takes a value, matching the colon in "c:g".
const RhLong LockFlags[] = {{"--change", 'c', RhLong::Letter, true}, {"--global", 'g', RhLong::Letter}};
// The letter r is accepted by the "fc:rs:x" string in userUnlock but has no long form in this
// table.
const RhLong UnlockFlags[] = {{"--force", 'f', RhLong::Letter},
                              {"--change", 'c', RhLong::Letter, true},
                              {"--shelf", 's', RhLong::Letter, true},
                              {"--exclusive", 'x', RhLong::Letter}};

// The arguments the options leave; none: one argument for the whole
// workspace.
struct Args {
    RhArgs list;
    // After AfterParse, argv may point at the member "whole" of this same object, so an Args must
    // not be copied or moved from then on.
    int argc = 0;
    StrPtr *argv = nullptr;
    bool none = false;
    StrRef whole{""};

    explicit Args(Rh *rh) : list(rh) {}
    void AfterParse() {
        argc = list.argc;
        argv = list.argv;
        if (argc > 0) return;
        // The argument loops still run once when nothing was typed: argc becomes 1, but At(0)
        // returns null and not the empty string, and that null is what SetArg receives for the
        // whole workspace.
        none = true;
        argc = 1;
        argv = &whole;
    }
    const StrPtr *At(int i) const { return none ? nullptr : &argv[i]; }
};

}   // namespace

// Works in phases: decide whether the lock is global, pass the access checks, lock and mark the
// files here argument by argument, then send one request for all marked rows. Because the request
// waits for the last argument, a local failure anywhere can still call off the global part, while
// the local locks already made stay.
void userLock(Rh *rh, Error *e) {
    rh->LoadLanguage();
    Args a(rh);
    if (!a.list.Parse(LockFlags, "c:g", Options::ANY, MsgUserLock::LockUsage, e)) return;
    a.AfterParse();
    const Options &opts = a.list.opts;
    int change = 0;
    if (const StrPtr *c = opts['c']) {
        DmvParseChange(change, *c, e);
        if (e->Test()) return;
    }

    const bool edge = rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS);
    bool global = false;
    // An explicit -g must be met or the command ends here, before a file has been touched.
    if (opts['g']) {
        if (!edge) {
            e->Set(MsgUserLock::EdgeOnly);
            return;
        }
        Error pe;
        if (!CommitServerAnswers(rh, &pe)) {
            e->Set(MsgUserLock::GlobalNotSupported);
            return;
        }
        global = true;
    } else if (edge && Tunables::Get(TN_SERVER_LOCKS_GLOBAL) == 1) {
        // Here the global lock comes from the tunable and not from the user, so a commit server
        // that does not answer just leaves global false, and the files are locked on this server
        // alone. The probe's error is dropped with pe.
        Error pe;
        global = CommitServerAnswers(rh, &pe);
    }

    if (rh->settings->GetReplicaFlags()) {
        rh->InitCaller(e, 1);
        if (e->Test()) return;
    }
    if (rh->CheckService(SVCF_OWN_WORKSPACE | SVCF_META_RW, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    if (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH) return usergraphlock(rh, e);

    DmCaller *caller = rh->caller;
    const StrPtr &client = caller->ClientName();
    DmFileArgs fileArgs(rh->dm, rh->services, caller, PB_WRITE, e);
    if (e->Test()) return;
    // The workspace lock comes before the change is checked and the opened files are selected, so
    // both are read under it. rh->locks can be null, and the command then goes on without it.
    if (rh->locks) {
        rh->locks->Lock(StrRef("clients"), client, 1, e);
        if (e->Test()) return;
    }
    if (change) {
        rh->dm->CheckChangeOwner(change, client, caller->user.USuser, e);
        if (e->Test()) return;
    }

    DmLockSettings set;
    // Records the option itself, because a -c that parses to 0 could not be told from a missing -c
    // by the number.
    set.hasChange = opts['c'] != nullptr;
    set.change = change;
    std::vector<DmrWorking> globalRows;
    bool anyFailures = false;
    for (int i = 0; i < a.argc; i++) {
        const StrPtr *arg = a.At(i);
        Error ae;
        fileArgs.SetArg(arg, 1, &ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        DmLockData data(fileArgs, set, e);
        // Leaves the loop and does not return, so that the test after the loop can still clear the
        // marks of earlier arguments.
        if (e->Test()) break;
        int failures = 0;
        while (DmpLock *row = data.NextRow()) {
            if (rh->IsTerminated(1)) break;
            const int status = row->lockStatus;
            // A status other than these two is a refusal. It counts as a failure, which stops the
            // marking for the rest of this argument and, through anyFailures, the whole global
            // request.
            if (status != DmpLock::Unlocked && status != DmpLock::Locked) {
                failures++;
                Error msg;
                DmLockData::LockMessage(*row, false, &msg);
                rh->ReportError(&msg);
                continue;
            }
            // A file that is already locked here needs no write unless it still has to get the
            // global mark.
            if (status == DmpLock::Locked && (!global || failures)) {
                Error msg;
                DmLockData::LockMessage(*row, false, &msg);
                rh->ReportError(&msg);
                continue;
            }
            // Once a row of this argument has failed, the global request will not go out, so later
            // rows are locked without a mark. With rows A, B and C where B fails, A is written
            // with the mark, C without it, and A loses its mark again after the loop.
            const bool mark = global && !failures;
            if (mark) row->work.WOislocked |= LockedGlobally;
            Error we;
            rh->dm->PutWorkingLocked(row->work, rh->peekLocks, &we);
            if (rh->ReportIfError(&we)) {
                failures++;
                continue;
            }
            // Collected after the write succeeded, so the vector holds rows whose mark is really
            // stored.
            if (mark) globalRows.push_back(row->work);
            if (rh->TaggedRows()) {
                TaggedFile(rh, row->work);
            } else {
                Error msg;
                DmLockData::LockMessage(*row, mark, &msg);
                rh->ReportError(&msg);
            }
        }
        if (!e->Test()) {
            Error ne;
            data.ReportNoRows(arg ? *arg : StrRef(""), false, &ne);
            if (ne.GetSeverity() >= E_WARN) rh->ReportError(&ne);
        }
        if (failures) anyFailures = true;
        // No request has been sent yet on this way out, so the marks from this and earlier
        // arguments can go without asking the commit server. An error already in e is kept;
        // NotLockedGlobally is set when the client's departure was the cause.
        if (e->Test() || rh->IsTerminated()) {
            if (global) {
                Unmark(rh, globalRows);
                if (!e->Test()) e->Set(MsgUserLock::NotLockedGlobally);
            }
            return;
        }
    }
    if (e->Test()) {
        if (global) Unmark(rh, globalRows);
        return;
    }
    if (global && anyFailures) {
        // Local failures: nothing goes to the commit server.
        Unmark(rh, globalRows);
        e->Set(MsgUserLock::NotLockedGlobally);
        return;
    }
    if (global && !globalRows.empty()) {
        // The two outcomes mean different things: failed says that the commit server replied with
        // a failure, so the marks go at once, while an error in e says that the exchange broke and
        // what is held there is unknown.
        int failed = 0;
        ForwardGlobal(rh, "rmt-GlobalLock", globalRows, &failed, e);
        if (e->Test()) {
            // The answer was lost: the commit server may hold the locks.
            // Released there, the marks go; else they stay and show them.
            Error ignored;
            if (ReleaseAtCommit(rh, globalRows)) Unmark(rh, globalRows);
            // Reported on its own first, because the same error object then takes GlobalLockFailed
            // as the command's result.
            rh->ReportError(e);
            e->Set(MsgUserLock::GlobalLockFailed);
            return;
        }
        if (failed) {
            Unmark(rh, globalRows);
            e->Set(MsgUserLock::GlobalLockFailed);
            return;
        }
        // Granted: the marks stay even when the client has gone, as the
        // commit server's locks do.
        if (rh->IsTerminated()) return;
    }
    rh->Release(e);
}

// Goes through each argument's rows twice: the first pass unlocks them here, the second collects
// the marked ones for the commit server. Unlike the lock request, the release is sent per
// argument, so a failure at the second argument does not undo what was released for the first.
void userUnlock(Rh *rh, Error *e) {
    rh->LoadLanguage();
    Args a(rh);
    if (!a.list.Parse(UnlockFlags, "fc:rs:x", Options::ANY, MsgUserLock::UnlockUsage, e)) return;
    // Taken from list.argc, since a.argc is 1 even when no file was named.
    const bool hasFiles = a.list.argc > 0;
    a.AfterParse();
    const Options &opts = a.list.opts;
    const bool force = opts['f'] != nullptr, remote = opts['r'] != nullptr, exclusive = opts['x'] != nullptr;
    // The options -c and -s share one change number; shelf keeps apart which of them gave it.
    const StrPtr *changeText = opts['c'] ? opts['c'] : opts['s'];
    const bool shelf = opts['s'] != nullptr;
    ServerSettings *s = rh->settings;
    const bool edge = s->HasService(ServerSettings::SVC_LOCAL_OPENS);
    const bool commit = s->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER);

    // Plain -r, or -r with -f, takes no files and no change. The one wider form is -r -f -x with
    // files: "-r -x file" lacks -f and is refused here, while "-r -f -x -c 12 file" passes this
    // test and is refused by the -x rules below.
    const bool remoteExclusive = remote && force && exclusive && hasFiles;
    if ((opts['c'] && shelf) || (remote && !remoteExclusive && (opts['c'] || shelf || exclusive || hasFiles))) {
        e->Set(MsgUserLock::UnlockUsage);
        return;
    }
    if (exclusive) {
        if (!edge && !commit) {
            e->Set(MsgUserLock::DistributedOnly);
            return;
        }
        // An exclusive unlock selects no change or shelf, and -f with -x but without the full
        // remote form is accepted on the commit server alone.
        if (opts['c'] || shelf || (force && !remoteExclusive && !commit)) {
            e->Set(MsgUserLock::UnlockUsage);
            return;
        }
    }
    bool globalAvailable = false;
    // A commit server that does not answer is no error for an unlock: globalAvailable stays false
    // and the command deals with the local locks only.
    if (edge) {
        Error pe;
        globalAvailable = CommitServerAnswers(rh, &pe);
    }
    int change = 0;
    if (changeText) {
        DmvParseChange(change, *changeText, e);
        if (e->Test()) return;
    }

    if (s->GetReplicaFlags()) {
        rh->InitCaller(e, 1);
        if (e->Test()) return;
    }
    // A remote exclusive unlock on an edge server asks for SVCF_MAY_FORWARD in place of
    // SVCF_OWN_WORKSPACE, as the workspace it names may be one that is not known here.
    if (rh->CheckService(remoteExclusive && edge ? SVCF_MAY_FORWARD | SVCF_META_RW : SVCF_OWN_WORKSPACE | SVCF_META_RW,
                         e))
        return;
    // A forced, exclusive or remote unlock may name a workspace that does
    // not exist here.
    bool known = true;
    if (force || exclusive || remote) {
        StrPtr *name = rh->GetVar("client");
        DmrDomain row;
        Error ge;
        known = name && rh->dm->GetDomain('c', *name, row, 0, &ge);
    }
    rh->CheckAccess(known ? Rh::GATE_CLIENT : Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    DmCaller *caller = rh->caller;
    if (caller->client.DOoptions & DmCaller::CLIENT_GRAPH) return usergraphunlock(rh, e);

    const StrPtr &client = caller->ClientName();
    DmFileArgs fileArgs(rh->dm, rh->services, caller, force ? PB_ADMIN : PB_OPEN, e);
    if (e->Test()) return;
    // With -f the command asked for PB_ADMIN above instead of PB_OPEN, and it neither takes the
    // workspace lock nor checks who owns the change.
    if (!force) {
        if (rh->locks) {
            rh->locks->Lock(StrRef("clients"), client, 1, e);
            if (e->Test()) return;
        }
        if (change) {
            rh->dm->CheckChangeOwner(change, client, caller->user.USuser, shelf ? 1 : 0, e);
            if (e->Test()) return;
        }
    }
    if (remote) {
        DmrDomain row;
        Error ge;
        const bool found = rh->dm->GetDomain('c', client, row, 0, &ge);
        // A workspace that exists here is refused for -r, with one exception: on the commit server
        // a row with a server id set is accepted. The same row on another server, or a row without
        // an id on the commit server, gives RemoteValidClient.
        if (found && (!commit || row.DOserverid.IsEmpty())) {
            e->Set(MsgUserLock::RemoteValidClient) << client;
            return;
        }
    }

    DmLockSettings set;
    set.force = force;
    set.hasChange = changeText != nullptr;
    set.shelf = shelf;
    set.change = change;
    set.exclusive = exclusive;
    if (remote) set.remoteClient.Set(client);
    for (int i = 0; i < a.argc; i++) {
        const StrPtr *arg = a.At(i);
        Error ae;
        fileArgs.SetArg(arg, 1, &ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        DmLockData data(fileArgs, set, e);
        if (e->Test()) return;
        while (DmpLock *row = data.NextRow()) {
            if (rh->IsTerminated(1)) break;
            const bool global = (row->work.WOislocked & LockedGlobally) && globalAvailable;
            const int status = row->lockStatus;
            // Exclusive releases are only queued in this pass and carried out together after the
            // walk, so the message for the row comes before the release itself.
            if (exclusive && status == DmpLock::Exclusive) {
                Error we;
                rh->services->QueueExclusiveRelease(row->work, &we);
                if (rh->ReportIfError(&we)) continue;
                Error msg;
                DmLockData::UnlockMessage(*row, true, &msg);
                rh->ReportError(&msg);
                continue;
            }
            if (status == DmpLock::Locked) {
                Error we;
                // Shelved and remote rows are deleted outright together with the lock built from
                // them. An ordinary opened file keeps its row and is written back unlocked.
                if (shelf || remote) {
                    DmrLocks l;
                    DmrLocks::SetFromWorking(l, row->work);
                    rh->dm->DelWorking(row->work, l, &we);
                } else {
                    // The write works on a copy, so row->work keeps its LockedGlobally bit
                    // whatever the call does to its argument; the second pass below depends on
                    // that bit.
                    DmrWorking w = row->work;
                    rh->dm->PutWorkingUnlocked(w, rh->peekLocks, &we);
                }
                if (rh->ReportIfError(&we)) continue;
            } else if (!(status == DmpLock::Unlocked && global)) {
                Error msg;
                DmLockData::UnlockMessage(*row, false, &msg);
                rh->ReportError(&msg);
                continue;
            }
            if (rh->TaggedRows()) {
                TaggedFile(rh, row->work);
            } else {
                Error msg;
                DmLockData::UnlockMessage(*row, true, &msg);
                rh->ReportError(&msg);
            }
        }
        if (exclusive) {
            rh->services->ReleaseExclusiveLocks(e);
            if (!e->Test()) rh->services->JournalWaitOnCommit(e);
        }
        if (!e->Test()) {
            Error ne;
            data.ReportNoRows(arg ? *arg : StrRef(""), exclusive, &ne);
            if (ne.GetSeverity() >= E_WARN) rh->ReportError(&ne);
        }
        if (e->Test() || rh->IsTerminated()) return;
        // The rows are walked again from the start, now that the local unlocks are written, and
        // those with the mark form one request. An empty list is not sent, as ForwardGlobal reads
        // its first row.
        if (globalAvailable && !data.IsEmpty()) {
            std::vector<DmrWorking> release;
            data.Rewind();
            while (DmpLock *row = data.NextRow())
                if (row->work.WOislocked & LockedGlobally) release.push_back(row->work);
            if (!release.empty()) {
                int failed = 0;
                ForwardGlobal(rh, "rmt-GlobalUnlock", release, &failed, e);
                if (failed || e->Test() || rh->IsTerminated()) {
                    // The exchange's own error goes out first; after that e carries
                    // GlobalUnlockFailed, which is set in all three cases.
                    if (e->Test()) rh->ReportError(e);
                    e->Set(MsgUserLock::GlobalUnlockFailed);
                    return;
                }
            }
        }
    }
    rh->Release(e);
}
