// "where": how each argument maps through the client's view, a line of the
// joined map at a time: depot side, client side and the local path.
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/msgfileargs.h"
#include "dmc/reports/dmwhere.h"
#include "server/admin/msgdiag.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"
#include "support/protolevels.h"

// Translates each argument through the client view and reports every matching map line with its
// depot, client and local path. Access and service checks come first, then one argument object is
// reused, set anew for each pass. Errors in an argument or a single row are reported at once and
// the loop moves on, so one bad name does not hide the results of the others.
void userWhere(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.Parse("T:", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  MsgDiag::WhereUsage, e);
    if (e->Test()) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    if (rh->CheckService(SVCF_META_READ | SVCF_OWN_WORKSPACE, e)) return;
    DmFileArgs args(rh->dm, rh->services, rh->caller, DmFileArgs::NamesOnly, e);
    if (e->Test()) return;
    const StrPtr *tag = argList.opts['T'];
    // "-T" forces tagged output by itself; without it, both the tagged setting and a high enough
    // API level are needed.
    const bool tagged = tag || (rh->taggedOutput && rh->apiLevel >= ClientLevels::TaggedWhere);
    // Without arguments one pass still runs, with a null argument; the message for an empty result
    // then shows "...".
    const int passes = argList.argc ? argList.argc : 1;
    for (int i = 0; i < passes; i++) {
        const StrPtr *arg = argList.argc ? &argList.argv[i] : nullptr;
        Error ae;
        args.SetArg(arg, 1, &ae);
        // Messages up to E_INFO do not stop the argument from being mapped.
        if (ae.GetSeverity() > E_INFO) {
            rh->ReportError(&ae);
            continue;
        }
        DmWhereData data(args, rh->apiLevel >= ClientLevels::TaggedWhere);
        if (data.Empty()) {
            Error none;
            none.Set(MsgFileArgs::NotInClientView) << (arg ? *arg : StrRef("..."));
            rh->ReportError(&none);
            continue;
        }
        DmWhereRow row;
        Error le;
        while (data.Next(row, &le)) {
            if (rh->IsTerminated()) return;
            StrBuf local;
            // The row's own error is tested first, so a failed row is not translated. The error
            // object is shared by all rows and must be cleared, or every later row would count as
            // failed too.
            if (le.Test() || !RhClientToLocal(rh, row.clientFile, local, &le)) {
                rh->ReportError(&le);
                le.Clear();
                continue;
            }
            if (tagged) {
                if (tag) rh->SetVar("tag", *tag);
                // The presence of the variable is the signal, its value being empty; other row
                // types carry no marker.
                if (row.type == 1) rh->SetVar("unmap", "");
                else if (row.type == 2) rh->SetVar("remap", "");
                else if (row.type == 5) rh->SetVar("andmap", "");
                rh->SetVar("depotFile", row.depotFile);
                rh->SetVar("clientFile", row.clientFile);
                rh->SetVar("path", local);
                rh->Invoke("client-FstatInfo");
                continue;
            }
            Error line;
            DmWhereData::Format(row, local, &line);
            rh->ReportError(&line);
        }
    }
    rh->Release(e);
}
