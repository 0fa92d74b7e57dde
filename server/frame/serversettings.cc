/*
 * Builds a server's settings from layers in which later ones win: environment or table defaults,
 * the db.server row, the configuration rows, then the command line. Load drives this and hands
 * variables to Set, which stores each in its own field or, when no branch claims the name, passes
 * it to the tunables. Values that depend on the finished layers, such as the absolute root, the
 * logs and the login trigger mask, are worked out after them. The ServerLocks object reads the
 * settings in its constructor and so is made last.
 */
#include "server/frame/serversettings.h"

#include <unistd.h>

#include <cstring>
#include <memory>

#include "db/dbarray.h"
#include "db/lockset.h"
#include "dm/dm.h"
#include "rpc/rpc.h"
#include "schema/dbpipedb.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabserver.h"
#include "schema/vocabusers.h"
#include "server/frame/serverlocks.h"
#include "server/frame/slog.h"
#include "support/configurables.h"
#include "support/options.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "sys/enviro.h"
#include "sys/filesys.h"
#include "sys/memctl.h"
#include "sys/ticketfile.h"

namespace {

// Position is meaning here: Lookup's index goes straight into texts and Dump prints by it, so a
// new name must stand at the place of its ST_ constant. The two tables below follow the same rule
// for numbers and minimums.
const char *const textNames[ST_COUNT] = {
    // clang-format off
    "Q9PORT", "Q9ROOT", "Q9LOG", "Q9AUDIT", "Q9AUTH", "Q9CHANGE", "Q9TICKETS", "Q9TRUST", "Q9DESCRIPTION",
    "serviceUser", "statefile", "journalPrefix", "auth.id", "cluster.id", "zk.host.port.pairs", "q9.utils.dir",
    "q9zk.log.file", "minClientMessage", "monitor.lsof", "server.depot.root", "server.locks.dir",
    "client.readonly.dir", "pull.trigger.dir", "defaultChangeType", "zerosyncPrefix", "rejectList",
    "template.client", "template.label", "auth.ldap.cafile", "auth.ldap.sslciphers", "net.x3.cfg", "net.x3.start",
    // clang-format on
};

const char *const numberNames[SN_COUNT] = {
    // clang-format off
    "security", "net.mimcheck", "unicode", "server.rolechecks", "minClient", "client.backup.interval",
    "idle.unload.interval", "auth.ldap.pagesize", "auth.ldap.ssllevel", "auth.ldap.timeout",
    "auth.ldap.userautocreate", "monitor", "zk.connect.timeout",
    // clang-format on
};

const char *const minimumNames[SM_COUNT] = {
    "filesys.Q9ROOT.min", "filesys.Q9JOURNAL.min", "filesys.Q9LOG.min", "filesys.TEMP.min", "filesys.depot.min",
};

// The configurables whose table defaults a load applies; the table's other
// defaults are the constructor's business.
const char *const loadDefaults[] = {
    // clang-format off
    "Q9ROOT", "Q9PORT", "Q9JOURNAL", "filesys.Q9ROOT.min", "filesys.Q9JOURNAL.min", "filesys.Q9LOG.min",
    "filesys.TEMP.min", "filesys.depot.min", "server.locks.dir", "q9zk.log.file", "auth.default.method",
    "zk.connect.timeout",
    // clang-format on
};

const char ldapOrderPrefix[] = "auth.ldap.order.";
const char serverLogPrefix[] = "serverlog.";

template <int N>
int Lookup(const char *const (&names)[N], const StrPtr &name) {
    // Exact match only. Families of names that share a prefix are therefore handled by StartsWith
    // in Set.
    for (int i = 0; i < N; ++i)
        if (name == names[i]) return i;
    return -1;
}

bool AppliesLoadDefault(const char *name) {
    for (const char *d : loadDefaults)
        if (!strcmp(d, name)) return true;
    return false;
}

// A relative name, so the file is looked for in the working directory.
const char serverIdFile[] = "server.id";

// The db.server row of an id, under a read lock; false when missing.
bool GetServerRow(Dm *dm, const StrPtr &id, DmrServer &row, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_SERVER, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    row.SVid.Set(id);
    // A missing row and a failure both give false; callers look at e to tell them apart.
    return t->Get(&row, e) == 1;
}

// Sets and keeps the first failure of a pass that must not stop.
void KeepFirst(Error &first, const Error &one) {
    if (one.Test() && !first.Test()) first = one;
}

}   // namespace

