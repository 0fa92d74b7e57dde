#include "dmc/graph/dmsubmitgraph.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/graph/dmgraphpipe.h"
#include "dm/graph/graphpermcheck.h"
#include "lbr/gitgraph.h"
#include "schema/graphvocab.h"
#include "schema/schemas.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

bool Debug(int level) { return Tunables::Get(DT_GRAPH) >= level; }

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// Opened for delete, purge, move/delete or archive: nothing to send.
bool OpenedToGo(int action) { return action == 2 || action == 6 || action == 7 || action == 9; }

StrBuf Hex(const unsigned char *id) {
    GraphSha s;
    s.Set(id);
    StrBuf out;
    s.Fmt(out);
    return out;
}

constexpr int ActionEdit = 1, ActionDelete = 2, ActionIntegrate = 4;
constexpr int TypeBinary = 0x10000;

}   // namespace

DmSubmitGraphData::DmSubmitGraphData(DmFileArgs &a, int s, const StrPtr &repo, bool l, GraphPermCheck &p, int c, bool r,
                                     Error *e)
    : args(a), slot(s), change(c), lfs(l), perm(p), reopen(r) {
    Dm *dm = args.GetDm();
    repoName.Set(repo);
    cache = dm->GetGraphCache(e);
    if (e->Test()) return;
    if (!dm->GetChange(change, changeRow, 0, e)) return;
    descRow.DEkey = changeRow.CHkey;
    if (!dm->GetDesc(descRow, 0, e)) return;
    if (!dm->GetUser(args.Caller()->user.USuser, userRow, e)) return;
    if (!dm->GetRepo(repoName, repoRow, 0, e)) return;
    LoadOpened(e);
    if (e->Test() || opened.empty()) return;
    CheckRefs(e);
    if (e->Test()) return;
    if (Debug(1)) DebugPrintf("DmSubmitGraphData constructor()\n");
    LoadRows(e);
}

DmSubmitGraphData::~DmSubmitGraphData() = default;

void DmSubmitGraphData::LoadOpened(Error *e) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    const StrPtr &client = caller->ClientName();
    const StrPtr &user = caller->user.USuser;
    StrBuf prefix;
    prefix << "//" << client << "/";
    DbLockSet ls(dm->Env(), caller);
    DbTable *wt = ls.GetDb(TBL_WORKINGG, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmScanPrefix(
        wt, &DmrWorkingG::WOcfile, prefix,
        [&](DmrWorkingG &w) {
            if (Same(w.WOclient, client) && Same(w.WOuser, user) && w.WOchange == change && Same(w.WOrepo, repoName))
                opened.push_back(w);
            return true;
        },
        e);
    if (e->Test()) {
        opened.clear();
        return;
    }
    std::stable_sort(opened.begin(), opened.end(), [](const DmrWorkingG &x, const DmrWorkingG &y) {
        return StrPtr::SCompare(x.WOdfile, y.WOdfile) < 0;
    });
}

void DmSubmitGraphData::CheckRefs(Error *e) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    const StrPtr &client = caller->ClientName();
    dm->GetSymbolicReference(repoName, client, branch, e);
    if (e->Test()) return;
    if (branch.IsEmpty()) DmrRepo::DefaultBranch(repoRow, branch);
    if (!perm.CanWriteRef(branch, e)) {
        if (!e->Test()) e->Set(MsgSubmitGraph::NoWriteRef) << caller->user.USuser << StrRef("write-ref") << branch;
        return;
    }
    haveFound = dm->GetHaveReference(repoName, client, haveRef, e) != 0;
    if (e->Test()) return;
    branchFound = dm->GetReference(repoName, RT_BRANCH, branch, branchRef, e) != 0;
    if (e->Test() || !branchFound) return;
    if (!haveFound) {
        e->Set(MsgSubmitGraph::NotSynced) << repoName;
        return;
    }
    if (memcmp(branchRef.RFref, haveRef.RFref, sizeof branchRef.RFref))
        e->Set(MsgSubmitGraph::HeadMoved)
            << StrRef("Submit") << repoName << branch << Hex(branchRef.RFref) << Hex(haveRef.RFref);
}

