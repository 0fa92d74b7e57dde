/*
 * Imports a bundle of changes: it reads the journal rows into arrays, checks them, compares them
 * with this server's revisions, chooses where each archive comes from, and writes the rows under
 * new change numbers. ParseZip comes first, then ReadIntegrations, AnalyzeConflicts,
 * AnalyzeArchives and at last Commit, each working on fields that the earlier ones filled in. Rows
 * refer to each other by slot, their index in the sorted arrays, so no array may be reordered once
 * slots into it have been stored. The two analyses peek at the tables under lock sets of their
 * own, while Commit works in the caller's, which LockForCommit fills. A change with even one
 * revision already present gets no new number and is not written again.
 */
#include "dmc/dvcs/dmunzip.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "db/dbschema.h"
#include "db/lockset.h"
#include "db/table.h"
#include "db/zipjournal.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmdepotmaps.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dmc/archive/dmbundlerows.h"
#include "dmc/dvcs/dmarchivecheck.h"
#include "dmc/dvcs/dmarchivelimits.h"
#include "dmc/dvcs/msgdmunzip.h"
#include "dmc/integ/dmhow.h"
#include "dmc/submit/dmnameclash.h"
#include "lbr/lbr.h"
#include "map/viewmap.h"
#include "schema/dbpipedb.h"
#include "schema/dbpipeprobe.h"
#include "schema/dmvtypes.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/debug.h"
#include "support/progress.h"
#include "support/tunables.h"
#include "sys/zip.h"

namespace {

using DmBundleRows::IntegOrder;
using DmBundleRows::RangeText;
using DmBundleRows::WideOrder;

int Dvcs() { return Tunables::Get(DT_DVCS); }

// The depot types an import may write to; CheckRecords refuses a file in a depot of another type.
enum { DepotLocal = 0, DepotStream = 3 };

// A lazy copy holds the bytes of the archive it shares: a size the bundle
// gives must be that archive's (shared, a row whose size is proven); one
// nothing here can prove is dropped, for the commit's digester to take
// from the bytes.
void SizeOfShared(DmrRev &row, const DmrRev &shared, Error *e) {
    if (row.REsize < 0) return;
    // Sizes can be compared only when both rows give one and both are sizes of archive bytes. A
    // row with 120 against a shared 100 is then an error. If either type has keywords, or the
    // shared size is unknown, the row's size becomes -1.
    if (!DmSizeIsOfArchive(row) || !DmSizeIsOfArchive(shared) || shared.REsize < 0) {
        row.REsize = -1;
    } else if (row.REsize != shared.REsize) {
        e->Set(MsgDmUnzip::ArchiveSize) << row.REdfile << FmtRevSpec(row.RErev) << StrNum(shared.REsize)
                                        << StrNum(row.REsize);
    }
}

// Sixteen zero bytes stand for "no digest given". Callers test this before comparing, since two
// rows without a digest would otherwise look like equal content.
bool HasDigest(const DmrRev &r) {
    static const unsigned char zero[16] = {};
    return memcmp(r.REdigest, zero, sizeof zero) != 0;
}

// Methods 15 moved into and 25 moved into/undone.
bool MoveIntoMethod(DmIntegHow how) { return how == HowMovedInto || how == HowMovedIntoUndone; }

StrBuf Details(std::initializer_list<StrRef> parts) {
    StrBuf out;
    for (const StrRef &p : parts) out.Append(p);
    return out;
}

// The result points into buf, so buf must live until the text has been used, and an error with
// several numbers needs one buffer for each.
StrRef Num(int64_t n, StrBuf &buf) {
    buf.Set(StrNum(n));
    return StrRef(buf.Text(), buf.Length());
}

void BadFormat(Error *e, const StrPtr &details) { e->Set(MsgDmUnzip::BadFormat) << details; }
void BadFormat(Error *e, const char *details) { e->Set(MsgDmUnzip::BadFormat) << details; }

// The number is the position in the table list, taken with or without the "db." prefix: "db.rev"
// and "rev" give the same one. An unknown name gives -1, which falls into the default case of
// ReadJournalEntry.
int TableNumber(const StrPtr &name) {
    const char *n = name.Text();
    if (!strncmp(n, "db.", 3)) n += 3;
    int i = 0;
    for (const DbTableDesc *d = GetTableList(); d->name; d++, i++)
        if (!strcmp(d->name, n)) return i;
    return -1;
}

const StrPtr &DigestText(const DmrRev &r) { return DmvFmtDigest(r.REdigest); }

}   // namespace

// The peek-locked cursors of one conflict analysis.
struct DmUnzipData::Probes {
    std::unique_ptr<DbPipe> head, rev, integed;
};

// Each layout is a table's record followed by the import's own fields, and the arrays' rows are
// cast straight to the matching C++ struct. A member added to one of those structs therefore needs
// its field placed here as well, in the same order; CheckSize is handed the struct's size to
// compare.
DmUnzipData::DmUnzipData(DmServices *s, Dm *d, JobMgr *j) : dm(d), services(s), jobMgr(j) {
    const DbSchemas &sc = GetSchemas();
    const DmvTypeInt *intType = DmvTypeInt::Get();

    changeLayout.AddRecord(*sc.change);
    changeLayout.PlaceField(DmvTypeText::Get(), "changeRoot");
    for (const char *n : {"reservedChange", "finalChange", "presentChange", "fileCount", "presentCount",
                          "fromIntegCount", "intoIntegCount", "descSlot"})
        changeLayout.PlaceField(intType, n);
    changeLayout.SetTrace("DmpImportedChange");
    changeLayout.CheckSize((int)sizeof(DmpImportedChange), "DmpImportedChange");

    revisionLayout.AddRecord(*sc.rev);
    for (const char *n : {"changeSlot", "archiveDecision", "sourceSlot", "alreadyPresent"})
        revisionLayout.PlaceField(intType, n);
    revisionLayout.PlaceField(DmvTypeFile::Get(), "targetLbrFile");
    revisionLayout.PlaceField(DmvTypeLbrRev::Get(), "targetLbrRev");
    revisionLayout.PlaceField(DmvTypeFileType::Get(), "targetLbrType");
    for (const char *n : {"presentChange", "streamSlot", "contextSlot", "localHeadSlot"})
        revisionLayout.PlaceField(intType, n);
    revisionLayout.SetTrace("DmpImportedRevision");
    revisionLayout.CheckSize((int)sizeof(DmpImportedRevision), "DmpImportedRevision");

    integLayout.AddRecord(*sc.integed);
    for (const char *n : {"changeSlot", "partnerSlot", "integDecision", "targetChange"})
        integLayout.PlaceField(intType, n);
    integLayout.SetTrace("DmpImportedIntegration");
    integLayout.CheckSize((int)sizeof(DmpImportedIntegration), "DmpImportedIntegration");

    fixLayout.AddRecord(*sc.fix);
    fixLayout.PlaceField(intType, "imported");
    fixLayout.PlaceField(intType, "changeSlot");
    fixLayout.SetTrace("DmpImportedFix");
    fixLayout.CheckSize((int)sizeof(DmpImportedFix), "DmpImportedFix");

    traitLotLayout.AddRecord(*sc.traits);
    traitLotLayout.PlaceField(intType, "newLot");
    traitLotLayout.PlaceField(intType, "refCount");
    traitLotLayout.SetTrace("DmpImportedTraitLot");
    traitLotLayout.CheckSize((int)sizeof(DmpImportedTraitLot), "DmpImportedTraitLot");

    streamLayout.AddRecord(*sc.stream);
    streamLayout.PlaceField(intType, "touched");
    streamLayout.SetTrace("UnzipStream");
    streamLayout.CheckSize((int)sizeof(UnzipStreamRow), "UnzipStream");

    conflictChanges = std::make_unique<DbArray>(*sc.change);
}

// The probes read through the lock sets, so they go first and the sets after them. This also
// releases what an analysis that returned early, for example on a failed Lock, left open.
DmUnzipData::~DmUnzipData() {
    archiveProbe.reset();
    if (archiveLocks) archiveLocks->UnlockAll();
    probes.reset();
    if (analysisLocks) analysisLocks->UnlockAll();
}

// Makes CheckCommitRefusals return at once, so Commit writes its rows without looking for existing
// ones under the same keys.
void DmUnzipData::SetOverwrite() {
    overwrite = true;
    DebugPrintf("WARNING: Unzip data overwrite enabled.\n");
}

// --- Accessors ----------------------------------------------------------------

DmpImportedRevision *DmUnzipData::Revision(int i) const {
    // This and the accessors below give null while their array has not been created. They cast
    // without a check, so each array must have been built with the layout that belongs to it.
    return revisions ? static_cast<DmpImportedRevision *>(revisions->Get(i)) : nullptr;
}
DmpImportedChange *DmUnzipData::Change(int i) const {
    return changes ? static_cast<DmpImportedChange *>(changes->Get(i)) : nullptr;
}
DmpImportedIntegration *DmUnzipData::Integration(int i) const {
    return integrations ? static_cast<DmpImportedIntegration *>(integrations->Get(i)) : nullptr;
}
DmpImportedFix *DmUnzipData::Fix(int i) const { return fixes ? static_cast<DmpImportedFix *>(fixes->Get(i)) : nullptr; }
const DmrRev *DmUnzipData::ContextRev(int i) const {
    return contextRevs ? static_cast<const DmrRev *>(contextRevs->Get(i)) : nullptr;
}
const DmrDesc *DmUnzipData::Desc(int i) const { return descs ? static_cast<const DmrDesc *>(descs->Get(i)) : nullptr; }
const DmrStream *DmUnzipData::Stream(int i) const {
    return streams ? &static_cast<const UnzipStreamRow *>(streams->Get(i))->st : nullptr;
}

// New means that not one revision of the change is here. A change of three files with one already
// present is not counted, just as AssignChangeNumbers gives it no new number.
int DmUnzipData::NewChangeCount() const {
    int n = 0;
    for (int i = 0; i < ChangeCount(); i++)
        if (!Change(i)->presentCount) n++;
    return n;
}

int DmUnzipData::NewRevisionCount() const {
    int n = 0;
    for (int i = 0; i < RevisionCount(); i++)
        if (!Revision(i)->alreadyPresent) n++;
    return n;
}

void DmUnzipData::GetStatistics(int64_t out[StatCount]) const {
    for (int i = 0; i < StatCount; i++) out[i] = stats[i];
    // The first five values are taken from the arrays at the time of the call and replace whatever
    // the counters hold at those positions; the rest were counted along the way.
    out[0] = RevisionCount();
    out[1] = ChangeCount();
    out[2] = IntegrationCount();
    out[3] = ContextCount();
    out[4] = localHeads ? localHeads->Count() : 0;
}

// --- Bundle reading ------------------------------------------------------------

void DmUnzipData::ReadManifest(UnzipFile &bundle, Error *e) {
    // manifestRead is set only after a full and valid read, so a second call costs nothing after a
    // success, and ParseZip may follow a caller that has read the manifest already.
    if (manifestRead || e->Test()) return;
    bundle.OpenEntry(StrRef("MANIFEST"), e);
    if (e->Test()) return;
    if (Dvcs() >= 3) DebugPrintf("Reading MANIFEST\n");
    std::string buf((size_t)ManifestLimit, '\0');
    int n = bundle.Read(buf.data(), ManifestLimit, e);
    if (n < 0 || e->Test()) {
        bundle.CloseEntry();
        return;
    }
    // A completely filled buffer cannot be told from a longer entry that was cut, so it is refused
    // as too large rather than parsed in part.
    if (n >= ManifestLimit) {
        DebugPrintf("MANIFEST > %d bytes?\n", ManifestLimit);
        BadFormat(e, "manifest size");
        bundle.CloseEntry();
        return;
    }
    buf.resize((size_t)n);
    const int caseMode = StrPtr::CaseFolding();
    const bool unicode = services->Config().unicode;
    size_t p = 0;
    while (p < buf.size() && !e->Test()) {
        size_t nl = buf.find('\n', p);
        // The last line may lack its newline; it then ends with the buffer, and p moves past the
        // end and stops the loop.
        if (nl == std::string::npos) nl = buf.size();
        std::string line = buf.substr(p, nl - p);
        p = nl + 1;
        if (Dvcs() >= 5) DebugPrintf("MANIFEST line: %s\n", line.c_str());
        auto has = [&](const char *w) { return line.find(w) != std::string::npos; };
        if (has("push-options")) {
            partnerCompressedBinary = has("sendCompressedBinary");
            partnerFullArchive = has("sendFullArchive");
            if (Dvcs() >= 2)
                DebugPrintf("Partner %s send compressed binary, %s send full archive\n",
                            partnerCompressedBinary ? "will" : "will not", partnerFullArchive ? "will" : "will not");
        }
        if (has("unicode-handling")) {
            // Both servers must agree on unicode. A line with neither word is let pass.
            if ((has("enabled") && !unicode) || (has("disabled") && unicode)) BadFormat(e, "unicode-handling");
        }
        if (has("case-handling")) {
            // "insensitive" contains "sensitive", so it has to be tested first; in the other order
            // every insensitive partner would be taken for a sensitive one.
            if (has("insensitive")) {
                if (caseMode != 1) BadFormat(e, "case-handling (C1)");
            } else if (has("hybrid")) {
                if (caseMode != 2) BadFormat(e, "case-handling (C2)");
            } else if (has("sensitive")) {
                if (caseMode == 1 || caseMode == 2) BadFormat(e, "case-handling (C0)");
            }
        }
        // The 8 characters of the marker are skipped and the rest is read as a change number:
        // "shelf = 1234" gives 1234. The parse has its own Error, so bad text is reported as a bad
        // bundle format. A negative result is refused too.
        size_t shelf = line.find("shelf = ");
        if (shelf != std::string::npos) {
            StrBuf text;
            text.Set(line.substr(shelf + 8).c_str());
            int change = -1;
            Error pe;
            DmvParseChange(change, text, &pe);
            if (pe.Test() || change < 0) {
                BadFormat(e, "shelf number");
            } else {
                shelfChange = change;
                if (Dvcs() >= 1) DebugPrintf("Processing shelf %s\n", text.Text());
            }
        }
    }
    bundle.CloseEntry();
    if (!e->Test()) manifestRead = true;
}