ServerSettings::ServerSettings() : errorLog("Varnholt server"), auditLog("Varnholt server") {
    int64_t mask = 0;
    Error e;
    DmvParseServerServices(mask, StrRef("standard"), &e);
    // The services in force until LoadServerRow replaces them with those of the server's own row.
    services = SvcMask::FromWord((uint64_t)mask);
    texts[ST_STATEFILE].Set("state");
    numbers[SN_MIMCHECK] = 1;
    numbers[SN_ZK_TIMEOUT] = 300;
    numbers[SN_LDAP_TIMEOUT] = 30;
    // A directory's certificate is checked unless a lower level is set.
    numbers[SN_LDAP_SSLLEVEL] = 2;
}

ServerSettings::~ServerSettings() {
    // Uninstalled only while it is still the current one, so settings that installed theirs later
    // keep it.
    if (Q9DebugConfig::Current() == &debugConfig) Q9DebugConfig::Uninstall();
    delete serverLogs;
    delete locks;
}

// ---- loading --------------------------------------------------------------

void ServerSettings::Load(ServerSettings *service, Rpc *rh, const ServerGlobals &g, Enviro *env, const Options *opts,
                          Error *e) {
    // Kept for ConfigChanged, which opens the tables again long after Load has returned.
    globals = g;
    std::unique_ptr<Dm> dm(new Dm(g.tables ? g.tables : GetTableList(), g.dbRoot, nullptr, nullptr));
    enviro = env;
    debugConfig.Install();

    for (int i = 0; i < Configurables::Count; ++i) {
        const ConfigurableRow &r = Configurables::Row(i);
        if (r.kind == CK_FAMILY) continue;
        // A value from the environment beats the table default, and only the names in loadDefaults
        // get a default here. Set is given the environment name where there is one, as that is the
        // name it tests for.
        const char *v = r.env && env ? env->Get(r.env) : nullptr;
        if (v) Set(StrRef(r.env), StrRef(v), e);
        else if (r.def && AppliesLoadDefault(r.name)) Set(StrRef(r.env ? r.env : r.name), StrRef(r.def), e);
    }

    ReadServerId(e);
    if (e->Test()) return;

    const StrPtr *optName = opts ? opts->GetValue('I', 'n') : nullptr;
    // Without an id from the file, the name stands in for it, but only if db.server has a row of
    // that name. A name set already is tried before the one from the option.
    if (serverId.IsEmpty() && (!name.IsEmpty() || optName)) {
        StrBuf id;
        DmvSetSpecName(id, !name.IsEmpty() ? name : *optName, e);
        if (e->Test()) return;
        DmrServer row;
        if (GetServerRow(dm.get(), id, row, e)) serverId.Set(id);
        if (e->Test()) return;
    }
    if (!serverId.IsEmpty()) LoadServerRow(dm.get(), e);

    std::unique_ptr<DbArray> rows(e->Test() ? nullptr : ReadConfigRows(dm.get(), e));
    if (e->Test() || !rows) return;

    // Each row gets its own Error so that one bad value does not keep the later rows from being
    // applied; the first failure is reported once all are through.
    Error passes;
    const StrRef any("any");
    for (int i = 0; i < rows->Count(); ++i) {
        const DmrConfig *r = (const DmrConfig *)rows->Get(i);
        // SCompare is nonzero for different names, so this skips rows that are not for "any".
        if (r->CFsname.SCompare(any)) continue;
        Error one;
        Set(r->CFname, r->CFvalue, &one);
        KeepFirst(passes, one);
    }
    // The option's name has to be in place before the rows below are chosen, because they are
    // picked by name.
    if (optName) {
        Error one;
        Set(StrRef("Q9NAME"), *optName, &one);
        KeepFirst(passes, one);
    }
    if (!serverId.IsEmpty() && name.IsEmpty()) {
        Error one;
        Set(StrRef("Q9NAME"), StrBuf(serverId), &one);
        KeepFirst(passes, one);
    }
    if (!name.IsEmpty()) {
        // The rows are compared with the checked copy, in which blanks are underscores, while name
        // keeps the text as given. The copy also stays the same if a row sets Q9NAME.
        StrBuf own(name);
        Error one;
        DmvValidateName(own, VN_BLANK_TO_UNDERSCORE, &one);
        KeepFirst(passes, one);
        // The server's own rows are collected before they are applied: a cluster.id among them
        // decides which cluster rows count, and those must go in first. With monitor 1 for "any",
        // 2 for the cluster and 0 for the server, the field takes 1, 2 and ends at 0.
        StrBufDict mine;
        for (int i = 0; !one.Test() && i < rows->Count(); ++i) {
            const DmrConfig *r = (const DmrConfig *)rows->Get(i);
            if (!r->CFsname.SCompare(own)) mine.SetVar(r->CFname, r->CFvalue);
        }
        const StrPtr *cluster = mine.GetVar("cluster.id");
        if (cluster && !cluster->IsEmpty()) {
            StrBuf clusterId(*cluster);
            for (int i = 0; i < rows->Count(); ++i) {
                const DmrConfig *r = (const DmrConfig *)rows->Get(i);
                if (r->CFsname.SCompare(clusterId)) continue;
                Error oneRow;
                Set(r->CFname, r->CFvalue, &oneRow);
                KeepFirst(passes, oneRow);
            }
        }
        for (int i = 0; i < mine.GetCount(); ++i) {
            Error oneRow;
            Set(mine.NameAt(i), mine.ValueAt(i), &oneRow);
            KeepFirst(passes, oneRow);
        }
    }
    rows.reset();
    // A bad row ends the load here, before the options and the derived values.
    if (passes.Test()) {
        *e = passes;
        return;
    }

    if (opts) ApplyOptions(*opts, e);

    // Such a master has no upstream. This has to come before noUpstream is worked out and before
    // the target is used as the default for Q9CHANGE.
    if (HasService(SVC_DISTRIBUTED_MASTER) && HasService(SVC_ZK_MANAGED)) target.Clear();
    // The program has changed into its root already: a relative root names
    // the working directory, not a directory below it.
    const StrPtr &root = texts[ST_ROOT];
    if (root.IsEmpty() || root[0] != '/') {
        char cwd[2048];
        // If the directory cannot be read or does not fit the buffer, the root is kept as given,
        // even when relative or empty.
        if (getcwd(cwd, sizeof(cwd))) absRoot.Set(cwd);
        else absRoot.Set(root);
    } else {
        absRoot.Set(root);
    }
    if (e->Test()) return;

    FinishServerLogs();
    noUpstream = texts[ST_AUTH].IsEmpty() && target.IsEmpty();
    trackLevel = Tunables::Get(DT_TRACK);
    // A negative tunable means no level was chosen: the service's default is used, or this
    // object's own without a service.
    if (trackLevel < 0) trackLevel = service ? service->defaultTrackLevel : defaultTrackLevel;
    // Holds the length of the file name, so any nonzero value means that auditing is on.
    auditOn = texts[ST_AUDIT].Length();
    if (auditOn) auditLog.SetLog(texts[ST_AUDIT].Text());
    if (!texts[ST_LOG].IsEmpty()) {
        errorLog.SetLog(texts[ST_LOG].Text());
        debugConfig.SetErrorLog(&errorLog);
        // With an error log the server level becomes 1, unless a level was set explicitly, which
        // then stands.
        if (!Tunables::IsSet(DT_SERVER)) Tunables::SetList(StrRef("server=1"));
    }
    if (rh) {
        // Set appends; a reload must not leave an older value first.
        rh->RemoveProtocolVar("security");
        if (Security()) rh->SetProtocolVar("security", StrNum(Security()));
    }
    MemoryPools::Apply();
    if (HasService(SVC_LOCAL_OPENS) && texts[ST_CHANGE].IsEmpty()) texts[ST_CHANGE].Set(target);
    if (service) {
        // These values come from the service's settings rather than from the tables. With LDAP
        // configurations present, only the single sign-on check is left in the trigger mask, so
        // ldapCount must be copied before the test.
        authTriggerMask = service->authTriggerMask;
        ldapCount = service->ldapCount;
        secondFactor = service->secondFactor;
        defaultTrackLevel = service->defaultTrackLevel;
        if (ldapCount) authTriggerMask &= AT_AUTH_CHECK_SSO;
    }
    // The old set releases its locks as it goes. The pointer is cleared in between so that a
    // failing allocation does not leave the destructor a freed object.
    delete locks;
    locks = nullptr;
    locks = new ServerLocks(*this);
}

