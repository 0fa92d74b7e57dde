// "submit" on a standard server. The command makes (with -d) or takes
// (with -c) a pending change, validates and locks its files and asks the
// client for each file's content ("client-SendFile", answered with
// "dm-LbrOpen", "lbr-WriteFile" chunks and "dm-SubmitFile"). It ends by
// asking the client to confirm with "dm-CommitSubmit"; that callback runs
// the commit: the file list is found again under the commit's locks and
// must match the checksum bound into the token, the change gets its final
// number, the revisions are written, and only once the journal holds them
// is the client told that the change is submitted.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/forms/dmchangeform.h"
#include "dm/forms/dmchangeformmsg.h"
#include "dm/forms/dmdomainmgrmsg.h"
#include "dm/forms/dmjob.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgfileargs.h"
#include "dm/streams/dmstream.h"
#include "dmc/submit/dmdigesttally.h"
#include "dmc/submit/dmnameclash.h"
#include "dmc/submit/dmparallel.h"
#include "dmc/submit/dmresubmit.h"
#include "dmc/submit/dmsubmit.h"
#include "dmc/submit/dmsubmitcommit.h"
#include "dmc/submit/dmsubmitlists.h"
#include "dmc/submit/msgdmsubmit.h"
#include "lbr/lbr.h"
#include "lbr/lbrflush.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "schema/vocabserver.h"
#include "server/delivery/rhcontent.h"
#include "server/delivery/rhdeliver.h"
#include "server/forms/msguserstreams.h"
#include "server/forms/rhspec.h"
#include "server/forms/rhspecform.h"
#include "server/forms/rhspecmsgs.h"
#include "server/frame/crashpoint.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/graph/usergraphsubmit.h"
#include "server/replica/msgforward.h"
#include "server/submit/usersubmit.h"
#include "server/submit/usersubmitmsg.h"
#include "support/debug.h"
#include "support/handlers.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/spec.h"
#include "support/strdict.h"
#include "support/tunables.h"
#include "support/uuid.h"

namespace {

const char *const SubmitHandle = "submit";
const char *const CommitCallback = "dm-CommitSubmit";

// Client option bits of the submit options.
constexpr int OptRevertUnchanged = 0x1000, OptLeaveUnchanged = 0x2000, OptReopen = 0x4000;

}   // namespace

// --- Receipts of transferred files ------------------------------------------

namespace {

struct SubmitReceipts : LastChance {
    int change = 0;
    std::set<std::string> files;
    // Files whose new archive revision already held content when the
    // transfer was offered (no-retransfer), with that content's digest:
    // only these may answer "same" and count as received.
    std::map<std::string, std::string> held;
    bool forced = false;
    // Completed rows waiting for their write, and whether each makes a
    // receipt.
    std::vector<DmrWorking> pending;
    std::vector<std::pair<int, std::string>> pendingKeys;
    // Archive files checked in and not yet durable; the batch flush makes
    // them durable before any row or receipt counts them.
    std::unique_ptr<LbrFlushBatch> archives = std::make_unique<LbrFlushBatch>();
};

const char *const ReceiptsName = "submitreceipts";

SubmitReceipts *Receipts(Rh *rh, bool make) {
    Error e;
    RhBatches *b = RhBatches::Of(rh, &e);
    if (!b) return nullptr;
    auto *r = static_cast<SubmitReceipts *>(b->Procedure(ReceiptsName));
    if (!r && make) {
        auto fresh = std::make_unique<SubmitReceipts>();
        r = fresh.get();
        b->SetProcedure(ReceiptsName, std::move(fresh));
    }
    return r;
}

}   // namespace

void RhSubmitReceiptsReset(Rh *rh, int change) {
    if (SubmitReceipts *r = Receipts(rh, true)) {
        r->change = change;
        r->files.clear();
        r->held.clear();
        r->forced = false;
        // A failure of an earlier submit's flush stays with that submit.
        r->archives = std::make_unique<LbrFlushBatch>();
    }
}

LbrFlushBatch *RhSubmitArchives(Rh *rh) {
    SubmitReceipts *r = Receipts(rh, true);
    return r ? r->archives.get() : nullptr;
}

void RhSubmitHeldArchive(Rh *rh, const StrPtr &depotFile, const StrPtr &digest, bool forced) {
    if (SubmitReceipts *r = Receipts(rh, true)) {
        r->held[std::string(depotFile.Text(), (size_t)depotFile.Length())] =
            std::string(digest.Text(), (size_t)digest.Length());
        r->forced = r->forced || forced;
    }
}

bool RhSubmitHeldDigest(Rh *rh, int change, const StrPtr &depotFile, StrBuf &digest, bool &forced) {
    SubmitReceipts *r = Receipts(rh, false);
    if (!r || r->change != change) return false;
    auto it = r->held.find(std::string(depotFile.Text(), (size_t)depotFile.Length()));
    if (it == r->held.end()) return false;
    digest.Set(it->second.c_str());
    forced = r->forced;
    return true;
}

void RhSubmitBatchAdd(Rh *rh, const DmrWorking &row, int change, const StrPtr *depotFile, Error *e) {
    SubmitReceipts *r = Receipts(rh, true);
    if (!r) return;
    r->pending.push_back(row);
    r->pendingKeys.emplace_back(depotFile ? change : -1,
                                depotFile ? std::string(depotFile->Text(), (size_t)depotFile->Length()) : "");
    if (r->pending.size() >= 1000) RhSubmitBatchFlush(rh, e);
}

void RhSubmitBatchFlush(Rh *rh, Error *e) {
    SubmitReceipts *r = Receipts(rh, false);
    if (!r) return;
    r->archives->Flush(e);
    if (e->Test() || r->pending.empty()) return;
    std::vector<Error> failed;
    DmSubmitPutCompleted(rh->dm, r->pending, failed, rh->peekLocks, e);
    if (!e->Test())
        for (size_t i = 0; i < r->pending.size(); i++) {
            if (failed[i].Test()) {
                rh->ReportError(&failed[i]);
                continue;
            }
            if (r->pendingKeys[i].first == r->change) r->files.insert(r->pendingKeys[i].second);
        }
    r->pending.clear();
    r->pendingKeys.clear();
}

void RhSubmitReceiptsAdd(Rh *rh, int change, const StrPtr &depotFile) {
    SubmitReceipts *r = Receipts(rh, true);
    if (r && r->change == change) r->files.insert(std::string(depotFile.Text(), (size_t)depotFile.Length()));
}

bool RhSubmitReceiptsHave(Rh *rh, int change, const StrPtr &depotFile) {
    SubmitReceipts *r = Receipts(rh, false);
    return r && r->change == change && r->files.count(std::string(depotFile.Text(), (size_t)depotFile.Length()));
}

void RhSubmitNameArchive(Rh *rh, const DmrRev &rev) {
    if ((rev.REatype & 0xf) == 8 || !rev.REafile.StartsWith("//", 2)) return;
    const StrRef afile(rev.REafile);
    if (rh->replicaLevel) {
        // A replica files the archive as this server does.
        rh->SetVar("depotName", StrRef(afile.Text() + 2, afile.Length() - 2));
    } else if (rh->proxyLevel >= ProxyLevels::SubmitCachePaths) {
        // The proxy's cache path for the revision, as its faults name it.
        const DmrDepot *d = rh->services ? rh->services->FindDepot(rev.REdfile) : nullptr;
        if (!d) return;
        StrBuf name;
        name << d->DPname << StrRef(afile.Text() + 1, afile.Length() - 1);
        rh->SetVar("depotName", name);
    } else {
        return;
    }
    rh->SetVar("lbrType", rev.REatype);
    rh->SetVar("lbrRev", rev.REarev);
}

void RhSubmitMarkFailed(Rh *rh, const StrPtr &handle) {
    // A failed object installed and finished leaves its error count on
    // the name.
    auto *h = new LbrHandle;
    h->SetError();
    Error e;
    rh->Handles().Install(handle, h, &e);
    if (e.Test()) {
        delete h;
        return;
    }
    delete h;
}

// --- The submit state -------------------------------------------------------

RhSubmit::RhSubmit(Rh *handler) : rh(handler) {}

RhSubmit::~RhSubmit() {
    if (inTransfer && rh->caller && rh->dm) {
        Error te;
        if (!RunTriggers(TrigChangeFailed, &te)) rh->ReportError(&te);
    }
    if (filesLocked) {
        // A submit that did not commit leaves the files it locked locked,
        // unless the server is told to release them; a shelf's files are
        // always released, no workspace holds them.
        if (doShelve || Tunables::Get(TN_SUBMIT_UNLOCKLOCKED)) {
            Error ue;
            UnlockFiles(&ue);
        }
    }
    UnlockStreams();
    UnlockClients();
}

const ErrorId &RhSubmit::AbortMessage() const { return doShelve ? MsgUserSubmit::AbortedE : MsgUserSubmit::Aborted; }

const ErrorId &RhSubmit::FailedMessage() const { return doShelve ? MsgUserSubmit::FailedE : MsgUserSubmit::Failed; }

// With the client's lock the commit holds the database lock shared, so a
// command that rewrites history under it exclusively (unsubmit, tangent)
// does not change the files between its plan and its writes.
bool RhSubmit::LockClients(Error *e) {
    if (clientsHeld || !rh->locks) return true;
    rh->locks->Lock(StrRef("clients"), rh->caller->ClientName(), 1, e);
    clientsHeld = !e->Test();
    if (!clientsHeld) return false;
    rh->locks->LockDbShared(e);
    dbHeld = !e->Test();
    if (!dbHeld) UnlockClients();
    return dbHeld;
}

void RhSubmit::UnlockClients() {
    Error ue;
    if (dbHeld) rh->locks->UnlockDb(&ue);
    dbHeld = false;
    if (!clientsHeld) return;
    rh->locks->Unlock(StrRef("clients"), rh->caller->ClientName(), 0, &ue);
    clientsHeld = false;
}

bool RhSubmit::CheckStreamSpec(Error *e) {
    if (!doStream) return true;
    DmrStream spec;
    if (doShelve) {
        if (!rh->dm->GetShelvedStreamTemplate(change, nullptr, e, &spec)) doStream = 0;
    } else if (const StrPtr *client = rh->caller->OpenStreamSpec(nullptr)) {
        rh->dm->GetOpenedStreamTemplate(*client, rh->caller->client.DOstream, nullptr, e, &spec);
    } else {
        doStream = 0;
    }
    if (e->Test()) return false;
    if (!doStream) return true;
    specStream.Set(spec.STstream);
    // An opened copy stands on its lines' version and on its body's (the
    // fields kept apart from the lines); a newer commit of either makes it
    // stale. A shelved copy holds lines only.
    int base = spec.STchange, head = 0;
    if (doShelve) {
        head = rh->dm->GetStreamTemplateChange(specStream, e);
    } else {
        base = std::max(base, rh->dm->GetBodyWorkChange('s', specStream, rh->caller->ClientName(), e));
        if (!e->Test()) head = rh->dm->GetStreamSpecChange(specStream, e);
    }
    bool stale = !e->Test() && head > base;
    if (!stale && !doShelve && !e->Test()) stale = rh->dm->HasStreamResolve(rh->caller->ClientName(), e) != 0;
    if (e->Test()) return false;
    if (!stale) return true;
    Error w;
    w.Set(MsgUserStreams::OutOfDate) << specStream;
    rh->ReportError(&w);
    return false;
}

