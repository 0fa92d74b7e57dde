// The job commands: "user-job" and its callbacks, "user-jobs" and
// "user-search".
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/forms/dmchangeformmsg.h"
#include "dm/forms/dmjob.h"
#include "dm/forms/dmjobsearch.h"
#include "dm/ident/dmprotect.h"
#include "dmc/reports/dmjobs.h"
#include "map/viewmap.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/forms/rhspec.h"
#include "server/forms/userchangeformmsg.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"
#include "support/protolevels.h"

void userJob(Rh *rh, Error *e) {
    rh->LoadLanguage();
    enum : int { Exists = RhLong::Own };
    static const RhLong longs[] = {{"--exists", Exists, RhLong::Flag}};
    RhArgs args(rh);
    if (!args.Parse(longs, RhArgs::OtherLong::Usage, "diof",
                    Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgUserJob::Usage, e))
        return;
    const bool exists = args.Taken(Exists) != nullptr;
    const int argc = args.argc;
    StrPtr *argv = args.argv;
    const Options &opts = args.opts;
    int mode = RSM_EDIT;
    if (opts['i']) {
        mode = RSM_INPUT;
        if (argc || opts['o'] || opts['d']) {
            e->Set(MsgUserJob::UsageInput);
            return;
        }
    } else if (opts['o']) {
        mode = RSM_OUTPUT;
        if (opts['d']) {
            e->Set(MsgUserJob::UsageOutput);
            return;
        }
    } else if (opts['d']) {
        mode = RSM_DELETE;
        if (argc != 1) {
            e->Set(MsgUserJob::UsageDelete);
            return;
        }
    }
    if (rh->CheckService(mode == RSM_OUTPUT ? SVCF_META_READ : SVCF_META_RW, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test() || !rh->dm) return;
    StrBuf name;
    if (argc) name.Set(argv[0]);
    if (mode == RSM_OUTPUT && exists) {
        DmrJob row;
        if (!DmJobs::GetJob(rh->dm, name, row, e)) {
            if (!e->Test()) e->Set(MsgJobForm::NoSuchJob) << name;
            return;
        }
    }
    const bool force = opts['f'] != nullptr;
    RhSpec spec(rh, RSK_JOB);
    spec.Edit(name.IsEmpty() ? nullptr : &name, mode, force ? 1 : 0,
              force                ? PB_ADMIN
              : mode == RSM_OUTPUT ? PB_LIST
                                   : PB_OPEN,
              force ? "dm-UpdateJobSpecF" : "dm-UpdateJobSpec", nullptr, nullptr, nullptr, nullptr, 0, e);
}

void dmUpdateJobSpec(Rh *rh, Error *e) {
    RhSpec spec(rh, RSK_JOB);
    spec.UpdateCallback(e);
}

void dmUpdateJobSpecF(Rh *rh, Error *e) { dmUpdateJobSpec(rh, e); }

void userJobs(Rh *rh, Error *e) {
    rh->LoadLanguage();
    enum : int { IgnoreChangeView = RhLong::Own };
    static constexpr RhLong longForms[] = {{"--ignore-changeview", IgnoreChangeView, RhLong::Flag},
                                           {"--inherited", 'i', RhLong::Letter},
                                           {"--rebuild", 'R', RhLong::Letter}};
    RhArgs args(rh);
    if (!args.Parse(longForms, RhArgs::OtherLong::Usage,
                    "e:ilm#rRs:", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                    MsgUserJob::UsageJobs, e))
        return;
    const bool ignoreChangeView = args.Taken(IgnoreChangeView) != nullptr;
    const int argc = args.argc;
    StrPtr *argv = args.argv;
    const Options &opts = args.opts;
    StrBuf expr;
    if (opts['s'] && opts['e']) {
        e->Set(MsgUserJob::NoMoreS) << *opts['s'];
        return;
    }
    if (opts['s']) expr << "status=" << *opts['s'];
    else if (opts['e']) expr.Set(*opts['e']);
    int max = opts['m'] ? opts['m']->Atoi() : 0;
    const bool rebuild = opts['R'] != nullptr;

    if (rh->CheckService(SVCF_META_READ, e)) return;
    DmFileArgs *ctx = nullptr;
    bool ok = rh->MakePermContext(rebuild ? PB_SUPER : PB_LIST, &ctx, e);
    std::unique_ptr<DmFileArgs> context(ctx);
    if (!ok) return;
    if (!rh->dm) return;

    JobMgr jobs(rh->dm, rh->services, rh->caller, nullptr, e);
    if (e->Test()) return;
    if (rh->specString)
        if (const StrPtr *t = jobs.SpecText()) rh->SetVar("specdef", *t);
    std::unique_ptr<DmJobQuery> query;
    if (!expr.IsEmpty()) {
        query = std::make_unique<DmJobQuery>(expr, jobs.GetSpec(), e);
        if (e->Test()) return;
    }

    DmJobsQuery q;
    q.expr = query.get();
    q.integrated = opts['i'] ? 1 : 0;
    q.reverse = opts['r'] != nullptr;
    q.max = max;
    q.ignoreChangeView = ignoreChangeView ? 1 : 0;
    // Each file argument lists, on its own, the jobs fixed by changes that
    // touched its files.
    const int passes = argc ? argc : 1;
    for (int pass = 0; pass < passes; pass++) {
        q.hasFiles = argc > 0;
        if (argc) {
            Error ae;
            context->SetArg(&argv[pass], 0, &ae);
            if (!ae.Test()) context->MaxCommitChange(&ae);
            if (rh->ReportIfError(&ae)) continue;
        }
        DmJobsData data(*context, q, jobs, e);
        if (e->Test()) return;
        while (const DmrJob *row = data.Next()) {
            if (rh->IsTerminated()) return;
            if (rebuild) {
                Error re;
                jobs.RebuildJob(row->JOjob, &re);
                Error line;
                line.Set(MsgUserJob::Rebuilt) << row->JOjob;
                rh->ReportError(&line);
                if (re.Test()) rh->ReportError(&re);
                continue;
            }
            if (rh->TaggedRows()) {
                jobs.EmitTagged(row->JOjob, rh, e);
                if (e->Test()) return;
                rh->Invoke("client-FstatInfo");
                continue;
            }
            Error line;
            if (opts['l']) jobs.FormatLong(row->JOjob, &line);
            else jobs.FormatShort(row->JOjob, &line);
            rh->ReportError(&line);
        }
    }
    rh->Release(e);
}

void userSearch(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs argList(rh);
    argList.Parse("m#u", Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgUserJob::UsageSearch, e);
    if (e->Test()) return;
    if (!argList.argc) {
        e->Set(MsgUserJob::UsageSearch);
        return;
    }
    if (rh->CheckService(SVCF_META_READ, e)) return;
    DmFileArgs *ctx = nullptr;
    bool ok = rh->MakePermContext(PB_LIST, &ctx, e);
    std::unique_ptr<DmFileArgs> context(ctx);
    if (!ok || !rh->dm) return;
    StrBuf expr;
    for (int i = 0; i < argList.argc; i++) {
        if (i) expr << " ";
        expr << argList.argv[i];
    }
    int max = argList.opts['m'] ? argList.opts['m']->Atoi() : 0;
    // Field names are codes here.
    DmJobQuery query(expr, nullptr, e);
    if (e->Test()) return;
    JobMgr jobs(rh->dm, rh->services, rh->caller, nullptr, e);
    if (e->Test()) return;
    DmJobsQuery q;
    q.expr = &query;
    q.max = max;
    DmJobsData data(*context, q, jobs, e);
    if (e->Test()) return;
    while (const DmrJob *row = data.Next()) {
        if (rh->IsTerminated()) return;
        Error line;
        line.Set(MsgUserJob::Word) << row->JOjob;
        rh->ReportError(&line);
    }
    rh->Release(e);
}
