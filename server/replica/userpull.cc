// "pull": a replica keeps its tables current by pulling its master's
// journal and replaying it, once or (with -i) in a loop until the server
// stops; with -L it replays the journal copy "journalcopy" keeps instead.
// Replayed revisions schedule their archive copies, the replica's own
// user and ticket rows are kept, archive deletions are carried out.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "db/env.h"
#include "db/journal.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/remote/dmreplayhooks.h"
#include "lbr/lbr.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabserver.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/journal/jnlfilter.h"
#include "server/journal/notehook.h"
#include "server/replica/pullarchive.h"
#include "server/replica/pullloop.h"
#include "server/replica/replayhooks.h"
#include "server/replica/rhforward.h"
#include "server/replica/rpljournal.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/msgsupport.h"
#include "support/options.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

constexpr int WaitFlag = 8;
constexpr int PinFlag = 2;

// Archive replication modes of the settings ("shared" is kept as
// "ondemand").
enum { LbrNone = 0, LbrReadonly = 1, LbrUpdate = 2, LbrOndemand = 3, LbrCache = 4 };

enum : int { Trigger = RhLong::Own };

const RhLong PullLongForms[] = {
    {"--trigger", Trigger, RhLong::Flag},
    // clang-format off
    {"--archive-data", 'u', RhLong::Letter}, {"--status", 'l', RhLong::Letter},       {"--summary", 's', RhLong::Letter},
    {"--journal-position", 'j', RhLong::Letter}, {"--journal-prefix", 'J', RhLong::Letter, true}, {"--serverid", 'P', RhLong::Letter, true},
    {"--exclude-tables", 'T', RhLong::Letter, true}, {"--repeat", 'i', RhLong::Letter, true},       {"--backoff", 'b', RhLong::Letter, true},
    {"--local-journal", 'L', RhLong::Letter}, {"--change", 'c', RhLong::Letter, true},       {"--delete", 'd', RhLong::Letter},
    {"--file", 'f', RhLong::Letter, true},          {"--revision", 'r', RhLong::Letter, true},      {"--retry", 'R', RhLong::Letter},
    // clang-format on
};
const int PullCodes[] = {LO_NO_REJOURNAL, LO_BATCH, LO_MIN_SIZE, LO_MAX_SIZE};

// What the command line asked for.
struct PullArgs {
    RhArgs a;
    bool trigger = false;
    explicit PullArgs(Rh *rh) : a(rh) {}
    bool Has(int o) const { return a.opts[o] != nullptr; }
    const StrPtr *V(int o) const { return a.opts[o]; }
};

// One or more digits and at most one unit letter (K, M, G, T).
bool ParseSizeOption(const StrPtr &v, int64_t &out) {
    const char *p = v.Text();
    int64_t n = 0;
    if (*p < '0' || *p > '9') return false;
    for (; *p >= '0' && *p <= '9'; p++) n = n * 10 + (*p - '0');
    int shift = 0;
    switch (*p) {
    case 'k':
    case 'K': shift = 10; break;
    case 'm':
    case 'M': shift = 20; break;
    case 'g':
    case 'G': shift = 30; break;
    case 't':
    case 'T': shift = 40; break;
    case 0: break;
    default: return false;
    }
    if (shift && p[1]) return false;
    out = n << shift;
    return true;
}

