#include "server/delivery/rhdeliver.h"

#include <cstring>
#include <memory>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/pipes/dmpipeclient.h"
#include "dmc/files/dmsync.h"
#include "dmc/files/dmsynclinks.h"
#include "dmc/files/msgdmsync.h"
#include "dmc/submit/dmparallel.h"
#include "lbr/lbr.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "server/files/msgusersync.h"
#include "server/frame/crashpoint.h"
#include "server/frame/rh.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/rhprogress.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

// The deliveries to a proxy after which a command stops sending them at
// once (about one piece of a compressed link: see Syncer::ViaProxy).
constexpr int ProxyStartRun = 128;

StrBuf TookName(const StrPtr &haveRec, const StrPtr &action) {
    MD5 md;
    StrNum len(haveRec.Length());
    md.Update(len);
    md.Update(StrRef(":"));
    md.Update(haveRec);
    md.Update(StrRef(":"));
    md.Update(action);
    StrBuf out;
    out << "dm-TookFile/";
    md.Final(out);
    return out;
}

// A file check's token covers the row it asks about: an answer marks only
// that row.
StrBuf CheckName(const StrPtr &index) {
    StrBuf out;
    out << "server-CheckFile/" << index;
    return out;
}

// Names of the tagged delivery actions.
const char *TaggedName(int action) {
    switch (action) {
    case SYNC_ADD: return "added";
    case SYNC_DELETE: return "deleted";
    case SYNC_REPLACE: return "replaced";
    case SYNC_UPDATE: return "updated";
    case SYNC_REFRESH: return "refreshed";
    default: return nullptr;
    }
}

bool Delivers(int action) {
    return action == SYNC_ADD || action == SYNC_REPLACE || action == SYNC_UPDATE || action == SYNC_REFRESH;
}

}   // namespace

void Syncer::SetTookFunc2(Rh *rh, const StrPtr &haveRec, const char *action) {
    rh->SetFunc2(TookName(haveRec, StrRef(action)).Text());
}

void serverCheckFile(Rh *rh, Error *e) {
    StrPtr *status = rh->GetVar("status", e);
    if (e->Test()) return;
    StrPtr *index = rh->GetVar("index", e);
    if (e->Test()) return;
    rh->CheckFunc2(CheckName(*index).Text(), e);
    if (e->Test()) return;
    LastChance *h = rh->Handles().Get("syncdata", e);
    if (!h || e->Test()) return;
    DmSyncData *data = static_cast<DmSyncData *>(h);
    DmSyncResult *row = data->At(index->Atoi(), e);
    if (!row) return;
    if (*status == "exists") DmSyncData::MarkExisting(*row);
    else if ((*status == "same" && row->action == SYNC_ADD) || (*status == "missing" && row->action == SYNC_DELETE))
        DmSyncData::MarkSameOrMissing(*row);
}

void Syncer::CheckTookFunc2(Rh *rh, const StrPtr &haveRec, const StrPtr &action, Error *e) {
    rh->CheckFunc2(TookName(haveRec, action).Text(), e);
}

Syncer::Syncer(Rh *handler, int count, const StrPtr *texts)
    : sendData(std::make_unique<DmParallelSendData>(handler->dm, false)), rh(handler), argc(count), argv(texts) {}

Syncer::~Syncer() = default;

int Syncer::ConfigureParallel(const StrPtr *text, bool allowed, Error *e) {
    return sendData->Setup(text, "sync", allowed, DmParallelSendData::SYNC, e);
}

void RhLimitTransmitThreads(Rh *rh, DmParallelSendData &plan) {
    if (!plan.Enabled() || !rh->monitorRow) return;
    const int budget = Tunables::Get(TN_NET_PARALLEL_SYNC_SVRTHREADS);
    if (!budget) return;
    Error ce;
    const int others = rh->monitorRow->CountRunning(StrRef("user-transmit"), &ce);
    if (ce.Test() || others < 0) {
        if (Tunables::Get(DT_DMC) >= 2)
            DebugPrintf(DT_DMC, "Parallel transmission cancelled: couldn't count other user-transmits.\n");
        if (ce.Test()) rh->LogError(&ce);
        plan.Disable();
        return;
    }
    if (Tunables::Get(DT_DMC) >= 2) DebugPrintf(DT_DMC, "Parallel: counted %d other user-transmits.\n", others);
    plan.LimitThreads(budget, others);
}

void Syncer::LimitParallelThreads(Error *e) {
    if (!e->Test()) RhLimitTransmitThreads(rh, *sendData);
}

