/*
 * Works out which target files an integrate, copy or merge opens, and how, or why each one is
 * refused. The constructor does all of this: it builds the view maps, reads the workspace's rows
 * into memory, fetches candidate pairs, and passes them through an engine to Decide, which turns a
 * candidate into at most one result. Results and move rows refer to each other by index, so a step
 * that reorders one vector must repair the links. Afterwards the caller may claim exclusive files,
 * take the results from Next and turn their flags into messages. An error stops the sequence where
 * it occurs, so the error must be tested before results are used.
 */
#include "dmc/integ/dmintegdata.h"

#include <algorithm>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/msgfileargs.h"
#include "dm/pipes/dmpiperev.h"
#include "dmc/integ/dmintegcands.h"
#include "dmc/integ/dmintegopen.h"
#include "dmc/integ/dmintegpipe.h"
#include "dmc/integ/dmintegpipe2.h"
#include "dmc/integ/dmintegpipe3.h"
#include "dmc/integ/msgdminteg.h"
#include "dmc/integ/msgdmintegdata.h"
#include "dmc/submit/dmnameclash.h"
#include "map/viewmap.h"
#include "schema/dbpipearray.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipemerge.h"
#include "schema/dmvtypes.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

enum { DEPOT_LOCAL = 0, DEPOT_REMOTE = 1, DEPOT_STREAM = 3 };
// NOT_FOUND_TYPE marks the head built for a target that has no revision; OpenForDelete tests for
// it before taking a type from the head.
enum { NOT_FOUND_TYPE = 0xffff, EXCLUSIVE_BIT = 0x40 };
// Resolve state bits.
enum {
    // The bits are tested independently and several may be set. Clearing RS_CONTENT while setting
    // RS_DONE, as is done for branches and deletes, leaves no content resolve for PendingKinds to
    // report.
    RS_CONTENT = 0x1,
    RS_DONE = 0x2,
    RS_BRANCH = 0x10,
    RS_DELETE = 0x40,
    RS_MOVE = 0x100,
    RS_FILETYPE = 0x4,
    RS_ATTRIB = 0x400,
    RS_ATTRIB_PROP = 0x800,
    RS_CHARSET = 0x1000,
};

// Map key for a path. Folding it the way the server compares names lets one file spelled in two
// cases find the same row. The cast to unsigned char matters because tolower is undefined for
// negative values.
std::string Key(const StrPtr &s) {
    std::string k(s.Text(), (size_t)s.Length());
    if (StrPtr::CaseFolds())
        for (char &c : k) c = (char)tolower((unsigned char)c);
    return k;
}

// The tables' columns: add, edit, delete, branch, integrate, import, purge.
const int tableA[4][7] = {
    {5, 31, 36, 8, 35, 8, 0},
    {29, 6, 7, 34, 9, 34, 0},
    {5, 31, 36, 8, 35, 8, 0},
    {29, 6, 7, 30, 9, 30, 0},
};
// Used when the have revision is kept or already equals the head. Row 0 is a live head, row 1 a
// deleted or missing one. Integrating onto a live head gives 32, deleting it gives 33.
const int tableB[2][7] = {
    {5, 31, 33, 8, 32, 8, 0},
    {29, 31, 33, 8, 32, 8, 0},
};
// For a file already opened: the row is the action it is opened for, the column the incoming one.
// Opened for edit and integrated gives 37; opened for edit with an incoming delete gives 0, a
// refusal.
const int tableC[7][7] = {
    {37, 0, 0, 0, 37, 0, 0}, {0, 37, 0, 0, 37, 0, 0},  {0, 0, 37, 0, 0, 0, 0}, {38, 38, 0, 0, 37, 0, 0},
    {0, 39, 0, 0, 37, 0, 0}, {38, 38, 0, 0, 37, 0, 0}, {0, 0, 0, 0, 0, 0, 0},
};

// Move/delete counts as delete and move/add as add; other actions have
// no column (purge's, which refuses).
int Column(DmAction a) {
    // The action's numeric value is itself the column index, so the order of the action enum and
    // the column order of the tables must stay in step.
    if (a == ActMoveDelete) return ActDelete;
    if (a == ActMoveAdd) return ActAdd;
    return a <= ActPurge ? a : ActPurge;
}

// The charset occupies bits 24 to 30 of a shared word. Setting charset 5 writes 0x05000000 and
// keeps the low 24 bits and the top bit as they were.
int Charset(int32_t word) { return (word >> 24) & 0x7f; }
void SetCharset(int32_t &word, int cs) { word = (int32_t)((word & ~(0x7f << 24)) | ((cs & 0x7f) << 24)); }

// Describes a candidate field by field for the array RunEngine feeds to the engine: resolve
// columns, revision columns, then the extras. A field added to DmpIntegDebit has to be described
// here as well, since the two sizes are checked against each other.
void CandidateLayout(DbRecord &layout) {
    layout.Append(*GetSchemas().resolve);
    layout.AddRecord(*GetSchemas().rev);
    layout.PlaceField(DmvTypeRev::Get(), "birthRev");
    layout.PlaceField(DmvTypeInt::Get(), "noMoveAdd");
    layout.PlaceField(DmvTypeRev::Get(), "targetRev");
    layout.PlaceField(DmvTypeInt::Get(), "contentMatch");
    layout.PlaceField(DmvTypeFile::Get(), "RScfile");
    layout.PlaceField(DmvTypeFile::Get(), "RSmfile");
    layout.PlaceField(DmvTypeInt::Get(), "mchange");
    layout.PlaceField(DmvTypeInt::Get(), "flag");
    layout.CheckSize((int)sizeof(DmpIntegDebit), "DmpIntegDebit");
}

}   // namespace

// True for flags that open the file, or add a resolve to one already open; the remaining flags are
// refusals. Later steps use narrower ranges on purpose: the lock check stops at 36, and the
// pending-type step starts at 30.
bool DmIntegIsOpening(int flag) { return (flag >= 29 && flag <= 37) || flag == 41; }

// Returns 0 when the target may be opened, otherwise 11, 12 or 13, which RefineFlag stores
// directly as the open flag and FileMessage words.
int DmIntegTargetCheck(DmServices &services, DmFileArgs &target, const StrPtr &depotFile, const StrPtr &clientFile) {
    const int t = services.DepotType(depotFile);
    // A negative depot type passes this test, so only a known type other than local or stream is
    // refused here.
    if (t != DEPOT_LOCAL && t != DEPOT_STREAM && t >= 0) return 11;
    const int mark = target.ReadOnlyMark(depotFile, clientFile, 0);
    if (!mark) return 0;
    return mark == '@' ? 12 : 13;
}

// The per-row state of the walk: the copy stage's counts and the phase's
// tables.
struct DmIntegData::Walk {
    // The pointers are borrowed from RunEngine's lock set and its local name checker, so a Walk is
    // usable only while that function runs.
    DbTable *rev = nullptr, *locks = nullptr;
    DbTable *revtx = nullptr;       // a task stream's own revisions, in task-stream mode
    DmNameClash *names = nullptr;   // the new target names so far
};

