// The jobs listing.
#include "dmc/reports/dmjobs.h"

#include <algorithm>
#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/forms/dmjob.h"
#include "dm/forms/dmjobsearch.h"
#include "dm/pipes/dmpipechanges.h"
#include "schema/dbpipe.h"
#include "schema/schemas.h"
#include "support/tunables.h"

namespace {

// Reads the job's body and runs the expression over its fields. The field list points into d, so d
// has to live until the match is done. False can also mean a failed read; the caller tells the two
// apart by testing e.
bool Matches(JobMgr &jobs, const DmJobQuery &q, const StrPtr &job, Error *e) {
    JobSpecData d(false);
    jobs.ReadBody(job, d, e);
    if (e->Test()) return false;
    std::vector<DmJobQuery::Field> fields;
    for (const JobSpecData::Value &v : d.body) fields.push_back({v.code, &v.text});
    return q.Matches(fields);
}

bool ByName(const DmrJob &a, const DmrJob &b) { return StrPtr::SCompare(a.JOjob, b.JOjob) < 0; }

// The jobs fixed by the changes of the argument's revisions: each change
// probes db.fixrev, each job found is read once.
void JobsOfFiles(DmFileArgs &args, const DmJobsQuery &q, std::vector<DmrJob> &out, Error *e) {
    Dm *dm = args.GetDm();
    DmrInteged peek;
    const bool peeking = Tunables::Get(TN_DB_PEEKING) > 1;
    if (peeking) peek.INchange = args.MaxCommitChange(e);
    if (e->Test()) return;
    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *fixrev = ls.GetDb(TBL_FIXREV, DbLockSet::READ);
    DbTable *jobs = ls.GetDb(TBL_JOB, DbLockSet::READ);
    // The pipe is opened on the lock set before Lock, like the two tables above. Being declared
    // after ls, it is also destroyed before it.
    std::unique_ptr<DbPipe> changes(
        DmOpenChangesPipe(ls, args, q.integrated, q.ignoreChangeView, peeking ? &peek : nullptr));
    if (!ls.Lock(e)) return;
    const DbRecord &layout = *changes->Layout();
    const int column = layout.FindField("REchange");
    void *row = layout.NewRecord();
    std::vector<int> numbers;
    while (changes->Fetch(row, e)) {
        StrBuf text;
        layout.FieldText(row, column, text);
        numbers.push_back(text.Atoi());
    }
    // Freed before the error test, so that a failed fetch does not leak the record.
    layout.FreeRecord(row);
    if (e->Test()) return;

    std::vector<StrBuf> names;
    for (int n : numbers) {
        DmrFix pos;
        // SetLowest followed by the change number places the cursor before the first fix of that
        // change. For change 12 the loop takes the rows of 12 and ends at the first row of 13.
        fixrev->Key()->SetLowest(&pos);
        pos.FXchange = n;
        DbCursor c(fixrev);
        c.Position(&pos);
        DmrFix f;
        while (c.Next(&f, e) && f.FXchange == n) {
            names.emplace_back(f.FXjob);
            f = DmrFix();
        }
        if (e->Test()) return;
    }
    auto less = [](const StrBuf &a, const StrBuf &b) { return StrPtr::SCompare(a, b) < 0; };
    // A job fixed by two changes is in the list twice. unique drops only equal neighbours, hence
    // the sort first.
    std::sort(names.begin(), names.end(), less);
    auto same = [](const StrBuf &a, const StrBuf &b) { return !StrPtr::SCompare(a, b); };
    names.erase(std::unique(names.begin(), names.end(), same), names.end());
    for (const StrBuf &name : names) {
        DmrJob j;
        j.JOjob.Set(name);
        // A fix row whose job is not in db.job adds nothing and raises no error here.
        if (jobs->Get(&j, e) == 1) out.push_back(j);
        if (e->Test()) return;
    }
}

// Copies the whole table in key order; the read lock ends with the function, before an expression
// reads job bodies.
void AllJobs(Dm *dm, DmFileArgs &args, std::vector<DmrJob> &out, Error *e) {
    DbLockSet ls(dm->Env(), args.Caller());
    DbTable *t = ls.GetDb(TBL_JOB, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    DbCursor c(t);
    c.Position(nullptr);
    DmrJob j;
    while (c.Next(&j, e)) {
        out.push_back(j);
        j = DmrJob();
    }
}

}   // namespace

DmJobsData::DmJobsData(DmFileArgs &args, const DmJobsQuery &q, JobMgr &jobs, Error *e) {
    std::vector<DmrJob> candidates;
    if (q.hasFiles) JobsOfFiles(args, q, candidates, e);
    else AllJobs(args.GetDm(), args, candidates, e);
    if (e->Test()) return;
    if (q.hasFiles) std::sort(candidates.begin(), candidates.end(), ByName);
    // Reversing comes before the maximum, so the limit counts from the end: jobs a, b, c with a
    // maximum of 2 give c, b.
    if (q.reverse) std::reverse(candidates.begin(), candidates.end());
    // The expression reads each body, so it runs after the locks are
    // given back and stops at the maximum.
    for (DmrJob &j : candidates) {
        // Tested ahead of the match, so no further body is read once enough rows are stored.
        if (q.max > 0 && (int)rows.size() >= q.max) break;
        if (q.expr && !Matches(jobs, *q.expr, j.JOjob, e)) {
            if (e->Test()) return;
            continue;
        }
        rows.push_back(j);
    }
}