void RhSubmit::SubmitStreamSpec() {
    Error se;
    int number = change;
    if (doShelve) rh->dm->SubmitShelvedStream(origChange, number, &se);
    else rh->dm->SubmitOpenedStream(rh->caller->ClientName(), number, &se);
    UnlockStreams();
    if (se.Test()) rh->ReportError(&se);
    else specSaved = true;
}

void RhSubmit::ReportStreamSpec() {
    if (!specSaved) return;
    if (tag) {
        rh->SetVar("stream", specStream);
        rh->SetVar("action", "submitted");
        rh->InvokeFlowControlled("client-FstatInfo");
        return;
    }
    Error done;
    done.Set(MsgDomainMgr::Saved) << "Stream" << specStream;
    rh->ReportError(&done);
}

void RhSubmit::UnlockStreams() {
    if (!streamsHeld) return;
    Error ue;
    rh->locks->Unlock(StrRef("streams"), specStream, 0, &ue);
    streamsHeld = false;
}

void RhSubmit::CallbackName(int number, const StrPtr &checksum, StrBuf &out) const {
    out.Clear();
    // The flags the client echoes are bound too: a client may not turn
    // reopen or revertunchanged on or off between the two steps.
    int flags = (reopen ? 1 : 0) | (revertUnchanged ? 2 : 0) | (leaveUnchanged ? 4 : 0) | (tag ? 8 : 0) |
                (noRetransfer & 3) << 4 | (doStream ? 64 : 0);
    out << CommitCallback << "/" << number << "/" << checksum << "/" << flags;
}

bool RhSubmit::CheckChange(Error *e) {
    DmrChange ch;
    if (!rh->dm->GetChange(change, ch, 0, e) || e->Test()) {
        if (!e->Test()) e->Set(MsgUserSubmit::UnknownChange) << change;
        return false;
    }
    if (ch.CHstatus & 0x1) {
        e->Set(MsgUserSubmit::AlreadySubmitted) << change;
        return false;
    }
    // A shelf may be submitted from any client of its user.
    changeState =
        rh->dm->CheckChangeOwner(change, rh->caller->ClientName(), rh->caller->user.USuser, doShelve ? 1 : 0, e);
    if (e->Test()) return false;
    if (doShelve && changeState < 2) {
        e->Set(MsgUserSubmit::NoShelvedFiles) << change;
        return false;
    }
    if (doShelve) {
        shelfClient.Clear();
        rh->dm->GetChangeClient(change, shelfClient, e);
        if (e->Test()) return false;
        // Where workspaces live on several servers, a shelf is submitted
        // only where its client is: a client of another server keeps its
        // own copy of the shelf's state.
        // An edge's shelf submitted here: the gate checked that the
        // client is the calling server's.
        if (!rh->edgeShelfSubmit &&
            (rh->settings->HasService(SvcLocalOpens) || rh->settings->HasService(SvcDistributedMaster))) {
            DmrDomain spec;
            int found = rh->dm->GetDomain('c', shelfClient, spec, 0, e);
            if (e->Test()) return false;
            if (!found || (!spec.DOserverid.IsEmpty() && StrPtr::SCompare(spec.DOserverid, rh->settings->ServerId()))) {
                e->Set(MsgChangeForm::NotLocal) << change;
                return false;
            }
        }
    }
    return !e->Test();
}

bool RhSubmit::SetupStream(Error *e) {
    if (streamSet) return true;
    const StrPtr &clientStream = rh->caller->client.DOstream;
    if (!clientStream.IsEmpty()) {
        if (strchr(clientStream.Text(), '@')) {
            e->Set(MsgUserSubmit::NoncurrentStream) << clientStream;
            return false;
        }
        // A virtual stream submits to the first real one above it.
        DmrStream row;
        if (rh->dm->ResolveVirtualStream(clientStream, row, e)) {
            submitStream.Set(row.STstream);
            taskStream = row.STtype == ST_TASK || row.STtype == ST_UNLOADED_TASK;
            DmrStream parent;
            if (rh->dm->ResolveVirtualStream(row.STparent, parent, e)) parentStream.Set(parent.STstream);
            else if (e->Test()) return false;
            else parentStream.Set("none");
        } else if (e->Test()) {
            return false;
        } else {
            submitStream.Set(clientStream);
        }
        // An "ownersubmit" stream takes submits from its owner, or from
        // the members of a group of that name.
        DmrDomain spec;
        if (!rh->dm->GetDomain('s', submitStream, spec, 1, e) || e->Test()) return false;
        const StrPtr &user = rh->caller->user.USuser;
        if ((spec.DOoptions & 0x1) && StrPtr::SCompare(spec.DOowner, user) && !rh->caller->InGroup(spec.DOowner)) {
            e->Set(MsgUserSubmit::OwnerSubmit) << spec.DOowner << submitStream;
            return false;
        }
        stream.Set(clientStream);
        streamRoot << submitStream << "/";
        importMap.reset(rh->dm->StreamAncestry(clientStream, e));
        if (e->Test()) return false;
    }
    streamSet = true;
    return true;
}

void RhSubmit::List(Error *e) {
    data.reset();
    if (!SetupStream(e)) return;
    if (!fileArgs) {
        // The whole client: one bundle for the query, one for the view
        // checks of each file.
        fileArgs = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, PB_WRITE, e);
        if (!e->Test()) fileArgs->SetArg(nullptr, 7, e);
        if (!e->Test()) fileArgs2 = std::make_unique<DmFileArgs>(rh->dm, rh->services, rh->caller, PB_WRITE, e);
        if (!e->Test()) fileArgs2->SetArg(nullptr, 7, e);
        if (e->Test()) {
            fileArgs.reset();
            fileArgs2.reset();
            return;
        }
    }
    // A shelf's files are not the client's: its view does not decide them.
    data = std::make_unique<DmSubmitData>(fileArgs.get(), doShelve ? nullptr : fileArgs2.get(), &stream, &streamRoot,
                                          stream.IsEmpty() ? nullptr : &parentStream, change, reopen,
                                          rh->settings->Unicode() != 0, rh->clientLevel >= ClientLevels::Utf16Files,
                                          rh->apiLevel >= ClientLevels::ResolveActions, taskStream, doShelve ? 1 : 0,
                                          doShelve && rh->edgeShelfSubmit ? 1 : 0, doShelve ? &shelfClient : nullptr,
                                          doShelve ? &rh->caller->ClientName() : nullptr, importMap.get(), e);
    // The shelf's client still holding the change's files is a refusal.
    // (For an edge server they are its global locks, taken for this submit.)
    if (doShelve && !rh->edgeShelfSubmit && e->IsInfo() && !data->ShelfClientFiles().empty()) e->SetSeverity(E_FAILED);
    if (e->Test()) {
        // A failed plan's rows are not the change's.
        data.reset();
        return;
    }
    // A shelf's unchanged moved file shares its moved-from archive: its
    // content is on the server, so no client has sent a copy of it.
    data->CheckMoves(doShelve ? 1 : 0);
    // The transfer's revision rows name the pending change.
    for (DmpSubmit &row : Rows()) row.rev.REchange = change;
}

bool RhSubmit::ValidateAndLock(Error *e) {
    int lockable = 0, held = 0, lockFailures = 0, otherErrors = 0, stale = 0, pendingResolves = 0;
    int level = rh->ActionTextLevel();
    // A file of the change the plan could not see would stay behind in a
    // submitted change.
    for (const DmrWorking &w : data->OutsideLimit()) {
        Error line;
        line.Set(MsgFileArgs::NotInClientView) << w.WOdfile;
        rh->ReportError(&line);
        otherErrors++;
    }
    bool mustResolve = false;
    data->SetRowCursor(0);
    while (DmpSubmit *at = data->Next(e)) {
        DmpSubmit &row = *at;
        if (rh->IsTerminated()) return false;
        bool refused = true;
        switch (row.lockState) {
        case DmpSubmit::Lockable: lockable++, refused = false; break;
        case DmpSubmit::LockedHere:
        case DmpSubmit::LockedOnEdge: held++, refused = false; break;
        // Reported with the move check.
        case DmpSubmit::MoveHalfMissing: refused = false; break;
        case DmpSubmit::UnicodeServer:
        case DmpSubmit::Utf16Client:
        case DmpSubmit::WrongClientKind:
        case DmpSubmit::NotInStream: otherErrors++; break;
        // Also a file an additional view line maps: its content is not
        // the one file the depot path names.
        default: lockFailures++; break;
        }
        if (refused) {
            Error line;
            DmSubmitData::ReportLock(row, stream, &line);
            rh->ReportError(&line);
        }
        if (row.staleState) {
            stale++;
            Error s;
            DmSubmitData::ReportStale(row, level, rh->apiLevel >= ClientLevels::DifferingWording, &s);
            rh->ReportError(&s);
            if (row.staleState == DmpSubmit::MustResolve) {
                mustResolve = true;
                while (const DmrResolve *r = data->NextInteg()) {
                    Error m;
                    DmSubmitData::ReportMustResolveFrom(*r, &m);
                    rh->ReportError(&m);
                }
            }
        }
        // Integrations the file still has to resolve.
        auto pending = [&](const DmrResolve &r) {
            if (!(r.RSstate & 0x1555)) return;
            pendingResolves++;
            Error m;
            DmSubmitData::ReportMustResolveTo(r, &m);
            rh->ReportError(&m);
        };
        while (const DmpSubmitResolve *r = data->NextResolve()) pending(r->resolve);
        while (const DmrResolve *r = data->NextUnsourcedResolve()) pending(*r);
    }
    if (mustResolve) {
        ScheduleResolves(e);
        if (e->Test()) return false;
    }
    if (lockFailures || otherErrors || stale || pendingResolves) {
        Refuse({lockFailures ? &MsgUserSubmit::CouldntLock : nullptr,
                pendingResolves ? &MsgUserSubmit::MergesPending : nullptr, stale ? &MsgUserSubmit::OutOfDate : nullptr},
               e);
        return false;
    }
    if (!lockable && !held) {
        e->Set(MsgUserSubmit::NoFiles);
        return false;
    }
    if (changeState >= 2 && !doShelve) {
        e->Set(MsgUserSubmit::HasShelvedFiles) << change;
        return false;
    }
    if (lockable && !tag) {
        Error info;
        info.Set(MsgUserSubmit::Locking) << lockable;
        rh->ReportError(&info);
    }
    std::vector<DmpSubmit *> toLock;
    for (DmpSubmit &row : Rows())
        if (row.lockState == DmpSubmit::Lockable) toLock.push_back(&row);
    std::vector<DmSubmitLockRefusal> refused;
    // A shelf's files are locked in the change's name.
    if (doShelve) DmSubmitLockShelf(rh->dm, toLock, taskStream ? 1 : 0, refused, e);
    else DmSubmitLockRows(rh->dm, toLock, taskStream ? 1 : 0, rh->peekLocks, refused, e);
    if (e->Test()) return false;
    if (doShelve) {
        // A failed shelf submit releases every lock of the shelf, also
        // those an attempt cut off earlier left.
        shelfLocked.clear();
        if (refused.empty())
            for (const DmpSubmit *row : toLock) shelfLocked.push_back(row->work);
        for (const DmpSubmit &row : Rows())
            if (row.lockState == DmpSubmit::LockedHere) shelfLocked.push_back(row.work);
        filesLocked = filesLocked || !shelfLocked.empty();
    }
    if (!refused.empty()) {
        ReportLockRefusals(toLock, refused, e);
        return false;
    }
    for (DmpSubmit &row : Rows())
        if (row.lockState == DmpSubmit::Lockable) row.lockState = DmpSubmit::LockedHere;
    filesLocked = !toLock.empty() || filesLocked;
    lockedCount = lockable;
    return true;
}