// Runs the complete computation. The request is held as a copy because defaults and the copy or
// merge overrides are written into it, and the later steps read those adjusted values.
DmIntegData::DmIntegData(DmFileArgs &source, DmFileArgs &limits, DmFileArgs &target, const DmIntegRequest &r, Error *e)
    : req(r) {
    dm = target.GetDm();
    services = target.Services();
    targetArgs = &target;
    if (target.Caller()) {
        clientName.Set(target.Caller()->ClientName());
        userName.Set(target.Caller()->user.USuser);
    }
    if (req.engine == 0) req.engine = 3;
    // The sign test matters: -1 has every bit set, so without it a negative tweaks value would
    // also switch on flag 8 and turn the new rules off.
    if (req.tweaks >= 0 && (req.tweaks & 0x10)) req.integFlags |= 8;
    // These four are read from the request first and then overridden for copy and merge below. The
    // raw deleteFlags and integFlags words are not overridden and go to the engine as given.
    Ds = req.deleteFlags & 2;
    Dt = req.deleteFlags & 4;
    Rd = req.integFlags & 4;
    Rb = req.integFlags & 2;
    if (req.isCopy) {
        if (limits.Limits().HasRange()) {
            e->Set(MsgFileArgs::NoRangeHere);
            return;
        }
        // A copy makes the target equal to the source, so it needs no common base, accepts deletes
        // on either side and takes the source's type. Clearing Rd and Rb keeps deletes and
        // branches from being turned into pending resolves.
        req.allowBaseless = Ds = Dt = req.propagateType = 1;
        Rd = Rb = req.keepHave = 0;
    } else if (req.isMerge) {
        Rd = Rb = 1;
    }
    // Copy and merge always run engine 3.
    const int engine3 = req.isCopy || req.isMerge || req.engine != 2 || req.taskStreamMode;
    // Flag 8 switches the new rules off whatever the engine. Without it, a plain integrate with
    // engine 2 runs the old rules, while the same request in task-stream mode runs the new ones.
    // Old rules mostly refuse where new ones open the file and leave a resolve.
    newRules = !(req.integFlags & 8) && engine3;
    // LockExclusive returns at once when this is false.
    if (services) hasExclusiveFiles = bool(services->ServerServices() & (SvcLocalOpens | SvcDistributedMaster));

    Setup(source, limits, target, e);
    if (e->Test()) return;
    ReadWorkspace(target, e);
    if (e->Test()) return;
    std::vector<DmpIntegDebit> cands;
    Candidates(source, limits, target, cands, e);
    if (e->Test()) return;
    RunEngine(target, cands, e);
    if (e->Test()) return;
    // Runs before CopyChecks because it follows the result indexes stored in the move rows, and
    // CopyChecks may sort or clear the results and add finished move rows of its own.
    MoveFixup();
    if (req.isCopy) CopyChecks(e);
}

DmIntegData::~DmIntegData() = default;

// Builds integMap, from source to target depot paths, either from a branch or stream view or by
// relating the two arguments. Joined with the target's limit map it gives targetMap, from source
// paths to client paths.
void DmIntegData::Setup(DmFileArgs &source, DmFileArgs &, DmFileArgs &target, Error *e) {
    if (req.branch || req.stream) {
        integMap.reset(DmSetupIntegView(source, target, req.branch, req.stream, req.parent, req.forward, req.reverse, 1,
                                        0, 0, nullptr, e, nullptr));
    } else {
        integMap.reset(source.RelateMap(target, 0, 0, e));
    }
    if (e->Test()) return;
    // A missing map is possible without an error being set, so it is turned into one here, before
    // the map is dereferenced.
    if (!integMap) {
        e->Set(MsgFileArgs::RelateMapEmpty);
        return;
    }
    ViewMap *limit = target.LimitMap();
    if (!limit) {
        e->Set(MsgFileArgs::RelateMapEmpty);
        return;
    }
    // Source depot paths onto the target's client paths.
    targetMap.reset(ViewMap::Join(*integMap, RHS, *limit, LHS, &MsgFileArgs::NoTargetInBoth));
    // Reports only the case where the join removed everything. An integration map that was empty
    // from the start passes without this error.
    if (integMap->Count() && !targetMap->Count()) {
        StrRef s(source.Arg()), t(target.Arg());
        DmMapEmptyError(e, nullptr, MsgFileArgs::NoTargetInBoth, &s, &t);
    }
}

// Copies the client's opened, have and resolve rows into memory, so that Decide can look them up
// after these tables are released. Without a client name all three sets stay empty and targets are
// judged as not held and not opened.
void DmIntegData::ReadWorkspace(DmFileArgs &target, Error *e) {
    if (clientName.IsEmpty()) return;
    DmClientLock shared(req.locks, clientName, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env(), target.Caller());
    DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::PEEK);
    DbTable *ht = ls.GetDb(dm->HaveTable(), DbLockSet::PEEK);
    // A forced run does not read pending resolves, so the later code must accept a null table and
    // an empty resolveRows.
    DbTable *rt = req.force ? nullptr : ls.GetDb(dm->ResolveTable(), DbLockSet::PEEK);
    if (!ls.Lock(e)) return;
    StrBuf prefix;
    // The closing slash keeps the scan to one client: the prefix "//ws1/" does not match rows
    // under "//ws10/".
    prefix << "//" << clientName << "/";
    ViewMap *limit = target.LimitMap();
    // Without a limit map every row of the client is kept; otherwise rows outside the target's
    // view are left out.
    auto mapped = [&](const StrPtr &cfile) { return !limit || limit->Check(RHS, cfile); };
    DmScanPrefix<DmrWorking>(
        wt, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &w) {
            if (!mapped(w.WOcfile)) return true;
            // The size before the push is the position the row is about to get. Positions are
            // stored because pointers would dangle when the vector grows.
            workingIndex[Key(w.WOcfile)] = workingRows.size();
            workingRows.push_back(w);
            return true;
        },
        e);
    if (e->Test()) return;
    DmScanPrefix<DmrHave>(
        ht, &DmrHave::HAcfile, prefix,
        [&](DmrHave &h) {
            if (!mapped(h.HAcfile)) return true;
            haveIndex[Key(h.HAcfile)] = haveRows.size();
            haveRows.push_back(h);
            return true;
        },
        e);
    if (e->Test() || !rt) return;
    DmScanPrefix<DmrResolve>(
        rt, &DmrResolve::RStfile, prefix,
        [&](DmrResolve &r) {
            if (mapped(r.RStfile)) resolveRows.push_back(r);
            return true;
        },
        e);
}

// Collects source and target pairs and gives each its client path. The copy path opens through the
// candidates object alone, while integrate and merge use the lock set here, which must be locked
// before the first fetch.
void DmIntegData::Candidates(DmFileArgs &source, DmFileArgs &limits, DmFileArgs &target,
                             std::vector<DmpIntegDebit> &out, Error *e) {
    DbLockSet ls(dm->Env(), source.Caller());
    std::unique_ptr<ViewMap> reverseMap(integMap->Swap());
    DmIntegCandidates cands(source, limits, target, integMap.get());
    if (req.isCopy) {
        if (!cands.OpenCopy(DMA_NO_MAPCHECK, 0, req.force, req.keepTargets, e)) return;
    } else {
        // Whether the target side holds any revision at all.
        {
            // The probe has a lock set of its own in an inner block, so its locks are gone before
            // the main set is locked. The pipe is declared after the set and is therefore
            // destroyed first.
            DbLockSet probeLocks(dm->Env(), target.Caller());
            std::unique_ptr<DbPipe> first(
                DmOpenAccessPipe(probeLocks, target, target, reverseMap.get(), 0x4e, DMK_HEAD));
            if (first && probeLocks.Lock(e)) {
                DmrRev any;
                // One fetched row is enough to answer the question. With none, bit 8 is added to
                // deleteFlags, which RunEngine later hands to engine 3.
                if (!first->Fetch(&any, e)) req.deleteFlags |= 8;
            }
            // Covers both a failed lock and a failed fetch in the probe. A fetch error must end
            // the run here even though bit 8 may have been set.
            if (e->Test()) return;
        }
        if (!cands.OpenBranch(ls, DMA_NO_MAPCHECK, req.deleteFlags & 1)) return;
    }
    std::unique_ptr<DbPipe> chain(cands.TakeChain());
    DmIntegCopy *copy = cands.Copy();
    if (!copy && !ls.Lock(e)) return;
    ViewMap *limit = target.LimitMap();
    ViewMap *access = target.AccessMap();
    DmpBranchOut row;
    int fetched = 0;
    while (chain->Fetch(&row, e)) {
        fetched++;
        // LastTarget belongs to the row just fetched, so it must be saved before the next Fetch.
        // FindTargetHead looks it up later by the same folded key.
        if (copy) copyHeads[Key(row.resolve.RStfile)] = copy->LastTarget();
        DmpIntegDebit d;
        StrBuf cfile;
        // Drops a pair whose target has no client path or lies outside the access map. Translate
        // also fills in cfile, which is why it has to come first and why the row can use cfile
        // afterwards.
        if (!limit || !limit->Translate(LHS, row.resolve.RStfile, cfile) ||
            (access && !access->Check(LHS, row.resolve.RStfile))) {
            // The row is reset on both paths out of the loop body, so no field from one pair is
            // carried into the next fetch.
            row = DmpBranchOut();
            continue;
        }
        d.out = row;
        d.debitFile.Set(cfile);
        out.push_back(d);
        row = DmpBranchOut();
    }
    if (e->Test()) return;
    // The chain's reason is taken only if it yielded nothing. If pairs were fetched but all
    // filtered out, the reason is left for RunEngine to supply.
    if (!fetched) emptyReason = chain->Reason(0);
    if (copy) {
        // Read after the chain has been drained. CopyChecks uses the two counts to detect a copy
        // without sources and to have Next skip rows.
        copySourceCount = copy->SourceCount();
        copyFlagged = copy->FlaggedCount();
    }
}

