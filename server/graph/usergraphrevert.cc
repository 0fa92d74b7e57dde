// revert in a graph-type workspace. A file the workspace has from its
// commit is restored from that blob and released when the client
// acknowledges ("dm-ReleaseFileGraph", which queues the row's removal in
// the release batch); with -a the client first compares its file with the
// blob id ("client-CheckFile", answered by "server-ReleaseFileGraph") and
// only an unchanged (or missing) file is restored. The tokens bind the
// packed rows sent, so the client cannot name other rows or blobs.
#include <memory>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/dmworkrows.h"
#include "dm/graph/graphtreewalk.h"
#include "dm/ident/dmprotect.h"
#include "dmc/graph/dmopenedgraph.h"
#include "dmc/graph/dmopengraph.h"
#include "lbr/lbr.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"
#include "server/files/userrevert.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serverlocks.h"
#include "server/graph/usergraphopen.h"
#include "support/debug.h"
#include "support/protolevels.h"
#include "support/tunables.h"

namespace {

const StrRef kRevert("revert");

// The mark is part of the token, so a reply to a preview request cannot pass as a reply to a real
// one: the answering side recomputes the token with the mark that the reply claims. The order and
// number of the parts must stay the same for both uses.
StrBuf CheckToken(const StrPtr &depotRec, const StrPtr &workRec, bool leave) {
    const StrRef mark(leave ? "l" : "");
    const StrPtr *parts[] = {&depotRec, &workRec, &mark};
    return RhBoundName("dm-ReleaseFile", parts, 3);
}

void RevertInfo(Rh *rh, const DmrWorkingG &w, const StrPtr &local, const char *action) {
    rh->SetVar("depotFile", w.WOdfile);
    rh->SetVar("clientFile", local);
    rh->SetVar("oldAction", DmvFmtAction(w.WOaction, rh->ActionTextLevel()));
    rh->SetVar("action", action);
    rh->Invoke("client-FstatInfo");
}

// The have blob streamed to the client, then the acknowledgement whose
// "dm-ReleaseFileGraph" queues the row's removal.
void Restore(Rh *rh, DmFileArgs &args, const DmpGraphRev &rev, const DmrWorkingG &w, const StrPtr &local, Error *e) {
    // The file goes out before the row is touched: a failure up to the end of the file data
    // returns without asking for the acknowledgement, so the file stays opened.
    std::unique_ptr<Lbr> blob(
        rh->services->OpenGraphBlob(args.ClientRepos(), args.ClientRepoMap(), rev.REafile, rev.REbsha, e));
    if (!blob || e->Test()) {
        // OpenGraphBlob can hand back null with no error set; that is turned into BlobMissing with
        // the blob id in hex, while an error already in e is kept.
        if (!e->Test()) e->Set(MsgUserGraphOpen::BlobMissing) << DmGraphHex(rev.REbsha);
        return;
    }
    rh->SetVar("path", local);
    rh->SetFileType(rev.REtype, 0, 0);
    rh->SetPerms(rev.REtype, 0);
    rh->SetNoClobber(rev.REtype, 1);
    rh->SendLbrFile(&kRevert, blob.get(), nullptr, -1, 0, "client-OpenFile", "client-WriteFile", "client-CloseFile", e);
    if (e->Test()) return;
    StrBuf packed;
    GetSchemas().workingG->Pack(&w, packed);
    // The token is made over the same packed bytes that go out as workRec, so the row must not be
    // altered or packed again between the two.
    RhSetReleaseGraphFunc2(rh, packed);
    rh->SetVar("handle", kRevert);
    rh->SetVar("workRec", packed);
    rh->SetVar("confirm", "dm-ReleaseFileGraph");
    rh->InvokeFlowControlled("client-Ack");
}

// change stays 0 without -c, so changeGiven, not the number, tells whether a change was named.
struct RevertOptions {
    bool preview = false, unchanged = false, erase = false, changeGiven = false;
    int change = 0;
};

// One argument's rows; false when the command must end.
bool RevertArg(Rh *rh, DmFileArgs &args, const StrPtr &arg, const RevertOptions &o, Error *e) {
    DmRevertGraphData data(args, o.changeGiven, o.change, o.erase, e);
    if (e->Test()) return false;
    while (!rh->IsTerminated()) {
        DmpReleaseGraph *row = data.Next();
        if (!row) break;
        const DmrWorkingG &w = row->work;
        // A candidate is a row whose fate depends on the client's file. With -a a GREVERT_REVERTED
        // row is one; an abandoned or deleted row is not and is handled as it is without -a.
        const bool candidate = row->outcome == GREVERT_REVERTED && o.unchanged;
        StrBuf local;
        Error le;
        if (!RhClientToLocal(rh, w.WOcfile, local, &le)) {
            rh->ReportError(&le);
            continue;
        }
        // The outcome of the other rows is known now, so they are reported here and a preview
        // stops there. A candidate is reported only in serverReleaseFileGraph, once the client has
        // compared, and so passes this point even in a preview.
        if (!candidate) {
            if (rh->TaggedRows()) {
                if (row->outcome != GREVERT_DELETED)
                    RevertInfo(rh, w, local, row->outcome == GREVERT_REVERTED ? "reverted" : "abandoned");
            } else {
                Error line;
                DmRevertGraphData::Report(*row, rh->ActionTextLevel(), &line);
                rh->ReportError(&line);
            }
            if (o.preview) continue;
        }
        // DelWorkingAndResolves takes the DmrWorking shape, so the shared columns are copied out
        // of the graph row.
        DmrWorking plain;
        DmCopyWorkingColumns(plain, w);
        switch (row->outcome) {
        case GREVERT_ABANDONED: rh->dm->DelWorkingAndResolves(plain, rh->locks, e); break;
        case GREVERT_DELETED: {
            // The row is removed only when the delete was sent without an error; on failure the
            // error is reported, the file stays opened and the loop goes on, as e is untouched.
            Error de;
            rh->SendDeleteFile(1, local, kRevert, 0xffff, &de);
            if (!rh->ReportIfError(&de)) rh->dm->DelWorkingAndResolves(plain, rh->locks, e);
            break;
        }
        default:
            if (row->rev.REdfile.IsEmpty()) {
                // Nothing to restore from: the row goes, the file stays.
                rh->dm->DelWorkingAndResolves(plain, rh->locks, e);
                break;
            }
            if (candidate) {
                StrBuf depotRec, workRec;
                GraphRevLayout().Pack(&row->rev, depotRec);
                GetSchemas().workingG->Pack(&w, workRec);
                // The check folds the echoed "depotRec" in as the extra text.
                rh->SetFunc2(CheckToken(depotRec, workRec, o.preview).Text(), 0, nullptr, &depotRec);
                rh->SetVar("depotRec", depotRec);
                rh->SetVar("do", "");
                rh->SetVar("path", local);
                rh->SetFileType(row->rev.REtype, 0, 0);
                rh->SetVar("workRec", workRec);
                rh->SetVar("handle", kRevert);
                rh->SetVar("digest", DmGraphHex(row->rev.REbsha));
                rh->SetVar("digestType", GitKindOfFileType(row->rev.REtype));
                rh->SetVar("confirm", "server-ReleaseFileGraph");
                // This variable must agree with the mark given to CheckToken above, because
                // serverReleaseFileGraph derives the mark from its presence.
                if (o.preview) rh->SetVar("leaveUnchanged", "");
                if (rh->TaggedRows()) {
                    rh->SetVar("tag", "");
                    rh->SetVar("action", "reverted");
                }
                Error line;
                DmRevertGraphData::Report(*row, rh->ActionTextLevel(), &line);
                StrBuf text;
                line.Fmt(text, 0);
                rh->SetVar("message", text);
                rh->InvokeFlowControlled("client-CheckFile");
                break;
            }
            Restore(rh, args, row->rev, w, local, e);
            break;
        }
        if (e->Test()) return false;
    }
    if (rh->IsTerminated()) return false;
    Error ne;
    data.ReportNoRows(arg, &ne);
    if (ne.GetSeverity() != E_EMPTY) rh->ReportError(&ne);
    return true;
}

}   // namespace

