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
#include "support/debug.h"
#include "support/tunables.h"

namespace {

enum { DEPOT_LOCAL = 0, DEPOT_REMOTE = 1, DEPOT_STREAM = 3 };
enum { NOT_FOUND_TYPE = 0xffff, EXCLUSIVE_BIT = 0x40 };
// Resolve state bits.
enum {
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
enum { HOW_MERGE = 0, HOW_BRANCH = 2, HOW_DELETE = 8, HOW_MOVED = 14, HOW_BRANCH_RESOLVE = 16, HOW_DELETE_INTO = 18 };

std::string Key(const StrPtr &s) {
    std::string k(s.Text(), (size_t)s.Length());
    if (StrPtr::CaseFolds())
        for (char &c : k) c = (char)tolower((unsigned char)c);
    return k;
}

bool DeletedKind(int a) { return a == ActDelete || a == ActPurge || a == ActMoveDelete || a == ActArchive; }
bool AddLike(int a) { return a == ActAdd || a == ActBranch || a == ActMoveAdd || a == ActImport; }

// The tables' columns: add, edit, delete, branch, integrate, import, purge.
const int tableA[4][7] = {
    {5, 31, 36, 8, 35, 8, 0},
    {29, 6, 7, 34, 9, 34, 0},
    {5, 31, 36, 8, 35, 8, 0},
    {29, 6, 7, 30, 9, 30, 0},
};
const int tableB[2][7] = {
    {5, 31, 33, 8, 32, 8, 0},
    {29, 31, 33, 8, 32, 8, 0},
};
const int tableC[7][7] = {
    {37, 0, 0, 0, 37, 0, 0}, {0, 37, 0, 0, 37, 0, 0},  {0, 0, 37, 0, 0, 0, 0}, {38, 38, 0, 0, 37, 0, 0},
    {0, 39, 0, 0, 37, 0, 0}, {38, 38, 0, 0, 37, 0, 0}, {0, 0, 0, 0, 0, 0, 0},
};

// Move/delete counts as delete and move/add as add; other actions have
// no column (purge's, which refuses).
int Column(int a) {
    if (a == ActMoveDelete) return ActDelete;
    if (a == ActMoveAdd) return ActAdd;
    return a >= 0 && a <= ActPurge ? a : ActPurge;
}

int Charset(int32_t word) { return (word >> 24) & 0x7f; }
void SetCharset(int32_t &word, int cs) { word = (int32_t)((word & ~(0x7f << 24)) | ((cs & 0x7f) << 24)); }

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

bool DmIntegIsOpening(int flag) { return (flag >= 29 && flag <= 37) || flag == 41; }

int DmIntegTargetCheck(DmServices &services, DmFileArgs &target, const StrPtr &depotFile, const StrPtr &clientFile) {
    const int t = services.DepotType(depotFile);
    if (t != DEPOT_LOCAL && t != DEPOT_STREAM && t >= 0) return 11;
    const int mark = target.ReadOnlyMark(depotFile, clientFile, 0);
    if (!mark) return 0;
    return mark == '@' ? 12 : 13;
}

// The per-row state of the walk: the copy stage's counts and the phase's
// tables.
struct DmIntegData::Walk {
    DbTable *rev = nullptr, *locks = nullptr;
    DbTable *revtx = nullptr;       // a task stream's own revisions, in task-stream mode
    DmNameClash *names = nullptr;   // the new target names so far
};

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
    if (req.tweaks >= 0 && (req.tweaks & 0x10)) req.integFlags |= 8;
    Ds = req.deleteFlags & 2;
    Dt = req.deleteFlags & 4;
    Rd = req.integFlags & 4;
    Rb = req.integFlags & 2;
    if (req.isCopy) {
        if (limits.Limits().HasRange()) {
            e->Set(MsgFileArgs::NoRangeHere);
            return;
        }
        req.allowBaseless = Ds = Dt = req.propagateType = 1;
        Rd = Rb = req.keepHave = 0;
    } else if (req.isMerge) {
        Rd = Rb = 1;
    }
    // Copy and merge always run engine 3.
    const int engine3 = req.isCopy || req.isMerge || req.engine != 2 || req.taskStreamMode;
    newRules = !(req.integFlags & 8) && engine3;
    if (services) hasExclusiveFiles = (services->ServerServices() & (0x1000 | 0x2000)) != 0;