// Feeds the candidates through the engine and decides each row that comes out. The history,
// resolve and revision sources are all set up first and locked together.
void DmIntegData::RunEngine(DmFileArgs &target, std::vector<DmpIntegDebit> &cands, Error *e) {
    DbRecord layout;
    CandidateLayout(layout);
    DbArray in(layout);
    for (DmpIntegDebit &c : cands) in.New(&c);
    // The engines position the resolves by target file, as they would a
    // scan of db.resolve: the copy keeps that table's order.
    DbArray pending(*GetSchemas().resolve);
    for (DmrResolve &r : resolveRows) pending.New(&r);
    DbRecord resolveOrder;
    resolveOrder.SetOrder(pending, "RStfile,RSffile,RSsfrev,RSefrev,RSstrev");
    pending.Sort(resolveOrder);

    DbLockSet ls(dm->Env(), target.Caller());
    Walk w;
    w.rev = ls.GetDb(TBL_REV, DbLockSet::READ);
    w.locks = ls.GetDb(dm->LocksTable(), DbLockSet::PEEK);
    if (req.taskStreamMode) w.revtx = ls.GetDb(TBL_REVTX, DbLockSet::READ);
    DmNameClash names(w.rev);
    w.names = &names;
    // Declared after the arrays, the lock set and the name checker, so it is destroyed before
    // them. The arrays are passed as borrowed and must outlive the pipes that read them.
    std::unique_ptr<DbPipe> engine;
    DbPipe *upstream = new DbPipeArray(&in, DbPipeArray::Borrowed);
    DmIntegPipe3 *engine3 = nullptr;
    // A forced integrate skips history altogether: the candidate array itself becomes the engine,
    // and its rows reach Decide unfiltered. A forced copy still uses an engine, with no pending
    // resolves.
    if (req.isCopy || !req.force) {
        DbPipe *history = new DbPipeDb(&ls, TBL_INTEGED, DbLockSet::PEEK, 0);
        DbPipe *moves = nullptr;
        if (req.taskStreamMode) {
            // The task stream's own records beside the others (an order
            // holds five columns at most); the move searches read
            // db.integed.
            history = new DbPipeMerge(history, new DbPipeDb(&ls, TBL_INTEGTX, DbLockSet::PEEK, 0),
                                      "INtfile,INffile,INsfrev,INefrev,INstrev", 0);
            moves = new DbPipeDb(&ls, TBL_INTEGED, DbLockSet::PEEK, 0);
        }
        DbPipe *resolves = new DbPipeArray(&pending, DbPipeArray::Borrowed);
        if (req.isCopy || req.engine != 2 || req.taskStreamMode) {
            engine3 = new DmIntegPipe3(upstream, history, moves, resolves, integMap.get(), target.ClientMap(),
                                       req.indirect, 1, req.deleteFlags, req.integFlags, req.isCopy, req.historyChange,
                                       req.tweaks, target.Caller());
            engine.reset(engine3);
        } else {
            engine.reset(new DmIntegPipe2(upstream, history, resolves, req.indirect, 1, req.historyChange));
        }
    } else {
        engine.reset(upstream);
    }
    // The tables and the pipes built on this set are registered above; the lock is taken once for
    // all of them and must precede the first fetch.
    if (!ls.Lock(e)) return;
    DmpIntegDebit j;
    while (engine->Fetch(&j, e) && !e->Test()) {
        // The limit counts results, not candidates read, so rows that Decide drops do not use it
        // up. Zero or less means no limit.
        if (req.maxFiles > 0 && (int)results.size() >= req.maxFiles) break;
        Decide(j, w, e);
        if (e->Test()) return;
        j = DmpIntegDebit();
    }
    if (e->Test()) return;
    // A reason already recorded by Candidates wins, because it explains the earlier stage at which
    // the rows ran out.
    if (results.empty() && !emptyReason) emptyReason = engine->Reason(0);
}

// Picks a table by what the workspace holds: opened file first, then have row, then neither. The
// override checks follow the lookup because they refuse the target whatever the action.
int DmIntegData::PresenceFlag(DmAction a, const DmrRev &head, const DmrHave *have, const DmrWorking *open,
                              const StrPtr &tfile) const {
    const int col = Column(a);
    const bool headLive = head.RErev > 0 && !DmActionDeletes(head.REaction);
    int flag;
    if (open) {
        // The table's answer stands only if the checks below all pass, and the first mismatch
        // wins. A file opened by another user in this same client gives 2; one opened from a
        // different depot file gives 19 even if the user differs too.
        flag = tableC[Column(open->WOaction)][col];
        if (StrPtr::SCompare(open->WOdfile, tfile)) flag = 19;
        else if (StrPtr::SCompare(open->WOclient, clientName)) flag = 1;
        else if (StrPtr::SCompare(open->WOuser, userName)) flag = 2;
        else if (open->WOvirtual) flag = 15;
        return flag;
    }
    if (have) {
        // With have #3 and a live head #5, an integrate takes tableA and gives 35. With have #5,
        // or with keepHave set, it takes tableB and gives 32.
        if (req.keepHave || have->HArev == head.RErev) flag = tableB[headLive ? 0 : 1][col];
        else flag = tableA[headLive ? 0 : 1][col];
        // Copying a delete onto a deleted head with an older have row looks up 7. That becomes 36
        // here, and then 33 two lines on because the workspace has the file. A have row of another
        // depot file replaces either value with 18.
        if (req.isCopy && flag == 7) flag = 36;
        if (StrPtr::SCompare(have->HAdfile, tfile)) flag = 18;
        if (flag == 36) flag = 33;
        return flag;
    }
    // Virtual branching selects the second pair of rows. They differ from the first only for a
    // missing or deleted head: a branch or import gives 30 there and 34 otherwise.
    flag = tableA[(headLive ? 0 : 1) + (req.virtualBranch ? 2 : 0)][col];
    if (req.isCopy && flag == 7) flag = 36;
    return flag;
}

// One candidate's decision in progress: the target's head and workspace
// rows it is judged against, the action chosen and the open flag so far.
struct DmIntegData::Row {
    // Holds a reference to the engine's current row, which is reset after each Decide, so anything
    // that must last has to be copied into the result.
    explicit Row(DmpIntegDebit &c) : j(c) {}
    DmpIntegDebit &j;
    DmpIntegResult r;
    DmrRev head;   // the target's head, or a "no target" row
    bool headFound = false;
    const DmrHave *have = nullptr;
    const DmrWorking *open = nullptr;
    DmAction action = ActAdd;
    int flag = 0;
    bool dropBase = false;
};

// Takes one engine row through the steps in a fixed order and appends the result at the very end.
// A step returning false drops the row, with or without an error, so the caller tests e rather
// than expecting a result.
void DmIntegData::Decide(DmpIntegDebit &j, Walk &w, Error *e) {
    const DmrResolve &jr = j.out.resolve;
    // A move bit without the content bit means the row carries only a move and opens nothing by
    // itself.
    if ((jr.RSstate & RS_MOVE) && !(jr.RSstate & RS_CONTENT)) {
        AttachMoveOnly(j);
        return;
    }
    Row row(j);
    row.r.movedFrom.Set(j.oldTarget);
    row.r.moveChange = j.moveChange;
    FindTargetHead(row, w, e);
    if (e->Test()) return;
    FindWorkspaceRows(row);
    if (!StillOwed(row, e)) return;
    if (!ChooseAction(row, w, e)) return;
    // Has to run before RefineFlag, which compares the client type set here with the source's
    // type, and before FillWorkingAndResolve, which preserves it.
    row.flag = TableFlag(row);
    if (!CountStreamTarget(jr.RStfile, e)) return;
    RefineFlag(row);
    FillWorkingAndResolve(row);
    FillByFlag(row, e);
    if (e->Test()) return;
    // From here on the flag lives in the result. The lock and attribute checks change openFlag
    // alone, and the steps after them read that one.
    row.r.openFlag = row.flag;
    RefuseLockedOrPropagating(row, w, e);
    if (e->Test()) return;
    MarkPendingTypeResolves(row, e);
    if (e->Test()) return;
    // Comes after the refusals, so a refused row no longer matches the adjusted flags and keeps
    // its refusal.
    if (req.isCopy) AdjustCopyRow(j, row.r);
    results.push_back(std::move(row.r));
}