// Reads one entry record by record and puts each row into the array of its table. Changes,
// descriptions, revisions and integrations go to the arrays passed in; resolve, working, trait and
// fix rows go to the members. A row whose table is unknown, whose version is unknown, or whose
// array is null in this call ends the reading with an error, so the null arguments also say what
// an entry may not contain.
void DmUnzipData::ReadJournalEntry(UnzipFile &bundle, const char *entry, DbArray *chg, DbArray *dsc, DbArray *rev,
                                   DbArray *integ, Error *e) {
    if (e->Test()) return;
    const DbSchemas &sc = GetSchemas();
    ZipJournalReader j(&bundle, StrRef(entry), e);
    // Every row is held until the commit (sorted, analysed, then written),
    // so what a bundle may make this process hold is bounded here. The
    // tunable is in kilobytes, as the memory control reads it.
    const int64_t limit = (int64_t)Tunables::Get(TN_CMD_MEMORY_LIMIT) * 1024;
    // heldBytes is not reset here, so the entries of a bundle count together against the limit and
    // cannot each use it in full.
    j.Bound(&heldBytes, limit);
    bool past = false;
    while (!e->Test()) {
        j.BeginRead();
        int op = -1;
        if (!j.ReadOp(op, e)) {
            if (!e->Test() && Dvcs() >= 5) DebugPrintf("Normal EOF parsing journal data\n");
            break;
        }
        // These records still have to be read to their end, or the next BeginRead would start in
        // the middle of one.
        if (op > JNL_RV) {
            // Markers and notes carry no record.
            if (op == JNL_MX || op == JNL_EX) {
                DbJournalMarker m;
                j.ReadMarker(m, e);
            } else {
                DbJournalNote n;
                j.ReadNote(n, e);
            }
            if (!e->Test()) j.EndRead(e);
            continue;
        }
        int version = 0;
        StrBuf table;
        if (!j.ReadTable(version, table, e)) break;
        if (Dvcs() >= 7) DebugPrintf("Read journal rec for %s\n", table.Text());
        const int number = TableNumber(table);
        const DbSchema *chain = nullptr;
        DbArray *target = nullptr;
        bool known = true;
        switch (number) {
        case TBL_INTEGED: chain = sc.integed, target = integ; break;
        case TBL_REV:
        // Shelved revisions land in the same array as submitted ones. The test for revision 0
        // below looks only at db.rev, so a shelved row without a revision number stays.
        case TBL_REVSH: chain = sc.rev, target = rev; break;
        case TBL_CHANGE: chain = sc.change, target = chg; break;
        case TBL_DESC: chain = sc.desc, target = dsc; break;
        case TBL_RESOLVEX: chain = sc.resolve, target = resolveRecs.get(); break;
        case TBL_WORKINGX: chain = sc.working, target = workingRecs.get(); break;
        case TBL_TRAITS: chain = sc.traits, target = traits.get(); break;
        case TBL_FIXREV: chain = sc.fix, target = fixes.get(); break;
        default: known = false; DebugPrintf("Unexpected record type %d\n", number);
        }
        // A known table may still come in a version that the schema chain does not have, and such
        // a row cannot be converted.
        const DbSchema *v = chain ? DbSchema::FindVersion(chain, version) : nullptr;
        if (!known || !v || !target) {
            if (Dvcs() >= 1) DebugPrintf("Aborting journal parsing\n");
            BadFormat(e, known && v ? "Failed to allocate DB record" : "Unrecognized journal record");
            break;
        }
        // The row is counted before it is created, so the limit stops the read ahead of the
        // allocation that would pass it.
        heldBytes += target->Size();
        if (limit > 0 && heldBytes > limit) {
            past = true;
            break;
        }
        void *row = target->NewChecked(e);
        if (!row) break;
        // Older versions are converted to the current layout on read.
        if (!v->ReadJournal(j, row, e) || !j.EndRead(e)) break;
        // Revision 0 stands for no revision; contexts keep it (a file new
        // to the bundle).
        if (number == TBL_REV && target != contextRevs.get() && static_cast<DmrRev *>(row)->RErev < 1)
            target->RemoveLast();
    }
    if (past || j.Over()) {
        // The reader's own complaint (a cut row) would mislead.
        e->Clear();
        e->Set(MsgDmUnzip::RowsPastLimit) << entry << StrNum(limit);
        return;
    }
    if (Dvcs() >= 1)
        DebugPrintf("After parse, %d chg recs, %d desc recs, %d rev recs, %d ctx recs, %d integ recs\n",
                    chg ? chg->Count() : 0, dsc ? dsc->Count() : 0, rev ? rev->Count() : 0, ContextCount(),
                    integ ? integ->Count() : 0);
}

// Passing contextRevs as the revision array is also how ReadJournalEntry recognises contexts and
// lets them keep revision 0. The array must exist by now, as a null one would make it refuse the
// first row.
void DmUnzipData::ReadContext(UnzipFile &bundle, Error *e) {
    ReadJournalEntry(bundle, "contextdata.jnl", nullptr, nullptr, contextRevs.get(), nullptr, e);
}

// The manifest comes first because it tells whether this is a shelf, which decides the entry to
// read and whether contexts are expected. Sorting must precede the last two steps:
// LoadStreamsOfInterest drops only neighbouring repeats, and CheckRecords compares neighbours and
// searches by halves.
void DmUnzipData::ParseZip(UnzipFile &bundle, DmFileArgs &fileArgs, Error *e) {
    ReadManifest(bundle, e);
    if (e->Test()) return;
    const DbSchemas &sc = GetSchemas();
    DbKeepAlive *ka = fileArgs.Caller();
    contextRevs = std::make_unique<DbArray>(*sc.rev, ka);
    const char *entry = IsShelf() ? "shelfdata.jnl" : "changedata.jnl";
    if (!IsShelf()) ReadContext(bundle, e);
    if (e->Test()) return;
    changes = std::make_unique<DbArray>(changeLayout, ka);
    descs = std::make_unique<DbArray>(*sc.desc, ka);
    revisions = std::make_unique<DbArray>(revisionLayout, ka);
    workingRecs = std::make_unique<DbArray>(*sc.working, ka);
    resolveRecs = std::make_unique<DbArray>(*sc.resolve, ka);
    fixes = std::make_unique<DbArray>(fixLayout, ka);
    traits = std::make_unique<DbArray>(*sc.traits, ka);
    traitLots = std::make_unique<DbArray>(traitLotLayout, ka);
    // The integration array is passed as null, so an integration row in this entry is refused.
    // They have their own entry, read by ReadIntegrations.
    ReadJournalEntry(bundle, entry, changes.get(), descs.get(), revisions.get(), nullptr, e);
    ReadFixes(bundle, e);
    ReadTraits(bundle, e);
    if (e->Test()) return;
    SortImported();
    LoadStreamsOfInterest(e);
    CheckRecords(fileArgs, e);
}

void DmUnzipData::ReadFixes(UnzipFile &bundle, Error *e) {
    // The entry is optional: a bundle without it imports no fixes and is no error. Traits are
    // treated the same way below.
    if (e->Test() || !bundle.HasEntry(StrRef("fixdata.jnl"))) return;
    ReadJournalEntry(bundle, "fixdata.jnl", nullptr, nullptr, nullptr, nullptr, e);
}

void DmUnzipData::ReadTraits(UnzipFile &bundle, Error *e) {
    if (e->Test() || !bundle.HasEntry(StrRef("traitdata.jnl"))) return;
    ReadJournalEntry(bundle, "traitdata.jnl", nullptr, nullptr, nullptr, nullptr, e);
    if (e->Test()) return;
    DbRecord byLot;
    byLot.SetOrder(*traits, "TTtraitlot=a");
    traits->Sort(byLot);
    for (int i = 0; i < traits->Count(); i++) {
        const DmrTraits *t = static_cast<const DmrTraits *>(traits->Get(i));
        if (Dvcs() >= 5) DebugPrintf("Trait %s in lot %d\n", t->TTname.Text(), t->TTtraitlot);
        // A row of type 0 stands for its lot as a whole and makes the lot's entry; CommitTraits
        // later writes the number of revisions using the lot as that row's value. A lot without
        // such a row gets no entry and counts as missing.
        if (t->TTtype != 0) continue;
        DmpImportedTraitLot lot;
        lot.trait = *t;
        traitLots->New(&lot);
    }
    DbRecord lotOrder;
    lotOrder.SetOrder(*traitLots, "TTtraitlot=a");
    traitLots->Sort(lotOrder);
}

// Runs after ParseZip, because FindIntegChange searches the sorted changes. A bundle without the
// entry leaves an empty array, not a null one.
void DmUnzipData::ReadIntegrations(UnzipFile &bundle, DmFileArgs &fileArgs, Error *e) {
    if (e->Test()) return;
    integrations = std::make_unique<DbArray>(integLayout, fileArgs.Caller());
    if (!bundle.HasEntry(StrRef("integrationdata.jnl"))) return;
    ReadJournalEntry(bundle, "integrationdata.jnl", nullptr, nullptr, nullptr, integrations.get(), e);
    if (e->Test()) return;
    WideOrder order(*integrations, IntegOrder);
    integrations->Sort(order);
    // Uniq drops equal neighbours, so it needs the sort above and the same order. Both must be
    // done before slots are handed out, since FindPartnerInteg stores positions in this array and
    // searches it by that order.
    integrations->Uniq(&order);
    for (int i = 0; i < integrations->Count(); i++) {
        DmpImportedIntegration *in = Integration(i);
        FindIntegChange(*in);
        in->partnerSlot = -1;
        in->integDecision = ID_IMPORT;
        in->targetChange = -1;
    }
}

// --- Sorting, indexes and record checks --------------------------------------------

void DmUnzipData::SortImported() {
    // Much of the later code leans on these orders. Changes by number serve FindChangeSlot;
    // descriptions by key make the i-th one belong to the i-th change; revisions by file and
    // number put each file's revisions in one run, oldest first, which the alignment, the locks
    // and the head tables of the commit depend on.
    DbRecord byChange, byKey, byRev, byFile, byFix;
    byChange.SetOrder(*changes, "CHchange=a");
    changes->Sort(byChange);
    byKey.SetOrder(*descs, "DEkey=a");
    descs->Sort(byKey);
    byRev.SetOrder(*revisions, "REdfile=a,RErev=a");
    revisions->Sort(byRev);
    byFile.SetOrder(*contextRevs, "REdfile=a");
    contextRevs->Sort(byFile);
    byFix.SetOrder(*fixes, "FXchange=a,FXjob=a");
    fixes->Sort(byFix);
    BuildRevisionIndexes();
}

// Three lists of slots ordered by change, by digest and by archive file, for searches that the
// array's own order cannot serve. They hold positions, so they must be rebuilt whenever the
// revisions are sorted again. Equal keys keep slot order: changes 12, 10, 12 in slots 0 to 2 give
// (10,1), (12,0), (12,2).
void DmUnzipData::BuildRevisionIndexes() {
    changeIndex.clear();
    digestIndex.clear();
    lbrfileIndex.clear();
    for (int i = 0; i < RevisionCount(); i++) {
        changeIndex.emplace_back(Revision(i)->rev.REchange, i);
        digestIndex.push_back(i);
        lbrfileIndex.push_back(i);
    }
    std::stable_sort(changeIndex.begin(), changeIndex.end());
    // Every index names a row; the check keeps the compiler from reading a
    // row through a null one.
    std::stable_sort(digestIndex.begin(), digestIndex.end(), [&](int a, int b) {
        const DmpImportedRevision *ra = Revision(a), *rb = Revision(b);
        if (!ra || !rb) return ra < rb;
        return memcmp(ra->rev.REdigest, rb->rev.REdigest, 16) < 0;
    });
    std::stable_sort(lbrfileIndex.begin(), lbrfileIndex.end(), [&](int a, int b) {
        const DmpImportedRevision *ra = Revision(a), *rb = Revision(b);
        if (!ra || !rb) return ra < rb;
        return ra->rev.REafile.SCompare(rb->rev.REafile) < 0;
    });
}

void DmUnzipData::LoadStreamsOfInterest(Error *e) {
    streams = std::make_unique<DbArray>(streamLayout);
    StrBuf last, part;
    for (int i = 0; i < RevisionCount() && !e->Test(); i++) {
        part.Clear();
        if (!services->StreamFromPath(Revision(i)->rev.REdfile, part) || part.IsEmpty()) continue;
        // The revisions are sorted by file, so files of one stream are normally neighbours, and
        // remembering the last name saves reading the same stream for each of them.
        if (!last.Compare(part)) continue;
        last.Set(part);
        UnzipStreamRow row;
        // A stream that cannot be loaded is not listed, and CheckTaskStream then leaves its files
        // without a stream slot.
        if (!dm->GetStream(part, row.st, 0, e)) continue;
        if (Dvcs() >= 3) DebugPrintf("Revisions exist for stream %s\n", part.Text());
        streams->New(&row);
    }
    DbRecord byName;
    byName.SetOrder(*streams, "STstream=a");
    streams->Sort(byName);
    if (Dvcs() >= 2) DebugPrintf("There are %d streams of interest\n", streams->Count());
}

// The search gives the place where the file's row would stand, so the row found there has to be
// compared before it counts. A file without a context gets -1.
int DmUnzipData::FindContextSlot(const DmrRev &rev) const {
    if (!contextRevs || !contextRevs->Count()) return -1;
    DbRecord byFile;
    byFile.SetOrder(*contextRevs, "REdfile=a");
    DmrRev key;
    key.REdfile.Set(rev.REdfile);
    int at = contextRevs->Search(&key, byFile);
    if (at >= contextRevs->Count()) return -1;
    return ContextRev(at)->REdfile.SCompare(rev.REdfile) ? -1 : at;
}

// A search by halves for the first change not below the wanted one. With changes 10, 12, 15,
// looking for 12 ends at slot 1; looking for 13 ends at slot 2, whose 15 differs, and gives -1.
int DmUnzipData::FindChangeSlot(int change) const {
    int lo = 0, hi = ChangeCount();
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (Change(mid)->ch.CHchange < change) lo = mid + 1;
        else hi = mid;
    }
    return lo < ChangeCount() && Change(lo)->ch.CHchange == change ? lo : -1;
}

// Also stores the slot in the row, where IntegChange reads it at the commit; -1 means that the
// bundle does not contain the integration's change.
DmpImportedChange *DmUnzipData::FindIntegChange(DmpImportedIntegration &integ) {
    integ.changeSlot = FindChangeSlot(integ.in.INchange);
    return integ.changeSlot < 0 ? nullptr : Change(integ.changeSlot);
}

// Every name a record brings is checked before any later step uses it: a
// crafted bundle must not reach an archive outside the depots.
void DmUnzipData::CheckNames(DmpImportedRevision &r, Error *e) {
    DmvValidateName(r.rev.REdfile, VN_FILE_NAME, e);
    if (e->Test()) return;
    // An archive name may be left out; the archive revision is then checked against the depot
    // file's name. One that is given must be a full depot path, with two slashes and something
    // after them.
    if (!r.rev.REafile.IsEmpty()) {
        DmvValidateName(r.rev.REafile, VN_FILE_NAME, e);
        if (e->Test()) return;
        const StrPtr &a = r.rev.REafile;
        if (a.Length() < 3 || a.Text()[0] != '/' || a.Text()[1] != '/' || !DmPlainDepotPath(a)) {
            e->Set(MsgDmUnzip::BadName) << r.rev.REdfile << a;
            return;
        }
    }
    if (!DmPlainDepotPath(r.rev.REdfile)) e->Set(MsgDmUnzip::BadName) << r.rev.REdfile << r.rev.REdfile;
    if (e->Test() || r.rev.REarev.IsEmpty()) return;
    // One given here is kept as the archive's file name: an empty one is
    // made here.
    Lbr::RevisionOk(r.rev.REatype, r.rev.REafile.IsEmpty() ? r.rev.REdfile : r.rev.REafile, r.rev.REarev, e);
}

