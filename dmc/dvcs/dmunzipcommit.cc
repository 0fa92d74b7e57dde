// The import engine after its analysis: the fixes, stream marks and the
// shelf of the commit, the pending changes the push triggers inspect, the
// results reported to the client, the change-checksum notes and the purge
// of limited-storage revisions.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/forms/dmjob.h"
#include "dmc/dvcs/dmarchivecheck.h"
#include "dmc/dvcs/dmarchivelimits.h"
#include "dmc/dvcs/dmarchiverequest.h"
#include "dmc/dvcs/dmunzip.h"
#include "dmc/dvcs/msgdmunzip.h"
#include "dmc/integ/dmhow.h"
#include "lbr/lbr.h"
#include "map/viewmap.h"
#include "schema/dmvtypes.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnames.h"
#include "support/debug.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

int Dvcs() { return Tunables::Get(DT_DVCS); }

// "//" and the old client part of a shelved record's path replaced by
// "//" and the new change number; false when the path has no such part.
bool RewriteShelfPath(const StrPtr &path, const StrPtr &oldClient, int change, StrBuf &out) {
    // The closing slash is part of the prefix, so client "ws" does not match a path under
    // "//ws2/". With client "ws" and change 42, "//ws/depot/a.c" loses its first 5 characters and
    // becomes "//42/depot/a.c".
    StrBuf prefix;
    prefix << "//" << oldClient << "/";
    if (!path.StartsWith(prefix.Text(), prefix.Length())) return false;
    out.Clear();
    out << "//" << StrNum((int64_t)change) << "/";
    out.Append(path.Text() + prefix.Length(), path.Length() - prefix.Length());
    return true;
}

}   // namespace

// --- Commit: streams, fixes, shelves ------------------------------------------------

void DmUnzipData::MarkStreamChanges(int lastChange, Error *e) {
    // Each stream row flagged touched gets lastChange as its change number; the others are left
    // alone. The walk stops at the first failure.
    for (int i = 0; i < StreamCount() && !e->Test(); i++) {
        const UnzipStreamRow *s = static_cast<const UnzipStreamRow *>(streams->Get(i));
        if (s->touched) dm->SetStreamChange(s->st.STstream, lastChange, e);
    }
}

void DmUnzipData::CommitFixes(DbLockSet &ls, Error *e) {
    // Without fixes the method returns before it asks the lock set for the job and fix tables.
    if (e->Test() || !FixCount()) return;
    DbTable *jobTable = ls.GetDb(TBL_JOB, DbLockSet::WRITE);
    DbTable *fixTable = ls.GetDb(TBL_FIX, DbLockSet::WRITE);
    DbTable *fixRevTable = ls.GetDb(TBL_FIXREV, DbLockSet::WRITE);
    for (int i = 0; i < FixCount() && !e->Test(); i++) {
        DmpImportedFix *f = Fix(i);
        const DmpImportedChange *c = f->changeSlot >= 0 ? Change(f->changeSlot) : nullptr;
        // A fix follows its change: finalChange starts at -1 and becomes positive once the change
        // has a number here, so fixes of changes that were not written are passed over without an
        // error.
        if (!c || c->finalChange <= 0) continue;
        DmrJob job;
        job.JOjob.Set(f->fix.FXjob);
        // The job must exist on this server. A missing one skips only this fix, leaves the Error
        // unset and lets the import go on, with a trace at debug level 3 and above.
        if (!jobTable->Get(&job, e)) {
            if (Dvcs() >= 3) DebugPrintf("Fix of missing job %s skipped\n", f->fix.FXjob.Text());
            continue;
        }
        // The edits go into a copy; the array keeps the bundle's change number and client, and
        // NextImportedFix applies the same two replacements again.
        DmrFix row = f->fix;
        row.FXchange = c->finalChange;
        if (!clientOverride.IsEmpty()) row.FXclient.Set(clientOverride);
        // db.fix and db.fixrev receive the same row, and the job itself is updated only after both
        // writes succeeded.
        fixTable->Put(&row, e);
        if (!e->Test()) fixRevTable->Put(&row, e);
        if (!e->Test() && jobMgr)
            jobMgr->FixJob(FixSubmitted, row.FXjob, row.FXchange, c->ch.CHstatus, row.FXstatus, e);
        if (e->Test()) break;
        // Set only after the rows and the job update went through, because NextImportedFix reports
        // just the fixes that carry this mark.
        f->imported = 1;
        dm->LogChange(row.FXchange);
        dm->LogJob(row);
    }
}