    Setup(source, limits, target, e);
    if (e->Test()) return;
    ReadWorkspace(target, e);
    if (e->Test()) return;
    std::vector<DmpIntegDebit> cands;
    Candidates(source, limits, target, cands, e);
    if (e->Test()) return;
    RunEngine(target, cands, e);
    if (e->Test()) return;
    MoveFixup();
    if (req.isCopy) CopyChecks(e);
}

DmIntegData::~DmIntegData() = default;

void DmIntegData::Setup(DmFileArgs &source, DmFileArgs &, DmFileArgs &target, Error *e) {
    if (req.branch || req.stream) {
        integMap.reset(DmSetupIntegView(source, target, req.branch, req.stream, req.parent, req.forward, req.reverse, 1,
                                        0, 0, nullptr, e, nullptr));
    } else {
        integMap.reset(source.RelateMap(target, 0, 0, e));
    }
    if (e->Test()) return;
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
    if (integMap->Count() && !targetMap->Count()) {
        StrRef s(source.Arg()), t(target.Arg());
        DmMapEmptyError(e, nullptr, MsgFileArgs::NoTargetInBoth, &s, &t);
    }
}

void DmIntegData::ReadWorkspace(DmFileArgs &target, Error *e) {
    if (clientName.IsEmpty()) return;
    DmClientLock shared(req.locks, clientName, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env(), target.Caller());
    DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::PEEK);
    DbTable *ht = ls.GetDb(dm->HaveTable(), DbLockSet::PEEK);
    DbTable *rt = req.force ? nullptr : ls.GetDb(dm->ResolveTable(), DbLockSet::PEEK);
    if (!ls.Lock(e)) return;
    StrBuf prefix;
    prefix << "//" << clientName << "/";
    ViewMap *limit = target.LimitMap();
    auto mapped = [&](const StrPtr &cfile) { return !limit || limit->Check(RHS, cfile); };
    DmScanPrefix<DmrWorking>(
        wt, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &w) {
            if (!mapped(w.WOcfile)) return true;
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
            DbLockSet probeLocks(dm->Env(), target.Caller());
            std::unique_ptr<DbPipe> first(
                DmOpenAccessPipe(probeLocks, target, target, reverseMap.get(), 0x4e, DMK_HEAD));
            if (first && probeLocks.Lock(e)) {
                DmrRev any;
                if (!first->Fetch(&any, e)) req.deleteFlags |= 8;
            }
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
        if (copy) copyHeads[Key(row.resolve.RStfile)] = copy->LastTarget();
        DmpIntegDebit d;
        StrBuf cfile;
        if (!limit || !limit->Translate(LHS, row.resolve.RStfile, cfile) ||
            (access && !access->Check(LHS, row.resolve.RStfile))) {
            row = DmpBranchOut();
            continue;
        }
        d.out = row;
        d.debitFile.Set(cfile);
        out.push_back(d);
        row = DmpBranchOut();
    }
    if (e->Test()) return;
    if (!fetched) emptyReason = chain->Reason(0);
    if (copy) {
        copySourceCount = copy->SourceCount();
        copyFlagged = copy->FlaggedCount();
    }
}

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
    std::unique_ptr<DbPipe> engine;
    DbPipe *upstream = new DbPipeArray(&in, DbPipeArray::Borrowed);
    DmIntegPipe3 *engine3 = nullptr;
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
    if (!ls.Lock(e)) return;
    DmpIntegDebit j;
    while (engine->Fetch(&j, e) && !e->Test()) {
        if (req.maxFiles > 0 && (int)results.size() >= req.maxFiles) break;
        Decide(j, w, e);
        if (e->Test()) return;
        j = DmpIntegDebit();
    }
    if (e->Test()) return;
    if (results.empty() && !emptyReason) emptyReason = engine->Reason(0);
}

