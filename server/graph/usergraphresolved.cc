// resolved on a graph workspace: the finished resolves of db.resolveg under
// each argument, with the blob id the file was resolved to.
#include "server/graph/usergraphresolved.h"

#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/graph/dmreconcilegraph.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/serverlocks.h"
#include "support/options.h"
#include "support/protolevels.h"

// An error in e ends the command, one in ae drops a single argument and one in le drops a single
// row, so one bad path does not hide the other results.
void usergraphresolved(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.Parse("", Options::ANY, MsgUserGraphResolved::Usage, e);
    if (e->Test()) return;
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    // Both conditions are needed: a client that asked for tagged output but speaks a lower API
    // level still gets the text lines from Report.
    const bool tagged = rh->taggedOutput && rh->apiLevel >= ClientLevels::TaggedResolved;
    // With no arguments n is 1, so the body runs once with a null arg and an empty name for
    // ReportNoRows; with three arguments it runs three times.
    const int n = args.argc ? args.argc : 1;
    for (int i = 0; i < n && !rh->IsTerminated(); i++) {
        const StrPtr *arg = args.argc ? &args.argv[i] : nullptr;
        Error ae;
        fileArgs.SetArg(arg, 1, &ae);
        if (ae.GetSeverity() >= E_WARN) {
            rh->ReportError(&ae);
            continue;
        }
        // Built anew for each argument and only after SetArg, since it works from fileArgs as set
        // for that argument.
        DmResolvedGraphData data(fileArgs, rh->locks, e);
        if (e->Test()) return;
        while (const DmrResolveG *r = data.Next()) {
            if (rh->IsTerminated()) return;
            StrBuf local;
            Error le;
            if (!RhClientToLocal(rh, r->RStfile, local, &le)) {
                rh->ReportError(&le);
                continue;
            }
            if (tagged) {
                rh->SetVar("path", local);
                rh->SetVar("toFile", r->RStfile);
                rh->SetVar("fromFile", r->RSffile);
                rh->SetVar("how", DmvFmtIntegHow(r->RShow, rh->HowTextLevel()));
                rh->SetVar("resolveType", FmtResolveType(0));
                rh->Invoke("client-FstatInfo");
                continue;
            }
            Error line;
            DmResolvedGraphData::Report(*r, local, rh->HowTextLevel(), &line);
            rh->ReportError(&line);
        }
        Error none;
        data.ReportNoRows(arg ? *arg : StrRef(""), &none);
        // The count is tested because ReportNoRows may leave none empty.
        if (none.GetErrorCount()) rh->ReportError(&none);
    }
    rh->Release(e);
}
