/*
 * Decides what opening files for add, edit or delete means in a graph workspace. The constructor
 * checks the requested type and loads the type map, then Decide joins three sources by depot file
 * (have rows, opened rows and the files of the workspace's commit) and turns each match into a
 * result code with a ready working row. Only an add that matched nothing goes on to NewFile, which
 * builds the row from the path itself. Errors stop the work at once through e, so it must be
 * tested before the rows are used. DmPutWorkingGraph is the separate step that stores a row.
 */
#include "dmc/graph/dmopengraph.h"

#include <cstring>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmworkrows.h"
#include "dm/graph/dbpiperepouniq.h"
#include "dm/graph/dmgraphpipe.h"
#include "dm/graph/graphtreecheck.h"
#include "dm/graph/graphtreewalk.h"
#include "dm/msgdm.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/msgdmpipe.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/tunables.h"

namespace {

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// Table A: a file the workspace has from its commit, not opened.
int TableA(DmAction revAction, DmAction action) {
    // The first index is 1 when the commit's revision is itself a deletion, the second is the
    // action as add, edit, delete. Adding a file that is there gives GOPEN_EXISTS, adding one
    // whose revision is a deletion gives GOPEN_OPEN. The action must already be folded to these
    // three, or the index leaves the table.
    static const int codes[2][3] = {{GOPEN_EXISTS, GOPEN_EDIT, GOPEN_DELETE}, {GOPEN_OPEN, GOPEN_EDIT, GOPEN_DELETE}};
    return codes[DmActionDeletes(revAction)][action];
}

// Table B: a file the workspace has and has opened; 0 reopens it for the
// new action. Move/delete counts as delete, move/add as add, and archive
// as purge.
int TableB(DmAction opened, DmAction action) {
    // The columns are add, edit and delete, the new action. A branched file asked for edit gives
    // GOPEN_NOW_ADD, since it remains an add; one opened for edit and now asked for delete gives
    // 0, which Decide turns into GOPEN_DELETE.
    static const int codes[7][3] = {
        {GOPEN_ALREADY, 0, 0},               // add
        {0, GOPEN_ALREADY, 0},               // edit
        {0, 0, GOPEN_ALREADY},               // delete
        {GOPEN_NOW_ADD, GOPEN_NOW_ADD, 0},   // branch
        {0, GOPEN_NOW_EDIT, 0},              // integrate
        {GOPEN_NOW_ADD, GOPEN_NOW_ADD, 0},   // import
        {0, 0, 0},                           // purge
    };
    const int row = opened == ActMoveDelete ? ActDelete
                    : opened == ActMoveAdd  ? ActAdd
                    : opened == ActArchive  ? ActPurge
                                            : opened;
    // An opened action outside the table is treated as 0, a plain reopen.
    return row >= 0 && row < 7 ? codes[row][action] : 0;
}

// One depot file with what each source knows of it. which is the sum of the bits: 5 is a have row
// and a revision with nothing opened, 7 is all three. A part whose bit is not set holds default
// values.
struct Joined {
    int which = 0;   // 1 have, 2 opened, 4 revision
    DmpGraphHave have;
    DmrWorkingG work;
    DmpGraphRev rev;
};

}   // namespace

// Folds move/delete into delete and move/add into add first, because the code tables have columns
// for add, edit and delete only.
DmOpenGraphData::DmOpenGraphData(DmFileArgs &a, int c, const StrPtr &argText, DmAction act, int type, Error *e)
    : args(a),
      change(c),
      arg(argText),
      action(act == ActMoveDelete ? ActDelete
             : act == ActMoveAdd  ? ActAdd
                                  : act) {
    // 0xffff means that no type was asked for; typeGiven then stays false and GraphFileType gets a
    // null type.
    if (type != 0xffff) {
        if (!IsGraphFileType(type, e)) return;
        typeGiven = true;
        fileType = type;
    }
    Dm *dm = args.GetDm();
    if (!dm || !args.Caller()) return;
    if (!dm->GetGraphCache(e)) return;
    typeMap.reset(dm->GetView(StrRef("typemap"), e));
    if (e->Test()) return;
    Decide(e);
    // Empty rows without an error mean that the argument matched neither a have row nor an opened
    // one. For an add that is the normal case of a new file; for edit and delete it is left to
    // ReportNoRows.
    if (!e->Test() && rows.empty() && action == ActAdd) NewFile(e);
}

