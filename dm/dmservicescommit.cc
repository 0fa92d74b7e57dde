// What an edge server shares with its commit server: counters, and the
// exclusive and global locks of files, with the queues of releases that
// commands removing opened files send when their file loop ends.
#include <memory>

#include "db/dbarray.h"
#include "db/dbschema.h"
#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/msgdm.h"
#include "dm/remote/dmremoteserver.h"
#include "dm/remote/msgdmremote.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"

namespace {

// TypeExclusive is a bit of an opened file's WOtype, LockGlobal a bit of its WOislocked.
constexpr int TypeExclusive = 0x40;
constexpr int LockGlobal = 2;

}   // namespace

// Null means this server has no remote settings. Callers must test for it, and they choose the
// error to report, if there is one.
std::unique_ptr<DmRemoteServer> DmServices::MakeRemote(const StrPtr &address) {
    if (!config.remote) return nullptr;
    auto remote = std::make_unique<DmRemoteServer>(StrRef(""), address, config.unicode, *config.remote, dm);
    remote->SetKeepAlive(keepAlive);
    return remote;
}

size_t DmServices::PendingGlobalCount() const { return pendingGlobal.size(); }

// Returns the next value of a counter, or 0 on failure. With an empty address the local counter is
// advanced; otherwise the remote server hands out the number and the local row is brought up to
// it.
int DmServices::NextCounter(const StrPtr &address, const StrPtr &name, int expected, Error *e) {
    if (address.IsEmpty()) return dm->NextCounter(name, expected, e);
    std::unique_ptr<DmRemoteServer> remote = MakeRemote(address);
    if (!remote) {
        e->Set(MsgDmRemote::CounterFailed) << name;
        return 0;
    }
    // The counter stays write-locked across the call, so two commands of
    // this server cannot interleave their local updates.
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    StrBuf reply;
    remote->Sequence(name, expected, reply, e);
    if (e->Test()) return 0;
    // Sequence checked the answer: 1 to 2^31-1.
    const int64_t r = reply.Atoi64();
    DmrCounter row;
    row.COname.Set(name);
    // A counter with no local row yet counts as 0. A read that failed is told apart from this by
    // the test of e that follows.
    if (!t->Get(&row, e)) row.COvalue.Set("0");
    if (e->Test()) return 0;
    const int64_t local = row.COvalue.Atoi64();
    // The remote number may equal the local one but not fall below it. With 120 stored, an answer
    // of 119 is an error, while 120 and 121 are accepted and stored.
    if (r < local) {
        e->Set(MsgDm::SequenceError) << local << r;
        return 0;
    }
    // Get filled the row, so the key is set again to write the value under the name that was asked
    // for.
    row.COname.Set(name);
    row.COvalue.Set(r);
    t->Put(&row, e);
    return e->Test() ? 0 : (int)r;
}

int DmServices::NextChange(int expected, Error *e) {
    const int n = NextCounter(config.changeServer, StrRef("change"), expected, e);
    if (!n) {
        // Added to whatever NextCounter reported, to tell the user that it was the new change that
        // failed.
        if (serverServices & SVC_LOCAL_OPENS) e->Set(MsgDmRemote::ChangeAddFailed) << "(new)";
        return 0;
    }
    // The wait happens when both service bits are set. Its return value is ignored, because 0 can
    // also mean that there was nothing to wait for; only e turns the new number into a failure.
    if ((serverServices & SVC_LOCAL_OPENS) && (serverServices & SvcQ9zkManaged)) JournalWaitOnCommit(e);
    return e->Test() ? 0 : n;
}

int DmServices::NextJob(int expected, Error *e) { return NextCounter(config.jobServer, StrRef("job"), expected, e); }

// Trait lots are numbered by the same server as jobs, config.jobServer, or locally when that is
// empty.
int DmServices::NextTraitLot(int expected, Error *e) {
    return NextCounter(config.jobServer, StrRef("traits"), expected, e);
}

// Has the plain function shape a callback needs. The services pointer must be a DmServices, since
// the cast does not check it.
int DmServices::NextTraitLotCallback(void *services, Error *e) {
    return static_cast<DmServices *>(services)->NextTraitLot(0, e);
}

int DmServices::CheckCommitServer(Error *e) {
    std::unique_ptr<DmRemoteServer> remote = MakeRemote(config.commitServer);
    if (!remote) {
        e->Set(MsgDmRemote::Refused);
        return 0;
    }
    remote->Connect(1, e);
    return e->Test() ? 0 : 1;
}

