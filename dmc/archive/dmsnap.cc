/*
 * Collects the lazy copies among the source's revisions and works out the row each one gets when
 * it has an archive of its own. The constructor filters the candidates, probes db.revtx for each
 * lazy one and stores it in the list, then unlocks. Next walks that list, and Snapped builds the
 * new row without touching the stored one, whose archive fields still name the copy's source.
 */
#include "dmc/archive/dmsnap.h"

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/archive/msgdmarchive.h"
#include "dmc/archive/msgdmsnap.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipeprobe.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"

DmSnapData::DmSnapData(DmFileArgs &source, DmFileArgs &archivePath, bool hasPath, Error *e) {
    const DbRecord &layout = *GetSchemas().rev;
    list = std::make_unique<DbArray>(layout);
    if (e->Test()) return;
    ViewMap *map = source.ArgLimit();
    if (!map || !map->Count()) {
        mapEmpty = map ? map->EmptyReason() : nullptr;
        return;
    }
    ViewMap *pathMap = hasPath ? archivePath.ArgLimit() : nullptr;
    // A path argument that maps nothing ends the selection here; it is not taken as having no
    // path.
    if (hasPath && (!pathMap || !pathMap->Count())) {
        mapEmpty = pathMap ? pathMap->EmptyReason() : nullptr;
        return;
    }
    ls = std::make_unique<DbLockSet>(source.GetDm()->Env(), source.Caller());
    candidates.reset(DmOpenAccessPipe(*ls, source, source, map, 0, DMK_ALL));
    if (!candidates) return;
    // The release passes the inner pipe to the check that wraps it, so candidates owns the whole
    // chain.
    if (pathMap) candidates.reset(new DbPipeMapCheck(candidates.release(), "REafile", pathMap, LHS));
    taskProbe.reset(new DbPipeProbe(layout, new DbPipeDb(ls.get(), TBL_REVTX, DbLockSet::READ, 0), "REdfile"));
    if (!ls->Lock(e)) return;

    DmrRev r;
    while (candidates->Fetch(&r, e)) {
        if (r.REalazy & 1) {
            DmrRev key, task;
            key.REdfile.Set(r.REdfile);
            // A lazy revision with a db.revtx row for the same depot file refuses the argument as
            // a whole.
            taskProbe->Probe(&key);
            if (taskProbe->Fetch(&task, e)) {
                e->Set(MsgDmArchive::TaskStreamFile) << "snap" << task.REdfile;
                break;
            }
            if (e->Test()) break;
            list->Put(&r, e);
            if (e->Test()) break;
        }
        r = DmrRev();
    }
    ls->UnlockAll();
}

DmSnapData::~DmSnapData() {
    // The pipes read through the lock set: they go first.
    taskProbe.reset();
    candidates.reset();
}

const DmrRev *DmSnapData::Next() {
    if (cursor >= list->Count()) return nullptr;
    return static_cast<const DmrRev *>(list->Get(cursor++));
}

void DmSnapData::ReportCopy(const DmrRev &row, Error *e) {
    e->Set(MsgDmSnap::CopyLine) << row.REdfile << FmtRevSpec(row.RErev) << row.REafile << row.REarev;
}

void DmSnapData::ReportNone(const StrPtr &arg, Error *e) {
    if (list->Count()) return;
    if (mapEmpty) {
        e->Set(*mapEmpty) << arg;
        return;
    }
    DmNoRowsError(e, candidates.get(), 0, MsgDmPipe::NoSuchFile, &arg, nullptr);
}

DmrRev DmSnapData::Snapped(const DmrRev &row) {
    DmrRev s = row;
    s.REafile.Set(row.REdfile);
    // For change 1234 the revision is 1.1234; a REalazy of 5 becomes 4 below.
    MakeLbrRev(s.REarev, row.REchange);
    // Only the lazy-copy bit goes: the character set and the task-stream
    // bits of the word stay the revision's.
    s.REalazy &= ~1;
    return s;
}
