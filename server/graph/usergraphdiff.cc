// diff2 of graph files: the pairs of the two arguments' files, compared
// by blob id, and the differences of those whose content differs.
#include "server/graph/usergraphdiff.h"

#include <memory>

#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dmc/graph/dmdiffgraph.h"
#include "lbr/lbr.h"
#include "schema/dmrrows.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/graph/usergraphfilelog.h"
#include "server/reports/userdiffmsg.h"
#include "support/options.h"

namespace {

const StrRef kNo("no");

Lbr *OpenBlob(Rh *rh, DmFileArgs &args, const DmpGraphRev &row, Error *e) {
    return rh->services->OpenGraphBlob(args.ClientRepos(), args.ClientRepoMap(), row.REafile, row.REbsha, e);
}

const char *StatusWord(int status) {
    switch (status) {
    case DmpDiff2Graph::LeftOnly: return "left only";
    case DmpDiff2Graph::RightOnly: return "right only";
    case DmpDiff2Graph::Content: return "content";
    default: return "identical";
    }
}

}   // namespace

bool IsGraphDiff2(Rh *rh, int argc, const StrPtr *argv) {
    if (argc < 2 || !argv) return false;
    Error dropped;
    DmrRepo row;
    return FindRepoOfPath(rh->dm, argv[argc - 2], row, &dropped) &&
           FindRepoOfPath(rh->dm, argv[argc - 1], row, &dropped);
}

void usergraphdiff2(Rh *rh, Error *e) {
    RhArgs argList(rh);
    static const int longOpts[] = {'d', 'u', 'O', 'q', 0};
    argList.Parse("d:O:qu", longOpts, Options::TWO, MsgUserGraphDiff::Diff2Usage, e);
    if (e->Test()) return;
    Options &o = argList.opts;
    const bool quiet = o['q'] != nullptr, unified = o['u'] != nullptr;
    // The ordinary diff2 has refused any -O letter but "d".
    const bool quietSame = o['O'] != nullptr;
    const bool skip = quiet || quietSame;
    StrBuf diffFlags;
    for (int i = 0; const StrPtr *d = o.GetValue('d', 0, i); i++) diffFlags << *d;
    DmFileArgs left(rh->dm, rh->services, rh->caller, 2, e);
    if (e->Test()) return;
    DmFileArgs right(rh->dm, rh->services, rh->caller, 2, e);
    if (e->Test()) return;
    right.SetAltMessages();
    const StrPtr &leftArg = argList.argv[0], &rightArg = argList.argv[1];
    left.SetArg(&leftArg, 15, e);
    if (!e->Test()) right.SetArg(&rightArg, 15, e);
    if (e->Test()) return;
    if (!left.ArgMapCount() || !right.ArgMapCount()) {
        e->Set(MsgUserDiff::NeedPaths);
        return;
    }
    DmDiff2GraphData dd(left, right, skip, rh->apiLevel > 56, rh->apiLevel > 66, e);
    if (e->Test()) return;
    const bool tagged = rh->taggedOutput && rh->apiLevel > 56;
    const bool typeLevel = rh->apiLevel > 78;
    StrBuf uflags("u");
    uflags << diffFlags;
    while (const DmpDiff2Graph *p = dd.Next()) {
        if (rh->IsTerminated()) return;
        const bool content = p->status == DmpDiff2Graph::Content;
        std::unique_ptr<Lbr> a, b;
        if (content && !tagged) {
            Error fe;
            a.reset(OpenBlob(rh, left, p->left, &fe));
            if (a) b.reset(OpenBlob(rh, right, p->right, &fe));
            if (rh->ReportIfError(&fe)) continue;
        }
        if (tagged) {
            rh->SetVar("status", StatusWord(p->status));
            if (p->status != DmpDiff2Graph::RightOnly) rh->SetVar("depotFile", p->left.REdfile);
            if (p->status != DmpDiff2Graph::LeftOnly) rh->SetVar("depotFile2", p->right.REdfile);
            rh->Invoke("client-FstatInfo");
            continue;
        }
        Error fe;
        if (unified) {
            if (!content) continue;
            Error header;
            dd.UnifiedHeader(*p, true, &header);
            rh->ReportError(&header);
            rh->DiffLbrFiles(&kNo, a.get(), b.get(), nullptr, nullptr, 0, uflags, &fe);
        } else {
            if (!(p->status == DmpDiff2Graph::Identical && skip)) {
                Error header;
                dd.Header(*p, typeLevel, &header);
                rh->ReportError(&header);
            }
            if (content && !quiet) rh->DiffLbrFiles(&kNo, a.get(), b.get(), nullptr, nullptr, 0, diffFlags, &fe);
        }
        rh->ReportIfError(&fe);
    }
    Error none;
    dd.CheckEmpty(leftArg, rightArg, &none);
    if (none.GetSeverity() >= E_WARN) rh->ReportError(&none);
    rh->Release(e);
}
