/*
 * Collects the rows of an export into arrays and writes them as journal entries of a zip. One of
 * SelectFiles, SelectChanges or SelectShelf runs first: it opens cursors over one lock set,
 * gathers revisions with their changes, fixes, traits and integrations, sorts them and releases
 * the locks. The Write methods and the archive walk then work from the arrays alone. A depot map,
 * when set, decides which paths travel and under what names, so it has to be in place before the
 * selection. A partner level changes the layouts used for writing, not those of the arrays.
 */
#include "dmc/archive/dmzip.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "db/dbschema.h"
#include "db/lockset.h"
#include "db/zipjournal.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/msgdm.h"
#include "dm/msgfileargs.h"
#include "dm/pipes/dmpiperev.h"
#include "dm/pipes/msgdmpipe.h"
#include "dmc/archive/dmbundlerows.h"
#include "dmc/dvcs/msgdmzip.h"
#include "dmc/integ/dmhow.h"
#include "map/mappipes.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipeprobe.h"
#include "schema/dmvtypes.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/debug.h"
#include "support/progress.h"
#include "support/protolevels.h"
#include "support/tunables.h"
#include "sys/zip.h"

namespace {

using DmBundleRows::IntegOrder;
using DmBundleRows::RangeText;
using DmBundleRows::WideOrder;

// Trace level: the higher it is, the more is printed, from unmatched integrations at 1 to every
// integration considered at 6.
int Dvcs() { return Tunables::Get(DT_DVCS); }

// Methods 14 moved from, 15 moved into, 24 moved from/undid, 25 moved
// into/undone.
bool MoveMethod(DmIntegHow how) {
    return how == HowMovedFrom || how == HowMovedInto || how == HowMovedFromUndid || how == HowMovedIntoUndone;
}

}   // namespace

// The cursors of one selection, all over the selection's lock set.
struct DmZipData::Probes {
    // Which of these are set depends on the selection. OpenProbes leaves integ and integKey null
    // for a shelf, and workingx, revsh and resolve null otherwise; revcx is opened by
    // SelectChanges itself. Code shared by the selections may use only rev, change, desc, fix and
    // traits.
    std::unique_ptr<DbPipe> rev, change, desc, fix, integ, integKey, revcx, traits, workingx, revsh, resolve;
};

bool DmZipData::IntoMethod(DmIntegHow how) { return DmHow::IsInto(how); }

DmZipData::DmZipData(DmFileArgs &a, DmServices *s, Dm *d, const StrPtr *remote, bool integ, Error *e)
    : dm(d), services(s), includeIntegrations(integ), args(a) {
    const DbSchemas &sc = GetSchemas();
    revLayout = sc.rev;
    changeLayout = sc.change;
    descLayout = sc.desc;
    integLayout = sc.integed;
    fixLayout = sc.fix;
    traitLayout = sc.traits;
    workingLayout = sc.working;
    resolveLayout = sc.resolve;

    // An exported row is a revision row with the mapped path placed behind it, which lets the
    // array be sorted by MPdfile. CheckSize holds the layout against the struct, since rows are
    // cast straight to DmpExportedRevision.
    exportedLayout.AddRecord(*sc.rev);
    exportedLayout.PlaceField(DmvTypeFile::Get(), "MPdfile");
    exportedLayout.SetTrace("DmpExportedRevision");
    exportedLayout.CheckSize((int)sizeof(DmpExportedRevision), "DmpExportedRevision");

    // The arrays keep the current schema's layouts even when a partner level is forced later; the
    // level's layouts are applied as rows are written.
    changes = std::make_unique<DbArray>(*sc.change);
    descs = std::make_unique<DbArray>(*sc.desc);
    revisions = std::make_unique<DbArray>(exportedLayout);
    contexts = std::make_unique<DbArray>(*sc.rev);
    fromInteg = std::make_unique<DbArray>(*sc.integed);
    intoInteg = std::make_unique<DbArray>(*sc.integed);
    fixes = std::make_unique<DbArray>(*sc.fix);
    traits = std::make_unique<DbArray>(*sc.traits);
    working = std::make_unique<DbArray>(*sc.working);
    resolves = std::make_unique<DbArray>(*sc.resolve);

    // Without a remote depotMap stays null, which everywhere below means that paths are exported
    // unchanged.
    if (!remote) return;
    remoteName.Set(*remote);
    DmrRemote row;
    if (!dm->GetRemote(*remote, row, 1, e)) return;
    depotMap.reset(dm->GetRemoteView(*remote, e));
    copyRcs = !(row.RMoptions & 4);
}

// The cursors and revPipe read through the lock set, so they are dropped here explicitly, before
// the members are destroyed.
DmZipData::~DmZipData() {
    CloseProbes();
    revPipe.reset();
}

// Swaps the layouts used for writing to those of the partner's level; zero or less changes
// nothing. forcedLevel is also handed to the journaler, written as the manifest's schema-version
// and consulted for contexts, so this has to be called before any entry is written.
void DmZipData::ForcePartnerLevel(int level) {
    if (level <= 0) return;
    if (Dvcs() >= 2) DebugPrintf("Force zip file to match partner version %d\n", level);
    forcedLevel = level;
    const DbSchemas &sc = GetSchemas();
    revLayout = DbSchema::ForLevel(sc.rev, level);
    changeLayout = DbSchema::ForLevel(sc.change, level);
    descLayout = DbSchema::ForLevel(sc.desc, level);
    integLayout = DbSchema::ForLevel(sc.integed, level);
    fixLayout = DbSchema::ForLevel(sc.fix, level);
    traitLayout = DbSchema::ForLevel(sc.traits, level);
    workingLayout = DbSchema::ForLevel(sc.working, level);
    resolveLayout = DbSchema::ForLevel(sc.resolve, level);
}

// Takes ownership and replaces a map the constructor loaded. Call it before selecting: MPdfile is
// filled during the selection, and revPipe keeps a bare pointer to the map.
void DmZipData::SetDepotMap(ViewMap *map) { depotMap.reset(map); }