// The option grammar: every refused combination gives the usage.
bool CheckOptions(PullArgs &p, Error *e) {
    auto h = [&](int o) { return p.Has(o); };
    const bool u = h('u'), l = h('l'), s = h('s'), j = h('j'), J = h('J'), R = h('R'), L = h('L');
    const bool d = h('d'), f = h('f'), r = h('r'), c = h('c'), t = h('t'), i = h('i');
    const bool noRejournal = h(LO_NO_REJOURNAL), batch = h(LO_BATCH);
    const bool filters = h('F') || h('T') || h('P');
    int64_t batchValue = 1;
    bool batchBad = false;
    if (batch) {
        const StrPtr *v = p.V(LO_BATCH);
        batchBad = !v->Length() || v->Length() > 5;
        for (const char *c2 = v->Text(); !batchBad && *c2; c2++) batchBad = *c2 < '0' || *c2 > '9';
        batchValue = batchBad ? 0 : v->Atoi64();
        batchBad = batchBad || batchValue < 1 || batchValue > 10000;
    }
    const bool refused = (u && (J || l || R))                                         // 1
                         || ((s || j) && !l) || (s && j)                              // 2
                         || (J && l && !j)                                            // 3
                         || (R && l)                                                  // 4
                         || (noRejournal && (u || l || d || c || R))                  // 5
                         || (u && L)                                                  // 6
                         || (filters && (u || l || d || R))                           // 7
                         || (batch && (!u || (c && !t)))                              // 8
                         || ((d || f || r) && (!(d && f && r) || i || u || l || R))   // 9
                         || (c && !u)                                                 // 10
                         || batchBad                                                  // 11
                         || (p.a.argc > 0 && !R);                                     // 12
    if (refused) {
        e->Set(MsgRplPull::PullUsage);
        return false;
    }
    const bool sizes = h(LO_MIN_SIZE) || h(LO_MAX_SIZE) || p.trigger;
    if (sizes && !u) {
        e->Set(MsgRplPull::SizeNeedsU);
        return false;
    }
    if (sizes && batchValue < 2) {
        e->Set(MsgRplPull::SizeNeedsBatch);
        return false;
    }
    for (int o : {LO_MIN_SIZE, LO_MAX_SIZE}) {
        int64_t ignored = 0;
        if (h(o) && !ParseSizeOption(*p.V(o), ignored)) {
            e->Set(MsgSupport::OptionNeedsInt) << (o == LO_MIN_SIZE ? "min-size" : "max-size");
            return false;
        }
    }
    return true;
}

// The replica hooks, installed for the life of the command: the
// replica's own users and tickets unless it forwards logins; archive
// copies scheduled by replayed revisions (task-stream revisions and graph
// files too) when it keeps archives of its own ("readonly", "update"),
// archive deletions carried out also for a cache. An edge server's shelved revisions are its own.
DmReplicaHooks::Choice HookChoice(const ServerSettings *s) {
    const int mode = s->GetLbrReplicationMode();
    DmReplicaHooks::Choice c;
    c.users = !s->ForwardsLogin();
    c.revisions = mode == LbrReadonly || mode == LbrUpdate;
    c.shelvedRevisions = !s->HasService(ServerSettings::SVC_LOCAL_OPENS);
    c.taskRevisions = c.graph = c.revisions;
    c.archives = c.revisions || mode == LbrCache;
    return c;
}

// Between replayed transactions: a file system of the root or the journal
// running out of space stops the replay there.
bool ReplayDiskCheck(void *services, Error *e) {
    static_cast<DmServices *>(services)->CheckDiskSpace(DmServices::FS_ROOT | DmServices::FS_JOURNAL, 0, e);
    return !e->Test();
}

// What one journal request carries besides the position.
struct PullRequest {
    const StrPtr *prefix = nullptr;     // -J
    const StrPtr *filter = nullptr;     // -F
    const StrPtr *excluded = nullptr;   // -T
    std::vector<StrBuf> patterns;       // -P
    bool wait = false;
};

void PullOnce(Rh *rh, RhMasterConnection &master, JournalPuller &puller, const PullRequest &q, Error *e) {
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
    req.SetVar("serverType", DmvFmtServerServices(rh->settings->Services()));
    req.SetVar("confirm", "rpl-JournalXfer");
    // Pinned to what enough servers hold, as a master with durable waits
    // counts it.
    req.SetVar("journalcopyFlags", StrNum(q.wait ? WaitFlag | PinFlag : PinFlag));
    if (q.prefix) req.SetVar("file", *q.prefix);
    if (q.filter) req.SetVar("filter", *q.filter);
    if (q.wait) req.SetVar("wait", "");
    for (const StrBuf &p : q.patterns) req.AddVar("depotFile", p);
    // An edge server's workspaces are its own, and so are a replica's own
    // users and tickets.
    StrBuf excluded;
    if (q.excluded) excluded.Set(*q.excluded);
    else if (rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS))
        excluded.Set("db.have,db.working,db.locks,db.resolve,db.revsh,db.workingx,db.resolvex,db.stash");
    if (!Tunables::Get(TN_RPL_REPLAY_USERRP))
        excluded.Append(excluded.Length() ? ",db.user.rp,db.ticket.rp" : "db.user.rp,db.ticket.rp");
    if (excluded.Length()) req.SetVar("tableexcludelist", excluded);
    master.PullJournal(req, &puller, e);
    if (!e->Test() && puller.Failure().Test()) *e = puller.Failure();
}

}   // namespace