void RhSubmit::ReportLockRefusals(const std::vector<DmpSubmit *> &locking,
                                  const std::vector<DmSubmitLockRefusal> &refused, Error *e) {
    // Another submit got in between the plan and the lock: told as the
    // plan would have told it had it come a moment later.
    bool locked = false, stale = false, changed = false;
    for (const DmSubmitLockRefusal &r : refused) {
        const DmrWorking &w = locking[r.row]->work;
        Error line;
        switch (r.why) {
        case DmSubmitLockRefusal::LockedElsewhere:
            line.Set(MsgUserSubmit::JustLocked) << w.WOdfile << r.lock.LOuser << r.lock.LOclient;
            locked = true;
            break;
        case DmSubmitLockRefusal::HeadMoved:
            line.Set(MsgUserSubmit::MustResolve) << w.WOdfile;
            stale = true;
            break;
        default: changed = true; continue;
        }
        rh->ReportError(&line);
    }
    Refuse({changed ? &MsgUserSubmit::FilesChanged : nullptr, locked ? &MsgUserSubmit::CouldntLock : nullptr,
            stale ? &MsgUserSubmit::OutOfDate : nullptr},
           e);
}

void RhSubmit::Refuse(std::initializer_list<const ErrorId *> reasons, Error *e) {
    // Every line but the last is told at once; the last is the error.
    std::vector<Error> lines(1);
    lines.back().Set(FailedMessage()) << change;
    for (const ErrorId *why : reasons) {
        if (!why) continue;
        lines.emplace_back();
        lines.back().Set(*why);
    }
    for (size_t i = 0; i + 1 < lines.size(); i++) rh->ReportError(&lines[i]);
    *e = lines.back();
}

void RhSubmit::UnlockFiles(Error *e) {
    if (doShelve) {
        DmSubmitUnlockShelf(rh->dm, shelfLocked, e);
        if (e->Test()) return;
        shelfLocked.clear();
        filesLocked = false;
        return;
    }
    std::vector<DmrWorking> current;
    DmSubmitOpenedFiles(rh->dm, rh->caller->ClientName(), change, current, e);
    if (e->Test()) return;
    DmSubmitUnlockRows(rh->dm, current, rh->peekLocks, e);
    if (e->Test()) return;
    filesLocked = false;
    // On an edge server the commit server holds the files' global locks
    // too: they go with the local ones.
    std::vector<DmrWorking> global;
    for (const DmrWorking &w : current)
        if ((w.WOislocked & 0x3) == 0x3) global.push_back(w);
    GlobalUnlock(global, e);
}

void RhSubmit::ScheduleResolves(Error *e) {
    DmSubmitScheduleResolves(rh->dm, rh->caller->ClientName(), *data, rh->peekLocks, e);
}

bool RhSubmit::CopyFromSources(Error *e) {
    data->SetRowCursor(0);
    while (const DmpSubmit *at = data->Next(e)) {
        const DmpSubmit &row = *at;
        if (row.transfer != DmpSubmit::ServerCopy) continue;
        // The source is the file's last branch or copy record.
        const DmrRev *source = nullptr;
        while (const DmpSubmitResolve *r = data->NextResolve())
            if ((r->resolve.RSstate & 2) && (r->resolve.RShow == HowBranchFrom || r->resolve.RShow == HowCopyFrom))
                source = &r->rev;
        if (!source) {
            e->Set(MsgUserSubmit::NotTransferred);
            return false;
        }
        std::unique_ptr<Lbr> from(rh->services->OpenRevArchive(*source, e));
        if (e->Test()) return false;
        std::unique_ptr<Lbr> to(rh->services->MakeLbr(row.rev.REafile, row.rev.REarev, row.rev.REatype, e));
        if (e->Test()) return false;
        Lbr::Copy(to.get(), from.get(), e);
        if (e->Test()) return false;
    }
    return true;
}

bool RhSubmit::CheckTaskStreams(Error *e) {
    if (stream.IsEmpty() || !data) return true;
    for (int i = 0; const StrPtr *s = data->GetStream(i); i++) {
        DmrStream row;
        if (!rh->dm->GetStream(*s, row, 0, e)) {
            if (e->Test()) return false;
            continue;
        }
        if (row.STtype == ST_TASK || row.STtype == ST_UNLOADED_TASK) {
            e->Set(MsgDmSubmit::TaskAndImport) << *s;
            return false;
        }
    }
    return true;
}

bool RhSubmit::CheckCollisions(Error *e) {
    if (!Tunables::Get(TN_SUBMIT_COLLISION_CHECK)) return true;
    for (const DmpSubmit &row : Rows()) {
        DmAction a = row.work.WOaction;
        // add, branch, import and move/add make a new name.
        if (a != ActAdd && a != 3 && a != 5 && a != 8) continue;
        StrBuf other;
        int hit = DmSubmitCollision(rh->dm, row.rev.REdfile, other, e);
        if (e->Test()) return false;
        if (hit == 1) e->Set(MsgUserSubmit::CollidesDir) << row.rev.REdfile;
        if (hit == 2) e->Set(MsgUserSubmit::CollidesFile) << row.rev.REdfile << other;
        if (hit) return false;
    }
    // Beyond the heads: every revision a sync can deliver (a link deleted
    // since the add was opened), and the change's own new names, one of
    // which may be the other's directory.
    DbLockSet ls(rh->dm->Env());
    DmNameClash names(ls.GetDb(TBL_REV, DbLockSet::READ));
    if (!ls.Lock(e)) return false;
    for (const DmpSubmit &row : Rows()) {
        DmAction a = row.work.WOaction;
        if (a != ActAdd && a != 3 && a != 5 && a != 8) continue;
        if (names.Refuse(row.rev.REdfile, e)) return false;
    }
    return true;
}

// Both halves of a move go in together.
bool RhSubmit::CheckMovePairs(Error *e) {
    bool broken = false;
    for (const DmpSubmit &row : Rows()) {
        if (row.lockState != DmpSubmit::MoveHalfMissing) continue;
        broken = true;
        Error line;
        DmSubmitData::ReportNeedsMove(row, &line);
        rh->ReportError(&line);
    }
    if (broken) e->Set(AbortMessage()) << change;
    return !broken;
}

// A file's line: its new revision and the action that makes it.
void RhSubmit::AnnounceFile(const DmpSubmit &row, int level) {
    const DmrRev &r = row.rev;
    if (tag) {
        rh->SetVar("depotFile", r.REdfile);
        rh->SetVar("rev", r.RErev);
        rh->SetVar("action", DmvFmtAction(r.REaction, level));
        rh->InvokeFlowControlled("client-FstatInfo");
    } else {
        Error line;
        line.Set(MsgUserSubmit::Action) << DmvFmtAction(r.REaction, level) << r.REdfile << FmtRevSpec(r.RErev);
        rh->ReportError(&line);
    }
}

