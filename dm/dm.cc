/*
 * Builds and tears down the per-handler data manager and keeps its settings in step with the
 * database environment it owns. The peeking level, the journal and the client table path are each
 * passed on to that environment, which must never keep a journal pointer after the journal is
 * deleted. The remaining code picks replica tables by flag, names per-client table files and fills
 * in the restricted-object error.
 */
#include "dm/dm.h"

#include "db/dbarray.h"
#include "db/env.h"
#include "db/journalfile.h"
#include "dm/msgdm.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "support/handlers.h"
#include "support/tunables.h"

Dm::Dm(const DbTableDesc *list, const char *root, const StrPtr *sf, EntityLocks *locks)
    : env(new DbEnv(list, root)),
      loggerRows(new DbArray(*GetSchemas().logger)),
      callerRevs(new DbArray(*GetSchemas().rev)),
      haveTable(TBL_HAVE),
      viewTable(TBL_VIEW),
      workingTable(TBL_WORKING),
      locksTable(TBL_LOCKS),
      resolveTable(TBL_RESOLVE),
      stateFile(sf),
      shared(root),
      serverLocks(locks),
      cleanup(new Handlers) {
    peeking = Tunables::Get(TN_DB_PEEKING);
    env->SetPeeking(peeking);
}

Dm::~Dm() {
    // The journal is detached while the environment still exists, so this must come before the
    // environment is deleted.
    if (journal) {
        env->SetJournal(nullptr);
        delete journal;
    }
    delete loggerRows;
    delete callerRevs;
    delete env;
    delete cachedMap;
    delete cleanup;
    delete taskStreamMap;
}

void Dm::SetServerId(uint32_t bits, const StrPtr &id) {
    // Bits are only added here; a later call cannot clear one set earlier.
    flags |= bits;
    if (serverId != id) serverId.Set(id);
}

void Dm::SetPeeking(int level) {
    // A server that runs without peeking keeps it off.
    if (!peeking) return;
    if (level < 0 || level > 3) return;
    // Level 0 is final: once stored, the test at the top turns every later call away.
    peeking = level;
    env->SetPeeking(level);
}

void Dm::OpenJournal(const char *path, Error *e) {
    if (!path) return;
    // A second open replaces the current journal, while a null path has already returned and
    // leaves it attached.
    if (journal) CloseJournal();
    DbJournalFile *j = new DbJournalFile(DbJournalFile::Append);
    j->SetName(StrRef(path));
    j->SetMode(1);
    journal = j;
    // Attached even when the open fails, so that writers see the failure.
    j->Open(1, e);
    env->SetJournal(j);
}

void Dm::CloseJournal() {
    env->SetJournal(nullptr);
    delete journal;
    journal = nullptr;
}

void Dm::JournalFlush(Error *e) { env->FlushJournal(e); }

int Dm::UserTable() const { return (flags & DM_REPLICA_USERS) ? TBL_USER_RP : TBL_USER; }

int Dm::TicketTable() const { return (flags & DM_REPLICA_USERS) ? TBL_TICKET_RP : TBL_TICKET; }

void Dm::ClientTablePath(StrBuf &out, const StrPtr &root, const StrPtr &client) {
    static const char hex[] = "0123456789ABCDEF";
    StrBuf enc;
    for (int i = 0; i < client.Length(); i++) {
        char c = client.Text()[i];
        // Escaping the slash keeps the name a single path component, and escaping the percent sign
        // keeps encoded names distinct.
        if (c == '%' || c == '/') {
            enc.Extend('%');
            enc.Extend(hex[(unsigned char)c >> 4]);
            enc.Extend(hex[(unsigned char)c & 0xf]);
        } else {
            enc.Extend(c);
        }
    }
    // Signed bytes: names with bytes above 127 can give a negative bucket.
    int64_t sum = 0;
    for (int i = 0; i < enc.Length(); i++) sum += (signed char)enc.Text()[i];
    // The sum runs over the encoded name: a/b becomes a%2Fb, 97+37+50+70+98 = 352, bucket 352.
    // Changing this arithmetic would point existing clients at other files.
    int64_t bucket = sum % 999;
    out.Set(root);
    out << "/server.dbs/client/" << bucket << "/db." << enc;
}

void Dm::SetClientTablePath(const StrPtr &root, const StrPtr &client) {
    StrBuf p;
    ClientTablePath(p, root, client);
    env->SetClientPath(p);
}

void Dm::ClearClientTablePath() { env->SetClientPath(StrRef("")); }

void Dm::RestrictedError(const StrPtr &objectName, const StrPtr &objectType, const StrPtr &domainServerId,
                         const StrPtr &serverIdArg, Error *e) {
    // An empty id falls back to this server's own.
    const StrPtr &d = domainServerId.IsEmpty() ? serverId : domainServerId;
    const StrPtr &s = serverIdArg.IsEmpty() ? serverId : serverIdArg;
    e->Set(MsgDm::Restricted) << objectType << objectName << d << s;
}