int DmUnzipData::NextImportedFix(DmrFix &row) {
    // The cursor moves past skipped fixes as well, so a later call resumes after the one returned.
    // RewindImportedFixes restarts the walk.
    while (fixCursor < FixCount()) {
        const DmpImportedFix *f = Fix(fixCursor++);
        if (!f->imported) continue;
        row = f->fix;
        // An imported mark implies a valid changeSlot and a positive finalChange, as CommitFixes
        // checked both before setting it, so the lookup needs no test here.
        row.FXchange = Change(f->changeSlot)->finalChange;
        if (!clientOverride.IsEmpty()) row.FXclient.Set(clientOverride);
        return 1;
    }
    return 0;
}

void DmUnzipData::CommitShelf(DbLockSet &ls, Error *e) {
    // The shape is checked before a change number is drawn, so a refused bundle uses none up. It
    // takes exactly one change, one description, at least one revision and as many working records
    // as revisions, since record i is later paired with revision i.
    const int revCount = RevisionCount();
    const int descCount = descs ? descs->Count() : 0;
    if (ChangeCount() != 1 || descCount != 1 || revCount < 1 || workingRecs->Count() != revCount) {
        // A bundle of another shape would leave a change without its
        // files, or files of two changes under one number.
        DebugPrintf("Shelf metadata odd, bailing\n");
        e->Set(MsgDmUnzip::ShelfOdd);
        return;
    }
    DmpImportedChange *c = Change(0);
    const int number = services->NextChange(0, e);
    if (e->Test()) return;
    // CommitFixes at the end of this method skips fixes whose change has no positive finalChange,
    // so the number has to be stored before then.
    c->finalChange = number;
    // Only the copy is renumbered. c->ch keeps the bundle's number, which is still needed below to
    // recognise the old paths of the resolve records.
    DmrChange row = c->ch;
    row.CHchange = row.CHkey = number;
    if (!importUser.IsEmpty()) {
        row.CHuser.Set(importUser);
        row.CHimporter.Set(importUser);
    }
    if (!clientOverride.IsEmpty()) row.CHclient.Set(clientOverride);
    row.CHroot.Set(c->changeRoot);
    row.CHaccess = (int32_t)time(nullptr);
    if (services->ServerServices() & DmServices::SVC_DISTRIBUTED_MASTER) row.CHstatus |= 0x10;
    ls.GetDb(TBL_CHANGE, DbLockSet::WRITE)->Put(&row, e);
    // The same row goes to both db.change and db.changex.
    if (!e->Test()) ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE)->Put(&row, e);
    // A change with an identity also gets an index row that leads from the identity to the new
    // number; an empty identity gets none.
    if (!e->Test() && !row.CHidentity.IsEmpty()) {
        DmrChangeIdx idx;
        idx.CDidentity.Set(row.CHidentity);
        idx.CDchange = number;
        ls.GetDb(TBL_CHANGEIDX, DbLockSet::WRITE)->Put(&idx, e);
    }
    if (!e->Test()) {
        // The description is keyed by the new number, like the change row, so that the two stay
        // linked.
        DmrDesc desc = *Desc(0);
        desc.DEkey = number;
        ls.GetDb(TBL_DESC, DbLockSet::WRITE)->Put(&desc, e);
    }
    if (e->Test()) return;
    stats[5] = 1;
    lastImportedChange = c->ch.CHchange;
    DbTable *revsh = ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
    DbTable *workingx = ls.GetDb(TBL_WORKINGX, DbLockSet::WRITE);
    for (int i = 0; i < revCount && !e->Test(); i++) {
        const DmpImportedRevision &r = *Revision(i);
        DmrRev rev = r.rev;
        // Shelved revisions carry the shelf's new change number. SetTargetArchive then fills in
        // the librarian fields for this server, before the digester sees the row and before it is
        // stored.
        rev.REchange = number;
        SetTargetArchive(r, rev, e);
        if (digester && !e->Test()) digester->Digest(rev, row.CHuser, e);
        if (!e->Test()) revsh->Put(&rev, e);
        if (e->Test()) break;
        stats[6]++;
        // Slot i of workingRecs belongs to revision i; the equal counts checked at the top keep
        // this index in range.
        DmrWorking w = *static_cast<const DmrWorking *>(workingRecs->Get(i));
        StrBuf path;
        // The old client name is read from the record itself, so the path must be rewritten before
        // WOclient is overwritten below.
        if (!RewriteShelfPath(w.WOcfile, w.WOclient, number, path)) {
            e->Set(MsgDmUnzip::BadFormat) << "shelved file outside its change";
            break;
        }
        // The new number can differ in length from the old client name, so the rewritten path is
        // validated again before it is stored.
        DmvValidateName(path, VN_FILE_NAME, e);
        if (e->Test()) break;
        w.WOcfile.Set(path);
        // For a shelved file the client name is the change number in text form: shelf 42 gives
        // client "42" and a path starting with "//42/".
        w.WOclient.Set(StrNum((int64_t)number));
        w.WOchange = number;
        // The lot is passed by reference, so the number the call leaves in WOtraitlot is the one
        // written to db.workingx.
        AssignTraitLot(w.WOtraitlot, e);
        if (!e->Test()) workingx->Put(&w, e);
    }
    if (integrations && !e->Test()) {
        DbTable *resolvex = ls.GetDb(TBL_RESOLVEX, DbLockSet::WRITE);
        // Resolve records are matched against the change's number in the bundle, not a client
        // field: change 17 shelved here as 42 turns "//17/a.c" into "//42/a.c".
        StrBuf oldClient(StrNum((int64_t)c->ch.CHchange));
        for (int i = 0; i < resolveRecs->Count() && !e->Test(); i++) {
            DmrResolve rs = *static_cast<const DmrResolve *>(resolveRecs->Get(i));
            StrBuf path;
            if (!RewriteShelfPath(rs.RStfile, oldClient, number, path)) {
                e->Set(MsgDmUnzip::BadFormat) << "shelved resolve outside its change";
                break;
            }
            DmvValidateName(path, VN_FILE_NAME, e);
            if (e->Test()) break;
            rs.RStfile.Set(path);
            resolvex->Put(&rs, e);
        }
    }
    CommitTraits(ls.GetDb(TBL_TRAITS, DbLockSet::WRITE), e);
    CommitFixes(ls, e);
}

