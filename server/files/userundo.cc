// The undo command ("user-undo") and its confirmation ("server-UndoFile"):
// the plan is made once, each planned file is delivered and confirmed by
// the client, and the confirmation writes the file's opened rows.
#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm16.h"
#include "dmc/files/dmundo.h"
#include "dmc/files/msgdmundo.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "server/files/msgusermove.h"
#include "server/files/msguseropen.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

// Plans an undo, sends each planned file to the client and lets the client's confirmation complete
// it. userUndo builds one DmUndoData and installs it as "undodata"; serverUndoFile finds it there
// again through the index that went out with the file. The plan therefore has to outlive the last
// acknowledgement, which is why userUndo waits before it frees it. A plan with a refused file is
// reported and dropped before anything is sent, and a preview stops after the report.
const StrRef undoHandle("undo");

// The tagged form of one planned file.
void PutTagged(Rh *rh, DmUndoData &data, const DmpUndo &row) {
    // For a move pair the row shown is the partner's, the name that gets the restored content.
    const DmrWorking &w = DmUndoData::MovePair(row) ? row.partner : row.opened;
    rh->SetVar("depotFile", w.WOdfile);
    rh->SetVar("clientFile", w.WOcfile);
    rh->SetVar("workRev", DmvFmtRev(w.WOwrev));
    rh->SetVar("action", DmvFmtAction(w.WOaction, 1));
    rh->SetVar("type", DmvFileType::Fmt(w.WOtype));
    for (int i = 0; const DmrResolve *r = data.Integ(row, i); i++) {
        StrBuf n;
        // One buffer serves every name, so a returned reference holds only until the next call:
        // use it at once, as below. For i = 0 the names are how0, file0, srev0 and erev0.
        auto var = [&](const char *name) -> const StrPtr & {
            n.Clear();
            n << name << i;
            return n;
        };
        rh->SetVar(var("how"), DmvFmtIntegHow(r->RShow, 2));
        rh->SetVar(var("file"), r->RSffile);
        rh->SetVar(var("srev"), FmtRevSpec(r->RSsfrev));
        rh->SetVar(var("erev"), FmtRevSpec(r->RSefrev));
    }
    rh->Invoke("client-FstatInfo");
}

// Delivers the restore revision to path, or deletes the file there for a
// deleted opened action. False when it failed (reported).
bool Deliver(Rh *rh, DmpUndo &row, const DmrWorking &w, const StrPtr &path, int index) {
    // The error is local and reported here, so a file that fails is skipped by the caller and does
    // not end the whole undo.
    Error e;
    if (DmActionDeletes(w.WOaction)) {
        rh->SendDeleteFile(0, path, undoHandle, w.WOctype, &e);
        return !rh->ReportIfError(&e);
    }
    // A copy, so the calls below work on it and not on the plan's own row.
    DmrRev rev = row.restore;
    rh->SetDeliveryLbrType(rev);
    if (rh->UseFaultFile(rev)) {
        rh->AuditFile(rev, Rh::ACCESS_SYNC, 1);
        rh->SetVar("path", path);
        rh->SetNoClobber(w.WOctype, 0);
        rh->SetPerms(rev.REtype, 0);
        rh->SetFileType(rev.REtype, 0, 0);
        rh->SetVar("handle", undoHandle);
        // The index and the confirm name travel with this request; they must be set before it is
        // invoked. The SendFile route below does without them and relies on the client-Ack that
        // userUndo sends.
        rh->SetVar("index", StrNum(index));
        rh->SetVar("confirm", "server-UndoFile");
        rh->SetFaultFile(rev, &e);
        if (rh->ReportIfError(&e)) return false;
        if (Tunables::Get(TN_PROXY_DELIVER_FIX)) rh->InvokeFlowControlled("px-DeliverFile");
        else rh->Invoke("px-DeliverFile");
        return true;
    }
    rh->SendFile(0, 0, path, undoHandle, rev, w.WOctype, Rh::ACCESS_SYNC, &e);
    return !rh->ReportIfError(&e);
}

}   // namespace