// A move-only candidate belongs to the opening before it, as its move
// resolve.
void DmIntegData::AttachMoveOnly(const DmpIntegDebit &j) {
    // The move row is dropped when there is no previous result, when that result was refused, or
    // when it concerns a different client file.
    if (results.empty()) return;
    DmpIntegResult &p = results.back();
    if (!DmIntegIsOpening(p.openFlag) || StrPtr::SCompare(p.resolve.RStfile, j.debitFile)) return;
    DmpIntegMoveResolve m;
    m.resolve = j.out.resolve;
    m.resolve.RStfile.Set(j.debitFile);
    m.resultIndex = (int)results.size() - 1;
    // For a pending delete resolve with a base, the move's own source file serves as the base
    // file.
    if ((p.resolve.RSstate & RS_DELETE) && m.resolve.RSbrev > 0) m.resolve.RSbfile.Set(m.resolve.RSffile);
    p.moveIndex = (int)moveResolves.size();
    moveResolves.push_back(m);
}

// The target's head: the copy stage's last target row for copy, the
// newest revision of the target file otherwise; "no target" when there is
// none.
void DmIntegData::FindTargetHead(Row &row, Walk &w, Error *e) {
    DmrResolve &jr = row.j.out.resolve;
    DmrRev &head = row.r.rev;
    if (req.isCopy) {
        auto it = copyHeads.find(Key(jr.RStfile));
        // A recorded copy target with revision 0 or less is treated as no target, the same as no
        // record.
        if (it != copyHeads.end() && it->second.RErev > 0) {
            head = it->second;
            row.headFound = true;
        }
    } else {
        // The second table is null outside task-stream mode. The highest revision across both
        // wins, whichever table holds it.
        for (DbTable *t : {w.rev, w.revtx}) {
            if (!t) continue;
            std::vector<DmrRev> revs = DmRowsUnder<DmrRev>(t, jr.RStfile, &DmrRev::REdfile, e);
            if (e->Test()) return;
            for (DmrRev &x : revs)
                if (!row.headFound || x.RErev > head.RErev) head = x, row.headFound = true;
        }
    }
    if (row.headFound) {
        // The name as stored.
        if (!DmActionDeletes(head.REaction)) jr.RStfile.Set(head.REdfile);
    } else {
        // A missing target is modelled as a deleted revision 0, so tests for a deleted head cover
        // both cases. Code that must tell them apart looks at the revision number or at headFound.
        head = DmrRev();
        head.REdfile.Set(jr.RStfile);
        head.RErev = 0;
        head.REaction = ActDelete;
        head.REtype = NOT_FOUND_TYPE;
        SetCharset(head.REalazy, 0);
    }
    // Kept separately because the result's revision may later be replaced by the source's, while
    // the rules go on comparing against the target's head.
    row.head = head;
    if (Tunables::Get(DT_DMC) >= 3) {
        StrBuf dump;
        dump << jr.RStfile << " " << jr.RSffile << FmtRevRangeSpec(jr.RSsfrev, jr.RSefrev) << " how " << jr.RShow
             << " state " << jr.RSstate << " base " << jr.RSbfile << "#" << jr.RSbrev << " birth "
             << row.j.out.birthRev;
        DebugPrintf(DT_DMC, "DmIntegData: %s", dump.Text());
    }
}

void DmIntegData::FindWorkspaceRows(Row &row) const {
    if (row.j.debitFile.IsEmpty()) return;
    const std::string ckey = Key(row.j.debitFile);
    auto h = haveIndex.find(ckey);
    // The pointers stay valid because both row vectors were filled earlier and do not grow during
    // the walk.
    if (h != haveIndex.end()) row.have = &haveRows[h->second];
    auto o = workingIndex.find(ckey);
    if (o != workingIndex.end()) row.open = &workingRows[o->second];
}

// False when the candidate leaves no row: a copy onto a file already
// opened with the source's content, or a source and target both deleted.
// A copy onto a file opened otherwise fails.
bool DmIntegData::StillOwed(const Row &row, Error *e) {
    const DmrRev &src = row.j.out.rev;
    if (req.isCopy && row.open) {
        // Content and type must both match. The count lets CopyChecks tell these files from other
        // opened files under the copy's target.
        if (DmrRev::SameContentAsWorking(src, *row.open) && row.open->WOtype == src.REtype) {
            matchedOpened++;
            return false;
        }
        e->Set(MsgDmIntegData::CopyOverOpened);
        return false;
    }
    // An integrate with both sides deleted leaves nothing to do. A copy drops the pair only if the
    // target has revisions; with a missing target it goes on and is opened for delete.
    return !(DmActionDeletes(src.REaction) && DmActionDeletes(row.head.REaction) &&
             (!req.isCopy || row.head.RErev > 0));
}

// The action: delete for a deleted source, branch (import from a remote
// depot) onto a missing target not opened, integrate otherwise. A new
// target name must be valid and clash with none made so far.
bool DmIntegData::ChooseAction(Row &row, Walk &w, Error *e) {
    const DmrResolve &jr = row.j.out.resolve;
    DmAction &a = row.action;
    // A deleted source decides first. An opened file is not branched even if its head is deleted
    // or missing; it falls through to integrate.
    if (DmActionDeletes(row.j.out.rev.REaction)) a = ActDelete;
    else if (DmActionDeletes(row.head.REaction) && !row.open)
        a = services && services->DepotType(jr.RSffile) == DEPOT_REMOTE ? ActImport : ActBranch;
    else a = ActInteg;
    if (!DmActionAdds(a)) return true;
    StrBuf name(jr.RStfile);
    Error ne;
    DmvValidateName(name, VN_FILE_NAME, &ne);
    // The validator's own error is kept apart and replaced by a single message for the command.
    if (ne.Test()) {
        e->Set(MsgDmIntegData::IllegalName);
        return false;
    }
    // Tests the name against the revision table and the names made earlier in this walk. A clash
    // stops the row.
    return !w.names->Refuse(jr.RStfile, e);
}

// The decision tables' flag for what the workspace holds, and the file
// type the working row starts from.
int DmIntegData::TableFlag(Row &row) const {
    const DmrRev &src = row.j.out.rev;
    int flag = PresenceFlag(row.action, row.head, row.have, row.open, row.j.out.resolve.RStfile);
    if (row.open) {
        row.r.work.WOctype = row.open->WOctype;
        // When the source's type is to be taken and differs from the opened file's in type or
        // traits, 37 becomes 41, so the opened row is given the new type.
        if (req.propagateType && flag == 37 &&
            (row.open->WOtype != src.REtype || row.open->WOtraitlot != src.REtraitlot))
            flag = 41;
    } else if (row.have) {
        row.r.work.WOctype = row.have->HAtype;
    } else {
        row.r.work.WOctype = row.head.REtype;
    }
    return flag;
}

// All targets in one stream, or none in a stream.
bool DmIntegData::CountStreamTarget(const StrPtr &tfile, Error *e) {
    // Without services no stream can be recognised, so the target counts as an ordinary one. Both
    // counters are kept so that a mixture is caught whichever kind comes first.
    if (!services || services->DepotType(tfile) != DEPOT_STREAM) {
        otherTargets++;
        if (!streamTargets) return true;
        e->Set(MsgDmIntegData::MixedTargets);
        return false;
    }
    streamTargets++;
    // The first stream target fixes the stream for the run. The comparison further down therefore
    // starts with the second.
    if (targetStream.IsEmpty()) services->StreamFromPath(tfile, targetStream);
    if (otherTargets) {
        e->Set(MsgDmIntegData::MixedTargets);
        return false;
    }
    if (targetStream.IsEmpty()) {
        e->Set(MsgDmIntegData::StreamTarget) << tfile;
        return false;
    }
    if (streamTargets > 1 && StrPtr::SCompareN(targetStream, tfile)) {
        e->Set(MsgDmIntegData::MultipleStreams);
        return false;
    }
    return true;
}

