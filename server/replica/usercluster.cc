// "cluster": one step of a fail-over or membership change, sent to a
// member of a server cluster by its manager: make this standby the new
// master, follow a master change, end the journal copy, record which
// servers of a type are alive, check or record the master generation
// number, turn a depot-standby into a workspace server, or take over the
// clients of another workspace server.
#include <memory>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dm/remote/dmjnlack.h"
#include "dmc/archive/dmrestoreclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabserver.h"
#include "server/frame/commandctx.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "server/replica/clusterconfig.h"
#include "server/replica/msgcluster.h"
#include "server/replica/msgrmtconvert.h"
#include "server/replica/rhjournalutil.h"
#include "server/replica/rpljournal.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/tunables.h"
#include "sys/threader.h"

namespace {

using SVC = ServerSettings;

bool Has(const ServerSettings *s, SvcMask a, SvcMask b) { return s->HasService(a) && s->HasService(b); }
// The roles are pairs of services. A journal copier that is not ZK managed is therefore no
// depot-standby, and NewMasterStep treats the two differently.
bool IsDepotStandby(const ServerSettings *s) { return Has(s, SVC::SVC_ZK_MANAGED, SVC::SVC_JOURNALCOPY); }
bool IsDepotMaster(const ServerSettings *s) { return Has(s, SVC::SVC_DISTRIBUTED_MASTER, SVC::SVC_ZK_MANAGED); }
bool IsWorkspaceServer(const ServerSettings *s) { return Has(s, SVC::SVC_LOCAL_OPENS, SVC::SVC_ZK_MANAGED); }
bool IsJournalCopier(const ServerSettings *s) { return s->HasService(SVC::SVC_JOURNALCOPY); }

bool Debug(int level) { return Tunables::Get(DT_CLUSTER) >= level; }

enum Action {
    NewMaster = 0,
    MasterChanged = 1,
    EndJournal = 2,
    MembersSet = 3,
    SetGenNumber = 4,
    UpdateGenNumber = 5,
    ToWorkspace = 6,
    Restart = 7,
    RestoreClients = 8,
    Unknown = -1,
};

// Parsed form of one "cluster" command. AfterParse turns the word into an action and stores the
// first arguments; the steps read what remains through Left and Take. It also sets serviceFlags,
// which CheckCallerAndReplica reads, so parsing has to come before that check.
class ClusterCommandCtx : public CommandCtx {
public:
    ClusterCommandCtx(Rh *r, Error *err) : CommandCtx(r, err), journalUtil(r) {
        requiredAccess = PB_SUPER;
        retryWithList = 1;
        serviceFlags = SvcFlags();
    }

    int CheckCallerAndReplica() override {
        CmdCheckCaller();
        if (e->Test()) {
            if (Debug(1)) DebugPrintf(DT_CLUSTER, "CheckCaller returned an error.\n");
            return 0;
        }
        // Only to-workspace sets service flags, so for the other sub-commands the caller check is
        // the whole test.
        return serviceFlags ? rh->CheckService(serviceFlags, e) : 0;
    }

    // The sub-command word and its argument count.
    void AfterParse() override {
        const StrRef word(argv[0].Text(), argv[0].Length());
        const int n = argc - 1;
        struct Word {
            const char *name;
            Action action;
            int least, most;
        };
        // The limits count the arguments after the word, and 1 << 30 stands for no practical
        // limit. members-set accepts none here so that its step can answer with the more exact
        // "missing server role".
        static const Word words[] = {
            {"end-journal", EndJournal, 0, 0},
            {"to-workspace", ToWorkspace, 0, 2},
            {"restore-clients", RestoreClients, 1, 1},
            {"restart", Restart, 0, 0},
            {"master-changed", MasterChanged, 1, 1},
            {"members-set", MembersSet, 0, 1 << 30},
            {"new-master", NewMaster, 1, 1 << 30},
            {"set-gen-number", SetGenNumber, 1, 1},
            {"update-gen-number", UpdateGenNumber, 1, 1},
        };
        for (const Word &w : words) {
            // A known word with a wrong count is passed over like an unknown one: "end-journal x"
            // has n = 1 above its most of 0, matches no other row and ends in the usage error.
            if (!(word == w.name) || n < w.least || n > w.most) continue;
            action = w.action;
            if (action == ToWorkspace) serviceFlags = SVCF_META_READ;
            // Index 0 is the word itself. Arguments not taken below stay for the step, such as the
            // generation number of new-master or the member list of members-set.
            next = 1;
            switch (action) {
            case NewMaster:
            case RestoreClients: server.Set(Take()); break;
            case MasterChanged: address.Set(Take()); break;
            case SetGenNumber:
            case UpdateGenNumber: genNumber.Set(Take()); break;
            case ToWorkspace:
                // Both optional arguments are consumed here because QuiesceServer answers with the
                // usage error, not a restart, when any argument is left.
                if (Left()) extra1.Set(Take());
                if (Left()) extra2.Set(Take());
                break;
            default: break;
            }
            return;
        }
        if (Debug(1))
            DebugPrintf(DT_CLUSTER, "Unrecognized cluster command: %s, with %d arguments.\n", argv[0].Text(), n);
        e->Set(MsgCluster::ClusterUsage);
    }