void ServerSettings::ApplyOptions(const Options &opts, Error *e) {
    // The later test wins when several are given: "-d" together with "-f" runs single.
    if (opts.GetValue('d')) threadingMode = TM_DAEMON;
    if (opts.GetValue(LO_DAEMONSAFE)) threadingMode = TM_DAEMON_SAFE;
    if (opts.GetValue('f')) threadingMode = TM_SINGLE;
    // Comes before "-p", so an explicit port replaces the "rsh" or "jsh" set here.
    if (opts.GetValue('i')) texts[ST_PORT].Set(opts.GetValue(LO_SERVER_JAVA) ? "jsh" : "rsh");
    if (const StrPtr *v = opts.GetValue('p')) texts[ST_PORT].Set(*v);
    // Options whose value is interpreted or checked go through Set, such as "off" for the journal
    // or the colon in a target; plain texts can be stored directly.
    if (const StrPtr *v = opts.GetValue('J')) Set(StrRef("Q9JOURNAL"), *v, e);
    if (const StrPtr *v = opts.GetValue('r')) texts[ST_ROOT].Set(*v);
    if (const StrPtr *v = opts.GetValue('u')) texts[ST_SERVICE_USER].Set(*v);
    if (const StrPtr *v = opts.GetValue('a')) texts[ST_AUTH].Set(*v);
    if (const StrPtr *v = opts.GetValue('g')) texts[ST_CHANGE].Set(*v);
    if (const StrPtr *v = opts.GetValue('L')) Set(StrRef("Q9LOG"), *v, e);
    if (const StrPtr *v = opts.GetValue('A')) Set(StrRef("Q9AUDIT"), *v, e);
    if (const StrPtr *v = opts.GetValue('t')) Set(StrRef("Q9TARGET"), *v, e);
    if (const StrPtr *v = opts.GetValue('I', 'n')) Set(StrRef("Q9NAME"), *v, e);
    if (const StrPtr *v = opts.GetValue('I', 'd')) texts[ST_DESCRIPTION].Set(*v);
    if (const StrPtr *v = opts.GetValue('M')) Set(StrRef("db.replication"), *v, e);
    if (const StrPtr *v = opts.GetValue('D')) Set(StrRef("lbr.replication"), *v, e);
    // The option may be repeated, and a later one wins. Each list goes to the settings and to the
    // tunables, since it may name either.
    for (int i = 0;; ++i) {
        const StrPtr *v = opts.GetValue('v', 0, i);
        if (!v) break;
        StrBuf value(*v);
        SetList(value, e);
        Tunables::Set(value);
    }
}

