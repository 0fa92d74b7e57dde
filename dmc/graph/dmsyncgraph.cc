/*
 * Works out, row by row, how the graph files of a client change when it moves to a target. The
 * constructor does the heavy work once: it refuses a move that the opened files do not allow, then
 * joins the wanted, had and opened files in memory by client path. Fetch walks the joined list and
 * turns the bits that say which sides met into an action, with a pending resolve for opened files.
 * The resolve and the had blob belong to the row last fetched, so they are read before the next
 * Fetch; the no-rows message makes sense once the rows are used up.
 */
#include "dmc/graph/dmsyncgraph.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/graph/dbpiperepouniq.h"
#include "dm/graph/dmcommitish.h"
#include "dm/graph/dmgraphpipe.h"
#include "dm/graph/graphobjects.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/msgdmpipe.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

const StrRef kEmpty("");

void Hex(const unsigned char *id, StrBuf &out) {
    GraphSha s;
    s.Set(id);
    s.Fmt(out);
}

}   // namespace

// An early return leaves the row list empty, so Fetch then gives null at once; the error tells
// failure from an empty result. CheckOpenFiles comes before Load so that a refused target costs no
// join.
DmSyncGraphData::DmSyncGraphData(DmFileArgs &a, const StrPtr *target, int f, Error *e) : args(a), force(f) {
    Dm *dm = args.GetDm();
    if (!dm) return;
    if (!dm->GetGraphCache(e)) return;
    typeMap.reset(dm->GetView(StrRef("typemap"), e));
    if (e->Test()) return;
    CheckOpenFiles(target, e);
    if (e->Test()) return;
    Load(target, e);
}

DmSyncGraphData::~DmSyncGraphData() = default;

// Two containments must hold in a repository that is checked: the wanted commit lies within the
// client's branch, and the commit the client has lies within the wanted one. With history 1-2-3-4,
// branch head 4 and have 2, wanting 3 passes, while wanting 1 fails the second test.
void DmSyncGraphData::CheckOpenFiles(const StrPtr *target, Error *e) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    if (!caller) return;
    {
        DbLockSet ls(dm->Env(), caller);
        std::unique_ptr<DbPipe> work(DmOpenWorkingPipe(ls, args, 0, 1, TBL_WORKINGG));
        if (!ls.Lock(e)) return;
        DmrWorkingG w;
        // One row is enough to know that something is opened. No row and a failed read both leave
        // here, and the constructor tells them apart by the error. The lock set ends with this
        // block, before the commit lookups below.
        if (!work->Fetch(&w, e)) return;
    }
    const StrPtr &client = caller->client.DOname;
    DbArray *repos = args.ClientRepos();
    RepoLimits &limits = args.GetRepoLimits();
    for (int i = 0; repos && i < repos->Count() && !e->Test(); i++) {
        const DmrRepo &repo = *(const DmrRepo *)repos->Get(i);
        RepoLimit *limit = limits.Find(repo.RPrepo);
        // With no limits given, all the client's repositories are checked; otherwise just those
        // the limits name.
        if (limits.Count() && !limit) continue;
        StrBuf branch;
        dm->GetSymbolicReference(repo.RPrepo, client, branch, e);
        if (e->Test()) return;
        if (branch.IsEmpty()) return e->Set(MsgSyncGraph::UnknownBranch), void();
        DmrReference haveRow;
        if (!dm->GetHaveReference(repo.RPrepo, client, haveRow, e)) {
            // A false return without an error means there is no such row, which gets its own
            // message; a read error is passed on unchanged.
            if (!e->Test()) e->Set(MsgSyncGraph::NoHaveRef);
            return;
        }
        GraphSha haveId;
        haveId.Set(haveRow.RFref);
        StrBuf haveHex;
        haveId.Fmt(haveHex);
        GraphCommit *have = dm->GetCommit(&haveId, e);
        if (e->Test()) return;
        std::unique_ptr<DmCommitish> head(dm->GetCommitish(repo.RPrepo, &branch, e));
        GraphCommit *headCommit = head && !e->Test() ? head->GetCommit(e) : nullptr;
        if (e->Test()) return;
        const GraphCommit *want = nullptr;
        std::unique_ptr<DmCommitish> wanted;
        if (limit) {
            // A Head limit means the head of the branch the client is on, found above. Other
            // limits use the commit they carry and resolve their commitish only when they carry
            // none.
            want = limit->kind == RepoLimit::Head ? headCommit : limit->commit;
            if (!want && limit->commitish && limit->kind != RepoLimit::Head) want = limit->commitish->GetCommit(e);
        } else {
            wanted.reset(dm->GetCommitish(repo.RPrepo, &client, target, e));
            want = wanted && !e->Test() ? wanted->GetCommit(e) : nullptr;
        }
        if (e->Test()) return;
        const StrPtr &argText = target ? *target : (const StrPtr &)kEmpty;
        // A commit that could not be found, though no error was set, is refused like a target that
        // is not forward.
        if (!have || !headCommit || !want) {
            e->Set(MsgSyncGraph::NotForward) << argText << haveHex;
            return;
        }
        StrBuf shown;
        if (target && !target->IsEmpty()) shown.Set(*target);
        else want->Id().Fmt(shown);
        // The answer 2 means that the first commit is contained in the second, so the argument
        // order matters: wanted against head here, have against wanted below. An error is tested
        // along with the answer, so that a failed comparison is not reported as a refusal.
        if (dm->CompareCommits(caller, repo.RPrepo, want->Id(), &headCommit->Id(), e) != 2 && !e->Test()) {
            // The same commit counts as contained.
            if (!(want->Id() == headCommit->Id())) {
                e->Set(MsgSyncGraph::OtherBranch) << shown << branch;
                return;
            }
        }
        if (e->Test()) return;
        if (!(have->Id() == want->Id()) && dm->CompareCommits(caller, repo.RPrepo, have->Id(), &want->Id(), e) != 2 &&
            !e->Test()) {
            e->Set(MsgSyncGraph::NotForward) << shown << haveHex;
            return;
        }
    }
}