// A bundle may not make a file below another file, nor a file where a
// directory is: the depot's revisions and the bundle's own names count.
void DmUnzipData::CheckNameClashes(Error *e) {
    DbLockSet ls(dm->Env());
    DmNameClash names(ls.GetDb(TBL_REV, DbLockSet::READ));
    if (!ls.Lock(e)) return;
    const StrPtr *last = nullptr;
    for (int i = 0; i < RevisionCount(); i++) {
        const DmrRev &r = Revision(i)->rev;
        // A deleting revision creates no file and so cannot clash. The revisions are sorted by
        // file, so comparing with the last checked name is enough to ask about each name once.
        if (DmActionDeletes(r.REaction) || (last && !last->SCompare(r.REdfile))) continue;
        last = &r.REdfile;
        if (names.Refuse(r.REdfile, e)) return;
    }
}

// Checks the rows against each other and against this server, and links them by slot on the way.
// Revisions go first, because the changes then collect theirs through changeIndex; the name
// clashes, which need a table lock, wait until the plain checks have passed. After an error the
// slots may be only partly set, so nothing further may use them.
void DmUnzipData::CheckRecords(DmFileArgs &fileArgs, Error *e) {
    if (e->Test()) return;
    // Contexts: one per file.
    for (int i = 1; i < ContextCount(); i++) {
        // FindContextSlot returns a single row per file, so a second one would leave open which
        // was meant. The sort by file makes duplicates neighbours.
        if (!ContextRev(i)->REdfile.SCompare(ContextRev(i - 1)->REdfile)) {
            BadFormat(e, Details({StrRef("duplicate context for "), StrRef(ContextRev(i)->REdfile)}));
            return;
        }
    }
    for (int i = 0; i < ContextCount(); i++) {
        DmrRev *c = static_cast<DmrRev *>(contextRevs->Get(i));
        DmvValidateName(c->REdfile, VN_FILE_NAME, e);
        if (e->Test()) return;
    }
    for (int i = 0; i < workingRecs->Count(); i++) {
        DmrWorking *w = static_cast<DmrWorking *>(workingRecs->Get(i));
        DmvValidateName(w->WOdfile, VN_FILE_NAME, e);
        if (!e->Test()) DmvValidateName(w->WOcfile, VN_FILE_NAME, e);
        if (e->Test()) return;
    }
    ViewMap *protect = fileArgs.AccessMap();
    for (int i = 0; i < RevisionCount(); i++) {
        DmpImportedRevision *r = Revision(i);
        r->localHeadSlot = -1;
        r->changeSlot = -1;
        if (i) {
            const DmpImportedRevision *p = Revision(i - 1);
            // Neighbours of one file may share neither the revision number nor the change: #3 of
            // change 40 beside #3 of change 41 is refused, and so is #3 beside #4 when both belong
            // to change 40.
            if (!p->rev.REdfile.SCompare(r->rev.REdfile) &&
                (p->rev.RErev == r->rev.RErev || p->rev.REchange == r->rev.REchange)) {
                StrBuf a, b, c, d;
                BadFormat(e, Details({StrRef("revision error on "), StrRef(r->rev.REdfile), StrRef("#"),
                                      Num(r->rev.RErev, a), StrRef("-"), Num(r->rev.REchange, b), StrRef(" vs #"),
                                      Num(p->rev.RErev, c), StrRef("-"), Num(p->rev.REchange, d)}));
                return;
            }
        }
        CheckNames(*r, e);
        if (e->Test()) return;
        const DmrDepot *depot = services->FindDepot(r->rev.REdfile);
        if (!depot) {
            e->Set(MsgDmUnzip::UnknownDepot) << r->rev.REdfile;
            return;
        }
        if (depot->DPtype != DepotLocal && depot->DPtype != DepotStream) {
            e->Set(MsgDmUnzip::ReadOnlyDepot) << r->rev.REdfile;
            return;
        }
        r->contextSlot = FindContextSlot(r->rev);
        // Without an access map nothing is permitted: a null map refuses the file just as a failed
        // check does.
        if (!protect || !protect->Check(LHS, r->rev.REdfile)) {
            e->Set(MsgDmUnzip::Protected) << r->rev.REdfile;
            return;
        }
    }

    // Counts the revisions claimed by a change. Changes are distinct and a revision has one entry
    // in changeIndex, so a total below the revision count means that some revision names a change
    // the bundle does not contain.
    int total = 0;
    for (int i = 0; i < ChangeCount(); i++) {
        DmpImportedChange *c = Change(i);
        if (i && Change(i - 1)->ch.CHchange == c->ch.CHchange) {
            StrBuf n;
            BadFormat(e, Details({StrRef("duplicate change "), Num(c->ch.CHchange, n)}));
            return;
        }
        c->reservedChange = 0;
        // -1 marks a change that is not to be written; AssignChangeNumbers replaces it for the
        // changes that are. In reservedChange, 0 means that no number has been reserved.
        c->finalChange = -1;
        c->presentChange = c->fileCount = c->presentCount = c->fromIntegCount = c->intoIntegCount = 0;
        c->descSlot = i;
        c->changeRoot.Clear();
        int flag = 0;
        // Slots start at 0, so the pair with -1 sorts ahead of every entry of this change, and the
        // search lands on the first of them.
        auto it = std::lower_bound(changeIndex.begin(), changeIndex.end(), std::make_pair(c->ch.CHchange, -1));
        for (; it != changeIndex.end() && it->first == c->ch.CHchange; ++it) {
            DmpImportedRevision *r = Revision(it->second);
            r->alreadyPresent = 0;
            r->archiveDecision = 0;
            r->sourceSlot = -1;
            r->streamSlot = -1;
            r->changeSlot = i;
            c->changeRoot.CommonPath(flag, r->rev.REdfile);
            c->fileCount++;
            total++;
        }
        if (c->fileCount) {
            // flag is carried through the CommonPath calls for all files of the change and picks
            // the wildcard that ends the common root.
            c->changeRoot.Append(flag ? "..." : "*");
        } else if (bulkChanges) {
            // In a bulk import a change without files is allowed and keeps its own number; in any
            // other import it is an error.
            c->finalChange = c->presentChange = c->ch.CHchange;
        } else {
            StrBuf n;
            BadFormat(e, Details({StrRef("change "), Num(c->ch.CHchange, n), StrRef(" is empty")}));
            return;
        }
    }
    if (total != RevisionCount()) {
        StrBuf a, b;
        BadFormat(e, Details({StrRef("rev record counts: "), Num(total, a), StrRef(" vs "), Num(RevisionCount(), b)}));
    } else if (!ChangeCount()) {
        BadFormat(e, "missing change data");
    } else if (ChangeCount() != descs->Count()) {
        BadFormat(e, "missing description data");
    }
    if (e->Test()) return;
    // This locks db.rev in a set of its own, which is why it runs only for a bundle that has
    // passed everything above.
    CheckNameClashes(e);
    if (e->Test()) return;
    for (int i = 0; i < FixCount(); i++) {
        DmpImportedFix *f = Fix(i);
        f->imported = 0;
        // A fix for a change outside the bundle gets slot -1 and is no error here.
        f->changeSlot = FindChangeSlot(f->fix.FXchange);
    }
}

// Looks inside the bundle for a revision whose archive a lazy copy can share, first by digest and
// then by archive file and revision. The choice goes into sourceSlot, and SetTargetArchive copies
// that revision's final archive names at the commit. Both searches want the same storage kind, the
// low four bits of the archive type, since the lazy copy will take over the archive as it is
// stored.
DmpImportedRevision *DmUnzipData::FindSourceArchive(DmpImportedRevision &rev, int slot) {
    stats[15]++;
    if (Dvcs() >= 4)
        DebugPrintf("FindSourceArchive(%s%s %s %s) - slot %d\n", rev.rev.REdfile.Text(),
                    FmtRevSpec(rev.rev.RErev).Text(), rev.rev.REafile.Text(), rev.rev.REarev.Text(), slot);
    const int kind = rev.rev.REatype & 0xf;
    if (HasDigest(rev.rev)) {
        // The comparison ignores its second argument, so the -1 is only a placeholder; the wanted
        // digest comes from rev itself. The search by archive file below works the same way.
        auto it = std::lower_bound(digestIndex.begin(), digestIndex.end(), -1, [&](int a, int) {
            return memcmp(Revision(a)->rev.REdigest, rev.rev.REdigest, 16) < 0;
        });
        for (; it != digestIndex.end() && !memcmp(Revision(*it)->rev.REdigest, rev.rev.REdigest, 16); ++it) {
            DmpImportedRevision *c = Revision(*it);
            if (*it == slot || c->alreadyPresent || DmActionDeletes(c->rev.REaction)) continue;
            // A lazy candidate serves only if it was itself decided to bring a new archive, 8 and
            // 9 being new-lazy and new-RCS-lazy. Decisions are made in slot order: if slots 3 and
            // 7 are lazy copies of the same content and nothing else has it, slot 3 becomes
            // new-lazy and slot 7 then finds it as its source.
            if ((c->rev.REalazy & 1) && c->archiveDecision != 8 && c->archiveDecision != 9) continue;
            if ((c->rev.REatype & 0xf) != kind) continue;
            if (Dvcs() >= 6) DebugPrintf("Digests match, using entry %d\n", *it);
            rev.sourceSlot = *it;
            return c;
        }
    }
    auto it = std::lower_bound(lbrfileIndex.begin(), lbrfileIndex.end(), -1,
                               [&](int a, int) { return Revision(a)->rev.REafile.SCompare(rev.rev.REafile) < 0; });
    for (; it != lbrfileIndex.end() && !Revision(*it)->rev.REafile.SCompare(rev.rev.REafile); ++it) {
        DmpImportedRevision *c = Revision(*it);
        if (*it == slot || c->alreadyPresent || DmActionDeletes(c->rev.REaction) || c->rev.REarev.IsEmpty()) continue;
        if ((c->rev.REalazy & 1) || (c->rev.REatype & 0xf) != kind) continue;
        // Without a digest match, the same archive file and the same archive revision prove shared
        // content. The candidate must not be lazy, as it has to be the revision that owns the
        // archive.
        if (c->rev.REarev.Compare(rev.rev.REarev)) continue;
        if (Dvcs() >= 6) DebugPrintf("no digest match, but same file&rev: %d\n", *it);
        rev.sourceSlot = *it;
        return c;
    }
    return nullptr;
}

void DmUnzipData::CheckTaskStream(DmpImportedRevision &rev, Error *e) {
    if (services->DepotType(rev.rev.REdfile) != DepotStream) return;
    StrBuf part;
    if (!services->StreamFromPath(rev.rev.REdfile, part) || part.IsEmpty()) return;
    int at = -1;
    // Files arrive in sorted order, so the stream found last is tried before the search. A miss is
    // remembered as -1 and leads to a new search for the next file.
    if (streamCursor >= 0 && streamCursor < StreamCount() && !Stream(streamCursor)->STstream.SCompare(part)) {
        at = streamCursor;
    } else {
        DbRecord byName;
        byName.SetOrder(*streams, "STstream=a");
        UnzipStreamRow key;
        key.st.STstream.Set(part);
        int i = streams->Search(&key, byName);
        at = i < StreamCount() && !Stream(i)->STstream.SCompare(part) ? i : -1;
    }
    streamCursor = at;
    if (at < 0) return;
    const int type = Stream(at)->STtype;
    // Streams of types 4 and 5 take no imported revisions. For the others the slot is kept, so
    // that CommitRevisions can mark the stream as touched.
    if (type == 4 || type == 5) {
        e->Set(MsgDmUnzip::TaskStream) << rev.rev.REdfile << FmtRevSpec(rev.rev.RErev) << part;
        return;
    }
    rev.streamSlot = at;
}

void DmUnzipData::CheckShelveLimits(Error *e) {
    const int maxFiles = Tunables::Get(StrRef("dm.shelve.maxfiles"));
    const int64_t maxSize = Tunables::Get(StrRef("dm.shelve.maxsize"));
    // Zero means no limit, for either tunable. Only the first change is looked at.
    if (!maxFiles && !maxSize) return;
    if (!ChangeCount()) return;
    const int change = Change(0)->ch.CHchange;
    int count = 0;
    auto it = std::lower_bound(changeIndex.begin(), changeIndex.end(), std::make_pair(change, -1));
    for (; it != changeIndex.end() && it->first == change; ++it) {
        const DmpImportedRevision *r = Revision(it->second);
        // With a limit of 2 the third revision brings the count to 3 and is refused. A revision of
        // unknown size, -1, never exceeds the size limit below.
        if (maxFiles && ++count > maxFiles) {
            e->Set(MsgDmUnzip::ShelveFiles) << maxFiles;
            return;
        }
        if (maxSize && r->rev.REsize > maxSize) {
            e->Set(MsgDmUnzip::ShelveSize) << r->rev.REdfile << maxSize;
            return;
        }
    }
}

void DmUnzipData::CheckIdentities(Error *e) {
    for (int i = 0; i < ChangeCount() && !e->Test(); i++) {
        const DmpImportedChange *c = Change(i);
        // A change that is partly here is not written again, so its identity cannot collide; one
        // without an identity has nothing to compare.
        if (c->presentCount || c->ch.CHidentity.IsEmpty()) continue;
        DmrChange found;
        if (!dm->GetChangeIdentity(c->ch.CHidentity, found, 0, e) || e->Test()) continue;
        // The identity may already belong to the change of the same number. Held by another
        // number, it would make one identity name two changes.
        if (found.CHchange != c->ch.CHchange)
            e->Set(MsgDmUnzip::IdentityUsed)
                << FmtChangeTitle(c->ch.CHchange) << c->ch.CHidentity << FmtChangeTitleLower(found.CHchange);
    }
}

// --- Conflict analysis ------------------------------------------------------------

