#include "dmc/files/dmmove.h"

#include <algorithm>
#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/forms/dmdepotmgr.h"
#include "dm/msgdm.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/files/dmackrows.h"
#include "dmc/files/msgdmmove.h"
#include "dmc/submit/dmnameclash.h"
#include "map/viewmap.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"

namespace {

constexpr int AllPending = 0x1555;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }
std::string Key(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// The highest revision of a depot file.
bool HeadRev(DbTable *revs, const StrPtr &dfile, DmrRev &out, Error *e) {
    bool found = false;
    for (const DmrRev &r : DmRowsUnder(revs, dfile, &DmrRev::REdfile, e)) {
        if (!found || r.RErev > out.RErev) out = r;
        found = true;
    }
    return found && !e->Test();
}

// Exclusive opens are coordinated across servers on an edge server and on
// a commit server; a standalone server keeps them in db.locks alone.
bool Coordinates(DmServices *s) {
    return s && (s->ServerServices() & (DmServices::SVC_LOCAL_OPENS | DmServices::SVC_DISTRIBUTED_MASTER));
}

}   // namespace

struct DmMoveData::Tables {
    DbLockSet ls;
    DbTable *working = nullptr, *have = nullptr, *locks = nullptr, *resolve = nullptr, *rev = nullptr, *excl = nullptr;
    std::unique_ptr<DmNameClash> names;   // the new target names so far
    explicit Tables(DbEnv *env) : ls(env) {}
};

const char *DmMoveResult::ActionWord() const {
    static const char *const words[] = {"add", "edit", "move", "undo", "sync"};
    return Moves() ? words[status] : "";
}

DmMoveData::DmMoveData(DmFileArgs &f, DmFileArgs &t2, DmFileArgs &w, bool hasChange_, int change_, int fileType_,
                       bool force_, bool rename_, Error *e)
    : from(f),
      to(t2),
      whole(w),
      hasChange(hasChange_),
      force(force_),
      rename(rename_),
      change(change_),
      fileType(fileType_) {
    DmCaller *caller = from.Caller();
    client.Set(caller->ClientName());
    user.Set(caller->user.USuser);
    coordinates = Coordinates(from.Services());

    // Source depot paths onto target depot paths, within what the user may
    // list; the target's own limit map then gives the target client path.
    relate.reset(from.RelateMap(to, 1, 0, e));
    if (e->Test()) return;
    ViewMap *targetMap = to.LimitMap();
    ViewMap *sourceLimit = from.LimitMap();
    ViewMap *access = whole.AccessMap();
    if (!targetMap || !sourceLimit) return;

    Dm *dm = from.GetDm();
    Tables tables(dm->Env());
    t = &tables;
    DbLockSet &ls = tables.ls;
    tables.working = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    tables.have = ls.GetDb(dm->HaveTable(), DbLockSet::READ);
    tables.locks = ls.GetDb(dm->LocksTable(), DbLockSet::READ);
    tables.rev = ls.GetDb(TBL_REV, DbLockSet::READ);
    tables.names = std::make_unique<DmNameClash>(tables.rev);
    if (force) tables.resolve = ls.GetDb(dm->ResolveTable(), DbLockSet::READ);
    if (coordinates) tables.excl = ls.GetDb(TBL_EXCL, DbLockSet::READ);
    // A rename's sources: the have list under the argument, each file
    // shaped as an opened row for edit with its revision's attributes.
    std::unique_ptr<DbPipe> haveRows;
    if (rename) haveRows = std::make_unique<DmPipeHaveRevWorking>(ls, from);
    if (!ls.Lock(e)) {
        t = nullptr;
        return;
    }
    // The pipe's sort gives its have-table lock back once it has read the
    // rows; the planning below still reads that table. A set of its own,
    // nested in the one just taken, keeps the lock until the end.
    DbLockSet keepHave(dm->Env());
    if (rename) {
        keepHave.GetDb(dm->HaveTable(), DbLockSet::READ);
        if (!keepHave.Lock(e)) {
            t = nullptr;
            return;
        }
    }

    // The workspace's opened rows: the sources of a move, the targets
    // already opened and the other halves of moves.
    StrBuf prefix;
    prefix << "//" << client << "/";
    DmScanPrefix<DmrWorking>(
        tables.working, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &r) {
            if (Same(r.WOclient, client)) opened.emplace(Key(r.WOcfile), r);
            return true;
        },
        e);
    if (e->Test()) {
        t = nullptr;
        return;
    }

    std::vector<DmrWorking> sources;
    auto inArg = [&](const StrPtr &cfile, const StrPtr &dfile) {
        return sourceLimit->Check(1, cfile) && (!access || access->Check(0, dfile));
    };
    if (rename) {
        DmrWorking o;
        while (haveRows->Fetch(&o, e))
            if (inArg(o.WOcfile, o.WOdfile)) sources.push_back(o);
    } else {
        for (auto &[k, r] : opened)
            if (inArg(r.WOcfile, r.WOdfile)) sources.push_back(r);
    }
    if (e->Test()) {
        t = nullptr;
        return;
    }
    std::sort(sources.begin(), sources.end(),
              [](const DmrWorking &a, const DmrWorking &b) { return StrPtr::SCompare(a.WOdfile, b.WOdfile) < 0; });
    candidates = (int)sources.size();

    for (DmrWorking &v : sources) {
        StrBuf tdfile, tcfile;
        if (!relate->Translate(0, v.WOdfile, tdfile)) continue;
        if (!targetMap->Translate(0, tdfile, tcfile)) continue;
        if (access && !access->Check(0, tdfile)) continue;
        DmrRev head;
        bool hasHead = HeadRev(tables.rev, v.WOdfile, head, e);
        if (e->Test()) break;
        // The target paths travel with the row to the planning step.
        results.emplace_back();
        DmMoveResult &x = results.back();
        x.toDepotFile.Set(tdfile);
        x.toClientFile.Set(tcfile);
        Plan(v, hasHead ? &head : nullptr, e);
        if (e->Test()) break;
    }
    t = nullptr;
}