// ---- one variable ---------------------------------------------------------

void ServerSettings::Set(const StrPtr &var, const StrPtr &value, Error *e) {
    // Names with rules of their own are tested before the plain text table, and what is left falls
    // through to the tunables. That last step takes no Error, so an unknown name is not reported
    // from here.
    if (var == "Q9NAME") {
        StrBuf copy(value);
        DmvValidateName(copy, VN_BLANK_TO_UNDERSCORE, e);
        if (e->Test()) return;
        name.Set(value);
        return;
    }
    int n = Lookup(numberNames, var);
    if (n >= 0) {
        int v = value.Atoi();
        if (n == SN_MONITOR && v < 0) v = 0;
        // A timeout below 1 falls back to the constructor's 300 rather than meaning no wait.
        if (n == SN_ZK_TIMEOUT && v < 1) v = 300;
        numbers[n] = v;
        return;
    }
    if (var == "Q9JOURNAL") {
        // "off" is stored as an empty journal name.
        if (value == "off") journal.Clear();
        else journal.Set(value);
        return;
    }
    if (var == "Q9TARGET") {
        target.Set(value);
        // A target needs a colon, as in "master:1666". The value is stored before the check, so it
        // is there even when e is set.
        if (!memchr(value.Text(), ':', (size_t)value.Length())) { e->Set(MsgSettings::UnknownTarget) << value; }
        return;
    }
    if (var == "auth.default.method") {
        int method = 0;
        // A separate Error, because e may already hold an earlier failure that would look like
        // this one. A bad word leaves the current method unchanged.
        Error one;
        DmvParseUserAuth(method, value, &one);
        if (one.Test()) {
            *e = one;
            return;
        }
        authDefaultMethod = method;
        return;
    }
    const int ldapPrefixLen = (int)sizeof(ldapOrderPrefix) - 1;
    if (var.StartsWith(ldapOrderPrefix, ldapPrefixLen)) {
        SetLdapOrder(var, value);
        return;
    }
    if (var == "lbr.replication" || var == "db.replication") {
        SetReplication(var, value, e);
        return;
    }
    if (var == "Q9DEBUG") {
        StrBuf buf;
        char *words[50];
        int count = StrOps::Words(buf, value, words, 50);
        for (int i = 0; i < count; ++i) Tunables::Set(StrRef(words[i]));
        return;
    }
    if (var == "threadingmode") {
        // An unknown word leaves the mode as it was and sets no error.
        if (value == "single") threadingMode = TM_SINGLE;
        else if (value == "multi") threadingMode = TM_MULTI;
        else if (value == "daemon") threadingMode = TM_DAEMON;
        else if (value == "daemonsafe") threadingMode = TM_DAEMON_SAFE;
        return;
    }
    const int logPrefixLen = (int)sizeof(serverLogPrefix) - 1;
    if (var.StartsWith(serverLogPrefix, logPrefixLen)) {
        if (!serverLogsOff) SetServerLogProperty(var, value, e);
        return;
    }
    n = Lookup(minimumNames, var);
    if (n >= 0) {
        ParseSize(value, minimums[n]);
        return;
    }
    // An unknown value keeps the former choice and is only mentioned in the debug output above
    // server level 3.
    if (var == "submit.identity") {
        if (value == "uuid") submitIdentity = 1;
        else if (value == "checksum") submitIdentity = 2;
        else if (value == "serverid") submitIdentity = 3;
        else if (Tunables::Get(DT_SERVER) > 3)
            DebugPrintf("Unknown value for submit.identity: %s\n", StrBuf(value).Text());
        return;
    }
    n = Lookup(textNames, var);
    if (n >= 0) {
        texts[n].Set(value);
        return;
    }
    StrBuf item(var);
    item << "=" << value;
    Tunables::SetList(item);
}

