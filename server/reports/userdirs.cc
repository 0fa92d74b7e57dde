// dirs: the immediate subdirectories matching each argument.
#include <cstring>
#include <vector>

#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/reports/dmdirs.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/graph/usergraphlists.h"
#include "server/reports/rhcasevariants.h"
#include "server/reports/userdirsmsg.h"
#include "support/options.h"

namespace {

// The paths one argument is listed through: the argument itself, or,
// folding case, the variants that reach every case of it with the
// pattern that keeps what it names.
struct DirsVariants {
    std::vector<StrBuf> paths;
    // Holds a value only when folded is true; otherwise the query gets a null pattern.
    StrBuf pattern;
    bool folded = false;
};

// Without folding the result is exactly one path, the argument as typed, so the caller's loop
// serves both cases.
void ChooseVariants(DmFileArgs &probe, const StrPtr &arg, const StrPtr &path, bool foldCase, DirsVariants &out) {
    if (foldCase && RhFoldsInDepotSyntax(probe, arg, path)) {
        DmFileArgs::CaseVariants(path, out.pattern, out.paths);
        out.folded = true;
        return;
    }
    out.paths.push_back(StrBuf(path));
}

}   // namespace

// Lists through two argument bundles that share a revision but differ in path suffix, once per
// case variant. Results are streamed as they are found, so an error in a later argument does not
// undo earlier output.
void userDirs(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    static const int codes[] = {LO_IGNORE_CHANGEVIEW};
    argList.Parse(codes, "iCDHS:", Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgUserDirs::Usage, e);
    if (e->Test()) return;
    DmDirsQuery q;
    q.clientView = argList.opts['C'] != nullptr;
    if (argList.opts['i'] && q.clientView) {
        e->Set(MsgUserDirs::Usage);
        return;
    }
    q.have = argList.opts['H'] != nullptr;
    // -C takes precedence: a stream given along with it is dropped without an error.
    q.stream = q.clientView ? nullptr : argList.opts['S'];
    q.includeDeleted = argList.opts['D'] != nullptr;
    if (const StrPtr *w = rh->GetVar("wingui")) {
        int64_t v = w->Atoi64();
        // Values 1 to 3 switch deleted directories on as -D does; 0 or 4 leaves the choice to -D.
        if (v > 0 && v <= 3) q.includeDeleted = true;
    }
    q.ignoreChangeView = argList.opts[LO_IGNORE_CHANGEVIEW] != nullptr;
    q.locks = rh->locks;
    // A server that ignores case matches every case already.
    const bool foldCase = argList.opts['i'] && !StrPtr::CaseFolds();
    // All arguments are checked up front, so a bad one fails the command before the first
    // directory is listed.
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
    // argument's error for the graph pass.
    const bool graph = files.ClientRepoCount() > 0;
    // One slot per argument, indexed by position, and empty when there is no graph pass to read
    // it.
    std::vector<Error> kept(graph ? (size_t)argList.argc : 0);
    auto report = [&](int i, Error *x) {
        if (graph) kept[(size_t)i] = *x;
        else rh->ReportError(x);
    };
    for (int i = 0; i < argList.argc; i++) {
        const StrPtr &arg = argList.argv[i];
        const char *at = strpbrk(arg.Text(), "@#");
        const StrRef path(arg.Text(), at ? (int)(at - arg.Text()) : arg.Length());
        DirsVariants variants;
        ChooseVariants(files, arg, path, foldCase, variants);
        q.casePattern = variants.folded ? &variants.pattern : nullptr;
        // Kept across the variants, so an argument counts as unmatched only if none of them found
        // a directory.
        bool shownAny = false;
        Error ae;
        for (const StrBuf &v : variants.paths) {
            // The revision part is read once into each bundle; the paths differ.
            files.ParseRevision(arg, 7, &ae);
            if (!ae.Test()) dirs.ParseRevision(arg, 7, &ae);
            StrBuf a(v), b(v);
            a << "/...";
            b << "///...";
            if (!ae.Test()) files.SetPath(a, &ae);
            if (!ae.Test()) dirs.SetPath(b, &ae);
            // A variant that cannot be parsed ends the whole argument; directories already sent
            // for earlier variants stay sent.
            if (ae.Test()) break;
            DmDirsData dd(files, dirs, q, e);
            if (e->Test()) return;
            while (const StrBuf *d = dd.Next()) {
                if (rh->IsTerminated()) return;
                shownAny = true;
                if (tagged) {
                    rh->SetVar("dir", *d);
                    rh->Invoke("client-FstatInfo");
                } else {
                    Error line;
                    line.Set(MsgUserDirs::Dir) << *d;
                    rh->ReportError(&line);
                }
            }
        }
        if (ae.Test()) {
            report(i, &ae);
            continue;
        }
        // Tagged output stays silent about an argument without matches, unless the graph pass
        // follows and needs to know of it.
        if ((!tagged || graph) && !shownAny) {
            Error none;
            none.Set(MsgDmPipe::NoSuchFile) << arg;
            report(i, &none);
        }
    }
    if (graph) return usergraphdirs(rh, e, kept);
    rh->Release(e);
}
