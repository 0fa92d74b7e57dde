// add, edit and delete in a graph-type workspace. A row whose type is
// still open goes to the client first ("client-CheckFile"); the client
// names the type it finds in "dm-OpenFileGraph", whose token binds the
// packed row (and the preview mark) the server sent, so a client can only
// write a row the server offered.
#include "server/graph/usergraphopen.h"

#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/graph/dmgraphpipe.h"
#include "dm/ident/dmprotect.h"
#include "dmc/graph/dmopengraph.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"
#include "server/files/userrevert.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/protolevels.h"

// SCompareN gives zero when func begins with "user-", and then the prefix is cut off, so
// "user-submit" is named as "submit". A function name without the prefix goes into the message
// whole.
void RefuseInGraphWorkspace(const StrPtr &func, Error *e) {
    const StrRef prefix("user-");
    StrRef cmd(func.Text(), func.Length());
    if (!StrPtr::SCompareN(prefix, cmd)) cmd = StrRef(func.Text() + prefix.Length(), func.Length() - prefix.Length());
    e->Set(MsgUserGraphOpen::NotForGraph) << cmd;
}

namespace {

const StrRef kDeleteHandle("delete");

// Called on both sides of the round trip: usergraphopen builds the token when it sends a row,
// dmOpenFileGraph builds it again from the variables that come back. Both must pass the same
// packed bytes and the same preview flag, or CheckFunc2 finds a different name.
StrBuf OpenToken(const StrPtr &workRec, bool preview) {
    const StrRef mark(preview ? "n" : "");
    const StrPtr *parts[] = {&workRec, &mark};
    return RhBoundName("dm-OpenFileGraph", parts, 2);
}

void FstatInfo(Rh *rh, const DmrWorkingG &w, const StrPtr &local) {
    rh->SetVar("depotFile", w.WOdfile);
    rh->SetVar("clientFile", local);
    rh->SetVar("action", DmvFmtAction(w.WOaction, rh->ActionTextLevel()));
    rh->Invoke("client-FstatInfo");
}

}   // namespace

// Errors put in e end the command. Trouble with a single argument, path or client delete goes into
// a local Error, is reported, and the loop moves on.
void usergraphopen(Rh *rh, Error *e) {
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    RhArgs argList(rh);
    static const RhLong forms[] = {{"--change", 'c', RhLong::Letter, true}, {"--preview", 'n', RhLong::Letter}};
    if (!argList.Parse(forms, "c:nt:", Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                       MsgUserGraphOpen::OpenUsage, e))
        return;
    if (rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS)) {
        e->Set(MsgUserGraphOpen::NotSupported);
        return;
    }
    // Any function name other than the two tested here is handled as an edit.
    const DmAction action = *func == "user-add" ? ActAdd : *func == "user-delete" ? ActDelete : ActEdit;
    const int kind = action == ActAdd ? 2 : 1;
    const bool preview = argList.opts['n'] != nullptr;
    int fileType = 0xffff;
    if (const StrPtr *t = argList.opts['t']) {
        DmvFileType::ParseFull(fileType, *t, e);
        if (e->Test()) return;
    }
    DmCaller *caller = rh->caller;
    // Stays 0 without -c, and the ownership check is then skipped. A given change is checked
    // before the first row is read, so a refused change opens nothing.
    int change = 0;
    if (const StrPtr *c = argList.opts['c']) {
        DmvParseChange(change, *c, e);
        if (e->Test()) return;
        rh->dm->CheckChangeOwner(change, caller->ClientName(), caller->user.USuser, e);
        if (e->Test()) return;
    }
    const bool tagged = rh->taggedOutput != 0;
    DmFileArgs fileArgs(rh->dm, rh->services, caller, PB_OPEN, e);
    if (e->Test()) return;
    for (int i = 0; i < argList.argc && !e->Test(); i++) {
        Error ae;
        fileArgs.SetArg(&argList.argv[i], kind, &ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        DmOpenGraphData od(fileArgs, change, argList.argv[i], action, fileType, e);
        if (e->Test()) return;
        while (!rh->IsTerminated()) {
            const DmpOpenGraphResult *row = od.NextResult();
            if (!row) break;
            StrBuf local;
            Error le;
            if (!RhClientToLocal(rh, row->work.WOcfile, local, &le)) {
                rh->ReportError(&le);
                continue;
            }
            if (!tagged) {
                Error line;
                DmOpenGraphData::ReportResult(*row, rh->ActionTextLevel(), &line);
                rh->ReportError(&line);
            }
            // The type is not settled yet, so no row is stored and no tagged output is sent here;
            // dmOpenFileGraph does both once the client has named the type. This test therefore
            // has to stand before FstatInfo and before the preview exit, since a preview also
            // needs the client's answer.
            if (row->code == GOPEN_OPEN && row->check) {
                StrBuf packed;
                GetSchemas().workingG->Pack(&row->work, packed);
                rh->SetFunc2(OpenToken(packed, preview).Text());
                rh->SetVar("workRec", packed);
                rh->SetVar("confirm", "dm-OpenFileGraph");
                rh->SetVar("path", local);
                if (tagged) rh->SetVar("tag", "");
                // The callback looks at whether nodm is present, not at its value, and it has to
                // agree with the mark inside the token. With -n the token is built over "n"; if
                // nodm were left out, the callback would build its token for a real open and
                // refuse the row.
                if (preview) rh->SetVar("nodm", "");
                rh->InvokeFlowControlled("client-CheckFile");
                continue;
            }
            if (tagged) FstatInfo(rh, row->work, local);
            // A preview stops here, after the row has been shown: the client's file and the stored
            // working rows are left alone.
            if (preview) continue;
            switch (row->code) {
            case GOPEN_EDIT:
                rh->SetVar("path", local);
                rh->SetFileType(row->work.WOtype, 0, 0);
                rh->SetVar("perms", "rw");
                rh->InvokeFlowControlled("client-ChmodFile");
                DmPutWorkingGraph(rh->dm, row->work, rh->locks, e);
                break;
            case GOPEN_DELETE: {
                Error de;
                // The working row is stored only after this call has raised no error. Otherwise
                // the error is reported and the break leaves just the switch, so this file is not
                // recorded as opened and the next row follows.
                rh->SendDeleteFile(1, local, kDeleteHandle, 0xffff, &de);
                if (rh->ReportIfError(&de)) break;
                DmPutWorkingGraph(rh->dm, row->work, rh->locks, e);
                break;
            }
            case GOPEN_OPEN: DmPutWorkingGraph(rh->dm, row->work, rh->locks, e); break;
            default: break;
            }
            if (e->Test()) return;
        }
        // Asked after the loop has drained od; E_EMPTY means there is nothing to tell the user.
        Error ne;
        od.ReportNoRows(&ne);
        if (ne.GetSeverity() != E_EMPTY) rh->ReportError(&ne);
    }
    if (e->Test() || rh->IsTerminated()) return;
    rh->WaitFlowAcks();
    rh->Release(e);
}