void userUndo(Rh *rh, Error *e) {
    rh->LoadLanguage();
    if (!Tunables::Get(TN_RUN_MOVE_ALLOW)) {
        e->Set(MsgDmUndo::Disabled) << "undo";
        return;
    }
    RhArgs argList(rh);
    static const int codes[] = {'c', 'n'};
    argList.Parse(codes, "c:n", Options::ONE, MsgDmUndo::Usage, e);
    if (e->Test()) return;
    const bool preview = argList.opts['n'] != nullptr;
    int change = 0;
    if (const StrPtr *c = argList.opts['c']) {
        DmvParseChange(change, *c, e);
        if (e->Test()) return;
    }
    if (rh->settings && rh->settings->GetReplicaFlags()) {
        rh->InitCaller(e, 1);
        if (e->Test()) return;
    }
    // A preview changes nothing, so it asks for metadata reads alone.
    if (rh->CheckService(preview ? SVCF_META_READ : (SVCF_META_RW | SVCF_ARCHIVE_READ | SVCF_OWN_WORKSPACE), e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;

    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_OPEN, e);
    if (e->Test()) return;
    DmCaller *caller = rh->caller;
    if (caller->client.DOoptions & DmCaller::CLIENT_GRAPH) {
        e->Set(MsgUserMove::NotSupported);
        return;
    }
    // Refuses when bit 0x10000 is set and bit 0x100000 is not: 0x10000 is refused, while 0x110000
    // and 0 pass.
    if ((caller->client.DOoptions & 0x110000) == 0x10000) {
        e->Set(MsgUserOpen::ReadonlyClient);
        return;
    }
    if (!preview && rh->services) {
        rh->services->CheckDiskSpace(DmServices::FS_ROOT | DmServices::FS_JOURNAL, 0, e);
        if (e->Test()) return;
    }
    const StrPtr &client = caller->ClientName();
    if (rh->locks) {
        rh->locks->Lock(StrRef("clients"), client, 1, e);
        if (e->Test()) return;
    }
    if (argList.opts['c']) {
        // The ownership check comes first, so that a change the user may not use is never logged.
        rh->dm->CheckChangeOwner(change, client, caller->user.USuser, e);
        if (e->Test()) return;
        rh->dm->LogChange(change);
    }
    args.SetArg(&argList.argv[0], 9, e);
    if (e->Test()) return;
    auto data = std::make_unique<DmUndoData>(&args, change, rh->locks, e);
    if (e->Test()) return;
    // The handle table gets the bare pointer while data keeps ownership; the name must match the
    // one serverUndoFile looks up.
    rh->Handles().Install("undodata", data.get(), e);
    if (e->Test()) return;

    // One refused file stops the whole undo. Each row flagged above UNDO_NOOP reports its own
    // reason, and e stays clear because the reasons have already been reported.
    if (data->refused) {
        for (int i = 0; i < data->Count(); i++) {
            if (data->Row(i).flags <= UNDO_NOOP) continue;
            Error why;
            data->ReportProblem(data->Row(i), &why);
            rh->ReportError(&why);
        }
        data.reset();
        rh->Release(e);
        return;
    }
    {
        Error why;
        // This does not end the command; control goes on to the loop, which does nothing if
        // NextFile returns null at once.
        data->CheckNothingToDo(argList.argv[0], &why);
        rh->ReportError(&why);
    }
    const bool tagged = rh->TaggedRows();
    int index = 0;
    // NextFile also sets index, the number that marks the row as sent and that the client returns
    // in its confirmation.
    while (DmpUndo *row = data->NextFile(&index)) {
        if (rh->IsTerminated()) break;
        if (tagged) {
            PutTagged(rh, *data, *row);
        } else {
            Error line;
            data->ReportOpened(*row, &line);
            rh->ReportError(&line);
            for (int i = 0; const DmrResolve *r = data->Integ(*row, i); i++) {
                Error how;
                data->ReportInteg(*r, &how);
                rh->ReportError(&how);
            }
        }
        if (preview) continue;
        StrBuf path;
        Error le;
        // A file skipped here or below is neither marked as sent nor acknowledged, so no
        // confirmation is asked for it.
        if (!RhClientToLocal(rh, row->opened.WOcfile, path, &le)) {
            rh->ReportError(&le);
            continue;
        }
        if (DmUndoData::MovePair(*row)) {
            // The current name goes; the old name gets the restored content.
            if (row->flags & UNDO_SYNC) {
                rh->SendDeleteFile(0, path, undoHandle, row->opened.WOctype, &le);
                if (rh->ReportIfError(&le)) continue;
            }
            StrBuf to;
            if (!RhClientToLocal(rh, row->partner.WOcfile, to, &le)) {
                rh->ReportError(&le);
                continue;
            }
            if ((row->flags & UNDO_SYNC2) && !Deliver(rh, *row, row->partner, to, index)) continue;
        } else if ((row->flags & UNDO_SYNC) && !Deliver(rh, *row, row->opened, path, index)) {
            continue;
        }
        // Marked before the request goes out, so the row is ready when its confirmation arrives.
        // The acknowledgement is sent even if no file had to be transferred, because the
        // confirmation is what leads to ServerUndoFile.
        data->MarkSent(index);
        rh->SetVar("index", StrNum(index));
        rh->SetVar("confirm", "server-UndoFile");
        rh->SetVar("handle", undoHandle);
        rh->InvokeFlowControlled("client-Ack");
    }
    // Confirmations still need the plan, so it is freed only when none is outstanding or the
    // connection is gone. Leaving the loop early on termination also passes through here.
    do rh->WaitFlowAcks();
    while (rh->GetUnacknowledged() > 0 && rh->IsConnected() && !rh->Dropped());
    data.reset();
    rh->Release(e);
}

void serverUndoFile(Rh *rh, Error *e) {
    StrPtr *index = rh->GetVar("index", e);
    if (e->Test()) return;
    // The cast yields null if the handle is of another type, which is reported as an internal
    // error below.
    auto *data = dynamic_cast<DmUndoData *>(rh->Handles().Get("undodata", e));
    if (e->Test()) return;
    if (!data) {
        e->Set(MsgDm16::Internal) << "Invalid index parameter in undo!";
        return;
    }
    int n = -1;
    const char *p = index->Text();
    // Only one to nine digits are converted, which keeps atoi within int: "12" gives 12, while "",
    // "-1" and "1234567890" leave n at -1.
    if (*p && strspn(p, "0123456789") == (size_t)index->Length() && index->Length() < 10) n = atoi(p);
    data->ServerUndoFile(n, e);
}
