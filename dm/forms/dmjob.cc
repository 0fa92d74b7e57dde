// Jobs: the job form, its presets, new-job naming, fixes.
#include "dm/forms/dmjob.h"

#include <algorithm>
#include <ctime>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "dm/forms/dmchangeformmsg.h"
#include "dm/forms/msgdmjob.h"
#include "dm/ident/msgdmident.h"
#include "dm/msgdm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "support/strarray.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

// Keeps jobs, their body fields and the fixes that tie them to changes. The DmJobs functions work
// on rows and mostly take their own table locks; JobMgr drives the form on top of them, with Load,
// Validate and Save working on a JobSpecData. Fixes are stored twice, in db.fix and db.fixrev, and
// the code that writes them updates both under one lock set. Save and Delete hold an outer lock
// set while calling functions that lock the same tables again, so nested lock sets must keep
// working. FixJob queues the jobs it touches for NextTouched.
constexpr int JobNameOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_NUMERIC;

bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

}   // namespace

void JobSpecData::SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) {
    BodySpecData::SetValue(sd, x, words, e);
    if (!e->Test() && sd->code == 101)
        if (const StrBuf *v = Field(101)) job.JOjob.Set(*v);
}

// --- Job and fix rows ------------------------------------------------------------

namespace {

// The fixes of a change from db.fixrev (locked by the caller).
void ChangeFixes(DbTable *fixrev, int change, std::vector<DmrFix> &out, Error *e) {
    // SetLowest gives the rest of the key its lowest values, so the cursor starts at the first job
    // of this change, and the loop stops at the first row of another change. That needs db.fixrev
    // ordered by change first. Rows are appended; out is not cleared.
    DmrFix pos;
    fixrev->Key()->SetLowest(&pos);
    pos.FXchange = change;
    DbCursor c(fixrev);
    c.Position(&pos);
    DmrFix f;
    while (c.Next(&f, e) && f.FXchange == change) {
        out.push_back(f);
        f = DmrFix();
    }
}

void PutBoth(DbTable *fix, DbTable *fixrev, const DmrFix &row, Error *e) {
    if (e->Test()) return;
    fix->Put(&row, e);
    if (!e->Test()) fixrev->Put(&row, e);
}

// Does nothing when e is already set, so calls can be chained, and leaves the second table alone
// when the first delete fails. The caller picks the order of the tables.
void DelBoth(DbTable *first, DbTable *second, const DmrFix &row, Error *e) {
    if (e->Test()) return;
    first->Delete(&row, e);
    if (!e->Test()) second->Delete(&row, e);
}

// Both fix tables for writing.
struct FixTables {
    // Names the tables but takes no lock: the user must call ls.Lock and check it before touching
    // fix or fixrev.
    explicit FixTables(Dm *dm) : ls(dm->Env()) {
        fix = ls.GetDb(TBL_FIX, DbLockSet::WRITE);
        fixrev = ls.GetDb(TBL_FIXREV, DbLockSet::WRITE);
    }
    DbLockSet ls;
    DbTable *fix, *fixrev;
};

}   // namespace

// Returns 1 if found, else 0. For a missing job, JOB_DOESNT_EXIST and JOB_UNKNOWN set a message,
// while other modes leave e unset. The name is checked first, and an empty one is allowed unless
// the mode is JOB_TEST.
int DmJobs::GetJob(Dm *dm, const StrPtr &name, DmrJob &row, int mode, Error *e) {
    row = DmrJob();
    row.JOjob.Set(name);
    DmvValidateName(row.JOjob, JobNameOpts | (mode != JOB_TEST ? VN_ALLOW_EMPTY : 0), e);
    if (e->Test()) return 0;
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_JOB, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    if (t->Get(&row, e) > 0) return 1;
    if (e->Test()) return 0;
    if (mode == JOB_DOESNT_EXIST) e->Set(MsgJobForm::NoSuchJob) << name;
    else if (mode == JOB_UNKNOWN) e->Set(MsgDmJob::JobUnknown) << name;
    return 0;
}

