// ServerSettings: what configures one server, gathered per worker.
//
// The server program builds one at start; every request handler and
// background worker builds its own and loads it from the same sources
// when its connection starts, with the listening service's settings as a
// second input. Nothing is shared between copies.
//
// Precedence of a load, lowest first: constructor defaults, the
// configurables table (environment value, else the table's default),
// db.config rows for "any", rows for the server's cluster (named by the
// server's own "cluster.id" row only), rows for the server's own name,
// then command-line options. A db.config variable that is no setting but
// names a tunable sets that tunable. A load overlays the object: a
// variable no longer set keeps the value of an earlier load, and replica
// flags are only ever added.
//
// The file "server.id" in the server root holds the server id on its
// first line (a trailing CR LF is dropped when read; written without a
// newline).
#pragma once

#include <cstdint>

#include "schema/vocabserver.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/errorlog.h"
#include "support/msggroups.h"
#include "support/strbuf.h"
#include "support/strdict.h"

class DbArray;
class Dm;
class DmLoggable;
class Enviro;
class Options;
class Rpc;
class ServerLocks;
class ServerLog;
class ServerLogList;
struct DbTableDesc;

struct MsgSettings {
    // clang-format off
    static constexpr ErrorId UnknownTarget = {ErrorOf(MsgGroup::Dm, 612, E_FAILED, EV_FAULT, 1),
        "Unknown replication target '%target%'."};
    static constexpr ErrorId UnknownMode = {ErrorOf(MsgGroup::Dm, 611, E_FAILED, EV_FAULT, 1),
        "Unknown replication mode '%mode%'."};
    static constexpr ErrorId NoServerId = {ErrorOf(MsgGroup::Dm, 670, E_FAILED, EV_USAGE, 0),
        "Server identity has not been defined, use '%'q9d -xD'%' to specify it."};
    // clang-format on
};

// What a load's temporary data manager is built on: the table list and
// the directory of the table files (null: the current directory, which is
// the server root).
struct ServerGlobals {
    const DbTableDesc *tables = nullptr;   // null: the server's own table list
    const char *dbRoot = nullptr;
};

// Long-only option code of "--java" (the server program adds it to the
// long-option table); the settings read it with "-i".
constexpr int LO_SERVER_JAVA = 2200;

// The texts stored exactly as given, by variable name.
enum SettingText {
    ST_PORT,                  // "Q9PORT"
    ST_ROOT,                  // "Q9ROOT" as given
    ST_LOG,                   // "Q9LOG"
    ST_AUDIT,                 // "Q9AUDIT"
    ST_AUTH,                  // "Q9AUTH"
    ST_CHANGE,                // "Q9CHANGE"
    ST_TICKETS,               // "Q9TICKETS"
    ST_TRUST,                 // "Q9TRUST"
    ST_DESCRIPTION,           // "Q9DESCRIPTION"
    ST_SERVICE_USER,          // "serviceUser"
    ST_STATEFILE,             // "statefile"
    ST_JOURNAL_PREFIX,        // "journalPrefix"
    ST_AUTH_ID,               // "auth.id"
    ST_CLUSTER_ID,            // "cluster.id"
    ST_ZK_HOSTS,              // "zk.host.port.pairs"
    ST_UTILS_DIR,             // "q9.utils.dir"
    ST_ZK_LOG,                // "q9zk.log.file"
    ST_MIN_CLIENT_MESSAGE,    // "minClientMessage"
    ST_MONITOR_LSOF,          // "monitor.lsof"
    ST_DEPOT_ROOT,            // "server.depot.root"
    ST_LOCKS_DIR,             // "server.locks.dir"
    ST_CLIENT_RO_DIR,         // "client.readonly.dir"
    ST_PULL_TRIGGER_DIR,      // "pull.trigger.dir"
    ST_DEFAULT_CHANGE_TYPE,   // "defaultChangeType"
    ST_ZEROSYNC_PREFIX,       // "zerosyncPrefix"
    ST_REJECT_LIST,           // "rejectList"
    ST_TEMPLATE_CLIENT,       // "template.client"
    ST_TEMPLATE_LABEL,        // "template.label"
    ST_LDAP_CAFILE,           // "auth.ldap.cafile"
    ST_LDAP_CIPHERS,          // "auth.ldap.sslciphers"
    ST_X3_CFG,                // "net.x3.cfg"
    ST_X3_START,              // "net.x3.start"
    ST_COUNT
};

