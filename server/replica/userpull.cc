// "pull": a replica keeps its tables current by pulling its master's
// journal and replaying it, once or (with -i) in a loop until the server
// stops. Replayed revisions schedule their archive copies, the replica's
// own user and ticket rows are kept, archive deletions are carried out.
#include <unistd.h>

#include <memory>

#include "db/env.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/remote/dmreplayhooks.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/replica/rhforward.h"
#include "server/replica/rpljournal.h"
#include "support/debug.h"
#include "support/options.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

constexpr int WaitFlag = 8;
constexpr int PinFlag = 2;

// Archive replication modes of the settings.
enum { LbrReadonly = 1, LbrUpdate = 2, LbrCache = 4 };

// The replica hooks, installed for the life of the command: the
// replica's own users and tickets unless it forwards logins; archive
// copies scheduled by replayed revisions when it keeps archives of its
// own ("readonly", "update"), archive deletions carried out also for a
// cache. An edge server's shelved revisions are its own.
DmReplicaHooks::Choice HookChoice(const ServerSettings *s) {
    const int mode = s->GetLbrReplicationMode();
    DmReplicaHooks::Choice c;
    c.users = !s->ForwardsLogin();
    c.revisions = mode == LbrReadonly || mode == LbrUpdate;
    c.shelvedRevisions = !s->HasService(ServerSettings::SVC_LOCAL_OPENS);
    c.archives = c.revisions || mode == LbrCache;
    return c;
}

void PullOnce(Rh *rh, RhMasterConnection &master, JournalPuller &puller, const StrPtr *prefix, bool wait, Error *e) {
    int journal = 0;
    int64_t offset = 0;
    rh->dm->ReadStateFile(journal, offset, nullptr, 0, e);
    if (e->Test()) return;
    if (Tunables::Get(DT_RPL) >= 5)
        DebugPrintf("PullJournal: journal state file: jnlNum=%d, jnlOffset=%lld\n", journal, (long long)offset);
    const JournalPos from(journal, offset);
    puller.Begin(from);
    StrBufDict req;
    req.SetVar("counter", StrNum(journal));
    req.SetVar("sequence", StrNum(offset));
    req.SetVar("token", StrNum(offset));
    req.SetVar("serverType", DmvFmtServerServices((int64_t)rh->settings->Services()));
    req.SetVar("confirm", "rpl-JournalXfer");
    // Pinned to what enough servers hold, as a master with durable waits
    // counts it.
    req.SetVar("journalcopyFlags", StrNum(wait ? WaitFlag | PinFlag : PinFlag));
    if (prefix) req.SetVar("file", *prefix);
    if (wait) req.SetVar("wait", "");
    // An edge server's workspaces are its own, and so are a replica's own
    // users and tickets.
    StrBuf excluded;
    if (rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS))
        excluded.Set("db.have,db.working,db.locks,db.resolve,db.revsh,db.workingx,db.resolvex,db.stash");
    if (!Tunables::Get(TN_RPL_REPLAY_USERRP))
        excluded.Append(excluded.Length() ? ",db.user.rp,db.ticket.rp" : "db.user.rp,db.ticket.rp");
    if (excluded.Length()) req.SetVar("tableexcludelist", excluded);
    master.PullJournal(req, &puller, e);
    if (!e->Test() && puller.Failure().Test()) *e = puller.Failure();
}

// Sleeps in steps, so that a stopping server is not kept waiting.
void PullSleep(Rh *rh, int64_t ms) {
    for (int64_t slept = 0; slept < ms && !rh->IsTerminated(); slept += 100)
        usleep(ms - slept < 100 ? (useconds_t)(ms - slept) * 1000 : 100000);
}

}   // namespace

void userPull(Rh *rh, Error *e) {
    RhArgs a(rh);
    a.Parse("b:i:I:J:", Options::NONE, MsgRplPull::PullUsage, e);
    if (e->Test()) return;
    if (!rh->IsBackground() && !rh->CheckSuper(e)) return;
    if (!rh->settings->GetReplicaFlags() || rh->settings->Target().IsEmpty()) {
        e->Set(MsgRplPull::NotReplica);
        return;
    }
    const StrRef type("replica"), name("pull");
    if (!rh->locks->TestLock(type, name, 1, e)) {
        if (!e->Test()) e->Set(MsgRplPull::AlreadyRunning) << "pull";
        return;
    }
    rh->locks->Lock(type, name, 1, e);
    if (e->Test()) return;
    // Timers in milliseconds: -I N, else -i N seconds; a loop at all only
    // with one of them; -i 0 waits on the master instead of sleeping.
    const StrPtr *iOpt = a.opts['i'], *bigI = a.opts['I'], *bOpt = a.opts['b'];
    const bool loop = iOpt || bigI;
    int64_t interval = bigI ? bigI->Atoi64() : iOpt ? iOpt->Atoi64() * 1000 : 0;
    if (interval < 0) interval = 0;
    const bool continuous = loop && !interval;
    int64_t backoff = bOpt && bOpt->Atoi64() > 0 ? bOpt->Atoi64() * 1000 : 60000;
    if (bOpt && bOpt->Atoi64() > 0 && backoff < interval) backoff = interval;
    StrBuf prefix;
    if (const StrPtr *p = a.opts['J']) prefix.Set(*p);

    DmReplicaHooks hooks(rh->dm->Env(), rh->settings->AbsRoot().Length() ? rh->settings->AbsRoot() : StrRef("."),
                         rh->services, rh->dm->Journal(), HookChoice(rh->settings));
    std::unique_ptr<RhMasterConnection> master = std::make_unique<RhMasterConnection>(rh, 0);
    JournalPuller puller(rh);
    for (;;) {
        Error pe;
        PullOnce(rh, *master, puller, prefix.Length() ? &prefix : nullptr, continuous, &pe);
        if (pe.Test() && !loop) {
            *e = pe;
            break;
        }
        if (!loop || rh->IsTerminated()) break;
        if (pe.Test()) {
            // Told once, then a fresh connection after the back-off.
            rh->LogError(&pe);
            master = std::make_unique<RhMasterConnection>(rh, 0);
            PullSleep(rh, backoff);
        } else {
            PullSleep(rh, interval);
        }
        if (rh->IsTerminated()) break;
    }
    Error ue;
    rh->locks->Unlock(type, name, 0, &ue);
    if (!e->Test()) rh->Release(e);
}
