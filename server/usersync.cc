// "sync" and its relatives: "get" (the same), "flush" (have list only),
// "update" (safe sync) and "refresh" (send the have revisions again).
#include <cctype>
#include <cstring>
#include <vector>

#include "dm/dmcaller.h"
#include "server/msgusersync.h"
#include "server/rh.h"
#include "server/rhdeliver.h"
#include "server/rhhandlers.h"
#include "server/serversettings.h"
#include "support/options.h"

void userSync(Rh *rh, Error *e) {
    rh->LoadLanguage();
    StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;

    // The long-only options are taken out before the short ones are read.
    std::vector<StrRef> list;
    bool ignoreHaveGiven = false;
    for (int i = 0; i < rh->GetArgc(); i++) {
        const StrPtr &a = *rh->GetArgv(i);
        if (a == "--ignore-have") ignoreHaveGiven = true;
        // Parallel transfer is not offered: the files go one by one.
        else if (!StrPtr::SCompareN(StrRef("--parallel="), a)) continue;
        else list.push_back(StrRef(a));
    }
    int argc = (int)list.size();
    StrPtr *argv = list.data();
    static const int longOpts[] = {'f', 'L', 'k', 'm', 'n', 'N', 'p', 'q', 's', 0};
    Options opts;
    opts.Parse(argc, argv, "fLkm:nNpqrs", longOpts,
               Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgUserSync::Usage, e);
    if (e->Test()) return;

    int flush = *func == "user-flush" || opts['k'];
    int update = *func == "user-update" || opts['s'];
    int refresh = *func == "user-refresh";
    int force = opts['f'] || refresh;
    int preview = opts['n'] || opts['N'];
    int publish = opts['p'] != nullptr;
    int max = opts['m'] ? opts['m']->Atoi() : 0;
    if (max < 0) {
        e->Set(MsgUserSync::Usage);
        return;
    }

    int previewOrFlush = preview || flush;
    int flags = previewOrFlush ? (preview || publish ? 0x001 : 0x203) : (publish ? 0x011 : 0x213);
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
    if (opts['L']) {
        for (int i = 0; i < argc; i++) {
            const char *hash = strrchr(argv[i].Text(), '#');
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

    Syncer s(rh, argc ? argc : 1, argc ? argv : nullptr);
    s.flush = flush;
    s.update = update;
    s.refresh = refresh;
    s.force = force;
    s.publish = publish;
    s.max = max;
    s.estimates = opts['N'] != nullptr;
    s.preview = preview;
    s.previewOrFlush = previewOrFlush;
    s.quiet = opts['q'] != nullptr;
    s.reopen = opts['r'] != nullptr;
    s.useList = opts['L'] != nullptr;
    s.ignoreHave = publish && ignoreHaveGiven;
    s.Deliver(e);
    if (e->Test()) return;
    rh->Release(e);
}