void DmZipData::AddChangeArg(const StrPtr &text, Error *e) {
    int change = 0;
    DmvParseChange(change, text, e);
    if (e->Test()) return;
    // A change named twice is exported once: the importer refuses a
    // bundle that holds a change twice.
    if (std::find(changeList.begin(), changeList.end(), change) == changeList.end()) changeList.push_back(change);
}

// --- Common steps ------------------------------------------------------------

void DmZipData::OpenProbes(bool integrations, bool shelf) {
    // Only builds the cursors. The caller adds what else it needs and then calls Lock, so that one
    // Lock covers all the tables of the selection.
    const DbSchemas &sc = GetSchemas();
    probes = std::make_unique<Probes>();
    const DbLockSet::Mode P = DbLockSet::PEEK;
    DbLockSet *l = ls.get();
    probes->rev.reset(new DbPipeProbe(*sc.rev, new DbPipeDb(l, TBL_REV, P, 0), "REdfile,RErev"));
    probes->change.reset(new DbPipeProbe(*sc.change, new DbPipeDb(l, TBL_CHANGE, P, 0), "CHchange"));
    probes->desc.reset(new DbPipeProbe(*sc.desc, new DbPipeDb(l, TBL_DESC, P, 0), "DEkey"));
    probes->fix.reset(new DbPipeProbe(*sc.fix, new DbPipeDb(l, TBL_FIXREV, P, 0), "FXchange"));
    probes->traits.reset(new DbPipeProbe(*sc.traits, new DbPipeDb(l, TBL_TRAITS, P, 0), "TTtraitlot"));
    if (integrations && !shelf) {
        // Two cursors on one table: integ finds the records leading into a file, while integKey
        // looks up the reverse of a record by its key columns.
        probes->integ.reset(new DbPipeProbe(*sc.integed, new DbPipeDb(l, TBL_INTEGED, P, 0), "INtfile"));
        probes->integKey.reset(new DbPipeProbe(*sc.integed, new DbPipeDb(l, TBL_INTEGED, P, 0),
                                               "INtfile,INffile,INsfrev,INefrev,INstrev"));
    }
    if (shelf) {
        probes->workingx.reset(new DbPipeDb(l, TBL_WORKINGX, P, 0));
        probes->revsh.reset(
            new DbPipeProbe(*sc.rev, new DbPipeDb(l, TBL_REVSH, P, 0), "REdfile,RErev,REtype,REaction,REchange"));
        if (integrations)
            probes->resolve.reset(new DbPipeProbe(*sc.resolve, new DbPipeDb(l, TBL_RESOLVEX, P, 0), "RStfile"));
    }
    ls->GetDb(TBL_STREAM, P);
}

// Cursors go before the locks they read under. The lock set itself stays, because revPipe still
// refers to it and ReportNoRevisions may use that pipe later. Calling this twice, or before any
// selection, does no harm.
void DmZipData::CloseProbes() {
    probes.reset();
    if (ls) ls->UnlockAll();
}

// Looks up by file and revision and replaces row only when found. On false row is unchanged, and
// the caller must look at e to tell a missing revision from a failed read.
bool DmZipData::ProbeRev(DmrRev &row, Error *e) {
    DmrRev key;
    key.REdfile.Set(row.REdfile);
    key.RErev = row.RErev;
    probes->rev->Probe(&key);
    DmrRev got;
    if (!probes->rev->Fetch(&got, e)) return false;
    row = got;
    return true;
}

// Selections pass over files in depots of other types without an error.
bool DmZipData::DepotTypeTaken(const StrPtr &depotFile) {
    int t = services->DepotType(depotFile);
    return t == 0 || t == 3;
}

// False means either that there is no map or that the path lies outside it. Callers that treat the
// two differently test depotMap first.
bool DmZipData::Translate(const StrPtr &from, StrBuf &to) {
    to.Clear();
    return depotMap && depotMap->Translate(LHS, from, to) != nullptr;
}

// False has two meanings: with e clear the file lies outside the map and is left out, with e set
// its mapped name is not valid and the selection loops stop.
bool DmZipData::FillMapped(DmpExportedRevision &row, Error *e) {
    if (!depotMap) {
        row.MPdfile.Set(row.rev.REdfile);
        return true;
    }
    if (!Translate(row.rev.REdfile, row.MPdfile)) return false;
    DmvValidateName(row.MPdfile, VN_FILE_NAME, e);
    return !e->Test();
}

void DmZipData::AddChangeRows(const DmrChange &change, bool requireSubmitted, Error *e) {
    if (requireSubmitted && !(change.CHstatus & 1)) return;
    DmrChange ch = change;
    // A change may keep its description under another key. Change 120 with CHkey 95 has its
    // description read at 95, and both rows are then stored under 120, so they still match in the
    // bundle.
    ch.CHkey = ch.CHchange;
    DmrDesc key, desc;
    key.DEkey = change.CHkey;
    probes->desc->Probe(&key);
    // The description is fetched before either row is stored. That keeps changes and descs the
    // same length, which WriteChangeData relies on when it pairs them by index.
    if (!probes->desc->Fetch(&desc, e)) {
        if (!e->Test()) e->Set(MsgDm::DescMissing) << FmtChangeTitle(change.CHchange);
        return;
    }
    desc.DEkey = ch.CHchange;
    changes->Put(&ch, e);
    descs->Put(&desc, e);
    DmrFix fkey, fix;
    fkey.FXchange = change.CHchange;
    probes->fix->Probe(&fkey);
    while (!e->Test() && probes->fix->Fetch(&fix, e)) {
        fixes->Put(&fix, e);
        fix = DmrFix();
    }
}

// Lot 0 means no traits. Repeats are welcome here, as LoadTraits removes them.
void DmZipData::AddTraitLot(int lot) {
    if (lot) traitLots.push_back(lot);
}

// With keepLowest a file has one context, the lowest seen. If #5 and #6 of a file are both
// exported, #6 offers #5 and #5 offers #4, and #4 remains whichever comes first.
void DmZipData::AddContext(const DmrRev &context, bool keepLowest, Error *e) {
    if (keepLowest) {
        for (int i = 0; i < contexts->Count(); i++) {
            DmrRev *c = static_cast<DmrRev *>(contexts->Get(i));
            if (c->REdfile.Compare(context.REdfile)) continue;
            if (context.RErev < c->RErev) *c = context;
            return;
        }
    }
    contexts->Put(&context, e);
}