// The integers taken with a plain decimal conversion.
enum SettingNumber {
    SN_SECURITY,          // "security"
    SN_MIMCHECK,          // "net.mimcheck"
    SN_UNICODE,           // "unicode"
    SN_ROLECHECKS,        // "server.rolechecks"
    SN_MIN_CLIENT,        // "minClient"
    SN_BACKUP_INTERVAL,   // "client.backup.interval"
    SN_IDLE_UNLOAD,       // "idle.unload.interval"
    SN_LDAP_PAGESIZE,     // "auth.ldap.pagesize"
    SN_LDAP_SSLLEVEL,     // "auth.ldap.ssllevel"
    SN_LDAP_TIMEOUT,      // "auth.ldap.timeout"
    SN_LDAP_AUTOCREATE,   // "auth.ldap.userautocreate"
    SN_MONITOR,           // "monitor" (negative stored as 0)
    SN_ZK_TIMEOUT,        // "zk.connect.timeout" (below 1 stored as 300)
    SN_COUNT
};

// The free-space minimums (negative: a percentage).
enum SettingMinimum {
    SM_ROOT,      // "filesys.Q9ROOT.min"
    SM_JOURNAL,   // "filesys.Q9JOURNAL.min"
    SM_LOG,       // "filesys.Q9LOG.min"
    SM_TEMP,      // "filesys.TEMP.min"
    SM_DEPOT,     // "filesys.depot.min"
    SM_COUNT
};

class ServerSettings {
public:
    // Services mask bits this class and the commands test (the services
    // word's names, one definition).
    static constexpr SvcMask SVC_DB_REPLICATION = SvcDbReplication;
    static constexpr SvcMask SVC_FORWARDING = SvcForwarding;
    static constexpr SvcMask SVC_FILE_REPLICATION = SvcFileReplication;
    static constexpr SvcMask SVC_LOCAL_OPENS = SvcLocalOpens;
    static constexpr SvcMask SVC_DISTRIBUTED_MASTER = SvcDistributedMaster;
    static constexpr SvcMask SVC_ZK_MANAGED = SvcQ9zkManaged;
    static constexpr SvcMask SVC_JOURNALCOPY = SvcJournalCopy;
    static constexpr SvcMask SVC_DVCS_LOCAL = SvcDvcsLocal;   // a personal server (init, clone)

    // Replica flag bits.
    enum ReplicaFlags {
        RF_META_READ = 0x01,
        RF_META_WRITE = 0x02,
        RF_LBR_READ = 0x10,
        RF_LBR_WRITE = 0x20,
        RF_DB_REPLICATION_GIVEN = 0x40,
        RF_LBR_SHARED = 0x1000,
    };
    // Threading modes.
    enum ThreadingMode { TM_SINGLE = 0, TM_MULTI = 1, TM_DAEMON = 2, TM_DAEMON_SAFE = 4 };
    // Authentication-trigger mask bits.
    enum AuthTriggerBits { AT_AUTH_CHECK = 0x01, AT_AUTH_CHECK_SSO = 0x02, AT_SERVICE_CHECK = 0x04 };

    ServerSettings();
    ~ServerSettings();
    ServerSettings(const ServerSettings &) = delete;
    ServerSettings &operator=(const ServerSettings &) = delete;

