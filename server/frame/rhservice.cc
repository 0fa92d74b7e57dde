// The listening service: one pass's preparation of the database for
// serving, and the threader hooks.
#include "server/frame/rhservice.h"

#include <sys/stat.h>
#include <unistd.h>

#include "db/env.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmrename.h"
#include "dm/remote/dmxfer.h"
#include "schema/schemas.h"
#include "server/auth/authldap.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhmonitor.h"
#include "server/frame/serversettings.h"
#include "server/journal/upgrade.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/errorlog.h"
#include "support/options.h"
#include "support/tunables.h"

namespace {

// The number of LDAP configurations in use.
int LdapActiveCount(Dm *dm, ServerSettings *s, Error *e) { return AuthLdapCountActive(dm, s, e); }

// The kinds of authentication triggers in db.trigger, as bits.
int AuthTriggerKinds(Dm *dm, Error *e) { return dm->AuthTriggerKinds(e); }

bool AnyTableFile(const DbTableDesc *list) {
    struct stat st;
    for (const DbTableDesc *d = list; d->name; d++) {
        if (d->levelRemoved || (d->flags & DbTableDesc::PerClient)) continue;
        StrBuf path("db.");
        path.Append(d->name);
        if (!stat(path.Text(), &st)) return true;
    }
    return false;
}

}   // namespace

void CheckDatabaseExists(Dm *dm, const StrPtr &root, int errorLogConfigured, Error *e) {
    // The server runs in its root: the table files are in the current
    // directory.
    if (access(".", R_OK | W_OK | X_OK)) {
        e->Sys("access", root.Text());
        e->Set(MsgServer::BadRoot);
        return;
    }
    if (AnyTableFile(dm->Env()->Desc(0))) return;
    // A new database: create every table now so that the first command
    // does not race other workers to make them.
    DbLockSet ls(dm->Env());
    ls.LockAll(DbLockSet::WRITE, e);
    ls.UnlockAll();
    if (!e->Test() && errorLogConfigured && Tunables::Get(DT_SERVER) >= 1)
        DebugPrintf("New database in %s: tables created.\n", root.Text());
}

void RhService::SetServerIdentity(ServerSettings *s, Dm *dm) {
    uint32_t flags = 0;
    if (s->GetReplicaFlags()) {
        flags = Dm::DM_REPLICA;
        if (!s->ForwardsLogin()) flags |= Dm::DM_REPLICA_USERS;
        if (!s->HasService(ServerSettings::SVC_LOCAL_OPENS)) flags |= Dm::DM_NO_LOCAL_OPENS;
    }
    if (s->HasService(ServerSettings::SVC_LOCAL_OPENS) || s->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER))
        flags |= Dm::DM_LOCAL_OPENS;
    // An edge server names its commit server once server rows can be
    // searched for one.
    StrBuf id;
    if (s->HasService(ServerSettings::SVC_DISTRIBUTED_MASTER)) id.Set(s->ServerId());
    dm->SetServerId(flags, id);
}

RhService::RhService(const DbTableDesc *t, ServerSettings *s, int inetdMode, Options *o, Enviro *env, Error *e)
    : tables(t), settings(s), options(o), environment(env), inetd(inetdMode) {
    Dm dm(tables, nullptr, &settings->StateFile(), nullptr);
    if (e->Test()) return;

    // Shared-memory copies of db.monitor and db.jnlack are not kept: every
    // worker reads the table files.

    SetServerIdentity(settings, &dm);
    if (settings->GetReplicaFlags() && settings->Monitor()) {
        RhMonitor purge(dm.Env(), settings->Monitor(), true);
        purge.PurgeDeadRows(e);
    }
    if (e->Test()) return;

    if (!settings->Log().IsEmpty()) ErrorLog::Process().SetLog(settings->Log().Text());

    int replica = settings->GetReplicaFlags();
    bool metadataWritable = !replica || (replica & ServerSettings::RF_META_WRITE);
    if (metadataWritable) {
        if (!settings->Journal().IsEmpty()) dm.OpenJournal(settings->Journal().Text(), e);
    } else {
        dm.Env()->SetOffline(true);
    }
    if (e->Test()) return;

    if (!inetd) {
        CheckDatabaseExists(&dm, settings->AbsRoot().IsEmpty() ? settings->Root() : settings->AbsRoot(),
                            !settings->Log().IsEmpty(), e);
        if (e->Test()) return;
    }

    int ldap = LdapActiveCount(&dm, settings, e);
    int kinds = AuthTriggerKinds(&dm, e);
    if (e->Test()) return;
    settings->SetLdapCount(ldap);
    settings->SetSecondFactor((kinds & 0x38) == 0x38);
    settings->SetAuthTriggerMask(ldap ? (kinds & 0x02) : (kinds & ~0x38));

    startTime = DateTime::Now();

    int runFirst = options && options->GetValue('U') ? 1 : 0;
    StartupUpgrade(&dm, settings, settings->AbsRoot(), runFirst, metadataWritable ? 1 : 0, e);
    if (e->Test()) return;
    // A rename of a user that stopped halfway is finished first.
    if (metadataWritable) DmRenameRecover(&dm, e);
    if (e->Test()) return;

    // The transfer service needs both of its settings; the lines go to
    // the debug output (never standard output: in inetd mode that is the
    // connection).
    bool x3start = !settings->Text(ST_X3_START).IsEmpty();
    bool x3cfg = !settings->Text(ST_X3_CFG).IsEmpty();
    if (x3cfg && !x3start) DebugPrintf("disabling X3 because net.x3.start is not set\n");
    else if (x3start && !x3cfg) DebugPrintf("disabling X3 because net.x3.cfg is not set\n");
    if (x3start && x3cfg) transferMaster = new XferMaster(settings->Text(ST_X3_START), settings->Text(ST_X3_CFG));
}

RhService::~RhService() {
    delete transferMaster;
    delete settings;
}

RhThread::~RhThread() { delete rh; }

void RhThread::Run() { rh->Run(); }

void RhProcess::Child() { service->Unlisten(); }

void RhProcess::Cancel() { service->Unlisten(); }