// The sides are linked by index into want, not by pointer, because have-only rows are still
// appended while the map is in use. The final sort puts both kinds of row in client path order.
void DmSyncGraphData::Load(const StrPtr *target, Error *e) {
    (void)target;
    DmCaller *caller = args.Caller();
    const StrPtr &client = caller ? (const StrPtr &)caller->client.DOname : (const StrPtr &)kEmpty;
    pipe = std::make_unique<DmGraphPipe>(args.GetDm(), args, client, nullptr, DmGraphRepoPipe::NeedMatch, e);
    if (e->Test()) return;
    ViewMap *limit = args.LimitMap();
    const bool uniq = limit && limit->HasOverlays();
    bool ditto = false;
    for (int i = 0; limit && i < limit->Count(); i++)
        if (limit->GetEntry(i)->Type() == MapDitto) ditto = true;

    // Want side: one row per depot file (nested repositories settled),
    // mapped to its client path; with overlay lines the lowest view line
    // of a client path wins.
    std::vector<Joined> want;
    {
        DbPipeRepoUniq repoUniq(new DbPipeShare(pipe.get()), args, "REdfile", "RErslot");
        DmpGraphRev r;
        while (repoUniq.Fetch(&r, e)) {
            StrBuf cfile;
            // A file that the limit map does not map, or a missing limit map, gives no line and so
            // no want row.
            ViewMapEntry *line = limit ? limit->Translate(LHS, r.REdfile, cfile) : nullptr;
            if (line) {
                Joined j;
                j.which = 1;
                j.want = r;
                j.ncfile.Set(cfile);
                j.nslot = line->Slot();
                want.push_back(std::move(j));
            }
            r = DmpGraphRev();
        }
        if (e->Test()) return;
    }
    // Rows of one client path end up side by side with the lowest slot in front. If slots 7 and 3
    // both give one path, 3 comes first and the pass below drops 7, as it compares just with the
    // last row kept.
    std::stable_sort(want.begin(), want.end(), [](const Joined &x, const Joined &y) {
        const int c = StrPtr::SCompare(x.ncfile, y.ncfile);
        return c < 0 || (c == 0 && x.nslot < y.nslot);
    });
    if (uniq || ditto) {
        std::vector<Joined> kept;
        for (Joined &j : want)
            if (kept.empty() || StrPtr::SCompare(kept.back().ncfile, j.ncfile)) kept.push_back(std::move(j));
        want.swap(kept);
    }
    // Decided before have-only rows are appended to want, so it speaks of the target side alone.
    emptyReason = want.empty() ? &MsgDmPipe::NoSuchFile : nullptr;

    // Have side.
    std::vector<DmpGraphHave> have;
    {
        DmGraphHave *h = new DmGraphHave(args, e);
        DbPipeRepoUniq repoUniq(h, args, "HAcfile", "HArslot");
        if (e->Test()) return;
        DmpGraphHave row;
        while (repoUniq.Fetch(&row, e)) {
            have.push_back(row);
            row = DmpGraphHave();
        }
        if (e->Test()) return;
    }

    // The full join on the client path.
    std::map<std::string, size_t> byClient;
    for (size_t i = 0; i < want.size(); i++) byClient.emplace(want[i].ncfile.Text(), i);
    for (DmpGraphHave &h : have) {
        auto it = byClient.find(h.HAcfile.Text());
        if (it != byClient.end()) {
            want[it->second].have = h;
            want[it->second].which |= 2;
            continue;
        }
        Joined j;
        j.which = 2;
        j.have = h;
        // Have-only paths go into the map too, so that an opened file can find its row by either
        // side.
        byClient.emplace(h.HAcfile.Text(), want.size());
        want.push_back(std::move(j));
    }

    // Opened files join on the client path of whichever side gave the row,
    // so a file opened for add that the target brings meets its want row.
    if (Dm *dm = args.GetDm()) {
        DbLockSet ls(dm->Env(), caller);
        std::unique_ptr<DbPipe> work(DmOpenWorkingPipe(ls, args, 0, 1, TBL_WORKINGG));
        if (!ls.Lock(e)) return;
        DmrWorkingG w;
        while (work->Fetch(&w, e)) {
            auto it = byClient.find(w.WOcfile.Text());
            // The first opened row of a path is kept, and an opened file that meets neither side
            // adds no row.
            if (it != byClient.end() && !(want[it->second].which & 4)) {
                want[it->second].work = w;
                want[it->second].which |= 4;
            }
            w = DmrWorkingG();
        }
        if (e->Test()) return;
    }
    std::vector<std::pair<std::string, size_t>> order;
    for (size_t i = 0; i < want.size(); i++)
        order.emplace_back((want[i].which & 2) ? want[i].have.HAcfile.Text() : want[i].ncfile.Text(), i);
    std::sort(order.begin(), order.end());
    for (const auto &o : order) rows.push_back(std::move(want[o.second]));
}

