// dirs: the immediate subdirectories matching each argument.
#include <vector>

#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/reports/dmdirs.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/graph/usergraphlists.h"
#include "server/reports/userdirsmsg.h"
#include "support/options.h"

void userDirs(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int longOpts[] = {LO_IGNORE_CHANGEVIEW, 0};
    argList.Parse("iCDHS:", longOpts, Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgUserDirs::Usage,
                  e);
    if (e->Test()) return;
    bool clientView = argList.opts['C'] != nullptr;
    if (argList.opts['i'] && clientView) {
        e->Set(MsgUserDirs::Usage);
        return;
    }
    // Have-list and stream-view sources and case folding are not served
    // here; case folding is for graph workspaces (below).
    if (argList.opts['H'] || argList.opts['S']) {
        e->Set(MsgUserDirs::NotHere);
        return;
    }
    bool includeDeleted = argList.opts['D'] != nullptr;
    if (const StrPtr *w = rh->GetVar("wingui")) {
        int64_t v = w->Atoi64();
        if (v > 0 && v <= 3) includeDeleted = true;
    }
    for (int i = 0; i < argList.argc; i++) {
        if (strstr(argList.argv[i].Text(), "...")) {
            e->Set(MsgUserDirs::NoDots);
            return;
        }
    }
    if (rh->CheckService(SVCF_META_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    DmFileArgs files(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    DmFileArgs dirs(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    bool tagged = rh->taggedOutput;
    // Graph hand-over: a workspace that maps graph repositories keeps each
    // argument's error for the graph pass; folding case, the ordinary
    // depots list nothing.
    const bool graph = files.ClientRepoCount() > 0;
    if (argList.opts['i'] && !graph) {
        e->Set(MsgUserDirs::NotHere);
        return;
    }
    std::vector<Error> kept(graph ? (size_t)argList.argc : 0);
    auto report = [&](int i, Error *x) {
        if (graph) kept[(size_t)i] = *x;
        else rh->ReportError(x);
    };
    for (int i = 0; graph && argList.opts['i'] && i < argList.argc; i++)
        kept[(size_t)i].Set(MsgDmPipe::NoSuchFile) << argList.argv[i];
    for (int i = 0; i < argList.argc && !(graph && argList.opts['i']); i++) {
        const StrPtr &arg = argList.argv[i];
        // The revision part is read once into each bundle; the paths differ.
        Error ae;
        files.ParseRevision(arg, 7, &ae);
        if (!ae.Test()) dirs.ParseRevision(arg, 7, &ae);
        const char *at = strpbrk(arg.Text(), "@#");
        int pathLen = at ? (int)(at - arg.Text()) : arg.Length();
        StrBuf a, b;
        a.Append(arg.Text(), pathLen);
        a << "/...";
        b.Append(arg.Text(), pathLen);
        b << "///...";
        if (!ae.Test()) files.SetPath(a, &ae);
        if (!ae.Test()) dirs.SetPath(b, &ae);
        if (ae.Test()) {
            report(i, &ae);
            continue;
        }
        DmDirsData dd(files, dirs, clientView, includeDeleted, argList.opts[LO_IGNORE_CHANGEVIEW] != nullptr, e);
        if (e->Test()) return;
        while (const StrBuf *d = dd.Next()) {
            if (rh->IsTerminated()) return;
            if (tagged) {
                rh->SetVar("dir", *d);
                rh->Invoke("client-FstatInfo");
            } else {
                Error line;
                line.Set(MsgUserDirs::Dir) << *d;
                rh->ReportError(&line);
            }
        }
        if ((!tagged || graph) && dd.Empty()) {
            Error none;
            none.Set(MsgDmPipe::NoSuchFile) << arg;
            report(i, &none);
        }
    }
    if (graph) return usergraphdirs(rh, e, kept);
    rh->Release(e);
}