int DmIntegData::PresenceFlag(int a, const DmrRev &head, const DmrHave *have, const DmrWorking *open,
                              const StrPtr &tfile) const {
    const int col = Column(a);
    const bool headLive = head.RErev > 0 && !DeletedKind(head.REaction);
    int flag;
    if (open) {
        flag = tableC[Column(open->WOaction)][col];
        if (StrPtr::SCompare(open->WOdfile, tfile)) flag = 19;
        else if (StrPtr::SCompare(open->WOclient, clientName)) flag = 1;
        else if (StrPtr::SCompare(open->WOuser, userName)) flag = 2;
        else if (open->WOvirtual) flag = 15;
        return flag;
    }
    if (have) {
        if (req.keepHave || have->HArev == head.RErev) flag = tableB[headLive ? 0 : 1][col];
        else flag = tableA[headLive ? 0 : 1][col];
        if (req.isCopy && flag == 7) flag = 36;
        if (StrPtr::SCompare(have->HAdfile, tfile)) flag = 18;
        if (flag == 36) flag = 33;
        return flag;
    }
    flag = tableA[(headLive ? 0 : 1) + (req.virtualBranch ? 2 : 0)][col];
    if (req.isCopy && flag == 7) flag = 36;
    return flag;
}

void DmIntegData::Decide(DmpIntegDebit &j, Walk &w, Error *e) {
    DmrResolve &jr = j.out.resolve;
    const DmrRev &src = j.out.rev;
    // A move-only candidate belongs to the row before it.
    if ((jr.RSstate & RS_MOVE) && !(jr.RSstate & RS_CONTENT)) {
        if (!results.empty()) {
            DmpIntegResult &p = results.back();
            if (DmIntegIsOpening(p.openFlag) && !StrPtr::SCompare(p.resolve.RStfile, j.debitFile)) {
                DmpIntegMoveResolve m;
                m.resolve = jr;
                m.resolve.RStfile.Set(j.debitFile);
                m.resultIndex = (int)results.size() - 1;
                if ((p.resolve.RSstate & RS_DELETE) && m.resolve.RSbrev > 0) m.resolve.RSbfile.Set(m.resolve.RSffile);
                p.moveIndex = (int)moveResolves.size();
                moveResolves.push_back(m);
            }
        }
        return;
    }

    DmpIntegResult r;
    r.movedFrom.Set(j.oldTarget);
    r.moveChange = j.moveChange;

    // The target's head.
    bool headFound = false;
    if (req.isCopy) {
        auto it = copyHeads.find(Key(jr.RStfile));
        if (it != copyHeads.end() && it->second.RErev > 0) {
            r.rev = it->second;
            headFound = true;
        }
    } else {
        for (DbTable *t : {w.rev, w.revtx}) {
            if (!t) continue;
            std::vector<DmrRev> revs = DmRowsUnder<DmrRev>(t, jr.RStfile, &DmrRev::REdfile, e);
            if (e->Test()) return;
            for (DmrRev &x : revs)
                if (!headFound || x.RErev > r.rev.RErev) r.rev = x, headFound = true;
        }
    }
    if (headFound) {
        if (!DeletedKind(r.rev.REaction)) jr.RStfile.Set(r.rev.REdfile);
    } else {
        r.rev = DmrRev();
        r.rev.REdfile.Set(jr.RStfile);
        r.rev.RErev = 0;
        r.rev.REaction = ActDelete;
        r.rev.REtype = NOT_FOUND_TYPE;
        SetCharset(r.rev.REalazy, 0);
    }
    const DmrRev head = r.rev;
    if (Tunables::Get(DT_DMC) >= 3) {
        StrBuf dump;
        dump << jr.RStfile << " " << jr.RSffile << FmtRevRangeSpec(jr.RSsfrev, jr.RSefrev) << " how " << jr.RShow
             << " state " << jr.RSstate << " base " << jr.RSbfile << "#" << jr.RSbrev << " birth " << j.out.birthRev;
        DebugPrintf(DT_DMC, "DmIntegData: %s", dump.Text());
    }

    const std::string ckey = Key(j.debitFile);
    const DmrHave *have = nullptr;
    const DmrWorking *open = nullptr;
    if (!j.debitFile.IsEmpty()) {
        auto h = haveIndex.find(ckey);
        if (h != haveIndex.end()) have = &haveRows[h->second];
        auto o = workingIndex.find(ckey);
        if (o != workingIndex.end()) open = &workingRows[o->second];
    }

    if (req.isCopy && open) {
        if (DmrRev::SameContentAsWorking(src, *open) && open->WOtype == src.REtype) {
            matchedOpened++;
            return;
        }
        e->Set(MsgDmIntegData::CopyOverOpened);
        return;
    }
    if (DeletedKind(src.REaction) && DeletedKind(head.REaction) && (!req.isCopy || head.RErev > 0)) return;

    int a;
    if (DeletedKind(src.REaction)) a = ActDelete;
    else if (DeletedKind(head.REaction) && !open)
        a = services && services->DepotType(jr.RSffile) == DEPOT_REMOTE ? ActImport : ActBranch;
    else a = ActInteg;
    if (AddLike(a)) {
        StrBuf name(jr.RStfile);
        Error ne;
        DmvValidateName(name, VN_FILE_NAME, &ne);
        if (ne.Test()) {
            e->Set(MsgDmIntegData::IllegalName);
            return;
        }
        if (w.names->Refuse(jr.RStfile, e)) return;
    }

    int flag = PresenceFlag(a, head, have, open, jr.RStfile);
    if (open) {
        r.work.WOctype = open->WOctype;
        if (req.propagateType && flag == 37 && (open->WOtype != src.REtype || open->WOtraitlot != src.REtraitlot))
            flag = 41;
    } else if (have) {
        r.work.WOctype = have->HAtype;
    } else {
        r.work.WOctype = head.REtype;
    }

    // Stream targets.
    if (services && services->DepotType(jr.RStfile) == DEPOT_STREAM) {
        streamTargets++;
        if (targetStream.IsEmpty()) services->StreamFromPath(jr.RStfile, targetStream);
        if (otherTargets) {
            e->Set(MsgDmIntegData::MixedTargets);
            return;
        }
        if (targetStream.IsEmpty()) {
            e->Set(MsgDmIntegData::StreamTarget) << jr.RStfile;
            return;
        }
        if (streamTargets > 1 && StrPtr::SCompareN(targetStream, jr.RStfile)) {
            e->Set(MsgDmIntegData::MultipleStreams);
            return;
        }
    } else {
        otherTargets++;
        if (streamTargets) {
            e->Set(MsgDmIntegData::MixedTargets);
            return;
        }
    }

    const bool moved = !j.oldTarget.IsEmpty();
    const bool haveAtHead = have && have->HArev == head.RErev;
    bool dropBase = false;
    if (j.moveCode == IOF_MOVED) {
        if (req.isCopy) {
            r.moveStatus = 1;
            unmappedMoves++;
        } else {
            flag = IOF_MOVED;
            a = ActInteg;
        }
    } else if (moved && j.debitFile.IsEmpty()) {
        flag = 24;
    } else if (moved && targetArgs->AccessMap() && !targetArgs->AccessMap()->Check(LHS, jr.RStfile)) {
        flag = 25;
    } else if (moved && targetArgs->LimitMap() && !targetArgs->LimitMap()->Check(LHS, jr.RStfile)) {
        flag = 26;
    } else if (DmIntegIsOpening(flag)) {
        // A refusal of the tables stands; these rules shape openings.
        if (a == ActDelete && (Rd || (moved && !req.isCopy) || (newRules && !Ds && head.RErev != jr.RSetrev))) {
            a = ActInteg;
            flag = open ? PresenceFlag(a, head, have, open, jr.RStfile) : haveAtHead ? 32 : 35;
        } else if (!Ds && a == ActDelete && head.RErev != jr.RSetrev) {
            flag = 22;
        } else if ((Rb || (!Dt && newRules && j.out.birthRev <= 0)) && AddLike(a)) {
            a = ActDelete;
            flag = have ? 33 : 36;
        } else if (!Dt && AddLike(a) && j.out.birthRev <= 0) {
            flag = 20;
        } else if (!req.allowBaseless && a == ActInteg && j.out.birthRev > 0) {
            if (newRules) dropBase = true;
            else flag = 21;
        } else {
            const int tc = services ? DmIntegTargetCheck(*services, *targetArgs, jr.RStfile, j.debitFile) : 0;
            if (tc) flag = tc;
            else if (a != ActBranch && a != ActImport && !req.propagateType && !newRules &&
                     !DmvFileType::SameKind(r.work.WOctype, src.REtype))
                flag = 23;
        }
    }

    // The working part.
    DmrWorking &wk = r.work;
    const int ctype = wk.WOctype;
    wk = DmrWorking();
    wk.WOctype = ctype;
    wk.WOcfile.Set(j.debitFile);
    wk.WOdfile.Set(jr.RStfile);
    wk.WOclient.Set(clientName);
    wk.WOuser.Set(userName);
    wk.WOaction = (uint8_t)a;
    wk.WOchange = req.change;
    wk.WOsize = -1;
    wk.WOtype = headFound ? head.REtype : src.REtype;
    if (headFound) {
        memcpy(wk.WOdigest, head.REdigest, sizeof wk.WOdigest);
        SetCharset(wk.WOstatus, Charset(head.REalazy));
    }
    if (have) wk.WOhrev = wk.WOwrev = have->HArev;
    r.resolve = jr;
    r.resolve.RStfile.Set(j.debitFile);
    if (dropBase) r.resolve.RSbrev = 0;
    if (a == ActBranch || a == ActImport) {
        r.resolve.RShow = HOW_BRANCH;
        r.resolve.RSstate = (r.resolve.RSstate & ~RS_CONTENT) | RS_DONE;
    } else if (a == ActDelete) {
        r.resolve.RShow = HOW_DELETE;
        r.resolve.RSstate = (r.resolve.RSstate & ~RS_CONTENT) | RS_DONE;
    }

    auto fromSource = [&](bool traits) {
        wk.WOtype = src.REtype;
        SetCharset(wk.WOstatus, Charset(src.REalazy));
        if (traits) wk.WOtraitlot = src.REtraitlot;
    };
    auto inPlace = [&]() {
        if (req.propagateType) fromSource(a != ActImport);
        else if (headFound && a != ActImport) wk.WOtraitlot = head.REtraitlot;   // type and charset are the head's
        if (DeletedKind(src.REaction)) {
            r.resolve.RShow = HOW_DELETE_INTO;
            r.resolve.RSstate = (r.resolve.RSstate & ~RS_CONTENT) | 0x42;
            if (head.RErev != jr.RSetrev) r.resolve.RSbrev = 0;
        }
    };
    auto deleteFile = [&]() {
        if (req.propagateType) fromSource(true);
        else if (head.REtype != NOT_FOUND_TYPE) wk.WOtype = head.REtype, wk.WOtraitlot = head.REtraitlot;
        else wk.WOtype = src.REtype, wk.WOtraitlot = 0;
        if (!DeletedKind(src.REaction)) {
            r.resolve.RSstate |= RS_BRANCH;
            r.resolve.RShow = HOW_BRANCH_RESOLVE;
            wk.WOtype = wk.WOctype = src.REtype;
            SetCharset(wk.WOstatus, Charset(src.REalazy));
            wk.WOwrev = head.RErev;
            if (j.out.birthRev <= 0) r.resolve.RSbrev = 0;
        }
    };
    switch (flag) {
    case 0: r.openedAction = open ? open->WOaction : 0; break;
    case 1:
        if (open) r.otherClient.Set(open->WOclient);
        break;
    case 2:
        if (open) r.otherUser.Set(open->WOuser);
        break;
    case IOF_VIRTUAL:
    case IOF_DELIVER:
        if (flag == IOF_VIRTUAL) wk.WOvirtual = 1;
        wk.WOwrev = head.RErev;
        wk.WOtype = wk.WOctype = src.REtype;
        SetCharset(wk.WOstatus, Charset(src.REalazy));
        if (a != ActImport) {
            wk.WOtraitlot = src.REtraitlot;
            memcpy(wk.WOdigest, src.REdigest, sizeof wk.WOdigest);
            if (flag == IOF_DELIVER) wk.WOtampered = 1;
        }
        if (flag == IOF_DELIVER) r.rev = src;
        break;
    case IOF_SYNC_FIRST:
        wk.WOwrev = head.RErev;
        inPlace();
        break;
    case IOF_CHMOD:
    case IOF_IN_PLACE: inPlace(); break;
    case IOF_DELETE_NONE:
        wk.WOwrev = head.RErev;
        deleteFile();
        break;
    case IOF_DELETE_FILE: deleteFile(); break;
    case IOF_RESOLVE_ONLY:
    case IOF_RESOLVE_RETYPE:
        wk = *open;
        if (flag == IOF_RESOLVE_ONLY) wk.WOaction = (uint8_t)a;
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
    r.openFlag = flag;

    if (flag >= 29 && flag <= 36) {
        std::vector<DmrLocks> locks;
        if (w.locks) locks = DmRowsUnder<DmrLocks>(w.locks, wk.WOdfile, &DmrLocks::LOdfile, e);
        if (e->Test()) return;
        if (!locks.empty()) {
            if (!StrPtr::SCompare(locks.front().LOclient, clientName)) r.openFlag = IOF_LOCKED_HERE;
            else if (!req.bypassExclusive && (wk.WOtype & EXCLUSIVE_BIT)) r.openFlag = IOF_EXCLUSIVE;
        }
    }
    // An edge server cannot open a file whose attributes propagate.
    if (services && (services->ServerServices() & DmServices::SVC_LOCAL_OPENS) && DmIntegIsOpening(r.openFlag) &&
        wk.WOtraitlot) {
        const int propagating = dm->CountPropagatingTraits(wk.WOtraitlot, e);
        if (e->Test()) return;
        if (propagating > 0) r.openFlag = 17;
    }
    if ((r.openFlag >= 30 && r.openFlag <= 37) || r.openFlag == 41) {
        if (req.propagateType && wk.WOtraitlot) {
            r.resolve.RSstate = (r.resolve.RSstate & ~RS_ATTRIB) | RS_ATTRIB_PROP;
        } else if (!req.propagateType && newRules) {
            NoteTypeChange(r.resolve, wk, src, e);
            if (e->Test()) return;
        }
    }
    if (req.isCopy) AdjustCopyRow(j, r);
    results.push_back(std::move(r));
}

void DmIntegData::AdjustCopyRow(const DmpIntegDebit &j, DmpIntegResult &r) {
    DmrWorking &wk = r.work;
    const DmrRev &src = j.out.rev;
    bool adjust = true;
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
        r.rev = src;
        memcpy(wk.WOdigest, src.REdigest, sizeof wk.WOdigest);
        wk.WOsize = src.REsize;
        if (!req.virtualBranch) wk.WOtampered = 1;
    }
}

