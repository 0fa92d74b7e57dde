// "bgtask": a site task run in the background, repeatedly and with
// retries: the command line of a "bgtask" trigger (-t), or one given with
// -e. It runs from a client (detached with -d) or as a start-up command.
#include <unistd.h>

#include <vector>

#include "dm/dmfileargs.h"
#include "net/netportparser.h"
#include "server/admin/msgdiag.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serversettings.h"
#include "server/frame/slogrh.h"
#include "support/timer.h"
#include "sys/childcmd.h"
#include "sys/threader.h"

namespace {

constexpr int64_t MaxInterval = 2678400;   // 31 days

int64_t Number(const RhArgs &a, int flag, int64_t fallback) {
    const StrPtr *v = a.opts[flag];
    return v ? v->Atoi64() : fallback;
}

// Sleeps in steps of at most 10 seconds; false when the task must stop.
bool Pause(Rh *rh, int64_t seconds) {
    while (seconds > 0) {
        if (rh->IsTerminated()) return false;
        int64_t step = seconds > 10 ? 10 : seconds;
        sleep((unsigned)step);
        seconds -= step;
    }
    return true;
}

// A server on a command transport serves one connection on its standard
// input and output and ends with it, so a detached task could not outlive
// it here.
bool OnCommandTransport(Rh *rh) {
    if (!rh->settings) return false;
    Error ignored;
    NetPortParser port(rh->settings->Port(), &ignored);
    return !ignored.Test() && port.IsCommand();
}

// Starts "q9 bgtask -z" with the given options, in a fixed order, as a
// program of its own that connects anew and runs the task there. Each
// value is one argument, blanks and all.
void Relaunch(const RhArgs &a, Error *e) {
    std::vector<StrBuf> words = {StrBuf("q9"), StrBuf("bgtask"), StrBuf("-z")};
    StrBuf shown("q9 bgtask -z");
    for (char flag : {'b', 'e', 'i', 'm', 't', 'w'}) {
        const StrPtr *v = a.opts[flag];
        if (!v) continue;
        const char opt[] = {'-', flag, 0};
        words.emplace_back(opt);
        words.emplace_back(*v);
        shown << " " << opt << " " << *v;
    }
    std::vector<char *> argv;
    for (StrBuf &w : words) argv.push_back(w.Text());
    argv.push_back(nullptr);
    ChildCommand child;
    child.Run((int)words.size(), argv.data(), shown, ChildCommand::CHILD_DETACHED, nullptr, e);
}

}   // namespace

void userBgtask(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs a(rh);
    a.Parse("b:e:i:m:t:w:dz", Options::ANY, MsgDiag::BgtaskUsage, e);
    if (e->Test()) return;
    const StrPtr *command = a.opts['e'];
    const StrPtr *trigger = a.opts['t'];
    const int64_t interval = Number(a, 'i', 1);
    const int64_t runs = Number(a, 'm', 1);
    const int64_t tries = Number(a, 'b', 1);
    const int64_t wait = Number(a, 'w', 5);
    const bool detach = a.opts['d'] != nullptr;
    if ((detach && rh->IsBackground()) || interval > MaxInterval || (!command && !trigger) ||
        (command && command->IsEmpty())) {
        e->Set(MsgDiag::BgtaskUsage);
        return;
    }
    if (rh->CheckService(SVCF_META_READ, e)) return;
    if (rh->IsBackground()) {
        if (rh->BeginCommand(e)) return;
    } else {
        DmFileArgs *ctx = nullptr;
        const bool ok = rh->MakePermContext(PB_SUPER, &ctx, e);
        delete ctx;
        if (!ok) return;
    }

    RhTrigger task(rh);
    StrBuf taskName;
    if (command) {
        // A trigger line of its own, made in memory.
        DmrTrigger line;
        line.TRname.Set(*command);
        line.TRaction.Set(*command);
        line.TRtrigger = TRIG_BGTASK;
        task.Add(line);
        taskName.Set(*command);
    } else {
        task.AddByName(TRIG_BGTASK, *trigger, e);
        if (e->Test()) return;
        if (!task.Count()) {
            e->Set(MsgDiag::NoBgtaskTrigger) << RhTriggerTypeName(TRIG_BGTASK) << *trigger;
            return;
        }
        taskName.Set(*trigger);
    }
    // Depot files the command line names are read from the depot.
    if (task.UsesDepotFile(TRIG_BGTASK, StrRef("")) && rh->CheckService(SVCF_META_READ | SVCF_ARCHIVE_READ, e)) return;

    if (detach && !a.opts['z'] && OnCommandTransport(rh)) {
        Relaunch(a, e);
        if (e->Test()) rh->ReportError(e);
        rh->Release(e);
        return;
    }
    if (detach) {
        Error running;
        running.Set(MsgDiag::BgtaskRunning) << StrNum((int64_t)getpid());
        rh->ReportError(&running);
        // The client is told the command ended and may go.
        rh->Rpc::Release();
        rh->Release2();
        rh->Dispatch();
        rh->Disconnect();
        // The client leaves by design: its closing the connection after
        // its release must not read as a termination of the task.
        rh->GetRecvError()->Clear();
        rh->GetSendError()->Clear();
        rh->isBackground = 1;
        // A worker outlives a server killed outright: the task ends with
        // the server that forked it, as a start-up one does.
        if (auto *forked = dynamic_cast<MultiThreader *>(CurrentThreader()); forked && !forked->IsLeader())
            rh->launcher = (int)forked->LeaderPid();
        rh->EndMonitorRow();
        if (rh->BeginCommand(e)) return;
    }

    int64_t done = 0, failures = 0;
    while (done < runs) {
        if (rh->IsTerminated()) break;
        Timer timer;
        timer.Start();
        Error run;
        task.RunType(TRIG_BGTASK, &run);
        if (!run.Test()) {
            failures = 0;
            const int64_t took = timer.Time() / 1000;
            if (!Pause(rh, interval > took ? interval - took : 0)) break;
            done++;
            continue;
        }
        if (++failures >= tries) {
            *e = run;
            break;
        }
        StrBuf why;
        run.Fmt(why);
        Error retry;
        retry.Set(MsgDiag::BgtaskRetry) << StrNum(failures) << StrNum(tries) << taskName << why;
        rh->LogInfo(&retry);
        if (rh->settings) {
            RhTriggerLoggable event(rh, 3, why);
            rh->settings->LogEvent(event);
        }
        if (!Pause(rh, wait)) break;
    }
    if (e->Test()) rh->ReportError(e);
    rh->Release(e);
}
