// reconcile in a graph-type workspace: each file the workspace has from
// its commit and has not opened goes to the client with its blob id
// ("client-CheckFile" with "digest" and "digestType"); the client's answer
// ("server-ReconcileFileGraph") opens a changed file for edit and a
// missing one for delete. The token binds the packed depot and opened
// rows sent, so the client can only open what was offered.
#include <string>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/graph/dmopengraph.h"
#include "dmc/graph/dmreconcilegraph.h"
#include "lbr/gitgraph.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "server/files/userrevert.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serverlocks.h"
#include "server/graph/usergraphopen.h"
#include "support/protolevels.h"

namespace {

// Bits of the "do" variable, which goes to the client as decimal text and comes back with its
// answer. For example, -e with -n gives 4 | 8, sent as "12".
enum { DoAdd = 1, DoDelete = 2, DoEdit = 4, DoPreview = 8 };

// Both handlers build the token here, so the order of the three parts and the bound name stay the
// same on each side. Since the option bits are a part, an answer that returns "4" where "12" was
// sent no longer matches.
StrBuf ReconcileToken(const StrPtr &depotRec, const StrPtr &workRec, const StrPtr &what) {
    const StrPtr *parts[] = {&depotRec, &workRec, &what};
    return RhBoundName("server-ReconcileFile", parts, 3);
}

}   // namespace

void usergraphreconcile(Rh *rh, Error *e) {
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    RhArgs argList(rh);
    argList.Parse("aden", Options::ANY, MsgUserGraphOpen::ReconcileUsage, e);
    if (e->Test()) return;
    if (rh->clientLevel < ClientLevels::GraphCommands || !rh->graphEnabled) {
        e->Set(MsgUserGraphOpen::NoDiffSupport);
        return;
    }
    if (*func != "user-reconcile" && *func != "user-rec") {
        RefuseInGraphWorkspace(*func, e);
        return;
    }
    int what = 0;
    if (argList.opts['a']) what |= DoAdd;
    if (argList.opts['e']) what |= DoEdit;
    if (argList.opts['d']) what |= DoDelete;
    // This default must come before the preview bit is added: -n alone then gives 7 | 8 = 15,
    // where the other order would leave 8 and select no action.
    if (!what) what = DoAdd | DoEdit | DoDelete;
    if (argList.opts['n']) what |= DoPreview;
    const StrNum whatText(what);

    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_OPEN, e);
    if (e->Test()) return;
    const StrRef whole("");
    // With no arguments the loop still runs once, passing a null argument to SetArg; the empty
    // string only stands in for it in ReportNoRows.
    const int n = argList.argc ? argList.argc : 1;
    for (int i = 0; i < n && !rh->IsTerminated(); i++) {
        const StrPtr &arg = argList.argc ? argList.argv[i] : (const StrPtr &)whole;
        Error ae;
        fileArgs.SetArg(argList.argc ? &arg : nullptr, 10, &ae);
        // A bad argument is reported and skipped, so the ones after it still run; an error in e
        // ends the command.
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        DmReconcileGraphData data(fileArgs, e);
        if (e->Test()) return;
        while (!rh->IsTerminated()) {
            const DmpReconcileGraph *row = data.Next();
            if (!row) break;
            StrBuf local;
            Error le;
            if (!RhClientToLocal(rh, row->work.WOcfile, local, &le)) {
                rh->ReportError(&le);
                continue;
            }
            StrBuf depotRec, workRec;
            GraphRevLayout().Pack(&row->rev, depotRec);
            GetSchemas().workingG->Pack(&row->work, workRec);
            // "do", "depotRec" and "workRec" must go out exactly as they went into the token,
            // because the callback rebuilds it from the returned text.
            rh->SetVar("do", whatText);
            rh->SetVar("depotRec", depotRec);
            rh->SetFunc2(ReconcileToken(depotRec, workRec, whatText).Text(), 0, nullptr, &depotRec);
            rh->SetVar("digest", DmGraphHex(row->rev.REbsha));
            rh->SetVar("digestType", GitKindOfFileType(row->rev.REtype));
            rh->SetVar("path", local);
            rh->SetFileType(row->work.WOtype, 0, 0);
            rh->SetVar("workRec", workRec);
            rh->SetVar("confirm", "server-ReconcileFileGraph");
            rh->InvokeFlowControlled("client-CheckFile");
        }
        if (rh->IsTerminated()) return;
        // Outstanding replies are drained before this argument's closing message and before the
        // next argument starts.
        rh->WaitFlowAcks();
        Error ne;
        data.ReportNoRows(arg, &ne);
        if (ne.GetSeverity() != E_EMPTY) rh->ReportError(&ne);
    }
    if (e->Test() || rh->IsTerminated()) return;
    rh->WaitFlowAcks();
    rh->Release(e);
}

void serverReconcileFileGraph(Rh *rh, Error *e) {
    // Each lookup runs only if the one before it succeeded, so the first missing variable sets e
    // and no null pointer is dereferenced below.
    StrPtr *what = rh->GetVar("do", e);
    StrPtr *status = what ? rh->GetVar("status", e) : nullptr;
    StrPtr *depotRec = status ? rh->GetVar("depotRec", e) : nullptr;
    StrPtr *workRec = depotRec ? rh->GetVar("workRec", e) : nullptr;
    if (e->Test()) return;
    // The token is checked before the bits are read or the record is unpacked.
    rh->CheckFunc2(ReconcileToken(*depotRec, *workRec, *what).Text(), e);
    if (e->Test()) return;
    const int bits = what->Atoi();
    DmAction action;
    // The status must agree with a requested action, otherwise nothing is opened or reported. With
    // "do" at 12, "exists" passes (12 & 4) and opens for edit, while "missing" fails (12 & 2 is 0)
    // and returns.
    if (*status == "exists" && (bits & DoEdit)) action = ActEdit;
    else if (*status == "missing" && (bits & DoDelete)) action = ActDelete;
    else return;
    DmrWorkingG w;
    if (!rh->GetRecord(*workRec, *GetSchemas().workingG, &w, e)) return;
    w.WOaction = action;
    Error line;
    line.Set(MsgOpenGraph::Opened) << w.WOdfile << DmvFmtAction(action, 2);
    rh->ReportError(&line);
    // A preview has by now printed the same opened line as a real run; only the write of the row
    // is left out.
    if (!(bits & DoPreview)) DmPutWorkingGraph(rh->dm, w, rh->locks, e);
}
