// "sync" and its relatives: "get" (the same), "flush" (have list only),
// "update" (safe sync) and "refresh" (send the have revisions again).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "server/delivery/rhdeliver.h"
#include "server/files/msgusersync.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "server/graph/usergraphsync.h"
#include "support/debug.h"
#include "support/options.h"
#include "support/protolevels.h"
#include "support/tunables.h"

// Turns the command name and the options into one set of switches, checks them, and hands the work
// to a Syncer. The name in "func" and the short options feed the same switches, so user-flush sets
// what -k sets and user-update what -s sets. Service, access and option conflicts are settled
// before the Syncer is built, and its fields are filled before Deliver runs. When the client maps
// graph repositories, the errors kept for each argument go on to usergraphsync, which ends the
// command; otherwise it ends with Release here.
void userSync(Rh *rh, Error *e) {
    rh->LoadLanguage();
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;

    // The long-only options are taken out before the short ones are read.
    enum : int { IgnoreHave = RhLong::Own, Parallel };
    static const RhLong longs[] = {
        {"--ignore-have", IgnoreHave, RhLong::Flag},
        {"--parallel", Parallel, RhLong::Assigned},
    };
    static const int codes[] = {'f', 'L', 'k', 'm', 'n', 'p', 'q', 's'};
    RhArgs argList(rh);
    argList.Parse(longs, codes, "fLkm:nNpqrs",
                  Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgUserSync::Usage, e);
    const bool ignoreHaveGiven = argList.Taken(IgnoreHave) != nullptr;
    const StrPtr *parallel = argList.Taken(Parallel);
    if (e->Test()) return;

    int flush = *func == "user-flush" || argList.opts['k'];
    int update = *func == "user-update" || argList.opts['s'];
    int refresh = *func == "user-refresh";
    // A refresh counts as forced for the Syncer, but the graph pass further down is told only of a
    // typed -f.
    int force = argList.opts['f'] || refresh;
    int preview = argList.opts['n'] || argList.opts['N'];
    int publish = argList.opts['p'] != nullptr;
    int max = argList.opts['m'] ? argList.opts['m']->Atoi() : 0;
    if (max < 0) {
        e->Set(MsgUserSync::Usage);
        return;
    }

    int previewOrFlush = preview || flush;
    // Only what the request needs is asked for: a plain flush writes metadata but reads no
    // archives, -n reads metadata only, and -p without -n or a flush reads metadata and archives
    // but writes neither.
    SvcFlags flags = previewOrFlush ? (preview || publish ? SVCF_META_READ : (SVCF_META_RW | SVCF_BOUND_MAY_RUN))
                                    : (publish ? (SVCF_META_READ | SVCF_ARCHIVE_READ)
                                               : (SVCF_META_RW | SVCF_ARCHIVE_READ | SVCF_BOUND_MAY_RUN));
    if (rh->CheckService(flags, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;

    // Clients under the zero-sync prefix only record what they would get.
    const StrPtr &zeroSync = rh->settings->Text(ST_ZEROSYNC_PREFIX);
    // The service flags were chosen above, so this does not relax them. It does come before the
    // conflict checks below, where the flush set here makes -s or -p a usage error for such a
    // client.
    if (!zeroSync.IsEmpty() && rh->caller && !StrPtr::SCompareN(zeroSync, rh->caller->ClientName())) {
        flush = 1;
        previewOrFlush = 1;
    }

    // Each listed argument names one file at one revision.
    if (argList.opts['L']) {
        // The last '#' decides, and a digit must follow it: "//d/a#3" and "//d/a#b#3" pass,
        // "//d/a" and "//d/a#head" do not.
        for (int i = 0; i < argList.argc; i++) {
            const char *hash = strrchr(argList.argv[i].Text(), '#');
            if (!hash || !isdigit((unsigned char)hash[1])) {
                e->Set(MsgUserSync::Usage);
                return;
            }
        }
    }

    if (update && (flush || force || publish)) {
        e->Set(MsgUserSync::UpdateUsage);
        return;
    }
    if (publish && (force || flush || update)) {
        e->Set(MsgUserSync::PublishUsage);
        return;
    }

    // With no arguments the Syncer still gets a count of one, with a null list.
    Syncer s(rh, argList.argc ? argList.argc : 1, argList.argc ? argList.argv : nullptr);
    s.flush = flush;
    s.update = update;
    s.refresh = refresh;
    s.force = force;
    s.publish = publish;
    s.max = max;
    s.estimates = argList.opts['N'] != nullptr;
    s.preview = preview;
    s.previewOrFlush = previewOrFlush;
    s.quiet = argList.opts['q'] != nullptr;
    s.reopen = argList.opts['r'] != nullptr;
    s.useList = argList.opts['L'] != nullptr;
    // Without -p, --ignore-have is accepted but has no effect.
    s.ignoreHave = publish && ignoreHaveGiven;
    if (!s.ConfigureParallel(parallel, rh->clientLevel >= ClientLevels::ParallelSync, e)) return;
    s.LimitParallelThreads(e);
    if (e->Test()) return;
    // Graph hand-over: a workspace that maps graph repositories keeps each
    // argument's error for the graph pass to settle.
    DmFileArgs graphArgs(rh->dm, rh->services, rh->caller, PB_READ, e);
    if (e->Test()) return;
    const bool graph = graphArgs.ClientRepoCount() > 0;
    // Sized by the same count as the Syncer's arguments, so one without arguments still has a
    // slot. The Syncer holds only a pointer to it, so it must stay alive until Deliver returns.
    std::vector<Error> kept(graph ? (size_t)(argList.argc ? argList.argc : 1) : 0);
    if (graph) s.keptErrors = &kept;
    s.Deliver(e);
    if (e->Test()) return;
    if (graph) {
        GraphSyncOptions g;
        g.quiet = s.quiet;
        g.preview = preview;
        g.force = argList.opts['f'] != nullptr;
        g.haveOnly = flush;
        g.parallel = parallel;
        g.unsupported = argList.opts['L'] || argList.opts['m'] || argList.opts['r'] || argList.opts['s'] ||
                        argList.opts['p'] || argList.opts['N'] || *func == "user-update" || *func == "user-refresh" ||
                        *func == "user-get";
        return usergraphsync(rh, g, argList.argc, argList.argv, e, &kept);
    }
    rh->Release(e);
}