void ServerSettings::SetReplication(const StrPtr &var, const StrPtr &value, Error *e) {
    if (var == "lbr.replication") {
        static const struct {
            const char *word;
            int flags;
            int mode;
        } table[] = {
            {"none", 0, 0},        {"readonly", 0x10, 1}, {"ondemand", 0x10, 3},
            {"shared", 0x1010, 3}, {"cache", 0x10, 4},    {"update", 0x30, 2},
        };
        for (const auto &r : table) {
            if (value != r.word) continue;
            // Flags add up over repeated calls while the mode is replaced: "readonly" followed by
            // "update" gives 0x10 | 0x30 = 0x30 and mode 2.
            replicaFlags |= r.flags;
            lbrReplMode = r.mode;
            return;
        }
    } else {
        // Set before the word is looked at, so it records that a value was given even if the word
        // is unknown.
        replicaFlags |= RF_DB_REPLICATION_GIVEN;
        if (value == "readonly") {
            replicaFlags |= RF_META_READ;
            dbReplMode = 1;
            return;
        }
        if (value == "update") {
            replicaFlags |= RF_META_READ | RF_META_WRITE;
            dbReplMode = 2;
            return;
        }
    }
    // Known words have returned above, so only unknown ones get here.
    e->Set(MsgSettings::UnknownMode) << value;
}