// The moves, the delete and branch rules, a missing base and the target
// check, over the table's flag (the first rule that applies decides).
void DmIntegData::RefineFlag(Row &row) {
    const DmpIntegDebit &j = row.j;
    const DmrResolve &jr = j.out.resolve;
    DmAction &a = row.action;
    int &flag = row.flag;
    const bool moved = !j.oldTarget.IsEmpty();
    // A moved source ends the rules here. A copy keeps the table's flag and records a warning;
    // otherwise the row becomes a refusal that names the move.
    if (j.moveCode == IOF_MOVED) {
        if (req.isCopy) {
            row.r.moveStatus = 1;
            unmappedMoves++;
        } else {
            flag = IOF_MOVED;
            a = ActInteg;
        }
        return;
    }
    // These three checks on a remapped target come before the opening test, so they replace even a
    // refusal from the tables with the reason the new name cannot be used.
    if (moved && j.debitFile.IsEmpty()) {
        flag = 24;
    } else if (moved && targetArgs->AccessMap() && !targetArgs->AccessMap()->Check(LHS, jr.RStfile)) {
        flag = 25;
    } else if (moved && targetArgs->LimitMap() && !targetArgs->LimitMap()->Check(LHS, jr.RStfile)) {
        flag = 26;
    } else if (DmIntegIsOpening(flag)) {
        // A refusal of the tables stands; these rules shape openings.
        const DmrRev &head = row.head;
        // Turns a delete into an integrate that leaves the delete to be resolved. Under the new
        // rules without Ds this happens when the head differs from RSetrev, for example head #5
        // against 4.
        if (a == ActDelete && (Rd || (moved && !req.isCopy) || (newRules && !Ds && head.RErev != jr.RSetrev))) {
            a = ActInteg;
            const bool haveAtHead = row.have && row.have->HArev == head.RErev;
            // The old flag was looked up for a delete, so an opened file needs a new lookup. A
            // file opened for delete changes from 37 to 0, a refusal, because that row has no
            // integrate entry.
            flag = row.open ? PresenceFlag(a, head, row.have, row.open, jr.RStfile) : haveAtHead ? 32 : 35;
        } else if (!Ds && a == ActDelete && head.RErev != jr.RSetrev) {
            // Reached only under the old rules, as the new ones have already converted this case
            // above. The message for 22 names the -Ds flag.
            flag = 22;
        } else if ((Rb || (!Dt && newRules && j.out.birthRev <= 0)) && DmActionAdds(a)) {
            // The branch is opened as a delete instead, and OpenForDelete then adds the pending
            // branch resolve. With a have row the flag is 33, without one 36.
            a = ActDelete;
            flag = row.have ? 33 : 36;
        } else if (!Dt && DmActionAdds(a) && j.out.birthRev <= 0) {
            flag = 20;
        } else if (!req.allowBaseless && a == ActInteg && j.out.birthRev > 0) {
            // Under the new rules a missing base does not refuse the row: the base revision is
            // cleared when the resolve row is filled in. The old rules refuse with 21.
            if (newRules) row.dropBase = true;
            else flag = 21;
        } else {
            const int tc = services ? DmIntegTargetCheck(*services, *targetArgs, jr.RStfile, j.debitFile) : 0;
            if (tc) flag = tc;
            else if (a != ActBranch && a != ActImport && !req.propagateType && !newRules &&
                     !DmvFileType::SameKind(row.r.work.WOctype, j.out.rev.REtype))
                flag = 23;
        }
    }
}

// The working row for the action and the resolve row from the candidate;
// a branch or a delete is resolved as it is opened.
void DmIntegData::FillWorkingAndResolve(Row &row) const {
    const DmpIntegDebit &j = row.j;
    const DmrRev &head = row.head;
    DmrWorking &wk = row.r.work;
    // The working row is about to be reset, and the client type chosen by TableFlag must survive
    // that.
    const int ctype = wk.WOctype;
    wk = DmrWorking();
    wk.WOctype = ctype;
    wk.WOcfile.Set(j.debitFile);
    wk.WOdfile.Set(j.out.resolve.RStfile);
    wk.WOclient.Set(clientName);
    wk.WOuser.Set(userName);
    wk.WOaction = row.action;
    wk.WOchange = req.change;
    wk.WOsize = -1;
    wk.WOtype = row.headFound ? head.REtype : j.out.rev.REtype;
    if (row.headFound) {
        memcpy(wk.WOdigest, head.REdigest, sizeof wk.WOdigest);
        SetCharset(wk.WOstatus, Charset(head.REalazy));
    }
    if (row.have) wk.WOhrev = wk.WOwrev = row.have->HArev;
    DmrResolve &rs = row.r.resolve;
    rs = j.out.resolve;
    // The candidate names its target by depot path, but stored resolves use the client path.
    // Message code and the move matching rely on the client form from here on.
    rs.RStfile.Set(j.debitFile);
    if (row.dropBase) rs.RSbrev = 0;
    if (row.action == ActBranch || row.action == ActImport) {
        rs.RShow = HowBranchFrom;
        // For a branch, state 0x1 becomes 0x2: nothing is left to resolve. OpenForDelete may still
        // add a pending branch to a row closed the same way for delete.
        rs.RSstate = (rs.RSstate & ~RS_CONTENT) | RS_DONE;
    } else if (row.action == ActDelete) {
        rs.RShow = HowDeleteFrom;
        rs.RSstate = (rs.RSstate & ~RS_CONTENT) | RS_DONE;
    }
}

// Type and charset are taken together so the working row does not combine one side's type with the
// other's charset. Traits are optional, since OpenInPlace leaves them out for an import.
void DmIntegData::TakeSourceType(Row &row, bool traits) const {
    const DmrRev &src = row.j.out.rev;
    row.r.work.WOtype = src.REtype;
    SetCharset(row.r.work.WOstatus, Charset(src.REalazy));
    if (traits) row.r.work.WOtraitlot = src.REtraitlot;
}

// Opened in place (31, 32, 35): type and charset are the source's or the
// head's; a deleted source leaves a pending delete resolve.
void DmIntegData::OpenInPlace(Row &row) const {
    const DmrRev &src = row.j.out.rev;
    DmrResolve &rs = row.r.resolve;
    if (req.propagateType) TakeSourceType(row, row.action != ActImport);
    else if (row.headFound && row.action != ActImport) row.r.work.WOtraitlot = row.head.REtraitlot;
    // A deleted source gets here after RefineFlag turned its delete into an integrate. The value
    // 0x42 is RS_DELETE plus RS_DONE, so 0x1 becomes 0x42 and PendingKinds reports a delete.
    if (DmActionDeletes(src.REaction)) {
        rs.RShow = HowIgnoredOther;
        rs.RSstate = (rs.RSstate & ~RS_CONTENT) | 0x42;
        if (row.head.RErev != row.j.out.resolve.RSetrev) rs.RSbrev = 0;
    }
}

// Opened for delete (33, 36): a live source leaves a pending branch
// resolve.
void DmIntegData::OpenForDelete(Row &row) const {
    const DmrRev &src = row.j.out.rev;
    const DmrRev &head = row.head;
    DmrWorking &wk = row.r.work;
    if (req.propagateType) TakeSourceType(row, true);
    else if (head.REtype != NOT_FOUND_TYPE) wk.WOtype = head.REtype, wk.WOtraitlot = head.REtraitlot;
    else wk.WOtype = src.REtype, wk.WOtraitlot = 0;
    // A plain delete ends here. What follows handles a live source whose branch was turned into a
    // delete, and replaces the type chosen above with the source's.
    if (DmActionDeletes(src.REaction)) return;
    row.r.resolve.RSstate |= RS_BRANCH;
    row.r.resolve.RShow = HowIgnoredDelete;
    wk.WOtype = wk.WOctype = src.REtype;
    SetCharset(wk.WOstatus, Charset(src.REalazy));
    wk.WOwrev = head.RErev;
    if (row.j.out.birthRev <= 0) row.r.resolve.RSbrev = 0;
}