DmMoveData::~DmMoveData() = default;

void DmMoveData::StepB(DmMoveResult &x, const DmrWorking &v, const DmrRev *targetHead) {
    DmrWorking &o = x.work2;
    o = v;
    o.WOcfile.Set(x.toClientFile);
    o.WOdfile.Set(x.toDepotFile);
    o.WOtype = v.WOtype;
    DmvFileType::Merge(o.WOtype, fileType, false);
    o.WOwrev = targetHead ? targetHead->RErev : 1;
    o.WOvirtual = 0;
    o.WOmodtime = 0;
    o.WOsize = -1;
    o.WOtampered = 0;
    o.WOmfile.Clear();
    o.WOstatus = v.WOstatus & 0x7f000000;
}

void DmMoveData::Plan(const DmrWorking &v, const DmrRev *head, Error *e) {
    DmMoveResult &x = results.back();
    x.work = v;
    x.fromClientFile.Set(v.WOcfile);
    x.status = DmMoveResult::Added;
    x.notAtHead = rename && head && !DmActionDeletes(head->REaction) && v.WOhrev != head->RErev;
    x.sourceHeadRev = head ? head->RErev : 0;
    if (!MayMove(x, v)) return;
    if (head) x.sourceHeadAction = head->REaction;

    DmrRev targetHead;
    bool hasTargetHead = false;
    if (!TargetFree(x, &targetHead, &hasTargetHead, e)) return;
    bool fill = false;
    if (!MeetTarget(x, v, hasTargetHead ? &targetHead : nullptr, &fill, e)) return;
    if (x.status == DmMoveResult::Existing) return;

    if (!fill && x.status == DmMoveResult::MovedOn) {
        if (!PairHalves(x, v, e)) return;
    } else if (!fill) {
        StepB(x, v, hasTargetHead ? &targetHead : nullptr);
    }
    SetActions(x, v);
    if (hasChange) x.work.WOchange = x.work2.WOchange = change;
    CheckTargetLocks(x, e);
}

