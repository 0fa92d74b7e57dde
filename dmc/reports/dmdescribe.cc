#include "dmc/reports/dmdescribe.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/msgdm.h"
#include "dmc/reports/dmreportfiles.h"
#include "dmc/reports/dmreportmsg.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnumbers.h"

namespace {

const StrRef clientEntity("clientEntity");
const StrRef changeEntity("change");

bool UnicodeKind(int type) {
    int base = type & 0x10d0000;
    return base == 0x80000 || base == 0x1040000 || base == 0x1080000;
}

// A revision and the one it is compared with are diffed as text when both
// are text of the same kind and the earlier one still has content.
bool DiffablePair(const DmrRev &r, const DmrRev &prior) {
    return prior.REdfile.Length() && DmvFileType::DiffableAsRcs(r.REtype) && DmvFileType::DiffableAsRcs(prior.REtype) &&
           prior.REaction != ActPurge && UnicodeKind(r.REtype) == UnicodeKind(prior.REtype);
}

// The revision of a file with that number, if the user may see it: from
// db.rev, else (with a task stream's table given) from db.revtx.
bool GetRevision(DbTable *rev, DbTable *revtx, ViewMap *access, const StrPtr &file, int number, DmrRev &out, Error *e) {
    out = DmrRev();
    if (access && !access->Check(LHS, file)) return false;
    for (DbTable *t : {rev, revtx}) {
        if (!t) continue;
        out.REdfile.Set(file);
        out.RErev = number;
        if (t->Get(&out, e) > 0) return true;
        if (e->Test()) break;
    }
    out = DmrRev();
    return false;
}

}   // namespace

struct DmDescribeData::Tables {
    DbTable *rev, *revcx, *working, *workingx, *revsh, *integed, *fixrev, *desc;
    // A task stream's tables, when the workspace works in one.
    DbTable *revtx = nullptr, *integtx = nullptr;
    // A shelf read from the commit server for this command.
    DbArray *capWorkingx = nullptr, *capRevsh = nullptr;
};

DmDescribeData::DmDescribeData(DmFileArgs &args, int number, const StrPtr &argText, bool shortForm, bool shelved,
                               bool force, int max, EntityLocks *entityLocks, Error *e) {
    Dm *dm = args.GetDm();
    Error ge;
    if (dm->GetChange(number, change, 1, &ge) <= 0) {
        // An absent change is reported by NoRows; other failures stand.
        if (!ge.CheckId(MsgDm::ChangeUnknown)) *e = ge;
        return;
    }
    found = true;
    source = DmInOverlay(*dm, change) ? OVERLAY : Submitted() ? SUBMITTED : shelved ? SHELVED : PENDING;

    // A shelf is read under its change's shared lock, a client's opened
    // files under the client's.
    const StrPtr *client = args.Caller() ? &args.Caller()->ClientName() : nullptr;
    bool shelfLock = entityLocks && shelved;
    bool clientLock = entityLocks && source == PENDING && client && client->Length();
    if (shelfLock) entityLocks->Lock(changeEntity, argText, 0, e);
    if (clientLock && !e->Test()) entityLocks->Lock(clientEntity, *client, 0, e);

    if (!e->Test()) {
        DbLockSet ls(dm->Env(), args.Caller());
        Tables t;
        t.rev = ls.GetDb(TBL_REV, DbLockSet::PEEK);
        t.revcx = ls.GetDb(TBL_REVCX, DbLockSet::PEEK);
        t.working = ls.GetDb(dm->WorkingTable(), DbLockSet::PEEK);
        t.workingx = ls.GetDb(TBL_WORKINGX, DbLockSet::PEEK);
        t.revsh = ls.GetDb(TBL_REVSH, DbLockSet::PEEK);
        t.capWorkingx = ls.Capture(TBL_WORKINGX);
        t.capRevsh = ls.Capture(TBL_REVSH);
        t.integed = ls.GetDb(TBL_INTEGED, DbLockSet::PEEK);
        t.fixrev = ls.GetDb(TBL_FIXREV, DbLockSet::PEEK);
        t.desc = ls.GetDb(TBL_DESC, DbLockSet::PEEK);
        // A shelf's bases and a move's source may be a task stream's too.
        if (dm->RevtxMap()) {
            t.revtx = ls.GetDb(TBL_REVTX, DbLockSet::PEEK);
            t.integtx = ls.GetDb(TBL_INTEGTX, DbLockSet::PEEK);
        }
        tables = &t;
        if (ls.Lock(e)) Load(args, shortForm, force, max, e);
        tables = nullptr;
    }
    Error ue;
    if (clientLock) entityLocks->Unlock(clientEntity, *client, 0, &ue);
    if (shelfLock) entityLocks->Unlock(changeEntity, argText, 0, &ue);
}

