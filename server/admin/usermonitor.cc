// "monitor": the running commands (db.monitor rows) and the actions an
// administrator takes on them. The marks (terminate, pause, finish) are
// obeyed by the marked command itself at its next poll.
#include <cstdlib>
#include <memory>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dm/dmmonitorrows.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdm.h"
#include "dmc/reports/dmmonitor.h"
#include "schema/dmrrows.h"
#include "schema/vocabnumbers.h"
#include "schema/vocabserver.h"
#include "server/admin/msgmonitor.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservice.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/datetime.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "sys/process.h"

namespace {

// Serves the "monitor" command in two phases: the first argument selects either a listing or an
// action, and both fill one options record that the report object is built from. A single loop
// then walks the report's rows, where a listing drops rows by status and an action drops them by
// id. Each remaining row goes out as tagged variables or as a formatted line. When rows are known
// to stand for processes, a listing also deletes those whose process is gone. Arguments, service
// and permission are all checked before the first row is read.
bool IsIdle(const DmrMonitor &r) { return r.MOfunc == "IDLE" || r.MOfunc == "Init()"; }

// Whether the row ids are processes: commands run in processes of their
// own (forking modes, inetd); in one process with threads they are not.
bool RowIdsAreProcesses(Rh *rh) {
    return rh->service->IsInetd() || rh->settings->ThreadingMode() != ServerSettings::TM_SINGLE;
}

// Keeps a row for "-s": "I" idle rows only, "P" paused (2 and 5).
bool StatusMatches(const DmrMonitor &r, char status, int code) {
    // Idle rows belong to "I" alone. An idle row with run state 0 is therefore kept by "-s I" but
    // not by "-s R", although the code for R is also 0.
    if (status == 'I') return IsIdle(r);
    if (IsIdle(r)) return false;
    if (status == 'P') return r.MOrunstate == 2 || r.MOrunstate == 5;
    return r.MOrunstate == code;
}

}   // namespace