void ServerSettings::SetList(const StrPtr &text, Error *e) {
    if (text.IsEmpty()) return;
    const char *p = text.Text();
    const char *end = text.End();
    while (p <= end) {
        const char *comma = (const char *)memchr(p, ',', (size_t)(end - p));
        const char *itemEnd = comma ? comma : end;
        // The search ends at the item's comma, and the first "=" splits: "monitor=1,Q9LOG=a=b"
        // sets monitor to "1" and Q9LOG to "a=b". An item without "=" gets an empty value, and a
        // value cannot contain a comma.
        const char *eq = (const char *)memchr(p, '=', (size_t)(itemEnd - p));
        StrBuf var, value;
        if (eq) {
            var.Set(p, (int)(eq - p));
            value.Set(eq + 1, (int)(itemEnd - eq - 1));
        } else {
            var.Set(p, (int)(itemEnd - p));
        }
        Set(var, value, e);
        if (!comma) break;
        p = comma + 1;
    }
}

void ServerSettings::ParseSize(const StrPtr &text, int64_t &out) {
    // An empty text leaves the minimum as it was.
    if (text.IsEmpty()) return;
    int64_t mult = 1;
    switch (text[text.Length() - 1]) {
    // A percentage is stored as a negative number, which keeps it apart from a size in bytes:
    // "10%" gives -10, "2K" gives 2048 and "500" stays 500.
    case '%': mult = -1; break;
    case 'K':
    case 'k': mult = 1024; break;
    case 'M':
    case 'm': mult = 1024LL * 1024; break;
    case 'G':
    case 'g': mult = 1024LL * 1024 * 1024; break;
    case 'T':
    case 't': mult = 1024LL * 1024 * 1024 * 1024; break;
    default: break;
    }
    // Wraps rather than overflows for absurd sizes.
    out = (int64_t)((uint64_t)StrBuf(text).Atoi64() * (uint64_t)mult);
}

void ServerSettings::SetLdapOrder(const StrPtr &var, const StrPtr &value) {
    const int prefixLen = (int)sizeof(ldapOrderPrefix) - 1;
    StrBuf rest(var.Text() + prefixLen, var.Length() - prefixLen);
    // Names without a plain unsigned number after the prefix are ignored without an error, as are
    // numbers outside 1 to 500 below.
    if (rest.IsEmpty() || !rest.IsNumeric() || rest[0] == '-' || rest[0] == '+') return;
    int64_t n = rest.Atoi64();
    if (rest.Length() > 6 || n < 1 || n > 500) return;
    // The key is rebuilt from the number, so "007" and "7" are one entry and the later value
    // replaces the earlier.
    StrBuf key;
    key << n;
    ldapOrder.ReplaceVar(key, value);
}

