// "sync" and its relatives: "get" (the same), "flush" (have list only),
// "update" (safe sync) and "refresh" (send the have revisions again).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dm/dmcaller.h"
#include "server/delivery/rhdeliver.h"
#include "server/files/msgusersync.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serversettings.h"
#include "support/debug.h"
#include "support/options.h"
#include "support/tunables.h"

namespace {

// The settings of "--parallel=": a thread count alone, or named items
// ("t", "b", "batchs", "m", "mins" ... as prefixes). False on a malformed text.
bool ParseParallel(const StrPtr &text, bool &enabled) {
    auto number = [](std::string_view v, int64_t &out) {
        if (v.empty()) return false;
        for (char ch : v)
            if (ch < '0' || ch > '9') return false;
        out = std::strtoll(std::string(v).c_str(), nullptr, 10);
        return (int32_t)out >= 0;
    };
    std::string_view all(text.Text(), (size_t)text.Length());
    int64_t v = 0;
    if (all.find('=') == std::string_view::npos) {
        if (!number(all, v)) return false;
        enabled = v != 0;
        return true;
    }
    int64_t fields[5] = {};   // threads, batch, batchsize, min, minsize
    while (!all.empty()) {
        const size_t comma = all.find(','), eq = all.find('=');
        if (eq == std::string_view::npos || eq == 0 || (comma != std::string_view::npos && eq > comma)) return false;
        const std::string_view name = all.substr(0, eq);
        const std::string_view value =
            all.substr(eq + 1, comma == std::string_view::npos ? std::string_view::npos : comma - eq - 1);
        if (!number(value, v)) return false;
        auto prefix = [&](std::string_view of) { return of.substr(0, name.size()) == name; };
        int field;
        if (prefix("threads")) field = 0;
        else if (prefix("batch")) field = 1;
        else if (name.size() >= 6 && name.size() <= 9 && prefix("batchsize")) field = 2;
        else if (prefix("min")) field = 3;
        else if (name.size() >= 4 && name.size() <= 7 && prefix("minsize")) field = 4;
        else return false;
        if (field != 0 && v <= 0) return false;
        fields[field] = v;
        all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
    }
    enabled = false;
    for (int64_t f : fields) enabled = enabled || f != 0;
    return true;
}

}   // namespace

void userSync(Rh *rh, Error *e) {
    rh->LoadLanguage();
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;

    // The long-only options are taken out before the short ones are read.
    RhArgs argList(rh);
    const bool ignoreHaveGiven = argList.TakeFlag("--ignore-have");
    const StrPtr *parallel = argList.TakeValue("--parallel=");
    bool parallelWanted = false;
    if (parallel) {
        if (!ParseParallel(*parallel, parallelWanted)) {
            e->Set(MsgUserSync::ParallelUsage);
            return;
        }
    } else {
        parallelWanted = Tunables::Get(TN_NET_PARALLEL_THREADS) != 0;
    }
    // Parallel transfer needs a ceiling above 0; until then the files go
    // one by one on this connection.
    if (parallelWanted && rh->clientLevel >= 76 && !Tunables::Get(TN_NET_PARALLEL_MAX))
        DebugPrintf("Parallel transmission cancelled: net.parallel.max must be set > 0.\n");
    static const int longOpts[] = {'f', 'L', 'k', 'm', 'n', 'N', 'p', 'q', 's', 0};
    argList.Parse("fLkm:nNpqrs", longOpts, Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                  MsgUserSync::Usage, e);
    if (e->Test()) return;

    int flush = *func == "user-flush" || argList.opts['k'];
    int update = *func == "user-update" || argList.opts['s'];
    int refresh = *func == "user-refresh";
    int force = argList.opts['f'] || refresh;
    int preview = argList.opts['n'] || argList.opts['N'];
    int publish = argList.opts['p'] != nullptr;
    int max = argList.opts['m'] ? argList.opts['m']->Atoi() : 0;
    if (max < 0) {
        e->Set(MsgUserSync::Usage);
        return;
    }

    int previewOrFlush = preview || flush;
    int flags = previewOrFlush ? (preview || publish ? SVCF_META_READ : (SVCF_META_RW | SVCF_BOUND_MAY_RUN))
                               : (publish ? (SVCF_META_READ | SVCF_ARCHIVE_READ)
                                          : (SVCF_META_RW | SVCF_ARCHIVE_READ | SVCF_BOUND_MAY_RUN));
    if (rh->CheckService(flags, e)) return;
    rh->CheckAccess(Rh::GATE_CLIENT, 0, e);
    if (e->Test()) return;

    // Clients under the zero-sync prefix only record what they would get.
    const StrPtr &zeroSync = rh->settings->Text(ST_ZEROSYNC_PREFIX);
    if (!zeroSync.IsEmpty() && rh->caller && !StrPtr::SCompareN(zeroSync, rh->caller->ClientName())) {
        flush = 1;
        previewOrFlush = 1;
    }

    // Each listed argument names one file at one revision.
    if (argList.opts['L']) {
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
    s.ignoreHave = publish && ignoreHaveGiven;
    s.Deliver(e);
    if (e->Test()) return;
    rh->Release(e);
}