void userMonitor(Rh *rh, Error *e) {
    rh->LoadLanguage();
    if (rh->settings->Monitor() <= 0) {
        e->Set(MsgMonitor::NotEnabled);
        return;
    }
    static const RhLong forms[] = {
        {"--arguments", 'a', RhLong::Letter},    {"--long", 'l', RhLong::Letter},
        {"--environment", 'e', RhLong::Letter},  {"--locked", 'L', RhLong::Letter},
        {"--status", 's', RhLong::Letter, true},
    };
    RhArgs a(rh);
    if (a.argc < 1) {
        e->Set(MsgMonitor::Usage);
        return;
    }
    const StrBuf word(a.argv[0]);
    // The word is dropped before Parse runs, so flags are read from what follows it, as in "show
    // -l".
    a.DropFirst();

    DmMonitorData::Options o;
    bool show = false;
    // The letter, not the code, tells whether a filter is on: "R" has code 0, which looks the same
    // as no filter.
    char status = 0;
    int statusCode = 0;
    if (word == "show") {
        show = true;
        if (!a.Parse(forms, "alLes:", Options::ANY, MsgMonitor::ShowUsage, e)) return;
        // "-l" implies "-a", so it also brings the higher permission that arguments need below.
        o.arguments = a.opts['a'] || a.opts['l'];
        o.longOutput = a.opts['l'];
        o.extended = a.opts['e'];
        o.locks = a.opts['L'];
        if (const StrPtr *s = a.opts['s']) {
            static const char letters[] = "RTPFB";
            char c = s->Length() == 1 ? (char)toupper((unsigned char)(*s)[0]) : 0;
            // The test on c must come first: strchr finds the terminating zero of the string, so a
            // zero c would pass as a valid letter.
            const char *at = c ? strchr(letters, c) : nullptr;
            if (!at && c != 'I') {
                e->Set(MsgMonitor::ShowUsage);
                return;
            }
            status = c;
            // The code is the letter's position in the string, so reordering the letters changes
            // what is matched: "t" becomes 'T' at index 1, and so selects run state 1. "I" is not
            // in the string and gets 0, which StatusMatches does not look at.
            statusCode = at ? (int)(at - letters) : 0;
            // "F" is finished (3) and "B" background (4).
            if (c == 'F') statusCode = 3;
            if (c == 'B') statusCode = 4;
        }
        o.lsof.Set(rh->settings->Text(ST_MONITOR_LSOF));
        // Lock details need a monitor level above 4 or a configured lsof text; either one is
        // enough.
        if (o.locks && rh->settings->Monitor() <= 4 && o.lsof.IsEmpty()) {
            e->Set(MsgMonitor::NoLockInfo);
            return;
        }
    } else {
        static const struct {
            const char *word;
            int action;
            const ErrorId *usage;
        } actions[] = {
            {"clear", DmMonitorData::CLEAR, &MsgMonitor::ClearUsage},
            {"terminate", DmMonitorData::TERMINATE, &MsgMonitor::TerminateUsage},
            {"finish", DmMonitorData::FINISH, &MsgMonitor::TerminateUsage},
            {"pause", DmMonitorData::PAUSE, &MsgMonitor::PauseUsage},
            {"resume", DmMonitorData::RESUME, &MsgMonitor::ResumeUsage},
        };
        const ErrorId *usage = nullptr;
        for (const auto &x : actions)
            if (word == x.word) {
                o.action = x.action;
                usage = x.usage;
            }
        if (!usage) {
            e->Set(MsgMonitor::Usage);
            return;
        }
        if (!a.Parse(forms, "", Options::ONE, *usage, e)) return;
        const StrPtr &arg = a.argv[0];
        // "clear all" leaves o.id at 0, which the row loop takes as "no id filter". For that
        // reason an argument that converts to 0 is refused here: it would otherwise act like
        // "all".
        if (!(o.action == DmMonitorData::CLEAR && arg == "all")) {
            o.id = arg.Atoi();
            if (!o.id) {
                e->Set(MsgMonitor::InvalidId) << arg;
                return;
            }
        }
    }

    // CheckService returns true when the command must stop, the opposite sense of MakePermContext
    // below.
    if (rh->CheckService(SVCF_META_READ, e)) return;
    // Only a listing without arguments, extended fields or locks gets by with list permission;
    // "show -s R" still counts as plain, while "show -a" and every action ask for super.
    const bool plain = show && !o.arguments && !o.extended && !o.locks;
    DmFileArgs *ctx = nullptr;
    bool ok = rh->MakePermContext(plain ? PB_LIST : PB_SUPER, &ctx, e);
    // Ownership is taken before ok is tested, so a context handed out by a failed call is still
    // freed.
    std::unique_ptr<DmFileArgs> owned(ctx);
    if (!ok) return;

    // The time is set before the report is built, and the same value serves for the age test and
    // the elapsed times, so all rows are measured against one moment.
    o.now = DateTime::Now();
    DmMonitorData report(rh->dm, o, e);
    if (e->Test()) return;
    const bool tagged = rh->TaggedRows();
    const bool idsAreProcesses = RowIdsAreProcesses(rh);
    int shown = 0;
    while (const DmrMonitor *row = report.Next(e)) {
        if (rh->IsTerminated()) break;
        if (show && status && !StatusMatches(*row, status, statusCode)) continue;
        if (!show && o.id && row->MOid != o.id) continue;
        // A row has to be more than 15 seconds old before its process is looked up: one started 10
        // seconds ago is listed even if no process is found.
        if (show && idsAreProcesses && o.now - row->MOstart > 15 && !Process::RunsSince(row->MOid, row->MOstart)) {
            StrBuf prog;
            prog << "[" << row->MOApp << "]";
            Error gone;
            char date[DateTime::DateTimeBufSize];
            DateTime::Fmt(o.now, date);
            gone.Set(MsgDm::MonitorRowGone)
                << date << StrNum(row->MOid) << row->MOuser << row->MOclient << row->MOhost << prog << row->MOfunc;
            rh->LogInfo(&gone);
            // The deletion has an error of its own, so a failure here neither ends the listing nor
            // reaches the caller through e.
            Error del;
            DmMonitorRows(rh->dm->Env()).Delete(row->MOid, &del);
            continue;
        }
        shown++;
        if (show && tagged) {
            StrBuf id;
            id << row->MOid;
            rh->SetVar("id", id);
            if (o.extended) {
                rh->SetVar("prog", row->MOApp);
                rh->SetVar("host", row->MOhost);
                rh->SetVar("client", row->MOclient);
            }
            rh->SetVar("status", IsIdle(*row) ? StrRef("I") : FmtRunState(row->MOrunstate));
            rh->SetVar("user", row->MOuser);
            rh->SetVar("time", FmtElapsed(row->MOstart, (int)o.now));
            // The prefix is cut for display, so "user-sync" is shown as "sync"; names without it
            // pass unchanged.
            rh->SetVar("command",
                       row->MOfunc.StartsWith("user-", 5) ? StrRef(row->MOfunc.Text() + 5) : StrRef(row->MOfunc));
            if (o.arguments) rh->SetVar("args", row->MOargs);
            if (o.locks && !IsIdle(*row)) {
                // Lock information stored in the row is preferred; the report is asked to supply
                // it only when that field is empty.
                if (!row->MOlockinfo.IsEmpty()) rh->SetVar("lockinfo", row->MOlockinfo);
                else report.TagLocks(rh, row->MOid);
            }
            rh->Invoke("client-FstatInfo");
            continue;
        }
        Error line;
        report.Format(*row, &line);
        if (line.GetSeverity() > E_EMPTY) rh->ReportError(&line);
    }
    if (e->Test()) return;
    // With a status filter an empty result is a normal answer. For an action on an id, having
    // counted no row means that no such command was found.
    if (!shown && !status) {
        e->Set(MsgMonitor::InvalidId) << StrNum(o.id);
        return;
    }
    rh->Release(e);
}