    // Fills the object from every source. The server program passes the
    // object itself as service and no handler; a request handler passes
    // the listening service's settings and itself. opts may be null.
    void Load(ServerSettings *service, Rpc *rh, const ServerGlobals &globals, Enviro *env, const Options *opts,
              Error *e);
    // Applies one variable (the table of the class's rules).
    void Set(const StrPtr &var, const StrPtr &value, Error *e);
    void Set(const char *var, const char *value, Error *e) { Set(StrRef(var), StrRef(value), e); }
    // Comma-separated name=value pairs.
    void SetList(const StrPtr &text, Error *e);
    // A size with an optional unit letter: K M G T (powers of 1024), "%"
    // gives a negative percentage; an empty text leaves out unchanged.
    static void ParseSize(const StrPtr &text, int64_t &out);
    // "auth.ldap.order.N", N from 1 to 500.
    void SetLdapOrder(const StrPtr &var, const StrPtr &value);
    // Every db.config row (DmrConfig rows), read under a read lock on
    // db.config only and released before it returns; null when the table
    // could not be locked. The caller owns the array.
    DbArray *ReadConfigRows(Dm *dm, Error *e);
    // True when db.config's change value differs from stamp; stores it.
    bool ConfigChanged(int &stamp, Error *e);

    // Server identity.
    void ReadServerId(Error *e);
    void WriteServerId(const StrPtr &id, Error *e);
    bool ServerIdFileExists();
    void LoadServerRow(Dm *dm, Error *e);

    // Replication roles.
    int GetReplicaFlags(bool raw = false) const;
    int GetDbReplicationMode() const;
    int GetLbrReplicationMode() const;
    bool ForwardsLogin() const;
    bool MayForward() const;
    // Checks the key of the server at the other end of an outgoing
    // connection against the trust file.
    void VerifyServerKey(Rpc *connection, Error *e);

    // Structured logs (server/frame/slogsettings.cc; the definitions are
    // server/frame/slog.h's).
    void DisableServerLogs() { serverLogsOff = true; }
    bool ServerLogsDisabled() const { return serverLogsOff; }
    void SetServerLogProperty(const StrPtr &var, const StrPtr &value, Error *e);
    // Enabled definitions.
    int ServerLogCount() const;
    void FinishServerLogs();
    ServerLogList *ServerLogs() const { return serverLogs; }
    // How many logs took the event; noRotate only for the trigger events
    // of "journal-rotate-lock".
    int LogEvent(DmLoggable &event, int noRotate = 0);
    bool NoServerLogAccepts(const DmLoggable *event) const;
    // Every enabled log, or those named so (by name or path).
    void RotateServerLogs(const StrPtr *logName, Error *e);
    ServerLog *FindServerLog(const StrPtr &logName, StrBuf &path, int &number);
    int64_t StatServerLog(const StrPtr *logName, StrBuf &path, int &number);
    void InstallServerLogCounters(Dm *dm, Error *e);
    // The "serverlog." variables applied, in order.
    const StrBufDict &ServerLogVars() const { return serverLogVars; }

    // Field group 1 and 3 by enum.
    const StrPtr &Text(SettingText t) const { return texts[t]; }
    int Number(SettingNumber n) const { return numbers[n]; }
    int64_t Minimum(SettingMinimum m) const { return minimums[m]; }

    // Common texts.
    const StrPtr &Port() const { return texts[ST_PORT]; }
    const StrPtr &Root() const { return texts[ST_ROOT]; }
    const StrPtr &AbsRoot() const { return absRoot; }
    const StrPtr &Log() const { return texts[ST_LOG]; }
    const StrPtr &Audit() const { return texts[ST_AUDIT]; }
    const StrPtr &Auth() const { return texts[ST_AUTH]; }
    const StrPtr &ChangeServer() const { return texts[ST_CHANGE]; }
    const StrPtr &Description() const { return texts[ST_DESCRIPTION]; }
    const StrPtr &ServiceUser() const { return texts[ST_SERVICE_USER]; }
    const StrPtr &StateFile() const { return texts[ST_STATEFILE]; }
    const StrPtr &ClusterId() const { return texts[ST_CLUSTER_ID]; }
    const StrPtr &LocksDir() const { return texts[ST_LOCKS_DIR]; }
    // Group 2.
    const StrPtr &Journal() const { return journal; }   // empty: no journal
    const StrPtr &Target() const { return target; }
    const StrPtr &Name() const { return name; }
    const StrPtr &ServerId() const { return serverId; }