void DmDescribeData::Load(DmFileArgs &args, bool shortForm, bool force, int max, Error *e) {
    ViewMap *access = args.AccessMap();
    // Another user's restricted change keeps its description to itself
    // unless one of its revisions can be seen.
    bool other = !args.Caller() || StrPtr::SCompare(change.CHuser, args.Caller()->user.USuser);
    bool hide = (change.CHstatus & 0x04) && other && !force;

    switch (source) {
    case SUBMITTED:
        DmChangeRevisions(tables->revcx, tables->rev, change.CHchange, access, nullptr, max, revs, e);
        if (!e->Test()) SubmittedPriors(args, shortForm, e);
        break;
    case OVERLAY:
        DmOverlayRevisions(tables->revtx, args.GetDm()->TaskStream(), change.CHchange, access, nullptr, max, revs, e);
        if (!e->Test()) SubmittedPriors(args, shortForm, e);
        break;
    case SHELVED: {
        std::vector<DmrWorking> shelf;
        if (tables->capWorkingx && tables->capRevsh)
            DmShelvedRevisions(*tables->capWorkingx, *tables->capRevsh, change.CHchange, access, nullptr, max, revs,
                               &shelf, e);
        else
            DmShelvedRevisions(tables->workingx, tables->revsh, change.CHchange, access, nullptr, max, revs, &shelf, e);
        if (!e->Test()) ShelfBases(args, shortForm, shelf, e);
        break;
    }
    case PENDING: DmChangeOpened(tables->working, change, access, nullptr, max, opened, e); break;
    }
    if (e->Test()) return;
    if (source != PENDING && !revs.empty()) hide = false;

    DmrFix pos;
    pos.FXchange = change.CHchange;
    DbCursor cur(tables->fixrev);
    cur.Position(&pos);
    DmrFix f;
    while (cur.Next(&f, e) && f.FXchange == change.CHchange) {
        fixes.push_back(std::move(f));
        f = DmrFix();
    }
    if (!e->Test()) ReadDescription(hide, e);
}

// Each edit or integration is compared with the next older revision of its
// file; each move/add with the revision it was moved from. A task stream's
// revisions and integrations are looked for in its own tables first.
void DmDescribeData::SubmittedPriors(DmFileArgs &args, bool shortForm, Error *e) {
    ViewMap *access = args.AccessMap();
    for (const DmrRev &r : revs) {
        priors.emplace_back();
        diffable.push_back(false);
        if (shortForm) continue;
        DmrRev &prior = priors.back();
        if (r.REaction == ActEdit || r.REaction == ActInteg) {
            if (tables->revtx) DmPriorRevision(tables->revtx, r, prior, e);
            if (!prior.REdfile.Length() && !e->Test()) DmPriorRevision(tables->rev, r, prior, e);
            if (e->Test()) return;
            if (!prior.REdfile.Length()) {
                Error note;
                note.Set(MsgDmReport::PriorMissing) << r.REdfile << FmtRevSpec(r.RErev);
                notes.push_back(note);
                prior.REtype = r.REtype;
            }
        } else if (r.REaction == ActMoveAdd) {
            bool recorded = tables->integtx && MovedFrom(access, tables->integtx, r, prior, e);
            if (!recorded && !e->Test()) MovedFrom(access, tables->integed, r, prior, e);
            if (e->Test()) return;
        }
        diffable.back() = DiffablePair(r, prior);
    }
}

// The "moved from" record of this change for a move/add in integ: true
// when there is one; prior is its source revision when the user may see
// it (then counted as moved).
bool DmDescribeData::MovedFrom(ViewMap *access, DbTable *integ, const DmrRev &r, DmrRev &prior, Error *e) {
    DmrInteged key;
    key.INtfile.Set(r.REdfile);
    DbCursor cur(integ);
    cur.Position(&key);
    DmrInteged in;
    while (cur.Next(&in, e) && !StrPtr::SCompare(in.INtfile, r.REdfile)) {
        if (in.INhow == HowMovedFrom && in.INchange == change.CHchange) {
            if (GetRevision(tables->rev, tables->revtx, access, in.INffile, in.INefrev, prior, e)) moved++;
            return true;
        }
        in = DmrInteged();
    }
    return false;
}

// A shelved file is compared with the revision it was opened at: a move's
// source at its have revision, an edit's or integration's own working
// revision. The revision shown is the working one, except for a move.
void DmDescribeData::ShelfBases(DmFileArgs &args, bool shortForm, const std::vector<DmrWorking> &shelf, Error *e) {
    ViewMap *access = args.AccessMap();
    for (size_t i = 0; i < revs.size(); i++) {
        DmrRev &r = revs[i];
        const DmrWorking &w = shelf[i];
        priors.emplace_back();
        diffable.push_back(false);
        DmrRev &prior = priors.back();
        if (!shortForm) {
            bool based = false;
            if (r.REaction == ActMoveAdd && w.WOmfile.Length()) {
                based = GetRevision(tables->rev, tables->revtx, access, w.WOmfile, w.WOhrev, prior, e);
                moved++;
            } else if (r.REaction == ActEdit || r.REaction == ActInteg) {
                based = GetRevision(tables->rev, tables->revtx, access, w.WOdfile, w.WOwrev, prior, e);
            }
            if (e->Test()) return;
            if (!based) prior.REtype = r.REtype;
        }
        if (r.REaction != ActMoveAdd) r.RErev = w.WOwrev;
        diffable.back() = DiffablePair(r, prior);
    }
}

void DmDescribeData::ReadDescription(bool hide, Error *e) {
    if (hide) {
        desc.Set("<description: restricted, no permission to view>\n");
        return;
    }
    DmrDesc d;
    d.DEkey = change.CHkey;
    if (tables->desc->Get(&d, e) > 0) {
        desc.Set(d.DEdesc);
        return;
    }
    if (e->Test()) return;
    e->Set(MsgDm::DescMissing) << FmtChangeTitle(change.CHkey);
}

void DmDescribeData::NoRows(const StrPtr &arg, Error *e) {
    if (!found) e->Set(MsgDmReport::NoSuchChange) << arg;
}