// Finds the revision a file's exported history builds on: the nearest existing one below rev. For
// #5 it tries #4, then #3 and so on past gaps. If none exists down to #1, the context becomes
// revision 0, a copy of rev numbered 0.
void DmZipData::FindContext(const DmrRev &rev, Error *e) {
    DmrRev c = rev;
    int n = rev.RErev;
    for (;;) {
        if (n == 1 || rev.REchange == 0) {
            c = rev;
            c.RErev = 0;
            AddContext(c, true, e);
            return;
        }
        n--;
        if (n <= 0) {
            DebugPrintf("Missing context for %s#%s\n", rev.REdfile.Text(), StrNum((int64_t)rev.RErev).Text());
            return;
        }
        DmrRev probe;
        probe.REdfile.Set(rev.REdfile);
        probe.RErev = n;
        if (!ProbeRev(probe, e)) {
            if (e->Test()) return;
            continue;
        }
        // A predecessor with change 0 is never exported by SelectFiles, so it cannot serve as a
        // context either; revision 0 stands in for it.
        if (probe.REchange != 0) {
            AddContext(probe, true, e);
        } else {
            c = rev;
            c.RErev = 0;
            AddContext(c, true, e);
        }
        return;
    }
}

// changes and descs are sorted on the same number, so entry i of one belongs to entry i of the
// other. The order of revisions must be final before BuildChangeIndex records positions in it.
void DmZipData::SortArrays() {
    DbRecord byChange, byKey, byRev, byFix, byFile;
    byChange.SetOrder(*changes, "CHchange=a");
    changes->Sort(byChange);
    byKey.SetOrder(*descs, "DEkey=a");
    descs->Sort(byKey);
    byRev.SetOrder(*revisions, depotMap ? "MPdfile=a,RErev=a" : "REdfile=a,RErev=a");
    revisions->Sort(byRev);
    byFix.SetOrder(*fixes, "FXchange=a");
    fixes->Sort(byFix);
    byFile.SetOrder(*contexts, "REdfile=a");
    contexts->Sort(byFile);
}

// Works in two passes: first it gathers the records leading into exported revisions, then it looks
// up the reverse of each. Both directions are exported, one in fromInteg and the other in
// intoInteg, whichever side was met first.
void DmZipData::LoadIntegrations(ProgressReport *progress, Error *e) {
    DbArray taken(*GetSchemas().integed);
    int read = 0;
    for (int i = 0; i < revisions->Count() && !e->Test(); i++) {
        const DmrRev &r = static_cast<const DmpExportedRevision *>(revisions->Get(i))->rev;
        if (Dvcs() >= 4) DebugPrintf("Loading integrations for %s%s\n", r.REdfile.Text(), FmtRevSpec(r.RErev).Text());
        DmrInteged key, in;
        key.INtfile.Set(r.REdfile);
        probes->integ->Probe(&key);
        while (probes->integ->Fetch(&in, e)) {
            read++;
            if (progress) progress->Increment();
            if (Dvcs() >= 6)
                DebugPrintf("Consider integration to %s (%s) %s%s\n", in.INtfile.Text(),
                            DmvFmtIntegHow(in.INhow, 99).Text(), in.INffile.Text(),
                            RangeText(in.INsfrev, in.INefrev).Text());
            // The start revision is exclusive and the end inclusive: a record with INstrev 3 and
            // INetrev 5 covers #4 and #5 but not #3. With a map both files must lie inside it, or
            // the partner would receive a link to a file it has no name for.
            bool inRange = in.INstrev < r.RErev && in.INetrev >= r.RErev;
            StrBuf t, f;
            if (inRange && (!depotMap || (Translate(in.INtfile, t) && Translate(in.INffile, f)))) taken.Put(&in, e);
            in = DmrInteged();
        }
    }
    if (read && progress)
        progress->Increment(0, e->Test() ? ProgressReport::REPORT_FAILED : ProgressReport::REPORT_DONE);
    for (int i = taken.Count() - 1; i >= 0 && !e->Test(); i--) {
        const DmrInteged &in = *static_cast<const DmrInteged *>(taken.Get(i));
        bool into = IntoMethod(in.INhow);
        (into ? intoInteg : fromInteg)->Put(&in, e);
        DmrInteged rkey, rev;
        DmrInteged::Reverse(rkey, in);
        probes->integKey->Probe(&rkey);
        // The probe takes five key columns; the sixth is compared here.
        bool found = false;
        while (!found && probes->integKey->Fetch(&rev, e)) found = rev.INetrev == rkey.INetrev;
        // A record without its reverse is still exported; the gap is merely traced.
        if (found) {
            (into ? fromInteg : intoInteg)->Put(&rev, e);
        } else if (!e->Test() && Dvcs() >= 1) {
            DebugPrintf("Integration to %s (%s) %s%s  unexpectedly has no reverse integration\n", in.INtfile.Text(),
                        DmvFmtIntegHow(in.INhow, 99).Text(), in.INffile.Text(),
                        RangeText(in.INsfrev, in.INefrev).Text());
        }
    }
    if (fromInteg->Count() != intoInteg->Count() && Dvcs() >= 1)
        DebugPrintf("Mismatched integrations exist: forward=%d, reverse=%d\n", fromInteg->Count(), intoInteg->Count());
    // Duplicates are expected. A record spanning two exported revisions is taken twice, and one
    // between two exported files is met from either end. Uniq compares neighbours, so each array
    // is sorted first. One order serves both arrays, which share a layout.
    WideOrder order(*fromInteg, IntegOrder);
    fromInteg->Sort(order);
    fromInteg->Uniq(&order);
    intoInteg->Sort(order);
    intoInteg->Uniq(&order);
}