static void SetMonitorArgs(Rh *rh, const StrPtr &text) {
    if (!rh->monitorRow) return;
    Error ignored;
    rh->monitorRow->SetArgs(text, &ignored);
}

// Sleeps in steps, so that a stopping server is not kept waiting.
void PullSleep(Rh *rh, int64_t ms) {
    if (ms > 100 && Tunables::Get(TN_DB_MONITOR_SHARED) > 16)
        SetMonitorArgs(rh, StrBuf() << "sleeping " << StrNum(ms) << " ms");
    for (int64_t slept = 0; slept < ms && !rh->IsTerminated(); slept += 100)
        usleep(ms - slept < 100 ? (useconds_t)(ms - slept) * 1000 : 100000);
}

// A fresh connection to the master (or the -t server).
void PullReconnect(Rh *rh, std::unique_ptr<RhMasterConnection> &master, const StrPtr &target) {
    master = std::make_unique<RhMasterConnection>(rh, 0);
    if (target.Length()) master->SetTarget(target);
}

// A failed cycle: told on the monitor row and in the log, then a fresh
// master connection after the back-off.
void PullErrorPause(Rh *rh, std::unique_ptr<RhMasterConnection> &master, const StrPtr &target, int64_t ms, Error *e) {
    if (rh->monitorRow) {
        StrBuf text;
        e->Fmt(&text);
        SetMonitorArgs(rh, text);
    }
    rh->LogError(e);
    e->Clear();
    PullReconnect(rh, master, target);
    PullSleep(rh, ms);
    SetMonitorArgs(rh, StrRef("running"));
}

namespace {

// Between cycles: a client that went away ends the command, the pause
// point runs, now and then the applied position is noted in this
// server's own journal (for the servers that replicate from it), and a
// changed configuration is loaded again.
struct Housekeeping {
    Rh *rh = nullptr;
    std::unique_ptr<RhMasterConnection> *master = nullptr;
    StrBuf target;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    int64_t positionTimer = 0;
    int64_t reloadTimer = Tunables::Get(TN_RPL_PULL_RELOAD);
    int configStamp = 0;
    StrBuf position;
    int64_t markers[2] = {0, 0};

    void Start() {
        Error ignored;
        rh->settings->ConfigChanged(configStamp, &ignored);
    }

    void Run(Error *e) {
        if (!rh->IsBackground() && !rh->IsTerminated()) {
            rh->SetVar("confirm", "dm-Ping");
            rh->InvokeFlowControlled("client-Ack");
            rh->WaitFlowAcks();
        }
        rh->WaitWhilePaused(e);
        if (e->Test() || (!positionTimer && !reloadTimer)) return;
        const int64_t elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
        bool reported = false, checked = false, reloaded = false;
        if (positionTimer && positionTimer < elapsed && !position.IsEmpty()) {
            reported = true;
            ReportPosition();
        }
        if (reloadTimer && reloadTimer < elapsed) {
            checked = true;
            reloaded = Reload(e);
        }
        if (!reported && !checked) return;
        since = std::chrono::steady_clock::now();
        if (reported || reloaded) positionTimer = Tunables::Get(TN_RPL_PULL_POSITION);
        else if (positionTimer) positionTimer = std::max<int64_t>(1, positionTimer - elapsed);
        if (checked) reloadTimer = Tunables::Get(TN_RPL_PULL_RELOAD);
        else if (reloadTimer) reloadTimer = std::max<int64_t>(1, reloadTimer - elapsed);
    }

    void ReportPosition() {
        DebugPrintf("MetaData Pull position %s", position.Text());
        DbJournal *own = rh->dm->Journal();
        if (!own || markers[1] < 1) return;
        DbJournalNote note;
        note.type = 23;
        note.s[0].Set(rh->settings->ServerId());
        note.s[1].Set(StrRef(position.Text(), position.Length() - 1));
        note.n[0] = (int)markers[0];
        note.n[1] = (int)markers[1];
        Error ne;
        own->WriteNote(note, &ne);
        if (ne.Test()) rh->LogError(&ne);
        markers[0] = markers[1] = 0;
    }

