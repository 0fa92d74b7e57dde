// "transmit": the worker command of parallel file transfer. A sync, submit
// or shelve queued its files in db.sendq under a task id and asked the
// client to open extra connections; on each the client runs this command
// with that task id. It takes batches of the task's rows and moves each
// file: to the client, or with -r from the client into the archives. The
// acknowledgements come back through the callbacks the serial commands
// use and are recorded in batches at the end.
#include <cstring>
#include <memory>

#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/graph/dmsyncgraph.h"
#include "dmc/submit/dmparallel.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "server/delivery/rhcontent.h"
#include "server/delivery/rhdeliver.h"
#include "server/files/msgusersync.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "server/graph/usergraphsync.h"
#include "server/submit/usersubmit.h"
#include "server/submit/usersubmitmsg.h"
#include "support/debug.h"
#include "support/handlers.h"
#include "support/protolevels.h"
#include "support/tunables.h"
#include "sys/process.h"

namespace {

// Bits of a queued row's flag word.
constexpr int XfForce = 0x1, XfHaveRec = 0x2, XfAck = 0x4, XfRevertUnchanged = 0x8, XfReopen = 0x10,
              XfServerDigest = 0x20, XfPendingDigest = 0x40, XfPerms = 0x80, XfGraph = 0x100;

void AckDelivery(Rh *rh, const DmParallelSendItem &item) {
    if (!(item.flags & XfAck)) return;
    if (item.flags & XfHaveRec) {
        StrBuf packed;
        GetSchemas().have->Pack(&item.have, packed);
        Syncer::SetTookFunc2(rh, packed, "add");
        rh->SetVar("haveRec", packed);
    }
    rh->SetVar("action", "add");
    rh->SetVar("confirm", "dm-TookFile");
    rh->SetVar("handle", item.handle);
    rh->InvokeFlowControlled("client-Ack", 25);
}

// One queued file to the client. The caller must still be allowed to read
// the revision: the rows were queued for this user, but its protections
// may have changed since.
void TransmitToClient(Rh *rh, DmFileArgs &args, DmParallelSendItem &item, const StrPtr &local, Error *e) {
    if (Tunables::Get(DT_DMC) >= 3)
        DebugPrintf(DT_DMC, "Transmit %s to %s (%s)\n", item.have.HAcfile.Text(), item.rev.REdfile.Text(),
                    local.Text());
    if (item.flags & XfGraph) {
        // A graph object of the graph sync: the row as that sync would
        // deliver it, read from the caller's own repositories.
        DmSyncGraphRow row;
        row.cfile.Set(item.have.HAcfile);
        row.dfile.Set(item.rev.REdfile);
        row.afile.Set(item.rev.REafile);
        row.type = item.clientType;
        row.slot = item.repoSlot;
        memcpy(row.bsha, item.graphId, sizeof row.bsha);
        row.action = (item.flags & XfHaveRec) ? GSYNC_ADD : GSYNC_REFRESH;
        row.rev.REdfile.Set(row.dfile);
        row.rev.RErev = item.rev.RErev;
        row.rev.REafile.Set(row.afile);
        row.rev.RErslot = row.slot;
        if (!args.ClientRepos() || row.slot < 0 || row.slot >= args.ClientRepos()->Count()) {
            e->Set(MsgUserSync::FaultNoPermission) << row.dfile;
            return;
        }
        if (GraphGoesViaProxy(rh, args, row)) {
            if (Tunables::Get(DT_DMC) >= 3)
                DebugPrintf(DT_DMC, "Proxy graph delivery of  %s to %s (%s)\n", row.cfile.Text(), row.dfile.Text(),
                            local.Text());
            GraphDeliverViaProxy(rh, args, row, local, item.flags & XfForce);
        } else if (!SendGraphFile(rh, args, row, local, item.flags & XfForce, nullptr, e)) {
            return;
        }
        AckDelivery(rh, item);
        return;
    }
    if (ViewMap *access = args.AccessMap(); access && !access->Check(0, item.rev.REdfile)) {
        e->Set(MsgUserSync::FaultNoPermission) << item.rev.REdfile;
        return;
    }
    DmrRev &rev = item.rev;
    rh->SetDeliveryLbrType(rev);
    if (rh->UseFaultFile(rev)) {
        if (Tunables::Get(DT_DMC) >= 3)
            DebugPrintf(DT_DMC, "Proxy delivery of  %s to %s (%s)\n", item.have.HAcfile.Text(), rev.REdfile.Text(),
                        local.Text());
        rh->SetVar("path", local);
        rh->SetPerms(rev.REtype, 0);
        rh->SetNoClobber(item.clientType, item.flags & XfForce);
        if (item.flags & XfHaveRec) {
            StrBuf packed;
            GetSchemas().have->Pack(&item.have, packed);
            rh->SetVar("haveRec", packed);
            if (item.flags & XfAck) rh->SetVar("confirm", "dm-TookFile");
            rh->SetVar("action", "add");
        }
        rh->AuditFile(rev, Rh::ACCESS_SYNC, 1);
        rh->SetVar("handle", item.handle);
        rh->SetFileType(rev.REtype, 0, 0);
        Error fe;
        rh->SetFaultFile(rev, &fe);
        if (!Tunables::Get(TN_PROXY_DELIVER_FIX) && (item.flags & XfAck)) rh->Invoke("px-DeliverFile");
        else rh->InvokeFlowControlled("px-DeliverFile", 25);
        return;
    }
    rh->SendFile(item.flags & XfForce, 0, local, item.handle, rev, item.clientType, Rh::ACCESS_SYNC, e);
    if (e->Test()) return;
    AckDelivery(rh, item);
}

// Asks the client for one queued file of a submit or shelve; its
// callbacks are those of a submit that transfers its own files.
void TransmitFromClient(Rh *rh, const DmParallelSendItem &item, const StrPtr &local) {
    if (Tunables::Get(DT_DMC) >= 3)
        DebugPrintf(DT_DMC, "Pid %d transmit %s to %s (%s)\n", Process::GetPid(), item.have.HAcfile.Text(),
                    item.rev.REdfile.Text(), local.Text());
    if ((item.flags & XfPendingDigest) && DmvDigest::IsSet(item.secondDigest)) {
        StrBuf hex;
        DmvDigest::FmtHex(item.secondDigest, hex);
        rh->SetVar("pendingDigest", hex);
    }
    if ((item.flags & XfServerDigest) && DmvDigest::IsSet(item.rev.REdigest)) {
        StrBuf hex;
        DmvDigest::FmtHex(item.rev.REdigest, hex);
        rh->SetVar("serverDigest", hex);
    }
    if (item.flags & XfRevertUnchanged) rh->SetVar("revertUnchanged");
    if (item.flags & XfReopen) rh->SetVar("reopen");
    if (item.flags & XfPerms) rh->SetPerms(item.work.WOtype, 0);
    rh->SetVar("type", DmvFileType::Fmt(item.work.WOtype));
    RhSubmitNameArchive(rh, item.rev);
    StrBuf depotRec, workRec;
    GetSchemas().rev->Pack(&item.rev, depotRec);
    GetSchemas().working->Pack(&item.work, workRec);
    rh->SetVar("depotRec", depotRec);
    // A shelve's files keep the shelve's callbacks and token.
    const bool shelve = item.handle == "shelve";
    if (shelve) {
        StrBuf bound;
        RhShelveTransferBinding(depotRec, item.handle, StrRef(""), bound);
        rh->SetFunc2("dm-Transfer", 0, nullptr, &bound);
        rh->SetVar("shelved", "");
    } else {
        rh->SetFunc2("dm-Transfer", 0, nullptr, &depotRec);
    }
    rh->SetVar("path", local);
    rh->SetVar("handle", item.handle);
    rh->SetVar("workRec", workRec);
    rh->SetVar("open", shelve ? "dm-ShelveOpen" : "dm-LbrOpen");
    rh->SetVar("write", "lbr-WriteFile");
    rh->SetVar("confirm", "dm-SubmitFile");
    rh->SetVar("decline", "lbr-ForsakeFile");
    rh->SetCharset(item.work);
    rh->InvokeWithReply("client-SendFile");
    if (rh->clientLevel < ClientLevels::ClientChmodsSubmit && !(item.flags & XfReopen)) {
        rh->SetVar("path", local);
        rh->SetFileType(item.work.WOtype, 0, 0);
        rh->SetPerms(item.work.WOtype, 0);
        rh->SetCharset(item.work);
        rh->Invoke("client-ChmodFile");
    }
}

}   // namespace