// The pointer returned leads to the result member, which the next call overwrites. Files that need
// no change are passed over inside the loop, so null means the end of the rows or an error.
const DmSyncGraphRow *DmSyncGraphData::Fetch(Error *e) {
    while (!e->Test() && cursor < rows.size()) {
        Joined &j = rows[cursor++];
        if (Tunables::Get(DT_DMC) > 2)
            DebugPrintf(DT_DMC, " sync %d %s\n", j.which, (j.which & 2) ? j.have.HAcfile.Text() : j.ncfile.Text());
        DmSyncGraphRow &r = result;
        r = DmSyncGraphRow();
        r.rev = j.want;
        r.cfile.Set(j.have.HAcfile);
        r.dfile.Set(j.have.HAdfile);
        r.slot = j.want.RErslot;
        r.afile.Set(j.want.REafile);
        r.type = 0;
        memcpy(haveBlob, j.have.HAbsha, sizeof haveBlob);
        auto typed = [&]() {
            args.GraphFileType(nullptr, &r.rev, nullptr, typeMap.get(), e);
            r.type = r.rev.REtype;
            memcpy(r.bsha, r.rev.REbsha, sizeof r.bsha);
        };
        auto opened = [&](const unsigned char *base) {
            r.cfile.Set(j.work.WOcfile);
            // A file opened for delete returns before the resolve is built, so the resolve member
            // may still hold the values of an earlier row.
            if (DmActionDeletes(j.work.WOaction)) {
                r.action = GSYNC_OPENED_DELETE;
                return;
            }
            r.action = GSYNC_OPENED;
            r.type = j.work.WOtype;
            memcpy(r.bsha, r.rev.REbsha, sizeof r.bsha);
            resolve = DmrResolveG();
            resolve.RStfile.Set(j.work.WOcfile);
            resolve.RSffile.Set(j.want.REdfile);
            memcpy(resolve.RSbasesha, base, sizeof resolve.RSbasesha);
            memcpy(resolve.RSwantsha, j.want.REbsha, sizeof resolve.RSwantsha);
            resolve.RShow = HowMergeFrom;
            // ReportResolve masks the state with 0x1555, whose lowest bit is set, so a state of 1
            // passes and the resolve is reported.
            resolve.RSstate = 1;
            if (Tunables::Get(DT_DMC) >= 3) {
                StrBuf h, w;
                Hex(base, h);
                Hex(j.want.REbsha, w);
                DebugPrintf(DT_DMC, "Have %s\nWant %s\n", h.Text(), w.Text());
            }
        };
        switch (j.which) {
        case 1:
            r.action = GSYNC_ADD;
            r.dfile.Set(j.want.REdfile);
            r.cfile.Set(j.ncfile);
            typed();
            break;
        case 2:
            r.action = GSYNC_DELETE;
            r.slot = j.have.HArslot;
            memcpy(r.bsha, j.have.HAbsha, sizeof r.bsha);
            break;
        case 3:
            // Equal blobs leave nothing to transfer: the row is skipped without being counted,
            // unless force asks for the file again.
            if (memcmp(j.have.HAbsha, j.want.REbsha, sizeof j.have.HAbsha)) r.action = GSYNC_UPDATE;
            else if (force) r.action = GSYNC_REFRESH;
            else continue;
            typed();
            break;
        case 7: opened(j.have.HAbsha); break;
        case 5: {
            // Opened for add where the target brings the file: left to a
            // resolve from no base rather than written over.
            static const unsigned char zero[20] = {};
            r.dfile.Set(j.want.REdfile);
            opened(zero);
            break;
        }
        default: e->Set(MsgSyncGraph::BadJoin); return nullptr;
        }
        if (e->Test()) return nullptr;
        // ReportNoRows relies on this count covering the rows handed out, not those skipped or
        // failed.
        returned++;
        return &r;
    }
    return nullptr;
}