// Defined here, where map/viewmap.h is included, so that the destructor is compiled with ViewMap a
// complete type.
DmOpenGraphData::~DmOpenGraphData() = default;

// Finds the client repository that holds a depot file, or -1. Repositories can nest, so the
// longest match wins: "//a/b/c/x" lies under both "//a/b/" and "//a/b/c/" and belongs to the
// second.
int DmOpenGraphData::RepoSlot(const StrPtr &depotFile) const {
    DbArray *repos = args.ClientRepos();
    int best = -1, bestLength = -1;
    for (int i = 0; repos && i < repos->Count(); i++) {
        const DmrRepo &r = *(const DmrRepo *)repos->Get(i);
        StrBuf base = StripGitSuffix(r.RPrepo);
        // With the slash, "//a/b" does not claim "//a/bc/x".
        base << "/";
        if (!StrPtr::SCompareN(base, depotFile) && base.Length() > bestLength) {
            best = i;
            bestLength = base.Length();
        }
    }
    return best;
}

bool DmOpenGraphData::CheckMirror(int slot, const StrPtr &path, const char *what, Error *e) {
    DbArray *repos = args.ClientRepos();
    const DmrRepo *r = repos && slot >= 0 ? (const DmrRepo *)repos->Get(slot) : nullptr;
    // An unknown slot passes as not mirrored; NewFile refuses a missing repository itself before
    // it calls this.
    if (!r || r->RPmirror.IsEmpty()) return true;
    e->Set(MsgOpenGraph::Mirrored) << what << path << StripGitSuffix(r->RPrepo);
    return false;
}

// Reports through e alone, so callers test it afterwards. The row needs its repository and depot
// file set by then.
void DmOpenGraphData::CheckSubmodule(const DmrWorkingG &row, Error *e) {
    const std::string repo = row.WOrepo.Text();
    auto it = submodules.find(repo);
    // The map is read once per repository and kept for the other rows. A null map is kept too and
    // means nothing to check, whereas a failed read returns before anything is stored.
    if (it == submodules.end()) {
        std::unique_ptr<ViewMap> map(args.GetDm()->GetSubmoduleMap(row.WOrepo, e));
        if (e->Test()) return;
        it = submodules.emplace(repo, std::move(map)).first;
    }
    if (it->second && it->second->Count() && it->second->Check(LHS, row.WOdfile))
        e->Set(MsgOpenGraph::Submodule) << StripGitSuffix(row.WOrepo) << row.WOdfile;
}