// --- Archives written by the import ----------------------------------------------------

void DmUnzipData::CheckArchiveTargets(DmFileArgs &fileArgs, Error *e) {
    if (e->Test()) return;
    ViewMap *protect = fileArgs.AccessMap();
    for (int i = 0; i < RevisionCount() && !e->Test(); i++) {
        const DmpImportedRevision &r = *Revision(i);
        const int d = r.archiveDecision;
        // Only the four decisions that make a new archive are checked; revisions that refer to an
        // existing archive or have none are passed over.
        if (d != AD_NEW && d != AD_NEW_RCS && d != AD_NEW_LAZY && d != AD_NEW_RCS_LAZY) continue;
        // An empty targetLbrFile means that the archive keeps the librarian file name given in the
        // bundle.
        const StrPtr &file = r.targetLbrFile.IsEmpty() ? r.rev.REafile : r.targetLbrFile;
        // A missing access map refuses the archive just as an unmatched path does.
        if (!protect || !protect->Check(LHS, file)) {
            e->Set(MsgDmUnzip::ArchiveOutsideWrite) << r.rev.REdfile << file;
            break;
        }
        // Only kept revision names can collide with one that is already there. The RCS decisions
        // are left out, and so are revisions without a target revision name.
        if (retainLbrRevisions && (d == AD_NEW || d == AD_NEW_LAZY) && !r.targetLbrRev.IsEmpty()) {
            Error le;
            std::unique_ptr<Lbr> lbr(services->MakeLbr(file, r.targetLbrRev, r.targetLbrType & 0xf, &le));
            if (!le.Test() && lbr->Exists())
                e->Set(MsgDmUnzip::RetainedRevExists) << r.rev.REdfile << r.targetLbrRev << file;
        }
    }
}

