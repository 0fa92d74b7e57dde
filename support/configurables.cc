#include "support/configurables.h"

#include <climits>
#include <cstring>

// Rows in the order the settings loader reads them: the environment-backed
// server settings first, then the named settings by name.
static const ConfigurableRow rows[Configurables::Count] = {
    // clang-format off
    {"r", "Q9ROOT", "Q9ROOT", ".", CK_PATH},
    {"p", "Q9PORT", "Q9PORT", "1666", CK_ADDRESS},
    {"J", "Q9JOURNAL", "Q9JOURNAL", "journal", CK_PATH},
    {"L", "Q9LOG", "Q9LOG", nullptr, CK_PATH},
    {"A", "Q9AUDIT", "Q9AUDIT", nullptr, CK_PATH},
    {"In", "Q9NAME", "Q9NAME", nullptr, CK_SERVERNAME},
    {"Id", "Q9DESCRIPTION", "Q9DESCRIPTION", nullptr, CK_TEXT},
    {"v", "Q9DEBUG", "Q9DEBUG", nullptr, CK_TEXT},
    {"a", "Q9AUTH", "Q9AUTH", nullptr, CK_ADDRESS},
    {"g", "Q9CHANGE", "Q9CHANGE", nullptr, CK_ADDRESS},
    {"t", "Q9TARGET", "Q9TARGET", nullptr, CK_ADDRESS},
    {"", "Q9TICKETS", "Q9TICKETS", nullptr, CK_PATH},
    {"", "Q9TRUST", "Q9TRUST", nullptr, CK_PATH},
    {"", "Q9SSLDIR", "Q9SSLDIR", nullptr, CK_PATH},
    {"u", "serviceUser", nullptr, "remote", CK_TEXT},
    {"", "TMP", "TMP", nullptr, CK_PATH},
    {"", "TEMP", "TEMP", nullptr, CK_PATH},
    {"", "journalPrefix", nullptr, nullptr, CK_PATH},
    {"", "unicode", nullptr, nullptr, CK_NUMBER},
    {"", "security", nullptr, "0", CK_NUMBER},
    {"", "monitor", nullptr, "0", CK_NUMBER},
    {"", "monitor.lsof", nullptr, nullptr, CK_PATH},
    {"", "minClient", nullptr, nullptr, CK_TEXT},
    {"", "minClientMessage", nullptr, nullptr, CK_TEXT},
    {"", "threadingmode", nullptr, nullptr, CK_MODE},
    {"", "statefile", nullptr, "state", CK_PATH},
    {"", "auth.default.method", nullptr, "varnholt", CK_TEXT},
    {"", "auth.id", nullptr, nullptr, CK_TEXT},
    {"", "auth.ldap.order.", nullptr, nullptr, CK_FAMILY},
    {"", "auth.ldap.timeout", nullptr, "30", CK_SECONDS},
    {"", "auth.ldap.cafile", nullptr, nullptr, CK_PATH},
    {"", "auth.ldap.pagesize", nullptr, nullptr, CK_NUMBER},
    {"", "auth.ldap.sslciphers", nullptr, nullptr, CK_TEXT},
    {"", "auth.ldap.ssllevel", nullptr, nullptr, CK_NUMBER},
    {"", "auth.ldap.userautocreate", nullptr, nullptr, CK_NUMBER},
    {"", "client.backup.interval", nullptr, "0", CK_SECONDS},
    {"", "client.readonly.dir", nullptr, nullptr, CK_PATH},
    {"", "cluster.id", nullptr, nullptr, CK_TEXT},
    {"", "db.replication", nullptr, nullptr, CK_MODE},
    {"", "defaultChangeType", nullptr, nullptr, CK_MODE},
    {"", "filesys.Q9ROOT.min", nullptr, "250M", CK_SIZE},
    {"", "filesys.Q9JOURNAL.min", nullptr, "250M", CK_SIZE},
    {"", "filesys.Q9LOG.min", nullptr, "250M", CK_SIZE},
    {"", "filesys.TEMP.min", nullptr, "250M", CK_SIZE},
    {"", "filesys.depot.min", nullptr, "250M", CK_SIZE},
    {"", "lbr.replication", nullptr, nullptr, CK_MODE},
    {"", "net.mimcheck", nullptr, "0", CK_NUMBER},
    {"", "net.x3.cfg", nullptr, nullptr, CK_TEXT},
    {"", "net.x3.start", nullptr, nullptr, CK_TEXT},
    {"", "pull.trigger.dir", nullptr, nullptr, CK_PATH},
    {"", "q9zk.log.file", nullptr, "q9zk.log", CK_PATH},
    {"", "rejectList", nullptr, nullptr, CK_TEXT},
    {"", "server.depot.root", nullptr, nullptr, CK_PATH},
    {"", "server.locks.dir", nullptr, "server.locks", CK_PATH},
    {"", "server.rolechecks", nullptr, "0", CK_NUMBER},
    {"", "serverlog.bufsz.", nullptr, nullptr, CK_FAMILY},
    {"", "serverlog.counter.", nullptr, nullptr, CK_FAMILY},
    {"", "serverlog.events.", nullptr, nullptr, CK_FAMILY},
    {"", "serverlog.file.", nullptr, nullptr, CK_FAMILY},
    {"", "serverlog.format.", nullptr, nullptr, CK_FAMILY},
    {"", "serverlog.maxmb.", nullptr, nullptr, CK_FAMILY},
    {"", "serverlog.name.", nullptr, nullptr, CK_FAMILY},
    {"", "serverlog.retain.", nullptr, nullptr, CK_FAMILY},
    {"", "startup.", nullptr, nullptr, CK_FAMILY},
    {"", "submit.identity", nullptr, nullptr, CK_MODE},
    {"", "template.client", nullptr, nullptr, CK_TEXT},
    {"", "template.label", nullptr, nullptr, CK_TEXT},
    {"", "zk.connect.timeout", nullptr, "300", CK_SECONDS},
    {"", "Q9PCACHE", "Q9PCACHE", nullptr, CK_PATH},
    {"", "Q9PFSIZE", "Q9PFSIZE", nullptr, CK_SIZE},
    {"", "Q9POPTIONS", "Q9POPTIONS", nullptr, CK_TEXT},
    {"", "Q9USER", "Q9USER", nullptr, CK_TEXT},
    {"", "Q9BROKEROPTIONS", "Q9BROKEROPTIONS", nullptr, CK_TEXT},
    // clang-format on
};

