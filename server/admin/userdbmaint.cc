// dbpack, dbstat (also "admin dbstat") and dbverify: the b-tree files of a
// running server's tables reordered, measured and checked, one table at a
// time under its own lock; a failure on one table is told and the next
// one follows.
#include <cstring>
#include <functional>

#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "server/admin/msgdbmaint.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/debug.h"
#include "support/options.h"

namespace {

// A report of the b-tree layer is the message's own text.
void SendInfo(Rh *rh, const StrBuf &text) {
    if (text.IsEmpty()) return;
    Error info;
    info.Set(E_INFO, text.Text());
    rh->ReportError(&info);
}

// Every current table with -a, else each argument's (an unknown or
// obsolete name is told), under its own lock of the given mode: report,
// called with the table locked, gives the text sent; a failure on one
// table is told and the next one follows. False when the command was
// terminated.
bool EachTable(Rh *rh, bool all, int argc, const StrPtr *argv, DbLockSet::Mode mode, bool waitWhilePaused,
               const std::function<void(DbTable *, StrBuf &, Error *)> &report, Error *e) {
    DbEnv *env = rh->dm->Env();
    const int count = all ? env->Count() : argc;
    for (int i = 0; i < count; i++) {
        if (rh->IsTerminated()) return false;
        int t = i;
        if (all) {
            if (env->Desc(t)->levelRemoved) continue;
        } else {
            Error le;
            t = env->CurrentTableIndex(argv[i], &le);
            if (le.Test()) {
                rh->ReportError(&le);
                continue;
            }
        }
        if (waitWhilePaused) {
            rh->WaitWhilePaused(e);
            if (e->Test()) return false;
        }
        DbLockSet ls(rh->dm->Env());
        DbTable *table = ls.GetDb(t, mode);
        Error te;
        if (!table || !ls.Lock(&te)) {
            rh->ReportError(&te);
            continue;
        }
        StrBuf text;
        report(table, text, &te);
        ls.UnlockAll();
        if (te.Test()) {
            rh->ReportError(&te);
            continue;
        }
        SendInfo(rh, text);
    }
    return true;
}

void DebugToClient(void *user, const StrPtr &line) { static_cast<Rh *>(user)->SendText(line); }

// Sends each line of text to the client as debug output does.
void SendLines(Rh *rh, const StrBuf &text) {
    const char *p = text.Text(), *end = p + text.Length();
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
        const char *stop = nl ? nl + 1 : end;
        rh->SendText(StrRef(p, (int)(stop - p)));
        p = stop;
    }
}

}   // namespace

void userDbpack(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs a(rh);
    a.Parse("ac#l#", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
            MsgDbMaint::DbpackUsage, e);
    if (e->Test()) return;
    // Reordering write-locks every table it touches: no less than the
    // access dbstat and dbverify ask for (the check runs the gate).
    if (!rh->CheckSuperOrOperator(e)) return;
    const bool all = a.opts['a'] != nullptr;
    if (all == (a.argc > 0)) {
        e->Set(MsgDbMaint::DbpackUsage);
        return;
    }
    const int level = a.opts['l'] ? a.opts['l']->Atoi() : 0;
    const int pages = a.opts['c'] ? a.opts['c']->Atoi() : 0;
    const auto reorder = [&](DbTable *table, StrBuf &report, Error *te) { table->Reorder(report, level, pages, te); };
    if (!EachTable(rh, all, a.argc, a.argv, DbLockSet::WRITE, false, reorder, e)) return;
    rh->Release(e);
}

void userDbstat(Rh *rh, Error *e) {
    rh->LoadLanguage();
    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (!rh->CheckSuperOrOperator(e)) return;
    static const RhLong forms[] = {
        {"--all", 'a', RhLong::Letter}, {"--histogram", 'h', RhLong::Letter}, {"--summary", 's', RhLong::Letter}};
    RhArgs a(rh);
    StrPtr *func = rh->GetVar("func");
    if (func && *func == "user-admin") a.DropFirst();
    if (!a.Parse(forms, "ahsf", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                 MsgDbMaint::DbstatUsage, e))
        return;
    const bool all = a.opts['a'] != nullptr, histogram = a.opts['h'] != nullptr;
    const bool sizes = a.opts['s'] != nullptr, free = a.opts['f'] != nullptr;
    if (sizes ? (histogram || a.argc > 0) : all == (a.argc > 0)) {
        e->Set(MsgDbMaint::DbstatUsage);
        return;
    }
    DbEnv *env = rh->dm->Env();
    if (sizes) {
        const bool tagged = rh->taggedOutput != 0;
        for (int t = 0; t < env->Count(); t++) {
            if (env->Desc(t)->levelRemoved) continue;
            DbLockSet ls(env);
            ls.GetDb(t, DbLockSet::READ);
            const int64_t size = ls.TableFileSize(t, e);
            if (e->Test()) return;
            if (!size) continue;
            StrBuf name("db.");
            name << env->Desc(t)->name;
            if (tagged) {
                rh->SetVar("file", name);
                rh->SetVar("type", "db");
                rh->SetVar("fileSize", StrNum(size));
                rh->Invoke("client-FstatInfo");
            } else {
                Error line;
                line.Set(MsgDbMaint::TableSize) << name << StrNum(size);
                rh->ReportError(&line);
            }
        }
        rh->Release(e);
        return;
    }
    const auto stats = [&](DbTable *table, StrBuf &report, Error *te) {
        if (free) table->FreeStats(report, histogram, te);
        else table->BtStats(report, histogram, te);
    };
    if (!EachTable(rh, all, a.argc, a.argv, DbLockSet::READ, true, stats, e)) return;
    rh->Release(e);
}

void userDbverify(Rh *rh, Error *e) {
    rh->LoadLanguage();
    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (!rh->CheckSuperOrOperator(e)) return;
    static const RhLong forms[] = {{"--table", 't', RhLong::Letter, true},
                                   {"--table-not-unlocked", 'U', RhLong::Letter},
                                   {"--verbose", 'v', RhLong::Letter}};
    RhArgs a(rh);
    if (!a.Parse(forms, "Ut:v", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                 MsgDbMaint::DbverifyUsage, e))
        return;
    const StrPtr *table = a.opts['t'];
    if (table) {
        rh->dm->Env()->CurrentTableIndex(*table, e);
        if (e->Test()) return;
    }
    if (a.argc) {
        e->Set(MsgDbMaint::DbverifyUsage);
        return;
    }
    // From here on this connection's debug lines go to its client.
    Q9DebugConfig &debug = rh->settings->DebugConfig();
    debug.SetErrorLog(nullptr);
    debug.SetOutput(DebugToClient, rh);

    StrBuf report;
    if (a.opts['U']) {
        rh->dm->Env()->Validate(table, report, e);
    } else {
        rh->dm->Env()->VerifyTables(e, false, table, a.opts['v'] ? 3 : 0, false, &report);
    }
    SendLines(rh, report);
    if (e->Test()) return;
    rh->Release(e);
}