void userTransmit(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.Parse("b:prs:t:", Options::NONE, MsgUserSubmit::TransmitUsage, e);
    if (e->Test()) return;
    const Options &o = argList.opts;
    const bool fromClient = o['r'] != nullptr;
    ServerSettings *s = rh->settings;
    SvcFlags flags = SVCF_ARCHIVE_READ;
    if (s->HasService(ServerSettings::SVC_LOCAL_OPENS)) flags |= SVCF_OWN_WORKSPACE;
    else if (s->HasService(SvcBoundClients)) flags |= SVCF_BOUND_MAY_RUN;
    if (!o['p']) flags |= SVCF_META_RW;
    if (rh->CheckService(flags, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    if (!rh->caller || !rh->dm) {
        e->Set(MsgServer::IllegalUsage);
        return;
    }
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;

    StrBuf handle;
    while (!e->Test() && !rh->IsTerminated()) {
        DmParallelSendData batch(rh->dm, fromClient);
        // Only the rows the caller's own user and client queued.
        batch.SetOwner(rh->caller->user.USuser, rh->caller->ClientName());
        if (!batch.GetBatch(o['t'], o['b'], o['s'], e)) break;
        DmParallelSendItem item;
        while (!e->Test() && batch.Fetch(item, e)) {
            if (handle.IsEmpty()) handle.Set(item.handle);
            StrBuf local;
            Error le;
            if (!RhClientToLocal(rh, item.have.HAcfile, local, &le)) {
                rh->ReportError(&le);
                continue;
            }
            if (fromClient) {
                TransmitFromClient(rh, item, local);
            } else {
                Error te;
                TransmitToClient(rh, args, item, local, &te);
                rh->ReportIfError(&te);
            }
        }
        if (fromClient) rh->WaitFlowAcks();
    }
    if (fromClient) {
        RhSubmitBatchFlush(rh, e);
        if (!e->Test() && !handle.IsEmpty() && rh->Handles().AnyErrors(handle)) e->Set(MsgUserSubmit::NotTransferred);
    } else {
        rh->WaitFlowAcks();
        RhFlushSyncBatch(rh, 2, e);
    }
    if (e->Test()) return;
    rh->Release(e);
}