void DmOpenGraphData::Decide(Error *e) {
    Dm *dm = args.GetDm();
    DmCaller *caller = args.Caller();
    const StrPtr &client = caller->ClientName();
    const StrPtr &user = caller->user.USuser;

    // The pairing on the depot file of the have rows and the opened rows,
    // each then probed against the files of the workspace's commits.
    std::vector<Joined> joined;
    // Maps a depot file to its index in joined. Indexes stay valid when the vector grows, which
    // pointers to its elements would not.
    std::map<std::string, size_t> byDepot;
    {
        DbPipeRepoUniq have(new DmGraphHave(args, e), args, "HAcfile", "HArslot");
        if (e->Test()) return;
        DmpGraphHave h;
        while (have.Fetch(&h, e)) {
            // The first have row of a depot file wins; later ones are dropped.
            if (byDepot.emplace(h.HAdfile.Text(), joined.size()).second) {
                Joined j;
                j.which = 1;
                j.have = h;
                joined.push_back(std::move(j));
            }
            h = DmpGraphHave();
        }
        if (e->Test()) return;
    }
    {
        // The block ends the table locks before the files of the commit are read.
        DbLockSet ls(dm->Env(), caller);
        std::unique_ptr<DbPipe> work(DmOpenWorkingPipe(ls, args, 1, 0, TBL_WORKINGG));
        if (!ls.Lock(e)) return;
        DmrWorkingG w;
        while (work->Fetch(&w, e)) {
            auto it = byDepot.find(w.WOdfile.Text());
            // Opened without a have row, as a file opened for add can be: the entry starts with
            // bit 2 alone. Otherwise the bit joins the have row, and a second opened row for the
            // same file is ignored.
            if (it == byDepot.end()) {
                byDepot.emplace(w.WOdfile.Text(), joined.size());
                Joined j;
                j.which = 2;
                j.work = w;
                joined.push_back(std::move(j));
            } else if (!(joined[it->second].which & 2)) {
                joined[it->second].work = w;
                joined[it->second].which |= 2;
            }
            w = DmrWorkingG();
        }
        if (e->Test()) return;
    }
    // Nothing to decide; this is how a new file reaches NewFile.
    if (joined.empty()) return;
    {
        DmGraphPipe files(dm, args, client, nullptr, DmGraphRepoPipe::HaveStart, e);
        if (e->Test()) return;
        DmpGraphRev r;
        while (files.Fetch(&r, e)) {
            auto it = byDepot.find(r.REdfile.Text());
            // Revisions only complete entries that exist already. A file of the commit with
            // neither a have nor an opened row gets no result here.
            if (it != byDepot.end() && !(joined[it->second].which & 4)) {
                joined[it->second].rev = r;
                joined[it->second].which |= 4;
            }
            r = DmpGraphRev();
        }
        if (e->Test()) return;
    }
    // Copied out of the map, so the results follow the depot path and not the order in which the
    // sources delivered them.
    std::vector<std::pair<std::string, size_t>> order(byDepot.begin(), byDepot.end());

    for (const auto &o : order) {
        Joined &j = joined[o.second];
        if (Tunables::Get(DT_DMC) > 2)
            DebugPrintf(DT_DMC, "open %s %s %s %d\n", (j.which & 1) ? j.have.HAdfile.Text() : "--",
                        (j.which & 2) ? j.work.WOdfile.Text() : "--", (j.which & 4) ? j.rev.REdfile.Text() : "--",
                        j.which);
        // 0 stands for undecided. revTypes records whether there is a revision whose type
        // GraphFileType can use.
        int code = 0;
        bool revTypes = false;
        switch (j.which) {
        case 1:
        // A have row without its file in the commit is a contradiction, and it ends the whole
        // argument, not just this file.
        case 3: e->Set(MsgOpenGraph::NotInRevisions) << j.have.HAdfile; return;
        case 4: continue;
        case 5:
            if (!CheckMirror(j.have.HArslot, j.have.HAdfile, "edit", e)) return;
            code = TableA(j.rev.REaction, action);
            revTypes = true;
            break;
        // In the commit and opened but without a have row: the code is chosen as for a plain open,
        // yet the revision still counts for the type.
        case 6: revTypes = true; break;
        case 7:
            code = TableB(j.work.WOaction, action);
            revTypes = true;
            break;
        default: break;
        }
        // Reached with 0 for join codes 2 and 6 and for the zeros of table B: the action alone
        // gives the code.
        if (!code) code = action == ActAdd ? GOPEN_OPEN : action == ActEdit ? GOPEN_EDIT : GOPEN_DELETE;

        DmpOpenGraphResult res;
        DmrWorkingG &w = res.work;
        const bool opened = j.which & 2;
        // Chooses between carrying the opened row over and building a new one. GOPEN_EDIT and
        // GOPEN_DELETE replace the opened row even if there is one: a file opened for add and now
        // asked for edit gets a fresh row under the caller's client and user.
        const bool copy =
            opened && (code == GOPEN_OPEN || code == GOPEN_ALREADY || code == GOPEN_NOW_ADD || code == GOPEN_NOW_EDIT);
        if (copy) {
            w.WOcfile = j.work.WOcfile;
            w.WOdfile = j.work.WOdfile;
            w.WOclient = j.work.WOclient;
            w.WOuser = j.work.WOuser;
            w.WOmfile = j.work.WOmfile;
            w.WOstatus = j.work.WOstatus;
            memcpy(w.WObsha, j.work.WObsha, sizeof w.WObsha);
            w.WOrepo = j.work.WOrepo;
            w.WOchange = change;
            w.WOaction = action;
            if (code != GOPEN_OPEN) {
                // Overrides the requested action set above: an edit of a branched file is stored
                // as an add.
                if (code == GOPEN_NOW_ADD) w.WOaction = ActAdd;
                if (code == GOPEN_NOW_EDIT) w.WOaction = ActEdit;
                // The opened rows were not filtered by owner, so the row may belong to someone
                // else. The client is tested first; a row of another client and another user is
                // reported as the other client's.
                if (!Same(j.work.WOclient, client)) code = GOPEN_OTHER_CLIENT;
                else if (!Same(j.work.WOuser, user)) code = GOPEN_OTHER_USER;
                w.WOtampered = 0;
                // Undoes the copy made above, so WOmfile survives only for GOPEN_OPEN.
                w.WOmfile.Clear();
            }
        } else {
            // A fresh row. Without a have row (join codes 2 and 6) the
            // paths and the repository come from the opened row, without
            // a revision from the have or opened row.
            const bool have = j.which & 1;
            w.WOdfile = (j.which & 4) ? j.rev.REdfile : have ? j.have.HAdfile : j.work.WOdfile;
            w.WOcfile = have ? j.have.HAcfile : j.work.WOcfile;
            w.WOtype = j.rev.REtype;
            w.WOaction = action;
            w.WOchange = change;
            w.WOclient = client;
            w.WOuser = user;
            if (have) w.WOrepo.Set(DmGraphHave::RepoName(args, j.have.HArslot));
            else w.WOrepo = j.work.WOrepo;
            // Without a revision the id keeps its default value.
            if (j.which & 4) memcpy(w.WObsha, j.rev.REbsha, sizeof w.WObsha);
        }
        res.code = code;
        // GraphFileType takes a non-const revision, so it gets a copy and the joined entry stays
        // as read.
        DmpGraphRev rev = j.rev;
        res.check =
            args.GraphFileType(&w, revTypes ? &rev : nullptr, typeGiven ? &fileType : nullptr, typeMap.get(), e);
        if (e->Test()) return;
        CheckSubmodule(w, e);
        if (e->Test()) return;
        // w refers into res and must not be used after this move.
        rows.push_back(std::move(res));
    }
}