// Returns 0 without an error when no commit server or no remote settings exist, so a caller that
// needs to know of a failure must look at e.
int DmServices::JournalWaitOnCommit(Error *e) {
    if (config.commitServer.IsEmpty()) return 0;
    std::unique_ptr<DmRemoteServer> remote = MakeRemote(config.commitServer);
    if (!remote) return 0;
    remote->JournalWait(e);
    return e->Test() ? 0 : 1;
}

void DmServices::GetExclusiveLocks(const std::vector<StrBuf> &files, const StrPtr &user, const StrPtr &client,
                                   Error *e) {
    std::unique_ptr<DmRemoteServer> remote = MakeRemote(config.commitServer);
    if (!remote) {
        e->Set(MsgDmRemote::ExclusiveFailed);
        return;
    }
    // The fifth argument is the release flag: 0 takes the locks, and 1 in ReleaseExclusiveLocks
    // gives them back.
    remote->ExclLock(files, user, client, 0, 0, e);
}

// On a distributed master the lock row is deleted at once. Elsewhere the file joins a queue that
// ReleaseExclusiveLocks sends in one call. A queue holds files of one client and user, whose names
// are kept beside it.
void DmServices::QueueExclusiveRelease(const DmrWorking &w, Error *e) {
    if (serverServices & SVC_DISTRIBUTED_MASTER) {
        DmrExcl x;
        DmrExcl::SetFromWorking(x, w);
        dm->DelExclusive(x, e);
        return;
    }
    if (!pendingExclusive.empty() && (pendingClient.SCompare(w.WOclient) || pendingUser.SCompare(w.WOuser))) {
        // Releases go out per client and user.
        ReleaseExclusiveLocks(e);
    }
    // True for the first file and again after the flush above, so the stored names match the files
    // that follow.
    if (pendingExclusive.empty()) {
        pendingClient.Set(w.WOclient);
        pendingUser.Set(w.WOuser);
    }
    pendingExclusive.emplace_back(w.WOdfile);
}

void DmServices::ReleaseExclusiveLocks(Error *e) {
    if (pendingExclusive.empty()) return;
    std::vector<StrBuf> files;
    // The queue is emptied before the call goes out. A release that fails is reported and not sent
    // again by the next call.
    files.swap(pendingExclusive);
    // Copied before the members are cleared, because the call below still needs the names.
    const StrBuf client(pendingClient), user(pendingUser);
    pendingClient.Clear();
    pendingUser.Clear();
    std::unique_ptr<DmRemoteServer> remote = MakeRemote(config.commitServer);
    if (!remote) {
        e->Set(MsgDmRemote::ExclusiveFailed);
        return;
    }
    remote->ExclLock(files, user, client, 0, 1, e);
}

void DmServices::SendLockReleases(Error *e) {
    // Each call its own error: a set one would make the next skip its call.
    Error exclusive, global;
    ReleaseExclusiveLocks(&exclusive);
    ReleaseGlobalLocks(&global);
    // An error the caller already had is kept. Otherwise the exclusive one comes first, so if both
    // calls fail the global one is not reported.
    if (!e->Test()) *e = exclusive.Test() ? exclusive : global;
}

// Sends the queued unlocks in one call and, like the exclusive queue, empties the queue first. The
// user and client are taken from the first row, so the queued rows must belong to one client and
// user.
void DmServices::ReleaseGlobalLocks(Error *e) {
    if (pendingGlobal.empty()) return;
    std::vector<DmrWorking> rows;
    rows.swap(pendingGlobal);
    std::vector<DmRemoteServer::GlobalRow> out(rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        out[i].depotFile.Set(rows[i].WOdfile);
        out[i].clientFile.Set(rows[i].WOcfile);
        out[i].change = rows[i].WOchange;
        DmvDigest::FmtHex(rows[i].WOdigest, out[i].digest);
    }
    std::unique_ptr<DmRemoteServer> remote = MakeRemote(config.commitServer);
    if (!remote) {
        e->Set(MsgDmRemote::GlobalLockFailed);
        return;
    }
    remote->GlobalUnlock(out, rows[0].WOuser, rows[0].WOclient, e);
}