void DmUnzipData::OpenAnalysisProbes() {
    // Prepares the cursors for one analysis pass. Those of an earlier pass are dropped before
    // their lock set, and all tables are opened in the new set before AnalyzeConflicts locks it.
    // The two change tables have no cursor here but are locked with the rest.
    const DbSchemas &sc = GetSchemas();
    const DbLockSet::Mode P = DbLockSet::PEEK;
    probes.reset();
    if (analysisLocks) analysisLocks->UnlockAll();
    analysisLocks = std::make_unique<DbLockSet>(dm->Env());
    DbLockSet *l = analysisLocks.get();
    probes = std::make_unique<Probes>();
    probes->head.reset(new DbPipeProbe(*sc.rev, new DbPipeDb(l, TBL_REV, P, 0), "REdfile"));
    probes->rev.reset(new DbPipeProbe(*sc.rev, new DbPipeDb(l, TBL_REV, P, 0), "REdfile,RErev"));
    probes->integed.reset(new DbPipeProbe(*sc.integed, new DbPipeDb(l, TBL_INTEGED, P, 0), "INtfile"));
    l->GetDb(TBL_CHANGE, P);
    l->GetDb(TBL_CHANGEIDX, P);
}

// Works only between OpenAnalysisProbes and the end of AnalyzeConflicts, while the probes exist.
// The output row is emptied first, so nothing of an earlier result remains when the revision is
// not here.
bool DmUnzipData::LocalRev(const StrPtr &file, int rev, DmrRev &out, Error *e) {
    DmrRev key;
    key.REdfile.Set(file);
    key.RErev = rev;
    probes->rev->Probe(&key);
    out = DmrRev();
    return probes->rev->Fetch(&out, e) != 0;
}

// A search by halves over the file order, giving the lowest revision of the file in the bundle, or
// -1 when the bundle does not have the file.
int DmUnzipData::FirstRevisionOf(const StrPtr &file) const {
    int lo = 0, hi = RevisionCount();
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        if (Revision(mid)->rev.REdfile.SCompare(file) < 0) lo = mid + 1;
        else hi = mid;
    }
    return lo < RevisionCount() && !Revision(lo)->rev.REdfile.SCompare(file) ? lo : -1;
}

// Walks only the file's own run, which the sort keeps together.
int DmUnzipData::FindRevisionSlot(const StrPtr &file, int rev) const {
    int i = FirstRevisionOf(file);
    if (i < 0) return -1;
    for (; i < RevisionCount() && !Revision(i)->rev.REdfile.SCompare(file); i++)
        if (Revision(i)->rev.RErev == rev) return i;
    return -1;
}

void DmUnzipData::MoveTargetImported(const DmrRev &imported, StrBuf &target) {
    for (int i = 0; i < IntegrationCount(); i++) {
        const DmrInteged &in = Integration(i)->in;
        if (!MoveIntoMethod(in.INhow) || in.INtfile.SCompare(imported.REdfile)) continue;
        // The move's record ends at the last revision before the delete: for a file deleted by a
        // move at #5, the record sought ends at #4.
        if (in.INetrev != imported.RErev - 1) continue;
        target.Set(in.INffile);
        return;
    }
    if (Dvcs() >= 1) DebugPrintf("No imported move-to integration for %s\n", imported.REdfile.Text());
    // This word is not a depot path; SameRevision tests for it and then does not hold the unknown
    // target against the revision.
    target.Set("unknownImport");
}

void DmUnzipData::MoveTargetLocal(const DmrRev &local, StrBuf &target, Error *e) {
    DmrInteged key, in;
    key.INtfile.Set(local.REdfile);
    probes->integed->Probe(&key);
    while (probes->integed->Fetch(&in, e)) {
        // Locally the record is recognised by the change that made the revision. If there is none,
        // the word set below equals no depot path, and SameRevision sees two different moves.
        if (MoveIntoMethod(in.INhow) && in.INchange == local.REchange) {
            target.Set(in.INffile);
            return;
        }
        in = DmrInteged();
    }
    if (Dvcs() >= 1) DebugPrintf("No target move-to integration for %s\n", local.REdfile.Text());
    target.Set("unknownTarget");
}

// Decides whether an imported revision and a local one are the same. Two digests settle it alone.
// If one is missing, type, action, both times and the lazy flag must agree, and the sizes too
// where both are known; for a delete made by a move, the place it moved to must also agree.
bool DmUnzipData::SameRevision(const DmpImportedRevision &imported, const DmrRev &local, DbPipe *, Error *e) {
    stats[9]++;
    const DmrRev &r = imported.rev;
    if (HasDigest(r) && HasDigest(local)) return !memcmp(r.REdigest, local.REdigest, 16);
    if (r.REtype != local.REtype || r.REaction != local.REaction || r.REdate != local.REdate ||
        r.REmodtime != local.REmodtime || (r.REalazy & 1) != (local.REalazy & 1))
        return false;
    if (r.REsize != -1 && local.REsize != -1 && r.REsize != local.REsize) return false;
    if (r.REaction != ActMoveDelete) return true;
    StrBuf mine, theirs;
    MoveTargetImported(r, mine);
    if (!mine.Compare(StrRef("unknownImport"))) return true;
    MoveTargetLocal(local, theirs, e);
    if (Dvcs() >= 3)
        DebugPrintf("%s%s was moved to %s; %s%s was moved to %s\n", r.REdfile.Text(), FmtRevSpec(r.RErev).Text(),
                    mine.Text(), local.REdfile.Text(), FmtRevSpec(local.RErev).Text(), theirs.Text());
    return !mine.SCompare(theirs);
}

// Keeps one row per conflicting change, however many of its files conflict. The lookup uses its
// own Error, so a change that cannot be read is still recorded, by its number alone, and the
// caller's error is left untouched.
void DmUnzipData::RecordConflict(int change, Error *e) {
    for (int i = 0; i < conflictChanges->Count(); i++)
        if (static_cast<const DmrChange *>(conflictChanges->Get(i))->CHchange == change) return;
    DmrChange row;
    Error ce;
    if (!dm->GetChange(change, row, 1, &ce)) {
        row = DmrChange();
        row.CHchange = change;
    }
    (void)e;
    conflictChanges->New(&row);
    if (Dvcs() >= 2)
        DebugPrintf("Recorded conflict with change %d, we now have %d conflicts\n", change, conflictChanges->Count());
}

// Walks the imported revisions of one file beside the local ones. With the local head at #5 and
// #4, #5, #6 imported, the first two are compared and marked present if equal, while #6 lies past
// the head and stays new. If #5 differs, the walk stops there and the local revisions from #5 up
// to the head are reported as conflicts.
void DmUnzipData::AlignRevisions(int firstImported, const DmrRev &localHead, DmErrorReporter *reporter, Error *e) {
    stats[10]++;
    const StrPtr &file = localHead.REdfile;
    int first = FirstRevisionOf(file);
    (void)firstImported;
    if (Dvcs() >= 4)
        DebugPrintf("Align revisions for %s. Local headRev is %s%s\n", file.Text(), localHead.REdfile.Text(),
                    FmtRevSpec(localHead.RErev).Text());
    if (first < 0) {
        StrBuf a, b;
        BadFormat(e, Details({StrRef("context failure for "), StrRef(file), StrRef(" ("), Num(firstImported, a),
                              StrRef(","), Num(RevisionCount(), b), StrRef(")")}));
        return;
    }
    int conflictRev = 0, firstMissing = 0;
    bool reachedHead = false;
    for (int i = first; i < RevisionCount() && !Revision(i)->rev.REdfile.SCompare(file) && !e->Test(); i++) {
        DmpImportedRevision *r = Revision(i);
        if (Dvcs() >= 6)
            DebugPrintf("Analyzing %s%s (slot %d) for change %d\n", r->rev.REdfile.Text(),
                        FmtRevSpec(r->rev.RErev).Text(), i, r->rev.REchange);
        DmrRev local;
        bool compare = false;
        if (r->rev.RErev == localHead.RErev) {
            local = localHead;
            compare = true;
            reachedHead = true;
        } else if (r->rev.RErev < localHead.RErev) {
            compare = LocalRev(file, r->rev.RErev, local, e);
            // Notes an imported number below the local head that does not exist here. It is not a
            // conflict yet, since the bundle may still reach the head and agree with it.
            if (!compare && !firstMissing) firstMissing = r->rev.RErev;
        }
        if (!compare || e->Test()) continue;
        if (SameRevision(*r, local, probes->integed.get(), e)) {
            r->alreadyPresent = 1;
            r->presentChange = local.REchange;
            // The local archive names are kept: AnalyzeArchives uses them to verify that the
            // archive of a present revision really is here.
            r->targetLbrFile.Set(local.REafile);
            r->targetLbrRev.Set(local.REarev);
            r->targetLbrType = local.REatype;
            if (r->changeSlot >= 0) {
                DmpImportedChange *c = Change(r->changeSlot);
                c->presentChange = local.REchange;
                // One present revision is enough to keep the whole change from being written as a
                // new one.
                c->presentCount++;
            }
            if (Dvcs() >= 3)
                DebugPrintf("We'll ignore %s%s; it's already present\n", r->rev.REdfile.Text(),
                            FmtRevSpec(r->rev.RErev).Text());
        } else {
            conflictRev = r->rev.RErev;
            break;
        }
    }
    if (e->Test()) return;
    // A gap counts only when the bundle never reaches the local head. With the head at #5 and only
    // #3 imported, and #3 absent here, #3 becomes the start of the conflict. Had #5 been imported
    // and found equal, the gap would be accepted.
    if (!conflictRev && !reachedHead && firstMissing) conflictRev = firstMissing;
    if (!conflictRev) return;
    for (int n = conflictRev; n <= localHead.RErev && !e->Test(); n++) {
        DmrRev local;
        if (!LocalRev(file, n, local, e)) continue;
        if (Dvcs() >= 3)
            DebugPrintf("Local revision %s%s is in conflict\n", file.Text(), FmtRevSpec(local.RErev).Text());
        RecordConflict(local.REchange, e);
        e->Set(MsgDmUnzip::Conflict) << FmtChangeTitleLower(local.REchange) << file << FmtRevSpec(local.RErev)
                                     << DmvFmtAction(local.REaction, 99);
        // Without a reporter the first conflict stays in e and ends the analysis. With one, the
        // conflict is handed over; conflictChanges holds the change in both cases.
        if (!reporter) return;
        reporter->Report(e);
    }
}

// The counts are raised by increments and the local heads are appended, so a second pass without
// this would count everything twice.
void DmUnzipData::ResetAnalysis() {
    for (int i = 0; i < RevisionCount(); i++) {
        Revision(i)->alreadyPresent = 0;
        Revision(i)->presentChange = -1;
    }
    for (int i = 0; i < ChangeCount(); i++) {
        DmpImportedChange *c = Change(i);
        c->presentCount = c->fromIntegCount = c->intoIntegCount = 0;
    }
    if (localHeads) localHeads->Clear();
    conflictChanges->Clear();
}

void DmUnzipData::AnalyzeConflicts(DmErrorReporter *reporter, ProgressReport *revProgress,
                                   ProgressReport *integProgress, Error *e) {
    if (e->Test() || !revisions) return;
    // A shelf has no revision history to align, so only its identities and the shelving limits are
    // checked.
    if (IsShelf()) {
        CheckIdentities(e);
        if (!e->Test()) CheckShelveLimits(e);
        return;
    }
    OpenAnalysisProbes();
    if (!analysisLocks->Lock(e)) return;
    if (!localHeads) localHeads = std::make_unique<DbArray>(*GetSchemas().rev);
    if (++analysisPasses > 1) ResetAnalysis();
    if (revProgress) revProgress->Total(RevisionCount());

    int headSlot = -1;
    for (int i = 0; i < RevisionCount() && !e->Test(); i++) {
        if (revProgress) revProgress->Increment();
        DmpImportedRevision *r = Revision(i);
        // The head is looked up and the file aligned only at the first revision of a file; the
        // later ones share its head slot.
        if (i && !Revision(i - 1)->rev.REdfile.SCompare(r->rev.REdfile)) {
            r->localHeadSlot = headSlot;
            continue;
        }
        headSlot = -1;
        const DmrRev *context = r->contextSlot >= 0 ? ContextRev(r->contextSlot) : nullptr;
        if (Dvcs() >= 6)
            DebugPrintf("For %s%s, the context (%d) is %s%s\n", r->rev.REdfile.Text(), FmtRevSpec(r->rev.RErev).Text(),
                        r->contextSlot, context ? context->REdfile.Text() : "(NONE)",
                        context ? FmtRevSpec(context->RErev).Text() : "(NONE)");
        DmrRev key, head;
        key.REdfile.Set(r->rev.REdfile);
        probes->head->Probe(&key);
        // No revision of this file is here, so there is nothing to compare; its revisions keep -1
        // as their head slot.
        if (!probes->head->Fetch(&head, e)) continue;
        headSlot = localHeads->Count();
        r->localHeadSlot = headSlot;
        localHeads->New(&head);
        // The context is the revision both servers must have in common before the bundle's own can
        // follow. It has to exist here and be the same; revision 0 stands for a file without such
        // history.
        if (context && context->RErev > 0) {
            DmrRev local;
            bool found = LocalRev(context->REdfile, context->RErev, local, e);
            if (e->Test()) break;
            // Wrapped as an imported revision, so that the context is judged by the same rules as
            // the bundle's rows.
            DmpImportedRevision asImported;
            asImported.rev = *context;
            if (!found || !SameRevision(asImported, local, probes->integed.get(), e)) {
                if (!found && Dvcs() >= 2)
                    DebugPrintf("Shared context %s%s does not exist here.\n", context->REdfile.Text(),
                                FmtRevSpec(context->RErev).Text());
                const DmrRev &other = found ? local : *context;
                // Copied before the digest of the other row is formatted for the same message.
                StrBuf mine(DigestText(*context));
                if (Dvcs() >= 2)
                    DebugPrintf("No shared context at %s%s (%s/%s) %s\n", context->REdfile.Text(),
                                FmtRevSpec(context->RErev).Text(), mine.Text(), DigestText(other).Text(),
                                found ? "" : "-- context rev missing!");
                e->Set(MsgDmUnzip::NoContext) << context->REdfile << FmtRevSpec(context->RErev) << mine << other.REdfile
                                              << FmtRevSpec(other.RErev) << DigestText(other);
                if (reporter) reporter->Report(e);
                e->Set(MsgDmUnzip::NotCommon) << context->REdfile << FmtRevSpec(context->RErev);
                break;
            }
        }
        AlignRevisions(i, head, reporter, e);
    }
    for (int i = 0; i < RevisionCount() && !e->Test(); i++)
        if (!Revision(i)->alreadyPresent) CheckTaskStream(*Revision(i), e);
    if (!e->Test()) CheckIdentities(e);
    if (revProgress) revProgress->Increment(0, e->Test() ? ProgressReport::REPORT_FAILED : ProgressReport::REPORT_DONE);
    // Has to come after the alignment, since it reads which revisions are present and in which
    // change, and before the probes are dropped, since it looks up local revisions.
    if (!e->Test()) DecideIntegrations(integProgress, e);
    probes.reset();
    analysisLocks->UnlockAll();
}

