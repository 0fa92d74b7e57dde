// "dm-FaultFile": a caching proxy could not serve a delivered revision
// from its cache and asks the server for it. The proxy echoes what the
// server sent with the delivery; the token binds those variables, and the
// file sent is the server's own revision row, read again, of a file the
// caller may read.
#include "db/dbschema.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "server/delivery/rhcontent.h"
#include "server/delivery/rhdeliver.h"
#include "server/files/msgusersync.h"
#include "server/files/userrevert.h"
#include "server/frame/rh.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/graph/usergraphsync.h"
#include "server/integ/userresolve.h"

namespace {

// The revision the delivery named, as the server holds it now.
bool OwnRevision(Rh *rh, const StrPtr &revRec, DmrRev &own, bool toFile, Error *e) {
    const DbSchema *layout = DbSchema::FindVersion(GetSchemas().rev, rh->revLayout);
    if (!layout) layout = GetSchemas().rev;
    DmrRev sent;
    if (!layout->ImportFields(&sent, revRec, e) || e->Test()) {
        if (!e->Test()) e->Set(MsgUserSync::FaultBadRevision) << revRec;
        return false;
    }
    own.REdfile.Set(sent.REdfile);
    own.RErev = sent.RErev;
    if (!rh->dm->GetRev(own, e) || e->Test()) {
        if (!e->Test()) e->Set(MsgUserSync::FaultNoRevision) << sent.REdfile << FmtRevSpec(sent.RErev);
        return false;
    }
    // The read right only, from the protections the command loaded: the
    // client's view and the other maps of a file argument are no part of
    // it, and a sync's every fault would build them again.
    if (!RhCallerMayRead(rh, own.REdfile, e)) {
        if (!e->Test()) e->Set(MsgUserSync::FaultNoPermission) << own.REdfile;
        return false;
    }
    // The same delivery form as the one the server chose for this peer; a
    // print's output is the revision's text, never its compressed form.
    if (toFile) rh->SetDeliveryLbrType(own);
    return true;
}

// The acknowledgement's token, made as the command that sent the delivery
// would have made it.
void AckToken(Rh *rh, const StrPtr &confirm) {
    if (confirm == "dm-ResolvedFile") {
        // A resolve's token covers the row (the index the fault's token
        // bound) and the step.
        StrPtr *index = rh->GetVar("index");
        StrPtr *step = rh->GetVar("confirm2");
        if (index && step) RhSetResolveFunc2(rh, index->Atoi(), RhResolveStepOf(*step), nullptr);
        else rh->SetFunc2("dm-Transfer");
        return;
    }
    if (rh->GetVar("index")) return;
    if (confirm == "dm-TookFile") {
        StrPtr *haveRec = rh->GetVar("haveRec");
        StrPtr *action = rh->GetVar("action");
        if (haveRec && action) Syncer::SetTookFunc2(rh, *haveRec, action->Text());
        return;
    }
    if (confirm == "dm-ReleaseFile") {
        if (StrPtr *workRec = rh->GetVar("workRec"))
            RhSetReleaseFunc2(rh, *workRec, rh->GetVar("workRec2"), rh->GetVar("haveRec"));
        return;
    }
    // An integrated file's rows are bound as the integrate command binds
    // them (the fault's own token covered what the proxy echoed).
    if (confirm == "dm-IntegFile") {
        StrPtr *workRec = rh->GetVar("workRec");
        StrPtr *integRec = rh->GetVar("integRec");
        if (workRec && integRec) RhSetIntegFunc2(rh, *workRec, *integRec, rh->GetVar("integRec2"));
        return;
    }
    rh->SetFunc2(StrBuf(confirm).Text());
}

// A fault's file goes out whole, without waiting for acknowledgements:
// a wait dispatches what the proxy sent meanwhile, and its next fault
// would start its file in the middle of this one's messages, both under
// the handle "fault".
class WholeFile {
public:
    explicit WholeFile(Rh *r) : rh(r), was(r->SetDataTransfer(true)) {}
    ~WholeFile() { rh->SetDataTransfer(was); }

private:
    Rh *rh;
    bool was;
};

// Faults of this thread's connection waiting for the window at their
// acknowledgement (0 or 1).
thread_local int faultAckWaits = 0;

}   // namespace

void dmFaultFile(Rh *rh, Error *e) {
    rh->CheckFunc2(RhFaultName([rh](const char *name) { return rh->GetVar(name); }).Text(), e);
    if (e->Test()) return;
    // Graph hand-over: a graph delivery's fault names its graph row.
    if (StrPtr *revGRec = rh->GetVar("revGRec")) {
        WholeFile whole(rh);
        return GraphFaultFile(rh, *revGRec, e);
    }
    StrPtr *revRec = rh->GetVar("revRec", e);
    if (e->Test()) return;
    // A print's delivery goes to the client's output, not to a file.
    const bool output = rh->GetVar("output") != nullptr;
    StrPtr *path = output ? rh->GetVar("path") : rh->GetVar("path", e);
    if (e->Test() || !rh->caller) return;
    const StrBuf local(path ? StrRef(*path) : StrRef(""));

    DmrRev own;
    if (!OwnRevision(rh, *revRec, own, !output, e)) return;

    if (rh->GetVar("noclobber")) rh->SetVar("noclobber");
    if (StrPtr *v = rh->GetVar("output")) rh->SetVar("output", *v);
    if (rh->GetVar("trans")) rh->SetVar("trans");
    rh->SetVar("lbrFile", own.REafile);
    rh->SetVar("lbrRev", own.REarev);
    rh->SetVar("lbrType", own.REatype);
    rh->SetVar("revtime", own.REmodtime);
    if (const DmrDepot *d = rh->services->FindArchiveDepot(own)) rh->SetVar("depotName", d->DPname);
    StrPtr *xfer = rh->GetVar("3rd-xfer");
    const StrBuf xferFunc(xfer ? *xfer : StrRef());
    Error de;
    {
        WholeFile whole(rh);
        rh->SendFile(1, 0, local, StrRef("fault"), own, own.REtype, Rh::ACCESS_DELIVER, &de, nullptr,
                     xfer ? xferFunc.Text() : nullptr);
    }
    if (rh->ReportIfError(&de)) return;

    StrPtr *confirm = rh->GetVar("confirm");
    if (!confirm) return;
    const StrBuf callback(*confirm);
    rh->CopyVars();
    AckToken(rh, callback);
    // The acknowledgement follows the file, which went under this handle.
    rh->SetVar("handle", "fault");
    // The wait for the window dispatches what the proxy sent meanwhile, its
    // next faults among them: a fault answered inside another's wait only
    // counts its acknowledgement, and the outer wait goes on reading. Each
    // waiting in turn would nest every fault of a sync in the one before,
    // thousands deep, past the end of the stack.
    if (faultAckWaits > 0) {
        WholeFile counted(rh);
        rh->InvokeFlowControlled("client-Ack");
        return;
    }
    ++faultAckWaits;
    rh->InvokeFlowControlled("client-Ack");
    --faultAckWaits;
}