// Builds the row of an add that Decide knew nothing about. A path that cannot be placed in the
// client map returns without a row, which leaves the explanation to ReportNoRows; a path that is
// mapped but not allowed sets an error.
void DmOpenGraphData::NewFile(Error *e) {
    DmCaller *caller = args.Caller();
    StrBuf path(args.ArgPath().Length() ? (const StrPtr &)args.ArgPath() : (const StrPtr &)arg);
    StrBuf clientForm;
    if (!caller->LocalToClientPath(path, clientForm, e)) return;
    ViewMap *map = args.ClientMap();
    if (!map) return;
    StrBuf prefix;
    prefix << "//" << caller->ClientName() << "/";
    // The path can come back in client or in depot syntax. The "//client/" prefix tells which, and
    // so from which side of the map the other path is derived.
    const bool clientSyntax = !StrPtr::SCompareN(prefix, clientForm);
    StrBuf depot, clientPath;
    if (clientSyntax) {
        clientPath.Set(clientForm);
        if (!map->Translate(RHS, clientPath, depot)) return;
    } else {
        depot.Set(clientForm);
        if (!map->Translate(LHS, depot, clientPath)) return;
    }
    DmpOpenGraphResult res;
    DmrWorkingG &w = res.work;
    w.WOdfile.Set(depot);
    DmvValidateName(w.WOdfile, VN_FILE_NAME, e);
    if (e->Test()) return;
    w.WOcfile.Set(clientPath);
    DmvValidateName(w.WOcfile, VN_FILE_NAME, e);
    if (e->Test()) return;
    w.WOaction = ActAdd;
    w.WOchange = change;
    w.WOclient = caller->ClientName();
    w.WOuser = caller->user.USuser;
    res.check = args.GraphFileType(&w, nullptr, typeGiven ? &fileType : nullptr, typeMap.get(), e);
    if (e->Test()) return;
    const int slot = RepoSlot(w.WOdfile);
    if (slot < 0) {
        // The client map can cover a path that no repository of the client holds, so being mapped
        // is not enough.
        e->Set(MsgOpenGraph::NoRepo) << w.WOdfile;
        return;
    }
    if (!CheckMirror(slot, w.WOdfile, "add", e)) return;
    // A slot of 0 or more proves that the repository list exists and has this entry.
    const DmrRepo &repo = *(const DmrRepo *)args.ClientRepos()->Get(slot);
    w.WOrepo = repo.RPrepo;
    // The name becomes tree entries at submit: refused there, so here.
    const int skip = repo.RPrepo.Length() - 3;   // the repository and its "/"
    if (skip > 0 && skip <= w.WOdfile.Length() &&
        !GraphTreeCheck::CheckPath(w.WOdfile, StrRef(w.WOdfile.Text() + skip, w.WOdfile.Length() - skip), e))
        return;
    res.code = GOPEN_OPEN;
    {
        // The file can be in the workspace's commit although there is no have row for it. The row
        // is then still returned, but with GOPEN_EXISTS in place of GOPEN_OPEN.
        DmGraphPipe files(args.GetDm(), args, caller->ClientName(), nullptr, DmGraphRepoPipe::HaveStart, e);
        if (e->Test()) return;
        DmpGraphRev r;
        while (files.Fetch(&r, e))
            if (Same(r.REdfile, w.WOdfile)) {
                res.code = GOPEN_EXISTS;
                break;
            }
        if (e->Test()) return;
    }
    // Comes after WOrepo is set, as the submodule map is looked up by it.
    CheckSubmodule(w, e);
    if (e->Test()) return;
    rows.push_back(std::move(res));
}