// --- Archive decisions -----------------------------------------------------------

const char *DmUnzipData::ArchiveDecisionName(int d) {
    // Indexed by the decision's value, so a new decision needs its name at the same position, and
    // the bound below must follow the highest one.
    static const char *const names[] = {"unknown",   "none",           "new",        "new-RCS",  "source",
                                        "target",    "error",          "already",    "new-lazy", "new-RCS-lazy",
                                        "arch-only", "arch-only-lazy", "audit-only", "limited"};
    return d >= 0 && d <= AD_LIMITED ? names[d] : "unknown";
}

// Gives the N of an archive revision "1.N": "1.1234" gives 1234. Another form gives -1 without an
// error, while "1." followed by something that is no number sets e.
int DmUnzipData::ParseLbrRev(const StrPtr &lbrRev, Error *e) {
    const char *p = lbrRev.Text();
    if (lbrRev.Length() < 2 || p[0] != '1' || p[1] != '.') return -1;
    StrRef rest(p + 2, lbrRev.Length() - 2);
    int n = 0;
    DmvParseChange(n, rest, e);
    return e->Test() ? -1 : n;
}

// Each text chosen here must take exactly two strings, the file and its revision, because they
// share the one snprintf at the end. The new archives also name their target and so format
// themselves. Very long names are cut at the buffer's size.
void DmUnzipData::ArchiveSummary(const DmpImportedRevision &r, StrBuf &out) const {
    const char *file = r.rev.REdfile.Text();
    StrBuf rev(FmtRevSpec(r.rev.RErev));
    char buf[4096];
    const char *text = nullptr;
    switch (r.archiveDecision) {
    case AD_NONE: text = "File %s%s: deleted, has no archive"; break;
    case AD_NEW_RCS: text = "File %s%s: copy entire RCS file"; break;
    case AD_SOURCE: text = "File %s%s: source rev also imported"; break;
    case AD_TARGET: text = "File %s%s: remap to existing archive"; break;
    case AD_ERROR: text = "File %s%s: conflict, cannot import"; break;
    case AD_ALREADY: text = "File %s%s: already present, ignored"; break;
    case AD_NEW_RCS_LAZY: text = "File %s%s: lazy copy entire RCS file"; break;
    case AD_ARCH_ONLY: text = "File %s%s: present, fetching archive"; break;
    case AD_ARCH_ONLY_LAZY: text = "Lazy copy %s%s: present, fetching archive"; break;
    case AD_AUDIT_ONLY: text = "File %s%s: archive already present"; break;
    case AD_NEW:
    case AD_NEW_LAZY:
        snprintf(buf, sizeof buf,
                 r.archiveDecision == AD_NEW ? "File %s%s: import new archive as %s %s %s"
                                             : "File %s%s: lazy copy with new archive as %s %s %s",
                 file, rev.Text(), r.targetLbrFile.Text(), r.targetLbrRev.Text(),
                 DmvFileType::Fmt(r.targetLbrType).Text());
        out.Set(buf);
        return;
    default:
        snprintf(buf, sizeof buf, "File %s%s: unknown (%d)!!", file, rev.Text(), r.archiveDecision);
        out.Set(buf);
        return;
    }
    snprintf(buf, sizeof buf, text, file, rev.Text());
    out.Set(buf);
}

// The whole RCS file of the partner may be copied: RCS storage, no
// compression here, copies allowed and offered, no ",v" of that name here,
// and no limited-revision or temporary storage.
bool DmUnzipData::RcsCopyAllowed(const DmrRev &r, int autocompress, Error *e) {
    // The low four bits of the archive type give the storage, and 0 is RCS.
    const int storage = r.REatype & 0xf;
    if (storage != 0 || autocompress || !copyRcs || !partnerFullArchive) return false;
    if (archiveChecker && archiveChecker->RcsFileExists(r, e)) return false;
    if (!archiveChecker) return false;
    if ((r.REtype & 0x80) || (r.REatype & 0x80)) return false;
    return storage != 4 && storage != 6;
}

// Looks through the local revisions of one file for the wanted digest and returns that revision's
// row, whose archive may itself lie under another name. It needs archiveProbe, which is open only
// during the first part of AnalyzeArchives.
int DmUnzipData::FindTargetArchiveByNameAndDigest(const StrPtr &name, const unsigned char digest[16], DmrRev &row,
                                                  Error *e) {
    stats[17]++;
    const int level = Dvcs();
    StrBuf hex(DmvFmtDigest(digest));
    if (level > 5) DebugPrintf("FindTargetArchiveByNameAndDigest(%s,%s)\n", name.Text(), hex.Text());
    DmrRev key;
    key.REdfile.Set(name);
    archiveProbe->Probe(&key);
    // Newest first: the newest revision with that content wins.
    DmrRev r;
    bool first = true;
    while (!e->Test() && archiveProbe->Fetch(&r, e)) {
        if (first && level > 5) DebugPrintf("Head revision of %s is %s\n", name.Text(), FmtRevSpec(r.RErev).Text());
        first = false;
        if (level > 5)
            DebugPrintf("Compare %s%s: %s vs %s\n", r.REdfile.Text(), FmtRevSpec(r.RErev).Text(), hex.Text(),
                        DmvFmtDigest(r.REdigest).Text());
        if (!memcmp(r.REdigest, digest, 16)) {
            row = r;
            return 1;
        }
        r = DmrRev();
    }
    return 0;
}

// Finds an archive already here for a lazy copy. It tries the file the archive is named after,
// then the sources of integrations that this revision received in the same change. Without a
// digest nothing can be proved, so the answer is no.
int DmUnzipData::FindTargetArchive(const DmpImportedRevision &rev, DmrRev &row, Error *e) {
    if (!HasDigest(rev.rev)) return 0;
    stats[16]++;
    if (Dvcs() > 5)
        DebugPrintf("FindTargetArchive(%s,%s,%s,%s)\n", rev.rev.REdfile.Text(), rev.rev.REafile.Text(),
                    rev.rev.REarev.Text(), DigestText(rev.rev).Text());
    if (FindTargetArchiveByNameAndDigest(rev.rev.REafile, rev.rev.REdigest, row, e)) return 1;
    for (int i = 0; i < IntegrationCount() && !e->Test(); i++) {
        const DmrInteged &in = Integration(i)->in;
        if (in.INtfile.SCompare(rev.rev.REdfile)) continue;
        if (in.INchange != rev.rev.REchange || DmHow::IsInto(in.INhow)) continue;
        // The range excludes its start and includes its end: from 3 to 4 it covers #4 alone.
        if (!(in.INstrev < rev.rev.RErev && rev.rev.RErev <= in.INetrev)) continue;
        if (FindTargetArchiveByNameAndDigest(in.INffile, rev.rev.REdigest, row, e)) return 1;
    }
    return 0;
}

// Redirects an arriving archive to the name, revision and type that AnalyzeArchives chose for its
// slot, and returns whether it is a whole RCS file. A slot whose decision asked for no transfer,
// such as one sharing an existing archive, is an error.
int DmUnzipData::ApplyRemap(int slot, DmrRev &arriving, const StrPtr &lbrFile, const StrPtr &lbrRev, Error *e) {
    // The slot comes from the partner: outside the revisions it is no
    // decision at all.
    const DmpImportedRevision *r = Revision(slot);
    const int d = r ? r->archiveDecision : AD_UNKNOWN;
    switch (d) {
    case AD_NEW:
    case AD_NEW_RCS:
    case AD_NEW_LAZY:
    case AD_NEW_RCS_LAZY:
    case AD_ARCH_ONLY:
    case AD_ARCH_ONLY_LAZY: {
        const int level = Dvcs();
        if (level > 3) {
            DebugPrintf("Applying remap decision %s to %s%s\n", ArchiveDecisionName(d), r->rev.REdfile.Text(),
                        FmtRevSpec(r->rev.RErev).Text());
            DebugPrintf("After remap, %s %s (%s) will be %s %s (%s)\n", lbrFile.Text(), lbrRev.Text(),
                        DmvFileType::Fmt(arriving.REatype).Text(), r->targetLbrFile.Text(), r->targetLbrRev.Text(),
                        DmvFileType::Fmt(r->targetLbrType).Text());
        }
        arriving.REafile.Set(r->targetLbrFile);
        arriving.REarev.Set(r->targetLbrRev);
        // Compressed content sent as its stored bytes is kept as it came.
        if (arriving.REatype == r->targetLbrType && (r->targetLbrType & 0xf) == 3 && partnerCompressedBinary)
            arriving.REatype = (r->targetLbrType & ~0xf) | 7;
        else arriving.REatype = r->targetLbrType;
        return d == AD_NEW_RCS || d == AD_NEW_RCS_LAZY;
    }
    default:
        DebugPrintf("Archive remap fail! idx=%d, lbr is %s %s ad=%s\n", slot, lbrFile.Text(), lbrRev.Text(),
                    ArchiveDecisionName(d));
        e->Set(MsgDmUnzip::UnexpectedArchive) << slot << lbrFile << lbrRev << ArchiveDecisionName(d);
        return 0;
    }
}

// Finds out what was written by running each revision through ApplyRemap again, which gives the
// names the archives were stored under. An error there means that no archive was expected for the
// slot, so it is skipped and goes no further than the local Error.
void DmUnzipData::CleanFailedArchives(DmArchiveCleaner &cleaner) {
    const int level = Dvcs();
    if (level > 0) DebugPrintf("Clean failed archives\n");
    for (int i = 0; i < RevisionCount(); i++) {
        const DmpImportedRevision &r = *Revision(i);
        DmrRev copy = r.rev;
        Error re;
        ApplyRemap(i, copy, r.rev.REafile, r.rev.REarev, &re);
        if (re.Test()) continue;
        // The cleaner is given the archive's own file name as the depot file as well.
        copy.REdfile.Set(copy.REafile);
        switch (r.archiveDecision) {
        case AD_NEW_RCS:
        case AD_NEW_RCS_LAZY:
            if (level > 1) DebugPrintf("Clean RCS archive for %s\n", copy.REdfile.Text());
            cleaner.CleanRcsFile(copy);
            break;
        case AD_NEW:
        case AD_ARCH_ONLY:
            if (level > 1) DebugPrintf("Clean archive for %s\n", copy.REdfile.Text());
            cleaner.CleanArchive(copy);
            break;
        case AD_NEW_LAZY:
            if (!(r.rev.REalazy & 1)) break;
            if (level > 1) DebugPrintf("Clean lazy archive for %s\n", copy.REdfile.Text());
            cleaner.CleanArchive(copy);
            break;
        default: break;
        }
    }
}

// A revision of its own content (no lazy copy) must not name the archive
// of another depot file, of this server or of the bundle: its content
// would become a revision of that file's archive.
bool DmUnzipData::ArchiveOfAnother(const DmrRev &row, Error *e) {
    // An archive under the revision's own name is the normal case and needs no lookup. A name that
    // belongs to no file, here or in the bundle, is accepted too.
    if (row.REafile.IsEmpty() || !row.REafile.SCompare(row.REdfile)) return false;
    DmrRev key;
    key.REdfile.Set(row.REafile);
    DmrRev found;
    archiveProbe->Probe(&key);
    bool owned = archiveProbe->Fetch(&found, e) != 0;
    // A failed read counts as owned, so that the caller stops; its loop ends on e.
    if (e->Test()) return true;
    // The bundle's revisions are in depot-file order.
    int lo = 0, hi = RevisionCount();
    while (!owned && lo < hi) {
        const int mid = (lo + hi) / 2;
        const int c = Revision(mid)->rev.REdfile.SCompare(row.REafile);
        if (!c) owned = true;
        else if (c < 0) lo = mid + 1;
        else hi = mid;
    }
    if (owned) e->Set(MsgDmUnzip::ArchiveOfAnother) << row.REdfile << row.REafile;
    return owned;
}