    // Common numbers.
    int Security() const { return numbers[SN_SECURITY]; }
    int MimCheck() const { return numbers[SN_MIMCHECK]; }
    int Unicode() const { return numbers[SN_UNICODE]; }
    int Monitor() const { return numbers[SN_MONITOR]; }
    int BackupInterval() const { return numbers[SN_BACKUP_INTERVAL]; }

    // Group 4.
    int ThreadingMode() const { return threadingMode; }
    int AuthDefaultMethod() const { return authDefaultMethod; }
    int SubmitIdentity() const { return submitIdentity; }
    // Group 6.
    SvcMask Services() const { return services; }
    // Any of the bits.
    bool HasService(SvcMask bits) const { return bool(services & bits); }
    // Group 8.
    int AuditOn() const { return auditOn; }
    bool NoUpstream() const { return noUpstream; }
    int TrackLevel() const { return trackLevel; }
    // Group 9: the listening service computes these once and every load
    // copies them from the service settings.
    int AuthTriggerMask() const { return authTriggerMask; }
    int LdapCount() const { return ldapCount; }
    bool SecondFactor() const { return secondFactor; }
    void SetAuthTriggerMask(int m) { authTriggerMask = m; }
    void SetLdapCount(int n) { ldapCount = n; }
    void SetSecondFactor(bool on) { secondFactor = on; }
    // The track level used when the debug category "track" was never set.
    void SetDefaultTrackLevel(int l) { defaultTrackLevel = l; }
    int DefaultTrackLevel() const { return defaultTrackLevel; }

    // Group 10.
    ErrorLog &GetErrorLog() { return errorLog; }
    ErrorLog &GetAuditLog() { return auditLog; }
    Q9DebugConfig &DebugConfig() { return debugConfig; }
    const StrBufDict &LdapOrder() const { return ldapOrder; }
    // The settings' own lock set, built at each successful load (null
    // before); the log-rotation lock is taken here, never in a command's
    // set, so that it stays outside the command's lock order.
    ServerLocks *Locks() const { return locks; }
    // Group 11.
    Enviro *GetEnviro() const { return enviro; }
    const ServerGlobals &Globals() const { return globals; }

    // "name=value" lines of every field, for diagnostics and tests.
    void Dump(StrBuf &out) const;

private:
    void SetReplication(const StrPtr &var, const StrPtr &value, Error *e);
    void ApplyOptions(const Options &opts, Error *e);

    StrBuf texts[ST_COUNT];
    StrBuf journal, target, name, serverId, absRoot;
    int numbers[SN_COUNT] = {};
    int threadingMode = TM_MULTI;
    int authDefaultMethod = 0;
    int submitIdentity = -1;
    int64_t minimums[SM_COUNT] = {};
    SvcMask services;
    int replicaFlags = 0;
    int dbReplMode = -1;
    int lbrReplMode = -1;
    int auditOn = 0;
    bool noUpstream = true;
    int trackLevel = 0;
    int defaultTrackLevel = 0;
    bool serverLogsOff = false;
    int authTriggerMask = 0;
    int ldapCount = 0;
    bool secondFactor = false;
    ErrorLog errorLog;
    ErrorLog auditLog;
    Q9DebugConfig debugConfig;
    StrBufDict ldapOrder;
    StrBufDict serverLogVars;
    ServerLogList *serverLogs = nullptr;
    ServerLocks *locks = nullptr;
    Enviro *enviro = nullptr;
    ServerGlobals globals;
};