// The queued files go to the client's extra connections: one request
// names the task, and the client acknowledges it once its transmit
// commands are done.
void RhHandOffQueue(Rh *rh, DmParallelSendData &plan, bool publish, Error *e) {
    plan.SetOwner(rh->caller->user.USuser, rh->caller->ClientName());
    plan.Flush(e);
    if (e->Test()) return;
    plan.SetVariables(rh);
    if (rh->proxyLoad) rh->SetVar("proxyload");
    if (rh->proxyVerbose) rh->SetVar("proxyverbose");
    if (publish) rh->SetVar("doPublish");
    if (!rh->appName.IsEmpty()) rh->SetVar("app", rh->appName);
    rh->InvokeFlowControlled("client-ReceiveFiles");
}

void Syncer::HandOff(Error *e) {
    if (sendData->Enabled() && queued) RhHandOffQueue(rh, *sendData, publish, e);
}

void Syncer::Deliver(Error *e) {
    DeliverArgs(e);
    if (!e->Test() && !rh->IsTerminated()) HandOff(e);
    // Every acknowledgement that arrived is written, even when the command
    // failed or was stopped; only then do the failures of that last flush
    // not count.
    rh->WaitFlowAcks();
    if (e->Test() || rh->IsTerminated()) {
        Error fe;
        RhFlushSyncBatch(rh, 2, &fe);
        ClearQueue();
        return;
    }
    RhFlushSyncBatch(rh, 2, e);
    // The files of the changed view are delivered: the have map has done
    // its work.
    if (clearHaveMap && !e->Test() && !RemovalsLeft(e)) rh->dm->DropHaveLines(rh->caller->ClientName(), &haveLines, e);
    ClearQueue();
}

void Syncer::ClearQueue() {
    if (!queued) return;
    Error ce;
    sendData->ClearTask(&ce);
    if (ce.Test()) rh->LogError(&ce);
    queued = 0;
}