// The two opened messages are declared with one argument, so they get no local path. An action
// without a case leaves the error untouched.
void DmSyncGraphData::ReportAction(const DmSyncGraphRow &row, const StrPtr &local, Error *e) {
    switch (row.action) {
    case GSYNC_ADD: e->Set(MsgSyncGraph::Added) << row.dfile << local; break;
    case GSYNC_DELETE: e->Set(MsgSyncGraph::Deleted) << row.dfile << local; break;
    case GSYNC_UPDATE: e->Set(MsgSyncGraph::Updating) << row.dfile << local; break;
    case GSYNC_OPENED: e->Set(MsgSyncGraph::OpenedNotChanged) << row.dfile; break;
    case GSYNC_OPENED_DELETE: e->Set(MsgSyncGraph::OpenedForDelete) << row.dfile; break;
    case GSYNC_REFRESH: e->Set(MsgSyncGraph::Refreshing) << row.dfile << local; break;
    default: break;
    }
}

void DmSyncGraphData::ReportResolve(const DmrResolveG &r, Error *e) {
    if (!(r.RSstate & 0x1555)) return;
    StrBuf hex;
    Hex(r.RSwantsha, hex);
    e->Set(MsgSyncGraph::MustResolve) << r.RSffile << hex;
}

// Says nothing once a row has been returned. Otherwise the target side picks the message: either
// it gave no files, or it gave files and none needed a change.
void DmSyncGraphData::ReportNoRows(const StrPtr &target, Error *e) {
    if (returned) return;
    if (emptyReason) DmNoRowsError(e, nullptr, 0, *emptyReason, &target, nullptr);
    else e->Set(MsgSyncGraph::UpToDate) << target;
}

// The pipe is null when the constructor stopped before Load, for instance on a refused target.
bool DmSyncGraphData::NextRepo(StrBuf &repo, GraphSha &commit, StrBuf &branch, int &cleared) {
    return pipe && pipe->NextRepoCommit(repo, commit, branch, cleared);
}
