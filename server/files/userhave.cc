// "have" ("got"): the revisions the command's client has synced, with the
// local path of each file.
#include <vector>

#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/files/dmhave.h"
#include "schema/dmvwords.h"
#include "schema/vocabnumbers.h"
#include "server/files/msguseropened.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhrow.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/graph/usergraphlists.h"
#include "support/options.h"

// Lists synced revisions by walking the have records that match each argument, turning each client
// path into a local one and sending the row either as tagged variables or as a text line. Options,
// access and service are checked before any data is read. A problem with one argument does not
// stop the others, while an error in e ends the command. If the client maps graph repositories,
// argument errors are held back and passed to usergraphhave, which runs last.
void userHave(Rh *rh, Error *e) {
    rh->LoadLanguage();
    // Graph hand-over: --graph-only lists the repositories alone.
    enum : int { GraphOnly = RhLong::Own };
    static const RhLong longs[] = {{"--graph-only", GraphOnly, RhLong::Flag}};
    RhArgs argList(rh);
    argList.Parse(longs, "", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  MsgUserHave::Usage, e);
    if (e->Test()) return;
    const bool graphOnly = argList.Taken(GraphOnly) != nullptr;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    if (rh->CheckService(SVCF_META_READ | SVCF_OWN_WORKSPACE, e)) return;
    // No ordinary pass has run, so there are no kept errors to pass on.
    if (graphOnly) return usergraphhave(rh, argList.argc, argList.argv, e, nullptr);
    DmFileArgs fileArgs(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    const bool tagged = rh->TaggedRows(Rh::LevelOf::Protocol);
    // Without arguments the loop still runs once, with a null arg. Two arguments give n = 2.
    int n = argList.argc ? argList.argc : 1;
    RhRow row(rh, MsgUserHave::Line);
    // Graph hand-over: a workspace that maps graph repositories keeps each
    // argument's error for the graph pass to settle.
    const bool graph = fileArgs.ClientRepoCount() > 0;
    // One slot per argument, addressed by the same index; a slot stays empty when its argument had
    // no problem.
    std::vector<Error> kept(graph ? (size_t)n : 0);
    auto report = [&](int i, Error *x) {
        if (graph) kept[(size_t)i] = *x;
        else rh->ReportError(x);
    };
    for (int i = 0; i < n; i++) {
        const StrPtr *arg = argList.argc ? &argList.argv[i] : nullptr;
        Error ae;
        fileArgs.SetArg(arg, 1, &ae);
        // Warnings also end this argument. The error is local to the loop, so the next argument
        // starts clean.
        if (ae.GetSeverity() >= E_WARN) {
            report(i, &ae);
            continue;
        }
        DmHaveData hd(fileArgs, rh->peekLocks, e);
        if (e->Test()) return;
        while (const DmrHave *h = hd.Next(e)) {
            if (rh->IsTerminated()) return;
            Error le;
            StrBuf local;
            // A path that cannot be translated costs only its own row.
            if (!RhClientToLocal(rh, h->HAcfile, local, &le)) {
                rh->ReportError(&le);
                continue;
            }
            if (tagged) {
                rh->SetVar("depotFile", h->HAdfile);
                rh->SetVar("clientFile", h->HAcfile);
                rh->SetVar("path", local);
                rh->SetVar("haveRev", DmvFmtRev(h->HArev));
                if (h->HAtime) rh->SetVar("syncTime", h->HAtime);
                rh->Invoke("client-FstatInfo");
            } else {
                // The order must match the placeholders of MsgUserHave::Line: depot file,
                // revision, local path.
                row << h->HAdfile << FmtRevSpec(h->HArev) << local;
                row.Send();
            }
        }
        if (e->Test()) return;
        // Tested after e, so that a failed read is not reported as files missing from the client.
        if (hd.Empty()) {
            Error none;
            none.Set(MsgUserHave::NotOnClient) << (arg ? *arg : StrRef(""));
            report(i, &none);
        }
    }
    if (graph) return usergraphhave(rh, argList.argc, argList.argv, e, &kept);
    rh->Release(e);
}

void userGot(Rh *rh, Error *e) { userHave(rh, e); }