bool RhSubmit::TransferArchives(Error *e) {
    int failures = 0;
    int level = rh->ActionTextLevel();
    for (DmpSubmit &row : Rows()) {
        if (rh->IsTerminated()) return false;
        const DmrRev &r = row.rev;
        // An edge server's submit: the edge listed the files already.
        if (!rh->edgeShelfSubmit) AnnounceFile(row, level);
        if (doShelve) {
            // The content is on the server already; it moves only where
            // the revision keeps it in another storage than the shelf.
            if (row.transfer == DmpSubmit::FromShelf && row.shelfArchiveType != r.REatype) {
                Error ce;
                DmrRev shelved = r;
                shelved.REatype = row.shelfArchiveType;
                std::unique_ptr<Lbr> from(rh->services->OpenRevArchive(shelved, &ce));
                std::unique_ptr<Lbr> to;
                if (!ce.Test()) to.reset(rh->services->MakeLbr(r.REafile, r.REarev, r.REatype, &ce));
                if (!ce.Test()) Lbr::Copy(to.get(), from.get(), &ce);
                if (ce.Test()) {
                    rh->ReportError(&ce);
                    failures++;
                }
            }
            continue;
        }
        Error le;
        const StrPtr *mapped = rh->caller->ClientToLocal(row.work.WOcfile, &le);
        if (!mapped) {
            rh->ReportError(&le);
            failures++;
            continue;
        }
        if (row.transfer == DmpSubmit::LazyCopy) {
            CheckLazyCopy(row, *mapped);
            continue;
        }
        if (row.transfer != DmpSubmit::FromClient) continue;
        StrBuf local(*mapped);
        // An older client's digest of a utf8 file is not the stored
        // content's: it is told none, and the commit takes both digest and
        // size from the archive.
        const bool utf8Old =
            (row.rev.REtype & DmvFileType::KindMask) == 0x1040000 && rh->clientLevel < ClientLevels::Utf8Files;
        // Parallel: the variables below become the queued row's flags.
        int held = utf8Old ? 0 : OfferHeldArchive(row);
        bool queue = parallel && parallel->Enabled() && held != 2;
        int flags = held == 1 ? 0x40 : 0;
        DmrRev queued = row.rev;
        rh->SetVar("path", local);
        rh->SetVar("type", DmvFileType::Fmt(row.work.WOtype));
        if (reopen) rh->SetVar("reopen");
        else rh->SetPerms(row.work.WOtype, 0);
        rh->SetCharset(row.work);
        // An edit that may turn out unchanged: the client may skip the
        // content when it equals the head revision's.
        unsigned char head[DmvDigest::Size];
        if (!utf8Old && (revertUnchanged || leaveUnchanged) && !row.hasIntegration && row.work.WOtype == row.headType &&
            DmSubmitHeadDigest(row, head)) {
            StrBuf hex;
            DmvDigest::FmtHex(head, hex);
            rh->SetVar("serverDigest", hex);
            if (revertUnchanged) rh->SetVar("revertUnchanged");
            // The transmit command offers the queued revision's digest.
            memcpy(queued.REdigest, head, sizeof queued.REdigest);
            flags |= 0x20 | (revertUnchanged ? 0x08 : 0);
        }
        flags |= reopen ? 0x10 : 0x80;
        if (queue) {
            if (utf8Old) flags &= ~0x60;
            if (parallel->Queue(queued, flags, row.work.WOtype, row.work.WOcfile, row.work.WOhrev, row.work.WOdigest,
                                e)) {
                // Nothing of this file goes on this connection.
                rh->ClearSend();
                queuedFiles.emplace_back(row.rev.REdfile);
                continue;
            }
            if (e->Test()) return false;
        }
        if (!utf8Old) RhSubmitNameArchive(rh, row.rev);
        StrBuf depotRec, workRec;
        GetSchemas().rev->Pack(&row.rev, depotRec);
        GetSchemas().working->Pack(&row.work, workRec);
        rh->SetVar("depotRec", depotRec);
        rh->SetVar("workRec", workRec);
        // The token covers the revision the archive is written as; the
        // opened-file row is checked against the stored one on return.
        rh->SetFunc2("dm-Transfer", 0, nullptr, &depotRec);
        rh->SetVar("handle", SubmitHandle);
        rh->SetVar("open", "dm-LbrOpen");
        rh->SetVar("write", "lbr-WriteFile");
        rh->SetVar("confirm", "dm-SubmitFile");
        rh->SetVar("decline", "lbr-ForsakeFile");
        rh->InvokeWithReply("client-SendFile");
    }
    const bool handedOff = parallel && parallel->Enabled() && parallel->Queued();
    if (handedOff) {
        parallel->SetOwner(rh->caller->user.USuser, rh->caller->ClientName());
        Error fe;
        parallel->Flush(&fe);
        if (fe.Test()) {
            rh->ReportError(&fe);
            failures++;
        } else {
            parallel->SetVariables(rh);
            if (!rh->appName.IsEmpty()) rh->SetVar("app", rh->appName);
            // The handle a failure names is bound into the token.
            const StrRef handle(SubmitHandle);
            rh->SetFunc2("dm-SubmitXferFail", 0, nullptr, &handle);
            rh->SetVar("handle", SubmitHandle);
            rh->SetVar("confirm", "dm-SubmitXferFail");
            rh->InvokeFlowControlled("client-ReceiveFiles");
        }
    }
    rh->WaitFlowAcks();
    RhSubmitBatchFlush(rh, e);
    if (!e->Test() && handedOff && !failures) failures = VerifyParallelTransfers(e);
    if (handedOff) {
        Error ce;
        parallel->ClearTask(&ce);
        if (ce.Test()) rh->LogError(&ce);
    }
    if (e->Test()) return false;
    if (failures) {
        e->Set(AbortMessage()) << change;
        return false;
    }
    return true;
}

int RhSubmit::VerifyParallelTransfers(Error *e) {
    // An unchanged file the client did not send needs no archive: the
    // stored rows, as the transmit connections completed them, tell.
    if (revertUnchanged || leaveUnchanged) {
        List(e);
        if (e->Test()) return 0;
        DmSubmitFindUnchanged(Rows());
    }
    std::set<std::string> sent;
    for (const StrBuf &f : queuedFiles) sent.insert(std::string(f.Text(), (size_t)f.Length()));
    int failures = 0;
    for (const DmpSubmit &row : Rows()) {
        if (row.transfer != DmpSubmit::FromClient || row.excluded || row.work.WOaction == ActMoveAdd ||
            DmActionDeletes(row.rev.REaction) ||
            !sent.count(std::string(row.rev.REdfile.Text(), (size_t)row.rev.REdfile.Length())))
            continue;
        Error le;
        std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(row.rev, Rh::KEYWORDS_NONE, Rh::ACCESS_SUBMIT, &le));
        if (!lbr || le.Test() || !lbr->Exists()) {
            Error f;
            f.Set(MsgForward::TransferFailed) << row.rev.REafile;
            rh->ReportError(&f);
            failures++;
            continue;
        }
        RhSubmitReceiptsAdd(rh, change, row.rev.REdfile);
    }
    return failures;
}

int RhSubmit::OfferHeldArchive(const DmpSubmit &row) {
    // A retried submit need not send what the archive already holds: the
    // revision's archive may have been written by an earlier attempt.
    DmAction a = row.work.WOaction;
    bool known = DmvDigest::IsSet(row.work.WOdigest);
    if (!noRetransfer || (noRetransfer == 1 && !known) || (a != ActAdd && a != 1)) return 0;
    Error le;
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(row.rev, Rh::KEYWORDS_NONE, Rh::ACCESS_SUBMIT, &le));
    StrBuf archived;
    if (lbr && !le.Test()) rh->DigestLbrFile(lbr.get(), archived, &le);
    if (!lbr || le.Test() || archived.Length() != 2 * DmvDigest::Size) return 0;
    unsigned char held[DmvDigest::Size];
    DmvDigest::ParseHex(held, archived, &le);
    if (le.Test()) return 0;
    StrBuf opened;
    DmvDigest::FmtHex(row.work.WOdigest, opened);
    if (noRetransfer == 2) {
        // Forced: the archive is taken as it is.
        if (known) rh->SetVar("skipDigestCheck", archived);
        else rh->SetVar("skipDigestCheck", "00000000000000000000000000000000");
        RhSubmitHeldArchive(rh, row.rev.REdfile, archived, true);
        return 2;
    }
    if (DmvDigest::Differs(held, row.work.WOdigest)) return 0;
    rh->SetVar("pendingDigest", opened);
    RhSubmitHeldArchive(rh, row.rev.REdfile, archived, false);
    return 1;
}

void RhSubmit::CheckLazyCopy(const DmpSubmit &row, const StrPtr &local) {
    // No content moves; with -t the client checks that a resolved file it
    // holds is still what the resolve left.
    const DmrWorking &w = row.work;
    if (allTamperCheck && DmvDigest::IsSet(w.WOdigest) && !w.WOvirtual && w.WOtampered) {
        StrBuf depotRec, workRec, digest;
        GetSchemas().rev->Pack(&row.rev, depotRec);
        GetSchemas().working->Pack(&w, workRec);
        DmvDigest::FmtHex(w.WOdigest, digest);
        rh->SetVar("path", local);
        rh->SetVar("digest", digest);
        rh->SetVar("type", DmvFileType::Fmt(w.WOtype));
        rh->SetVar("handle", SubmitHandle);
        rh->SetVar("confirm", "dm-LazyCheck");
        rh->SetVar("workRec", workRec);
        rh->SetVar("depotRec", depotRec);
        rh->SetCharset(w);
        // The token covers the revision: the answer can only speak of a
        // lazy copy this submit planned.
        rh->SetFunc2("dm-LazyCheck", 0, nullptr, &depotRec);
        rh->InvokeFlowControlled("client-CheckFile");
    }
    if (row.reopenFile && !(w.WOtype & 0x30)) {
        rh->SetVar("path", local);
        rh->SetFileType(w.WOtype, 0, 0);
        rh->SetPerms(w.WOtype, 1);
        rh->SetCharset(w);
        rh->InvokeFlowControlled("client-ChmodFile");
    }
}

bool RhSubmit::RunTriggers(int type, Error *e) {
    std::vector<StrBuf> files;
    for (const DmpSubmit &row : Rows())
        if (!row.excluded) files.push_back(row.rev.REdfile);
    RhTrigger trig(rh);
    trig.AddForFiles(type, files, e);
    if (e->Test()) return false;
    if (!trig.Count()) return true;
    if (type == TrigEdgeContent) edgeContentTriggers = true;
    // The callbacks that carry a submit on run as the command itself.
    if (rh->triggerCommandVars) rh->triggerCommandVars->SetVar("command", "user-submit");
    trig.SetVar("changelist", change);
    trig.SetVar("change", change);
    if (type == TrigChangeCommit || type == TrigChangeFailed) {
        trig.SetVar("oldchangelist", origChange ? origChange : change);
        if (!changeRoot.IsEmpty()) trig.SetVar("changeroot", changeRoot);
    }
    trig.RunType(type, e);
    if (!e->Test()) return true;
    if (type != TrigChangeCommit && type != TrigChangeFailed) e->Set(MsgUserSubmit::ValidationFailed) << change;
    return false;
}

void RhSubmit::Transfer(Error *e) {
    const bool wasDurable = JournalClean();
    TransferSteps(e);
    if (wasDurable) NamePendingChange(e);
}

// No write or sync of the journal failed under this connection's data
// manager so far: a change it made is durable.
bool RhSubmit::JournalClean() const { return rh->dm && !rh->dm->Env()->StoredError().Test(); }

void RhSubmit::NamePendingChange(Error *e) {
    if (!e->Test() || e->CheckId(AbortMessage()) || e->CheckId(FailedMessage())) return;
    if (!e->CheckId(MsgJournal::SyncFailed) && !e->CheckId(MsgJournal::Stopped) &&
        !e->CheckId(MsgJournal::UpdateFailed))
        return;
    e->Set(AbortMessage()) << (origChange ? origChange : change);
}