int DmUnzipData::WriteArchiveRequests(StrDict &out, bool want) const {
    if (!want) {
        // All four variables are set even when nothing is wanted, so the receiver finds an
        // explicit "nothing" in each.
        for (const char *v : {"file", "force", "archiveFile", "output"}) out.SetVar(v, "nothing");
        return 0;
    }
    // One slot per revision, in array order and whatever its decision, so a slot's index is also
    // its revision's index.
    std::vector<ArchiveRequestSlot> slots((size_t)RevisionCount());
    for (int i = 0; i < RevisionCount(); i++) {
        const DmpImportedRevision *r = Revision(i);
        slots[(size_t)i].decision = r->archiveDecision;
        slots[(size_t)i].lazy = (r->rev.REalazy & 1) != 0;
        // The request uses the librarian file name from the bundle, not targetLbrFile, which holds
        // this server's name for it.
        slots[(size_t)i].lbrFile.Set(r->rev.REafile);
    }
    return ArchiveRequest::Write(slots, out);
}

// --- Archives handed out -------------------------------------------------------------

DmpImportedRevision *DmUnzipData::NextArchiveRevision() {
    // The cursor steps through the slots without looking at archiveDecision, so the caller sees
    // each revision and chooses by its decision. RewindArchiveRevisions starts again at slot 0.
    if (archiveCursor >= RevisionCount()) return nullptr;
    return Revision(archiveCursor++);
}

// --- Pending changes for the push triggers ------------------------------------------

int DmUnzipData::TriggerPathMatches(int slot, ViewMap &paths) {
    // The scan ends at the first match, and stats[11] counts the paths tried: a match on the
    // change's third revision adds 3.
    StrBuf out;
    for (int i = 0; i < RevisionCount(); i++) {
        const DmpImportedRevision *r = Revision(i);
        if (r->changeSlot != slot) continue;
        stats[11]++;
        if (paths.Translate(LHS, r->rev.REdfile, out)) return 1;
    }
    return 0;
}

int DmUnzipData::MakePendingChange(int slot, Error *e) {
    DmpImportedChange *c = Change(slot);
    // Without a reserved number nothing is written and the result is 1 although the Error stays
    // unset, so the caller has to look at the return value too.
    if (!c || c->reservedChange <= 0) return 1;
    DmrChange row = c->ch;
    row.CHchange = row.CHkey = c->reservedChange;
    row.CHstatus = 0;
    row.CHroot.Set(c->changeRoot);
    DmrDesc desc;
    // A change without a description record is stored with an empty description.
    if (const DmrDesc *d = Desc(c->descSlot)) desc = *d;
    desc.DEkey = c->reservedChange;
    dm->PutChange(row, &desc, e);
    for (int i = 0; i < RevisionCount() && !e->Test(); i++) {
        const DmpImportedRevision &r = *Revision(i);
        if (r.changeSlot != slot) continue;
        DmrRev px = r.rev;
        px.REchange = c->reservedChange;
        // The pending row gets the target librarian fields, so a trigger that reads it is led to
        // the archive names of this server.
        SetTargetArchive(r, px, e);
        if (e->Test()) break;
        if (Dvcs() > 2)
            DebugPrintf("Making pending %s%s (%s %s) for change %d\n", px.REdfile.Text(), FmtRevSpec(px.RErev).Text(),
                        px.REafile.Text(), px.REarev.Text(), c->reservedChange);
        dm->PutRevPx(px, e);
    }
    return e->Test() ? 1 : 0;
}