    // A configuration row written since the last look: the settings as
    // the configuration now gives them, and a fresh master connection.
    bool Reload(Error *e) {
        ServerSettings *s = rh->settings;
        Error ce;
        if (!s->ConfigChanged(configStamp, &ce) || ce.Test()) return false;
        if (Tunables::Get(DT_RPL) >= 3) DebugPrintf("Pull command reloading configuration...\n");
        Tunables::UnsetAll();
        s->Load(nullptr, rh, s->Globals(), s->GetEnviro(), nullptr, e);
        if (!e->Test() && s->HasService(ServerSettings::SVC_FORWARDING) && s->GetDbReplicationMode() == 2)
            e->Set(MsgServer::ForwardingReplicaUpdate);
        if (e->Test()) return true;
        PullReconnect(rh, *master, target);
        return true;
    }
};

}   // namespace

// Whether this replica's archives are its master's own files: a probe
// archive written here is looked for on the master. Sharing them without
// saying so would have the replica write into the master's archives.
// unreachable: the master could not be asked.
bool CheckSharedArchives(Rh *rh, std::unique_ptr<RhMasterConnection> &master, const StrPtr &target, bool &unreachable,
                         Error *e) {
    unreachable = false;
    ServerSettings *s = rh->settings;
    const int mode = s->GetLbrReplicationMode();
    if (mode < LbrReadonly || mode == LbrOndemand || s->ServerId().IsEmpty() || !rh->services) return true;
    rh->services->LoadDepotMaps(e);
    if (e->Test()) return false;
    StrBuf depot;
    if (!rh->services->FirstLocalDepot(depot)) return true;
    StrBuf probe;
    probe << "//" << depot << "/VarnholtServerIdentities/" << s->ServerId();
    DmvValidateName(probe, VN_ALLOW_SLASH, e);
    if (e->Test()) return false;
    DmrRev existing;
    existing.REdfile.Set(probe);
    existing.RErev = 1;
    if (rh->dm->GetRev(existing, e) || e->Test()) return !e->Test();
    const StrRef rev("1.1"), typeText("text+F");
    int type = 0;
    DmvFileType::ParseFull(type, typeText, e);
    if (e->Test()) return false;
    {
        std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(probe, rev, type, e));
        if (!lbr || e->Test()) return false;
        lbr->Open(1, e);
        if (!e->Test()) lbr->Write(s->ServerId().Text(), s->ServerId().Length(), e);
        if (!e->Test()) lbr->Close(e);
        if (!e->Test()) lbr->Checkin(e);
        if (e->Test()) return false;
    }
    PullReconnect(rh, master, target);
    Error asked;
    bool shared = master->FileExists(probe, rev, typeText, &asked);
    if (asked.Test()) {
        unreachable = true;
        shared = false;
    }
    // The probe goes whatever the answer.
    {
        Error de;
        std::unique_ptr<Lbr> lbr(rh->services->MakeLbr(probe, rev, type, &de));
        if (lbr && !de.Test()) lbr->Delete(&de);
        if (de.Test()) rh->LogError(&de);
    }
    if (asked.Test()) {
        *e = asked;
        return false;
    }
    if (shared) {
        e->Set(MsgRplPull::SharesArchives);
        return false;
    }
    return true;
}

namespace {

// -l -j: the replica's applied position and the master's journal.
void JournalState(Rh *rh, RhMasterConnection &master, Error *e) {
    int journal = 0;
    int64_t offset = 0, modTime = 0;
    rh->dm->ReadStateFile(journal, offset, &modTime, 0, e);
    if (e->Test()) return;
    const int counter = rh->dm->GetCounterInt(StrRef("journal"), 0, e);
    if (e->Test()) return;
    JournalSizeReply first, current;
    Error asked;
    master.JournalPos(journal, nullptr, first, &asked);
    if (!asked.Test()) master.JournalPos(0, nullptr, current, &asked);
    const bool answered = !asked.Test();
    char modText[64], nowText[64];
    DateTime::Fmt(modTime, modText);
    const int64_t now = DateTime::Now();
    DateTime::Fmt(now, nowText);
    StrBuf zone;
    DateTime::FmtTzOffset(now, zone);
    if (rh->taggedOutput) {
        rh->SetVar("replicaJournalCounter", StrNum(counter));
        rh->SetVar("replicaJournalNumber", StrNum(journal));
        rh->SetVar("replicaJournalSequence", StrNum(offset));
        rh->SetVar("replicaStatefileModified", StrNum(modTime));
        rh->SetVar("replicaTime", StrNum(now));
        if (answered) {
            rh->SetVar("masterJournalNumber", StrNum(first.journal));
            rh->SetVar("masterJournalSequence", StrNum(first.sequence));
            if (current.journal != first.journal) {
                rh->SetVar("currentJournalNumber", StrNum(current.journal));
                rh->SetVar("currentJournalSequence", StrNum(current.sequence));
            }
            rh->SetVar("masterJournalNumberLEOF", StrNum(first.leofJournal));
            rh->SetVar("masterJournalSequenceLEOF", StrNum(first.leofSequence));
            if (first.journal != current.leofJournal) {
                rh->SetVar("currentJournalNumberLEOF", StrNum(current.leofJournal));
                rh->SetVar("currentJournalSequenceLEOF", StrNum(current.leofSequence));
            }
        }
        rh->Invoke("client-FstatInfo");
    } else {
        auto state = [&](const char *who, int n, int64_t seq) {
            Error m;
            m.Set(MsgRplPull::JournalState) << who << StrNum(n) << StrNum(seq);
            rh->ReportError(&m);
        };
        state("replica", journal, offset);
        if (answered) {
            state("master", first.journal, first.sequence);
            if (current.journal != first.journal) state("master", current.journal, current.sequence);
        }
        Error m;
        m.Set(MsgRplPull::StateModified) << modText;
        rh->ReportError(&m);
        m.Clear();
        m.Set(MsgRplPull::ServerTime) << nowText << zone;
        rh->ReportError(&m);
    }
    if (asked.Test()) *e = asked;
}

}   // namespace