DbArray *ServerSettings::ReadConfigRows(Dm *dm, Error *e) {
    DbLockSet ls(dm->Env());
    std::unique_ptr<DbPipeDb> scan(new DbPipeDb(&ls, TBL_CONFIG, DbLockSet::READ, 0));
    if (!ls.Lock(e)) return nullptr;
    DbArray *rows = scan->ToArray(e);
    // The scan works under the lock set, so it has to end before the locks are given up. The rows
    // returned belong to the caller.
    scan.reset();
    ls.UnlockAll();
    if (e->Test()) {
        delete rows;
        return nullptr;
    }
    return rows;
}

bool ServerSettings::ConfigChanged(int &stamp, Error *e) {
    std::unique_ptr<Dm> dm(new Dm(globals.tables ? globals.tables : GetTableList(), globals.dbRoot, nullptr, nullptr));
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_CONFIG, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    // Only equality with the caller's stamp matters. The stamp is then moved on, so the next call
    // reports newer changes alone; when the lock fails it stays as it was.
    int value = (int)t->ChangeValue();
    bool changed = value != stamp;
    stamp = value;
    return changed;
}

// ---- identity -------------------------------------------------------------

void ServerSettings::ReadServerId(Error *e) {
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
    f->Set(StrRef(serverIdFile));
    // Without the file serverId is left untouched, and Load may still find an id by name.
    if (!(f->Stat() & FSF_EXISTS)) return;
    f->Open(FOM_READ, e);
    if (e->Test()) return;
    StrBuf line;
    int r = f->ReadLine(&line, e);
    // The line has been read by now, so a failing close does not matter.
    Error closing;
    f->Close(&closing);
    if (e->Test()) return;
    if (r == 0) line.Clear();
    // ReadLine took the newline; a CR before it stays.
    if (line.Length() && line[line.Length() - 1] == '\r') line.SetLength(line.Length() - 1);
    serverId.Set(line);
}

void ServerSettings::WriteServerId(const StrPtr &id, Error *e) {
    // Serves only as the check: the file gets the id as it was passed in, with no newline added.
    StrBuf checked;
    DmvSetSpecName(checked, id, e);
    if (e->Test()) return;
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
    f->Set(StrRef(serverIdFile));
    f->Open(FOM_WRITE, e);
    if (e->Test()) return;
    f->Write(id.Text(), id.Length(), e);
    // Here the close reports into e, because buffered text may reach the disk only now.
    f->Close(e);
}

bool ServerSettings::ServerIdFileExists() { return FileSys::FileExists(serverIdFile); }

void ServerSettings::LoadServerRow(Dm *dm, Error *e) {
    if (serverId.IsEmpty()) {
        e->Set(MsgSettings::NoServerId);
        return;
    }
    StrBuf id;
    DmvSetSpecName(id, serverId, e);
    if (e->Test()) return;
    DmrServer row;
    // Without a row the services, name and port set so far stay in force.
    if (!GetServerRow(dm, id, row, e)) return;
    services = SvcMask::FromWord((uint64_t)row.SVservices);
    if (!row.SVname.IsEmpty()) {
        // The line end is cut off, as it would otherwise become part of the name.
        row.SVname.TruncateEol();
        Set(StrRef("Q9NAME"), row.SVname, e);
    }
    if (!row.SVaddress.IsEmpty()) {
        row.SVaddress.TruncateEol();
        Set(StrRef("Q9PORT"), row.SVaddress, e);
    }
}

// ---- replication roles ----------------------------------------------------

int ServerSettings::GetReplicaFlags(bool raw) const {
    // A distributed master does not act as a replica, whatever modes were configured; raw asks for
    // the configured flags all the same.
    if (!raw && HasService(SVC_DISTRIBUTED_MASTER)) return 0;
    return replicaFlags;
}

// -1 lies outside the modes SetReplication stores (0 to 4), so it cannot be confused with a
// configured one.
int ServerSettings::GetDbReplicationMode() const { return HasService(SVC_DISTRIBUTED_MASTER) ? -1 : dbReplMode; }