// The source row may move: the user's own, of a kind that moves, in local
// or stream depots, and (renaming) mapped once in the view.
bool DmMoveData::MayMove(DmMoveResult &x, const DmrWorking &v) {
    DmServices *services = whole.Services();
    auto localOrStream = [&](const StrPtr &path) {
        int type = services ? services->DepotType(path) : DDT_LOCAL;
        return type == DDT_LOCAL || type == DDT_STREAM;
    };
    if (!localOrStream(x.toDepotFile)) {
        x.status = DmMoveResult::NotLocalTarget;
        return false;
    }
    if (!Same(v.WOuser, user)) {
        x.status = DmMoveResult::OtherUser;
        return false;
    }
    if (rename) {
        if (opened.count(Key(v.WOcfile))) {
            x.status = DmMoveResult::BadAction;
            return false;
        }
        if (!localOrStream(v.WOdfile)) {
            x.status = DmMoveResult::NotLocalSource;
            return false;
        }
        if (int mark = whole.ReadOnlyMark(v.WOdfile, v.WOcfile, 0)) {
            x.status = mark == '@' ? DmMoveResult::ChangeView : DmMoveResult::AdditionallyMapped;
            return false;
        }
    }
    switch (v.WOaction) {
    case ActAdd: x.status = DmMoveResult::Added; break;
    case ActEdit: x.status = DmMoveResult::Edited; break;
    case ActMoveAdd: x.status = DmMoveResult::MovedOn; break;
    default: x.status = DmMoveResult::BadAction; return false;
    }
    return true;
}

// The target's name is a legal file name, and no live head revision or
// other file's name already holds it (a live head makes it Existing).
bool DmMoveData::TargetFree(DmMoveResult &x, DmrRev *targetHead, bool *hasTargetHead, Error *e) {
    // The target depot path becomes a file name of its own.
    StrBuf name(x.toDepotFile);
    DmvValidateName(name, VN_FILE_NAME, e);
    if (e->Test()) {
        e->Set(MsgDmMove::IllegalTarget);
        results.pop_back();
        return false;
    }
    *hasTargetHead = HeadRev(t->rev, x.toDepotFile, *targetHead, e);
    if (e->Test()) return false;
    if (*hasTargetHead && !DmActionDeletes(targetHead->REaction)) x.status = DmMoveResult::Existing;
    if (x.status != DmMoveResult::Existing) {
        x.clash = t->names->Check(x.toDepotFile, x.clashWith, e);
        if (e->Test()) return false;
        if (x.clash) {
            x.status = DmMoveResult::NameClash;
            return false;
        }
    }
    return true;
}

// What is already at the target: the other half of a move being undone,
// or a file the workspace has synced (moved over only when forced). fill:
// the target row is made here, not from the source.
bool DmMoveData::MeetTarget(DmMoveResult &x, const DmrWorking &v, const DmrRev *targetHead, bool *fill, Error *e) {
    auto target = opened.find(Key(x.toClientFile));
    if (target != opened.end()) {
        x.work2 = target->second;
        if (!DmrWorking::IsMovePair(v, x.work2)) {
            // An existing target refuses only its own file; the files
            // after it are still planned.
            if (x.status != DmMoveResult::Existing) x.status = DmMoveResult::TargetOpened;
            return false;
        }
        x.status = DmMoveResult::Undone;
        *fill = true;
        return true;
    }
    if (!targetHead) return true;
    DmrHave h;
    h.HAcfile.Set(x.toClientFile);
    bool synced = t->have->Get(&h, e);
    if (e->Test()) return false;
    if (synced && !force) {
        x.status = rename ? DmMoveResult::RenameSynced : DmMoveResult::NeedsForce;
        return false;
    }
    if (!synced || v.WOaction != ActEdit) return true;
    // Forced: the leading resolve records of the source must be resolved.
    int pending = 0;
    for (const DmrResolve &r : DmRowsUnder(t->resolve, v.WOcfile, &DmrResolve::RStfile, e)) {
        if (!(r.RSstate & AllPending)) break;
        pending++;
    }
    if (e->Test()) return false;
    if (pending) {
        x.status = DmMoveResult::Unresolved;
        return false;
    }
    MoveOverSynced(x, v, h, targetHead);
    *fill = true;
    return true;
}

