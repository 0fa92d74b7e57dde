// The change form: saving and deleting a change.
#include <cstring>
#include <ctime>
#include <vector>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmscan.h"
#include "dm/dmservices.h"
#include "dm/dmworkrows.h"
#include "dm/forms/dmchangeform.h"
#include "dm/forms/dmchangeformmsg.h"
#include "dm/forms/dmjob.h"
#include "dm/msgdm.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"

namespace {

// Writes a checked change form to the database and deletes changes that nothing refers to any
// more. Save draws or confirms the number first, then writes the change row and description, the
// fixes and the opened files, since the later rows carry that number. Both Save and Delete test
// the stored rows again under their table locks, because the form was filled and checked earlier.
// On an edge server the commit server is told too: after the local write in Save, before the local
// removal in Delete. The counts and job lists kept in the manager describe the last save for its
// callers.
constexpr int CH_SUBMITTED = 0x01, CH_SHELVED = 0x02, CH_PROMOTED = 0x10, CH_UNSUBMITTED = 0x20;

// A count for a bracketed part of a message: empty when 0.
StrBuf Count(size_t n) {
    // An empty string, not "0", is what makes the message drop its bracketed part.
    StrBuf s;
    if (n) s << (int)n;
    return s;
}

// The stored opened row of w, when it is still in the change expected.
bool Current(DbTable *wt, int table, DmrWorking &w, int change, Error *e) {
    // Looks the row up by client path alone and then compares its change. On a match w is
    // overwritten with the stored row, so columns altered since the form was loaded survive the
    // later write. False can mean a missing row, another change or a failed read, so callers must
    // test e to tell the last from the others.
    DmrWorking cur;
    cur.WOcfile.Set(w.WOcfile);
    if (!DmGetWorking(wt, table, cur, e) || cur.WOchange != change) return false;
    w = cur;
    return true;
}

}   // namespace

