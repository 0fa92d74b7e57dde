/*
 * Turns a populate plan into database records under a single lock set. The target is checked again
 * and the final change number drawn before the first row is written, and the change record goes in
 * last, so a failure among the rows returns before any change is recorded. The rows are updated in
 * place with the final number and date.
 */
#include "dmc/submit/dmpopulatecommit.h"

#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dmc/integ/dmhow.h"
#include "dmc/submit/dmsubmitcommit.h"
#include "map/viewmap.h"
#include "schema/schemas.h"

// Without an access map everything is writable. Otherwise the first target the checker does not
// translate fails the whole set, so a populate is never allowed in part.
bool DmPopulateWritable(ViewMap *access, const std::vector<DmpPopResult> &rows) {
    if (!access) return true;
    std::unique_ptr<ViewMap> check(DmAccessChecker(access));
    StrBuf out;
    for (const DmpPopResult &r : rows)
        if (!check->Translate(LHS, r.target.REdfile, out)) return false;
    return true;
}

void DmPopulateCommit(Dm *dm, DmPopulateData &plan, std::vector<DmpPopResult> &rows, int taskTarget, int &change,
                      DmrChange &ch, DmrDesc &desc, int date, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *integ = ls.GetDb(taskTarget ? TBL_INTEGTX : TBL_INTEGED, DbLockSet::WRITE);
    ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    DbTable *rev = ls.GetDb(taskTarget ? TBL_REVTX : TBL_REV, DbLockSet::WRITE);
    // These three stay null for a task stream, so each use below must be guarded by taskTarget.
    DbTable *hx = taskTarget ? nullptr : ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
    DbTable *dx = taskTarget ? nullptr : ls.GetDb(TBL_REVDX, DbLockSet::WRITE);
    DbTable *cx = taskTarget ? nullptr : ls.GetDb(TBL_REVCX, DbLockSet::WRITE);
    ls.GetDb(TBL_ARCHMAP, DbLockSet::WRITE);
    ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    ls.GetDb(TBL_CHANGEIDX, DbLockSet::WRITE);
    ls.GetDb(TBL_DESC, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // Another command may have filled the target since the plan.
    plan.CheckTargetEmpty(taskTarget != 0, e);
    if (e->Test()) return;
    // Drawn only after the emptiness check, so a target that was filled meanwhile uses up no
    // number. The caller's provisional number is replaced only on success.
    int final = dm->NextCounter(StrRef("change"), change, e);
    if (e->Test()) return;
    change = final;
    ViewMap lazy;
    for (DmpPopResult &r : rows) {
        const DmrResolve &h = r.header;
        DmrInteged in;
        in.INtfile.Set(h.RStfile);
        in.INffile.Set(h.RSffile);
        in.INsfrev = h.RSsfrev;
        in.INefrev = h.RSefrev;
        in.INstrev = h.RSstrev;
        in.INetrev = h.RSetrev;
        in.INhow = h.RShow;
        in.INchange = change;
        DmrInteged back;
        DmrInteged::Reverse(back, in);
        // Reversing the record is not enough: the kind of integration needs its own inverse as
        // seen from the other file.
        back.INhow = DmIntegHowReverse(in.INhow);
        integ->Put(&in, e);
        if (!e->Test()) integ->Put(&back, e);
        DmrRev &t = r.target;
        t.REchange = change;
        t.REdate = date;
        if (taskTarget) t.REalazy |= 4;
        if (!e->Test()) rev->Put(&t, e);
        // A revision goes into the main table and also into one of two others, chosen by whether
        // its action deletes.
        if (!e->Test() && !taskTarget) (DmActionDeletes(t.REaction) ? dx : hx)->Put(&t, e);
        if (!e->Test() && !taskTarget) {
            DmrRevCx x;
            DmrRevCx::SetFromRev(x, t);
            cx->Put(&x, e);
        }
        if (e->Test()) return;
        if (t.REalazy & DmPopulateData::LAZY) lazy.InsertPathPair(t.REdfile, t.REafile, MapInclude);
    }
    if (lazy.Count()) dm->PutArchMap(&lazy, e);
    if (e->Test()) return;
    ch.CHchange = ch.CHkey = change;
    ch.CHdate = date;
    // Sets the status to 1 and keeps only bit 0x04 of what was there: 0x06 becomes 0x05.
    ch.CHstatus = (uint8_t)(0x01 | (ch.CHstatus & 0x04));
    dm->PutChange(ch, &desc, e);
}