void RhSubmit::TransferSteps(Error *e) {
    if (!CheckChange(e)) return;
    // A shelf is submitted in this request, under the client's "clients"
    // lock from here to the commit.
    if (doShelve && !LockClients(e)) return;
    if (canParallel) {
        parallel = std::make_unique<DmParallelSendData>(rh->dm, true);
        if (!parallel->Setup(parallelGiven ? &parallelOpts : nullptr, SubmitHandle,
                             rh->clientLevel >= ClientLevels::ParallelSubmit, DmParallelSendData::SUBMIT, e))
            return;
    }
    // The edge server that asked has said so already.
    if (!rh->edgeShelfSubmit && tag) {
        rh->SetVar("change", change);
        rh->InvokeFlowControlled("client-FstatInfo");
    } else if (!rh->edgeShelfSubmit) {
        Error info;
        info.Set(MsgUserSubmit::Submitting) << change;
        rh->ReportError(&info);
    }
    if (!CheckStreamSpec(e)) {
        // A warning ends the command here; nothing is locked.
        if (!e->Test()) {
            rh->Release(e);
            released = true;
        }
        return;
    }
    List(e);
    if (e->Test()) return;
    if (!ValidateAndLock(e) || !CheckTaskStreams(e)) return;
    RhCrashPoint("submit-locked");
    if (!CheckMovePairs(e)) return;
    if (parallel && data) parallel->CheckSize(data->Estimates(), true);
    if (tag && !rh->edgeShelfSubmit) {
        rh->SetVar("locked", lockedCount);
        rh->InvokeFlowControlled("client-FstatInfo");
    }
    if (!RunTriggers(TrigChangeSubmit, e)) return;
    origChange = change;
    inTransfer = true;
    RhSubmitReceiptsReset(rh, change);
    // The checksum is taken over the rows as they are now, locked.
    StrBuf checksum;
    DmSubmitChecksum(Rows(), checksum);
    if (!CheckCollisions(e) || !CopyFromSources(e) || !TransferArchives(e)) return;
    RhCrashPoint("submit-transferred");
    if (doShelve) {
        Commit(checksum, e);
        return;
    }

    rh->EchoClientVars();
    StrBuf bound;
    CallbackName(change, checksum, bound);
    rh->SetFunc2(bound.Text());
    rh->SetVar("checkSum", checksum);
    rh->SetVar("handle", SubmitHandle);
    rh->SetVar("changeNo", change);
    rh->SetVar("confirm", CommitCallback);
    rh->SetVar("decline", "dm-AbortCommand");
    if (leaveUnchanged) rh->SetVar("leaveUnchanged");
    if (revertUnchanged) rh->SetVar("revertUnchanged");
    if (reopen) rh->SetVar("reopen");
    if (tag) rh->SetVar("tag");
    if (doStream) rh->SetVar("doStream");
    if (noRetransfer) rh->SetVar("noRetransfer", noRetransfer);
    if (parallel && parallel->Enabled()) rh->SetVar("isParallel");
    rh->InvokeAndFlush("client-Ack");
    // The commit callback takes the locked files over.
    filesLocked = false;
    inTransfer = false;
}

// What the commit writes and what follows it works with: the change's new
// number and date, the records written beside the revisions, the
// archives its revisions purge, and the fixed jobs.
struct RhSubmit::CommitWork {
    int newChange = 0;
    int date = 0;
    DmSubmitExtra extra;
    std::vector<DmrRev> purged;
    std::unique_ptr<JobMgr> jobs;
    Error je;
};

void RhSubmit::Commit(const StrPtr &checksum, Error *e) {
    // The request step read the change after it was made: it is durable.
    CommitSteps(checksum, e);
    NamePendingChange(e);
}

void RhSubmit::CommitSteps(const StrPtr &checksum, Error *e) {
    filesLocked = true;
    inTransfer = true;
    if (!MayCommit(e) || !FilesAsPlanned(checksum, e)) return;
    if (revertUnchanged || leaveUnchanged) { DmSubmitFindUnchanged(Rows()); }
    if (!ContentReceived(e) || !SetAsideUnchanged(e)) return;
    DmSubmitChangeRoot(Rows(), changeRoot);
    if (!RunContentTriggers(e)) {
        if (!reopen && !doShelve) RestoreWritable();
        return;
    }
    CommitWork w;
    if (!WriteChange(w, e) || !PublishChange(w, e)) return;
    inTransfer = false;
    TellSubmitted();
    FinishCommit(w);
}

// The change is still this client's and not shelved since the request
// step, under the client's "clients" lock for the whole commit (released
// on every path: the destructor, or after the commit). The spec goes in
// as the stream's next version only over the one it was based on: no
// other spec of the stream commits meanwhile.
bool RhSubmit::MayCommit(Error *e) {
    if (!CheckChange(e)) return false;
    if (changeState >= 2 && !doShelve) {
        e->Set(MsgUserSubmit::HasShelvedFiles) << change;
        return false;
    }
    if (!LockClients(e)) return false;
    if (!doStream) return true;
    // Found first for its stream's name, then checked again under the
    // lock.
    bool current = CheckStreamSpec(e);
    if (current && doStream && rh->locks && !streamsHeld) {
        rh->locks->Lock(StrRef("streams"), specStream, 1, e);
        if (e->Test()) return false;
        streamsHeld = true;
        current = CheckStreamSpec(e);
    }
    if (!current) {
        if (!e->Test()) e->Set(AbortMessage()) << change;
        return false;
    }
    return true;
}

// The file list found again under the commit's locks is the one the
// request step saw, and the files it locked are still this submit's (a
// shelf's files are locked by their lock rows only).
bool RhSubmit::FilesAsPlanned(const StrPtr &checksum, Error *e) {
    List(e);
    if (e->Test()) return false;
    StrBuf now;
    DmSubmitChecksum(Rows(), now);
    if (now != checksum) {
        Error f;
        f.Set(MsgUserSubmit::FilesChanged);
        rh->ReportError(&f);
        e->Set(AbortMessage()) << change;
        return false;
    }
    bool lost = false;
    for (const DmpSubmit &row : Rows()) {
        Error f;
        if (row.lockState == DmpSubmit::LockedElsewhere)
            f.Set(MsgUserSubmit::JustLocked) << row.work.WOdfile << row.lock.LOuser << row.lock.LOclient;
        else if ((!doShelve && !(row.work.WOislocked & 1)) || row.lockState == DmpSubmit::Lockable)
            f.Set(MsgUserSubmit::BecameUnlocked) << row.work.WOdfile;
        else continue;
        rh->ReportError(&f);
        lost = true;
    }
    if (lost) {
        e->Set(AbortMessage()) << change;
        return false;
    }
    return true;
}

// Every file that takes its content from the client had it received.
bool RhSubmit::ContentReceived(Error *e) {
    for (const DmpSubmit &row : Rows())
        if (!row.excluded && row.transfer == DmpSubmit::FromClient &&
            !RhSubmitReceiptsHave(rh, origChange, row.rev.REdfile)) {
            Error x;
            x.Set(MsgUserSubmit::NotTransferred);
            rh->ReportError(&x);
            e->Set(AbortMessage()) << change;
            return false;
        }
    return true;
}

// The unchanged files are set aside in one write; each is told once the
// tables are released. False when none is left to submit.
bool RhSubmit::SetAsideUnchanged(Error *e) {
    int left = 0;
    for (const DmpSubmit &row : Rows())
        if (!row.excluded) left++;
    std::vector<size_t> setAside;
    DmSubmitSetAside(rh->dm, Rows(), revertUnchanged, rh->peekLocks, setAside, e);
    for (size_t i : setAside) {
        const DmrWorking &w = Rows()[i].work;
        Error line;
        if (revertUnchanged) line.Set(MsgUserSubmit::UnchangedReverted) << w.WOdfile << FmtRevSpec(w.WOwrev);
        else line.Set(MsgUserSubmit::UnchangedMoved) << w.WOdfile << FmtRevSpec(w.WOwrev);
        rh->ReportError(&line);
    }
    if (e->Test()) return false;
    if (!setAside.empty()) RhCrashPoint("submit-set-aside");
    if (!left) {
        filesLocked = false;
        e->Set(MsgUserSubmit::NoFiles);
        return false;
    }
    return true;
}

// Told once, then the abort.
void RhSubmit::AbortWith(Error *e) {
    rh->ReportError(e);
    e->Clear();
    e->Set(AbortMessage()) << change;
}

// The change's number, the records written beside the revisions, and the
// commit itself: revisions, integration records, have rows and the
// submitted change in one write.
bool RhSubmit::WriteChange(CommitWork &w, Error *e) {
    w.newChange = DmSubmitNumber(rh->dm, origChange, e);
    if (e->Test()) return false;
    // The integration records of the files' resolves, written with the
    // revisions; the shelf goes with them.
    DmSubmitIntegRecords(*data, w.newChange, w.extra.integs, e);
    if (e->Test()) {
        AbortWith(e);
        return false;
    }
    if (doShelve) {
        w.extra.shelf = true;
        w.extra.client.Set(rh->caller->ClientName());
        w.extra.user.Set(rh->caller->user.USuser);
    }
    RhCrashPoint("submit-numbered");
    w.date = (int)time(nullptr);
    {
        // Before the commit, so that no crash leaves a revision without
        // them; a failure is told and the change still commits.
        Error de;
        ComputeDigests(w.newChange, w.date, &de);
        if (de.Test()) rh->ReportError(&de);
    }
    data->SetRowCursor(0);
    while (const DmpSubmit *row = data->Next(e))
        if (!row->excluded)
            while (const DmrRev *p = data->NextPurge()) w.purged.push_back(*p);
    // The fixed jobs change in the commit's own lock set, as its fixes do:
    // no crash leaves a job open whose fix names the submitted change. The
    // job manager reads its form before the tables are locked.
    {
        DmSubmitFixes pre(rh->dm, origChange, 0, &w.je);
        if (!w.je.Test() && pre.Count())
            w.jobs = std::make_unique<JobMgr>(rh->dm, rh->services, rh->caller, nullptr, &w.je);
        if (w.je.Test()) w.jobs.reset();
    }
    std::function<void()> fixInCommit;
    if (w.jobs) fixInCommit = [this, &w] { FixJobs(*w.jobs, w.newChange, &w.je); };
    if (taskStream) w.extra.task = data.get();
    w.extra.publishLater = rh->WaitsForDurability();
    MakeIdentity(w.newChange, w.date, w.extra.identity, e);
    if (e->Test()) {
        AbortWith(e);
        return false;
    }
    DmSubmitWrite(rh->dm, Rows(), origChange, w.newChange, w.date, changeRoot, reopen, rh->peekLocks, w.purged,
                  fixInCommit, e, w.extra);
    if (e->Test()) {
        AbortWith(e);
        return false;
    }
    change = w.newChange;
    filesLocked = false;
    return true;
}

// The committed change made visible and durable: to readers once its
// journal counts as durable (when they wait for that), with the stream
// spec, the unshelved rows dropped and the checksum note for replicas;
// the change is told submitted only once its records are in the journal,
// so that a crash after the message cannot lose it.
bool RhSubmit::PublishChange(CommitWork &w, Error *e) {
    if (w.extra.publishLater) {
        // The change is committed whatever the wait gives.
        Error pe;
        rh->dm->JournalFlush(&pe);
        if (pe.Test()) rh->ReportError(&pe);
        else rh->WaitJournalDurable(nullptr, &pe);   // a client gone is logged there
        Error se;
        rh->dm->SetMaxCommitChange(change, &se);
        if (se.Test()) rh->ReportError(&se);
    }
    RhCrashPoint("submit-committed");
    if (doStream) SubmitStreamSpec();
    if (!w.extra.unshelved.empty()) {
        Error ue;
        DmSubmitDropUnshelved(rh->dm, w.extra.unshelved, rh->peekLocks, &ue);
        if (ue.Test()) rh->ReportError(&ue);
    }
    // In depot-file order.
    {
        DigestTally tally;
        for (const DmpSubmit &row : Rows())
            if (!row.excluded) tally.Add(row.rev);
        int32_t count = 0;
        StrBuf sum;
        tally.Final(&count, sum);
        Error ne;
        WriteChangeChecksumNote(rh->dm, change, count, sum, &ne);
        if (ne.Test()) rh->ReportError(&ne);
    }
    rh->dm->JournalFlush(e);
    return !e->Test();
}

