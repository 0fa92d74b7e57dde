// "lockstat" (also "admin lockstat"): the tables, or with -c and -C the
// client workspaces, other processes hold locked now; "logappend": a user
// record to the structured logs; "logger": the change-review log db.logger,
// or with -c and -t how far a review program has read it.
#include <memory>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm.h"
#include "dmc/reports/dmlockstat.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/admin/msgmonitor.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/frame/slogrh.h"
#include "support/options.h"

void userLockstat(Rh *rh, Error *e) {
    static const RhLong forms[] = {{"--client", 'c', RhLong::Letter, true}, {"--all-clients", 'C', RhLong::Letter}};
    RhArgs a(rh);
    StrPtr *func = rh->GetVar("func");
    // For "admin lockstat" the first argument is the subcommand's name. It has to go before Parse,
    // which accepts no arguments here.
    if (func && *func == "user-admin") a.DropFirst();
    if (!a.Parse(forms, "c:C", Options::NONE, MsgLockstat::LockstatUsage, e)) return;
    if (rh->CheckService(SVCF_META_READ, e)) return;
    DmFileArgs *ctx = nullptr;
    bool ok = rh->MakePermContext(PB_SUPER, &ctx, e);
    // Takes ownership before ok is tested, so a context handed back by a failed check is freed as
    // well.
    std::unique_ptr<DmFileArgs> owned(ctx);
    if (!ok) return;

    const StrPtr *client = a.opts['c'];
    const bool servers = client || a.opts['C'];
    // Asks the lock manager for the state of one named object; without a lock manager nothing
    // counts as locked. It is declared before state, which is given its address, and so outlives
    // it.
    DmLockstatData::Probe probe = [rh](const StrPtr &type, const StrPtr &name, Error *pe) {
        return rh->locks ? rh->locks->LockState(type, name, pe) : DbLockMode::None;
    };
    // A probe switches the report from tables to client workspaces. It is passed for -c or -C, and
    // with -C alone client is null.
    DmLockstatData state(rh->dm, servers ? &probe : nullptr, client, rh->settings->Monitor(),
                         rh->lockTracker != nullptr, e);
    int shown = 0;
    while (const StrPtr *n = state.NextWrite()) {
        if (rh->IsTerminated()) return;
        Error line;
        DmLockstatData::FormatWrite(*n, &line);
        rh->ReportError(&line);
        shown++;
    }
    while (const StrPtr *n = state.NextRead()) {
        if (rh->IsTerminated()) return;
        Error line;
        DmLockstatData::FormatRead(*n, &line);
        rh->ReportError(&line);
        shown++;
    }
    // Tested after both loops, so an error from gathering is returned only after the names already
    // found have been reported.
    if (e->Test()) return;
    if (!shown) {
        Error none;
        none.Set(MsgLockstat::NoTablesLocked);
        rh->ReportError(&none);
    }
    rh->Release(e);
}

void userLogappend(Rh *rh, Error *e) {
    static const RhLong forms[] = {{"--append", 'a', RhLong::Letter}};
    RhArgs a(rh);
    if (!a.Parse(forms, "a", Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgLockstat::LogappendUsage,
                 e))
        return;
    // Parse treats -a as optional, but the command insists on it and takes at most 25 arguments.
    if (a.argc > 25 || !a.opts['a']) {
        e->Set(MsgLockstat::LogappendUsage);
        return;
    }
    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (!rh->CheckPerm(PB_LIST, 1, e)) return;
    RhUserLoggable record(rh, a.argc, a.argv);
    // False means that no log took the record. The user is told so, and the command still ends
    // normally.
    if (!rh->settings->LogEvent(record)) {
        Error w;
        w.Set(MsgLockstat::NoUserLogs);
        rh->ReportError(&w);
    }
    rh->Release(e);
}

void userLogger(Rh *rh, Error *e) {
    static const RhLong forms[] = {{"--sequence", 'c', RhLong::Letter, true}, {"--counter", 't', RhLong::Letter, true}};
    RhArgs a(rh);
    if (!a.Parse(forms, "c:t:", Options::NONE, MsgLockstat::LoggerUsage, e)) return;
    const StrPtr *seq = a.opts['c'];
    const StrPtr *counter = a.opts['t'];
    // Both options together turn a read into an update of the review counter. That takes the
    // read-write service check and review permission, where the listing needs only list
    // permission.
    const bool mark = seq && counter;
    if (rh->CheckService(mark ? SVCF_META_RW : SVCF_META_READ, e)) return;
    DmFileArgs *ctx = nullptr;
    bool ok = rh->MakePermContext(mark ? PB_REVIEW : PB_LIST, &ctx, e);
    std::unique_ptr<DmFileArgs> owned(ctx);
    if (!ok) return;

    Dm *dm = rh->dm;
    const StrRef loggerName("logger");
    // Listing starts at 1, at the number given with -c, or one past the stored counter: a counter
    // of 41 starts at 42. With -c and -t together, start is the value to store.
    int start = 1;
    if (seq) start = seq->Atoi();
    else if (counter) start = dm->GetCounterInt(*counter, 0, e) + 1;
    const int end = dm->GetCounterInt(loggerName, 0, e);
    if (e->Test()) return;

    if (mark) {
        // Only a counter the counter command would let this user set: the
        // protected ones (and "logger" itself) are refused.
        if (*counter == loggerName || Dm::IsProtectedCounter(*counter)) {
            e->Set(MsgDm::DangerousCounter) << *counter;
            return;
        }
        dm->SetCounterInt(*counter, start, 0, 0, e);
        if (e->Test()) return;
        const bool readAll = start == end;
        const bool wrap = end > 1073741824;
        // The log is restarted when the program has read up to the end, or when the sequence has
        // passed 2 to the power of 30. With end at 500, -c 500 restarts it and -c 499 only stores
        // 499. The counter is stored first, so a failure there leaves the log alone.
        if (readAll || wrap) DmLoggerData::Restart(dm, *counter, loggerName, wrap, e);
        if (e->Test()) return;
        rh->Release(e);
        return;
    }

    bool stopped = false;
    // The callback lets a long gathering be cut short. Once it has seen termination, stopped stays
    // true, so the test below cannot miss it.
    DmLoggerData rows(
        dm, start, end, [&]() { return stopped = stopped || rh->IsTerminated(); }, e);
    if (e->Test() || stopped) return;
    const bool tagged = rh->taggedOutput != 0;
    while (const DmrLogger *r = rows.Next()) {
        if (rh->IsTerminated()) return;
        if (tagged) {
            rh->SetVar("sequence", StrNum(r->LGseq));
            rh->SetVar("key", r->LGkey);
            rh->SetVar("attr", r->LGattr);
            rh->Invoke("client-FstatInfo");
        } else {
            Error line;
            DmLoggerData::Format(*r, &line);
            rh->ReportError(&line);
        }
    }
    rh->Release(e);
}