namespace {

// The loop's timers in milliseconds: -I N, else -i N seconds; a loop at
// all only with one of them; -i 0 waits on the master instead of
// sleeping. The back-off after a failure is -b N seconds (not below the
// interval), else a minute.
struct PullTimers {
    bool loop = false;
    bool continuous = false;
    int64_t interval = 0;
    int64_t backoff = 60000;
};

PullTimers Timers(const PullArgs &p) {
    PullTimers t;
    const StrPtr *iOpt = p.V('i'), *bigI = p.V('I'), *bOpt = p.V('b');
    t.loop = iOpt || bigI;
    t.interval = bigI ? bigI->Atoi64() : iOpt ? iOpt->Atoi64() * 1000 : 0;
    if (t.interval < 0) t.interval = 0;
    t.continuous = t.loop && !t.interval;
    if (bOpt && bOpt->Atoi64() > 0) t.backoff = std::max(bOpt->Atoi64() * 1000, t.interval);
    return t;
}

// Whether this server may pull as asked: a replica (or -t, or the table
// report), and for -u one that is no cluster member and keeps archives
// of its own.
bool CheckPullRole(Rh *rh, const PullArgs &p, bool statusOnly, Error *e) {
    ServerSettings *s = rh->settings;
    if (!s->GetReplicaFlags() && !p.Has('t') && !statusOnly) {
        if (s->HasService(ServerSettings::SVC_DVCS_LOCAL)) {
            Error info;
            info.Set(MsgRplPull::UseFetch);
            rh->ReportError(&info);
        }
        e->Set(MsgRplPull::NotReplica);
        return false;
    }
    if (!p.Has('u')) return true;
    const bool cluster =
        s->HasService(ServerSettings::SVC_ZK_MANAGED) &&
        (s->HasService(ServerSettings::SVC_JOURNALCOPY) || s->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER) ||
         s->HasService(ServerSettings::SVC_LOCAL_OPENS));
    if (cluster) {
        e->Set(MsgRplPull::ClusterMember) << "pull -u";
        return false;
    }
    if (s->GetLbrReplicationMode() == LbrOndemand) {
        e->Set(MsgRplPull::SharedArchive);
        return false;
    }
    return true;
}

// A client's command needs super (operator for the reports); a
// background one registers, its monitor row being how a takeover asks it
// to finish. False when it is not to run.
bool MayRun(Rh *rh, const PullArgs &p, Error *e) {
    if (rh->IsBackground()) return !rh->BeginCommand(e);
    const bool report = p.Has('l') && (p.Has('j') || p.Has('s'));
    return report ? rh->CheckSuperOrOperator(e) : rh->CheckSuper(e);
}