void DmUnzipData::RemovePendingChange(int slot, Error *e) {
    // Undoes MakePendingChange for the same slot, finding the rows by the reserved number. The
    // Error must be free of failure on entry, as the loop that deletes the db.revpx rows stops on
    // one.
    const DmpImportedChange *c = Change(slot);
    if (!c || c->reservedChange <= 0) return;
    DmrChange row;
    row.CHchange = row.CHkey = c->reservedChange;
    dm->DelChange(row, e);
    for (int i = 0; i < RevisionCount() && !e->Test(); i++) {
        const DmpImportedRevision &r = *Revision(i);
        if (r.changeSlot != slot) continue;
        DmrRev px = r.rev;
        px.REchange = c->reservedChange;
        dm->DelRevPx(px, e);
    }
}

// --- Results ---------------------------------------------------------------------------

ImportResultCursor DmUnzipData::NewResultCursor(int skip) const {
    ImportResultCursor c;
    // A skipped kind starts at its end. With skip 5 changes and integrations begin at their
    // counts, so only revisions are reported.
    if (skip & 1) c.change = ChangeCount();
    if (skip & 2) c.revision = RevisionCount();
    if ((skip & 4) || !integrations) c.integration = IntegrationCount();
    return c;
}

int DmUnzipData::NextResultMessage(ImportResultCursor &cur, Error *e) const {
    // Each call reports one item and advances one position: first all changes, then revisions,
    // then integrations. The object itself is unchanged, so separate cursors can walk
    // independently.
    if (cur.change < ChangeCount()) {
        const DmpImportedChange *c = Change(cur.change++);
        // Presence is tested first because a change already here may have no finalChange. Without
        // presence, a number of 0 or below means nothing was written, as in a preview.
        if (c->presentCount) e->Set(MsgDmUnzip::ChangeWasPresent) << c->ch.CHchange;
        else if (c->finalChange <= 0) e->Set(MsgDmUnzip::ChangeWouldImport) << c->ch.CHchange;
        else e->Set(MsgDmUnzip::ChangeImportedAs) << c->ch.CHchange << c->finalChange;
        return 1;
    }
    if (cur.revision < RevisionCount()) {
        const DmpImportedRevision *r = Revision(cur.revision++);
        if (r->alreadyPresent) e->Set(MsgDmUnzip::FileWasPresent) << r->rev.REdfile << FmtRevSpec(r->rev.RErev);
        else
            e->Set(MsgDmUnzip::FileImportedAs)
                << r->rev.REdfile << FmtRevSpec(r->rev.RErev) << FmtRevSpec(r->rev.RErev);
        return 1;
    }
    if (cur.integration < IntegrationCount()) {
        const DmpImportedIntegration *in = Integration(cur.integration++);
        const DmpImportedIntegration *decider = in;
        // An "into" record with a partner is reported by the partner's decision: if slot 3 points
        // to slot 2 and slot 2 is ID_PRESENT, both are reported as present. The file names still
        // come from the record itself.
        if (DmHow::IsInto(in->in.INhow) && in->partnerSlot >= 0) decider = Integration(in->partnerSlot);
        switch (decider->integDecision) {
        case ID_DANGLING: e->Set(MsgDmUnzip::IntegIgnored) << in->in.INffile << in->in.INtfile; break;
        case ID_PRESENT: e->Set(MsgDmUnzip::IntegWasPresent) << in->in.INffile << in->in.INtfile; break;
        default: e->Set(MsgDmUnzip::IntegImported) << in->in.INffile << in->in.INtfile; break;
        }
        return 1;
    }
    return 0;
}

int DmUnzipData::NextTaggedChange(ImportResultCursor &cur, StrDict &out) const {
    // Advances the same change position as NextResultMessage, so a cursor shared by both would
    // report each change through only one of them.
    if (cur.change >= ChangeCount()) return 0;
    const DmpImportedChange *c = Change(cur.change++);
    int32_t number = c->ch.CHchange;
    DmvTypeChange::Get()->FmtVar(&number, out, StrRef("change"));
    if (c->presentCount) out.SetVar("alreadyPresent", "");
    else out.SetVar("renamedChange", StrNum((int64_t)c->finalChange));
    return 1;
}