// A forced edit moved over the synced target: the target is edited from
// the revision the workspace has, with an ignored resolve from it.
void DmMoveData::MoveOverSynced(DmMoveResult &x, const DmrWorking &v, const DmrHave &h, const DmrRev *targetHead) {
    x.status = DmMoveResult::Synced;
    StepB(x, v, targetHead);
    x.work2.WOhrev = x.work2.WOwrev = h.HArev;
    x.work2.WOaction = ActEdit;
    x.hasResolve = true;
    DmrResolve &r = x.resolve;
    r.RStfile.Set(x.toClientFile);
    r.RSffile.Set(x.toDepotFile);
    r.RSsfrev = 0;
    r.RSefrev = h.HArev;
    r.RSstrev = r.RSetrev = 0;
    r.RShow = HowIgnored;
    r.RSstate = 1;
    r.RSbfile.Set(v.WOdfile);
    r.RSbrev = v.WOwrev;
    if (v.WOhrev > 0) {
        x.hasHave = true;
        x.have.HAcfile.Set(v.WOcfile);
        x.have.HAdfile.Set(v.WOdfile);
        x.have.HArev = v.WOhrev;
        x.have.HAtype = v.WOctype;
        x.have.HAtime = 0;
    }
}

// A move/add moved on: its move/delete half, opened here under the path it
// names, follows it to the new target.
bool DmMoveData::PairHalves(DmMoveResult &x, const DmrWorking &v, Error *e) {
    const DmrWorking *half = nullptr;
    for (auto &[k, w] : opened)
        if (Same(w.WOdfile, v.WOmfile) && DmrWorking::IsMovePair(v, w)) half = &w;
    if (!half) {
        e->Set(MsgDmMove::Mismatched);
        results.pop_back();
        return false;
    }
    x.work2 = v;
    x.work = *half;
    x.work.WOmfile.Set(x.toDepotFile);
    DmvFileType::Merge(x.work2.WOtype, fileType, false);
    x.work2.WOtampered = 0;
    return true;
}

// The actions of the two rows, and the resolve and have rows they bring.
void DmMoveData::SetActions(DmMoveResult &x, const DmrWorking &v) {
    switch (x.status) {
    case DmMoveResult::Added:
        x.work2.WOhrev = 0;
        x.work2.WOaction = ActAdd;
        break;
    case DmMoveResult::Edited: {
        x.work.WOaction = ActMoveDelete;
        x.work2.WOaction = ActMoveAdd;
        x.work2.WOmfile.Set(x.work.WOdfile);
        x.work.WOmfile.Set(x.work2.WOdfile);
        if (!rename) x.work.WOtraitlot = 0;
        x.hasResolve = true;
        DmrResolve &r = x.resolve;
        r.RStfile.Set(x.toClientFile);
        r.RSffile.Set(v.WOdfile);
        r.RSsfrev = 0;
        r.RSefrev = v.WOhrev;
        r.RSstrev = r.RSetrev = 0;
        r.RShow = HowMovedFrom;
        r.RSstate = 2;
        r.RSbfile.Set(v.WOdfile);
        r.RSbrev = 1;
        break;
    }
    case DmMoveResult::Undone: {
        DmrWorking &o = x.work2;
        o.WOaction = ActEdit;
        o.WOmfile.Clear();
        if (o.WOhrev != x.work.WOhrev) {
            x.hasHave = true;
            x.have.HAcfile.Set(o.WOcfile);
            x.have.HAdfile.Set(o.WOdfile);
            x.have.HArev = x.work.WOhrev;
            x.have.HAtype = o.WOctype;
            x.have.HAtime = 0;
        }
        o.WOhrev = o.WOwrev = x.work.WOhrev;
        o.WOtype = x.work.WOtype;
        DmvFileType::Merge(o.WOtype, fileType, false);
        o.WOtampered = 0;
        o.WOislocked = x.work.WOislocked;
        o.WOtraitlot = x.work.WOtraitlot;
        o.WOstatus = x.work.WOstatus & 0x7f000000;
        break;
    }
    default: break;
    }
}