// Takes the name as it stands and sets no message for a missing job. False covers both a missing
// job and a failed read, so callers tell them apart by testing e.
bool DmJobs::GetJob(Dm *dm, const StrPtr &job, DmrJob &row, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_JOB, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    row = DmrJob();
    row.JOjob.Set(job);
    return t->Get(&row, e) > 0;
}

int DmJobs::PutJob(Dm *dm, const DmrJob &row, int force, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_JOB, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    // The stored row is read under the write lock, so it cannot change between the comparison and
    // the Put. Zero comes back both for no difference and for an error.
    DmrJob stored;
    stored.JOjob.Set(row.JOjob);
    int found = t->Get(&stored, e);
    if (e->Test()) return 0;
    // The date and the description alone do not make a change.
    if (!force && found && !DmrJob::Differs(stored, row)) return 0;
    dm->LogJob(row);
    t->Put(&row, e);
    return e->Test() ? 0 : 1;
}

void DmJobs::DelJob(Dm *dm, const DmrJob &row, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_JOB, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    dm->LogJob(row);
    t->Delete(&row, e);
}

int DmJobs::GetJobDesc(Dm *dm, const StrPtr &job, DmrJobDesc &row, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_JOBDESC, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    row = DmrJobDesc();
    row.JDjob.Set(job);
    if (t->Get(&row, e) > 0) return 1;
    if (!e->Test()) e->Set(MsgDm::DescMissing) << job;
    return 0;
}

void DmJobs::DelJobDesc(Dm *dm, const StrPtr &job, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_JOBDESC, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrJobDesc row;
    row.JDjob.Set(job);
    t->Delete(&row, e);
}