const ConfigurableRow &Configurables::Row(int i) { return rows[i < 0 || i >= Count ? 0 : i]; }

const ConfigurableRow *Configurables::Find(const StrPtr &name) {
    for (const ConfigurableRow &r : rows)
        if (r.kind != CK_FAMILY && name == r.name) return &r;
    for (const ConfigurableRow &r : rows) {
        if (r.kind != CK_FAMILY) continue;
        int n = (int)strlen(r.name);
        if (name.Length() <= n || !name.StartsWith(r.name, n)) continue;
        StrRef rest(name.Text() + n, name.Length() - n);
        if (rest.Length() > 3 || rest[0] == '0') continue;
        bool digits = true;
        for (int i = 0; i < rest.Length(); ++i) digits = digits && rest[i] >= '0' && rest[i] <= '9';
        if (!digits) continue;
        int v = rest.Atoi();
        if (v >= 1 && v <= FamilyMax) return &r;
    }
    return nullptr;
}

// Thresholds for levels 1 to 5; level 0 has level 1's (the server log's
// track text is built one level below the track level, so "track=1"
// reports everything there too) and a level below 0 tracks nothing. The lock
// rows (9, 10, 12, 13) at levels 2 to 5 are the documented ones; the others
// follow the same shape: level 1 reports everything, time measures start at
// 100 ms, counts at 1000, and higher levels report only larger values.
static const int64_t never = INT64_MAX;
static const int64_t table[TM_COUNT][5] = {
    // clang-format off
    /* fatal errors */        {1, 1, 1, 1, 1},
    /* failed passwords */    {1, 1, 1, 1, 1},
    /* elapsed ms */          {0, 100, 1000, 5000, 5000},
    /* cpu ms */              {0, 100, 1000, 5000, 5000},
    /* remote lapse ms */     {0, 100, 1000, 5000, 5000},
    /* remote rows */         {0, 1000, 10000, 100000, 100000},
    /* rows read */           {0, 1000, 10000, 100000, 100000},
    /* rows written */        {0, 1000, 10000, 100000, 100000},
    /* rows scanned */        {0, 1000, 10000, 100000, 100000},
    /* shared lock wait */    {0, 100, 1000, 5000, 5000},
    /* excl lock wait */      {0, 100, 1000, 5000, 5000},
    /* lock retries */        {0, 1000, 10000, 100000, 100000},
    /* shared lock hold */    {0, 100, 100, 5000, 5000},
    /* excl lock hold */      {0, 100, 100, 500, 500},
    /* pages in */            {0, 1000, 10000, 100000, 100000},
    /* pages out */           {0, 1000, 10000, 100000, 100000},
    /* pages cached */        {0, 1000, 10000, 100000, 100000},
    /* net bytes in */        {0, 1048576, 10485760, 104857600, 104857600},
    /* net bytes out */       {0, 1048576, 10485760, 104857600, 104857600},
    /* files sent */          {0, 1000, 10000, 100000, 100000},
    /* files received */      {0, 1000, 10000, 100000, 100000},
    /* memory KB */           {0, 102400, 1048576, 4194304, 4194304},
    /* peek count */          {0, 1000, 10000, 100000, 100000},
    /* trigger ms */          {0, 100, 1000, 5000, 5000},
    /* files cached */        {0, 1, 1, 1, 1},
    /* files given up */      {0, 1, 1, 1, 1},
    // clang-format on
};

int64_t TrackThresholds::Threshold(int level, int measure) {
    if (level < -1) level = -1;
    if (level > 5) level = 5;
    if (level < 0 || measure < 0 || measure >= TM_COUNT) return never;
    return table[measure][level ? level - 1 : 0];
}

bool TrackThresholds::Exceeds(int level, int measure, int64_t value) {
    int64_t t = Threshold(level, measure);
    return t != never && value >= t;
}