void dmOpenFileGraph(Rh *rh, Error *e) {
    StrPtr *workRec = rh->GetVar("workRec", e);
    StrPtr *type = workRec ? rh->GetVar("type", e) : nullptr;
    if (e->Test()) return;
    const bool preview = rh->GetVar("nodm") != nullptr;
    // Has to precede GetRecord: until the token matches, workRec is merely what the client sent
    // back.
    rh->CheckFunc2(OpenToken(*workRec, preview).Text(), e);
    if (e->Test()) return;
    DmrWorkingG w;
    if (!rh->GetRecord(*workRec, *GetSchemas().workingG, &w, e)) return;
    Error te;
    int t = 0;
    // The type must parse and also be one that IsGraphFileType accepts. Either failure sends two
    // messages, the reason and then the file with its action, and returns before the row is
    // stored.
    DmvFileType::ParseNoAuto(t, *type, &te);
    if (!te.Test()) IsGraphFileType(t, &te);
    if (te.Test()) {
        rh->ReportError(&te);
        Error ce;
        ce.Set(MsgUserGraphOpen::CantOpenType) << w.WOdfile << DmvFmtAction(w.WOaction, rh->ActionTextLevel());
        rh->ReportError(&ce);
        return;
    }
    // The type comes from the client's reply and replaces the one in the packed row. The token was
    // checked against the row as it was packed, so this assignment must come after that check.
    w.WOtype = t;
    if (rh->GetVar("tag")) {
        rh->SetVar("depotFile", w.WOdfile);
        if (StrPtr *path = rh->GetVar("path")) rh->SetVar("clientFile", *path);
        rh->SetVar("workRev", FmtRevSpec(w.WOwrev));
        rh->SetVar("action", DmvFmtAction(w.WOaction, rh->ActionTextLevel()));
        rh->SetVar("type", DmvFileType::Fmt(w.WOtype, rh->FullFileTypes(Rh::LevelOf::Api)));
        rh->Invoke("client-FstatInfo");
    }
    if (!preview) DmPutWorkingGraph(rh->dm, w, rh->locks, e);
}