void DmJobs::PutFix(Dm *dm, int change, DmrJob &job, const StrPtr &user, const StrPtr &client, const StrPtr &status,
                    Error *e) {
    DbLockSet ls(dm->Env());
    // Locked along with the fix tables so that the job cannot be deleted between the check and the
    // new fix.
    DbTable *jobs = ls.GetDb(TBL_JOB, DbLockSet::READ);
    DbTable *fix = ls.GetDb(TBL_FIX, DbLockSet::WRITE);
    DbTable *fixrev = ls.GetDb(TBL_FIXREV, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    // The read below uses job as its buffer, so the name for the message is kept apart. On success
    // the fix takes its job name from the stored row.
    StrBuf name(job.JOjob);
    if (jobs->Get(&job, e) <= 0) {
        if (!e->Test()) e->Set(MsgJobForm::NoSuchJob) << name;
        return;
    }
    dm->LogJob(job);
    dm->LogChange(change);
    DmrFix row;
    row.FXjob.Set(job.JOjob);
    row.FXchange = change;
    row.FXdate = (int32_t)time(nullptr);
    row.FXstatus.Set(status);
    row.FXclient.Set(client);
    row.FXuser.Set(user);
    PutBoth(fix, fixrev, row, e);
}

// The FXdate in fix is not used: the stored row gets the current time.
void DmJobs::PutFix(Dm *dm, const DmrFix &fix, Error *e) {
    DmrJob job;
    job.JOjob.Set(fix.FXjob);
    PutFix(dm, fix.FXchange, job, fix.FXuser, fix.FXclient, fix.FXstatus, e);
}

void DmJobs::DelFix(Dm *dm, const StrPtr &job, int change, Error *e) {
    FixTables t(dm);
    if (!t.ls.Lock(e)) return;
    DmrFix row;
    row.FXjob.Set(job);
    row.FXchange = change;
    // Read first: a delete of a missing row would still be journalled.
    if (t.fix->Get(&row, e) <= 0) {
        if (!e->Test()) e->Set(MsgDmJob::NoSuchFix);
        return;
    }
    t.fix->Delete(&row, e);
    if (e->Test()) return;
    dm->LogJob(row);
    dm->LogChange(change);
    t.fixrev->Delete(&row, e);
}

// Compares by job name alone. With old jobs a, b and new jobs b, c, it deletes a, adds c and
// leaves the row of b as stored, with its date and status. SetFixesOfChange, in contrast, rewrites
// such rows.
void DmJobs::ReplaceFixesOfChange(Dm *dm, const std::vector<DmrFix> &oldRows, const std::vector<DmrFix> &newRows,
                                  Error *e) {
    auto has = [](const std::vector<DmrFix> &rows, const StrPtr &job) {
        for (const DmrFix &r : rows)
            if (Same(r.FXjob, job)) return true;
        return false;
    };
    FixTables t(dm);
    if (!t.ls.Lock(e)) return;
    for (const DmrFix &r : oldRows) {
        if (e->Test()) return;
        if (!has(newRows, r.FXjob)) DelBoth(t.fix, t.fixrev, r, e);
    }
    for (const DmrFix &r : newRows) {
        if (e->Test()) return;
        if (!has(oldRows, r.FXjob)) PutBoth(t.fix, t.fixrev, r, e);
    }
}

void DmJobs::SetFixesOfChange(Dm *dm, int change, const std::vector<DmrFix> &rows, Error *e) {
    FixTables t(dm);
    if (!t.ls.Lock(e)) return;
    std::vector<DmrFix> current;
    // Collected before the first delete, so the cursor does not run over a table being changed.
    // The new rows are written as given, so the caller must have set their FXchange to this
    // change.
    ChangeFixes(t.fixrev, change, current, e);
    for (const DmrFix &r : current) {
        if (e->Test()) return;
        DelBoth(t.fixrev, t.fix, r, e);
    }
    for (const DmrFix &r : rows) {
        if (e->Test()) return;
        PutBoth(t.fix, t.fixrev, r, e);
    }
}

void DmJobs::DelFixesOfChange(Dm *dm, int change, Error *e) {
    FixTables t(dm);
    if (!t.ls.Lock(e)) return;
    std::vector<DmrFix> rows;
    ChangeFixes(t.fixrev, change, rows, e);
    for (const DmrFix &r : rows) DelBoth(t.fixrev, t.fix, r, e);
}

void DmJobs::RenumberFixes(Dm *dm, int oldChange, int newChange, Error *e) {
    FixTables t(dm);
    if (!t.ls.Lock(e)) return;
    RenumberFixes(t.fix, t.fixrev, oldChange, newChange, e);
}

// The caller must hold write locks on both tables. A fix passes to a new client and user only if
// both are given and its client differs. With equal change numbers, the other fixes are skipped.
void DmJobs::RenumberFixes(DbTable *fix, DbTable *fixrev, int oldChange, int newChange, Error *e, const StrPtr *client,
                           const StrPtr *user) {
    std::vector<DmrFix> rows;
    ChangeFixes(fixrev, oldChange, rows, e);
    for (DmrFix &r : rows) {
        if (e->Test()) return;
        bool takeOver = client && user && !Same(r.FXclient, *client);
        if (oldChange == newChange && !takeOver) continue;
        // Deleted under the old number first, because once FXchange is altered the row no longer
        // identifies the stored one. Moving change 12 to 40 deletes the row for 12, then puts the
        // one for 40.
        DelBoth(fixrev, fix, r, e);
        if (e->Test()) return;
        r.FXchange = newChange;
        if (takeOver) {
            r.FXclient.Set(*client);
            r.FXuser.Set(*user);
        }
        PutBoth(fix, fixrev, r, e);
    }
}

void DmJobs::FixesOfChange(Dm *dm, int change, std::vector<DmrFix> &out, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *fr = ls.GetDb(TBL_FIXREV, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    ChangeFixes(fr, change, out, e);
}

void DmJobs::FixesOfJob(Dm *dm, const StrPtr &job, std::vector<DmrFix> &out, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *ft = ls.GetDb(TBL_FIX, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DmrFix pos;
    // Same walk as in ChangeFixes, but it needs db.fix ordered by job first.
    ft->Key()->SetLowest(&pos);
    pos.FXjob.Set(job);
    DbCursor c(ft);
    c.Position(&pos);
    DmrFix f;
    while (c.Next(&f, e) && Same(f.FXjob, job)) {
        out.push_back(f);
        f = DmrFix();
    }
}

void DmJobs::ValidateName(StrBuf &name, Error *e) { DmvValidateName(name, JobNameOpts, e); }

// --- JobMgr ----------------------------------------------------------------------

JobMgr::JobMgr(Dm *d, DmServices *s, DmCaller *c, DmSpecMsg *msg, Error *e)
    : BodyMgr(d, c, msg, SPK_JOB, 'j', e), services(s) {
    if (e->Test() || !spec) return;
    // The name field, code 101, is the one a job form cannot do without. The other four pointers
    // may be null, and code that uses them tests for that.
    jobField = spec->Find(101);
    statusField = spec->Find(102);
    userField = spec->Find(103);
    dateField = spec->Find(104);
    descField = spec->Find(105);
    if (!jobField) {
        e->Set(MsgSpec::NoSuchCode);
        e->Set(MsgJobForm::TemplateUnusable);
    }
}

JobMgr::~JobMgr() = default;

SpecData *JobMgr::MakeSpecData(bool force, bool, Error *) { return new JobSpecData(force); }

const StrPtr *JobMgr::SpecText() {
    if (!spec) return nullptr;
    // The result points to a member, so the next call overwrites the text an earlier caller
    // received.
    specText.Clear();
    spec->Encode(specText);
    return &specText;
}

void JobMgr::Load(const StrPtr *formName, SpecData *data, Error *e) {
    auto *d = static_cast<JobSpecData *>(data);
    d->exists = false;
    // No name, an empty name and the exact word new start a new job. Any other name without a job
    // behind it stays in the name field, and the defaults below fill in the rest.
    if (formName && !formName->IsEmpty() && !(*formName == "new")) {
        StrBuf n(*formName);
        DmJobs::ValidateName(n, e);
        if (e->Test()) return;
        d->exists = DmJobs::GetJob(dm, n, d->job, e);
        if (e->Test()) return;
        d->job.JOjob.Set(n);
        if (d->exists) ReadBody(n, *d, e);
        else d->SetField(101, n);
    } else {
        d->job.JOjob.Set("new");
        d->SetField(101, StrRef("new"));
    }
    if (e->Test()) return;
    if (!d->exists) LoadDefaults(*d, e);
    if (e->Test()) return;
    // A stored job whose body lacks the name field stops here; RebuildJob is what adds that field.
    if (!d->Field(101)) e->Set(MsgJobForm::MustUpgrade);
}

void JobMgr::Validate(SpecData *data, Error *e) {
    auto *d = static_cast<JobSpecData *>(data);
    d->exists = false;
    const StrBuf *n = d->Field(101);
    if (!n) {
        e->Set(MsgJobForm::FieldMissing) << (jobField ? StrRef(jobField->tag) : StrRef("Job"));
        e->Set(MsgJobForm::MissingName);
        return;
    }
    StrBuf jobName(*n);
    if (Same(jobName, StrRef("job"))) {
        e->Set(MsgJobForm::Reserved);
        return;
    }
    if (jobName == "new") {
        // The job keeps the name new for now: Save picks the number, since it holds the locks that
        // make it unique.
        d->changed = true;
        d->newName = true;
        d->job.JOjob.Set(jobName);
    } else {
        DmJobs::ValidateName(jobName, e);
        if (e->Test()) return;
        d->SetField(101, jobName);
        // Read into a separate row, so the stored columns do not land in d->job.
        DmrJob row;
        d->exists = DmJobs::GetJob(dm, jobName, row, e);
        if (e->Test()) return;
        if (!d->exists) d->changed = true;
        d->job.JOjob.Set(jobName);
    }
    ApplyPresets(*d, nullptr, e);
    if (e->Test()) return;
    name.Set(d->job.JOjob);
}

int JobMgr::Save(SpecData *data, Error *e) {
    auto *d = static_cast<JobSpecData *>(data);
    if (d->changed) {
        // Locked together so that the number, body, index words and job row are written with no
        // other writer in between. An unchanged job skips all this and just gets a message.
        DbLockSet ls(dm->Env());
        ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
        DbTable *jobs = ls.GetDb(TBL_JOB, DbLockSet::WRITE);
        ls.GetDb(TBL_BODTEXT, DbLockSet::WRITE);
        ls.GetDb(TBL_IXTEXT, DbLockSet::WRITE);
        if (!ls.Lock(e)) return 0;
        if (d->newName) {
            // The number is taken under the write lock, so two saves of
            // "new" at once never take the same name; a server with a job
            // server (an edge server's commit server) takes it there.
            const bool remote = services && !services->Config().jobServer.IsEmpty();
            // A job may already exist under a name the counter reaches later. If number 12 gives a
            // name that is taken, the loop asks for another number.
            for (;;) {
                int n = remote ? services->NextJob(0, e) : dm->NextCounter(StrRef("job"), 0, e);
                if (e->Test()) return 0;
                StrBuf candidate;
                FmtJobName(candidate, StrRef("job"), n);
                DmrJob probe;
                probe.JOjob.Set(candidate);
                if (!jobs->Get(&probe, e)) {
                    if (e->Test()) return 0;
                    d->job.JOjob.Set(candidate);
                    break;
                }
            }
            d->SetField(101, d->job.JOjob);
            // Nothing is stored under the new name yet, so WriteBody has to start from an empty
            // list and write the whole body.
            d->stored.clear();
            name.Set(d->job.JOjob);
        }
        const StrBuf *desc = d->Field(105);
        // The row takes at most 31 bytes: a 40-byte description is cut, a 20-byte one copied in
        // full. The body keeps the full text.
        if (desc) d->job.JOdesc.Set(desc->Text(), desc->Length() < 31 ? desc->Length() : 31);
        else d->job.JOdesc.Clear();
        // These values live in the body fields, so the row leaves them blank; RebuildJob does the
        // same for the jobs it converts.
        d->job.JOuser.Clear();
        d->job.JOdate = 0;
        d->job.JOstatus = 0;
        WriteBody(*d, e);
        if (e->Test()) return 0;
        // Forced, since an edit to the body may show no difference in the job row.
        DmJobs::PutJob(dm, d->job, 1, e);
        if (e->Test()) return 0;
        d->stored = d->body;
    }
    e->Set(d->changed ? MsgJobForm::Saved : MsgJobForm::NotChanged) << d->job.JOjob;
    return d->changed ? 1 : 0;
}

int JobMgr::CheckName(const StrPtr *formName, Error *e) {
    DmrJob row;
    StrBuf n(formName ? *formName : StrRef::Null());
    if (DmJobs::GetJob(dm, n, row, e)) return 1;
    if (!e->Test()) e->Set(MsgJobForm::NoSuchJob) << n;
    return 0;
}

int JobMgr::Delete(const StrPtr *formName, bool, Error *e) {
    StrBuf n(formName ? *formName : StrRef::Null());
    DmrJob row;
    if (!DmJobs::GetJob(dm, n, row, e)) {
        if (!e->Test()) e->Set(MsgJobForm::NoSuchJob) << n;
        return 0;
    }
    DbLockSet ls(dm->Env());
    ls.GetDb(TBL_JOB, DbLockSet::WRITE);
    ls.GetDb(TBL_FIX, DbLockSet::WRITE);
    ls.GetDb(TBL_FIXREV, DbLockSet::WRITE);
    ls.GetDb(TBL_BODTEXT, DbLockSet::WRITE);
    ls.GetDb(TBL_IXTEXT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    std::vector<DmrFix> fixes;
    // Checked while the fix tables are locked for writing, so no fix can appear between this check
    // and the delete.
    DmJobs::FixesOfJob(dm, row.JOjob, fixes, e);
    if (e->Test()) return 0;
    if (!fixes.empty()) {
        e->Set(MsgJobForm::HasFixes) << n << (int)fixes.size();
        return 0;
    }
    JobSpecData d(false);
    d.job = row;
    ReadBody(row.JOjob, d, e);
    if (e->Test()) return 0;
    // Writing an empty body is how the job's text rows and index words are removed. The job row
    // follows once that has succeeded.
    d.body.clear();
    WriteBody(d, e);
    if (e->Test()) return 0;
    DmJobs::DelJob(dm, row, e);
    if (e->Test()) return 0;
    e->Set(MsgJobForm::Deleted) << row.JOjob;
    return 1;
}

void JobMgr::RebuildJob(const StrPtr &job, Error *e) {
    DmrJob row;
    if (!DmJobs::GetJob(dm, job, row, e)) {
        if (!e->Test()) e->Set(MsgJobForm::NoSuchJob) << job;
        return;
    }
    JobSpecData d(false);
    d.job = row;
    ReadBody(job, d, e);
    if (e->Test()) return;
    // Taken before the fields below are added, as it must list what is in the database now and
    // nothing more.
    std::vector<JobSpecData::Value> copy = d.body;
    bool old = !d.Field(101);
    DbLockSet ls(dm->Env());
    ls.GetDb(TBL_JOB, DbLockSet::WRITE);
    ls.GetDb(TBL_JOBDESC, DbLockSet::WRITE);
    ls.GetDb(TBL_BODTEXT, DbLockSet::WRITE);
    ls.GetDb(TBL_IXTEXT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    DmrJobDesc jd;
    if (old) {
        // A missing description row sets an error and ends the rebuild before anything is written.
        if (!DmJobs::GetJobDesc(dm, job, jd, e)) return;
        static const char *const words[] = {"open", "closed", "suspended"};
        d.SetField(101, job);
        if (dateField) d.SetField(dateField->code, FmtZeroPad12(row.JOdate));
        if (statusField) d.SetField(statusField->code, StrRef(row.JOstatus < 3 ? words[row.JOstatus] : "invalid"));
        if (userField) d.SetField(userField->code, row.JOuser);
        if (descField) d.SetField(descField->code, jd.JDdesc);
    }
    // Every row and index word removed, then written again.
    std::vector<JobSpecData::Value> full = d.body;
    // The first write has the present values as stored and an empty body, so it removes; the
    // second has nothing stored and the full body, so it adds. One write with equal lists would
    // find nothing to do.
    d.stored = copy;
    d.body.clear();
    WriteBody(d, e);
    if (e->Test()) return;
    d.stored.clear();
    d.body = full;
    WriteBody(d, e);
    if (e->Test() || !old) return;
    // The old columns are now in the body, so the row is blanked. The description row goes last,
    // once the job row has been written.
    row.JOuser.Clear();
    row.JOdate = 0;
    row.JOstatus = 0;
    DmJobs::PutJob(dm, row, 1, e);
    if (!e->Test()) DmJobs::DelJobDesc(dm, job, e);
}

// --- Fixes applied to jobs ---------------------------------------------------

void JobMgr::GetFixStatus(StrBuf &out) const {
    out.Clear();
    if (statusField) statusField->GetPreset(out, "fix");
    if (out.IsEmpty()) out.Set("closed");
}

void JobMgr::CheckFixStatus(StrBuf &status, Error *e) const {
    // The word same asks to leave the status alone, so it needs no match in the list. Without a
    // status field or a value list, any word passes.
    if (!statusField || statusField->values.IsEmpty() || status == "same") return;
    if (statusField->CheckValue(status)) return;
    e->Set(MsgChangeForm::FixStatusValues) << statusField->values;
}

void JobMgr::FixJob(int fix, const StrPtr &job, int change, int status, const StrPtr &fixStatus, Error *e) {
    JobSpecData d(false);
    d.job.JOjob.Set(job);
    ReadBody(job, d, e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env());
    ls.GetDb(TBL_JOB, DbLockSet::WRITE);
    ls.GetDb(TBL_BODTEXT, DbLockSet::WRITE);
    ls.GetDb(TBL_IXTEXT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    if (fix == FixSubmitted) dm->LogRecord(StrRef("job"), job);
    // The status changes on submit, or when a fix is added to a change already submitted (bit 1 of
    // status). Adding to a pending change or deleting a fix leaves it as it is.
    if (statusField && !(fixStatus == "same") && (fix == FixSubmitted || (fix == FixAdded && (status & 1))))
        d.SetField(statusField->code, fixStatus);

    JobTouch t;
    t.fix = fix;
    t.job.Set(job);
    t.change = change;
    t.fixStatus.Set(fixStatus);
    t.actionText << ((status & 1) ? "submitted" : "pending") << " " << FmtChangeTitleLower(change) << " "
                 << (fix == FixAdded     ? "added"
                     : fix == FixDeleted ? "deleted"
                                         : "submitted");

    BodyDict p;
    if (caller) p.user.Set(caller->user.USuser);
    p.action.Set(t.actionText);
    // Runs after the status is set, so the preset of the status field sees the new value in p.old.
    // Fields other than SDO_ALWAYS are skipped, and an empty result keeps the current value.
    for (int i = 0; i < spec->Count(); i++) {
        SpecElem *f = spec->Get(i);
        if (f->opt != SDO_ALWAYS) continue;
        const StrBuf *cur = d.Field(f->code);
        p.old.Set(cur ? StrRef(*cur) : StrRef(""));
        StrBuf v;
        PresetValue(f, p, v, e);
        if (e->Test()) return;
        if (!v.IsEmpty()) d.SetField(f->code, v);
    }
    // Formatted after the presets so that the text shows the job as it is about to be written. The
    // touch is queued only once WriteBody succeeds.
    spec->Format(&d, t.formText);
    WriteBody(d, e);
    if (e->Test()) return;
    touched.push_back(std::move(t));
}

// Hands out touched jobs in the order FixJob queued them, then null. The pointer refers into a
// vector that FixJob grows, so it must not be kept across another FixJob call.
const JobTouch *JobMgr::NextTouched() { return touchCursor < touched.size() ? &touched[touchCursor++] : nullptr; }

// --- Lists -------------------------------------------------------------------------

void JobMgr::FormatEntry(const StrPtr &job, bool shortForm, Error *e) {
    JobSpecData d(false);
    // A separate Error, so that a message already in e is not taken for a read failure.
    Error re;
    ReadBody(job, d, &re);
    if (re.Test()) {
        *e = re;
        return;
    }
    StrBuf date, user, status, desc;
    if (dateField)
        if (const StrBuf *v = d.Field(dateField->code)) date.Set(DmvFmtDateDay((int)v->Atoi64()));
    if (userField)
        if (const StrBuf *v = d.Field(userField->code)) user.Set(*v);
    if (statusField)
        if (const StrBuf *v = d.Field(statusField->code)) status.Set(*v);
    if (descField)
        if (const StrBuf *v = d.Field(descField->code)) {
            if (shortForm) {
                desc << " '" << DmvShortenDesc(*v, 32) << "'";
            } else {
                desc << "\n\n";
                const char *p = v->Text(), *end = p + v->Length();
                // Indents each line with a tab. A final newline adds no empty line after it. When
                // the last line has no newline, nl equals end and p must not step past it.
                while (p < end) {
                    const char *nl = std::find(p, end, '\n');
                    desc << "\t";
                    desc.Append(p, (int)(nl - p));
                    desc << "\n";
                    p = nl + (nl < end ? 1 : 0);
                }
            }
        }
    e->Set(MsgJobForm::Entry) << job << date << user << status << desc;
}

void JobMgr::FormatShort(const StrPtr &job, Error *e) { FormatEntry(job, true, e); }

void JobMgr::FormatLong(const StrPtr &job, Error *e) { FormatEntry(job, false, e); }

void JobMgr::EmitTagged(const StrPtr &job, StrDict *out, Error *e) {
    JobSpecData d(false);
    ReadBody(job, d, e);
    if (e->Test()) return;
    // Supplies the name for a job whose body has no name field; this copy is not written back.
    d.SetField(101, job);
    spec->EmitTagged(&d, out);
}