// The result does not tell success from failure: a completed save and an error both return 0, and
// only the submit shortcut below returns 1. Callers have to look at e and SavedChange.
int ChangeMgr::Save(SpecData *data, Error *e) {
    auto *d = static_cast<ChangeSpecData *>(data);
    DmrChange &ch = d->change;
    jobsAdded.clear();
    jobsRemoved.clear();
    if (in->submitMode && in->hasNewDesc && nothingToEdit) return 1;

    // Declared before the lock set, so it is taken first and, as locals are destroyed in reverse
    // order, released last.
    DmClientLock clientLock(in->entityLocks, ch.CHclient, e);
    if (e->Test()) return 0;

    // A number from another server is taken before the lock set: the
    // remote counter write-locks the counters itself.
    DmServices *svc = in->services;
    const bool edge = svc && svc->IsEdgeServer();
    int given = 0;
    if (d->isNew && svc && !svc->Config().changeServer.IsEmpty()) {
        // Only a new change on a server with a change server configured gets its number here;
        // otherwise given stays 0 and the local counter is used under the locks.
        given = svc->NextChange(0, e);
        if (!given) return 0;
    }

    int wtable = dm->WorkingTable();
    // Only a forced save of a submitted change touches revision dates, so the revision tables are
    // left out of the lock set for all other saves.
    bool redate = d->force && (ch.CHstatus & CH_SUBMITTED);
    // Tables are named first and locked together by Lock. A table written further down, even
    // through dm or jobs, has to be named here beforehand.
    DbLockSet ls(dm->Env());
    ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    ls.GetDb(dm->LocksTable(), DbLockSet::WRITE);
    DbTable *wt = ls.GetDb(wtable, DbLockSet::WRITE);
    ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    ls.GetDb(TBL_CHANGEIDX, DbLockSet::WRITE);
    ls.GetDb(TBL_DESC, DbLockSet::WRITE);
    ls.GetDb(TBL_JOB, DbLockSet::WRITE);
    ls.GetDb(TBL_FIX, DbLockSet::WRITE);
    ls.GetDb(TBL_FIXREV, DbLockSet::WRITE);
    DbTable *changes = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    DbTable *revcx = nullptr;
    if (redate) {
        ls.GetDb(TBL_REV, DbLockSet::WRITE);
        ls.GetDb(TBL_REVDX, DbLockSet::WRITE);
        ls.GetDb(TBL_REVHX, DbLockSet::WRITE);
        // Read only: this table is used just to find the revisions of the change, and revcx stays
        // null unless redate is set.
        revcx = ls.GetDb(TBL_REVCX, DbLockSet::READ);
    }
    if (!ls.Lock(e)) return 0;

    DmrChange stored;
    if (d->isNew) {
        int number = given ? given : dm->NextCounter(StrRef("change"), 0, e);
        if (e->Test()) return 0;
        // A new change starts with its key equal to its number; an existing one keeps its stored
        // key below, which may differ.
        ch.CHchange = ch.CHkey = number;
        DmrChange taken;
        taken.CHchange = number;
        if (changes->Get(&taken, e)) {
            e->Set(MsgChangeForm::SequenceError) << FmtChangeTitle(number);
            return 0;
        }
        if (e->Test()) return 0;
    } else {
        stored.CHchange = ch.CHchange;
        if (!changes->Get(&stored, e)) {
            if (!e->Test()) e->Set(MsgDm::ChangeUnknown) << FmtChangeTitle(ch.CHchange);
            return 0;
        }
        if (!(ch.CHstatus & CH_SUBMITTED)) {
            // The form still says pending, but the change was submitted since it was loaded;
            // writing it would turn a submitted change back into a pending one.
            if (stored.CHstatus & CH_SUBMITTED) {
                e->Set(MsgDm::ChangeCommitted) << FmtChangeTitle(ch.CHchange);
                return 0;
            }
            // The stored shelved bit wins over the form's, as files may have been shelved or
            // unshelved meanwhile. With a form status of 0x00 and a stored 0x12, this step gives
            // 0x02 and the next adds 0x10, so 0x12 is written.
            if ((ch.CHstatus & CH_SHELVED) != (stored.CHstatus & CH_SHELVED))
                ch.CHstatus = (uint8_t)((ch.CHstatus & ~(CH_SUBMITTED | CH_SHELVED)) |
                                        (stored.CHstatus & (CH_SUBMITTED | CH_SHELVED)));
            if (ch.CHstatus & CH_SHELVED)
                ch.CHstatus = (uint8_t)(ch.CHstatus | (stored.CHstatus & (CH_PROMOTED | CH_UNSUBMITTED)));
        }
        if (!stored.CHimporter.IsEmpty()) ch.CHimporter.Set(stored.CHimporter);
        ch.CHkey = stored.CHkey;
    }
    int number = ch.CHchange;
    // The description is stored under the change's key, not its number, so this must follow the
    // key assignments above.
    d->desc.DEkey = ch.CHkey;
    dm->PutChange(ch, &d->desc, e);
    if (e->Test()) return 0;

    JobMgr *jobs = in->jobs;
    // Removals go before additions, so a job present in both sets ends up with the new fix. The
    // job itself is updated only after its fix row has changed, and only when a job manager was
    // given.
    for (const ChangeJobRow &r : d->fixesToRemove) {
        DmJobs::DelFix(dm, r.fix.FXjob, number, e);
        if (!e->Test() && jobs) jobs->FixJob(FixDeleted, r.fix.FXjob, number, ch.CHstatus, r.fix.FXstatus, e);
        if (e->Test()) return 0;
        jobsRemoved.emplace_back(r.fix.FXjob);
    }
    for (const ChangeJobRow &r : d->jobRows) {
        DmrFix f;
        f.FXjob.Set(r.fix.FXjob);
        f.FXchange = number;
        f.FXdate = (int32_t)time(nullptr);
        f.FXstatus.Set(r.fix.FXstatus);
        if (caller) {
            f.FXclient.Set(caller->ClientName());
            f.FXuser.Set(caller->user.USuser);
        }
        DmJobs::PutFix(dm, f, e);
        if (!e->Test() && jobs) jobs->FixJob(FixAdded, r.fix.FXjob, number, ch.CHstatus, r.fix.FXstatus, e);
        if (e->Test()) return 0;
        jobsAdded.emplace_back(r.fix.FXjob);
    }
    // Rows are read again under the write locks: a file reverted or moved
    // since the form was checked is left as it now is.
    int removed = 0, added = 0;
    // The form's copy may be stale, so only a row still in this change is moved, to 0, the default
    // change. A skipped row is not counted, which keeps the reported numbers true.
    for (int i = 0; i < d->filesToRemove.Count(); i++) {
        DmrWorking &w = ChangeSpecData::File(d->filesToRemove, i);
        if (!Current(wt, wtable, w, number, e)) {
            if (e->Test()) return 0;
            continue;
        }
        w.WOchange = 0;
        dm->PutWorking(w, nullptr, 0, e);
        if (e->Test()) return 0;
        removed++;
    }
    for (int i = 0; i < d->filesToAdd.Count(); i++) {
        DmrWorking &w = ChangeSpecData::File(d->filesToAdd, i);
        // The expected change is 0 here: a file that has meanwhile gone into another numbered
        // change is not pulled out of it.
        if (!Current(wt, wtable, w, 0, e)) {
            if (e->Test()) return 0;
            continue;
        }
        w.WOchange = number;
        dm->PutWorking(w, nullptr, 0, e);
        if (e->Test()) return 0;
        added++;
    }

    if (redate) {
        // Every copy of the revision rows takes the new date: the row and
        // its head copy.
        ViewMap *access = in->fileArgs ? in->fileArgs->AccessMap() : nullptr;
        DmrRevCx pos;
        pos.RXchange = number;
        DbCursor c(revcx);
        c.Position(&pos);
        // The matching rows are collected before any revision is written, so the cursor has
        // finished its walk by then.
        std::vector<DmrRevCx> cx;
        DmrRevCx x;
        while (c.Next(&x, e)) {
            if (x.RXchange != number) break;
            cx.push_back(x);
            x = DmrRevCx();
        }
        for (const DmrRevCx &one : cx) {
            if (e->Test()) return 0;
            // Files the caller's access map does not admit keep their old date; without file
            // arguments there is no map and none is skipped.
            if (access && !access->Check(0, one.RXdfile)) continue;
            DmrRev r;
            r.REdfile.Set(one.RXdfile);
            r.RErev = one.RXrev;
            if (!dm->GetRev(r, e)) continue;
            r.REdate = ch.CHdate;
            dm->PutRev(r, 0, 0, e);
        }
        if (e->Test()) return 0;
    }
    // Released here so that no table lock is held during the call to the commit server.
    ls.UnlockAll();

    if (edge) {
        // The commit server keeps a copy of every change of its edges.
        DbArray fixes(*GetSchemas().fix);
        for (const ChangeJobRow &r : d->jobRows) {
            DmrFix f;
            f.FXjob.Set(r.fix.FXjob);
            f.FXchange = number;
            f.FXstatus.Set(r.fix.FXstatus);
            fixes.New(&f);
        }
        // The flag is true for an update and false for a new change. The list holds the fixes
        // added by this save, not those removed.
        svc->AddChangeOnCommit(ch, d->desc, &fixes, !d->isNew, e);
        if (e->Test()) return 0;
    }

    savedChange = number;
    if (d->isNew)
        e->Set(MsgChangeForm::Created) << FmtChangeTitle(number) << Count((size_t)added) << Count(d->jobRows.size());
    else
        e->Set(MsgChangeForm::Updated) << FmtChangeTitle(number) << Count((size_t)added) << Count((size_t)removed)
                                       << Count(d->jobRows.size()) << Count(d->fixesToRemove.size());
    fixesAdded = (int)d->jobRows.size();
    filesAdded = added;
    return 0;
}