void DmZipData::LoadTraits(Error *e) {
    if (Dvcs() >= 3) DebugPrintf("There are %d traitLots to be loaded\n", (int)traitLots.size());
    std::sort(traitLots.begin(), traitLots.end());
    traitLots.erase(std::unique(traitLots.begin(), traitLots.end()), traitLots.end());
    // Many revisions can share a lot, so the numbers were made unique above; otherwise the lot's
    // rows would be written repeatedly.
    for (int lot : traitLots) {
        DmrTraits key, t;
        key.TTtraitlot = lot;
        probes->traits->Probe(&key);
        int n = 0;
        while (!e->Test() && probes->traits->Fetch(&t, e)) {
            traits->Put(&t, e);
            t = DmrTraits();
            n++;
        }
        if (e->Test()) return;
        if (Dvcs() >= 5) DebugPrintf("Trait lot %d had %d traits, %d traits total\n", lot, n, traits->Count());
    }
}

// Pairs of change number and position in revisions, which CheckWholeMove searches. Sorting
// revisions afterwards would make the positions wrong. SelectShelf skips this, as shelf bundles
// get no such check.
void DmZipData::BuildChangeIndex() {
    changeIndex.clear();
    for (int i = 0; i < revisions->Count(); i++)
        changeIndex.emplace_back(static_cast<const DmpExportedRevision *>(revisions->Get(i))->rev.REchange, i);
    std::sort(changeIndex.begin(), changeIndex.end());
}

// --- Selections ------------------------------------------------------------

int DmZipData::SelectFiles(DmFileArgs &fa, ProgressReport *revProgress, ProgressReport *integProgress, Error *e) {
    // Returning here leaves revPipe null, which tells ReportNoRevisions to explain the empty map
    // instead of an empty scan.
    ViewMap *map = fa.ArgLimit();
    if (!map || !map->Count()) return 0;
    ls = std::make_unique<DbLockSet>(dm->Env(), fa.Caller());
    revPipe.reset(DmOpenAccessPipe(*ls, fa, fa, map, DMA_PEEK | DMA_NO_REVTX | DMA_NO_REMOTE_SPEC, DMK_ALL));
    if (!revPipe || e->Test()) return 0;
    // Drops files outside the depot map at the source, so they are neither counted as instances
    // nor shown as progress.
    if (depotMap) revPipe.reset(new DbPipeMapCheck(revPipe.release(), "REdfile", depotMap.get(), LHS));
    OpenProbes(includeIntegrations, false);
    if (!ls->Lock(e)) return 0;

    std::set<int> seen;
    StrBuf lastFile;
    int instance = 0;
    DmrRev r;
    while (!e->Test() && revPipe->Fetch(&r, e)) {
        DmrRev row = r;
        r = DmrRev();
        if (!DepotTypeTaken(row.REdfile)) continue;
        // Counts rows per file and relies on a file's rows arriving together. With maxPerFile 2
        // the third and later rows are ignored; 0 sets no limit. Rows of change 0 use up an
        // instance too, as they are dropped further down.
        if (lastFile.Compare(row.REdfile)) {
            lastFile.Set(row.REdfile);
            instance = 0;
        }
        instance++;
        if (maxPerFile && instance > maxPerFile) {
            if (Dvcs() >= 3)
                DebugPrintf("Ignoring instance %d of %s%s\n", instance, row.REdfile.Text(),
                            FmtRevSpec(row.RErev).Text());
            continue;
        }
        if (revProgress) revProgress->Increment();
        if (Dvcs() >= 6)
            DebugPrintf("%s%s - instance %d of this file\n", row.REdfile.Text(), FmtRevSpec(row.RErev).Text(),
                        instance);
        if (row.REchange == 0) {
            if (Dvcs() >= 2)
                DebugPrintf("Ignoring ancient file %s%s\n", row.REdfile.Text(), FmtRevSpec(row.RErev).Text());
            continue;
        }
        DmpExportedRevision x;
        x.rev = row;
        if (!FillMapped(x, e)) continue;
        revisions->Put(&x, e);
        // The first revision of a change brings in its change, description and fix rows, and seen
        // keeps later ones from adding them again. changeList grows along with it because the
        // manifest's total is its length.
        if (!seen.count(row.REchange)) {
            seen.insert(row.REchange);
            DmrChange key, ch;
            key.CHchange = row.REchange;
            probes->change->Probe(&key);
            if (probes->change->Fetch(&ch, e)) {
                AddChangeRows(ch, true, e);
                changeList.push_back(row.REchange);
            }
        }
        AddTraitLot(row.REtraitlot);
    }
    if (revProgress) revProgress->Increment(0, e->Test() ? ProgressReport::REPORT_FAILED : ProgressReport::REPORT_DONE);
    if (!e->Test()) {
        SortArrays();
        // revisions is sorted now, so the first row of each file is its lowest exported revision,
        // and one FindContext call per file is enough.
        for (int i = 0; i < revisions->Count() && !e->Test(); i++) {
            const DmrRev &rv = static_cast<const DmpExportedRevision *>(revisions->Get(i))->rev;
            const DmrRev *prev = i ? &static_cast<const DmpExportedRevision *>(revisions->Get(i - 1))->rev : nullptr;
            if (!prev || prev->REdfile.Compare(rv.REdfile)) FindContext(rv, e);
        }
        // SortArrays ran while contexts was still empty, so it is sorted here.
        DbRecord byFile;
        byFile.SetOrder(*contexts, "REdfile=a");
        contexts->Sort(byFile);
    }
    if (!e->Test() && includeIntegrations) LoadIntegrations(integProgress, e);
    if (!e->Test()) LoadTraits(e);
    BuildChangeIndex();
    CloseProbes();
    return e->Test() ? 0 : revisions->Count();
}

