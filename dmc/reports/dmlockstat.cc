/*
 * Collects lock states and log rows at construction, so that the callers walk plain copies. The
 * lock part sorts each probed name into a write list or a read list, working either through the
 * database tables or through the server lock probe it was given. The logger part reads a range of
 * sequence numbers one key at a time, and can also empty the log and reset its counters.
 */
#include "dmc/reports/dmlockstat.h"

#include <algorithm>
#include <string>
#include <vector>

#include "db/env.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/msgdm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

// A free lock (None) goes into neither list.
void DmLockstatData::Add(DbLockMode state, const StrPtr &name) {
    if (state == DbLockMode::Write) writes.Put(name);
    else if (state == DbLockMode::Read) reads.Put(name);
}

DmLockstatData::DmLockstatData(Dm *dm, const Probe *serverLocks, const StrPtr *client, int monitorLevel, bool entities,
                               Error *e) {
    if (!serverLocks) {
        DbEnv *env = dm->Env();
        // No table is added to this set and Lock is not called on it; it serves only to ask for
        // lock states.
        DbLockSet ls(env);
        for (int t = 0; t < env->Count() && !e->Test(); t++) {
            // A removed table's file is never opened: whoever holds it
            // (an old tool) is none of this server's business, and opening
            // an empty one waits for its lock.
            if (env->Desc(t)->levelRemoved) continue;
            DbLockMode state = ls.LockState(t, e);
            DbTable *table = state != DbLockMode::None ? env->OpenedTable(t) : nullptr;
            if (table) Add(state, table->Name());
        }
        return;
    }
    const Probe &probe = *serverLocks;
    Add(probe(StrRef("meta"), StrRef("db"), e), StrRef("meta/db"));
    if (e->Test()) return;
    // Probes one client and files the result under its lock path: "ws1" is shown as "clients/ws1"
    // and, with entity set, also as "clientEntity/ws1". An error in the first probe skips the
    // second.
    auto probeClient = [&](const StrPtr &name, bool entity) {
        StrBuf shown("clients/");
        shown << name;
        Add(probe(StrRef("clients"), name, e), shown);
        if (entity && !e->Test()) {
            StrBuf ent("clientEntity/");
            ent << name;
            Add(probe(StrRef("clientEntity"), name, e), ent);
        }
    };
    if (client) {
        DmrDomain row;
        // The name probed is the one stored in the spec row; without such a row only the meta lock
        // has been looked at.
        if (dm->GetDomain('c', *client, row, 1, e)) probeClient(row.DOname, false);
        return;
    }
    // The names first, under a read lock given back before any probe.
    std::vector<std::string> names;
    {
        DbLockSet ls(dm->Env());
        DbTable *t = ls.GetDb(monitorLevel > 0 ? TBL_MONITOR : TBL_DOMAIN, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        DbCursor cur(t);
        if (monitorLevel > 0) {
            DmrMonitor m;
            while (cur.Next(&m, e)) {
                if (!m.MOclient.IsEmpty()) names.emplace_back(m.MOclient.Text());
                m = DmrMonitor();
            }
            // A client running several commands has several monitor rows; sorting and dropping
            // equal neighbours leaves one probe per client.
            std::sort(names.begin(), names.end());
            names.erase(std::unique(names.begin(), names.end()), names.end());
        } else {
            DmrDomain d;
            while (cur.Next(&d, e)) {
                if (d.DOtype == 'c') names.emplace_back(d.DOname.Text());
                d = DmrDomain();
            }
        }
    }
    for (const std::string &n : names) {
        if (e->Test()) return;
        probeClient(StrRef(n.c_str()), entities);
    }
}

void DmLockstatData::FormatWrite(const StrPtr &name, Error *e) { e->Set(MsgDm::LockWrite) << name; }
void DmLockstatData::FormatRead(const StrPtr &name, Error *e) { e->Set(MsgDm::LockRead) << name; }

DmLoggerData::DmLoggerData(Dm *dm, int first, int last, const std::function<bool()> &stop, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(TBL_LOGGER, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    // The counter is 64 bits wide, so that a last of 2147483647 can be passed and the loop ends;
    // an int would overflow on the final increment.
    for (int64_t seq = first; seq <= last && !e->Test(); seq++) {
        // Polls once per thousand numbers: with first at 1, before 1000, 2000 and so on are read.
        // A stop keeps the rows gathered so far.
        if ((seq - first) % 1000 == 999 && stop && stop()) return;
        DmrLogger row;
        row.LGseq = (int32_t)seq;
        // Numbers without a row are gaps and are passed over.
        if (t->Get(&row, e)) rows.push_back(row);
    }
}

void DmLoggerData::Format(const DmrLogger &row, Error *e) {
    e->Set(MsgDm::LoggerRow) << StrNum(row.LGseq) << row.LGkey << row.LGattr;
}

void DmLoggerData::Restart(Dm *dm, const StrPtr &counter, const StrPtr &loggerCounter, bool wrap, Error *e) {
    // One lock set for the emptying and the counters' reset.
    DbLockSet ls(dm->Env());
    ls.GetDb(TBL_COUNTERS, DbLockSet::WRITE);
    ls.GetDb(TBL_LOGGER, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    dm->ClearLogger(e);
    // The counters return to 0 only after the emptying succeeded; otherwise numbers could be given
    // out again while old rows still hold them.
    if (wrap && !e->Test()) {
        dm->SetCounterInt(counter, 0, 0, 0, e);
        dm->SetCounterInt(loggerCounter, 0, 0, 0, e);
    }
}