bool Syncer::RemovalsLeft(Error *e) {
    if (removals.empty()) return false;
    DbLockSet ls(rh->dm->Env());
    DbTable *t = ls.GetDb(rh->dm->HaveTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return true;
    DbCursor c(t);
    for (const StrBuf &path : removals) {
        DmrHave h;
        t->Key()->SetLowest(&h);
        h.HAcfile.Set(path);
        c.Position(&h);
        if (c.Next(&h, e) && !StrPtr::SCompare(h.HAcfile, path)) return true;
        if (e->Test()) return true;
    }
    return false;
}

void Syncer::DeliverArgs(Error *e) {
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    // The have lines as the view was read (a stream view is stored again
    // as it is read): the map is dropped at the end only if no save has
    // stored other lines since.
    if (rh->caller->HasClient()) haveLines = rh->dm->HaveLinesDigest(rh->caller->ClientName(), e);
    if (e->Test()) return;
    // The have list and the journal grow with what is delivered.
    if (!preview && !publish) {
        rh->services->CheckDiskSpace(DmServices::FS_ROOT | DmServices::FS_JOURNAL, 0, e);
        if (e->Test()) return;
    }
    // Syncs of one client exclude each other: the lock is exclusive.
    if (Tunables::Get(TN_SERVER_LOCKS_SYNC) && rh->locks) {
        rh->locks->Lock(StrRef("clients"), rh->caller->ClientName(), 1, e);
        if (e->Test()) return;
    }
    // A client bound to a stream at a change sees nothing newer.
    if (rh->caller->HasClient() && rh->caller->StreamAtChange()) {
        DmvStreamAtChange at;
        ParseStreamAtChange(at, rh->caller->client.DOstream, e);
        if (e->Test()) return;
        args.SetChangeCeiling(at.change);
    }
    // A writable workspace that must not be clobbered is synced safely.
    if ((rh->caller->client.DOoptions & 0x4) && !(rh->caller->client.DOoptions & 0x2) && !flush && !force && !publish)
        update = 1;
    // One half of a moved pair brings its partner along, as one list.
    bool listed = false;
    if (reopen && !useList && argc == 1 && argv && !argv[0].IsEmpty()) {
        listed = WidenMovedPair(args, e);
        if (e->Test()) return;
    }
    const int total = argc;
    for (int i = 0; i < total; i++) {
        const StrPtr *arg = argv ? &argv[i] : nullptr;
        if (arg && arg->IsEmpty()) arg = nullptr;
        Error ae;
        if (listed) {
            args.SetArg(nullptr, 5, &ae);
        } else if (refresh) {
            StrBuf text;
            if (arg) text << *arg;
            text << "#have";
            args.SetArg(&text, 7, &ae);
        } else {
            args.SetArg(arg, 7, &ae);
        }
        if (ae.GetSeverity() >= E_WARN) {
            // Graph hand-over: the graph pass settles the argument.
            if (keptErrors && i < (int)keptErrors->size()) (*keptErrors)[(size_t)i] = ae;
            else rh->ReportError(&ae);
            continue;
        }
        DmSyncSettings set;
        set.force = force;
        set.publish = publish;
        set.update = update;
        set.reopen = reopen;
        set.ignoreHave = ignoreHave;
        set.list = useList || listed;
        set.revList = listed;
        set.locks = rh->peekLocks;
        // A lockless read takes its rows under the shared database lock,
        // so no submit is half-way through its commit.
        const bool peeking = Tunables::Get(TN_DB_PEEKING) >= 2 && rh->locks;
        if (peeking) {
            rh->locks->LockDbShared(e);
            if (e->Test()) return;
        }
        syncData = std::make_unique<DmSyncData>(args, set, e);
        if (peeking) {
            Error ue;
            rh->locks->UnlockDb(&ue);
            // The label locks of the argument's limits go with it.
            if (rh->peekLocks && !e->Test()) rh->peekLocks->UnlockEntities(&ue);
        }
        if (e->Test()) {
            syncData.reset();
            return;
        }
        if (estimates) {
            Error est;
            est.Set(MsgUserSync::Estimates) << syncData->filesAdded << syncData->filesUpdated << syncData->filesDeleted
                                            << StrNum(syncData->bytesAdded) << StrNum(syncData->bytesUpdated);
            rh->ReportError(&est);
            syncData.reset();
            continue;
        }
        NetworkEstimates est;
        est.filesAdded = syncData->filesAdded;
        est.filesUpdated = syncData->filesUpdated;
        est.filesDeleted = syncData->filesDeleted;
        est.bytesAdded = syncData->bytesAdded;
        est.bytesUpdated = syncData->bytesUpdated;
        useParallel = !preview && !previewOrFlush && sendData->BigEnough(est, false);
        SetupDeferred();
        indexMode = syncData->fileCount > rh->GetSendHimark() / 300 && !preview && !publish && !deferring;
        if (update || indexMode) {
            // The callbacks find the rows under this name.
            rh->Handles().Install("syncdata", syncData.get(), e);
            if (e->Test()) {
                syncData.reset();
                return;
            }
            if (update) Check(e);
            if (e->Test()) {
                syncData.reset();
                return;
            }
        }
        ServerProgressReport progress(3, rh);
        progress.Description(arg ? *arg : StrRef("sync"));
        int delivered = 0, tagged = 0;
        // Stopped early, or a file to remove is still there.
        bool stopped = false, kept = false;
        while (DmSyncResult *row = syncData->Next()) {
            if (rh->IsTerminated() || (max && delivered >= max) || rh->Dropped()) {
                stopped = true;
                break;
            }
            progress.Increment();
            // A failed table write of the previous row is reported here
            // and does not pass this row over.
            rh->ReportIfError(e);
            StrBuf local;
            Error le;
            if (!RhClientToLocal(rh, row->have.HAcfile, local, &le)) {
                rh->ReportError(&le);
                kept = kept || row->action == SYNC_DELETE;
                continue;
            }
            if (!preview && !previewOrFlush && !ClearOfLinks(*row, e)) continue;
            Output(*row, local, tagged, e);
            delivered++;
            kept = kept || row->action == SYNC_MODIFIED_DELETE;
            if (preview) {
                ReportResolves(*row);
                continue;
            }
            viaProxy = false;
            if (!previewOrFlush && !Transfer(*row, local, e)) {
                kept = kept || row->action == SYNC_DELETE;
                continue;
            }
            if (!previewOrFlush) NoteLink(*row);
            if (publish) continue;
            Acknowledge(*row, e);
            // A failed write is this row's: reported, the next row goes on.
            rh->ReportIfError(e);
            if (row->action == SYNC_DELETE || row->action == SYNC_GONE_DELETE) removals.emplace_back(row->have.HAcfile);
        }
        if (!e->Test()) DeliverDeferred(e);
        const bool failed = rh->ReportIfError(e) || rh->IsTerminated();
        // A whole-client sync that delivered every file of a view with a
        // have map and left no opened file behind drops the map at the
        // end, once the client has removed every file it was to remove.
        // Not when it stopped early, left a file to remove in place,
        // changed no have row (-p) or read a list: the files of the old
        // view would stay unreached.
        if (!failed && !stopped && !kept && !preview && !publish && !ignoreHave && !set.list &&
            !args.Limits().Count() && !args.ArgLength() && args.HavemapLines() && !syncData->openedCount)
            clearHaveMap++;
        else removals.clear();
        progress.Report(failed ? ProgressReport::REPORT_FAILED : ProgressReport::REPORT_DONE);
        // Acknowledgements by index name rows of this argument's results.
        if (indexMode) rh->WaitFlowAcks();
        if (rh->IsTerminated()) {
            rh->WaitFlowAcks();
            syncData.reset();
            return;
        }
        Error fin;
        syncData->Finish(arg, quiet, &fin);
        // Graph hand-over: an argument that found nothing is settled later.
        if (keptErrors && i < (int)keptErrors->size() && fin.GetSeverity() >= E_WARN) (*keptErrors)[(size_t)i] = fin;
        else if (fin.GetSeverity() >= E_INFO) rh->ReportError(&fin);
        syncData.reset();
    }
    rh->WaitFlowAcks();
}

bool Syncer::WidenMovedPair(DmFileArgs &args, Error *e) {
    const StrPtr &text = argv[0];
    if (strstr(text.Text(), "...") || strchr(text.Text(), '*')) return false;
    Dm *dm = rh->dm;
    const StrPtr &client = rh->caller->ClientName();
    DmFileArgs one(dm, rh->services, rh->caller, PB_READ, e);
    DmFileArgs whole(dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return false;
    Error we;
    whole.SetArg(nullptr, 1, &we);
    if (we.GetSeverity() >= E_WARN) return false;
    // The opened rows an argument names.
    auto opened = [&](const StrPtr &argument) {
        std::vector<DmrWorking> out;
        Error ae;
        one.SetArg(&argument, 7, &ae);
        if (ae.GetSeverity() >= E_WARN) return out;
        DbLockSet ls(dm->Env());
        std::unique_ptr<DbPipe> p(DmOpenWorkingPipe(ls, one, 1, 1));
        if (!ls.Lock(e)) return out;
        DmrWorking w;
        while (p->Fetch(&w, e)) {
            if (!StrPtr::SCompare(w.WOclient, client)) out.push_back(w);
            w = DmrWorking();
        }
        return out;
    };
    std::vector<DmrWorking> first = opened(text);
    if (e->Test() || first.size() != 1 || (first[0].WOaction != ActMoveDelete && first[0].WOaction != ActMoveAdd) ||
        first[0].WOmfile.IsEmpty())
        return false;
    std::vector<DmrWorking> second = opened(first[0].WOmfile);
    if (e->Test() || second.size() != 1) return false;
    const DmrWorking &from = first[0].WOaction == ActMoveDelete ? first[0] : second[0];
    const DmrWorking &to = first[0].WOaction == ActMoveDelete ? second[0] : first[0];
    // Each half at its own working revision, under the path the view now
    // gives it.
    StrBuf paths[2];
    const DmrWorking *halves[2] = {&from, &to};
    for (int i = 0; i < 2; i++) {
        if (!whole.LimitMap()->Translate(1, halves[i]->WOcfile, paths[i])) return false;
        paths[i] << "#" << halves[i]->WOwrev;
    }
    std::vector<StrRef> list = {StrRef(paths[0]), StrRef(paths[1])};
    int count = 2;
    StrPtr *texts = list.data();
    args.SetRevList(count, texts, e);
    if (e->Test()) return false;
    argc = count;
    argv = texts;
    return true;
}

void Syncer::DropMovedResolves(const DmSyncResult &row, Error *e) {
    std::vector<DmrResolve> &moved = syncData->MovedResolves();
    for (int i = row.movedFirst; i < row.movedEnd && !e->Test(); i++) rh->dm->DelResolve(moved[(size_t)i], e);
}

void Syncer::ReportResolves(const DmSyncResult &row) {
    std::vector<DmrResolve> &resolves = syncData->Resolves();
    for (int i = row.resolveFirst; i < row.resolveEnd; i++) {
        const DmrResolve &rs = resolves[(size_t)i];
        if (!(rs.RSstate & 0x1555)) continue;
        Error msg;
        msg.Set(MsgUserSync::MustResolve) << rs.RSffile << FmtRevRangeSpec(rs.RSsfrev, rs.RSefrev);
        rh->ReportError(&msg);
    }
}

void Syncer::Check(Error *e) {
    while (DmSyncResult *row = syncData->NextToCheck(e)) {
        if (rh->IsTerminated()) break;
        const DmrRev &rev = syncData->RevisionOf(*row);
        StrBuf local;
        Error le;
        if (!RhClientToLocal(rh, row->have.HAcfile, local, &le)) {
            rh->ReportError(&le);
            continue;
        }
        const bool add = row->action == SYNC_ADD;
        const unsigned char *digest = add ? rev.REdigest : row->haveDigest;
        const int type = add ? rev.REtype : row->haveRevType;
        const int64_t size = add ? rev.REsize : row->haveRevSize;
        // Without a known digest the file is delivered unchecked.
        if (!DmvDigest::IsSet(digest) || type == 0xffff) continue;
        rh->SetFileType(type, 0, 0);
        if ((type & 0x10000) && size >= 0) rh->SetVar("fileSize", StrNum(size));
        rh->SetVar("path", local);
        StrBuf hex;
        DmvDigest::FmtHex(digest, hex);
        rh->SetVar("digest", hex);
        const StrNum index(syncData->LastIndex());
        rh->SetVar("index", index);
        rh->SetFunc2(CheckName(index).Text());
        rh->SetVar("confirm", "server-CheckFile");
        rh->SetVar("handle", "sync");
        rh->InvokeFlowControlled("client-CheckFile");
    }
    rh->WaitFlowAcks();
    syncData->ResetCursor();
}

void Syncer::Output(DmSyncResult &row, const StrPtr &local, int &tagged, Error *e) {
    (void)e;
    const DmrRev &rev = syncData->RevisionOf(row);
    const char *name = TaggedName(row.action);
    if (rh->TaggedRows() && name) {
        bool first = tagged++ == 0;
        if (quiet && !first) return;
        if (!quiet) {
            const bool del = row.action == SYNC_DELETE;
            rh->SetVar("depotFile", del ? row.have.HAdfile : rev.REdfile);
            rh->SetVar("clientFile", local);
            rh->SetVar("rev", DmvFmtRev(del ? row.have.HArev : rev.RErev));
            rh->SetVar("action", name);
            if (rev.REsize != -1) rh->SetVar("fileSize", StrNum(rev.REsize));
        }
        if (first) {
            rh->SetVar("totalFileSize", StrNum(syncData->totalSize));
            rh->SetVar("totalFileCount", syncData->fileCount);
            rh->SetVar("change", syncData->maxChange);
        }
        rh->Invoke("client-FstatInfo");
        return;
    }
    const DmrWorking *w = syncData->OpenedRowOf(row);
    const int level = rh->apiLevel >= ClientLevels::MoveActions ? 1 : 0;
    Error msg;
    switch (row.action) {
    case SYNC_ADD:
    case SYNC_REPLACE:
    case SYNC_UPDATE:
    case SYNC_REFRESH: {
        if (quiet) return;
        const ErrorId &id = row.action == SYNC_ADD       ? MsgUserSync::Added
                            : row.action == SYNC_REPLACE ? MsgUserSync::Replacing
                            : row.action == SYNC_UPDATE  ? MsgUserSync::Updating
                                                         : MsgUserSync::Refreshing;
        msg.Set(id) << rev.REdfile << FmtRevSpec(rev.RErev) << local;
        break;
    }
    case SYNC_EXISTS_ADD:
    case SYNC_MODIFIED_DELETE:
    case SYNC_MODIFIED_REPLACE:
    case SYNC_MODIFIED_UPDATE: {
        // clang-format off
        const ErrorId &id = row.action == SYNC_EXISTS_ADD         ? MsgUserSync::CantOverwrite
                            : row.action == SYNC_MODIFIED_DELETE  ? MsgUserSync::CantDeleteModified
                            // clang-format on
                            : row.action == SYNC_MODIFIED_REPLACE ? MsgUserSync::CantReplaceModified
                                                                  : MsgUserSync::CantUpdateModified;
        if (row.action == SYNC_MODIFIED_DELETE) msg.Set(id) << row.have.HAdfile << FmtRevSpec(row.have.HArev) << local;
        else msg.Set(id) << rev.REdfile << FmtRevSpec(rev.RErev) << local;
        break;
    }
    case SYNC_SAME_ADD:
        if (quiet) return;
        msg.Set(MsgUserSync::Added) << rev.REdfile << FmtRevSpec(rev.RErev) << local;
        break;
    case SYNC_DELETE:
    case SYNC_GONE_DELETE:
        if (quiet) return;
        msg.Set(MsgUserSync::Deleted) << row.have.HAdfile << FmtRevSpec(row.have.HArev) << local;
        break;
    case SYNC_PUBLISH_SYNCED:
        if (quiet) return;
        msg.Set(MsgUserSync::PublishSynced) << row.have.HAdfile;
        break;
    case SYNC_OPENED_UNMAPPED:
    case SYNC_OPENED_REPLACED:
        if (!w) return;
        msg.Set(row.action == SYNC_OPENED_UNMAPPED ? MsgUserSync::CantDelete : MsgUserSync::CantReplace)
            << w->WOdfile << FmtRevSpec(w->WOwrev) << DmvFmtAction(w->WOaction, level);
        break;
    case SYNC_OPENED_RESOLVE:
        if (quiet || !w) return;
        msg.Set(MsgUserSync::OpenedNotChanged) << w->WOdfile << FmtRevSpec(w->WOwrev);
        break;
    case SYNC_OPENED_DELETED:
        if (quiet || !w) return;
        msg.Set(MsgUserSync::OpenedForNotChanged)
            << w->WOdfile << FmtRevSpec(w->WOwrev) << DmvFmtAction(w->WOaction, level);
        break;
    case SYNC_OPENED_LATER:
        if (quiet || !w) return;
        msg.Set(MsgUserSync::OpenedLater) << w->WOdfile << FmtRevSpec(w->WOwrev);
        break;
    case SYNC_PUBLISH_OPENED:
        if (quiet || !w) return;
        msg.Set(MsgUserSync::PublishOpened) << w->WOdfile;
        break;
    case SYNC_MOVED_MISSING:
        if (!w) return;
        msg.Set(MsgUserSync::MovedMissing) << w->WOdfile << w->WOmfile;
        break;
    case SYNC_MOVED_PARTNER:
        if (!w) return;
        msg.Set(MsgUserSync::NeedsPartner)
            << w->WOdfile << (w->WOaction == ActMoveDelete ? "to" : "from") << w->WOmfile;
        break;
    case SYNC_REOPEN_DELETED:
        if (!w) return;
        msg.Set(MsgUserSync::ReopenMissing) << w->WOdfile << DmvFmtAction(w->WOaction, level);
        break;
    case SYNC_REOPEN_NEW:
    case SYNC_REOPEN:
        if (quiet || !w) return;
        msg.Set(MsgUserSync::Replacing) << w->WOdfile << FmtRevSpec(w->WOwrev) << local;
        break;
    default: return;
    }
    rh->ReportError(&msg);
}

bool Syncer::ClearOfLinks(const DmSyncResult &row, Error *e) {
    if (!Delivers(row.action) && row.action != SYNC_DELETE) return true;
    if (!links) links = std::make_unique<DmSyncLinks>(rh->dm);
    StrBuf link;
    if (!links->Below(row.have.HAcfile, link, e)) {
        // A link counts from here on, also when its transfer is deferred
        // or queued: the rows after it must not go below it meanwhile.
        if (Delivers(row.action) && DmSyncLinks::IsLinkType(syncData->RevisionOf(row).REtype))
            links->Delivered(row.have.HAcfile, true);
        return true;
    }
    Error m;
    m.Set(MsgDmSync::BelowLink) << row.have.HAcfile << link;
    rh->ReportError(&m);
    return false;
}

void Syncer::NoteLink(const DmSyncResult &row) {
    if (!links) return;
    if (Delivers(row.action))
        links->Delivered(row.have.HAcfile, DmSyncLinks::IsLinkType(syncData->RevisionOf(row).REtype));
    else if (row.action == SYNC_DELETE) links->Delivered(row.have.HAcfile, false);
}

bool Syncer::Transfer(DmSyncResult &row, const StrPtr &local, Error *e) {
    (void)e;
    static const StrRef handle("sync");
    DmrRev rev = syncData->RevisionOf(row);
    Error te;
    rowQueued = false;
    if (Delivers(row.action)) {
        // The client already has a replacement's content.
        if (row.action == SYNC_REPLACE && !syncData->ContentDiffers(row)) return true;
        if (useParallel) {
            int flags = force ? 0x1 : 0;
            int queueRev = row.have.HArev;
            if (row.action == SYNC_REFRESH) queueRev = rev.RErev;
            else flags |= publish ? 0x2 : 0x6;
            if (sendData->Queue(rev, flags, row.haveType, row.have.HAcfile, queueRev, &te)) {
                queued++;
                rowQueued = true;
                return true;
            }
            if (rh->ReportIfError(&te)) return false;
        }
        rh->SetDeliveryLbrType(rev);
        if (rh->UseFaultFile(rev)) {
            ViaProxy(row, rev, local);
            return true;
        }
        // A deferred row is sent and acknowledged after the others.
        if (DeferIfNotCached(rev, &te)) return false;
        if (rh->ReportIfError(&te)) return false;
        rh->SendFile(force, 0, local, handle, rev, row.haveType, Rh::ACCESS_SYNC, &te);
    } else if (row.action == SYNC_DELETE) {
        rh->SendDeleteFile(force, local, handle, row.haveType, &te);
    }
    return !rh->ReportIfError(&te);
}

void Syncer::ViaProxy(DmSyncResult &row, DmrRev &rev, const StrPtr &local) {
    viaProxy = true;
    rh->SetVar("path", local);
    rh->SetPerms(rev.REtype, 0);
    rh->SetNoClobber(row.haveType, force);
    // A refresh is not acknowledged, so its fault names no callback.
    if (row.action != SYNC_REFRESH) {
        if (indexMode) {
            // The proxy's fault may be answered before this row's own
            // acknowledgement request goes out.
            row.awaitingAck = 1;
            rh->SetVar("index", syncData->LastIndex());
        } else {
            StrBuf packed;
            GetSchemas().have->Pack(&row.have, packed);
            rh->SetVar("haveRec", packed);
            rh->SetVar("action", "add");
        }
        if (!publish) rh->SetVar("confirm", "dm-TookFile");
    }
    rh->AuditFile(rev, Rh::ACCESS_SYNC, 1);
    rh->SetVar("handle", "sync");
    rh->SetFileType(rev.REtype, 0, 0);
    Error fe;
    rh->SetFaultFile(rev, &fe);
    if (Tunables::Get(TN_PROXY_DELIVER_FIX) || row.action == SYNC_REFRESH || publish)
        rh->InvokeFlowControlled("px-DeliverFile", 25);
    else rh->Invoke("px-DeliverFile");
    // A delivery is small and a compressed link sends nothing until a
    // whole piece of them is made: the proxy, which does the work of each
    // (and the client after it), would sit idle meanwhile. The first ones
    // go at once, in runs doubling up to a piece's worth, after which the
    // link's own sends keep the proxy fed.
    ++proxied;
    if (proxied <= ProxyStartRun && (proxied & (proxied - 1)) == 0) rh->FlushTransport();
    if (proxied == 1) RhHoldPoint("Q9_PROXY_DELIVER_HOLD");
}

void Syncer::SetupDeferred() {
    deferred.clear();
    ServerSettings *s = rh->settings;
    deferring = s->GetReplicaFlags() && s->HasService(SvcBoundClients) && s->GetLbrReplicationMode() == 4;
}

bool Syncer::DeferIfNotCached(const DmrRev &rev, Error *e) {
    if (!deferring) return false;
    std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(rev, Rh::KEYWORDS_FULL, Rh::ACCESS_DIGEST, e));
    if (!lbr || e->Test()) return false;
    StrBuf digest;
    if (DmvDigest::IsSet(rev.REdigest)) DmvDigest::FmtHex(rev.REdigest, digest);
    if (rh->OpenLbrOrFetch(lbr.get(), 0, 0, digest.IsEmpty() ? nullptr : &digest, rev.REtype & 0x30, e)) {
        Error ce;
        lbr->Close(&ce);
        return false;
    }
    if (e->Test()) return false;
    if (Tunables::Get(DT_RPL) >= 3)
        DebugPrintf("%s%s not in local cache. Queued for delivery\n", rev.REdfile.Text(), FmtRevSpec(rev.RErev).Text());
    deferred.push_back(syncData->LastIndex());
    return true;
}

void Syncer::DeliverDeferred(Error *e) {
    static const StrRef handle("sync");
    for (int index : deferred) {
        if (e->Test() || rh->IsTerminated()) break;
        DmSyncResult *row = syncData->At(index, e);
        if (!row) break;
        DmrRev rev = syncData->RevisionOf(*row);
        StrBuf local;
        Error le;
        if (!RhClientToLocal(rh, row->have.HAcfile, local, &le)) {
            rh->ReportError(&le);
            continue;
        }
        if (Tunables::Get(DT_RPL) >= 3) DebugPrintf("Performing deferred send of %s\n", row->have.HAcfile.Text());
        rh->SetDeliveryLbrType(rev);
        Error se;
        rh->SendFile(force, 0, local, handle, rev, row->haveType, Rh::ACCESS_SYNC, &se);
        if (rh->ReportIfError(&se)) continue;
        if (publish) continue;
        StrBuf packed;
        GetSchemas().have->Pack(&row->have, packed);
        SetTookFunc2(rh, packed, "add");
        rh->SetVar("haveRec", packed);
        rh->SetVar("action", "add");
        rh->SetVar("confirm", "dm-TookFile");
        rh->SetVar("handle", "sync");
        rh->InvokeFlowControlled("client-Ack", 25);
    }
    deferred.clear();
}

void Syncer::Acknowledge(DmSyncResult &row, Error *e) {
    const char *action = nullptr;
    switch (row.action) {
    case SYNC_ADD:
    case SYNC_UPDATE:
    case SYNC_SAME_ADD: action = "add"; break;
    case SYNC_REPLACE:
        // Same content and quiet: the have row is recorded here.
        if (!syncData->ContentDiffers(row) && quiet) {
            RhAddSyncBatch(rh, ActAdd, row.have, e);
            return;
        }
        action = "add";
        break;
    case SYNC_DELETE:
    case SYNC_GONE_DELETE: action = "delete"; break;
    case SYNC_OPENED_RESOLVE:
    case SYNC_OPENED_DELETED:
    case SYNC_OPENED_LATER: {
        // The opened file's content stays; its have revision moves and
        // the revisions it skipped are scheduled for resolve.
        DmrWorking *w = syncData->OpenedRowOf(row);
        const DmrRev &rev = syncData->RevisionOf(row);
        if (!w) return;
        if (w->WOaction != ActMoveAdd) {
            rh->dm->UpdateHave(rev.REaction, row.have, rh->peekLocks, e);
            if (e->Test()) return;
        }
        std::vector<DmrResolve> &resolves = syncData->Resolves();
        for (int i = row.resolveFirst; i < row.resolveEnd; i++) {
            rh->dm->PutResolve(resolves[(size_t)i], rh->peekLocks, e);
            if (e->Test()) return;
        }
        ReportResolves(row);
        rh->dm->PutWorking(*w, rh->peekLocks, 0, e);
        return;
    }
    case SYNC_REOPEN: {
        // The opened file moves to the depot path the view now maps. The
        // working row goes first: when the move is refused (the path is
        // opened as another file here) the file's rows stay as they were.
        DmrWorking *w = syncData->OpenedRowOf(row);
        const DmrRev &rev = syncData->RevisionOf(row);
        if (!w) return;
        rh->dm->PutWorking(*w, rh->peekLocks, 1, e, 1);
        if (e->Test()) return;
        if (w->WOaction != ActMoveAdd) {
            rh->dm->UpdateHave(rev.REaction, row.have, rh->peekLocks, e);
            if (e->Test()) return;
        }
        DropMovedResolves(row, e);
        if (e->Test()) return;
        std::vector<DmrResolve> &resolves = syncData->Resolves();
        for (int i = row.resolveFirst; i < row.resolveEnd; i++) {
            rh->dm->PutResolve(resolves[(size_t)i], rh->peekLocks, e);
            if (e->Test()) return;
        }
        ReportResolves(row);
        return;
    }
    case SYNC_REOPEN_NEW: {
        DmrWorking *w = syncData->OpenedRowOf(row);
        if (!w) return;
        Error we;
        DropMovedResolves(row, &we);
        // Without a revision at the new path the have row goes.
        if (!we.Test() && row.have.HArev > 0)
            rh->dm->UpdateHave(syncData->RevisionOf(row).REaction, row.have, rh->peekLocks, &we);
        std::vector<DmrResolve> &resolves = syncData->Resolves();
        for (int i = row.resolveFirst; i < row.resolveEnd && !we.Test(); i++)
            rh->dm->PutResolve(resolves[(size_t)i], rh->peekLocks, &we);
        // The working row is written even when the writes before failed.
        rh->dm->PutWorking(*w, rh->peekLocks, 1, e, 1);
        if (!e->Test() && we.Test()) *e = we;
        return;
    }
    default: return;
    }
    if (previewOrFlush && quiet) {
        RhAddSyncBatch(rh, action[0] == 'd' ? ActDelete : ActAdd, row.have, e);
        return;
    }
    // A queued file is acknowledged on the connection that delivers it.
    if (rowQueued) return;
    if (indexMode) {
        if (!viaProxy) row.awaitingAck = 1;
        rh->SetVar("index", syncData->LastIndex());
    } else {
        StrBuf packed;
        GetSchemas().have->Pack(&row.have, packed);
        SetTookFunc2(rh, packed, action);
        rh->SetVar("haveRec", packed);
        rh->SetVar("action", action);
    }
    rh->SetVar("confirm", "dm-TookFile");
    rh->SetVar("handle", "sync");
    rh->InvokeFlowControlled("client-Ack", 25);
}