int DmZipData::SelectChanges(Error *e) {
    ls = std::make_unique<DbLockSet>(dm->Env(), args.Caller());
    OpenProbes(includeIntegrations, false);
    const DbSchemas &sc = GetSchemas();
    // Opened before Lock like the other cursors. It lists the files and revisions of a change, and
    // the full rows are then probed in db.rev.
    probes->revcx.reset(new DbPipeProbe(*sc.revCx, new DbPipeDb(ls.get(), TBL_REVCX, DbLockSet::PEEK, 0), "RXchange"));
    if (!ls->Lock(e)) return 0;
    ViewMap *protect = args.AccessMap();
    for (int change : changeList) {
        DmrChange key, ch;
        key.CHchange = change;
        probes->change->Probe(&key);
        // Only submitted changes travel; a number that names none fails
        // the export before anything is written.
        if (!probes->change->Fetch(&ch, e) || !(ch.CHstatus & 1)) {
            if (!e->Test()) e->Set(MsgDm::ChangeUnknown) << FmtChangeTitle(change);
            break;
        }
        AddChangeRows(ch, true, e);
        DmrRevCx xkey, x;
        xkey.RXchange = change;
        probes->revcx->Probe(&xkey);
        while (!e->Test() && probes->revcx->Fetch(&x, e)) {
            // One file the user may not see fails the whole export instead of being left out, so
            // no change travels with files silently missing. A missing protections map refuses as
            // well.
            if (!protect || !protect->Check(LHS, x.RXdfile)) {
                e->Set(MsgFileArgs::NoPermission) << FmtChangeTitle(change);
                break;
            }
            if (!DepotTypeTaken(x.RXdfile)) continue;
            DmpExportedRevision row;
            row.rev.REdfile.Set(x.RXdfile);
            row.rev.RErev = x.RXrev;
            x = DmrRevCx();
            // A file listed for the change but without a row in db.rev is skipped, unless e was
            // set, which ends the loop.
            if (!ProbeRev(row.rev, e)) continue;
            if (!FillMapped(row, e)) continue;
            revisions->Put(&row, e);
            AddTraitLot(row.rev.REtraitlot);
            // Called for every revision here, not just a file's first, since rows arrive change by
            // change; AddContext keeps the lowest.
            FindContext(row.rev, e);
        }
        if (e->Test()) break;
    }
    if (!e->Test()) SortArrays();
    if (!e->Test() && includeIntegrations) LoadIntegrations(nullptr, e);
    if (!e->Test()) LoadTraits(e);
    BuildChangeIndex();
    CloseProbes();
    return e->Test() ? 0 : revisions->Count();
}

int DmZipData::SelectShelf(const StrPtr &text, Error *e) {
    int change = 0;
    DmvParseChange(change, text, e);
    if (e->Test()) return 0;
    // Any value but -1 switches the manifest and the Write methods to the shelf form.
    shelfChange = change;
    ls = std::make_unique<DbLockSet>(dm->Env(), args.Caller());
    OpenProbes(includeIntegrations, true);
    if (!ls->Lock(e)) return 0;

    DmrChange key, ch;
    key.CHchange = change;
    probes->change->Probe(&key);
    if (!probes->change->Fetch(&ch, e) || !(ch.CHstatus & 2)) {
        if (!e->Test()) e->Set(MsgDm::ChangeUnknown) << FmtChangeTitle(change);
        CloseProbes();
        return 0;
    }
    AddChangeRows(ch, false, e);

    // The shelf's opened-file rows are those under "//N/".
    StrBuf prefix;
    // For change 12 the prefix is "//12/". The closing slash keeps the rows of change 120 out.
    prefix.Set("//");
    prefix.Append(StrNum((int64_t)change));
    prefix.Append("/");
    DmrWorking start;
    start.WOcfile.Set(prefix);
    probes->workingx->Position(&start);
    std::vector<DmrWorking> rows;
    DmrWorking w;
    while (!e->Test() && probes->workingx->Fetch(&w, e)) {
        // Rows are read in key order from the prefix on, so the first one without it ends the
        // shelf.
        if (strncmp(w.WOcfile.Text(), prefix.Text(), (size_t)prefix.Length())) break;
        rows.push_back(w);
        w = DmrWorking();
    }
    std::sort(rows.begin(), rows.end(),
              [](const DmrWorking &a, const DmrWorking &b) { return a.WOdfile.Compare(b.WOdfile) < 0; });
    ViewMap *protect = args.AccessMap();
    for (const DmrWorking &wo : rows) {
        if (e->Test()) break;
        DmrRev rkey, shelved;
        rkey.REdfile.Set(wo.WOdfile);
        // The shelved revision is found by its whole key, taken from the opened-file row. An
        // opened file without a shelved revision is skipped before the permission check.
        rkey.RErev = wo.WOhrev;
        rkey.REtype = wo.WOtype;
        rkey.REaction = wo.WOaction;
        rkey.REchange = wo.WOchange;
        probes->revsh->Probe(&rkey);
        if (!probes->revsh->Fetch(&shelved, e)) continue;
        if (!protect || !protect->Check(LHS, wo.WOdfile)) {
            e->Set(MsgFileArgs::NoPermission) << FmtChangeTitle(change);
            break;
        }
        if (!DepotTypeTaken(wo.WOdfile)) continue;
        DmpExportedRevision row;
        row.rev = shelved;
        if (!FillMapped(row, e)) continue;
        revisions->Put(&row, e);
        AddTraitLot(shelved.REtraitlot);
        working->Put(&wo, e);
        // OpenProbes leaves the resolve cursor null without integrations, so the code below must
        // not run then.
        if (!includeIntegrations) continue;
        DmrResolve rs, res;
        rs.RStfile.Set(wo.WOcfile);
        probes->resolve->Probe(&rs);
        while (!e->Test() && probes->resolve->Fetch(&res, e)) {
            StrBuf t, f;
            if (!depotMap || (Translate(res.RStfile, t) && Translate(res.RSffile, f))) resolves->Put(&res, e);
            res = DmrResolve();
        }
    }
    if (!e->Test()) SortArrays();
    if (!e->Test()) LoadTraits(e);
    CloseProbes();
    return e->Test() ? 0 : revisions->Count();
}

void DmZipData::ReportNoRevisions(const StrPtr &arg, Error *e) {
    if (revisions->Count()) return;
    // An argument such as "@>1234" gets its own message, naming what follows the two signs. The
    // length test makes sure that something does.
    if (arg.Length() > 2 && !strncmp(arg.Text(), "@>", 2)) {
        StrRef rest(arg.Text() + 2, arg.Length() - 2);
        e->Set(MsgDmPipe::AboveChange) << rest;
        return;
    }
    if (!revPipe) {
        DmMapEmptyError(e, args.ArgLimit(), MsgDmPipe::NoSuchFile, &arg, nullptr);
        return;
    }
    DmNoRowsError(e, revPipe.get(), 0, MsgDmPipe::NoSuchFile, &arg, nullptr);
}

