/*
 * Lists, creates and deletes branches for a graph workspace and moves the workspace from one to
 * another. Both entry points check options, service and access first, then build a
 * GraphBranchContext that does the branch work, while the helpers here turn its results into
 * client output. Switching has a second stage: the context fills in a revision argument, and a
 * GraphSyncer runs with it.
 */
#include "server/graph/usergraphswitch.h"

#include <vector>

#include "dm/dmcaller.h"
#include "dmc/graph/dmgraphbranch.h"
#include "schema/vocabnames.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhservicecheck.h"
#include "server/graph/usergraphsync.h"
#include "support/digest.h"
#include "support/options.h"

namespace {

// In tagged output "current" goes out with an empty value, so its presence is the signal; other
// branches lack it.
void ShowBranch(Rh *rh, const DmrReference &b, bool current) {
    StrBuf hex;
    Sha1::FmtHex(b.RFref, hex);
    const StrBuf depot = StripGitSuffix(b.RFrepo);
    if (rh->taggedOutput) {
        rh->SetVar("repo", b.RFrepo);
        rh->SetVar("repoName", depot);
        rh->SetVar("name", b.RFname);
        rh->SetVar("type", "branch");
        rh->SetVar("sha", hex);
        if (current) rh->SetVar("current", "");
        rh->Invoke("client-FstatInfo");
        return;
    }
    Error line;
    line.Set(current ? MsgGraphBranch::CurrentLine : MsgGraphBranch::Line) << depot << hex << b.RFname;
    rh->ReportError(&line);
}

// Without -m the limit is 0; -m 20 gives 20.
int Max(const Options &o) { return o['m'] ? (int)o['m']->Atoi64() : 0; }

void List(Rh *rh, GraphBranchContext &ctx, int max, bool all, Error *e) {
    ctx.ListBranches(
        max, all, [rh](const DmrReference &b, bool current) { ShowBranch(rh, b, current); }, e);
}

void Switch(Rh *rh, GraphBranchContext &ctx, const StrPtr &name, Error *e) {
    std::vector<GraphSwitchResult> results;
    StrBuf arg;
    ctx.SwitchBranch(name, results, arg, e);
    if (e->Test()) return;
    const StrBuf full = GraphBranchContext::FullName(name);
    for (const GraphSwitchResult &r : results) {
        Error line;
        GraphBranchContext::ResultMessage(r, name, full, &line);
        rh->ReportError(&line);
    }
    // The sync moves the have and head references and delivers the files.
    GraphSyncer sync(rh);
    // SetupParallel was not called on this syncer, so it has no queue and content goes directly or
    // through the proxy.
    sync.Sync(1, &arg, e);
}

}   // namespace

void usergraphswitch(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.Parse("acdln:m#", Options::NONE | Options::ONE, MsgUserGraphSwitch::Usage, e);
    if (e->Test()) return;
    const Options &o = args.opts;
    const bool plain = !o['c'] && !o['d'] && !o['l'];
    if (rh->CheckService(SVCF_META_RW, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;
    GraphBranchContext ctx(rh->dm, rh->services, rh->caller, e);
    if (e->Test()) return;
    ctx.SetAll(o['a'] != nullptr);
    // Narrowing to one repository has to precede the branch work below. It needs a branch
    // argument, so a bare listing cannot use it.
    if (const StrPtr *n = o['n']) {
        if (!args.argc) return e->Set(MsgUserGraphSwitch::Usage), void();
        StrBuf repo, depot;
        if (rh->CheckRepoName(n, &repo, nullptr, &depot, nullptr, e)) return;
        ctx.SetRepo(repo, depot);
    }
    auto report = [rh](Error &m) { rh->ReportError(&m); };
    // A missing argument wins over -c and -d and lists. With an argument, -c is tried before -d,
    // and -l on its own ends in the usage message.
    if (!args.argc) {
        List(rh, ctx, Max(o), o['l'] != nullptr, e);
    } else if (o['c']) {
        ctx.CreateBranch(args.argv[0], report, e);
    } else if (o['d']) {
        ctx.DeleteBranch(args.argv[0], report, e);
    } else if (plain) {
        Switch(rh, ctx, args.argv[0], e);
    } else {
        return e->Set(MsgUserGraphSwitch::Usage), void();
    }
    if (!e->Test() && !rh->IsTerminated()) rh->Release(e);
}

// DropFirst takes off the leading word before parsing. This path just lists, hence the read-level
// service check and the gate without a client.
void userGraphBranches(Rh *rh, Error *e) {
    RhArgs args(rh);
    args.DropFirst();
    args.Parse("m#", Options::NONE | Options::ONE, MsgUserGraphSwitch::Usage, e);
    if (e->Test()) return;
    if (rh->CheckService(SVCF_META_READ, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    GraphBranchContext ctx(rh->dm, rh->services, rh->caller, e);
    if (e->Test()) return;
    ctx.SetAll(true);
    List(rh, ctx, Max(args.opts), true, e);
    if (!e->Test()) rh->Release(e);
}
