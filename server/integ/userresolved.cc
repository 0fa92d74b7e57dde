// "resolved": the settled resolves of the workspace, one line (or, for
// tagged clients, one "client-FstatInfo") per settled kind of each resolve
// record under the file arguments.
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/integ/dmresolved.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/graph/usergraphresolved.h"
#include "server/integ/msguserresolve.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

// A numeric depot name in RSffile marks a shelved source: that name then gives the change number,
// and RSbfile the source path to report. A row with an ordinary RSffile reports it as it stands
// and sets no shelvedChange.
void SendTagged(Rh *rh, const DmpResolved &r, const StrPtr &local) {
    const bool shelved = DepotNameIsNumeric(r.RSffile);
    rh->SetVar("path", local);
    rh->SetVar("toFile", r.RStfile);
    rh->SetVar("fromFile", shelved ? r.RSbfile : r.RSffile);
    rh->SetVar("startToRev", FmtRevSpec(r.RSstrev));
    rh->SetVar("endToRev", FmtRevSpec(r.RSetrev));
    rh->SetVar("startFromRev", FmtRevSpec(r.RSsfrev));
    rh->SetVar("endFromRev", FmtRevSpec(r.RSefrev));
    if (shelved) rh->SetVar("shelvedChange", DepotNameNumber(r.RSffile));
    rh->SetVar("how", DmvFmtIntegHow(r.RShow, rh->HowTextLevel()));
    rh->SetVar("resolveType", FmtResolveType(r.RSAtype));
    rh->Invoke("client-FstatInfo");
}

}   // namespace

// Errors are kept at three levels: e ends the command, ae drops one file argument and le drops one
// row. A bad path therefore costs no output but its own.
void userResolved(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const RhLong forms[] = {{"--output-base", 'o', RhLong::Letter}};
    if (!argList.Parse(forms, "o", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                       MsgUserResolve::ResolvedUsage, e))
        return;
    const bool showBase = argList.opts['o'] != nullptr;
    if (rh->CheckService(SVCF_META_READ | SVCF_OWN_WORKSPACE, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    // Graph clients leave here, once the service and access checks have passed and before any file
    // argument is looked at.
    if (rh->caller && (rh->caller->client.DOoptions & DmCaller::CLIENT_GRAPH)) return usergraphresolved(rh, e);
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    // Both conditions are needed: a client that asks for tagged output but is below this level
    // gets the text lines.
    const bool tagged = rh->taggedOutput && rh->apiLevel >= ClientLevels::TaggedResolved;
    // Without arguments the whole workspace is listed.
    const int n = argList.argc ? argList.argc : 1;
    // With no arguments n is 1 and arg is null, so the body still runs once; with three arguments
    // it runs three times.
    for (int i = 0; i < n && !rh->IsTerminated(); i++) {
        const StrPtr *arg = argList.argc ? &argList.argv[i] : nullptr;
        Error ae;
        fileArgs.SetArg(arg, 1, &ae);
        // Only a warning or worse skips the argument; a lesser message leaves it in use.
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        DmResolvedList list(fileArgs, rh->peekLocks, e);
        if (e->Test()) return;
        while (const DmpResolved *r = list.Next()) {
            if (rh->IsTerminated()) return;
            Error le;
            StrBuf local;
            if (!RhClientToLocal(rh, r->RStfile, local, &le)) {
                rh->ReportError(&le);
                continue;
            }
            if (tagged) {
                SendTagged(rh, *r, local);
                continue;
            }
            Error line;
            DmResolvedList::ResolvedMessage(*r, local, showBase, rh->HowTextLevel(), &line);
            rh->ReportError(&line);
        }
        // The list may have nothing to say about the argument, so the count is tested before
        // anything is reported.
        Error none;
        list.ReportNoFiles(arg ? *arg : StrRef(""), &none);
        if (none.GetErrorCount()) rh->ReportError(&none);
    }
    rh->Release(e);
}