void DmSubmitGraphData::LoadRows(Error *e) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    const bool pathChecks = perm.IsWriteRefOnly(branch, e);
    if (e->Test()) return;
    if (pathChecks) perm.BuildWriteMaps();

    // The files of the workspace's own commit.
    std::map<std::string, DmpGraphRev> files;
    {
        DmGraphPipe pipe(dm, args, caller->ClientName(), nullptr, DmGraphRepoPipe::HaveStart, e);
        if (e->Test()) return;
        DmpGraphRev rev;
        while (pipe.Fetch(&rev, e)) {
            files.emplace(rev.REdfile.Text(), rev);
            rev = DmpGraphRev();
        }
        if (e->Test()) return;
    }

    DbLockSet ls(dm->Env(), caller);
    DbTable *lt = ls.GetDb(TBL_LOCKSG, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    for (const DmrWorkingG &w : opened) {
        DmpSubmitGraph row;
        row.work = w;
        auto it = files.find(w.WOdfile.Text());
        if (Debug(5)) DebugPrintf("submit fetched %s %x\n", w.WOdfile.Text(), it == files.end() ? 1 : 3);
        if (pathChecks && !perm.CanWritePath(w.WOdfile)) {
            e->Set(MsgSubmitGraph::NoWritePath) << w.WOdfile << branch;
            rows.clear();
            return;
        }
        if (it == files.end()) {
            // Not in the workspace's commit: a file new to the branch.
            row.rev.REdfile.Set(w.WOdfile);
            row.rev.REafile.Set(w.WOdfile);
            row.rev.RErev = 0;
            row.rev.REaction = ActionDelete;
            row.rev.RErslot = slot;
            changed = true;
        } else {
            row.rev = it->second;
        }
        if (OpenedToGo(w.WOaction)) {
            row.send = 0;
            changed = true;
        } else {
            row.send = 1;
        }
        if (w.WOaction == ActionEdit || w.WOaction == ActionIntegrate) {
            row.blobChanged = memcmp(w.WObsha, row.rev.REbsha, sizeof w.WObsha) != 0;
            if (row.blobChanged) changed = true;
        }
        row.rev.REtype = w.WOtype;
        row.rev.REatype = w.WOtype;
        bool found = false;
        DmScanPrefix(
            lt, &DmrLocks::LOdfile, w.WOdfile,
            [&](DmrLocks &l) {
                if (!Same(l.LOdfile, w.WOdfile)) return true;
                if (!l.LOislocked) return true;
                row.lock = l;
                found = true;
                return false;
            },
            e);
        if (e->Test()) {
            rows.clear();
            return;
        }
        if (found)
            row.lockState = Same(row.lock.LOuser, w.WOuser) && Same(row.lock.LOclient, w.WOclient)
                                ? DmpSubmitGraph::LockedHere
                                : DmpSubmitGraph::LockedElsewhere;
        if (!lfs && (w.WOtype & (TypeBinary | 0x1))) {
            StrBuf shown(repoName);
            if (shown.Length() > 4 && !strcmp(shown.Text() + shown.Length() - 4, ".git"))
                shown.SetLength(shown.Length() - 4);
            e->Set(MsgSubmitGraph::LfsDisabled) << shown;
            rows.clear();
            return;
        }
        rows.push_back(std::move(row));
    }
}

void DmSubmitGraphData::ReportLock(const DmpSubmitGraph &row, Error *e) {
    switch (row.lockState) {
    case DmpSubmitGraph::Unlocked: e->Set(MsgSubmitGraph::Locking) << row.work.WOdfile; break;
    case DmpSubmitGraph::LockedHere: e->Set(MsgSubmitGraph::AlreadyLocked) << row.work.WOdfile; break;
    default: e->Set(MsgSubmitGraph::LockedByOther) << row.work.WOdfile << row.lock.LOuser << row.lock.LOclient;
    }
}