// Other workspaces' locks on the target, traits that cannot follow a
// rename across servers, and the target's exclusive reservation.
void DmMoveData::CheckTargetLocks(DmMoveResult &x, Error *e) {
    DmServices *services = whole.Services();
    for (const DmrLocks &l : DmRowsUnder(t->locks, x.toDepotFile, &DmrLocks::LOdfile, e))
        if (!Same(l.LOclient, client)) x.lockRows.push_back(l);
    if (e->Test()) return;
    if (rename && services && (services->ServerServices() & DmServices::SVC_LOCAL_OPENS) && x.work.WOtraitlot) {
        Error te;
        if (from.GetDm()->CountPropagatingTraits(x.work.WOtraitlot, &te) > 0) {
            x.status = DmMoveResult::EdgeAttributes;
            return;
        }
    }
    CheckExclusive(x, e);
}

// A moved exclusive (+l) file stays exclusive: another workspace's open of
// the target refuses the move, and across servers the target needs its
// own reservation.
void DmMoveData::CheckExclusive(DmMoveResult &x, Error *e) {
    if (!DmExclusiveRow(x.work2)) return;
    if (!x.lockRows.empty()) {
        x.status = DmMoveResult::Exclusive;
        return;
    }
    if (!t->excl) return;
    DmrExcl r;
    r.EXdfile.Set(x.toDepotFile);
    if (t->excl->Get(&r, e)) {
        if (!Same(r.EXclient, client) || !Same(r.EXuser, user)) x.status = DmMoveResult::Exclusive;
        return;
    }
    if (!e->Test()) x.reserve = true;
}

void DmMoveData::TakeExclusiveLocks(Error *e) {
    std::vector<StrBuf> files;
    for (const DmMoveResult &r : results)
        if (r.reserve && r.Moves()) files.emplace_back(r.toDepotFile);
    if (files.empty()) return;
    DmServices *services = whole.Services();
    const bool edge = services->IsEdgeServer();
    // An edge's commit server decides, and its reservation reaches this
    // server's db.excl before it answers.
    if (edge) services->GetExclusiveLocks(files, user, client, e);
    if (e->Test()) return;
    Dm *dm = whole.GetDm();
    for (DmMoveResult &r : results) {
        if (!r.reserve) continue;
        r.reserve = false;
        DmrExcl x;
        x.EXdfile.Set(r.toDepotFile);
        x.EXclient.Set(client);
        x.EXuser.Set(user);
        bool granted;
        if (edge) {
            DbLockSet ls(dm->Env());
            DbTable *xt = ls.GetDb(TBL_EXCL, DbLockSet::READ);
            if (!ls.Lock(e)) return;
            DmrExcl held;
            held.EXdfile.Set(r.toDepotFile);
            granted = xt->Get(&held, e) && Same(held.EXclient, client) && Same(held.EXuser, user);
        } else {
            granted = dm->PutExclusive(x, e);
        }
        if (e->Test()) return;
        if (granted) exclusiveFiles.push_back(r.toDepotFile);
        else r.status = DmMoveResult::Exclusive;
    }
}