// The streams written to learn their newest change; then the client is
// told.
void RhSubmit::TellSubmitted() {
    if (!submitStream.IsEmpty()) {
        Error se;
        rh->dm->SetStreamChange(submitStream, change, &se);
        for (int i = 0; const StrPtr *s = data ? data->GetStream(i) : nullptr; i++)
            if (!se.Test() && StrPtr::SCompare(*s, submitStream)) rh->dm->SetStreamChange(*s, change, &se);
        if (se.Test()) rh->ReportError(&se);
    }
    if (change > 2146483647) {
        Error warn;
        warn.Set(MsgUserSubmit::CounterMax) << "change" << change << 2147483647;
        rh->ReportError(&warn);
    }
    if (tag) {
        rh->SetVar("submittedChange", change);
        rh->InvokeFlowControlled("client-FstatInfo");
    } else {
        Error done;
        if (change == origChange) done.Set(MsgUserSubmit::Submitted) << FmtChangeTitle(change);
        else done.Set(MsgUserSubmit::Renamed) << FmtChangeTitle(origChange) << FmtChangeTitleLower(change);
        rh->ReportError(&done);
    }
    ReportStreamSpec();
    RhCrashPoint("submit-told");
}

// The change stands from here on: what follows is told, never an abort.
// A fix made while the commit was prepared is applied now.
void RhSubmit::FinishCommit(CommitWork &w) {
    if (!w.jobs && !w.je.Test()) {
        DmSubmitFixes late(rh->dm, change, 0, &w.je);
        if (!w.je.Test() && late.Count())
            w.jobs = std::make_unique<JobMgr>(rh->dm, rh->services, rh->caller, nullptr, &w.je);
        if (w.jobs && !w.je.Test()) FixJobs(*w.jobs, change, &w.je);
    }
    if (w.jobs && !w.je.Test()) {
        RhSpecForm form(rh, w.jobs.get());
        form.ArchiveJobs(w.jobs.get(), &w.je);
    }
    if (w.je.Test()) rh->ReportError(&w.je);
    RhCrashPoint("submit-fixed");
    for (const DmrRev &p : w.purged) DmSubmitPurgeArchive(rh->dm, rh->services, p);
    if (doShelve) PurgeShelvedArchives();
    UnlockClients();
    // A failing "change-commit" trigger is told; the change stays
    // submitted.
    Error te;
    if (!RunTriggers(TrigChangeCommit, &te)) rh->ReportError(&te);
    // No workspace holds a shelf's files.
    if (!doShelve) RefreshKeywordFiles();
}

void RhSubmit::PurgeShelvedArchives() {
    std::vector<DmrRev> purged;
    for (const DmpSubmit &row : Rows()) {
        if (row.excluded || row.rev.REafile.IsEmpty()) continue;
        bool copied = row.transfer == DmpSubmit::FromShelf || row.transfer == DmpSubmit::ServerCopy;
        if (row.shelfArchiveType == 65535) continue;
        DmrRev p = row.rev;
        p.REatype = row.shelfArchiveType;
        if (row.archiveReused) {
            // The revision reads its moved-from file's archive; nothing
            // reads the shelf's copy under the file's own name any more,
            // whatever its storage.
            p.REafile.Set(p.REdfile);
            MakeLbrRev(p.REarev, origChange);
        } else if (!copied || row.shelfArchiveType == row.rev.REatype) {
            continue;
        }
        purged.push_back(p);
    }
    DmSubmitPurgeArchives(rh->dm, rh->services, purged);
}

bool RhSubmit::RunContentTriggers(Error *e) {
    std::vector<StrBuf> files;
    for (const DmpSubmit &row : Rows())
        if (!row.excluded) files.push_back(row.rev.REdfile);
    RhTrigger probe(rh);
    probe.AddForFiles(TrigChangeContent, files, e);
    if (e->Test()) return false;
    if (!probe.Count()) return true;
    // The triggers may read the content: the new revisions are pending
    // revisions while they run.
    int now = (int)time(nullptr);
    std::vector<DmrRev> pending;
    for (const DmpSubmit &row : Rows()) {
        if (row.excluded) continue;
        DmrRev px = row.rev;
        px.REchange = origChange;
        px.REdate = now;
        px.REmodtime = row.work.WOmodtime ? row.work.WOmodtime : now;
        if (row.transfer == DmpSubmit::FromClient || row.transfer == DmpSubmit::FromShelf) {
            memcpy(px.REdigest, row.work.WOdigest, sizeof px.REdigest);
            px.REsize = row.work.WOsize;
        }
        rh->dm->PutRevPx(px, e);
        if (e->Test()) break;
        pending.push_back(px);
    }
    if (!e->Test()) RhCrashPoint("submit-pending-revs");
    bool passed = !e->Test() && RunTriggers(TrigChangeContent, e);
    for (const DmrRev &px : pending) {
        Error de;
        rh->dm->DelRevPx(px, &de);
    }
    return passed;
}

void RhSubmit::FixJobs(JobMgr &jobs, int number, Error *e) {
    // The commit moved a renumbered change's fixes to its new number.
    DmSubmitFixes fixes(rh->dm, number, 0, e);
    while (const DmpSubmitFixes *f = e->Test() ? nullptr : fixes.Next())
        jobs.FixJob(FixSubmitted, f->fix.FXjob, number, 1, f->fix.FXstatus, e);
}

void RhSubmit::ComputeDigests(int number, int date, Error *e) {
    // Also without retransfers: a keyword file's digest is never the
    // client's, and a file the client sent none for still needs one. A
    // keyword file expands with the number and date it commits under, and
    // names the change's user before the change row says it.
    DmrChange ch;
    if (!rh->dm->GetChange(origChange, ch, 0, e) || e->Test()) return;
    for (DmpSubmit &row : Rows()) {
        if (row.excluded || DmActionDeletes(row.rev.REaction)) continue;
        DmrRev r;
        DmSubmitStampRev(row, number, date, r);
        bool keywords = (r.REtype & 0x30) != 0;
        bool utf8Old = (r.REtype & DmvFileType::KindMask) == 0x1040000 && rh->clientLevel < ClientLevels::Utf8Files;
        bool digest = keywords || utf8Old || !DmvDigest::IsSet(r.REdigest);
        bool size = keywords || utf8Old || r.REsize < 0;
        if (!digest && !size) continue;
        rh->LbrDigestSize(r, digest, size, &ch.CHuser, e);
        if (e->Test()) return;
        memcpy(row.rev.REdigest, r.REdigest, sizeof r.REdigest);
        row.rev.REsize = r.REsize;
        row.digestComputed = 1;
    }
}

void RhSubmit::MakeIdentity(int number, int date, StrBuf &identity, Error *e) {
    identity.Clear();
    switch (rh->settings ? rh->settings->SubmitIdentity() : -1) {
    case 1: {
        WeakUUID id;
        id.Fmt(identity);
        break;
    }
    case 2: {
        // Over the revisions as they are written: number, date and digest.
        // The commit stamps them the same way again.
        for (DmpSubmit &row : Rows()) {
            if (row.excluded) continue;
            DmrRev rev;
            DmSubmitStampRev(row, number, date, rev);
            row.rev = rev;
        }
        data->ChecksumIdentity(identity);
        break;
    }
    case 3:
        if (rh->settings->ServerId().IsEmpty()) {
            e->Set(MsgUserSubmit::IdentityNeedsServerId);
            return;
        }
        identity << rh->settings->ServerId() << "," << StrNum((int64_t)number);
        break;
    default: break;
    }
}

void RhSubmit::RefreshKeywordFiles() {
    static const StrRef handle("refresh");
    std::vector<DmrHave> sent;
    std::vector<const DmpSubmit *> sentRows;
    std::vector<const DmpSubmit *> failed;
    for (const DmpSubmit &row : Rows()) {
        if (!DmSubmitHasKeywords(row)) continue;
        if (rh->IsTerminated()) break;
        const DmrRev &r = row.rev;
        if (tag) {
            rh->SetVar("refreshFile", r.REdfile);
            rh->SetVar("refreshRev", r.RErev);
            rh->InvokeFlowControlled("client-FstatInfo");
        } else {
            Error line;
            DmSubmitData::ReportRefresh(row, &line);
            rh->ReportError(&line);
        }
        StrBuf local;
        Error le;
        if (!RhClientToLocal(rh, row.work.WOcfile, local, &le)) {
            rh->ReportError(&le);
            failed.push_back(&row);
            continue;
        }
        DmrRev deliver = r;
        rh->SetDeliveryLbrType(deliver);
        Error se;
        // A file that stays open stays writable.
        rh->SendFile(1, reopen, local, handle, deliver, 0xffff, Rh::ACCESS_SYNC, &se);
        if (rh->ReportIfError(&se)) {
            failed.push_back(&row);
            continue;
        }
        DmrHave h;
        h.HAcfile.Set(row.work.WOcfile);
        h.HAdfile.Set(r.REdfile);
        h.HArev = r.RErev;
        h.HAtype = r.REtype;
        StrBuf packed;
        GetSchemas().have->Pack(&h, packed);
        Syncer::SetTookFunc2(rh, packed, "add");
        rh->SetVar("haveRec", packed);
        rh->SetVar("action", "add");
        rh->SetVar("confirm", "dm-TookFile");
        rh->SetVar("handle", handle);
        rh->InvokeFlowControlled("client-Ack", 25);
        sent.push_back(h);
        sentRows.push_back(&row);
    }
    if (sent.empty() && failed.empty()) return;
    rh->WaitFlowAcks();
    Error fe;
    RhFlushSyncBatch(rh, 2, &fe);
    if (fe.Test()) rh->ReportError(&fe);
    // A file whose have row did not come back was not confirmed: the
    // client could not write it or withheld the confirmation.
    std::vector<bool> present;
    Error he;
    DmSubmitHaveRows(rh->dm, sent, present, &he);
    if (he.Test()) rh->ReportError(&he);
    for (size_t i = 0; i < sent.size(); i++)
        if (!he.Test() && !present[i]) failed.push_back(sentRows[i]);
    for (const DmpSubmit *row : failed) {
        StrBuf name;
        name << row->rev.REdfile << FmtRevSpec(row->rev.RErev);
        Error w;
        w.Set(MsgUserSubmit::RefreshFailed) << name;
        rh->ReportError(&w);
    }
}