// Gives each revision its archive decision and then, under the counters' lock, the numbers for the
// new archives. AnalyzeConflicts must have run, as present revisions take another path here. A
// preview makes the same decisions for new revisions, but does not verify present archives and
// draws no numbers for new ones.
void DmUnzipData::AnalyzeArchives(bool preview, Error *e) {
    if (e->Test() || !revisions) return;
    archiveProbe.reset();
    if (archiveLocks) archiveLocks->UnlockAll();
    archiveLocks = std::make_unique<DbLockSet>(dm->Env());
    archiveProbe.reset(
        new DbPipeProbe(*GetSchemas().rev, new DbPipeDb(archiveLocks.get(), TBL_REV, DbLockSet::PEEK, 0), "REdfile"));
    if (!archiveLocks->Lock(e)) return;
    const int level = Dvcs();
    if (level > 2) DebugPrintf("DmUnzipData::AnalyzeArchives\n");
    const int autocompress = Tunables::Get(StrRef("lbr.autocompress"));
    int highestRcs = 0;
    // The type a new archive is stored as: when automatic compression is on and the file's type
    // asks for no storage of its own, the low four bits become 3 and the other bits stay.
    auto compressType = [&](const DmrRev &r) {
        int t = r.REatype;
        if (!(r.REtype & 0xf) && autocompress) t = (t & ~0xf) | 3;
        return t;
    };
    // Tracks the highest N among the "1.N" of the RCS files to be copied: "1.250" after "1.90"
    // raises it to 250. An archive revision of another form gives -1 and changes nothing.
    auto raiseRcs = [&](const DmrRev &r) {
        int n = ParseLbrRev(r.REarev, e);
        if (n > highestRcs) highestRcs = n;
    };
    for (int i = 0; i < RevisionCount() && !e->Test(); i++) {
        DmpImportedRevision &r = *Revision(i);
        const DmrRev &row = r.rev;
        const bool lazy = (row.REalazy & 1) != 0;
        const bool deleted = DmActionDeletes(row.REaction);
        if (r.alreadyPresent) {
            if (preview || deleted) {
                r.archiveDecision = AD_ALREADY;
                continue;
            }
            // Verified under the local archive's names, which AlignRevisions stored, because the
            // partner's names need not exist here.
            DmrRev copy = row;
            copy.REafile.Set(r.targetLbrFile);
            copy.REarev.Set(r.targetLbrRev);
            copy.REatype = r.targetLbrType;
            bool here = archiveChecker && archiveChecker->VerifyPresent(copy, e);
            // Without a checker the archive counts as absent. The revision's row is then left
            // alone and only its archive is fetched.
            r.archiveDecision = here ? AD_ALREADY : lazy ? AD_ARCH_ONLY_LAZY : AD_ARCH_ONLY;
            continue;
        }
        if (deleted) {
            r.archiveDecision = AD_NONE;
            continue;
        }
        if (!lazy) {
            // Must precede the choices below, since all three keep the archive file name that the
            // partner sent.
            if (ArchiveOfAnother(row, e)) break;
            if (RcsCopyAllowed(row, autocompress, e)) {
                r.archiveDecision = AD_NEW_RCS;
                raiseRcs(row);
                r.targetLbrFile.Set(row.REafile);
                r.targetLbrRev.Set(row.REarev);
                r.targetLbrType = row.REatype;
            } else if (!(row.REatype & 0xf) && HasDigest(row) && archiveChecker &&
                       archiveChecker->ContentMatches(row, e)) {
                // The archive is here under the same name and revision with the right content, so
                // nothing is transferred and the partner is only asked to audit it.
                r.archiveDecision = AD_AUDIT_ONLY;
                r.targetLbrFile.Set(row.REafile);
                r.targetLbrRev.Set(row.REarev);
                r.targetLbrType = row.REatype;
            } else {
                r.archiveDecision = AD_NEW;
                r.targetLbrFile.Set(row.REafile);
                if (retainLbrRevisions) r.targetLbrRev.Set(row.REarev);
                else r.targetLbrRev.Clear();
                r.targetLbrType = compressType(row);
            }
            stats[12]++;
            continue;
        }
        if (level > 3) DebugPrintf("File %s%s is a lazy copy\n", row.REdfile.Text(), FmtRevSpec(row.RErev).Text());
        DmrRev found;
        // A lazy copy tries the cheapest way first: share an archive that comes with the bundle,
        // share one that is already here, copy the whole RCS file, and only then bring an archive
        // of its own.
        if (DmpImportedRevision *src = FindSourceArchive(r, i)) {
            r.archiveDecision = AD_SOURCE;
            if (level > 3)
                DebugPrintf("File %s%s is a copy of %s%s\n", row.REdfile.Text(), FmtRevSpec(row.RErev).Text(),
                            src->rev.REdfile.Text(), FmtRevSpec(src->rev.RErev).Text());
        } else if (FindTargetArchive(r, found, e)) {
            r.archiveDecision = AD_TARGET;
            // Checked at once because the shared row is at hand. Copies that share with a revision
            // of the bundle are checked by CheckLazyCopySizes.
            SizeOfShared(r.rev, found, e);
            r.targetLbrFile.Set(found.REafile);
            r.targetLbrRev.Set(found.REarev);
            r.targetLbrType = found.REatype;
            if (level > 3)
                DebugPrintf("%s%s (%s) will use archive %s %s (%s)\n", row.REdfile.Text(), FmtRevSpec(row.RErev).Text(),
                            DmvFileType::Fmt(row.REtype).Text(), found.REafile.Text(), found.REarev.Text(),
                            DmvFileType::Fmt(found.REatype).Text());
        } else if (e->Test()) {
            // The search also answers no after a failed read, so e has to be tested before that
            // answer may lead to a transfer.
            break;
        } else if (!row.REarev.IsEmpty() && RcsCopyAllowed(row, autocompress, e)) {
            r.archiveDecision = AD_NEW_RCS_LAZY;
            raiseRcs(row);
            r.targetLbrFile.Set(row.REafile);
            r.targetLbrRev.Set(row.REarev);
            r.targetLbrType = row.REatype;
        } else {
            r.archiveDecision = AD_NEW_LAZY;
            // Stored under the copy's own depot file and not under the archive name it came with,
            // so that its content cannot land in the archive of the file it was copied from.
            r.targetLbrFile.Set(row.REdfile);
            r.targetLbrRev.Clear();
            r.targetLbrType = compressType(row);
        }
        stats[13]++;
    }
    archiveProbe.reset();
    // The revision table is released before the counters are locked, so the two locks are never
    // held together here.
    archiveLocks->UnlockAll();
    if (e->Test()) return;

    // Numbering, under the counters' lock.
    DbLockSet counters(dm->Env());
    counters.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    if (!counters.Lock(e)) return;
    StrRef changeName("change");
    if (!preview && !retainLbrRevisions) {
        // Copied RCS files keep the partner's "1.N": this server's later
        // change numbers must not reuse them.
        if (highestRcs > dm->GetCounterInt(changeName, 0, e))
            while (!e->Test() && services->NextChange(0, e) < highestRcs) {}
        // Numbers are reserved in change order, for every change from the
        // first to the last one that writes a new archive, so that the
        // commit can keep them as one unbroken block.
        int firstNeed = -1, lastNeed = -1;
        for (int i = 0; i < RevisionCount(); i++) {
            const DmpImportedRevision &r = *Revision(i);
            // Only archives written under a new name "1.N" need a number; a revision without a
            // change has none to take it from.
            if ((r.archiveDecision != AD_NEW && r.archiveDecision != AD_NEW_LAZY) || r.changeSlot < 0) continue;
            firstNeed = firstNeed < 0 ? r.changeSlot : std::min(firstNeed, r.changeSlot);
            lastNeed = std::max(lastNeed, r.changeSlot);
        }
        for (int i = std::max(firstNeed, 0); i <= lastNeed && !e->Test(); i++) {
            DmpImportedChange *c = Change(i);
            // Changes in between are numbered even if they write no archive: with new archives in
            // change slots 1 and 3, slots 1, 2 and 3 all get a number, so the block has no hole.
            if (!c->presentCount && !c->reservedChange) c->reservedChange = services->NextChange(0, e);
        }
        for (int i = 0; i < RevisionCount() && !e->Test(); i++) {
            DmpImportedRevision &r = *Revision(i);
            if (r.archiveDecision != AD_NEW && r.archiveDecision != AD_NEW_LAZY) continue;
            DmpImportedChange *c = Change(r.changeSlot);
            if (!c) continue;
            // Reached by a change that is partly present: the loop above passed it over, yet its
            // new archive still needs a number.
            if (!c->reservedChange) c->reservedChange = services->NextChange(0, e);
            if (e->Test()) break;
            if (level > 5) {
                StrBuf l;
                l.Set("1.");
                l.Append(StrNum((int64_t)c->reservedChange));
                DebugPrintf("File %s%s: new archive as %s %s %s (cNo %d/%d/%d)\n", r.rev.REdfile.Text(),
                            FmtRevSpec(r.rev.RErev).Text(), r.targetLbrFile.Text(), l.Text(),
                            DmvFileType::Fmt(r.targetLbrType).Text(), c->ch.CHchange, c->reservedChange,
                            c->finalChange);
            }
            // Builds the archive revision from the reserved number, so 1205 becomes "1.1205".
            // Archives of one change share it.
            MakeLbrRev(r.targetLbrRev, c->reservedChange);
        }
    }
    if (e->Test()) return;
    // Remembered as the counter's state when the numbering ended; AssignChangeNumbers compares it
    // with the value at the commit to see whether numbers were drawn in between.
    changeCounter = dm->GetCounterInt(changeName, 0, e);
    auto reserveAll = [&]() {
        for (int i = 0; i < ChangeCount() && !e->Test(); i++) {
            DmpImportedChange *c = Change(i);
            if (!c->presentCount && !c->reservedChange) c->reservedChange = services->NextChange(0, e);
        }
    };
    if (!preview) {
        for (int i = 0; i < RevisionCount() && !e->Test(); i++) {
            DmpImportedRevision &r = *Revision(i);
            if (r.archiveDecision != AD_NEW_RCS && r.archiveDecision != AD_NEW_RCS_LAZY) continue;
            DmpImportedChange *c = Change(r.changeSlot);
            if (!c || c->reservedChange) continue;
            int n = ParseLbrRev(r.rev.REarev, e);
            // A number from the partner's RCS file is reserved only when it lies past this
            // server's counter; a lower one may already belong to a change here.
            if (n > changeCounter) c->reservedChange = n;
        }
        // With triggers to run, every new change gets its number now and not at the commit.
        if (pushTriggers && !IsShelf()) reserveAll();
    }
    if (shelveTriggers && IsShelf()) reserveAll();
    counters.UnlockAll();
    if (e->Test() || level <= 2) return;
    int highest = 0;
    for (int i = 0; i < ChangeCount(); i++) highest = std::max(highest, Change(i)->reservedChange);
    DebugPrintf("At the end of analyze archives, the highest change is %d\n", highest);
    DebugPrintf("Archive handling for imported files:\n");
    for (int i = 0; i < RevisionCount(); i++) {
        StrBuf line;
        ArchiveSummary(*Revision(i), line);
        DebugPrintf("%s\n", line.Text());
    }
}

// --- Locks on the imported files --------------------------------------------------

std::vector<int> DmUnzipData::FilesToLock() const {
    // One slot per file, that of its first new revision. LockImportedFiles and UnlockImportedFiles
    // both use this list, so the marks of what is already present must not change between the two
    // calls.
    std::vector<int> slots;
    const DmpImportedRevision *last = nullptr;
    for (int i = 0; i < RevisionCount(); i++) {
        const DmpImportedRevision *r = Revision(i);
        if (r->alreadyPresent) continue;
        if (last && !last->rev.REdfile.SCompare(r->rev.REdfile)) continue;
        last = r;
        slots.push_back(i);
    }
    return slots;
}

void DmUnzipData::LockRow(const DmpImportedRevision &r, const StrPtr &user, const StrPtr &client, DmrWorking &w) const {
    // Builds the opened-file row that holds the lock. It depends on nothing but the revision, user
    // and client, so the unlock can build the same row again and delete it.
    w = DmrWorking();
    w.WOcfile.Set("//");
    w.WOcfile.Append(client);
    // Skips one of the depot path's two slashes: for client ws, //depot/a becomes //ws/depot/a.
    w.WOcfile.Append(r.rev.REdfile.Text() + 1, r.rev.REdfile.Length() - 1);
    w.WOdfile.Set(r.rev.REdfile);
    w.WOclient.Set(client);
    w.WOuser.Set(user);
    w.WOhrev = r.rev.RErev;
    // A row without a revision number, 0 or below, is given work revision 1.
    w.WOwrev = r.rev.RErev < 1 ? 1 : r.rev.RErev;
    w.WOtype = r.rev.REtype;
    w.WOaction = r.rev.REaction;
    w.WOchange = 0;
    w.WOmodtime = r.rev.REmodtime;
    memcpy(w.WOdigest, r.rev.REdigest, sizeof w.WOdigest);
    w.WOsize = r.rev.REsize;
    w.WOislocked = 1;
}

// Returns 1 when all files are locked, and for a shelf, which needs no locks; 0 otherwise. The
// checks and the writes share one lock set, so nobody can open a file between its check and its
// lock.
int DmUnzipData::LockImportedFiles(DmErrorReporter *reporter, bool exclusive, const StrPtr &user, const StrPtr &client,
                                   Error *e) {
    if (IsShelf()) return 1;
    if (e->Test()) return 0;
    const DbSchemas &sc = GetSchemas();
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    DbTable *excl = exclusive ? ls.GetDb(TBL_EXCL, DbLockSet::WRITE) : nullptr;
    DbPipeProbe locks(*sc.locks, new DbPipeDb(&ls, dm->LocksTable(), DbLockSet::WRITE, 0), "LOdfile");
    if (!ls.Lock(e)) return 0;
    const std::vector<int> files = FilesToLock();
    const int level = Dvcs();
    // Nothing is written until every file passed.
    for (int slot : files) {
        if (e->Test()) break;
        const DmrRev &r = Revision(slot)->rev;
        if (level > 3) DebugPrintf("Check if %s is currently locked\n", r.REdfile.Text());
        const bool exclusiveType = (r.REtype & 0x40) != 0;
        DmrLocks key, row;
        key.LOdfile.Set(r.REdfile);
        locks.Probe(&key);
        while (!e->Test() && locks.Fetch(&row, e)) {
            // An entry of the same user on the same client is the importer's own and does not
            // stand in the way; if either differs, it belongs to someone else.
            if (!row.LOuser.Compare(user) && !row.LOclient.Compare(client)) continue;
            // For a type with the exclusive bit 0x40, it is enough that someone else has the file
            // open. Other types are refused only if the file is locked.
            if (row.LOislocked || exclusiveType) {
                e->Set(MsgDmUnzip::LockedBy) << row.LOdfile << row.LOuser << row.LOclient;
                break;
            }
            row = DmrLocks();
        }
        if (e->Test() || !excl || !exclusiveType) continue;
        DmrExcl x;
        x.EXdfile.Set(r.REdfile);
        // The exclusive table is asked as well, since the holder may be listed there and not among
        // the locks. No entry, or the importer's own, lets the file pass.
        if (excl->Get(&x, e) && (x.EXclient.Compare(client) || x.EXuser.Compare(user)))
            e->Set(MsgDmUnzip::LockedBy) << r.REdfile << x.EXuser << x.EXclient;
    }
    for (int slot : files) {
        if (e->Test()) break;
        const DmpImportedRevision &r = *Revision(slot);
        if (level > 3) DebugPrintf("Locking %s\n", r.rev.REdfile.Text());
        DmrWorking w;
        LockRow(r, user, client, w);
        dm->PutWorkingLocked(w, nullptr, e);
        if (e->Test() || !exclusive || !(r.rev.REtype & 0x40)) continue;
        DmrExcl x;
        DmrExcl::SetFromWorking(x, w);
        dm->PutExclusive(x, e);
    }
    if (!e->Test()) return 1;
    // The exact reason goes to the reporter, and the caller gets the general message on top of it.
    if (reporter) reporter->Report(e);
    e->Set(MsgDmUnzip::NotAllFiles) << "locked";
    return 0;
}

void DmUnzipData::UnlockImportedFiles(DmErrorReporter *reporter, bool exclusive, const StrPtr &user,
                                      const StrPtr &client, Error *e) {
    if (IsShelf()) return;
    // Runs after failures too: its own errors are reported apart.
    Error ue;
    DbLockSet ls(dm->Env());
    ls.GetDb(dm->WorkingTable(), DbLockSet::WRITE);
    ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    if (exclusive) ls.GetDb(TBL_EXCL, DbLockSet::WRITE);
    if (ls.Lock(&ue)) {
        for (int slot : FilesToLock()) {
            if (ue.Test()) break;
            const DmpImportedRevision &r = *Revision(slot);
            DmrWorking w;
            LockRow(r, user, client, w);
            DmrLocks l;
            DmrLocks::SetFromWorking(l, w);
            dm->DelWorking(w, l, &ue);
            // Mirrors the locking: an exclusive entry is removed only under the conditions in
            // which one was written.
            if (ue.Test() || !exclusive || !(r.rev.REtype & 0x40)) continue;
            DmrExcl x;
            DmrExcl::SetFromWorking(x, w);
            dm->DelExclusive(x, &ue);
        }
    }
    if (!ue.Test()) return;
    if (reporter) reporter->Report(&ue);
    // An error from the failed import is kept, and the unlock error takes its place only if there
    // was none. The general message is added in both cases.
    if (!e->Test()) *e = ue;
    e->Set(MsgDmUnzip::NotAllFiles) << "unlocked";
}

