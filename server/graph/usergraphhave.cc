// have of the graph repositories a workspace maps: per repository its have
// reference (the commit) and head reference (the branch), after the
// ordinary have list or alone with --graph-only. Each argument's error of
// the ordinary pass is settled against the graph pass's, so that an
// argument served by either shows none and one served by neither one.
#include <vector>

#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/graph/dmgraphpipe.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgfileargs.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/graph/dmgraphhavelist.h"
#include "schema/dmrrows.h"
#include "server/frame/rh.h"
#include "server/graph/usergraphlists.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

const StrRef kEmpty("");

}   // namespace

// limit names the step the graph error comes from: 1 the argument's set-up, 2 an intermediate
// failure, 0 an empty outcome. usergraphhave passes 1 and 0. At most one error is reported, and
// graph is cleared on return.
void SettleGraphError(Rh *rh, Error &graph, Error *ordinary, const StrPtr &arg, int limit, const char *who) {
    if (Tunables::Get(DT_GRAPH) > 5) {
        StrBuf g, o;
        graph.Fmt(g);
        DebugPrintf(DT_GRAPH, "%s: graph %s error [%s] [%s]\n", who,
                    limit == 1   ? "limit"
                    : limit == 2 ? "intermediate"
                                 : "empty",
                    g.Text(), arg.Text());
        if (ordinary && ordinary->GetSeverity() >= E_WARN) {
            ordinary->Fmt(o);
            DebugPrintf(DT_GRAPH, "%s: filerev error [%s] [%s]\n", who, o.Text(), arg.Text());
        }
    }
    // A null ordinary means there is no kept error to weigh against, so the graph error is shown
    // as it is.
    if (!ordinary) {
        rh->ReportError(&graph);
    } else if (limit == 2) {
        rh->ReportError(ordinary->GetSeverity() >= E_FAILED ? ordinary : &graph);
    } else if (ordinary->GetSeverity() < E_WARN) {
        // The ordinary pass served it.
    } else if (ordinary->CheckId(MsgFileArgs::InvalidRevName) && limit) {
        // Both passes stumbled over the same revision name, so one message replaces the two. The
        // name comes from the ordinary error's own dictionary, which may be absent.
        Error both;
        StrDict *d = ordinary->GetDict();
        const StrPtr *value = d ? d->GetVar("arg") : nullptr;
        both.Set(MsgUserGraphLists::InvalidRevRef) << (value ? *value : kEmpty);
        rh->ReportError(&both);
    } else if (limit && !ordinary->CheckId(MsgDmPipe::NoSuchFile)) {
        rh->ReportError(ordinary);
    } else if (!limit && ordinary->CheckId(MsgDmPipe::NoSuchFile) && graph.CheckId(MsgDmPipe::NoSuchFile)) {
        rh->ReportError(ordinary);
    } else {
        // Two cases end here: a set-up failure beside an ordinary NoSuchFile, and an empty outcome
        // where the two passes do not both say NoSuchFile.
        rh->ReportError(&graph);
    }
    graph.Clear();
}

void usergraphhave(Rh *rh, int argc, const StrPtr *argv, Error *e, std::vector<Error> *errors) {
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_LIST, e);
    if (e->Test()) return;
    const bool tagged = rh->taggedOutput;
    const int n = argc ? argc : 1;
    // Without arguments the loop still runs once, with a null argument for SetArg and kEmpty for
    // the messages.
    for (int i = 0; i < n && !e->Test(); i++) {
        const StrPtr &arg = argc ? argv[i] : kEmpty;
        // The kept errors are matched to the arguments by position. A missing or shorter list
        // gives null.
        Error *ordinary = errors && i < (int)errors->size() ? &(*errors)[(size_t)i] : nullptr;
        Error ge;
        args.SetArg(argc ? &arg : nullptr, 14, &ge);
        if (ge.Test()) {
            SettleGraphError(rh, ge, ordinary, arg, 1, "usergraphhave");
            continue;
        }
        DmHaveGraphData hd(args, &ge);
        if (ge.Test()) {
            // These two errors concern one argument and are settled like an empty result. Another
            // error becomes the command's own and ends it without a Release.
            if (!ge.CheckId(MsgFileArgs::NoCommitNamed) && !ge.CheckId(MsgGraphPipe::AccessDenied)) {
                *e = ge;
                return;
            }
            SettleGraphError(rh, ge, ordinary, arg, 0, "usergraphhave");
            continue;
        }
        // One tagged record per repository.
        StrBuf last;
        bool open = false;
        while (const DmrReference *r = hd.Next()) {
            if (rh->IsTerminated()) return;
            if (!tagged) {
                Error line;
                DmHaveGraphData::Report(*r, &line);
                rh->ReportError(&line);
                continue;
            }
            // A record is sent when the repository changes, so rows of one repository must be
            // adjacent. Rows A, A, B are tagged 0, 1, 0: A goes out when B arrives, and B after
            // the loop.
            const bool same = open && !StrPtr::SCompare(last, r->RFrepo);
            if (open && !same) rh->Invoke("client-FstatInfo");
            DmHaveGraphData::Tag(*rh, *r, same ? 1 : 0);
            last.Set(r->RFrepo);
            open = true;
        }
        if (open) rh->Invoke("client-FstatInfo");
        hd.CheckEmpty(arg, &ge);
        if (ge.GetSeverity() >= E_WARN) SettleGraphError(rh, ge, ordinary, arg, 0, "usergraphhave");
    }
    if (!e->Test() && !rh->IsTerminated()) rh->Release(e);
}