void RhSubmit::RestoreWritable() {
    for (const DmpSubmit &row : Rows()) {
        DmAction a = row.work.WOaction;
        if (row.transfer != DmpSubmit::FromClient || (a != ActAdd && a != 1 && a != 8)) continue;
        StrBuf local;
        Error le;
        if (!RhClientToLocal(rh, row.work.WOcfile, local, &le)) {
            rh->ReportError(&le);
            break;
        }
        rh->SetVar("path", local);
        rh->SetFileType(row.work.WOtype, 0, 0);
        rh->SetPerms(row.work.WOtype, 1);
        rh->SetCharset(row.work);
        rh->Invoke("client-ChmodFile");
    }
    rh->WaitFlowAcks();
}

// --- The default change of -d -------------------------------------------------

namespace {

// Saves the change form of a submit with the description: the default
// change's opened files move into a new numbered change. 0 (no error)
// when the default change has no files.
int NewChangeFromDefault(Rh *rh, const StrPtr &description, const StrPtr *files, Error *e) {
    // Refused before any change is made: a NUL would otherwise be caught
    // only by the table, after the change row's number was taken.
    if (memchr(description.Text(), 0, description.Length())) {
        e->Set(MsgSpec::EmbeddedNul) << "Description";
        return 0;
    }
    StrBuf desc(description);
    if (!desc.Length() || desc.Text()[desc.Length() - 1] != '\n') desc.Append("\n");
    RhSpec spec(rh, RSK_SUBMIT);
    if (files) {
        // Only the default change's files within the argument.
        spec.CheckAccess(PB_OPEN, e);
        if (e->Test() || !spec.FileArgs()) return 0;
        spec.FileArgs()->SetArg(files, 8, e);
        if (e->Test()) return 0;
    }
    spec.Edit(nullptr, RSM_UPDATE, 0, PB_OPEN, "dm-SubmitChange", nullptr, &desc, nullptr, nullptr, 0, e);
    if (e->Test()) return 0;
    ChangeMgr *m = spec.GetChangeMgr();
    return m ? m->SavedChange() : 0;
}

enum : int { NoRetransfer = RhLong::Own, ForceNoRetransfer, Parallel, AllowEmpty };

// The long options that have no letter, then the long forms of the
// letters.
constexpr RhLong kSubmitLongForms[] = {
    {"--noretransfer", NoRetransfer, RhLong::Value},
    {"--forcenoretransfer", ForceNoRetransfer, RhLong::Flag},
    {"--parallel", Parallel, RhLong::Value},
    {"--allow-empty", AllowEmpty, RhLong::Flag},
    {"--input", 'i', RhLong::Letter},
    {"--change", 'c', RhLong::Letter, true},
    {"--description", 'd', RhLong::Letter, true},
    {"--shelf", 'e', RhLong::Letter, true},
    {"--submit-options", 'f', RhLong::Letter, true},
    {"--reopen", 'r', RhLong::Letter},
    {"--status", 's', RhLong::Letter},
    {"--tamper-check", 't', RhLong::Letter},
};

// One "user-submit" request: its options, the submit they fill, and the
// server's part in it (an edge server submits through its commit server;
// a commit server takes a shelf for an edge server).
struct SubmitCommand {
    explicit SubmitCommand(Rh *handler) : rh(handler), args(handler), sub(handler) {}

    Rh *rh;
    RhArgs args;
    // The long options that have no letter.
    bool noRetransferGiven = false, forceNoRetransfer = false, parallel = false, allowEmpty = false;
    StrBuf noRetransfer, parallelOpts;
    RhSubmit sub;
    // -f's submit options; -1 without -f (the client's then).
    int submitOptions = -1;
    bool edge = false, forEdge = false;

    const StrPtr *Opt(char c) const { return args.opts[c]; }