const DmrChange *DmUnzipData::NextConflict() {
    // resultCursor indexes conflictChanges directly, so SortConflicts belongs before the first
    // call; sorting midway could repeat or skip changes.
    if (resultCursor >= ConflictCount()) return nullptr;
    return static_cast<const DmrChange *>(conflictChanges->Get(resultCursor++));
}

void DmUnzipData::SortConflicts() {
    if (!conflictChanges) return;
    DbRecord order;
    order.SetOrder(*conflictChanges, "CHchange=d");
    conflictChanges->Sort(order);
}

void DmUnzipData::WriteChangeDigestNotes(Error *e) {
    // Tally i belongs to change i. When checksums are not journalled the vector is empty and the
    // loop writes nothing.
    for (int i = 0; i < ChangeCount() && i < (int)changeTallies.size() && !e->Test(); i++) {
        const DmpImportedChange *c = Change(i);
        // -1 is the initial value of finalChange, so this change was never given a number and gets
        // no note.
        if (c->finalChange == -1) continue;
        int32_t count = 0;
        StrBuf sum;
        changeTallies[(size_t)i]->Final(&count, sum);
        WriteChangeChecksumNote(dm, c->finalChange, count, sum, e);
    }
}

// --- Purges ---------------------------------------------------------------------------

void DmUnzipData::PurgeStoredRevisions(DmArchivePurger &purger, Error *e) {
    for (int i = 0; i < RevisionCount() && !e->Test(); i++) {
        const DmpImportedRevision &r = *Revision(i);
        if (r.alreadyPresent) continue;
        // Only edit and integrate revisions with the 0x80 type bit go further, and those already
        // present were not written by this import.
        if (r.rev.REaction != ActEdit && r.rev.REaction != ActInteg) continue;
        if (!(r.rev.REtype & 0x80)) continue;
        // The purger needs the row as it was committed, so the final change number and target
        // librarian fields are worked out again on a copy.
        DmrRev row = r.rev;
        row.REchange = RowChange(r);
        SetTargetArchive(r, row, e);
        if (e->Test()) break;
        // The type of the stored archive is checked too, since SetTargetArchive can give the row
        // other librarian fields than the bundle had.
        if (!(row.REatype & 0x80) && (row.REatype & 0xf) != 4 && (row.REatype & 0xf) != 6) continue;
        purger.PurgeStoredRevisions(row, e);
    }
}

// --- Archive limits ---------------------------------------------------------------------

void DmUnzipData::SetArchiveLimits(std::unique_ptr<ArchiveLimits> limits) { archiveLimits = std::move(limits); }

void DmUnzipData::ApplyRetainDecisions(Error *e) {
    if (e->Test() || !archiveLimits) return;
    // The second callback returns a reference, so the limits can overwrite a revision's decision
    // in place; this must happen before the decisions are used to request archives.
    archiveLimits->ApplyRetain(
        RevisionCount(), [this](int i) -> const StrPtr & { return Revision(i)->rev.REdfile; },
        [this](int i) -> int & { return Revision(i)->archiveDecision; });
}

void DmUnzipData::PurgeLimitedFiles(DmArchivePurger &purger, Error *e) {
    if (e->Test() || !archiveLimits) return;
    auto files = archiveLimits->FilesToTrim(
        RevisionCount(), [this](int i) -> const StrPtr & { return Revision(i)->rev.REdfile; },
        [this](int i) -> int & { return Revision(i)->archiveDecision; });
    // Each entry pairs a depot file with the number of revisions to keep. The first failure ends
    // the loop and leaves the remaining files untrimmed.
    for (const auto &f : files) {
        if (e->Test()) break;
        purger.KeepRevisions(StrRef(f.first.c_str()), f.second, e);
    }
}