bool DmZipData::RevisionStillPresent(const DmpExportedRevision &row, DmrRev *now, Error *e) {
    // The selection's locks are gone by the time archives are copied, so this takes a short lock
    // of its own to look again. False covers a missing row and a failed read alike; now may be
    // null and is filled only on true.
    DbLockSet l(dm->Env(), args.Caller());
    DbPipeProbe probe(*GetSchemas().rev, new DbPipeDb(&l, TBL_REV, DbLockSet::PEEK, 0), "REdfile,RErev");
    if (!l.Lock(e)) return false;
    DmrRev key, got;
    key.REdfile.Set(row.rev.REdfile);
    key.RErev = row.rev.RErev;
    probe.Probe(&key);
    if (!probe.Fetch(&got, e) || got.REdfile.Compare(row.rev.REdfile) || got.RErev != row.rev.RErev) return false;
    if (now) *now = got;
    return true;
}

// --- Writing ------------------------------------------------------------------

void DmZipData::WriteManifest(ZipWriter &zip, Error *e) {
    StrBuf m;
    m.Append("export-version = 0.9\n");
    m.Append("server-version = ");
    m.Append(StrNum((int64_t)SchemaServerLevel));
    m.Append("\ntotal-changes = ");
    // Reads changeList, so the selection must have run. A shelf reports 0 changes here and names
    // its change in the shelf line below.
    m.Append(StrNum((int64_t)(shelfChange == -1 ? (int)changeList.size() : 0)));
    m.Append("\n");
    if (depotMap) {
        m.Append("remote-map = ");
        m.Append(remoteName);
        m.Append("\n");
    }
    if (manifestExtra.Length()) {
        m.Append(manifestExtra);
        m.Append("\n");
    }
    m.Append(services->Config().unicode ? "unicode-handling = enabled\n" : "unicode-handling = disabled\n");
    static const char *const caseWords[] = {"sensitive", "insensitive", "hybrid"};
    int cm = StrPtr::CaseFolding();
    m.Append("case-handling = ");
    // A case mode outside 0 to 2 is written as "sensitive" instead of reading past the table.
    m.Append(caseWords[cm >= 0 && cm <= 2 ? cm : 0]);
    m.Append("\nschema-version = ");
    // Names the level the rows are laid out in. With level 40 forced this line says 40, while
    // server-version above keeps this server's own level.
    m.Append(StrNum((int64_t)(forcedLevel ? forcedLevel : SchemaServerLevel)));
    m.Append("\n");
    if (shelfChange != -1) {
        m.Append("shelf = ");
        m.Append(StrNum((int64_t)shelfChange));
        m.Append("\n");
    }
    zip.OpenEntry(StrRef("MANIFEST"), e);
    if (e->Test()) return;
    zip.Write(m.Text(), m.Length(), e);
    if (!e->Test()) zip.CloseEntry(e);
}

void DmZipData::WriteRows(ZipWriter &zip, const char *entry,
                          const std::vector<std::pair<const char *, const void *>> &rows, const DbRecord &layout,
                          Error *e) {
    // An empty list still produces an entry. That is how context and integration data are written
    // even with no rows, while WriteChangeData tests the count first for fixes and traits.
    zip.OpenEntry(StrRef(entry), e);
    if (e->Test()) return;
    ZipJournaler j(&zip, forcedLevel);
    for (const auto &[table, row] : rows) {
        j.WriteRecord(StrRef(table), layout, JNL_PV, row, e);
        if (e->Test()) return;
    }
    // The journaler's remaining data has to reach the entry before it is closed.
    j.Flush(e);
    if (!e->Test()) zip.CloseEntry(e);
}

// Digest and size of a keyword file depend on the expanded text, so both are reset to "not
// recorded": zero bytes and -1.
void DmZipData::ClearKeywordDigest(DmrRev &r) {
    if (!(r.REtype & 0x30)) return;
    memset(r.REdigest, 0, sizeof r.REdigest);
    r.REsize = -1;
}

void DmZipData::MapRevisionCopy(const DmpExportedRevision &row, DmrRev &out, bool context) {
    out = row.rev;
    if (!depotMap) return;
    // A context row comes without MPdfile, so its path is translated here, and one outside the map
    // keeps its own path.
    if (context) {
        StrBuf mapped;
        if (Translate(row.rev.REdfile, mapped)) out.REdfile.Set(mapped);
    } else {
        out.REdfile.Set(row.MPdfile);
    }
    StrBuf afile;
    if (Translate(row.rev.REafile, afile)) {
        out.REafile.Set(afile);
    } else {
        // The archive belongs to a file that does not travel. If b is a lazy copy of a and only b
        // is mapped, the row is pointed at b's own mapped path and its archive revision is
        // cleared. ArchiveEntryFor handles the same case for the entry's name.
        out.REafile.Set(out.REdfile);
        out.REarev.Clear();
    }
}

// A move must travel with its other half. Among the exported revisions of the same change, one has
// to be joined to this file by a move integration, or the export fails. It needs the integration
// arrays, so WriteChangeData calls it only when integrations are included.
void DmZipData::CheckWholeMove(const DmpExportedRevision &row, Error *e) {
    const DmrRev &r = row.rev;
    if (!DmActionMoves(r.REaction)) return;
    auto hit = [&](const DbArray &arr, const StrPtr &source) {
        for (int i = 0; i < arr.Count(); i++) {
            const DmrInteged &in = *static_cast<const DmrInteged *>(arr.Get(i));
            if (in.INtfile.Compare(r.REdfile)) continue;
            if (MoveMethod(in.INhow) && !in.INffile.Compare(source)) return true;
        }
        return false;
    };
    // Positions start at 0, so the pair with -1 sorts just before the change's first entry.
    auto lo = std::lower_bound(changeIndex.begin(), changeIndex.end(), std::make_pair(r.REchange, -1));
    for (auto it = lo; it != changeIndex.end() && it->first == r.REchange; ++it) {
        const DmrRev &s = static_cast<const DmpExportedRevision *>(revisions->Get(it->second))->rev;
        if (hit(*fromInteg, s.REdfile) || hit(*intoInteg, s.REdfile)) return;
    }
    e->Set(MsgDmZip::PartialMove) << FmtChangeTitle(r.REchange) << DmvFmtAction(r.REaction, 9) << r.REdfile
                                  << FmtRevSpec(r.RErev);
}