// What each open flag writes into the result: the revision to deliver,
// the working row's revision, type and traits, the refusal's names.
void DmIntegData::FillByFlag(Row &row, Error *e) const {
    // The switch lists the flags it accepts, and one it does not know raises an error. A new open
    // flag must therefore be added here as well as in FileMessage.
    const DmrRev &src = row.j.out.rev;
    const DmrWorking *open = row.open;
    DmrWorking &wk = row.r.work;
    const int flag = row.flag;
    switch (flag) {
    case 0: row.r.openedAction = open ? open->WOaction : ActAdd; break;
    case 1:
        if (open) row.r.otherClient.Set(open->WOclient);
        break;
    case 2:
        if (open) row.r.otherUser.Set(open->WOuser);
        break;
    case IOF_VIRTUAL:
    case IOF_DELIVER:
        if (flag == IOF_VIRTUAL) wk.WOvirtual = 1;
        wk.WOwrev = row.head.RErev;
        wk.WOtype = wk.WOctype = src.REtype;
        SetCharset(wk.WOstatus, Charset(src.REalazy));
        if (row.action != ActImport) {
            wk.WOtraitlot = src.REtraitlot;
            memcpy(wk.WOdigest, src.REdigest, sizeof wk.WOdigest);
            if (flag == IOF_DELIVER) wk.WOtampered = 1;
        }
        // The target has no live content to deliver, so the revision handed to the caller becomes
        // the source's.
        if (flag == IOF_DELIVER) row.r.rev = src;
        break;
    case IOF_SYNC_FIRST:
        wk.WOwrev = row.head.RErev;
        OpenInPlace(row);
        break;
    case IOF_CHMOD:
    case IOF_IN_PLACE: OpenInPlace(row); break;
    case IOF_DELETE_NONE:
        wk.WOwrev = row.head.RErev;
        OpenForDelete(row);
        break;
    case IOF_DELETE_FILE: OpenForDelete(row); break;
    case IOF_RESOLVE_ONLY:
    case IOF_RESOLVE_RETYPE:
        // Replaces the freshly built row with the opened one, keeping its revisions and state. The
        // pointer is set because these flags arise only from the lookup for an opened file. A zero
        // change number is filled from the request.
        wk = *open;
        if (flag == IOF_RESOLVE_ONLY) wk.WOaction = row.action;
        if (!wk.WOchange) wk.WOchange = req.change;
        if (req.propagateType) {
            wk.WOtype = src.REtype;
            wk.WOtraitlot = src.REtraitlot;
            SetCharset(wk.WOstatus, Charset(src.REalazy));
        }
        break;
    case 29:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 15:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 27: break;
    default: e->Set(MsgDmIntegData::UnknownFlag); return;
    }
}

// An opening of a file locked here or exclusive elsewhere is refused, and
// on an edge one whose attributes propagate.
void DmIntegData::RefuseLockedOrPropagating(Row &row, Walk &w, Error *e) const {
    const DmrWorking &wk = row.r.work;
    int &openFlag = row.r.openFlag;
    // Flag 37 is outside the range because the file is already open here.
    if (openFlag >= 29 && openFlag <= 36) {
        std::vector<DmrLocks> locks;
        if (w.locks) locks = DmRowsUnder<DmrLocks>(w.locks, wk.WOdfile, &DmrLocks::LOdfile, e);
        if (e->Test()) return;
        if (!locks.empty()) {
            // Only the first lock row is examined. This client's own lock refuses any file type;
            // another's matters only for an exclusive type, and not when bypassExclusive is set.
            if (!StrPtr::SCompare(locks.front().LOclient, clientName)) openFlag = IOF_LOCKED_HERE;
            else if (!req.bypassExclusive && (wk.WOtype & EXCLUSIVE_BIT)) openFlag = IOF_EXCLUSIVE;
        }
    }
    if (services && (services->ServerServices() & DmServices::SVC_LOCAL_OPENS) && DmIntegIsOpening(openFlag) &&
        wk.WOtraitlot) {
        const int propagating = dm->CountPropagatingTraits(wk.WOtraitlot, e);
        if (e->Test()) return;
        if (propagating > 0) openFlag = 17;
    }
}

// Type, attribute and charset resolves still pending on an opening.
void DmIntegData::MarkPendingTypeResolves(Row &row, Error *e) const {
    const int flag = row.r.openFlag;
    // Works on openFlag after the refusals, so refused rows get no pending bits. Flag 29 is left
    // out too.
    if (!((flag >= 30 && flag <= 37) || flag == 41)) return;
    DmrResolve &rs = row.r.resolve;
    if (req.propagateType && row.r.work.WOtraitlot) {
        rs.RSstate = (rs.RSstate & ~RS_ATTRIB) | RS_ATTRIB_PROP;
    } else if (!req.propagateType && newRules) {
        NoteTypeChange(rs, row.r.work, row.j.out.rev, e);
    }
}

void DmIntegData::AdjustCopyRow(const DmpIntegDebit &j, DmpIntegResult &r) {
    DmrWorking &wk = r.work;
    const DmrRev &src = j.out.rev;
    bool adjust = true;
    // Sets how a copied file is delivered: virtual branching leaves it in place, a normal copy
    // fetches first. Refusals and other flags reach the default case and stay unchanged.
    switch (r.openFlag) {
    case IOF_IN_PLACE:
    case IOF_SYNC_FIRST:
        r.openFlag = req.virtualBranch ? IOF_IN_PLACE : IOF_SYNC_FIRST;
        wk.WOvirtual = req.virtualBranch;
        break;
    case IOF_DELETE_FILE:
    case IOF_DELETE_NONE:
        if (req.virtualBranch) {
            r.openFlag = IOF_DELETE_NONE;
            wk.WOvirtual = 1;
        }
        break;
    case IOF_RESOLVE_ONLY: r.openFlag = IOF_RESOLVE_RETYPE; break;
    default: adjust = false;
    }
    if (adjust) {
        // The row must describe the source's content from here on, so revision, digest and size
        // change together.
        r.rev = src;
        memcpy(wk.WOdigest, src.REdigest, sizeof wk.WOdigest);
        wk.WOsize = src.REsize;
        if (!req.virtualBranch) wk.WOtampered = 1;
    }
}

// Looks for a second, ordinary result on the same client file as a move but from a different
// source. The two would compete for one target.
void DmIntegData::MoveFixup() {
    for (const DmpIntegMoveResolve &m : moveResolves) {
        DmpIntegResult &r = results[(size_t)m.resultIndex];
        for (DmpIntegResult &x : results) {
            if (&x == &r || (x.resolve.RSstate & RS_MOVE) || StrPtr::SCompare(x.resolve.RStfile, m.resolve.RStfile) ||
                !StrPtr::SCompare(x.resolve.RSffile, r.resolve.RSffile))
                continue;
            // A result with a pending delete gets its own source and end revision as base.
            // Otherwise a baseless rival with content or a delete to resolve is refused until the
            // move is resolved, and the move's source is stored for that message.
            if (r.resolve.RSstate & RS_DELETE) {
                r.resolve.RSbfile.Set(r.resolve.RSffile);
                r.resolve.RSbrev = r.resolve.RSefrev;
            } else if (x.resolve.RSbrev <= 0 && (x.resolve.RSstate & (RS_CONTENT | RS_DELETE))) {
                x.openFlag = IOF_RESOLVE_MOVE;
                x.resolve.RSbfile.Set(m.resolve.RSffile);
            }
        }
    }
}