    void Run(Error *e);
    bool ParseOptions(Error *e);
    bool ChooseFiles(Error *e);
    bool ChooseSubmitOptions(Error *e);
    bool ChooseTransfer(Error *e);
    bool CheckForm(Error *e);
    bool AdmitPeerShelf(Error *e);
    bool PassGate(Error *e);
    void SubmitGraph(Error *e);
    void ApplyClientOptions();
    bool CheckNoneUnsubmitted(Error *e);
    void SubmitShelf(Error *e);
    void SubmitNumbered(Error *e);
    bool SendChangeForm(Error *e);
    int SaveDefaultChange(Error *e);
    void ReportNoDefaultFiles(Error *e);
    void SubmitSaved(int number, Error *e);
};

void SubmitCommand::Run(Error *e) {
    if (!ParseOptions(e) || !ChooseFiles(e) || !ChooseSubmitOptions(e) || !ChooseTransfer(e) || !CheckForm(e) ||
        !AdmitPeerShelf(e) || !PassGate(e))
        return;
    if (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH) {
        SubmitGraph(e);
        return;
    }
    ApplyClientOptions();
    if (!CheckNoneUnsubmitted(e)) return;
    if (Opt('e')) {
        SubmitShelf(e);
        return;
    }
    if (Opt('c')) {
        SubmitNumbered(e);
        return;
    }
    if (!Opt('d') && !SendChangeForm(e)) return;
    const int number = SaveDefaultChange(e);
    if (e->Test()) return;
    if (!number) {
        ReportNoDefaultFiles(e);
        return;
    }
    SubmitSaved(number, e);
}

// Any long option the table does not name is answered with the usage.
bool SubmitCommand::ParseOptions(Error *e) {
    const bool parsed = args.Parse(kSubmitLongForms, RhArgs::OtherLong::Usage, "A:ic:d:e:f:rts",
                                   Options::ONE | Options::TWO | Options::THREE | Options::MORE | Options::NONE,
                                   MsgUserSubmit::Usage, e);
    if (const StrPtr *v = args.Taken(NoRetransfer)) noRetransferGiven = true, noRetransfer.Set(*v);
    forceNoRetransfer = args.Taken(ForceNoRetransfer) != nullptr;
    if (const StrPtr *v = args.Taken(Parallel)) parallel = true, parallelOpts.Set(*v);
    allowEmpty = args.Taken(AllowEmpty) != nullptr;
    return parsed;
}

// -A: the stream spec goes with the change only without it; the files
// only without it or with "f".
bool SubmitCommand::ChooseFiles(Error *e) {
    for (int i = 0; const StrPtr *a = args.opts.GetValue('A', 0, i); i++) {
        sub.doStream = 0;
        sub.doFiles = 0;
        for (const char *p = a->Text(); *p; p++) {
            if (*p != 'f') {
                e->Set(MsgUserSubmit::Usage);
                return false;
            }
            sub.doFiles = 1;
        }
    }
    return true;
}

// -f's submit options, else -r; -e and -c exclude each other.
bool SubmitCommand::ChooseSubmitOptions(Error *e) {
    if (Opt('f') && !Opt('e')) {
        submitOptions = 0;
        DmvParseSubmitOptions(submitOptions, *Opt('f'), e);
        if (e->Test()) return false;
    } else {
        sub.reopen = Opt('r') != nullptr;
    }
    if (Opt('e') && Opt('c')) {
        e->Set(MsgUserSubmit::Usage);
        return false;
    }
    return true;
}

// How the contents travel: the no-retransfer mode (only for -c), parallel
// transfer, and the tamper check of resolved files.
bool SubmitCommand::ChooseTransfer(Error *e) {
    bool force = forceNoRetransfer;
    if (!force && Opt('c') && Tunables::Get(TN_SUBMIT_FORCENORETRANSFER) == 2) force = true;
    if ((noRetransferGiven && !Opt('c')) || (forceNoRetransfer && !Opt('c')) ||
        (noRetransferGiven && noRetransfer.Atoi64() > 1)) {
        e->Set(MsgUserSubmit::UsageC);
        return false;
    }
    if (parallel) {
        DmParallelSendData check(rh->dm, true);
        check.ParseOptions(&parallelOpts, e);
        if (e->Test()) return false;
    }
    // A shelf's content is on the server already.
    sub.canParallel = !Opt('e');
    sub.parallelGiven = parallel;
    sub.parallelOpts.Set(parallelOpts);
    if (force) {
        if (Tunables::Get(TN_SUBMIT_FORCENORETRANSFER) == 0) {
            e->Set(MsgUserSubmit::UsageC);
            return false;
        }
        if (rh->clientLevel < ClientLevels::SubmitNoRetransfer) {
            e->Set(MsgUserSubmit::NewerClient);
            return false;
        }
        sub.noRetransfer = 2;
    } else {
        sub.noRetransfer = noRetransferGiven ? (int)noRetransfer.Atoi64() : Tunables::Get(TN_SUBMIT_NORETRANSFER);
    }
    sub.allTamperCheck = Opt('t') != nullptr;
    return true;
}

// The usage of each form: -c or -e alone; otherwise at most one file
// argument, and -d without -i.
bool SubmitCommand::CheckForm(Error *e) {
    if (Opt('c') || Opt('e')) {
        const ErrorId &usage = Opt('e') ? MsgUserSubmit::UsageE : MsgUserSubmit::UsageC;
        if (Opt('d') || args.argc > 0 || (Opt('e') && (Opt('s') || Opt('f') || Opt('r') || Opt('t')))) {
            e->Set(usage);
            return false;
        }
        return true;
    }
    if (args.argc > 1) {
        e->Set(MsgUserSubmit::Usage);
        return false;
    }
    if (Opt('d') && Opt('i')) {
        e->Set(MsgUserSubmit::UsageD);
        return false;
    }
    return true;
}

// A shelf passed on by a replica or edge server: a commit server lets
// it run where the workspace is bound to a replica; any other server
// refuses a client that belongs to another server.
// The commit server's own way in is "rmt-SubmitShelf", whose gate
// proves the hop; the "replica" protocol variable alone is the
// client's word and opens nothing.
bool SubmitCommand::AdmitPeerShelf(Error *e) {
    const bool peerShelf = Opt('e') && rh->replicaLevel;
    const bool commitServer = rh->settings->HasService(SvcDistributedMaster);
    forEdge = Opt('e') && rh->edgeShelfSubmit && commitServer;
    if (!peerShelf || commitServer || rh->settings->GetReplicaFlags()) return true;
    rh->InitCaller(e, 0);
    if (e->Test()) return false;
    const DmrDomain &client = rh->caller->client;
    if (Tunables::Get(DT_RPL) >= 2)
        DebugPrintf("Client %s restricted to %s\n", client.DOname.Text(), client.DOserverid.Text());
    if (!client.DOserverid.IsEmpty() && StrPtr::SCompare(client.DOserverid, rh->settings->ServerId())) {
        e->Set(MsgUserSubmit::EdgeRefused) << client.DOname;
        return false;
    }
    return true;
}

// An edge server submits its own workspaces' changes through its commit
// server; a workspace bound to the edge that asked is used here without
// being this server's own.
bool SubmitCommand::PassGate(Error *e) {
    edge = rh->settings->HasService(SvcLocalOpens);
    if (rh->CheckService(edge      ? (SVCF_META_RW | SVCF_ARCHIVE_RW | SVCF_OWN_WORKSPACE)
                         : forEdge ? (SVCF_META_RW | SVCF_ARCHIVE_RW | SVCF_BOUND_MAY_RUN)
                                   : (SVCF_META_RW | SVCF_ARCHIVE_RW),
                         e))
        return false;
    rh->CheckAccess(forEdge ? Rh::GATE_NO_CLIENT : Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return false;
    if (!rh->caller || !rh->dm) {
        e->Set(MsgServer::IllegalUsage);
        return false;
    }
    return true;
}

// A graph workspace submits commits; an edge server has no graph
// repositories of its own to write.
void SubmitCommand::SubmitGraph(Error *e) {
    if (edge) {
        e->Set(MsgUserGraphSubmit::EdgeRefused);
        return;
    }
    usergraphsubmit(rh, e);
}

// Tagged output as the gate decided; -f's submit options, else the
// client's.
void SubmitCommand::ApplyClientOptions() {
    sub.tag = rh->TaggedRows();
    int clientOptions = rh->caller->client.DOoptions;
    int options = submitOptions >= 0 ? submitOptions : clientOptions;
    sub.revertUnchanged = (options & OptRevertUnchanged) != 0;
    sub.leaveUnchanged = !sub.revertUnchanged && (options & OptLeaveUnchanged);
    if (options & OptReopen) sub.reopen = 1;
}

// On a personal server that rewrites history, changes waiting to be
// resubmitted go first.
bool SubmitCommand::CheckNoneUnsubmitted(Error *e) {
    if (!(Opt('c') || Opt('e')) || Tunables::Get(TN_SERVER_ALLOWREWRITE) <= 0 ||
        !rh->settings->HasService(ServerSettings::SVC_DVCS_LOCAL))
        return true;
    DmFileArgs waitArgs(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return false;
    DmResubmitData waiting(waitArgs, rh->services, rh->dm, e);
    if (e->Test()) return false;
    if (waiting.Count()) {
        Error line;
        line.Set(MsgUserSubmit::ResumeResubmit);
        rh->ReportError(&line);
        e->Set(MsgUserSubmit::UnsubmittedPending);
        return false;
    }
    return true;
}

// -e: a shelf submit ignores the submit options, and commits within this
// request.
void SubmitCommand::SubmitShelf(Error *e) {
    sub.doShelve = true;
    sub.reopen = sub.revertUnchanged = sub.leaveUnchanged = 0;
    DmvParseChange(sub.change, *Opt('e'), e);
    if (e->Test()) return;
    if (edge) {
        sub.RunEdge(e);
        return;
    }
    sub.Transfer(e);
    if (!e->Test() && !sub.released) rh->Release(e);
}

// -c: a numbered pending change.
void SubmitCommand::SubmitNumbered(Error *e) {
    DmvParseChange(sub.change, *Opt('c'), e);
    if (e->Test()) return;
    if (edge) sub.RunEdge(e);
    else sub.Transfer(e);
}

// Without -d the change form is sent for editing; its callback saves it
// and goes on with the submit. Whether the submit goes on here instead:
// the default change has no file within the argument, and nothing was
// sent.
bool SubmitCommand::SendChangeForm(Error *e) {
    std::vector<DmrWorking> def;
    DmSubmitOpenedFiles(rh->dm, rh->caller->ClientName(), 0, def, e);
    if (e->Test()) return false;
    if (def.empty()) return true;
    StrBufDict flow;
    if (Opt('s')) flow.SetVar("fixStatus", "");
    if (sub.reopen) flow.SetVar("reopen", "");
    if (sub.revertUnchanged) flow.SetVar("revertUnchanged", "");
    if (sub.leaveUnchanged) flow.SetVar("leaveUnchanged", "");
    if (parallel) flow.SetVar("parallelOpts", parallelOpts);
    RhSpec spec(rh, Opt('s') ? RSK_SUBMIT_FIX : RSK_SUBMIT);
    if (args.argc == 1) {
        // A file argument narrows the form to the files it names; the
        // rest stay in the default change.
        spec.CheckAccess(PB_OPEN, e);
        if (e->Test() || !spec.FileArgs()) return false;
        spec.FileArgs()->SetArg(&args.argv[0], 8, e);
        if (e->Test()) return false;
    }
    // -i reads the form from the client's input instead of an editor. An
    // edge server's callback lets the output so far reach the client
    // before the long exchange with the commit server.
    spec.Edit(nullptr, Opt('i') ? RSM_INPUT : RSM_EDIT, 0, PB_OPEN, edge ? "dm-SubmitChangeFlush" : "dm-SubmitChange",
              nullptr, nullptr, nullptr, &flow, 0, e);
    ChangeMgr *m = spec.GetChangeMgr();
    return !e->Test() && m && m->NothingToEdit();
}

// -d: the default change saved as a new numbered one under the client's
// lock; 0 when it has no files (and without -d).
int SubmitCommand::SaveDefaultChange(Error *e) {
    if (rh->locks) {
        rh->locks->Lock(StrRef("clients"), rh->caller->ClientName(), 1, e);
        if (e->Test()) return 0;
    }
    int number = Opt('d') ? NewChangeFromDefault(rh, *Opt('d'), args.argc == 1 ? &args.argv[0] : nullptr, e) : 0;
    if (rh->locks) {
        Error ue;
        rh->locks->Unlock(StrRef("clients"), rh->caller->ClientName(), 0, &ue);
    }
    return number;
}

// Nothing in the default change: said at once, then where the user's
// opened files are.
void SubmitCommand::ReportNoDefaultFiles(Error *e) {
    Error none;
    none.Set(MsgUserSubmit::NoDefaultFiles);
    rh->ReportError(&none);
    // The submit's own bundle (the whole client); without it, no list.
    Error be;
    DmFileArgs all(rh->dm, rh->services, rh->caller, PB_WRITE, &be);
    if (!be.Test()) all.SetArg(nullptr, 7, &be);
    if (!be.Test()) {
        DmSubmitChanges pending(&all, e);
        if (e->Test()) return;
        while (const DmpSubmitChanges *row = pending.Next()) {
            if (rh->IsTerminated()) break;
            Error line;
            line.Set(MsgUserSubmit::UseSubmitC) << row->WOchange << FmtChangeTitleLower(row->WOchange);
            rh->ReportError(&line);
        }
    }
    rh->Release(e);
}

// The change just saved from the default one.
void SubmitCommand::SubmitSaved(int number, Error *e) {
    sub.change = number;
    if (edge) {
        if (Tunables::Get(DT_RPL) >= 2) DebugPrintf("EdgeSubmit has created change %d\n", number);
        sub.RunEdge(e);
        return;
    }
    sub.Transfer(e);
}

}   // namespace

void userSubmit(Rh *rh, Error *e) {
    rh->LoadLanguage();
    SubmitCommand cmd(rh);
    cmd.Run(e);
}

void dmCommitSubmit(Rh *rh, Error *e) {
    StrPtr *changeNo = rh->GetVar("changeNo", e);
    StrPtr *checksum = rh->GetVar("checkSum", e);
    if (e->Test()) return;
    RhSubmit sub(rh);
    DmvParseChange(sub.change, *changeNo, e);
    if (e->Test()) return;
    sub.tag = rh->GetVar("tag") != nullptr;
    sub.reopen = rh->GetVar("reopen") != nullptr;
    sub.revertUnchanged = rh->GetVar("revertUnchanged") != nullptr;
    sub.leaveUnchanged = rh->GetVar("leaveUnchanged") != nullptr;
    StrPtr *mode = rh->GetVar("noRetransfer");
    sub.noRetransfer = mode ? (int)mode->Atoi64() : 0;
    sub.doStream = rh->GetVar("doStream") != nullptr;
    // The change, the file list and the flags are bound into the token.
    StrBuf bound;
    sub.CallbackName(sub.change, *checksum, bound);
    rh->CheckFunc2(bound.Text(), e);
    if (e->Test()) return;
    if (!rh->caller || !rh->dm) {
        e->Set(MsgServer::IllegalUsage);
        return;
    }
    sub.origChange = sub.change;
    sub.filesLocked = true;
    sub.inTransfer = true;
    // The confirmations of the transfer arrive before this callback;
    // their rows are written now.
    RhSubmitBatchFlush(rh, e);
    if (e->Test()) {
        sub.NamePendingChange(e);
        return;
    }
    if (rh->Handles().AnyErrors(SubmitHandle)) {
        Error le;
        sub.List(&le);
        if (!rh->GetVar("isParallel")) {
            Error x;
            x.Set(MsgUserSubmit::NotTransferred);
            rh->ReportError(&x);
        }
        e->Set(MsgUserSubmit::Aborted) << sub.change;
        return;
    }
    sub.Commit(*checksum, e);
    if (e->Test()) return;
    rh->Release(e);
}

void dmSubmitXferFail(Rh *rh, Error *e) {
    StrPtr *handle = rh->GetVar("handle", e);
    if (e->Test()) return;
    rh->CheckFunc2("dm-SubmitXferFail", handle, e);
    if (e->Test()) return;
    RhSubmitMarkFailed(rh, *handle);
}

void dmSubmitChangeFlush(Rh *rh, Error *e) {
    rh->WaitFlowAcks();
    dmSubmitChange(rh, e);
}

void dmSubmitChange(Rh *rh, Error *e) {
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    StrBuf name(*func);
    rh->CheckFunc2(name.Text(), e);
    if (e->Test()) return;
    if (!rh->caller || !rh->dm) {
        e->Set(MsgServer::IllegalUsage);
        return;
    }
    // Read before the reply is built.
    RhSubmit sub(rh);
    sub.tag = rh->GetVar("tag") != nullptr;
    sub.reopen = rh->GetVar("reopen") != nullptr;
    sub.revertUnchanged = rh->GetVar("revertUnchanged") != nullptr;
    sub.leaveUnchanged = !sub.revertUnchanged && rh->GetVar("leaveUnchanged") != nullptr;
    sub.noRetransfer = Tunables::Get(TN_SUBMIT_NORETRANSFER);
    // The option text comes back with the form; the planner checks it
    // again as it reads it.
    if (StrPtr *p = rh->GetVar("parallelOpts")) {
        sub.parallelGiven = true;
        sub.parallelOpts.Set(*p);
    }
    RhSpec spec(rh, rh->GetVar("fixStatus") ? RSK_SUBMIT_FIX : RSK_SUBMIT);
    if (!spec.Update(e)) {
        if (e->GetSeverity() == E_WARN) {
            rh->ReportError(e);
            rh->Release(e);
        }
        return;
    }
    ChangeMgr *m = spec.GetChangeMgr();
    sub.change = m ? m->SavedChange() : 0;
    if (!sub.change) {
        rh->Release(e);
        return;
    }
    if (rh->settings->HasService(SvcLocalOpens)) {
        sub.RunEdge(e);
        return;
    }
    sub.Transfer(e);
}