void DmZipData::WriteChangeData(ZipWriter &zip, Error *e) {
    if (shelfChange != -1) {
        // A shelf bundle: its one change, the shelved revisions, their
        // opened-file rows and pending resolves.
        std::vector<DmrRev> revs;
        std::vector<DmrWorking> works;
        std::vector<DmrResolve> res;
        for (int i = 0; i < revisions->Count(); i++) {
            // A reference, not a copy: the cleared digest and the changed action stay in
            // revisions, and the archive walk sees them too.
            DmpExportedRevision &x = *static_cast<DmpExportedRevision *>(revisions->Get(i));
            ClearKeywordDigest(x.rev);
            if (!includeIntegrations) {
                // Without integrations nothing would link the two halves of a move, so they are
                // exported as a plain delete and add.
                if (x.rev.REaction == ActMoveDelete) x.rev.REaction = ActDelete;
                if (x.rev.REaction == ActMoveAdd) x.rev.REaction = ActAdd;
            }
            DmrRev out;
            MapRevisionCopy(x, out, false);
            revs.push_back(out);
        }
        for (int i = 0; i < working->Count(); i++) {
            DmrWorking w = *static_cast<const DmrWorking *>(working->Get(i));
            Error me;
            if (MapWorkingRow(w, &me)) works.push_back(w);
            if (me.Test()) {
                *e = me;
                return;
            }
        }
        for (int i = 0; i < resolves->Count(); i++) {
            DmrResolve r = *static_cast<const DmrResolve *>(resolves->Get(i));
            // False with e clear means the resolve was left out because just one of its files is
            // mapped. All mapping is done before the entry is opened, so a bad name leaves no
            // half-written shelfdata.jnl.
            if (MapResolve(r, e)) res.push_back(r);
            if (e->Test()) return;
        }
        zip.OpenEntry(StrRef("shelfdata.jnl"), e);
        if (e->Test()) return;
        ZipJournaler j(&zip, forcedLevel);
        for (int i = 0; i < changes->Count() && !e->Test(); i++) {
            j.WriteRecord(StrRef("db.change"), *changeLayout, JNL_PV, changes->Get(i), e);
            if (i < descs->Count() && !e->Test())
                j.WriteRecord(StrRef("db.desc"), *descLayout, JNL_PV, descs->Get(i), e);
        }
        for (size_t i = 0; i < revs.size() && !e->Test(); i++)
            j.WriteRecord(StrRef("db.revsh"), *revLayout, JNL_PV, &revs[i], e);
        for (size_t i = 0; i < works.size() && !e->Test(); i++)
            j.WriteRecord(StrRef("db.workingx"), *workingLayout, JNL_PV, &works[i], e);
        for (size_t i = 0; i < res.size() && !e->Test(); i++)
            j.WriteRecord(StrRef("db.resolvex"), *resolveLayout, JNL_PV, &res[i], e);
        if (e->Test()) return;
        j.Flush(e);
        if (!e->Test()) zip.CloseEntry(e);
    } else {
        zip.OpenEntry(StrRef("changedata.jnl"), e);
        if (e->Test()) return;
        ZipJournaler j(&zip, forcedLevel);
        for (int i = 0; i < changes->Count() && !e->Test(); i++) {
            const DmrChange *ch = static_cast<const DmrChange *>(changes->Get(i));
            j.WriteRecord(StrRef("db.change"), *changeLayout, JNL_PV, ch, e);
            if (i < descs->Count() && !e->Test())
                j.WriteRecord(StrRef("db.desc"), *descLayout, JNL_PV, descs->Get(i), e);
            // Known only once the changes are written; a shelf bundle leaves it alone.
            highestChange = std::max(highestChange, ch->CHchange);
        }
        for (int i = 0; i < revisions->Count() && !e->Test(); i++) {
            DmpExportedRevision &x = *static_cast<DmpExportedRevision *>(revisions->Get(i));
            ClearKeywordDigest(x.rev);
            if (includeIntegrations) {
                CheckWholeMove(x, e);
                if (e->Test()) return;
            } else {
                if (x.rev.REaction == ActMoveDelete) x.rev.REaction = ActDelete;
                if (x.rev.REaction == ActMoveAdd) x.rev.REaction = ActAdd;
            }
            DmrRev out;
            MapRevisionCopy(x, out, false);
            j.WriteRecord(StrRef("db.rev"), *revLayout, JNL_PV, &out, e);
        }
        if (e->Test()) return;
        j.Flush(e);
        if (!e->Test()) zip.CloseEntry(e);
    }
    if (e->Test()) return;
    if (fixes->Count()) {
        std::vector<std::pair<const char *, const void *>> rows;
        for (int i = 0; i < fixes->Count(); i++) rows.emplace_back("db.fixrev", fixes->Get(i));
        WriteRows(zip, "fixdata.jnl", rows, *fixLayout, e);
    }
    if (!e->Test() && traits->Count()) {
        std::vector<std::pair<const char *, const void *>> rows;
        for (int i = 0; i < traits->Count(); i++) rows.emplace_back("db.traits", traits->Get(i));
        WriteRows(zip, "traitdata.jnl", rows, *traitLayout, e);
    }
}

void DmZipData::WriteContextData(ZipWriter &zip, Error *e) {
    if (shelfChange != -1) return;
    std::vector<DmrRev> out;
    for (int i = 0; i < contexts->Count(); i++) {
        const DmrRev &c = *static_cast<const DmrRev *>(contexts->Get(i));
        // At this partner level and above, contexts numbered 0, which stand for "nothing before",
        // are left out.
        if (forcedLevel >= ServerLevels::ExportedContexts && c.RErev == 0) continue;
        DmpExportedRevision x;
        x.rev = c;
        DmrRev copy;
        MapRevisionCopy(x, copy, true);
        ClearKeywordDigest(copy);
        out.push_back(copy);
    }
    std::vector<std::pair<const char *, const void *>> rows;
    // The rows are passed on by pointer, so this waits until out has stopped growing; a later
    // push_back could move them.
    for (const DmrRev &r : out) rows.emplace_back("db.rev", &r);
    WriteRows(zip, "contextdata.jnl", rows, *revLayout, e);
}

