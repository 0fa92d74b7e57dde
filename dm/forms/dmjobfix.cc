// Fixes for the fix commands.
#include "dm/forms/dmjobfix.h"

#include <algorithm>
#include <climits>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmrevspec.h"
#include "dm/forms/dmjob.h"
#include "dm/forms/msgdmjob.h"
#include "dm/pipes/dmpipechanges.h"
#include "schema/dbpipe.h"
#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "support/datetime.h"
#include "support/tunables.h"

DmFixData::DmFixData(Dm *d, DmCaller *c, int number, const StrPtr *given, JobMgr *j, Error *e)
    : dm(d), caller(c), jobs(j) {
    if (!dm->GetChange(number, change, 0, e)) return;
    if (given) {
        status.Set(*given);
        jobs->CheckFixStatus(status, e);
    } else {
        jobs->GetFixStatus(status);
    }
}

void DmFixData::AddFix(const StrPtr &name, Error *e) {
    DmrJob job;
    if (!DmJobs::GetJob(dm, name, job, DmJobs::JOB_UNKNOWN, e)) return;
    StrRef user(caller ? StrRef(caller->user.USuser) : StrRef(""));
    StrRef client(caller ? StrRef(caller->ClientName()) : StrRef(""));
    DmJobs::PutFix(dm, change.CHchange, job, user, client, status, e);
    if (e->Test()) return;
    jobs->FixJob(FixAdded, job.JOjob, change.CHchange, change.CHstatus, status, e);
    if (e->Test()) return;
    e->Set(MsgDmJob::Fixed) << job.JOjob << FmtChangeTitleLower(change.CHchange) << status;
}

void DmFixData::DeleteFix(const StrPtr &name, Error *e) {
    DmrJob job;
    if (!DmJobs::GetJob(dm, name, job, DmJobs::JOB_DOESNT_EXIST, e)) return;
    DmJobs::DelFix(dm, job.JOjob, change.CHchange, e);
    if (e->Test()) return;
    jobs->FixJob(FixDeleted, job.JOjob, change.CHchange, change.CHstatus, status, e);
    if (e->Test()) return;
    e->Set(MsgDmJob::Unfixed) << job.JOjob << FmtChangeTitleLower(change.CHchange);
}

namespace {

bool SameJob(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// The fix rows of one change (db.fixrev, locked by the caller).
void RowsOfChange(DbTable *fixrev, int change, const StrPtr *job, std::vector<DmrFix> &out, Error *e) {
    DmrFix pos;
    fixrev->Key()->SetLowest(&pos);
    pos.FXchange = change;
    if (job) pos.FXjob.Set(*job);
    DbCursor c(fixrev);
    c.Position(&pos);
    DmrFix f;
    while (c.Next(&f, e) && f.FXchange == change) {
        if (job && !SameJob(f.FXjob, *job)) break;
        out.push_back(f);
        f = DmrFix();
    }
}

// An argument that is only a change range ("@3", "@>=3,@<=5"): its
// bounds, inclusive.
bool ChangeRange(DmFileArgs &args, int &lo, int &hi) {
    DmLimitRev &limits = args.Limits();
    if (!args.ArgPath().IsEmpty() || limits.Count() < 1 || limits.Count() > 2) return false;
    lo = INT_MIN;
    hi = INT_MAX;
    for (int i = 0; i < limits.Count(); i++) {
        const DmRevLimit *l = limits.Get(i);
        if (l->kind != DmRevLimit::Change) return false;
        int v = l->revKey.REchange;
        switch (l->op) {
        case DmRevLimit::GE: lo = std::max(lo, v); break;
        case DmRevLimit::GT: lo = std::max(lo, v == INT_MAX ? v : v + 1); break;
        case DmRevLimit::LE: hi = std::min(hi, v); break;
        case DmRevLimit::LT: hi = std::min(hi, v == INT_MIN ? v : v - 1); break;
        default: lo = std::max(lo, v); hi = std::min(hi, v);
        }
    }
    return true;
}

}   // namespace

DmFixesData::DmFixesData(DmFileArgs &args, const DmFixesQuery &q, Error *e) {
    Dm *dm = args.GetDm();
    int lo = 0, hi = 0;
    const bool range = q.hasFiles && !q.integrated && ChangeRange(args, lo, hi);
    DbLockSet ls(dm->Env(), args.Caller());
    if (q.hasFiles && !range) {
        // The fixes of the changes that touched the argument's files.
        // A lockless read sees nothing above its snapshot.
        DmrInteged peek;
        const bool peeking = Tunables::Get(TN_DB_PEEKING) > 1;
        if (peeking) peek.INchange = args.MaxCommitChange(e);
        if (e->Test()) return;
        DbTable *fixrev = ls.GetDb(TBL_FIXREV, DbLockSet::READ);
        DbPipe *changes = DmOpenChangesPipe(ls, args, q.integrated, q.ignoreChangeView, peeking ? &peek : nullptr);
        if (!ls.Lock(e)) {
            delete changes;
            return;
        }
        const DbRecord &layout = *changes->Layout();
        int column = layout.FindField("REchange");
        void *row = layout.NewRecord();
        std::vector<int> numbers;
        while (changes->Fetch(row, e)) {
            StrBuf text;
            layout.FieldText(row, column, text);
            numbers.push_back(text.Atoi());
        }
        layout.FreeRecord(row);
        delete changes;
        for (int n : numbers) {
            if (e->Test()) return;
            if (q.change >= 0 && n != q.change) continue;
            RowsOfChange(fixrev, n, q.job, rows, e);
        }
    } else if (q.change >= 0) {
        DbTable *fixrev = ls.GetDb(TBL_FIXREV, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        RowsOfChange(fixrev, q.change, q.job, rows, e);
    } else if (range) {
        DbTable *fixrev = ls.GetDb(TBL_FIXREV, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        // Changes sort descending: from the highest wanted downwards.
        DmrFix pos;
        fixrev->Key()->SetLowest(&pos);
        pos.FXchange = hi;
        DbCursor c(fixrev);
        c.Position(&pos);
        DmrFix f;
        while (c.Next(&f, e) && f.FXchange >= lo) {
            rows.push_back(f);
            f = DmrFix();
        }
    } else {
        DbTable *fix = ls.GetDb(TBL_FIX, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        DmrFix pos;
        fix->Key()->SetLowest(&pos);
        if (q.job) pos.FXjob.Set(*q.job);
        DbCursor c(fix);
        c.Position(q.job ? &pos : nullptr);
        DmrFix f;
        while (c.Next(&f, e) && (!q.job || SameJob(f.FXjob, *q.job))) {
            rows.push_back(f);
            f = DmrFix();
            if (q.max > 0 && (int)rows.size() >= q.max) break;
        }
        return;
    }
    if (e->Test()) return;
    // By job; the fixes of one job newest change first.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const DmrFix &a, const DmrFix &b) { return StrPtr::SCompare(a.FXjob, b.FXjob) < 0; });
    if (q.max > 0 && (int)rows.size() > q.max) rows.resize((size_t)q.max);
}

void DmFixesData::Format(const DmrFix &row, Error *e) {
    char day[DateTime::DateTimeBufSize];
    DateTime::FmtDay(row.FXdate, day);
    e->Set(MsgDmJob::FixLine) << row.FXjob << FmtChangeTitleLower(row.FXchange) << day << row.FXuser << row.FXclient
                              << row.FXstatus;
}