void DmIntegData::CopyChecks(Error *e) {
    // The total is a cheap first test: if every opened row was matched during the walk, no path
    // needs checking.
    if ((int)workingRows.size() > matchedOpened) {
        // Only the rows inside the copy's target count.
        int inside = 0;
        for (const DmrWorking &w : workingRows)
            if (targetMap && targetMap->Check(RHS, w.WOcfile)) inside++;
        if (inside > matchedOpened) {
            e->Set(MsgDmIntegData::CopyOverOpened);
            return;
        }
    }
    // Clearing both vectors together keeps the indexes between them from pointing at nothing. The
    // flag selects the wording in EmptySummary.
    if (copySourceCount < 1) {
        noSources = 1;
        results.clear();
        moveResolves.clear();
        return;
    }
    if (copyFlagged > 0) skipSourceless = 1;
    // Move pairing: a move/add whose move/delete half is in the result.
    bool anyMoved = false;
    for (const DmpIntegResult &r : results) anyMoved |= !r.movedFrom.IsEmpty();
    if (!anyMoved) return;
    // Ordering by target depot file breaks the stored result indexes, which the loop at the end
    // restores.
    std::stable_sort(results.begin(), results.end(), [](const DmpIntegResult &x, const DmpIntegResult &y) {
        return StrPtr::SCompare(x.work.WOdfile, y.work.WOdfile) < 0;
    });
    for (size_t i = 0; i < results.size(); i++) {
        DmpIntegResult &a = results[i];
        if (a.movedFrom.IsEmpty() || a.moveStatus) continue;
        const DmAction act = a.work.WOaction;
        int n;
        DmpIntegResult *d = nullptr;
        // Finds the result whose target is the file this one was moved from, which should be the
        // delete half of the pair.
        for (DmpIntegResult &x : results)
            if (!StrPtr::SCompare(x.work.WOdfile, a.movedFrom)) d = &x;
        // The target already exists, so this is no move/add. The change suggested is the one
        // before the move: 120 gives 119.
        if (!DmActionAdds(act)) {
            a.moveStatus = 3;
            n = a.moveChange > 0 ? a.moveChange - 1 : 0;
        } else if (d && DmActionDeletes(d->work.WOaction) && d->work.WOwrev > 0) {
            DmpIntegMoveResolve m;
            m.resolve = a.resolve;
            m.resolve.RSffile.Set(a.movedFrom);
            // The move covers the single step that ends at the deleted file's revision: revision 4
            // gives the range from 3 to 4, with 3 as base.
            m.resolve.RSsfrev = d->work.WOwrev - 1;
            m.resolve.RSefrev = d->work.WOwrev;
            m.resolve.RShow = HowMovedFrom;
            m.resolve.RSstate = RS_DONE;
            m.resolve.RSbfile.Set(a.movedFrom);
            m.resolve.RSbrev = m.resolve.RSsfrev;
            m.resultIndex = (int)i;
            d->work.WOaction = ActMoveDelete;
            d->work.WOmfile.Set(a.work.WOdfile);
            a.work.WOaction = ActMoveAdd;
            a.moveIndex = (int)moveResolves.size();
            a.work.WOmfile.Set(a.movedFrom);
            a.work.WOhrev = d->work.WOwrev;
            moveResolves.push_back(m);
            continue;
        } else {
            a.moveStatus = 2;
            n = a.moveChange;
            // With moveChange 120, a missing or deleted old file suggests 119, while an old file
            // that stays live in the result keeps 120.
            if (n && !(d && !DmActionDeletes(d->work.WOaction))) n--;
        }
        // Keeps the lowest non-zero suggestion: 119, then 0, then 90 ends at 90. A zero does not
        // displace a number already found.
        if (!suggestChange || (n && n < suggestChange)) suggestChange = n;
        moveFailures++;
    }
    // The sort moved rows: the move rows follow their results.
    for (size_t i = 0; i < results.size(); i++)
        if (results[i].moveIndex >= 0) moveResolves[(size_t)results[i].moveIndex].resultIndex = (int)i;
}

// Hands out results in two passes, IOF_DELETE_FILE rows first and the rest second. Once both are
// done it keeps returning null; there is no rewind.
DmpIntegResult *DmIntegData::Next() {
    for (;;) {
        if (pass > 1) return nullptr;
        if (nextIndex >= (int)results.size()) {
            pass++;
            nextIndex = 0;
            if (pass > 1) return nullptr;
            continue;
        }
        DmpIntegResult &r = results[(size_t)nextIndex++];
        const bool deletion = r.openFlag == IOF_DELETE_FILE;
        if (deletion != (pass == 0)) continue;
        if (req.isCopy && skipSourceless && r.resolve.RSefrev <= 0) continue;
        // Raises a working revision of zero or less to 1, so "#none" no longer appears for rows
        // handed out here.
        if (r.work.WOwrev <= 0) r.work.WOwrev = 1;
        handedOut++;
        return &r;
    }
}

// The range check covers both rows without a move and an index left over after the move rows were
// cleared. The pointer leads into the vector and is invalid once that grows.
const DmpIntegMoveResolve *DmIntegData::MoveRow(const DmpIntegResult &r) const {
    return r.moveIndex >= 0 && r.moveIndex < (int)moveResolves.size() ? &moveResolves[(size_t)r.moveIndex] : nullptr;
}