// The archive modes (-d, -R, -u, -l without -j).
void ArchiveModes(Rh *rh, const PullArgs &p, const PullTimers &t, bool statusOnly, Error *e) {
    PullArchiveArgs a;
    a.copy = p.Has('u');
    a.status = statusOnly;
    a.summary = p.Has('s');
    a.cancel = p.Has('d');
    a.retry = p.Has('R');
    a.trigger = p.trigger;
    a.change = p.V('c');
    a.file = p.V('f');
    a.rev = p.V('r');
    if (p.Has('t')) a.target.Set(*p.V('t'));
    a.loop = t.loop;
    a.interval = t.interval;
    a.batch = p.Has(LO_BATCH) ? p.V(LO_BATCH)->Atoi() : 1;
    if (p.Has(LO_MIN_SIZE)) ParseSizeOption(*p.V(LO_MIN_SIZE), a.minSize);
    if (p.Has(LO_MAX_SIZE)) ParseSizeOption(*p.V(LO_MAX_SIZE), a.maxSize);
    for (int i = 0; i < p.a.argc; i++) a.files.emplace_back(p.a.argv[i]);
    PullArchive(rh, a, e);
}

// The hooks of the journal replay, installed for the life of the object:
// the replica hooks; an edge server's own (its revisions' deletions purge
// its opens and labels, and the domains bound to it stay as it keeps
// them); configuration, counters, transaction markers and notes; and the
// entity locks of the workspaces and labels a batch rewrites, as the
// commands of this server take them (an edge server's workspaces are its
// own).
class PullHooks {
public:
    PullHooks(Rh *rh, Housekeeping &house, JournalRecordFilter &filter, bool localJournal);
    ~PullHooks();
    PullHooks(const PullHooks &) = delete;
    PullHooks &operator=(const PullHooks &) = delete;
    // Whether the workspace entity locks are taken (to be let go after
    // each cycle).
    bool Workspaces() const { return workspaces; }

private:
    DbEnv *env;
    DmReplicaHooks hooks;
    std::unique_ptr<EdgeServerHook> edgeRevs;
    std::vector<StrBuf> keptDomains;
    std::unique_ptr<ESDomainHook> domains, views;
    ConfigHook config;
    std::unique_ptr<ProtectedCounterHook> counters;
    TransactionHook markers;
    NoteHook notes;
    EntityNames names;
    LabelEntityHook labels;
    HaveEntityHook haves;
    WorkingEntityHook workings;
    ResolveEntityHook resolves;
    bool workspaces;
};

StrRef RootOf(const ServerSettings *s) { return s->AbsRoot().Length() ? s->AbsRoot() : StrRef("."); }

PullHooks::PullHooks(Rh *rh, Housekeeping &house, JournalRecordFilter &filter, bool localJournal)
    : env(rh->dm->Env()),
      hooks(env, RootOf(rh->settings), rh->services, rh->dm->Journal(), HookChoice(rh->settings)),
      config(rh->settings->Name()),
      markers(&house.markers[0], &house.markers[1]),
      notes(rh),
      labels(&names, rh->locks),
      haves(&names, rh->locks),
      workings(&names, rh->locks),
      resolves(&names, rh->locks),
      workspaces(!rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS)) {
    ServerSettings *s = rh->settings;
    if (s->HasService(ServerSettings::SVC_LOCAL_OPENS)) {
        edgeRevs = std::make_unique<EdgeServerHook>(rh->dm, s->ServerId(), RootOf(s));
        const int mode = s->GetLbrReplicationMode();
        if (mode == LbrOndemand || mode == LbrCache) edgeRevs->SetSkipArchives();
        env->SetJnlHook(TBL_REV, edgeRevs.get());
        domains = std::make_unique<ESDomainHook>(s->ServerId(), &keptDomains);
        views = std::make_unique<ESDomainHook>(s->ServerId(), &keptDomains);
        env->SetJnlHook(TBL_DOMAIN, domains.get());
        env->SetJnlHook(TBL_VIEW, views.get());
    }
    DmHookTracking tracking;
    tracking.level = s->TrackLevel();
    tracking.command.Set(rh->commandText);
    tracking.log = &s->GetErrorLog();
    hooks.SetTracking(tracking);
    if (edgeRevs) edgeRevs->SetTracking(tracking);
    if (filter.HasArchiveFilter()) {
        auto admits = [&filter](const DmrRev &rev, Error *fe) { return filter.AcceptArchive(&rev, fe); };
        hooks.SetArchiveFilter(admits);
        if (edgeRevs) edgeRevs->SetArchiveFilter(admits);
    }
    env->SetJnlHook(TBL_CONFIG, &config);
    if (Tunables::Get(TN_RPL_COUNTER_HOOK) > 0 && !localJournal) {
        counters = std::make_unique<ProtectedCounterHook>(rh->locks);
        env->SetJnlHook(TBL_COUNTERS, counters.get());
    }
    env->SetTxHook(&markers);
    if (rh->services) env->SetTxCheck(&ReplayDiskCheck, rh->services);
    env->SetNoteHook(&notes);
    env->SetJnlHook(TBL_LABEL, &labels);
    if (workspaces) {
        env->SetJnlHook(TBL_HAVE, &haves);
        env->SetJnlHook(TBL_WORKING, &workings);
        env->SetJnlHook(TBL_RESOLVE, &resolves);
    }
}