int ChangeMgr::CheckName(const StrPtr *formName, Error *e) {
    // A missing name is parsed as an empty one. The result is 1 only if the name parses and the
    // change can be read.
    int number = 0;
    DmvParseChange(number, formName ? *formName : StrRef::Null(), e);
    if (e->Test()) return 0;
    DmrChange ch;
    return dm->GetChange(number, ch, 0, e) ? 1 : 0;
}

int ChangeMgr::Delete(const StrPtr *formName, bool force, Error *e) {
    // The tables that are only counted are locked for reading, and the locks last until the method
    // returns, so no file or fix can be attached between the checks and the removal.
    DbLockSet ls(dm->Env());
    ls.GetDb(TBL_STASH, DbLockSet::WRITE);
    DbTable *revcx = ls.GetDb(TBL_REVCX, DbLockSet::READ);
    DbTable *wt = ls.GetDb(dm->WorkingTable(), DbLockSet::READ);
    ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
    ls.GetDb(TBL_CHANGEX, DbLockSet::WRITE);
    ls.GetDb(TBL_CHANGEIDX, DbLockSet::WRITE);
    ls.GetDb(TBL_DESC, DbLockSet::WRITE);
    DbTable *fixrev = ls.GetDb(TBL_FIXREV, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;

    int number = 0;
    DmvParseChange(number, formName ? *formName : StrRef::Null(), e);
    if (e->Test()) return 0;
    DmrChange ch;
    if (!dm->GetChange(number, ch, 0, e)) return 0;
    // Force skips only the ownership check; the checks for shelved files, opened files, fixes and
    // revisions still apply.
    if (!force && caller) {
        dm->CheckChangeOwner(number, caller->ClientName(), caller->user.USuser, e);
        if (e->Test()) return 0;
    }
    if (ch.CHstatus & CH_SHELVED) {
        e->Set(MsgChangeForm::HasShelved) << FmtChangeTitle(number);
        return 0;
    }
    if (!(ch.CHstatus & CH_SUBMITTED)) {
        StrBuf prefix;
        // The closing slash keeps similar names apart: for client ws the prefix is //ws/, which
        // does not match //ws2/a.c. Rows are in path order, so the scan can start at the prefix
        // and stop at the first row outside it.
        prefix << "//" << ch.CHclient << "/";
        DmrWorking pos;
        wt->Key()->SetLowest(&pos);
        pos.WOcfile.Set(prefix);
        DbCursor c(wt);
        c.Position(&pos);
        int open = 0;
        DmrWorking w;
        DmrWorkingG g;
        // The working table comes in two row layouts, and the cursor must be given the matching
        // row type. Rows of the second layout are copied to the common one before they are
        // compared.
        bool graph = dm->WorkingTable() == TBL_WORKINGG;
        while (graph ? c.Next(&g, e) : c.Next(&w, e)) {
            const DmrWorking *row = &w;
            DmrWorking conv;
            if (graph) {
                DmCopyWorkingColumns(conv, g);
                row = &conv;
            }
            if (row->WOcfile.Length() < prefix.Length() || StrPtr::SCompareN(prefix, row->WOcfile)) break;
            if (row->WOchange == number) open++;
        }
        if (e->Test()) return 0;
        if (open) {
            e->Set(MsgChangeForm::HasOpened) << FmtChangeTitle(number) << open;
            return 0;
        }
    }
    {
        DmrFix pos;
        // The other key columns are set to their lowest values so that the cursor starts at the
        // first fix of this change; the count ends at the first row of another.
        fixrev->Key()->SetLowest(&pos);
        pos.FXchange = number;
        DbCursor c(fixrev);
        c.Position(&pos);
        int fixes = 0;
        DmrFix f;
        while (c.Next(&f, e) && f.FXchange == number) fixes++;
        if (e->Test()) return 0;
        if (fixes) {
            e->Set(MsgChangeForm::HasFixes) << FmtChangeTitle(number) << fixes;
            return 0;
        }
    }
    if (ch.CHstatus & CH_SUBMITTED) {
        DmrRevCx pos;
        pos.RXchange = number;
        DbCursor c(revcx);
        c.Position(&pos);
        int revs = 0;
        DmrRevCx x;
        while (c.Next(&x, e) && x.RXchange == number) revs++;
        if (e->Test()) return 0;
        if (revs) {
            e->Set(MsgChangeForm::HasRevisions) << FmtChangeTitle(number) << revs;
            return 0;
        }
    }
    // A change of a client whose name holds a "/" has a stash row.
    if (const char *slash = strchr(ch.CHclient.Text(), '/')) {
        DmrStash s;
        // Splits at the first slash and keeps it in the id: ws/main gives client ws and id /main.
        s.SSclient.Set(ch.CHclient.Text(), (int)(slash - ch.CHclient.Text()));
        s.SSid.Set(slash);
        s.SStype = 0;
        s.SSseq = 1;
        dm->DelStash(s, e);
        if (e->Test()) return 0;
    }
    if (in->services && in->services->IsEdgeServer()) {
        // Comes before the local removal, so if the commit server reports an error the change is
        // still here.
        in->services->DeleteChangeOnCommit(ch, e);
        if (e->Test()) return 0;
    }
    dm->DelChange(ch, e);
    if (e->Test()) return 0;
    e->Set(MsgChangeForm::Deleted) << FmtChangeTitle(number);
    return 1;
}