// Removes the opened file locally, then, on a server with local opens, queues the releases its
// commit server must hear of. Nothing is sent from here: SendLockReleases has to run once the
// files are done.
void DmServices::RemoveWorking(const DmrWorking &w, int shelfCleanup, EntityLocks *locks, Error *e) {
    // 0xffff marks a row whose type is not known: not an exclusive file.
    const bool exclusive = w.WOtype != 0xffff && (w.WOtype & TypeExclusive) != 0;
    dm->RemoveOpenedFile(w, shelfCleanup, (serverServices & SVC_DISTRIBUTED_MASTER) && exclusive, locks, e);
    if (e->Test() || !(serverServices & SVC_LOCAL_OPENS)) return;
    if (w.WOislocked & LockGlobal) pendingGlobal.push_back(w);
    // A file the depot does not have yet holds no lock to release there.
    if (exclusive && !DmActionAdds(w.WOaction)) {
        // Unlike QueueExclusiveRelease the queue is not sent when the
        // client or user differs: one command removes one client's files.
        if (pendingExclusive.empty()) {
            pendingClient.Set(w.WOclient);
            pendingUser.Set(w.WOuser);
        }
        pendingExclusive.emplace_back(w.WOdfile);
    }
}

// Gives up exclusive locks that the client and user still hold on files the client no longer has
// open. There is no error parameter: failures stay in a local error and the caller is not told.
void DmServices::CleanExclusiveLocks(const std::vector<StrBuf> &files, const StrPtr &client, const StrPtr &user) {
    if (files.empty()) return;
    Error e;
    {
        DbLockSet ls(dm->Env());
        DbTable *lt = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
        DbTable *xt = ls.GetDb(TBL_EXCL, (serverServices & SVC_LOCAL_OPENS) ? DbLockSet::READ : DbLockSet::WRITE);
        if (!ls.Lock(&e)) return;
        std::vector<DmrWorking> release;
        for (const StrBuf &f : files) {
            DmrExcl x;
            x.EXdfile.Set(f);
            // A file with no exclusive row has nothing to release. The error is cleared so that
            // one file does not stop the ones after it.
            if (!xt->Get(&x, &e)) {
                e.Clear();
                continue;
            }
            // SCompare returns nonzero on a difference, so a lock held by another client or user
            // is left alone.
            if (x.EXclient.SCompare(client) || x.EXuser.SCompare(user)) continue;
            DmrLocks l;
            l.LOdfile.Set(f);
            l.LOclient.Set(client);
            if (lt->Get(&l, &e)) continue;   // still opened by the client
            e.Clear();
            DmrWorking w;
            w.WOdfile.Set(f);
            w.WOclient.Set(client);
            w.WOuser.Set(x.EXuser);
            release.push_back(std::move(w));
        }
        // The table locks are dropped before the releases, since QueueExclusiveRelease may delete
        // rows through dm or call the commit server.
        ls.UnlockAll();
        for (const DmrWorking &w : release) QueueExclusiveRelease(w, &e);
    }
    ReleaseExclusiveLocks(&e);
}

void DmServices::GetRemoteExclusiveLocks(const std::vector<StrBuf> &files, const StrPtr &user, const StrPtr &client,
                                         const StrPtr &remote, Error *e) {
    RemoteExclLock(files, user, client, remote, 0, e);
}

// Releases on the remote just those files for which the client has no row left in the locks table;
// the others are still in use. The inner block ends the lock set before the remote is called.
void DmServices::ReleaseRemoteLocks(const std::vector<StrBuf> &files, const StrPtr &user, const StrPtr &client,
                                    const StrPtr &remote, Error *e) {
    std::vector<StrBuf> gone;
    {
        DbLockSet ls(dm->Env());
        DbTable *lt = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
        if (!ls.Lock(e)) return;
        for (const StrBuf &f : files) {
            DmrLocks l;
            l.LOdfile.Set(f);
            l.LOclient.Set(client);
            if (lt->Get(&l, e)) continue;
            // Get returns false both for a missing row and for a failed read. Only a missing row
            // may lead to a release.
            if (e->Test()) return;
            gone.push_back(f);
        }
    }
    RemoteExclLock(gone, user, client, remote, 1, e);
}

