/*
 * Loads one change and its files under a lock set, so the accessors need no further table reads. A
 * submitted change gets its revisions and, by the same index, the prior revision of each; a
 * pending one gets its opened files. The description is settled last, because whether a restricted
 * change shows its text depends on which files survived the access map.
 */
#include "dmc/dmdescribe.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/msgdm.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "dmc/dmreportfiles.h"
#include "dmc/dmreportmsg.h"

namespace {

bool DeletedLike(int action) { return action == 2 || action == 6 || action == 7 || action == 9; }

}   // namespace

DmDescribeData::DmDescribeData(DmFileArgs &args, int number, bool, bool force, int max, Error *e) {
    Dm *dm = args.GetDm();
    Error ge;
    if (dm->GetChange(number, change, 1, &ge) <= 0) {
        // An absent change is reported by NoRows; other failures stand.
        if (!ge.CheckId(MsgDm::ChangeUnknown)) *e = ge;
        return;
    }
    found = true;
    ViewMap *access = args.AccessMap();
    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *cx = ls.GetDb(TBL_REVCX, DbLockSet::PEEK);
    DbTable *rt = ls.GetDb(TBL_REV, DbLockSet::PEEK);
    DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::PEEK);
    DbTable *dt = ls.GetDb(TBL_DESC, DbLockSet::PEEK);
    if (!ls.Lock(e)) return;

    if (Submitted()) {
        DmChangeRevisions(cx, rt, number, access, nullptr, max, revs, e);
        for (const DmrRev &r : revs) {
            if (e->Test()) return;
            // An entry is added before the lookup so that priors[i] stays in step with revs[i];
            // without an earlier revision it keeps its default RErev of 0.
            priors.emplace_back();
            DmPriorRevision(rt, r, priors.back(), e);
        }
    } else {
        DmChangeOpened(wt, change, access, nullptr, max, opened, e);
    }
    if (e->Test()) return;

    // Another user's restricted change keeps its description to itself
    // unless one of its files can be seen.
    bool other = !args.Caller() || StrPtr::SCompare(change.CHuser, args.Caller()->user.USuser);
    if ((change.CHstatus & 0x04) && other && !force && revs.empty() && opened.empty()) {
        desc.Set("<description: restricted, no permission to view>\n");
        return;
    }
    DmrDesc d;
    d.DEkey = change.CHkey;
    // A failed read here is not reported to the caller; the description held in the change row is
    // used instead.
    Error de;
    if (dt->Get(&d, &de) > 0) desc.Set(d.DEdesc);
    else desc.Set(change.CHdesc);
}

bool DmDescribeData::Diffable(size_t i) const {
    const DmrRev &r = revs[i], &p = priors[i];
    // Without a prior revision, or with a deletion on either side, there are no two texts to
    // compare.
    if (!p.RErev || DeletedLike(r.REaction) || DeletedLike(p.REaction)) return false;
    // Branched and imported files are shown by header only.
    if (r.REaction == 0 || r.REaction == 3 || r.REaction == 5 || r.REaction == 8) return false;
    // Both types must qualify, so a change from a text type to one that cannot be compared shows
    // no differences.
    return DmvFileType::DiffableAsRcs(r.REtype) && DmvFileType::DiffableAsRcs(p.REtype);
}

void DmDescribeData::NoRows(const StrPtr &arg, Error *e) {
    if (!found) e->Set(MsgDmReport::NoSuchChange) << arg;
}