int ServerSettings::GetLbrReplicationMode() const { return HasService(SVC_DISTRIBUTED_MASTER) ? -1 : lbrReplMode; }

bool ServerSettings::ForwardsLogin() const {
    // These two service combinations forward logins whatever the replication flags say; other
    // servers need replica flags and the tunable.
    if (HasService(SVC_LOCAL_OPENS) && HasService(SVC_ZK_MANAGED)) return true;
    if (HasService(SVC_ZK_MANAGED) && HasService(SVC_JOURNALCOPY)) return true;
    return GetReplicaFlags(false) != 0 && Tunables::Get(TN_RPL_FORWARD_LOGIN) != 0;
}

bool ServerSettings::MayForward() const {
    if (GetReplicaFlags(false) == 0) return false;
    return HasService(SVC_FORWARDING) || Tunables::Get(TN_RPL_FORWARD_ALL) != 0;
}

void ServerSettings::VerifyServerKey(Rpc *connection, Error *e) {
    StrBuf trust;
    // A configured trust file goes before the one found through the user's environment.
    if (!texts[ST_TRUST].IsEmpty()) trust.Set(texts[ST_TRUST]);
    else HomeFiles::TrustFile(&trust, enviro);
    Rpc::VerifyServerKey(connection, e, trust);
}

// ---- structured logs ------------------------------------------------------

// SetServerLogProperty and the other structured-log operations are in
// server/frame/slogsettings.cc.

// ---- lookups and dump -----------------------------------------------------

void ServerSettings::Dump(StrBuf &out) const {
    for (int i = 0; i < ST_COUNT; ++i) out << textNames[i] << "=" << texts[i] << "\n";
    out << "journal=" << journal << "\n";
    out << "Q9TARGET=" << target << "\n";
    out << "Q9NAME=" << name << "\n";
    out << "serverid=" << serverId << "\n";
    out << "absroot=" << absRoot << "\n";
    for (int i = 0; i < SN_COUNT; ++i) out << numberNames[i] << "=" << numbers[i] << "\n";
    out << "threadingmode=" << threadingMode << "\n";
    out << "auth.default.method=" << authDefaultMethod << "\n";
    out << "submit.identity=" << submitIdentity << "\n";
    for (int i = 0; i < SM_COUNT; ++i) out << minimumNames[i] << "=" << minimums[i] << "\n";
    StrBuf hex;
    StrPtr::FmtHex0x(services.Word(), hex);
    out << "services=" << hex << "\n";
    hex.Clear();
    // Goes through uint32_t so that a set top bit is not extended into the upper half of the
    // 64-bit value.
    StrPtr::FmtHex0x((uint64_t)(uint32_t)replicaFlags, hex);
    out << "replicaflags=" << hex << "\n";
    out << "db.replication=" << dbReplMode << "\n";
    out << "lbr.replication=" << lbrReplMode << "\n";
    out << "auditon=" << auditOn << "\n";
    out << "noupstream=" << (int)noUpstream << "\n";
    out << "tracklevel=" << trackLevel << "\n";
    out << "serverlogsoff=" << (int)serverLogsOff << "\n";
    out << "authtriggers=" << authTriggerMask << "\n";
    out << "ldapcount=" << ldapCount << "\n";
    out << "secondfactor=" << (int)secondFactor << "\n";
    // SetLdapOrder keeps only the number as key, so the prefix is put back to print the full
    // variable name.
    for (int i = 0; i < ldapOrder.GetCount(); ++i)
        out << ldapOrderPrefix << ldapOrder.NameAt(i) << "=" << ldapOrder.ValueAt(i) << "\n";
    for (int i = 0; i < serverLogVars.GetCount(); ++i)
        out << serverLogVars.NameAt(i) << "=" << serverLogVars.ValueAt(i) << "\n";
    // The lock set exists only once Load has completed, so before that the line is left out.
    if (locks) out << "locksdir=" << (locks->IsDisabled() ? StrRef("disabled") : StrRef(locks->Directory())) << "\n";
}