PullHooks::~PullHooks() {
    env->SetTxHook(nullptr);
    env->SetTxCheck(nullptr, nullptr);
    env->SetNoteHook(nullptr);
    for (int t :
         {TBL_LABEL, TBL_HAVE, TBL_WORKING, TBL_RESOLVE, TBL_CONFIG, TBL_COUNTERS, TBL_REV, TBL_DOMAIN, TBL_VIEW})
        env->SetJnlHook(t, nullptr);
}

// A test switch: with "Q9_PULL_STOP_HOLD" naming a file in the server's
// environment, a local-journal pull that finds that name with ".arm"
// appended creates it with ".held" appended and applies nothing more until
// it is asked to stop; then it waits (up to a minute) for the file itself
// before it applies what is left. Off unless set when the server starts;
// no request can set it.
void HoldUntilStopped(Rh *rh) {
    const char *at = getenv("Q9_PULL_STOP_HOLD");
    if (!at || !*at) return;
    const std::string file(at);
    if (access((file + ".arm").c_str(), F_OK) != 0) return;
    if (FILE *f = fopen((file + ".held").c_str(), "w")) fclose(f);
    while (!rh->IsTerminated()) usleep(100000);
    for (int i = 0; i < 6000 && access(at, F_OK) != 0; i++) usleep(10000);
}

// The journal pull's cycles, once or until the server stops (or, with
// -L, until what was copied is applied).
struct JournalPullLoop {
    Rh *rh;
    std::unique_ptr<RhMasterConnection> &master;
    const StrBuf &target;
    const PullRequest &q;
    const PullTimers &timers;
    bool localJournal;
    Housekeeping &house;
    bool workspaces;

    void Run(Error *e);
    // True when the loop is to end before this cycle.
    bool Stopping();
};

bool JournalPullLoop::Stopping() {
    if (!localJournal) return rh->IsTerminated();
    // Asked to stop, a local replay first applies all that was copied.
    if (!rh->IsTerminated()) return false;
    int stateJournal = 0, copyJournal = 0;
    int64_t stateOffset = 0, copyOffset = 0;
    Error se;
    rh->dm->ReadStateFile(stateJournal, stateOffset, nullptr, 0, &se);
    rh->dm->ReadStateFile(copyJournal, copyOffset, nullptr, 1, &se);
    return se.Test() || JournalPos(stateJournal, stateOffset) == JournalPos(copyJournal, copyOffset);
}

void JournalPullLoop::Run(Error *e) {
    JournalPuller puller(rh);
    puller.SetPositionOut(&house.position);
    bool probed = false;
    // A forked worker (its server leads its process group) whose server
    // was killed outright would pull on for ever, holding the pull lock:
    // it ends once it has another parent.
    const pid_t server = getppid();
    const bool worker = getpgrp() == server;
    const bool loop = timers.loop;
    for (;;) {
        if (loop && worker && getppid() != server) {
            Error gone;
            gone.Set(MsgServer::Terminated);
            rh->LogError(&gone);
            break;
        }
        if (Stopping()) break;
        if (localJournal) HoldUntilStopped(rh);
        Error pe;
        if (!localJournal && !probed) {
            bool unreachable = false;
            probed = CheckSharedArchives(rh, master, target, unreachable, &pe);
            if (!probed && !unreachable) {
                *e = pe;
                break;
            }
            if (!probed) {
                if (!loop) {
                    *e = pe;
                    break;
                }
                PullErrorPause(rh, master, target, timers.backoff, &pe);
                continue;
            }
        }
        if (rh->services) rh->services->CheckDiskSpace(DmServices::FS_ROOT | DmServices::FS_JOURNAL, 0, &pe);
        int applied = 0;
        if (!pe.Test()) {
            if (localJournal) applied = ReplayJournalCopy(rh, &house.position, &pe);
            else PullOnce(rh, *master, puller, q, &pe);
        }
        if (workspaces) {
            Error ue;
            rh->locks->UnlockEntities(&ue);
        }
        if (!loop) {
            if (pe.Test()) {
                rh->LogError(&pe);
                *e = pe;
            }
            break;
        }
        if (!pe.Test()) {
            if (localJournal && !applied) PullSleep(rh, timers.interval ? timers.interval : 50);
            else if (!localJournal && timers.interval) PullSleep(rh, timers.interval);
        } else if (localJournal && rh->IsTerminated()) {
            // Stopping, and the replay cannot go on: the failure is told,
            // and the position stays where it was applied to.
            rh->LogError(&pe);
            break;
        } else {
            PullErrorPause(rh, master, target, timers.backoff, &pe);
        }
        Error he;
        house.Run(&he);
        if (he.Test()) {
            *e = he;
            break;
        }
    }
}