void DmOpenGraphData::ReportResult(const DmpOpenGraphResult &row, int clientLevel, Error *e) {
    // Every code but GOPEN_EXISTS gets the Opened message; the action filled in tells add, edit
    // and delete apart.
    e->Set(row.code == GOPEN_EXISTS ? MsgOpenGraph::Existing : MsgOpenGraph::Opened)
        << row.work.WOdfile << DmvFmtAction(row.work.WOaction, clientLevel);
}

void DmOpenGraphData::ReportNoRows(Error *e) {
    if (!rows.empty()) return;
    DmMapEmptyError(e, args.LimitMap(), MsgDmPipe::NoSuchFile, &arg, nullptr);
}

StrBuf DmGraphHex(const unsigned char *id) {
    StrBuf out;
    // id must point to a whole SHA-1 value of 20 bytes, as no length is passed.
    Sha1::FmtHex(id, out);
    return out;
}

// Stores the working row and its lock row together. Both tables are write-locked in one set,
// because revert and reopen treat a working row without a lock row as a fatal error.
void DmPutWorkingGraph(Dm *dm, const DmrWorkingG &row, EntityLocks *locks, Error *e) {
    // Taken before the table locks and held until the function returns.
    DmClientLock entity(locks, row.WOclient, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env());
    DbTable *lt = ls.GetDb(TBL_LOCKSG, DbLockSet::WRITE);
    DbTable *wt = ls.GetDb(TBL_WORKINGG, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrWorkingG old;
    old.WOcfile = row.WOcfile;
    // The client path is the key. An existing row for the same depot file is replaced; one for
    // another depot file is refused, since a single workspace file cannot stand for two depot
    // files.
    if (wt->Get(&old, e) && !Same(old.WOdfile, row.WOdfile)) {
        e->Set(MsgDm::AlreadyOpenedAs) << row.WOcfile << row.WOdfile << old.WOdfile;
        return;
    }
    // Get returns false both when there is no row, which is fine, and when the read failed; only
    // the second stops here.
    if (e->Test()) return;
    DmrWorking w;
    // The lock row is derived from an ordinary working row, so the graph row's columns are copied
    // into one first.
    DmCopyWorkingColumns(w, row);
    DmrLocks l;
    DmrLocks::SetFromWorking(l, w);
    wt->Put(&row, e);
    // Written only after the working row went in, so a failed first Put leaves no lock row for it.
    if (!e->Test()) lt->Put(&l, e);
}