void DmMoveData::StatusMessage(const DmMoveResult &r, int wordLevel, Error *msg) {
    const DmrWorking &w = r.work, &w2 = r.work2;
    const StrRef move("move");
    switch (r.status) {
    case DmMoveResult::MovedOn:
        msg->Set(MsgDmMove::Moved) << r.toDepotFile << FmtRevSpec(w2.WOwrev) << w2.WOdfile << FmtRevSpec(w2.WOwrev);
        break;
    case DmMoveResult::Added:
    case DmMoveResult::Edited:
    case DmMoveResult::Undone:
    case DmMoveResult::Synced:
        msg->Set(MsgDmMove::Moved) << w2.WOdfile << FmtRevSpec(w2.WOwrev) << w.WOdfile << FmtRevSpec(w.WOwrev);
        break;
    case DmMoveResult::BadAction:
        msg->Set(MsgDmMove::BadAction) << w.WOdfile << DmvFmtAction(w.WOaction, wordLevel);
        break;
    case DmMoveResult::Existing: msg->Set(MsgDmMove::Existing) << r.toDepotFile; break;
    case DmMoveResult::TargetOpened:
        msg->Set(MsgDmMove::BadAction) << r.toDepotFile << DmvFmtAction(w2.WOaction, wordLevel);
        break;
    case DmMoveResult::NotLocalTarget: msg->Set(MsgDmMove::NotLocalTarget) << r.toDepotFile; break;
    case DmMoveResult::OtherUser: msg->Set(MsgDmMove::OtherUser) << w.WOdfile << w.WOuser; break;
    case DmMoveResult::RenameSynced: msg->Set(MsgDmMove::RenameSynced) << r.toDepotFile; break;
    case DmMoveResult::Unresolved: msg->Set(MsgDmMove::Unresolved) << w.WOdfile; break;
    case DmMoveResult::NeedsForce: msg->Set(MsgDmMove::Synced) << r.toDepotFile; break;
    case DmMoveResult::NotLocalSource: msg->Set(MsgDmMove::NotLocalSource) << w.WOdfile; break;
    case DmMoveResult::ChangeView:
        msg->Set(MsgDmMove::ChangeView) << w.WOcfile << DmvFmtAction(w.WOaction, wordLevel);
        break;
    case DmMoveResult::AdditionallyMapped:
        msg->Set(MsgDmMove::AdditionallyMapped) << w.WOcfile << DmvFmtAction(w.WOaction, wordLevel);
        break;
    case DmMoveResult::EdgeAttributes:
        msg->Set(MsgDmMove::EdgeAttributes) << w.WOdfile << DmvFmtAction(w.WOaction, wordLevel);
        break;
    case DmMoveResult::Exclusive: msg->Set(MsgDm::ExclusiveOpenedInfo) << r.toDepotFile << move; break;
    case DmMoveResult::NameClash: DmNameClash::Message(r.clash, r.toDepotFile, r.clashWith, msg); break;
    default: break;
    }
}

bool DmMoveData::HeadWarning(const DmMoveResult &r, Error *msg) {
    if (!r.Moves()) return false;
    const ErrorId *id = nullptr;
    switch (r.sourceHeadAction) {
    case ActMoveDelete: id = &MsgDmMove::WarnMoved; break;
    case ActPurge: id = &MsgDmMove::WarnPurged; break;
    case ActDelete:
    case ActArchive: id = &MsgDmMove::WarnDeleted; break;
    default: return false;
    }
    const StrPtr &source = r.status == DmMoveResult::MovedOn ? r.work2.WOdfile : r.work.WOdfile;
    msg->Set(*id) << source << StrRef("move");
    return true;
}

bool DmMoveData::SyncWarning(const DmMoveResult &r, Error *msg) {
    if (!r.Moves() || !r.notAtHead) return false;
    msg->Set(MsgDmMove::SyncBeforeSubmit) << r.work.WOdfile << FmtRevRangeSpec(r.work.WOwrev, r.sourceHeadRev);
    return true;
}

void DmMoveData::OtherLockMessage(const DmrLocks &l, Error *msg) {
    // Bit 0 is the lock held in that workspace.
    msg->Set(l.LOislocked & 1 ? MsgDmMove::LockedBy : MsgDmMove::AlsoOpenedBy) << l.LOdfile << l.LOuser << l.LOclient;
}

void DmMoveData::ReportNoRows(const StrPtr &sourceArg, Error *e) {
    if (!results.empty()) return;
    // The step that left nothing: the source rows, or their targets.
    if (candidates) e->Set(MsgDmPipe::NoSuchFile) << sourceArg;
    else e->Set(rename ? MsgDmPipe::NotOnClient : MsgDmPipe::NotOpened) << sourceArg;
}