void DmIntegData::MoveFixup() {
    for (const DmpIntegMoveResolve &m : moveResolves) {
        DmpIntegResult &r = results[(size_t)m.resultIndex];
        for (DmpIntegResult &x : results) {
            if (&x == &r || (x.resolve.RSstate & RS_MOVE) || StrPtr::SCompare(x.resolve.RStfile, m.resolve.RStfile) ||
                !StrPtr::SCompare(x.resolve.RSffile, r.resolve.RSffile))
                continue;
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
    std::stable_sort(results.begin(), results.end(), [](const DmpIntegResult &x, const DmpIntegResult &y) {
        return StrPtr::SCompare(x.work.WOdfile, y.work.WOdfile) < 0;
    });
    for (size_t i = 0; i < results.size(); i++) {
        DmpIntegResult &a = results[i];
        if (a.movedFrom.IsEmpty() || a.moveStatus) continue;
        const int act = a.work.WOaction;
        int n;
        DmpIntegResult *d = nullptr;
        for (DmpIntegResult &x : results)
            if (!StrPtr::SCompare(x.work.WOdfile, a.movedFrom)) d = &x;
        if (!AddLike(act)) {
            a.moveStatus = 3;
            n = a.moveChange > 0 ? a.moveChange - 1 : 0;
        } else if (d && DeletedKind(d->work.WOaction) && d->work.WOwrev > 0) {
            DmpIntegMoveResolve m;
            m.resolve = a.resolve;
            m.resolve.RSffile.Set(a.movedFrom);
            m.resolve.RSsfrev = d->work.WOwrev - 1;
            m.resolve.RSefrev = d->work.WOwrev;
            m.resolve.RShow = HOW_MOVED;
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
            if (n && !(d && !DeletedKind(d->work.WOaction))) n--;
        }
        if (!suggestChange || (n && n < suggestChange)) suggestChange = n;
        moveFailures++;
    }
    // The sort moved rows: the move rows follow their results.
    for (size_t i = 0; i < results.size(); i++)
        if (results[i].moveIndex >= 0) moveResolves[(size_t)results[i].moveIndex].resultIndex = (int)i;
}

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
        if (r.work.WOwrev <= 0) r.work.WOwrev = 1;
        handedOut++;
        return &r;
    }
}

