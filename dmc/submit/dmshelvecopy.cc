// The copy operations of the shelve data procedure, for reshelve: the
// selected shelved files of the source become rows of the target's shelf,
// each with its resolve rows and a revision whose archive is the target's
// own (a lazy copy keeps sharing its archive).
#include <cstring>
#include <map>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmtraits.h"
#include "dmc/files/dmackrows.h"
#include "dmc/submit/dmshelfrows.h"
#include "dmc/submit/dmshelve.h"
#include "dmc/submit/msgdmshelve.h"
#include "schema/schemas.h"
#include "support/tunables.h"

namespace {

// The shelved client file of another change: "//", the number, then the
// rest of the path from the first "/" after its leading "//".
void Rebased(const StrPtr &cfile, int change, StrBuf &out) {
    const char *rest = cfile.Length() > 2 ? strchr(cfile.Text() + 2, '/') : nullptr;
    out.Clear();
    out << "//" << change << (rest ? rest : "/");
}

}   // namespace

int DmShelveData::CountShelved(Dm *dm, int number, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::READ);
    Error le;
    if (!ls.Lock(&le)) return 0;
    StrBuf prefix;
    prefix << "//" << number << "/";
    int n = 0;
    DmScanPrefix(
        wx, &DmrWorking::WOcfile, prefix,
        [&](DmrWorking &) {
            n++;
            return true;
        },
        e);
    return n;
}

void DmShelveData::PlanCopy(Dm *dm, int target, Error *e) {
    copies.clear();
    copyResolves.clear();
    cursor = 0;
    if (!selected.Count()) return;
    const int maxFiles = Tunables::Get(TN_DM_SHELVE_MAXFILES);
    DbLockSet ls(dm->Env());
    DbTable *revsh = ls.GetDb(TBL_REVSH, DbLockSet::READ);
    DbTable *rx = ls.GetDb(TBL_RESOLVEX, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    StrBuf targetText;
    targetText << target;
    for (int i = 0; i < selected.Count(); i++) {
        const DmrWorking &w = Sel(i);
        DmpShelveCopy c;
        DmrRev::SetFromWorking(c.source, w);
        if (!DmShelvedRev(ls, revsh, c.source)) {
            e->Set(MsgDmShelve::NoRev) << w.WOdfile;
            return;
        }
        c.target = w;
        // A fetched source names sets as the pull wrote them here.
        if (ls.Capture(TBL_WORKINGX) && c.target.WOtraitlot) c.pulledTraits = 1;
        Rebased(w.WOcfile, target, c.target.WOcfile);
        c.target.WOclient.Set(targetText);
        c.target.WOchange = target;
        c.rev = c.source;
        c.rev.REchange = target;
        if (!(c.rev.REalazy & 1)) {
            c.rev.REarev.Clear();
            c.rev.REarev << "1." << target;
        }
        c.resolveStart = (int)copyResolves.size();
        DmShelfScan(
            ls, TBL_RESOLVEX, rx, &DmrResolve::RStfile, w.WOcfile,
            [&](DmrResolve &r) {
                if (StrPtr::SCompare(r.RStfile, w.WOcfile) || r.RSefrev <= 0) return true;
                r.RStfile.Set(c.target.WOcfile);
                copyResolves.push_back(r);
                return true;
            },
            e);
        if (e->Test()) return;
        c.resolveEnd = (int)copyResolves.size();
        copies.push_back(std::move(c));
        if ((int)copies.size() > maxFiles) {
            e->Set(MsgDmShelve::TooManyFiles) << maxFiles;
            return;
        }
    }
}

DmpShelveCopy *DmShelveData::NextCopy() {
    if (cursor >= (int)copies.size()) return nullptr;
    DmpShelveCopy *c = &copies[(size_t)cursor++];
    resolveCursor = c->resolveStart;
    resolveEnd = c->resolveEnd;
    return c;
}

void DmShelveData::CheckCopyTarget(Dm *dm, int target, int force, Error *e) {
    const int existing = CountShelved(dm, target, e);
    if (e->Test()) return;
    const int maxFiles = Tunables::Get(TN_DM_SHELVE_MAXFILES);
    DbLockSet ls(dm->Env());
    DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    int added = 0;
    for (DmpShelveCopy &c : copies) {
        DmrWorking there;
        there.WOcfile.Set(c.target.WOcfile);
        Error ge;
        if (wx->Get(&there, &ge)) {
            if (!force) {
                e->Set(MsgDmShelve::AlreadyShelved) << c.target.WOdfile;
                return;
            }
            c.replace = 1;
            c.existingTraitlot = there.WOtraitlot;
            continue;
        }
        if (existing + ++added > maxFiles) {
            e->Set(MsgDmShelve::TooManyFiles) << maxFiles;
            return;
        }
    }
}

// A holder taken on a pulled set would be written over by the next pull:
// the copies naming one share a set of this server's own with its pairs
// (none when the set has not come yet).
void DmShelveData::OwnPulledSets(Dm *dm, DmServices *services, Error *e) {
    std::map<int, int> holders;
    for (const DmpShelveCopy &c : copies)
        if (c.pulledTraits) holders[c.target.WOtraitlot]++;
    const Dm::TraitAllocator alloc = services ? DmServices::NextTraitLotCallback : Dm::LocalTraitSet;
    void *allocArg = services ? static_cast<void *>(services) : static_cast<void *>(dm);
    std::map<int, int> own;
    for (const auto &[lot, count] : holders) {
        DbArray pulled(*GetSchemas().traits);
        dm->GetTraits(lot, pulled, nullptr, DbLockSet::READ, e);
        if (e->Test()) return;
        std::vector<DmrTraits> pairs;
        for (int i = 0; i < pulled.Count(); i++) pairs.push_back(*static_cast<const DmrTraits *>(pulled.Get(i)));
        own[lot] = dm->NewTraitSet(pairs, count, alloc, allocArg, e);
        if (e->Test()) return;
    }
    for (DmpShelveCopy &c : copies)
        if (c.pulledTraits) c.target.WOtraitlot = own[c.target.WOtraitlot];
}

void DmShelveData::WriteCopies(Dm *dm, DmServices *services, Error *e) {
    OwnPulledSets(dm, services, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env());
    ls.GetDb(TBL_WORKINGX, DbLockSet::WRITE);
    ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
    ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
    ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    ls.GetDb(TBL_TRAITS, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (DmpShelveCopy &c : copies) {
        if (e->Test()) return;
        if (c.replace) {
            if (c.existingTraitlot) {
                int set = c.existingTraitlot;
                dm->UpdateTraits(set, DmTraits::DropHolder, nullptr, nullptr, 0, c.target.WOdfile, e);
                if (e->Test()) return;
            }
            DmrWorking old;
            old.WOcfile.Set(c.target.WOcfile);
            dm->DelShelvedWorking(old, 1, e);
            if (!e->Test()) dm->DelShelvedRev(c.rev, e);
            if (e->Test()) return;
        }
        // Sharing the set numbers no new one; a pulled set's copy holds
        // its holders already.
        if (!c.pulledTraits) DmTakeTraits(dm, nullptr, c.target, DmTraits::AddHolder, e);
        if (e->Test()) return;
        c.rev.REtraitlot = c.target.WOtraitlot;
        dm->PutShelvedWorking(c.target, e);
        for (int i = c.resolveStart; i < c.resolveEnd && !e->Test(); i++)
            dm->PutShelvedResolve(copyResolves[(size_t)i], e);
        if (!e->Test()) dm->PutShelvedRev(c.rev, e);
    }
}