void usergraphrevert(Rh *rh, Error *e) {
    RhArgs argList(rh);
    static const RhLong forms[] = {{"--preview", 'n', RhLong::Letter},
                                   {"--change", 'c', RhLong::Letter, true},
                                   {"--erase", 'w', RhLong::Letter},
                                   {"--unchanged", 'a', RhLong::Letter}};
    if (!argList.Parse(forms, "anc:w", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                       MsgUserGraphOpen::RevertUsage, e))
        return;
    RevertOptions o;
    o.preview = argList.opts['n'] != nullptr;
    o.unchanged = argList.opts['a'] != nullptr;
    o.erase = argList.opts['w'] != nullptr;
    // Only -a makes the client compare content, so only -a is refused for clients below this level
    // or without graph support, before any row is read.
    if (o.unchanged && (rh->clientLevel < ClientLevels::GraphCommands || !rh->graphEnabled)) {
        e->Set(MsgUserGraphOpen::NoDiffSupport);
        return;
    }
    // Without -a a file argument is required, so a bare revert cannot discard edits across the
    // workspace; with -a and no argument the loop below runs once with a null argument.
    if (!o.unchanged && argList.argc == 0) {
        e->Set(MsgUserGraphOpen::RevertUsage);
        return;
    }
    DmCaller *caller = rh->caller;
    if (const StrPtr *c = argList.opts['c']) {
        DmvParseChange(o.change, *c, e);
        if (e->Test()) return;
        o.changeGiven = true;
        rh->dm->CheckChangeOwner(o.change, caller->ClientName(), caller->user.USuser, e);
        if (e->Test()) return;
    }
    DmFileArgs fileArgs(rh->dm, rh->services, caller, PB_LIST, e);
    if (e->Test()) return;
    const StrRef whole("");
    const int n = argList.argc ? argList.argc : 1;
    for (int i = 0; i < n; i++) {
        const StrPtr &arg = argList.argc ? argList.argv[i] : (const StrPtr &)whole;
        Error ae;
        fileArgs.SetArg(argList.argc ? &arg : nullptr, 1, &ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        if (!RevertArg(rh, fileArgs, arg, o, e)) {
            // A separate error takes the result of the flush, so that e keeps the reason the loop
            // ended.
            Error fe;
            RhFlushReleaseGraphBatch(rh, 2, &fe);
            return;
        }
    }
    // The order matters. Removals are queued while answers are handled, and with -a an answer to
    // client-CheckFile can send a further file and a further client-Ack; a flush before the wait
    // would miss those rows.
    rh->WaitFlowAcks();
    RhFlushReleaseGraphBatch(rh, 0, e);
    if (!e->Test()) rh->Release(e);
}

void serverReleaseFileGraph(Rh *rh, Error *e) {
    // Each lookup is made only when the one before succeeded, so e holds the first missing
    // variable and the pointers used below are all set.
    StrPtr *path = rh->GetVar("path", e);
    StrPtr *depotRec = path ? rh->GetVar("depotRec", e) : nullptr;
    StrPtr *workRec = depotRec ? rh->GetVar("workRec", e) : nullptr;
    StrPtr *status = workRec ? rh->GetVar("status", e) : nullptr;
    if (e->Test()) return;
    const bool leave = rh->GetVar("leaveUnchanged") != nullptr;
    // Checked before the rows are unpacked, so nothing in the reply is acted on until the token
    // matches both rows and the mode.
    rh->CheckFunc2(CheckToken(*depotRec, *workRec, leave).Text(), e);
    if (e->Test()) return;
    if (Tunables::Get(DT_GRAPH) > 0) {
        DebugPrintf(DT_GRAPH, "serverReleaseFileGraph\n");
        DebugPrintf(DT_GRAPH, "Status: %s\n", status->Text());
    }
    // A changed file stays opened.
    if (*status != "same" && *status != "missing") return;
    DmpReleaseGraph row;
    if (!GraphRevLayout().Unpack(&row.rev, *depotRec, e) || e->Test()) return;
    if (!rh->GetRecord(*workRec, *GetSchemas().workingG, &row.work, e)) return;
    row.outcome = GREVERT_REVERTED;
    if (rh->GetVar("tag")) {
        RevertInfo(rh, row.work, *path, "reverted");
    } else {
        Error line;
        DmRevertGraphData::Report(row, rh->ActionTextLevel(), &line);
        rh->ReportError(&line);
    }
    // A preview reports and ends here, with the file and the row untouched.
    if (leave) return;
    if (Tunables::Get(DT_GRAPH) > 0) DebugPrintf(DT_GRAPH, "Now on to dm-ReleaseFileGraph\n");
    // Restore needs the client's repositories and their map, and this handler has no access to the
    // fileArgs of usergraphrevert, so it builds its own.
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    Restore(rh, args, row.rev, row.work, *path, e);
}