// Claims exclusive files in two stages: collect the names under a read lock, then claim or verify
// them. It can turn an opening into a refusal, so it belongs before the results are reported or
// acted on.
void DmIntegData::LockExclusive(Error *e) {
    if (!hasExclusiveFiles || req.bypassExclusive || !services) return;
    const bool edge = bool(services->ServerServices() & DmServices::SVC_LOCAL_OPENS);
    // The files of exclusive type this integration opens; one another
    // workspace already holds is refused.
    {
        DbLockSet ls(dm->Env());
        DbTable *xt = ls.GetDb(TBL_EXCL, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        for (DmpIntegResult &r : results) {
            const int f = r.openFlag;
            if (!(r.work.WOtype & EXCLUSIVE_BIT)) continue;
            // A delete without a have row counts only if no branch resolve is pending on it.
            if (!(f == 31 || f == 32 || f == 33 || f == 35 || (f == 36 && !(r.resolve.RSstate & RS_BRANCH)))) continue;
            DmrExcl x;
            x.EXdfile.Set(r.work.WOdfile);
            Error ge;
            if (xt->Get(&x, &ge)) {
                r.openFlag = IOF_EXCLUSIVE;
                continue;
            }
            // The range into exclusiveFiles marks this result for the second stage: the first file
            // collected gets 0 to 1.
            r.exclFirst = (int)exclusiveFiles.size();
            exclusiveFiles.push_back(r.work.WOdfile);
            r.exclEnd = (int)exclusiveFiles.size();
        }
    }
    if (exclusiveFiles.empty()) return;
    auto ownedElsewhere = [&](const DmrExcl &x) {
        return StrPtr::SCompare(x.EXclient, clientName) || StrPtr::SCompare(x.EXuser, userName);
    };
    if (edge) {
        // Called with no table lock held, since the first lock set ended with its block.
        services->GetExclusiveLocks(exclusiveFiles, userName, clientName, e);
        if (e->Test()) return;
    }
    DbLockSet ls(dm->Env());
    // On an edge the rows are only verified after the request, so reading is enough. Elsewhere
    // this method writes them itself.
    DbTable *xt = ls.GetDb(TBL_EXCL, edge ? DbLockSet::READ : DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (DmpIntegResult &r : results) {
        if (r.exclEnd <= r.exclFirst) continue;
        DmrExcl x;
        x.EXdfile.Set(r.work.WOdfile);
        Error ge;
        // Looked up again because the table was unlocked between the stages and another client may
        // have claimed the file meanwhile.
        const bool found = xt->Get(&x, &ge) != 0;
        if (edge) {
            if (!found || ownedElsewhere(x)) r.openFlag = IOF_EXCLUSIVE;
            continue;
        }
        if (found) {
            if (ownedElsewhere(x)) r.openFlag = IOF_EXCLUSIVE;
            continue;
        }
        DmrExcl mine;
        DmrExcl::SetFromWorking(mine, r.work);
        xt->Put(&mine, e);
        if (e->Test()) return;
    }
}

// The positions must match the numbers PendingKinds pushes and the kind 4 test in ResolveMessage.
// A number out of range is named as content.
const char *DmIntegData::KindName(int kind) {
    static const char *const names[] = {"content", "filetype", "branch", "delete", "move", "attributes", "charset"};
    return kind >= 0 && kind < 7 ? names[kind] : "content";
}

std::vector<int> DmIntegData::PendingKinds(const DmpIntegResult &r) const {
    std::vector<int> kinds;
    const int s = r.resolve.RSstate;
    if (s & RS_CONTENT) kinds.push_back(0);
    if (s & RS_FILETYPE) kinds.push_back(1);
    if (s & RS_BRANCH) kinds.push_back(2);
    if (s & RS_DELETE) kinds.push_back(3);
    // A move is recognised by its attached row, not by the state bit, because the move is kept as
    // a separate resolve.
    if (MoveRow(r)) kinds.push_back(4);
    if (s & RS_ATTRIB) kinds.push_back(5);
    if (s & RS_CHARSET) kinds.push_back(6);
    return kinds;
}

void DmIntegData::FileMessage(const DmpIntegResult &r, int showBase, int actionLevel, int quiet, Error *e) const {
    const int f = r.openFlag;
    // Quiet drops the messages of successful openings; refusals are still reported.
    if (quiet && DmIntegIsOpening(f)) return;
    const DmrResolve &rs = r.resolve;
    const DmrWorking &w = r.work;
    // The base is shown only for an integrate with a real base revision, and not where the source
    // was a delete opened in place.
    const bool base =
        showBase && w.WOaction == ActInteg && !rs.RSbfile.IsEmpty() && rs.RSbrev > 0 && rs.RShow != HowIgnoredOther;
    StrBuf workRev, fromRev, baseRev, action, badAction;
    if (w.WOwrev) workRev << "#" << w.WOwrev;
    else workRev.Set("#none");
    fromRev.Set(FmtRevRangeSpec(rs.RSsfrev, rs.RSefrev));
    if (base) baseRev << "#" << rs.RSbrev;
    action.Set(DmvFmtAction(w.WOaction, actionLevel));
    badAction.Set(DmvFmtAction(r.openedAction, actionLevel));
    const StrPtr &depot = w.WOdfile;
    const StrRef none("");
    // The casts make both branches the same reference type, so the result refers to an existing
    // string and no temporary is made. The empty string must therefore stay alive until the
    // message is set.
    const StrPtr &baseFile = base ? static_cast<const StrPtr &>(rs.RSbfile) : none;
    const StrPtr &remapped = req.isCopy ? none : static_cast<const StrPtr &>(r.movedFrom);
    switch (f) {
    case 0: e->Set(MsgDmIntegData::OpenedOther) << depot << action << badAction << r.movedFrom; break;
    case 1: e->Set(MsgDmIntegData::OpenedByClient) << depot << r.otherClient; break;
    case 2: e->Set(MsgDmIntegData::OpenedByUser) << depot << r.otherUser; break;
    case 5:
    case 8: e->Set(MsgDmIntegData::Existing) << depot << action; break;
    case 6:
    case 7:
    case 9: e->Set(MsgDmIntegData::Deleted) << depot << action; break;
    case 10: e->Set(MsgDmIntegData::OpenedHere) << depot << action; break;
    case 11: e->Set(MsgDmIntegData::LocalDepotOnly) << depot << action; break;
    case 12: e->Set(MsgDmIntegData::ChangeViewLimit) << w.WOcfile << action; break;
    case 13: e->Set(MsgDmIntegData::AdditionallyMapped) << w.WOcfile << action; break;
    case 14: e->Set(MsgDmIntegData::ExclusiveOpened) << depot << action; break;
    case 15: e->Set(MsgDmIntegData::VirtualBranched) << depot << action; break;
    case 17: e->Set(MsgDmIntegData::PropagatingAttributes) << depot << action; break;
    case 18:
    case 19: e->Set(MsgDmIntegData::MustSync) << rs.RStfile; break;
    case 20:
    case 22:
        // The flag chooses the option suggested to the user: 20 gives -Dt, 22 gives -Ds.
        e->Set(MsgDmIntegData::NeedsDeleteFlag)
            << depot << action << rs.RSffile << fromRev << (f == 20 ? "-Dt" : "-Ds");
        break;
    case 21:
        if (req.isMerge) e->Set(MsgDmIntegData::MergeUnrelated) << depot << rs.RSffile << fromRev;
        else e->Set(MsgDmIntegData::NeedsBaseless) << depot << action << rs.RSffile << fromRev;
        break;
    case 23: e->Set(MsgDmIntegData::TypeIncompatible) << depot << rs.RSffile; break;
    case 24: e->Set(MsgDmIntegData::RemapNotInClient) << depot << r.movedFrom; break;
    case 25: e->Set(MsgDmIntegData::RemapNoPermission) << depot << r.movedFrom; break;
    case 26: e->Set(MsgDmIntegData::RemapNotInBranch) << depot << r.movedFrom; break;
    case 27:
        e->Set(req.isMerge ? MsgDmIntegData::MovedMerge : MsgDmIntegData::Moved)
            << depot << action << rs.RSffile << fromRev << r.movedFrom;
        break;
    case 28: e->Set(MsgDmIntegData::ResolveMoveFirst) << depot << rs.RSbfile << rs.RSffile; break;
    case 34: e->Set(MsgDmIntegData::OpenedAndSynced) << depot << workRev << action << rs.RSffile << fromRev; break;
    case 35:
    case 36:
        e->Set(MsgDmIntegData::SyncedAndOpened)
            << depot << workRev << action << rs.RSffile << fromRev << baseFile << baseRev << remapped;
        break;
    case 29:
    case 30:
    case 31:
    case 32:
    case 33:
    case 37:
    case 41:
        e->Set(MsgDmIntegData::Opened) << depot << workRev << action << rs.RSffile << fromRev << baseFile << baseRev
                                       << remapped;
        break;
    default: e->Set(MsgDmIntegData::FlagNotHandled) << depot << workRev << f; break;
    }
}

void DmIntegData::ResolveMessage(const DmpIntegResult &r, int showBase, int kind, Error *e) const {
    if (kind == 4) {
        const DmpIntegMoveResolve *m = MoveRow(r);
        // Without a move row the error is left unset, so the caller has to test whether there is a
        // message at all.
        if (!m) return;
        const bool base = showBase && m->resolve.RSbrev > 0;
        e->Set(MsgDmIntegData::MustResolveMove) << m->resolve.RSffile << (base ? m->resolve.RSbfile : StrBuf());
        return;
    }
    const DmrResolve &rs = r.resolve;
    const bool base = showBase && rs.RSbrev > 0;
    StrBuf baseRev;
    if (base) baseRev << "#" << rs.RSbrev;
    e->Set(MsgDmIntegData::MustResolve) << KindName(kind) << rs.RSffile << FmtRevRangeSpec(rs.RSsfrev, rs.RSefrev)
                                        << (base ? rs.RSbfile : StrBuf()) << baseRev;
}

void DmIntegData::MoveWarning(const DmpIntegResult &r, Error *e) const {
    // RefineFlag sets 1, and CopyChecks sets 2 and 3. Any other status leaves the error untouched.
    switch (r.moveStatus) {
    case 1: e->Set(MsgDmIntegData::MoveNotMapped) << r.movedFrom; break;
    case 2: e->Set(MsgDmIntegData::MoveNotDeleted) << r.movedFrom; break;
    case 3: e->Set(MsgDmIntegData::MoveTargetExists); break;
    default: break;
    }
}

void DmIntegData::MoveSummary(Error *e) const {
    // Failed pairings take precedence over unmapped moves. A suggested change of 0 means none was
    // found and prints as blank.
    if (moveFailures) {
        if (suggestChange) e->Set(MsgDmIntegData::MoveFailures) << suggestChange;
        else e->Set(MsgDmIntegData::MoveFailures) << "";
    } else if (unmappedMoves) {
        e->Set(MsgDmIntegData::MoveUnmapped);
    }
}

void DmIntegData::EmptySummary(const StrPtr &source, const StrPtr &target, int newWording, Error *e) const {
    // Relies on Next having been called first: one result handed out is enough to suppress the
    // summary.
    if (handedOut) return;
    const ErrorId *message = &MsgDmInteg::AllIntegrated;
    const StrPtr *second = &target;
    if (newWording && req.isCopy) {
        message = noSources ? &MsgDmIntegData::NoSuchFiles : &MsgDmInteg::UpToDate;
        second = nullptr;
    }
    // A reason recorded while fetching overrides the general message. With the newer copy wording
    // the target argument is null.
    DmNoRowsError(e, nullptr, 0, emptyReason ? *emptyReason : *message, &source, second);
}