// Takes the locks when release is 0 and gives them back when it is 1. Files are first translated
// through the remote's view, and those it does not map are dropped without an error. If none is
// left, no call is made.
void DmServices::RemoteExclLock(const std::vector<StrBuf> &files, const StrPtr &user, const StrPtr &client,
                                const StrPtr &remote, int release, Error *e) {
    if (files.empty()) return;
    DmrRemote spec;
    if (!dm->GetRemote(remote, spec, 1, e)) return;
    std::unique_ptr<ViewMap> view(dm->GetRemoteView(remote, e));
    if (e->Test()) return;
    std::vector<StrBuf> there;
    for (const StrBuf &f : files) {
        StrBuf mapped;
        if (view && view->Translate(LHS, f, mapped)) there.push_back(std::move(mapped));
    }
    if (there.empty()) return;
    if (!config.remote) {
        e->Set(MsgDmRemote::ExclusiveFailed);
        return;
    }
    // The other server knows the caller by the remote's user, and this
    // server logs in there as that user.
    const StrPtr &as = spec.RMrmtuser.IsEmpty() ? user : spec.RMrmtuser;
    // A copy, so the change of user stays within this call and the shared settings keep theirs.
    DmRemoteSettings asUser(*config.remote);
    asUser.serviceUser.Set(as);
    DmRemoteServer server(remote, spec.RMaddress, config.unicode, asUser, dm);
    server.ExclLock(there, as, client, 2, release, e);
}

// Sends a spec's row and its view lines to the commit server. Either array may be null and then
// counts as empty.
void DmServices::AddDomainOnCommit(char kind, const DmrDomain &row, const DbArray *views, const DbArray *changeViews,
                                   int replace, Error *e) {
    StrBuf packed;
    GetSchemas().domain->Pack(&row, packed);
    std::vector<StrBuf> v, cv;
    const DbSchema *layout = GetSchemas().view;
    for (int i = 0; views && i < views->Count(); i++) {
        const DmrView &r = *(const DmrView *)views->Get(i);
        // Lines flagged 3 or 4 are not ordinary view lines. Of rows flagged 0, 3 and 4 in views,
        // the first alone is sent; change view lines are taken from changeViews, where flag 4
        // picks them.
        if (r.VImapflag == 3 || r.VImapflag == 4) continue;
        layout->ExportFields(&r, v.emplace_back());
    }
    for (int i = 0; changeViews && i < changeViews->Count(); i++) {
        const DmrView &r = *(const DmrView *)changeViews->Get(i);
        if (r.VImapflag == 4) layout->ExportFields(&r, cv.emplace_back());
    }
    std::unique_ptr<DmRemoteServer> remote = MakeRemote(config.commitServer);
    if (!remote) {
        e->Set(MsgDmRemote::DomainAddFailed) << row.DOname;
        return;
    }
    remote->DomainAdd(StrRef(SpecTypeName(kind)), row.DOname, packed, v, cv, replace, e);
}

void DmServices::DeleteDomainOnCommit(char kind, const DmrDomain &row, Error *e) {
    StrBuf packed;
    GetSchemas().domain->Pack(&row, packed);
    std::unique_ptr<DmRemoteServer> remote = MakeRemote(config.commitServer);
    if (!remote) {
        e->Set(MsgDmRemote::DomainDelFailed) << row.DOname;
        return;
    }
    remote->DomainDel(StrRef(SpecTypeName(kind)), row.DOname, packed, e);
}

// The change and its description travel as packed rows, the fixes as exported fields. A null fixes
// array sends an empty list.
void DmServices::AddChangeOnCommit(const DmrChange &change, const DmrDesc &desc, const DbArray *fixes, int replace,
                                   Error *e) {
    StrBuf c, d;
    GetSchemas().change->Pack(&change, c);
    GetSchemas().desc->Pack(&desc, d);
    std::vector<StrBuf> f;
    for (int i = 0; fixes && i < fixes->Count(); i++) GetSchemas().fix->ExportFields(fixes->Get(i), f.emplace_back());
    std::unique_ptr<DmRemoteServer> remote = MakeRemote(config.commitServer);
    if (!remote) {
        e->Set(MsgDmRemote::ChangeAddFailed) << change.CHchange;
        return;
    }
    remote->ChangeAdd(change.CHchange, c, d, f, replace, e);
}

void DmServices::DeleteChangeOnCommit(const DmrChange &change, Error *e) {
    StrBuf c;
    GetSchemas().change->Pack(&change, c);
    std::unique_ptr<DmRemoteServer> remote = MakeRemote(config.commitServer);
    if (!remote) {
        e->Set(MsgDmRemote::ChangeDelFailed) << change.CHchange;
        return;
    }
    remote->ChangeDel(change.CHchange, c, e);
}
