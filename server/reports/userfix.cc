// The fix commands: "user-fix" adds or deletes the fixes of one change,
// "user-fixes" lists them.
#include <memory>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/forms/dmjob.h"
#include "dm/forms/dmjobfix.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/vocabnames.h"
#include "server/forms/rhspecform.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtrigger.h"
#include "server/reports/userfixmsg.h"
#include "support/options.h"
#include "support/protolevels.h"

namespace {

// Changes or lists the links between jobs and a change. userFix runs the matching trigger first,
// then adds or deletes one fix per job argument, so a job that fails is reported and the rest
// still go through. userFixes turns its options into one query and runs it per file argument,
// sending rows as tagged variables or as text. Both check the service before they build a
// permission context, and an error that ends the command returns before Release. ChangeVar writes
// change 0 as "default" and 12 as "12".
StrBuf ChangeVar(int change) { return change ? StrBuf(StrNum(change)) : StrBuf("default"); }

}   // namespace

void userFix(Rh *rh, Error *e) {
    rh->LoadLanguage();
    static const RhLong forms[] = {
        {"--change", 'c', RhLong::Letter, true},
        {"--fix-status", 's', RhLong::Letter, true},
    };
    static const int codes[] = {'d'};
    RhArgs a(rh);
    if (!a.Parse(forms, codes, "c:ds:", Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgUserFix::Usage,
                 e))
        return;
    const Options &opts = a.opts;
    const StrPtr *changeText = opts['c'];
    if (!changeText) {
        e->Set(MsgUserFix::Usage);
        return;
    }
    const bool del = opts['d'] != nullptr;
    if (rh->CheckService(SVCF_META_RW, e)) return;
    DmFileArgs *ctx = nullptr;
    bool ok = rh->MakePermContext(PB_OPEN, &ctx, e);
    // The pointer is wrapped before ok is tested, so a context that comes with a failure is still
    // freed.
    std::unique_ptr<DmFileArgs> context(ctx);
    if (!ok || !rh->dm) return;
    int change = 0;
    DmvParseChange(change, *changeText, e);
    if (e->Test()) return;

    // The triggers see every job, each followed by a blank; one that
    // fails stops the command before any fix changes.
    RhTrigger trig(rh, StrRef("fix"), e);
    if (e->Test()) return;
    const int type = del ? RST_FIX_DELETE : RST_FIX_ADD;
    if (trig.FindType(type)) {
        StrBuf jobs;
        for (int i = 0; i < a.argc; i++) jobs << a.argv[i] << " ";
        trig.SetVar("jobs", jobs);
        // The trigger gets the change as typed, under two names; the parsed number goes to
        // DmFixData.
        trig.SetVar("change", *changeText);
        trig.SetVar("changelist", *changeText);
        trig.RunType(type, e);
        if (e->Test()) return;
    }

    // Shared by the fix data and the form below, and declared before both so that it outlives the
    // pointers they are given.
    JobMgr jobs(rh->dm, rh->services, rh->caller, nullptr, e);
    if (e->Test()) return;
    DmFixData data(rh->dm, rh->caller, change, opts['s'], &jobs, e);
    if (e->Test()) return;
    for (int i = 0; i < a.argc; i++) {
        // A fresh Error per job keeps a failure out of e: with jobs A, B and C, a bad B is
        // reported and C is still tried. In text mode the same Error is also reported on success,
        // so the call can leave its result line there.
        Error one;
        if (del) data.DeleteFix(a.argv[i], &one);
        else data.AddFix(a.argv[i], &one);
        if (rh->ReportIfError(&one)) continue;
        if (rh->TaggedRows(Rh::LevelOf::Protocol)) {
            rh->SetVar("job", a.argv[i]);
            rh->SetVar("change", ChangeVar(data.Change().CHchange));
            if (!del) rh->SetVar("status", data.Status());
            rh->SetVar("action", del ? "unfixed" : "fixed");
            rh->Invoke("client-FstatInfo");
        } else {
            rh->ReportError(&one);
        }
    }
    RhSpecForm form(rh, &jobs);
    form.ArchiveJobs(&jobs, e);
    if (e->Test()) return;
    rh->Release(e);
}

void userFixes(Rh *rh, Error *e) {
    rh->LoadLanguage();
    static const RhLong forms[] = {
        {"--change", 'c', RhLong::Letter, true},
        {"--inherited", 'i', RhLong::Letter},
        {"--job", 'j', RhLong::Letter, true},
    };
    static const int codes[] = {'m', LO_IGNORE_CHANGEVIEW};
    RhArgs a(rh);
    if (!a.Parse(forms, codes, "c:ij:m#", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                 MsgUserFix::UsageFixes, e))
        return;
    const Options &opts = a.opts;
    DmFixesQuery q;
    StrBuf job;
    if (const StrPtr *j = opts['j']) {
        job.Set(*j);
        // Works on a copy because the option text is const. q.job then points at this local, which
        // is declared outside the block so that it lives until the last query.
        DmvValidateName(
            job, VN_BLANK_TO_UNDERSCORE | VN_ALLOW_EMPTY | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_NUMERIC, e);
        if (e->Test()) return;
        q.job = &job;
    }
    if (const StrPtr *c = opts['c']) {
        DmvParseChange(q.change, *c, e);
        if (e->Test()) return;
    }
    if (const StrPtr *m = opts['m']) q.max = m->Atoi();
    q.integrated = opts['i'] ? 1 : 0;
    q.ignoreChangeView = opts[LO_IGNORE_CHANGEVIEW] ? 1 : 0;

    if (rh->CheckService(SVCF_META_READ, e)) return;
    DmFileArgs *ctx = nullptr;
    bool ok = rh->MakePermContext(PB_LIST, &ctx, e);
    std::unique_ptr<DmFileArgs> context(ctx);
    if (!ok || !rh->dm) return;

    // Without file arguments one pass still runs, with hasFiles false and argv untouched; three
    // arguments give three passes over the same q.
    const int passes = a.argc ? a.argc : 1;
    for (int pass = 0; pass < passes; pass++) {
        q.hasFiles = a.argc > 0;
        if (q.hasFiles) {
            // MaxCommitChange runs only if SetArg succeeded. A bad argument is reported and
            // skipped without touching e, so later arguments are still listed.
            Error ae;
            context->SetArg(&a.argv[pass], 8, &ae);
            if (!ae.Test()) context->MaxCommitChange(&ae);
            if (rh->ReportIfError(&ae)) continue;
        }
        DmFixesData data(*context, q, e);
        if (e->Test()) return;
        while (const DmrFix *row = data.Next()) {
            if (rh->IsTerminated()) return;
            if (rh->taggedOutput) {
                rh->SetVar("Job", row->FXjob);
                rh->SetVar("Change", StrNum(row->FXchange));
                rh->SetVar("Date", StrNum(row->FXdate));
                rh->SetVar("User", row->FXuser);
                rh->SetVar("Client", row->FXclient);
                rh->SetVar("Status", row->FXstatus);
                rh->Invoke("client-FstatInfo");
            } else {
                Error line;
                DmFixesData::Format(*row, &line);
                rh->ReportError(&line);
            }
        }
    }
    rh->Release(e);
}