void DmZipData::WriteIntegrationData(ZipWriter &zip, Error *e) {
    std::vector<DmrInteged> out;
    // Both directions go into one entry, the fromInteg rows first.
    for (DbArray *arr : {fromInteg.get(), intoInteg.get()}) {
        for (int i = 0; i < arr->Count(); i++) {
            DmrInteged in = *static_cast<const DmrInteged *>(arr->Get(i));
            if (MapIntegration(in, e)) out.push_back(in);
            if (e->Test()) return;
        }
    }
    std::vector<std::pair<const char *, const void *>> rows;
    for (const DmrInteged &r : out) rows.emplace_back("db.integed", &r);
    WriteRows(zip, "integrationdata.jnl", rows, *integLayout, e);
}

bool DmZipData::MapWorkingRow(DmrWorking &w, Error *e) {
    if (!depotMap) return true;
    StrBuf d;
    if (!Translate(w.WOdfile, d)) d.Set(w.WOdfile);
    StrBuf c;
    c.Set("//");
    c.Append(w.WOclient);
    // The client path is rebuilt from the mapped depot path: client ws and "//depot/a.c" give
    // "//ws/depot/a.c". Both names are checked before either is stored, so a failure leaves the
    // row as it was.
    c.Append(d.Text() + 1);
    DmvValidateName(d, VN_LENGTH_ONLY, e);
    if (!e->Test()) DmvValidateName(c, VN_LENGTH_ONLY, e);
    if (e->Test()) return false;
    w.WOdfile.Set(d);
    w.WOcfile.Set(c);
    return true;
}

bool DmZipData::MapResolve(DmrResolve &r, Error *e) {
    if (!depotMap) return true;
    StrBuf t, f, b;
    bool tm = Translate(r.RStfile, t), fm = Translate(r.RSffile, f);
    // A resolve with one file inside the map is dropped, since half of it would name a file
    // unknown to the partner. With neither inside, the row passes unchanged.
    if (tm != fm) {
        if (Dvcs() >= 1)
            DebugPrintf("Omitting shelf integration: %s%s - %s %s%s\n", r.RStfile.Text(),
                        RangeText(r.RSstrev, r.RSetrev).Text(), DmvFmtIntegHow(r.RShow, 99).Text(), r.RSffile.Text(),
                        RangeText(r.RSsfrev, r.RSefrev).Text());
        return false;
    }
    if (!tm) return true;
    DmvValidateName(t, VN_LENGTH_ONLY, e);
    if (!e->Test()) DmvValidateName(f, VN_LENGTH_ONLY, e);
    // The base file is optional: it is renamed if the map covers it and otherwise keeps its path.
    if (Translate(r.RSbfile, b) && !e->Test()) {
        DmvValidateName(b, VN_LENGTH_ONLY, e);
        if (!e->Test()) r.RSbfile.Set(b);
    }
    if (e->Test()) return false;
    r.RStfile.Set(t);
    r.RSffile.Set(f);
    return true;
}

bool DmZipData::MapIntegration(DmrInteged &in, Error *e) {
    if (!depotMap) return true;
    StrBuf t, f;
    bool tm = Translate(in.INtfile, t), fm = Translate(in.INffile, f);
    // Same rule as for resolves: both files mapped, or neither, else the record is omitted with e
    // left clear.
    if (tm != fm) {
        if (Dvcs() >= 1)
            DebugPrintf("Omitting integration: %s%s - %s %s%s\n", in.INtfile.Text(),
                        RangeText(in.INstrev, in.INetrev).Text(), DmvFmtIntegHow(in.INhow, 99).Text(),
                        in.INffile.Text(), RangeText(in.INsfrev, in.INefrev).Text());
        return false;
    }
    if (!tm) return true;
    DmvValidateName(t, VN_LENGTH_ONLY, e);
    if (!e->Test()) DmvValidateName(f, VN_LENGTH_ONLY, e);
    if (e->Test()) return false;
    in.INtfile.Set(t);
    in.INffile.Set(f);
    return true;
}

// --- The archive walk ------------------------------------------------------

const DmpExportedRevision *DmZipData::NextArchive() {
    if (archiveCursor >= revisions->Count()) return nullptr;
    return static_cast<const DmpExportedRevision *>(revisions->Get(archiveCursor++));
}

bool DmZipData::WantsArchive(const DmpExportedRevision &row) {
    if (DmActionDeletes(row.rev.REaction)) return false;
    if (!(row.rev.REalazy & 1)) return true;
    if (!depotMap) return false;
    StrBuf afile;
    // A lazy copy whose source lies outside the map must bring the content itself, because the
    // partner will not have that archive.
    if (!Translate(row.rev.REafile, afile)) return true;
    // A lazy copy of its own file's archive carries it; one that shares
    // another mapped file's archive does not.
    return !afile.SCompare(row.MPdfile);
}

// Gives the archive's name on the partner's side. If the source file is not mapped, the content
// goes under the revision's own mapped path, with an archive revision made from its change number.
void DmZipData::ArchiveEntryFor(const DmpExportedRevision &row, StrBuf &lbrFile, StrBuf &lbrRev) {
    lbrFile.Set(row.rev.REafile);
    lbrRev.Set(row.rev.REarev);
    if (!depotMap) return;
    StrBuf afile;
    if (Translate(row.rev.REafile, afile)) {
        lbrFile.Set(afile);
    } else {
        lbrFile.Set(row.MPdfile);
        MakeLbrRev(lbrRev, row.rev.REchange);
    }
}

void DmZipData::MakeArchiveEntryName(const StrPtr &lbrFile, const StrPtr &lbrRev, StrBuf &name) {
    // Drops the leading "//" and makes the revision the last part: "//depot/a.c" with "1.5"
    // becomes "depot/a.c/1.5". A name of two characters or fewer contributes nothing.
    name.Set(lbrFile.Length() > 2 ? lbrFile.Text() + 2 : "");
    name.Append("/");
    name.Append(lbrRev);
}