    int Left() const { return argc - next; }
    // Does not check the range: the caller has to know that an argument is there, from the table's
    // least count or from Left.
    StrRef Take() {
        const StrPtr &a = argv[next++];
        return StrRef(a.Text(), a.Length());
    }

    Action action = Unknown;
    StrBuf server, address, genNumber, extra1, extra2;
    int next = 0;
    RhJournalUtil journalUtil;
};

void Usage(Error *e) { e->Set(MsgCluster::ClusterUsage); }

const StrPtr &MyId(ClusterCommandCtx &c) { return c.rh->settings->ServerId(); }

// The last step of the takeovers: the whole server restarts with its new
// configuration and server type.
void QuiesceServer(ClusterCommandCtx &c) {
    // An argument that nobody has taken means a wrong call, so the server is not restarted. Steps
    // that end here must have consumed all of theirs.
    if (c.Left() > 0) {
        Usage(c.e);
        return;
    }
    c.rh->EndMonitorRow();
    // Without a current threader nothing is restarted, and no error is set.
    if (Threader *t = CurrentThreader()) t->Restart();
}

// The cluster's own entry for its target follows the master.
void UpdateClusterTarget(ClusterCommandCtx &c, const StrPtr &target) {
    const StrPtr &cluster = c.rh->settings->Text(ST_CLUSTER_ID);
    // A server outside a named cluster has no such entry to keep; that is not an error.
    if (cluster.IsEmpty()) return;
    c.rh->dm->SetConfig(cluster, StrRef("Q9TARGET"), target, nullptr, 0, c.e);
}

// A server spec's new services; previous: what they were. An id without a
// spec is left alone.
void UpdateServerService(ClusterCommandCtx &c, const StrPtr &id, const char *type, StrBuf *previous) {
    Error *e = c.e;
    if (id.IsEmpty()) {
        e->Set(MsgCluster::NoServerId);
        return;
    }
    if (Debug(5)) DebugPrintf(DT_CLUSTER, "Setting server \"%s\" to \"%s\".\n", id.Text(), type);
    // The type and the name are both parsed before the spec is read, so an error in either leaves
    // the stored row as it was.
    int64_t mask = 0;
    DmvParseServerServices(mask, StrRef(type), e);
    StrBuf name;
    if (!e->Test()) DmvSetSpecName(name, id, e);
    if (e->Test()) return;
    DmrServer row;
    if (!c.rh->dm->GetServer(name, row, 0, e)) {
        if (!e->Test() && Debug(1)) DebugPrintf(DT_CLUSTER, "No server spec for \"%s\": not set.\n", id.Text());
        return;
    }
    // Taken before the row is overwritten. When there is no spec this point is not reached and the
    // caller's buffer stays as it was, which NewMasterStep relies on to recognize a failed server
    // without a spec.
    if (previous) previous->Set(DmvFmtServerServices(row.SVservices));
    row.SVservices = mask;
    c.rh->dm->PutServer(row, e);
}

// The takeover runs in a fixed order: end the copy, take over the journal, exchange the services
// in the server specs, configure the failed server as a standby, drop this server's replica
// settings, point the cluster here and restart. An error ends it at that place, and this function
// does not undo what was already written.
void NewMasterStep(ClusterCommandCtx &c) {
    Rh *rh = c.rh;
    Error *e = c.e;
    ServerSettings *s = rh->settings;
    if (!IsJournalCopier(s)) {
        e->Set(MsgCluster::NotDepotStandby);
        return;
    }
    if (Debug(1))
        DebugPrintf(DT_CLUSTER, "MASTER FAILED %s, FAILOVER STARTING AT %s\n", c.server.Text(), MyId(c).Text());
    if (Debug(2)) DebugPrintf(DT_CLUSTER, "Cluster command received: new-master %s\n", c.server.Text());
    // This address becomes the cluster's target near the end. It is checked here, before the
    // journal or any spec has been touched, so that a server without one refuses early.
    StrBuf listen(s->Port());
    if (listen.IsEmpty()) {
        e->Set(MsgCluster::BadListenAddress) << "no endpoint";
        return;
    }
    // The copier goes first: retrying against the failed master it cuts
    // the copy back to its copy position, and with it the counter update
    // and trailer the takeover writes there. Without monitoring it cannot
    // be found; the takeover then goes on as before.
    if (rh->monitorRow && s->Monitor() > 0) {
        // Only the finished copy matters here; the position is filled in because the call returns
        // it, and end-journal is the step that reports it.
        int copied = 0;
        int64_t copiedTo = 0;
        c.journalUtil.FinalizeJournalCopy(copied, copiedTo, e);
        if (e->Test()) return;
    }
    rh->locks->LockJournalExclusive(e);
    if (!e->Test()) {
        c.journalUtil.TakeJournalOwnership(e);
        // A counter the pulls did not bring to the update means the
        // copied journal was not applied whole: taking over now would
        // lose it, so the takeover stops here.
        if (e->IsWarning() && e->CheckId(MsgRplPull::CounterMismatch)) {
            // The two arguments belong to the error that is about to be cleared, so their text is
            // copied into buffers first.
            const StrPtr *counter = e->FindArg(StrRef("counter")), *journal = e->FindArg(StrRef("journal"));
            const StrBuf have(counter ? *counter : StrRef("")), want(journal ? *journal : StrRef(""));
            e->Clear();
            e->Set(MsgCluster::TakeoverMismatch) << have << want;
        }
        if (!e->Test()) c.journalUtil.WriteClusterJournalNote(20, e);
    }
    // The unlock is attempted on every path from the lock call, and has its own Error so that it
    // cannot disturb the result in e.
    Error ue;
    rh->locks->UnlockJournal(&ue);
    if (e->Test()) return;

    if (IsDepotStandby(s)) {
        // AfterParse has already taken the failed server's name. For "new-master A 7" one argument
        // is left, the 7; taking it also leaves nothing over for QuiesceServer to reject.
        if (c.Left() != 1) {
            if (Debug(1)) DebugPrintf(DT_CLUSTER, "Missing required generation number argument.\n");
            Usage(e);
            return;
        }
        const StrRef given = c.Take();
        const StrRef counter("masterGenNumber");
        const int current = rh->dm->GetCounterInt(counter, 0, e);
        if (e->Test()) return;
        // The manager's number wins over the replicated counter: with a counter of 6 and a given 7
        // the counter is set to 7. Equal numbers cause no write.
        if (current != given.Atoi()) {
            if (Debug(1))
                DebugPrintf(DT_CLUSTER,
                            "Mismatch of masterGenNumbers: counter = %d, zk value = %s, setting counter to zk value\n",
                            current, given.Text());
            rh->dm->SetCounter(counter, given, nullptr, 0, 1, 0, e);
            if (e->Test()) return;
        }
        UpdateServerService(c, MyId(c), "depot-master", nullptr);
        if (!e->Test()) UpdateServerService(c, c.server, "depot-standby", nullptr);
    } else {
        // This server copies the journal but is not ZK managed. It inherits the services the
        // failed server had, with "depot-master" turned into "commit-server". If the failed server
        // has no spec, previous stays empty and this server's own spec is not changed.
        StrBuf previous;
        UpdateServerService(c, c.server, "standby", &previous);
        if (!e->Test()) {
            const std::string mine = previous == "depot-master" ? "commit-server" : previous.Text();
            if (!mine.empty()) UpdateServerService(c, MyId(c), mine.c_str(), nullptr);
        }
    }
    if (e->Test()) return;

    StrBuf failed;
    DmvSetSpecName(failed, c.server, e);
    // Stored under the failed server's name, these make it a read-only standby of the new master.
    // In journalcopy "-i 0" gives an interval of 0, which means waiting continuously, and "-b 1"
    // lowers the pause after an error from 60000 to 1000 milliseconds; "pull -L" applies what was
    // copied.
    static const char *const standbyVars[][2] = {
        {"lbr.replication", "shared"},
        {"db.replication", "readonly"},
        {"startup.1", "journalcopy -i 0 -b 1"},
        {"startup.2", "pull -L -i 1 -b 1"},
    };
    for (const auto &v : standbyVars)
        if (!e->Test()) rh->dm->SetConfig(failed, StrRef(v[0]), StrRef(v[1]), nullptr, 0, e);
    if (e->Test()) return;

    StrBuf me;
    DmvSetSpecName(me, MyId(c), e);
    // The restart has to come last, since the server comes back with whatever configuration is
    // stored by then.
    if (!e->Test()) UnsetReplicaConfig(rh->dm, me, e);
    if (!e->Test()) UpdateClusterTarget(c, listen);
    if (!e->Test()) QuiesceServer(c);
}

// Records the new address for the cluster and, where this server has a target entry of its own,
// there as well. Only a depot-standby then restarts; other members are done once the entries are
// written.
void MasterChangedStep(ClusterCommandCtx &c) {
    Rh *rh = c.rh;
    Error *e = c.e;
    if (Debug(2)) DebugPrintf(DT_CLUSTER, "Cluster command received: master-changed %s\n", c.address.Text());
    UpdateClusterTarget(c, c.address);
    if (e->Test()) return;
    StrBuf me, value;
    DmvSetSpecName(me, MyId(c), e);
    if (e->Test()) return;
    // A failed lookup counts as having no entry of its own, so its error is kept apart from e.
    // Such a server is not given an entry, only an existing one is replaced.
    Error quiet;
    if (rh->dm->GetConfig(me, StrRef("Q9TARGET"), value, 1, &quiet))
        rh->dm->SetConfig(me, StrRef("Q9TARGET"), c.address, nullptr, 0, e);
    if (e->Test() || !IsDepotStandby(rh->settings)) return;
    if (Debug(5))
        DebugPrintf(DT_CLUSTER, "MasterChanged: restarting depot-standby to start back up journalcopy thread.\n");
    QuiesceServer(c);
}

// Ends the journal copy and reports to the caller how far it got. Any journal copier may do this,
// not just a depot-standby.
void EndJournalStep(ClusterCommandCtx &c) {
    Rh *rh = c.rh;
    Error *e = c.e;
    if (!IsJournalCopier(rh->settings)) {
        e->Set(MsgCluster::NotDepotStandby);
        return;
    }
    if (Debug(2)) DebugPrintf(DT_CLUSTER, "Cluster command received: end-journal\n");
    int n = 0;
    int64_t offset = 0;
    c.journalUtil.FinalizeJournalCopy(n, offset, e);
    if (e->Test()) return;
    if (Debug(3)) DebugPrintf(DT_CLUSTER, "Journal end is jnlNum=%d and jnlOffset=%d\n", n, (int)offset);
    // The reply carries the journal number and the offset in it as two variables of one message;
    // after an error above nothing is sent.
    rh->SetVar("journal", StrNum(n));
    rh->SetVar("offset", StrNum(offset));
    rh->Invoke("client-FstatInfo");
}

// The first argument is the server type, the rest are the ids now alive: "members-set standby s1
// s2" records two members. A type without ids is accepted and passes an empty list on.
void MembersSetStep(ClusterCommandCtx &c) {
    Rh *rh = c.rh;
    Error *e = c.e;
    if (!IsDepotMaster(rh->settings)) {
        e->Set(MsgRmtConvert::NotDepotMaster) << MyId(c) << DepotMasterOwner(rh);
        return;
    }
    if (c.Left() < 1) {
        e->Set(MsgCluster::UsageText) << "missing server role";
        return;
    }
    const StrRef type = c.Take();
    std::vector<StrBuf> members;
    while (c.Left() > 0) members.emplace_back(c.Take());
    if (Debug(1)) {
        StrBuf joined;
        for (const StrBuf &m : members) joined << (joined.Length() ? ", " : "") << m;
        DebugPrintf(DT_CLUSTER, "NUMBER OF ACTIVE SERVERS OF TYPE %s CHANGED. MEMBERS NOW %s\n", type.Text(),
                    joined.Text());
    }
    if (Debug(2))
        DebugPrintf(DT_CLUSTER, "Cluster command received: members-set %s count %d\n", type.Text(),
                    (int)members.size());
    int64_t mask = 0;
    // An error in the type ends the step before the member list is recorded.
    DmvParseServerServices(mask, type, e);
    if (e->Test()) return;
    DmSetJnlAckMembers(rh->dm, type, mask, members, e);
}

// An optional sign and digits.
bool IsDecimal(const StrPtr &t) {
    // Empty text and a lone sign are refused, as is any other character: "-5" and "+07" pass, "+"
    // and "1a" do not.
    const char *p = t.Text();
    if (*p == '-' || *p == '+') p++;
    if (!*p) return false;
    for (; *p; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Only checks the number and stores nothing; UpdateGenNumberStep is the one that writes the
// counter.
void SetGenNumberStep(ClusterCommandCtx &c) {
    Error *e = c.e;
    const StrRef counter("masterGenNumber");
    if (!IsDecimal(c.genNumber)) e->Set(MsgCluster::NonNumericCounter) << counter;
    else {
        // Compared as a number of any length: a long one is out of range,
        // not wrapped round.
        const char *p = c.genNumber.Text();
        const bool negative = *p == '-';
        if (*p == '-' || *p == '+') p++;
        while (*p == '0' && p[1]) p++;
        // Leading zeros are gone, except for a last single 0, so the length tells the size and two
        // strings of 10 digits compare as text in numeric order. "0002147483648" becomes
        // "2147483648", which is above the limit, while "-0" is still accepted as zero.
        const std::string digits(p);
        const bool tooBig = digits.size() > 10 || (digits.size() == 10 && digits > "2147483647");
        if ((negative && digits != "0") || tooBig) e->Set(MsgCluster::NegativeCounter) << counter;
    }
    if (e->Test() && Debug(1))
        DebugPrintf(DT_CLUSTER, "The value presented is not a positive numeric value: %s\n", c.genNumber.Text());
}

void UpdateGenNumberStep(ClusterCommandCtx &c) {
    // Outside a background command on a depot-master this does nothing and sets no error, so the
    // command ends as if it had succeeded.
    if (!c.rh->IsBackground() || !IsDepotMaster(c.rh->settings)) return;
    c.rh->dm->SetCounter(StrRef("masterGenNumber"), c.genNumber, nullptr, 0, 1, 0, c.e);
}

// Waits until this server has the master's journal up to the change just
// asked for. A master that does not serve the wait yet is logged and not
// waited for: the restart that follows pulls its journal anyway.
void JournalWait(Rh *rh, Error *e) {
    if (!rh->services) return;
    rh->services->JournalWaitOnCommit(e);
    // Any other error stays in e for the caller to act on. This one is logged first, because
    // clearing it discards the text.
    if (!e->CheckId(MsgServer::NotAvailable)) return;
    rh->LogError(e);
    e->Clear();
}

// The conversion itself is done by the master on request; this server then waits for the resulting
// journal and restarts in its new role.
void ToWorkspaceStep(ClusterCommandCtx &c) {
    Rh *rh = c.rh;
    Error *e = c.e;
    if (!IsDepotStandby(rh->settings)) {
        e->Set(MsgCluster::NotDepotStandby);
        return;
    }
    if (Debug(2)) DebugPrintf(DT_CLUSTER, "Cluster command received: to-workspace\n");
    StrBufDict vars;
    vars.SetVar("serverID", MyId(c));
    vars.SetVar("role", "workspace-server");
    if (Debug(5)) DebugPrintf(DT_CLUSTER, "requesting convert server to master\n");
    int failed = 0;
    // A refusal can show in failed as well as in e, so both are tested before waiting and again
    // before the restart.
    rh->ForwardRequest(nullptr, "rmt-ConvertServer", nullptr, 1, &failed, 0, e, &vars);
    if (!e->Test() && !failed) JournalWait(rh, e);
    if (Debug(5)) DebugPrintf(DT_CLUSTER, "back from convert server to master\n");
    if (e->Test() || failed) {
        if (Debug(1))
            DebugPrintf(DT_CLUSTER, "Remote operation to convert %s from standby to workspace failed.\n",
                        MyId(c).Text());
        return;
    }
    QuiesceServer(c);
}

// Takes over the clients of the server named in the command in three stages: restore each client's
// backup, replace the server id in this server's records, then have the master do the remapping in
// its own.
void RestoreClientsStep(ClusterCommandCtx &c) {
    Rh *rh = c.rh;
    Error *e = c.e;
    if (!IsWorkspaceServer(rh->settings)) {
        if (Debug(1))
            DebugPrintf(DT_CLUSTER, "Restoring clients to server type: %s\n",
                        DmvFmtServerServices(rh->settings->Services()).Text());
        e->Set(MsgCluster::NotWorkspaceServer);
        return;
    }
    if (Debug(2)) DebugPrintf(DT_CLUSTER, "Cluster command received: restore-clients\n");
    const std::vector<DmrDomain> clients = DmRestoreClientBulk(*rh->dm, c.server, e);
    for (const DmrDomain &d : clients) {
        if (e->Test() || rh->IsTerminated()) break;
        if (Debug(5)) DebugPrintf(DT_CLUSTER, "Restoring client %s\n", d.DOname.Text());
        // The constructor can already set an error, so the restore runs only after a test; the
        // loop then stops before the next client.
        DmRestoreClientData restore(rh->dm, rh->services, rh->caller, d.DOowner, d.DOname, MyId(c), e);
        if (!e->Test()) restore.RestoreClientBackup(e);
    }
    if (e->Test()) return;
    if (Debug(4)) DebugPrintf(DT_CLUSTER, "About to get client records for remap...\n");
    if (Debug(5)) DebugPrintf(DT_CLUSTER, "About to replace server id in records for remap...\n");
    DmRemapClientBulk(rh->dm, rh->caller, c.server).ReplaceServerId(MyId(c), e);
    if (Debug(5)) DebugPrintf(DT_CLUSTER, "Back from replacing server id in records for remap...\n");
    if (e->Test()) return;
    StrBufDict vars;
    // Here serverID is the server losing its clients and newServerId is this one, whereas in
    // ToWorkspaceStep serverID names this server itself.
    vars.SetVar("serverID", c.server);
    vars.SetVar("newServerId", MyId(c));
    if (Debug(5)) DebugPrintf(DT_CLUSTER, "requesting master remap clients to us\n");
    int failed = 0;
    rh->ForwardRequest(nullptr, "rmt-RemapClients", nullptr, 1, &failed, 0, e, &vars);
    if (Debug(5)) DebugPrintf(DT_CLUSTER, "back from master re-mapping clients\n");
    if (!e->Test() && !failed) JournalWait(rh, e);
}

}   // namespace

// Parsing, the caller check, the limits check and the membership test run in this order, each
// ending the command on an error, before a step may change anything.
void userCluster(Rh *rh, Error *e) {
    if (Tunables::Get(DT_CLUSTER) > 3)
        DebugPrintf(DT_CLUSTER, "ENTER [%s:%d] %s.\n", "server/usercluster", __LINE__, "userCluster");
    ClusterCommandCtx c(rh, e);
    c.ParseOptions("", Options::ONE | Options::TWO | Options::THREE | Options::MORE, MsgCluster::ClusterUsage);
    if (e->Test()) return;
    c.CheckCallerAndReplica();
    if (e->Test()) return;
    c.LimitsCheck();
    if (e->Test()) return;
    ServerSettings *s = rh->settings;
    // Any one role or just a cluster id is enough here; the steps test more narrowly. A server
    // with only a cluster id can follow master-changed, but end-journal still refuses it.
    if (!IsDepotStandby(s) && !IsDepotMaster(s) && !IsWorkspaceServer(s) && !IsJournalCopier(s) &&
        s->Text(ST_CLUSTER_ID).IsEmpty()) {
        e->Set(MsgCluster::NotClusterMember);
        return;
    }
    switch (c.action) {
    case NewMaster: NewMasterStep(c); break;
    case MasterChanged: MasterChangedStep(c); break;
    case EndJournal: EndJournalStep(c); break;
    case MembersSet: MembersSetStep(c); break;
    case SetGenNumber: SetGenNumberStep(c); break;
    case UpdateGenNumber: UpdateGenNumberStep(c); break;
    case ToWorkspace: ToWorkspaceStep(c); break;
    case RestoreClients: RestoreClientsStep(c); break;
    default: Usage(e); break;
    }
    if (!e->Test()) rh->Release(e);
}
