/*
 * Gathers the files of one attribute argument into rows that Next hands out one by one. The
 * constructor picks the source, the client's opened files or submitted revisions, makes its
 * refusals and copies file, revision and trait lot of each row before its pipes and locks go out
 * of scope. CheckAny and ReportResult turn the outcome into messages and read no table.
 */
#include "dmc/archive/dmtraittargets.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/msgfileargs.h"
#include "dm/pipes/dmpipeclient.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/archive/msgdmattribute.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"

TraitTargets::TraitTargets(DmFileArgs &args, bool opened, bool propagating, Error *e) {
    if (propagating && !opened && args.Limits().Count()) {
        e->Set(MsgFileArgs::NoRevHere);
        return;
    }
    Dm *dm = args.GetDm();
    DbLockSet ls(dm->Env(), args.Caller());
    std::unique_ptr<DbPipe> select, openedAnywhere;
    ViewMap *map = nullptr;
    if (opened) {
        select.reset(DmOpenWorkingPipe(ls, args, 0, 0));
    } else {
        map = args.ArgLimit();
        if (!map || !map->Count()) {
            mapEmpty = true;
            reason = map ? map->EmptyReason() : nullptr;
            return;
        }
        select.reset(DmOpenAccessPipe(ls, args, args, map, 0, DMK_ALL));
        if (propagating) {
            // The lock rows are looked up in the table that goes with the working table in use.
            const int locks = dm->WorkingTable() == TBL_WORKINGG ? TBL_LOCKSG : TBL_LOCKS;
            openedAnywhere.reset(
                new DbPipeMapCheck(new DbPipeMapScan(new DbPipeDb(&ls, locks, DbLockSet::READ, 0), "LOdfile", map, LHS),
                                   "LOdfile", map, LHS));
        }
    }
    if (!select || !ls.Lock(e)) return;
    if (openedAnywhere) {
        DmrLocks l;
        // One opened file is enough to refuse. This comes before the rows are read, so a refused
        // argument has an empty list.
        if (openedAnywhere->Fetch(&l, e)) {
            e->Set(MsgDmAttribute::OpenedPropagating);
            return;
        }
        if (e->Test()) return;
    }
    if (opened) {
        DmrWorking w;
        while (select->Fetch(&w, e)) {
            rows.push_back({w.WOcfile, w.WOwrev, w.WOtraitlot});
            w = DmrWorking();
        }
    } else {
        DmrRev r;
        while (select->Fetch(&r, e)) {
            rows.push_back({r.REdfile, r.RErev, r.REtraitlot});
            r = DmrRev();
        }
    }
    // Asked for now because the pipe is local and gone once the constructor returns.
    if (!e->Test() && rows.empty()) reason = select->Reason(0);
}

TraitTargets::~TraitTargets() = default;

DmpTraits *TraitTargets::Next() { return cursor < rows.size() ? &rows[cursor++] : nullptr; }

void TraitTargets::ReportResult(const DmpTraits &row, const StrPtr &name, bool changed, bool clearing, Error *e) {
    // An unchanged row is reported as not set even when clearing was asked for.
    const ErrorId &id = !changed ? MsgDmAttribute::NotSet : clearing ? MsgDmAttribute::Cleared : MsgDmAttribute::Set;
    e->Set(id) << row.file << FmtRevSpec(row.rev) << name;
}

void TraitTargets::CheckAny(const StrPtr &arg, Error *e) {
    if (!rows.empty()) return;
    e->Set(reason ? *reason : MsgDmPipe::NoSuchFile) << arg;
}