void DmUnzipData::CheckConcurrentChanges(Error *e) {
    if (e->Test() || IsShelf()) return;
    DbLockSet ls(dm->Env());
    DbTable *revhx = ls.GetDb(TBL_REVHX, DbLockSet::READ);
    DbTable *revdx = ls.GetDb(TBL_REVDX, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    int lastHead = -2;
    for (int i = 0; i < RevisionCount() && !e->Test(); i++) {
        const DmpImportedRevision *r = Revision(i);
        if (r->alreadyPresent) continue;
        if (i && !Revision(i - 1)->rev.REdfile.SCompare(r->rev.REdfile)) continue;
        if (r->localHeadSlot >= 0 && r->localHeadSlot == lastHead) continue;
        lastHead = r->localHeadSlot;
        const DmrRev *head = localHeads ? static_cast<const DmrRev *>(localHeads->Get(r->localHeadSlot)) : nullptr;
        DmrRev now;
        now.REdfile.Set(r->rev.REdfile);
        if (head) {
            // A file's head stands in one of two tables: deleted heads in db.revdx, the others in
            // db.revhx, as CommitRevisions maintains them. The action seen during the analysis
            // says where to look.
            int found = (DmActionDeletes(head->REaction) ? revdx : revhx)->Get(&now, e);
            if (e->Test()) return;
            // Any difference in revision, action, type, digest or archive names means that the
            // file was changed after the analysis, whose decisions then no longer hold.
            if (!found || now.RErev != head->RErev || now.REaction != head->REaction || now.REtype != head->REtype ||
                memcmp(now.REdigest, head->REdigest, 16) || now.REafile.Compare(head->REafile) ||
                now.REarev.Compare(head->REarev))
                e->Set(MsgDmUnzip::Concurrent) << head->REdfile << FmtRevSpec(head->RErev);
            continue;
        }
        // The file had no head when it was analysed, so it may have none now, neither live nor
        // deleted. The key is built afresh before the second lookup.
        int found = revhx->Get(&now, e);
        if (!found && !e->Test()) {
            now = DmrRev();
            now.REdfile.Set(r->rev.REdfile);
            found = revdx->Get(&now, e);
        }
        if (found && !e->Test()) e->Set(MsgDmUnzip::Concurrent) << now.REdfile << FmtRevSpec(now.RErev);
    }
}

// --- Integration decisions ------------------------------------------------------------

const char *DmUnzipData::DecisionName(int d) {
    // Indexed by the decision's value, like the archive names above, so the order of the texts is
    // part of the code.
    static const char *const names[] = {
        "import", "dangling", "already present", "no partner integration", "change not imported", "unknown"};
    return d >= 0 && d <= ID_UNKNOWN ? names[d] : "unknown";
}

bool DmUnzipData::FindPartnerInteg(DmpImportedIntegration &integ) {
    stats[18]++;
    DmpImportedIntegration key;
    // An integration is recorded twice, once from each file's side. Reversing a row gives the key
    // of its other half, which is searched in the order that ReadIntegrations sorted by.
    DmrInteged::Reverse(key.in, integ.in);
    integ.partnerSlot = -1;
    WideOrder order(*integrations, IntegOrder);
    const void *found = integrations->Find(&key, order);
    if (found) {
        // Find gives a row and not its slot, so the slot is found by comparing addresses.
        for (int i = 0; i < IntegrationCount(); i++)
            if (integrations->Get(i) == found) integ.partnerSlot = i;
        return true;
    }
    if (Dvcs() >= 1)
        DebugPrintf("No partner integration found for %s%s - %s %s%s\n", integ.in.INtfile.Text(),
                    RangeText(integ.in.INstrev, integ.in.INetrev).Text(), DmvFmtIntegHow(integ.in.INhow, 99).Text(),
                    integ.in.INffile.Text(), RangeText(integ.in.INsfrev, integ.in.INefrev).Text());
    return false;
}

// Tells where one end of an integration stands: present on both sides, new with the bundle, only
// on this server, or nowhere. The bundle is asked first, as only its rows know whether they are
// about to be added. change is set just for revisions that exist here. It needs the analysis
// probes.
void DmUnzipData::ClassifyIntegRevision(const StrPtr &file, int rev, int &state, int &change, Error *e) {
    stats[19]++;
    if (Dvcs() >= 6) DebugPrintf("Analyze rev %s%s for integration\n", file.Text(), FmtRevSpec(rev).Text());
    change = -1;
    int slot = FindRevisionSlot(file, rev);
    if (slot >= 0) {
        const DmpImportedRevision *r = Revision(slot);
        if (r->alreadyPresent) {
            state = IR_PRESENT;
            change = r->presentChange;
            if (Dvcs() >= 6) DebugPrintf("AlreadyPresent, in change %d\n", change);
        } else {
            state = IR_NEW;
            if (Dvcs() >= 6) DebugPrintf("New revision, will be imported\n");
        }
        return;
    }
    DmrRev local;
    if (LocalRev(file, rev, local, e)) {
        state = IR_TARGET_ONLY;
        change = local.REchange;
        if (Dvcs() >= 6) DebugPrintf("Exists in target repo, in change %d\n", change);
    } else {
        state = IR_MISSING;
        if (Dvcs() >= 6) DebugPrintf("Entirely missing\n");
    }
}

// Decides for each integration whether it is written. A "from" row judges by the state of both its
// ends. An "into" row with a partner leaves the matter to the partner, through DecidingInteg, so
// both halves are written or dropped together; one without a partner judges for itself like a
// "from" row.
void DmUnzipData::DecideIntegrations(ProgressReport *progress, Error *e) {
    if (!integrations || !IntegrationCount()) return;
    if (progress) progress->Total(IntegrationCount());
    for (int i = 0; i < IntegrationCount() && !e->Test(); i++) {
        if (progress) progress->Increment();
        DmpImportedIntegration *in = Integration(i);
        in->targetChange = -1;
        in->integDecision = ID_IMPORT;
        bool partner = FindPartnerInteg(*in);
        DmpImportedChange *change = FindIntegChange(*in);
        const bool into = DmHow::IsInto(in->in.INhow);
        if (change) (into ? change->intoIntegCount : change->fromIntegCount)++;
        if (into) {
            if (!change) in->integDecision = ID_CHANGE_NOT_IMPORTED;
            else if (!partner) in->integDecision = ID_NO_PARTNER;
        }
        if (!into || in->integDecision == ID_NO_PARTNER) {
            int s = 0, t = 0, sc = -1, tc = -1;
            ClassifyIntegRevision(in->in.INffile, in->in.INefrev, s, sc, e);
            if (!e->Test()) ClassifyIntegRevision(in->in.INtfile, in->in.INetrev, t, tc, e);
            if (e->Test()) break;
            // A new source with a target that exists or will exist is imported. If the target
            // revision is already here in change 70, targetChange becomes 70, and the record is
            // filed under that change and not under a new one.
            if (s == IR_NEW && t != IR_MISSING) {
                in->integDecision = ID_IMPORT;
                if (t == IR_PRESENT || t == IR_TARGET_ONLY) in->targetChange = tc;
            } else if (t == IR_NEW) {
                // A new target needs its source to exist somewhere; otherwise the record would
                // point at nothing and is dangling.
                in->integDecision = s == IR_MISSING ? ID_DANGLING : ID_IMPORT;
            } else {
                // Neither usable end is new: with both ends here the record is taken as present,
                // and with one missing it is dangling. Neither is written.
                in->integDecision = s == IR_MISSING || t == IR_MISSING ? ID_DANGLING : ID_PRESENT;
            }
        }
        if (Dvcs() >= 4)
            DebugPrintf("Integration from %s to %s: decision=%s\n", in->in.INffile.Text(), in->in.INtfile.Text(),
                        DecisionName(in->integDecision));
    }
    if (progress) progress->Increment(0, e->Test() ? ProgressReport::REPORT_FAILED : ProgressReport::REPORT_DONE);
    if (e->Test() || Dvcs() < 1) return;
    for (int i = 0; i < ChangeCount(); i++) {
        const DmpImportedChange *c = Change(i);
        if (c->fromIntegCount != c->intoIntegCount)
            DebugPrintf("Change %d integrations unbalanced (%d vs %d)\n", c->ch.CHchange, c->fromIntegCount,
                        c->intoIntegCount);
    }
}

// --- Commit ---------------------------------------------------------------------------

void DmUnzipData::LockForCommit(DbLockSet &ls, Error *e) {
    // Opens every table in the set before the one Lock call. Commit and its helpers fetch their
    // tables from this set again, so a table they start to write must be added to the list.
    // Shelves need four more.
    if (e->Test()) return;
    static const int tables[] = {TBL_REV,    TBL_REVCX,     TBL_REVHX,   TBL_REVDX,  TBL_INTEGED, TBL_COUNTERS,
                                 TBL_CHANGE, TBL_CHANGEIDX, TBL_DESC,    TBL_EXCL,   TBL_ARCHMAP, TBL_TRAITS,
                                 TBL_STREAM, TBL_JOB,       TBL_BODTEXT, TBL_IXTEXT, TBL_FIX,     TBL_FIXREV};
    for (int t : tables) ls.GetDb(t, DbLockSet::WRITE);
    if (IsShelf())
        for (int t : {TBL_REVSH, TBL_WORKINGX, TBL_RESOLVEX, TBL_CHANGEX}) ls.GetDb(t, DbLockSet::WRITE);
    ls.Lock(e);
}

// Gives each change to be written its permanent number. If 101, 102 and 103 were reserved and the
// counter still stands at 103, they are kept; at 104 someone else has drawn a number, and all
// three get new ones. If only the first two were reserved, with the counter at 102, those are kept
// and the third draws the next.
void DmUnzipData::AssignChangeNumbers(Error *e) {
    const int current = dm->GetCounterInt(StrRef("change"), 0, e);
    if (e->Test()) return;
    if (Dvcs() >= 3)
        DebugPrintf("Assigning permanent change numbers. changeCounter=%d, curChangeCounter=%d\n", changeCounter,
                    current);
    // Reserved numbers are kept only as one unbroken block from the first
    // imported change on that nothing here allocated past since; the
    // changes after it draw new numbers, still in order. Otherwise another
    // change may hold one of them, and every change draws a new number.
    int importing = 0, last = 0;
    bool block = true, unreserved = false;
    for (int i = 0; i < ChangeCount(); i++) {
        const DmpImportedChange *c = Change(i);
        if (c->presentCount > 0) continue;
        importing++;
        if (!c->reservedChange) {
            unreserved = true;
            continue;
        }
        // A hole ends the block, and so does a reserved number that follows a change without one,
        // since the numbers would no longer rise with the changes.
        if (unreserved || (last && c->reservedChange != last + 1)) block = false;
        last = c->reservedChange;
    }
    // The second case covers a single change whose number came from the partner's RCS file: that
    // number lies past the counter, so it is enough that the counter has not moved since the
    // analysis.
    block = block && last && (current == last || (importing == 1 && current == changeCounter));
    for (int i = 0; i < ChangeCount() && !e->Test(); i++) {
        DmpImportedChange *c = Change(i);
        if (Dvcs() >= 5)
            DebugPrintf("Change %d: files=%d, present=%d\n", c->ch.CHchange, c->fileCount, c->presentCount);
        if (c->presentCount > 0) {
            // With -1 CommitChanges passes the change over, and RowChange files its new revisions
            // under the change already present here.
            c->finalChange = -1;
            if (Dvcs() >= 3)
                DebugPrintf("Skip change %d (%d); %d/%d files already present\n", c->ch.CHchange, c->presentChange,
                            c->presentCount, c->fileCount);
            continue;
        }
        c->finalChange = block && c->reservedChange ? c->reservedChange : services->NextChange(0, e);
        if (Dvcs() >= 3)
            DebugPrintf("Change %d used lbrRev %d, became change %d\n", c->ch.CHchange, c->reservedChange,
                        c->finalChange);
    }
}

// The number a revision is written under: the change's new one, else that of the change already
// here, else the number it came with.
int DmUnzipData::RowChange(const DmpImportedRevision &r) const {
    const DmpImportedChange *c = r.changeSlot >= 0 ? Change(r.changeSlot) : nullptr;
    if (!c) return r.rev.REchange;
    if (c->finalChange != -1) return c->finalChange;
    return c->presentChange ? c->presentChange : r.rev.REchange;
}

// Looks for rows that the commit would replace, before anything is written. It runs after the
// numbering because the change and integration keys contain the final numbers.
void DmUnzipData::CheckCommitRefusals(DbLockSet &ls, DbTable *changeTable, DbTable *revTable, Error *e) {
    if (overwrite) return;
    for (int i = 0; i < ChangeCount() && !e->Test(); i++) {
        const DmpImportedChange *c = Change(i);
        if (c->finalChange == -1) continue;
        DmrChange row;
        row.CHchange = c->finalChange;
        if (changeTable->Get(&row, e) && !e->Test()) e->Set(MsgDmUnzip::ChangePresent) << c->finalChange;
    }
    for (int i = 0; i < RevisionCount() && !e->Test() && !bulkChanges; i++) {
        const DmpImportedRevision *r = Revision(i);
        if (r->alreadyPresent) continue;
        DmrRev row;
        row.REdfile.Set(r->rev.REdfile);
        row.RErev = r->rev.RErev;
        if (revTable->Get(&row, e) && !e->Test())
            e->Set(MsgDmUnzip::RevisionPresent) << r->rev.REdfile << FmtRevSpec(r->rev.RErev);
    }
    DbTable *integTable = integrations ? ls.GetDb(TBL_INTEGED, DbLockSet::WRITE) : nullptr;
    for (int i = 0; integTable && i < IntegrationCount() && !e->Test() && !bulkChanges; i++) {
        // Tests the same decision and builds the same change number as CommitIntegrations, so
        // precisely the rows to be written are looked up.
        if (DecidingInteg(i).integDecision != ID_IMPORT) continue;
        const DmpImportedIntegration *in = Integration(i);
        DmrInteged row = in->in;
        row.INchange = IntegChange(i);
        if (integTable->Get(&row, e) && !e->Test())
            e->Set(MsgDmUnzip::IntegPresent) << in->in.INtfile << DmvFmtIntegHow(in->in.INhow, 99) << in->in.INffile
                                             << RangeText(in->in.INsfrev, in->in.INefrev);
    }
}

// Writes everything in the caller's lock set, which LockForCommit must have locked. The numbers
// are assigned first, then possible refusals are checked, and only then are rows written.
// firstChange and lastChange stay -1 when no change was written.
void DmUnzipData::Commit(DbLockSet &ls, int &firstChange, int &lastChange, ProgressReport *revisionProgress, Error *e) {
    firstChange = lastChange = -1;
    if (e->Test()) return;
    if (bulkChanges && (RevisionCount() || IntegrationCount() || FixCount())) {
        e->Set(MsgDmUnzip::BadFormat) << "bulk change contained non-change data";
        return;
    }
    if (IsShelf()) {
        CommitShelf(ls, e);
        if (!e->Test() && ChangeCount() == 1 && Change(0)->finalChange > 0)
            firstChange = lastChange = Change(0)->finalChange;
        return;
    }
    DbTable *revTable = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    DbTable *changeTable = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    {
        DbPipeDb scan(&ls, TBL_REV, DbLockSet::WRITE, 1);
        DmrRev any;
        // Recorded before the first row is written, as afterwards the table could not tell.
        revTableWasEmpty = !scan.Fetch(&any, e);
    }
    if (e->Test()) return;
    if (!bulkChanges) {
        AssignChangeNumbers(e);
    } else {
        for (int i = 0; i < ChangeCount(); i++) Change(i)->finalChange = Change(i)->ch.CHchange;
    }
    CheckCommitRefusals(ls, changeTable, revTable, e);
    if (e->Test()) return;
    if (!TraitCount()) dm->JournalFlush(e);
    CommitChanges(changeTable, ls.GetDb(TBL_CHANGEIDX, DbLockSet::WRITE), ls.GetDb(TBL_DESC, DbLockSet::WRITE),
                  firstChange, lastChange, e);
    // Revisions go before traits, because writing them counts the uses of each trait lot and draws
    // its new number, and before the streams, because they mark which ones were touched.
    CommitRevisions(ls, revisionProgress, e);
    CommitTraits(ls.GetDb(TBL_TRAITS, DbLockSet::WRITE), e);
    if (lastChange != -1) MarkStreamChanges(lastChange, e);
    CommitFixes(ls, e);
    if (integrations) CommitIntegrations(ls.GetDb(TBL_INTEGED, DbLockSet::WRITE), e);
}

void DmUnzipData::CommitChanges(DbTable *changeTable, DbTable *identityTable, DbTable *descTable, int &firstChange,
                                int &lastChange, Error *e) {
    changeTallies.clear();
    // One tally per change, including changes that are not written, since CommitRevisions indexes
    // them by change slot.
    if (dm->Journal() && !bulkChanges && Tunables::Get(TN_RPL_CHECKSUM_CHANGE) >= 1)
        for (int i = 0; i < ChangeCount(); i++) changeTallies.push_back(std::make_unique<DigestTally>());
    for (int i = 0; i < ChangeCount() && !e->Test(); i++) {
        const DmpImportedChange *c = Change(i);
        if (c->finalChange == -1) continue;
        DmrChange row = c->ch;
        row.CHchange = row.CHkey = c->finalChange;
        if (!importUser.IsEmpty()) row.CHimporter.Set(importUser);
        row.CHroot.Set(c->changeRoot);
        if (bulkChanges) {
            DmrChange old;
            old.CHchange = c->finalChange;
            // A bulk import brings no files, so it cannot know a change's root; the one stored
            // here is kept, and an unknown change gets an empty root.
            if (!changeTable->Get(&old, e)) old.CHroot.Clear();
            row.CHroot.Set(old.CHroot);
        }
        changeTable->Put(&row, e);
        if (!row.CHidentity.IsEmpty() && !e->Test()) {
            DmrChangeIdx idx;
            idx.CDidentity.Set(row.CHidentity);
            idx.CDchange = c->finalChange;
            identityTable->Put(&idx, e);
        }
        // The i-th description belongs to the i-th change.
        const DmrDesc *d = Desc(c->descSlot);
        if (d && !e->Test()) {
            DmrDesc desc = *d;
            desc.DEkey = c->finalChange;
            descTable->Put(&desc, e);
        }
        if (bulkChanges || e->Test()) continue;
        stats[5]++;
        // The changes are in ascending order and so are their new numbers, so the first and last
        // ones written bound the range.
        if (firstChange == -1) firstChange = c->finalChange;
        lastChange = c->finalChange;
        lastImportedChange = c->ch.CHchange;
    }
}

void DmUnzipData::CheckLazyCopySizes(Error *e) {
    for (int i = 0; i < RevisionCount() && !e->Test(); i++) {
        DmpImportedRevision &r = *Revision(i);
        const DmpImportedRevision *s = r.sourceSlot >= 0 ? Revision(r.sourceSlot) : nullptr;
        // Drops or refuses the size of a copy by the rules of SizeOfShared, measured against the
        // bundle revision whose archive it will share.
        if (r.archiveDecision == AD_SOURCE && s) SizeOfShared(r.rev, s->rev, e);
    }
}

// Puts the archive that was decided on into the row to be written. Decisions without a case of
// their own, such as whole RCS files and audited archives, keep the names the row came with.
// Whatever the way, the row must end up with an archive revision.
void DmUnzipData::SetTargetArchive(const DmpImportedRevision &r, DmrRev &row, Error *e) const {
    switch (r.archiveDecision) {
    case AD_NONE:
        // A deleted revision has no archive, but its row still needs a revision text; it is made
        // from the change number, which the caller must therefore have set already.
        if (row.REarev.IsEmpty()) MakeLbrRev(row.REarev, row.REchange);
        break;
    case AD_NEW:
        row.REarev.Set(r.targetLbrRev);
        row.REatype = r.targetLbrType;
        break;
    case AD_SOURCE: {
        const DmpImportedRevision *s = r.sourceSlot >= 0 ? Revision(r.sourceSlot) : nullptr;
        if (!s) break;
        // The source's final names are used and not those it was sent with, since its archive may
        // have been renumbered here.
        row.REafile.Set(s->targetLbrFile.IsEmpty() ? s->rev.REafile : s->targetLbrFile);
        row.REarev.Set(s->targetLbrRev);
        row.REatype = s->targetLbrType;
        if (Dvcs() >= 4)
            DebugPrintf("File %s%s is a lazy copy of %s%s, which was assigned lbrRev %s\n", row.REdfile.Text(),
                        FmtRevSpec(row.RErev).Text(), s->rev.REdfile.Text(), FmtRevSpec(s->rev.RErev).Text(),
                        row.REarev.Text());
        break;
    }
    case AD_TARGET:
    case AD_NEW_LAZY:
    case AD_LIMITED:
        row.REafile.Set(r.targetLbrFile);
        row.REarev.Set(r.targetLbrRev);
        row.REatype = r.targetLbrType;
        if (r.archiveDecision == AD_TARGET && Dvcs() >= 4)
            DebugPrintf("Lazy copy %s%s retargeted to %s %s (%s)\n", row.REdfile.Text(), FmtRevSpec(row.RErev).Text(),
                        row.REafile.Text(), row.REarev.Text(), DmvFileType::Fmt(row.REatype).Text());
        break;
    case AD_ALREADY:
        if (Dvcs() >= 2)
            DebugPrintf("%s%s: archive marked already present!\n", row.REdfile.Text(), FmtRevSpec(row.RErev).Text());
        break;
    default: break;
    }
    if (row.REarev.IsEmpty()) e->Set(MsgDmUnzip::BadLbrRev) << row.REafile;
}

// Writes the new revisions together with the tables derived from them. The steps build on each
// other: the change number is needed for the archive names, the digester reads the archive by
// those names, and the tally must see the finished row.
void DmUnzipData::CommitRevisions(DbLockSet &ls, ProgressReport *progress, Error *e) {
    if (e->Test() || bulkChanges) return;
    DbTable *revTable = ls.GetDb(TBL_REV, DbLockSet::WRITE);
    DbTable *revcx = ls.GetDb(TBL_REVCX, DbLockSet::WRITE);
    DbTable *revhx = ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
    DbTable *revdx = ls.GetDb(TBL_REVDX, DbLockSet::WRITE);
    DbTable *excl = ls.GetDb(TBL_EXCL, DbLockSet::WRITE);
    if (progress) progress->Total(RevisionCount());
    ViewMap archMap;
    for (int i = 0; i < RevisionCount() && !e->Test(); i++) {
        const DmpImportedRevision &r = *Revision(i);
        if (r.alreadyPresent) {
            if (Dvcs() >= 3)
                DebugPrintf("Not importing %s%s; already present\n", r.rev.REdfile.Text(),
                            FmtRevSpec(r.rev.RErev).Text());
            continue;
        }
        if (progress) progress->Increment();
        DmrRev row = r.rev;
        row.REchange = RowChange(r);
        SetTargetArchive(r, row, e);
        if (digester && !e->Test()) {
            const DmpImportedChange *c = r.changeSlot >= 0 ? Change(r.changeSlot) : nullptr;
            digester->Digest(row, c ? c->ch.CHuser : StrRef::Null(), e);
        }
        AssignTraitLot(row.REtraitlot, e);
        if (e->Test()) break;
        if (!changeTallies.empty() && r.changeSlot >= 0) changeTallies[(size_t)r.changeSlot]->Add(row);
        revTable->Put(&row, e);
        DmrRev key;
        key.REdfile.Set(row.REdfile);
        // Keeps the head tables right by replaying the file's revisions in order. For an edit #3,
        // a delete #4 and an add #5, the head goes into db.revhx, moves to db.revdx and comes
        // back, so the last revision decides.
        if (DmActionDeletes(row.REaction)) {
            revhx->Delete(&key, e);
            revdx->Put(&row, e);
        } else {
            revhx->Put(&row, e);
            // Revision 1 has no predecessor, so there can be no deleted head to remove.
            if (row.RErev > 1) revdx->Delete(&key, e);
        }
        DmrRevCx cx;
        DmrRevCx::SetFromRev(cx, row);
        revcx->Put(&cx, e);
        // A revision whose archive lies under another file is noted in the archive map, which is
        // written once after the loop.
        if (row.REafile.SCompare(row.REdfile)) archMap.InsertPathPair(row.REafile, row.REdfile, MapInclude);
        // For a type with the exclusive bit, the new revision ends any exclusive hold on the file.
        if (row.REtype & 0x40) {
            DmrExcl x;
            x.EXdfile.Set(row.REdfile);
            excl->Delete(&x, e);
        }
        if (r.streamSlot >= 0 && streams) static_cast<UnzipStreamRow *>(streams->Get(r.streamSlot))->touched = 1;
        stats[6]++;
        if ((row.REaction == ActEdit || row.REaction == ActInteg) && (row.REtype & 0x80) &&
            ((row.REatype & 0x80) || (row.REatype & 0xf) == 4 || (row.REatype & 0xf) == 6))
            stats[8]++;
    }
    if (progress) progress->Report(e->Test() ? ProgressReport::REPORT_FAILED : ProgressReport::REPORT_DONE);
    if (archMap.Count() && !e->Test()) dm->PutArchMap(&archMap, e);
}

// Exchanges the bundle's trait lot for one of this server. The new number is drawn at the first
// use and shared afterwards: three revisions with lot 5 draw one number and leave refCount at 3. A
// lot whose data did not come is set to 0, meaning no traits.
void DmUnzipData::AssignTraitLot(int32_t &lot, Error *e) {
    if (!lot) return;
    if (!TraitCount()) {
        lot = 0;
        return;
    }
    DmpImportedTraitLot *entry = nullptr;
    for (int i = 0; i < TraitLotCount() && !entry; i++) {
        DmpImportedTraitLot *l = static_cast<DmpImportedTraitLot *>(traitLots->Get(i));
        if (l->trait.TTtraitlot == lot) entry = l;
    }
    if (!entry) {
        if (Dvcs() >= 1) DebugPrintf("Trait data for traitlot %d was missing\n", lot);
        lot = 0;
        return;
    }
    entry->refCount++;
    if (entry->newLot == -1) entry->newLot = services->NextTraitLot(0, e);
    lot = entry->newLot;
}

void DmUnzipData::CommitTraits(DbTable *traitTable, Error *e) {
    for (int i = 0; i < TraitCount() && !e->Test() && !bulkChanges; i++) {
        const DmrTraits *t = static_cast<const DmrTraits *>(traits->Get(i));
        const DmpImportedTraitLot *entry = nullptr;
        for (int j = 0; j < TraitLotCount() && !entry; j++) {
            const DmpImportedTraitLot *l = static_cast<const DmpImportedTraitLot *>(traitLots->Get(j));
            if (l->trait.TTtraitlot == t->TTtraitlot) entry = l;
        }
        // A lot that no written revision uses is left out, for example when all its revisions were
        // already present.
        if (!entry || entry->refCount <= 0) continue;
        DmrTraits row = *t;
        row.TTtraitlot = entry->newLot;
        // The row of type 0 stores how many revisions share the lot, as counted by AssignTraitLot.
        if (row.TTtype == 0) row.TTvalue.Set(StrNum((int64_t)entry->refCount));
        traitTable->Put(&row, e);
    }
}

// An "into" row with a partner is governed by the partner, and any other row by itself. Asking
// here and not the row's own decision keeps the two halves from being treated differently.
const DmpImportedIntegration &DmUnzipData::DecidingInteg(int i) const {
    const DmpImportedIntegration *in = Integration(i);
    if (DmHow::IsInto(in->in.INhow) && in->partnerSlot >= 0) return *Integration(in->partnerSlot);
    return *in;
}

// The change an integration is filed under: that of a target revision already here, else the new
// number of its change, else the number under which that change is present. The number it came
// with is the last resort.
int DmUnzipData::IntegChange(int i) const {
    const DmpImportedIntegration &in = *Integration(i);
    const DmpImportedIntegration &decider = DecidingInteg(i);
    if (decider.targetChange > 0) return decider.targetChange;
    const DmpImportedChange *c = in.changeSlot >= 0 ? Change(in.changeSlot) : nullptr;
    if (c && c->finalChange != -1) return c->finalChange;
    if (c && c->presentChange) return c->presentChange;
    if (Dvcs() >= 3)
        DebugPrintf("FATAL integ chgmap fail! %s/%s/%d/%d\n", in.in.INtfile.Text(), in.in.INffile.Text(),
                    in.in.INchange, c ? c->finalChange : -1);
    return in.in.INchange;
}

void DmUnzipData::CommitIntegrations(DbTable *integTable, Error *e) {
    for (int i = 0; i < IntegrationCount() && !e->Test() && !bulkChanges; i++) {
        const DmpImportedIntegration &decider = DecidingInteg(i);
        const DmpImportedIntegration *in = Integration(i);
        if (Dvcs() >= 4)
            DebugPrintf("Integration from %s to %s: decision=%s (%s)\n", in->in.INffile.Text(), in->in.INtfile.Text(),
                        DecisionName(in->integDecision), DecisionName(decider.integDecision));
        // The decision of the governing half counts, so an "into" row is skipped when its partner
        // is dangling or already present, whatever its own field says.
        if (decider.integDecision != ID_IMPORT) continue;
        DmrInteged row = in->in;
        row.INchange = IntegChange(i);
        integTable->Put(&row, e);
        stats[7]++;
    }
}
