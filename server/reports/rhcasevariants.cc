// Case-insensitive file arguments on a server that minds case: the real
// paths that reach every case of an argument, found through the directory
// list, and the lower-cased pattern that keeps what the argument names.
#include <cstring>
#include <vector>

#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmdirs.h"
#include "server/frame/rh.h"
#include "server/reports/rhcasevariants.h"
#include "server/reports/userfilesmsg.h"

bool RhFoldsInDepotSyntax(DmFileArgs &probe, const StrPtr &arg, const StrPtr &path) {
    // Only depot paths can be matched against the lower-cased pattern.
    StrBuf all(path);
    all << "/...";
    Error pe;
    probe.ParseRevision(arg, 7, &pe);
    if (!pe.Test()) probe.SetPath(all, &pe);
    return !pe.Test() && !probe.ClientSyntax();
}

void Rh::ExpandCaseVariants(const StrPtr &argument, StrBuf &pattern, std::vector<StrBuf> &paths, bool ignoreChangeView,
                            Error *e) {
    DmFileArgs files(dm, services, caller, PB_LIST, e);
    if (e->Test()) return;
    DmFileArgs dirs(dm, services, caller, PB_LIST, e);
    if (e->Test()) return;
    if (!RhFoldsInDepotSyntax(files, argument, argument)) {
        pattern.Clear();
        paths.push_back(StrBuf(argument));
        return;
    }
    std::vector<StrBuf> variants;
    DmFileArgs::CaseVariants(argument, pattern, variants, true);
    const char *slash = strrchr(argument.Text(), '/');
    const char *last = slash ? slash + 1 : argument.Text();
    const char *suffix = strstr(last, "...") ? "/..." : "/*";
    if (variants.size() == 1 && variants[0].EndsWith("/", 1)) {
        paths.push_back(StrBuf(variants[0]) << (suffix + 1));
        return;
    }
    // The directories are matched against the pattern's directory part.
    const char *cut = strrchr(pattern.Text(), '/');
    const StrBuf folder(StrRef(pattern.Text(), cut ? (int)(cut - pattern.Text()) : pattern.Length()));
    DmDirsQuery q;
    q.includeDeleted = true;
    q.ignoreChangeView = ignoreChangeView;
    q.casePattern = &folder;
    for (const StrBuf &v : variants) {
        if (strstr(v.Text(), "...")) {
            e->Set(MsgUserFiles::EmbeddedWildcards) << v;
            return;
        }
        StrBuf a(v), b(v);
        a << "/...";
        b << "///...";
        files.ParseRevision(v, 7, e);
        if (!e->Test()) dirs.ParseRevision(v, 7, e);
        if (!e->Test()) files.SetPath(a, e);
        if (!e->Test()) dirs.SetPath(b, e);
        if (e->Test()) return;
        DmDirsData dd(files, dirs, q, e);
        if (e->Test()) return;
        while (const StrBuf *d = dd.Next()) paths.push_back(StrBuf(*d) << suffix);
    }
}