// The journal pull: its request, the -l -j report, or the replay loop
// under the "replica"/"pull" lock with the hooks installed.
void PullJournal(Rh *rh, const PullArgs &p, const PullTimers &timers, Error *e) {
    ServerSettings *s = rh->settings;
    const bool localJournal = p.Has('L');
    PullRequest q;
    q.prefix = p.V('J');
    q.filter = p.V('F');
    q.excluded = p.V('T');
    q.wait = timers.continuous;
    // -P, else this server's own spec, gives the data filters; its
    // archive patterns decide which replayed revisions get copies.
    JournalRecordFilter filter;
    JournalRecordFilter::LoadFilters(&s->ServerId(), &p.a.opts, 'P', rh->dm, q.patterns, e);
    for (const StrBuf &pattern : q.patterns)
        if (!e->Test()) filter.AddPattern(pattern, e);
    if (e->Test()) return;
    const StrBuf target(p.Has('t') ? *p.V('t') : StrRef(""));
    auto master = std::make_unique<RhMasterConnection>(rh, 0);
    if (target.Length()) master->SetTarget(target);

    if (p.Has('l')) {
        JournalState(rh, *master, e);
        if (!e->Test()) rh->Release(e);
        return;
    }

    // Applied records go into this server's own journal for the servers
    // that replicate from it, unless asked not to, or the copy is local.
    if (localJournal || p.Has(LO_NO_REJOURNAL)) rh->dm->CloseJournal();
    const StrRef type("replica"), name("pull");
    if (!rh->locks->TestLock(type, name, 1, e)) {
        if (!e->Test()) e->Set(MsgRplPull::AlreadyRunning) << "pull";
        return;
    }
    rh->locks->Lock(type, name, 1, e);
    // Held to the pull's very end: a command asked to finish is released
    // (its row and locks gone) as soon as it sees the request, and a
    // second pull started then would replay beside this one's last batch.
    if (!e->Test()) rh->locks->KeepHeld(type, name, e);
    if (e->Test()) return;

    Housekeeping house;
    house.rh = rh;
    house.master = &master;
    house.target.Set(target);
    house.Start();
    {
        PullHooks hooks(rh, house, filter, localJournal);
        house.positionTimer = Tunables::Get(TN_RPL_PULL_POSITION);
        JournalPullLoop loop{rh, master, target, q, timers, localJournal, house, hooks.Workspaces()};
        loop.Run(e);
    }
    Error ue;
    rh->locks->Unlock(type, name, 0, &ue);
    if (!e->Test()) rh->Release(e);
}

}   // namespace

void userPull(Rh *rh, Error *e) {
    PullArgs p(rh);
    if (!p.a.Parse(PullLongForms, PullCodes, "c:df:F:i#b#I#jJ:lLP:r:Rst:T:u", Options::ANY, MsgRplPull::PullUsage, e))
        return;
    p.trigger = p.a.Taken(Trigger) != nullptr;
    if (!CheckOptions(p, e)) return;
    const bool statusOnly = p.Has('l') && !p.Has('j');
    if (!CheckPullRole(rh, p, statusOnly, e)) return;
    const PullTimers timers = Timers(p);
    if (!MayRun(rh, p, e)) return;
    if (p.Has('d') || p.Has('R') || p.Has('u') || statusOnly) ArchiveModes(rh, p, timers, statusOnly, e);
    else PullJournal(rh, p, timers, e);
}