const DmpIntegMoveResolve *DmIntegData::MoveRow(const DmpIntegResult &r) const {
    return r.moveIndex >= 0 && r.moveIndex < (int)moveResolves.size() ? &moveResolves[(size_t)r.moveIndex] : nullptr;
}

void DmIntegData::LockExclusive(Error *e) {
    if (!hasExclusiveFiles || req.bypassExclusive || !services) return;
    const bool edge = (services->ServerServices() & DmServices::SVC_LOCAL_OPENS) != 0;
    // The files of exclusive type this integration opens; one another
    // workspace already holds is refused.
    {
        DbLockSet ls(dm->Env());
        DbTable *xt = ls.GetDb(TBL_EXCL, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        for (DmpIntegResult &r : results) {
            const int f = r.openFlag;
            if (!(r.work.WOtype & EXCLUSIVE_BIT)) continue;
            if (!(f == 31 || f == 32 || f == 33 || f == 35 || (f == 36 && !(r.resolve.RSstate & RS_BRANCH)))) continue;
            DmrExcl x;
            x.EXdfile.Set(r.work.WOdfile);
            Error ge;
            if (xt->Get(&x, &ge)) {
                r.openFlag = IOF_EXCLUSIVE;
                continue;
            }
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
        services->GetExclusiveLocks(exclusiveFiles, userName, clientName, e);
        if (e->Test()) return;
    }
    DbLockSet ls(dm->Env());
    DbTable *xt = ls.GetDb(TBL_EXCL, edge ? DbLockSet::READ : DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (DmpIntegResult &r : results) {
        if (r.exclEnd <= r.exclFirst) continue;
        DmrExcl x;
        x.EXdfile.Set(r.work.WOdfile);
        Error ge;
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
    if (MoveRow(r)) kinds.push_back(4);
    if (s & RS_ATTRIB) kinds.push_back(5);
    if (s & RS_CHARSET) kinds.push_back(6);
    return kinds;
}

void DmIntegData::FileMessage(const DmpIntegResult &r, int showBase, int actionLevel, int quiet, Error *e) const {
    const int f = r.openFlag;
    if (quiet && DmIntegIsOpening(f)) return;
    const DmrResolve &rs = r.resolve;
    const DmrWorking &w = r.work;
    const bool base =
        showBase && w.WOaction == ActInteg && !rs.RSbfile.IsEmpty() && rs.RSbrev > 0 && rs.RShow != HOW_DELETE_INTO;
    StrBuf workRev, fromRev, baseRev, action, badAction;
    if (w.WOwrev) workRev << "#" << w.WOwrev;
    else workRev.Set("#none");
    fromRev.Set(FmtRevRangeSpec(rs.RSsfrev, rs.RSefrev));
    if (base) baseRev << "#" << rs.RSbrev;
    action.Set(DmvFmtAction(w.WOaction, actionLevel));
    badAction.Set(DmvFmtAction(r.openedAction, actionLevel));
    const StrPtr &depot = w.WOdfile;
    const StrRef none("");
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
    switch (r.moveStatus) {
    case 1: e->Set(MsgDmIntegData::MoveNotMapped) << r.movedFrom; break;
    case 2: e->Set(MsgDmIntegData::MoveNotDeleted) << r.movedFrom; break;
    case 3: e->Set(MsgDmIntegData::MoveTargetExists); break;
    default: break;
    }
}

void DmIntegData::MoveSummary(Error *e) const {
    if (moveFailures) {
        if (suggestChange) e->Set(MsgDmIntegData::MoveFailures) << suggestChange;
        else e->Set(MsgDmIntegData::MoveFailures) << "";
    } else if (unmappedMoves) {
        e->Set(MsgDmIntegData::MoveUnmapped);
    }
}

void DmIntegData::EmptySummary(const StrPtr &source, const StrPtr &target, int newWording, Error *e) const {
    if (handedOut) return;
    const ErrorId *message = &MsgDmInteg::AllIntegrated;
    const StrPtr *second = &target;
    if (newWording && req.isCopy) {
        message = noSources ? &MsgDmIntegData::NoSuchFiles : &MsgDmInteg::UpToDate;
        second = nullptr;
    }
    DmNoRowsError(e, nullptr, 0, emptyReason ? *emptyReason : *message, &source, second);
}
