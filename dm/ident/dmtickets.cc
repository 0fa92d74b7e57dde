#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/datetime.h"

namespace {

constexpr int UserNameOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;

}   // namespace

bool Dm::GetTicket(const StrPtr &user, const StrPtr &host, DmrTicket &row, int initNew, Error *e) {
    row.UTuser.Set(user);
    DmvValidateName(row.UTuser, UserNameOpts, e);
    if (e->Test()) return false;
    row.UThost.Set(host);
    const bool local = flags & DM_REPLICA_USERS;
    int found;
    {
        DbLockSet ls(Env());
        DbTable *rp = local ? ls.GetDb(TBL_TICKET_RP, DbLockSet::READ) : nullptr;
        DbTable *t = ls.GetDb(TBL_TICKET, DbLockSet::READ);
        if (!ls.Lock(e)) return false;
        if (rp && rp->Get(&row, e)) return true;
        if (e->Test()) return false;
        found = t->Get(&row, e);
        if (e->Test()) return false;
    }
    if (found) {
        // A replica keeps its own copy from the first use on.
        if (local) {
            DbLockSet ls(Env());
            DbTable *rp = ls.GetDb(TBL_TICKET_RP, DbLockSet::WRITE);
            if (!ls.Lock(e)) return false;
            rp->Put(&row, e);
            if (e->Test()) return false;
        }
        return true;
    }
    if (initNew) {
        row.UTticket.Clear();
        row.UTtoken.Clear();
        row.UTstate = 0;
        row.UTupdate = (int32_t)DateTime::Now();
    }
    return false;
}

int Dm::PutTicket(DmrTicket &row, int writeTicket, Error *e) {
    const bool local = flags & DM_REPLICA_USERS;
    DbLockSet ls(Env());
    DbTable *rp = local ? ls.GetDb(TBL_TICKET_RP, DbLockSet::WRITE) : nullptr;
    DbTable *t = ls.GetDb(TBL_TICKET, local ? DbLockSet::READ : DbLockSet::WRITE);
    if (!ls.Lock(e)) return 0;
    if (!writeTicket) row.UTupdate = (int32_t)DateTime::Now();

    DmrTicket stored;
    stored.UTuser.Set(row.UTuser);
    stored.UThost.Set(row.UThost);
    int found = rp ? rp->Get(&stored, e) : 0;
    if (!found && !e->Test()) found = t->Get(&stored, e);
    if (e->Test()) return 0;

    int result = found ? DmrTicket::Differs(stored, row) + (writeTicket ? 1 : 0) : 1;
    if (!result) return 0;
    // A second-factor update never changes the ticket value.
    if (!writeTicket) {
        if (found) row.UTticket.Set(stored.UTticket);
        else row.UTticket.Clear();
    }
    (rp ? rp : t)->Put(&row, e);
    return e->Test() ? 0 : result;
}

void Dm::DelTickets(const StrPtr &user, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TicketTable(), DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    std::vector<DmrTicket> rows = DmRowsUnder(t, user, &DmrTicket::UTuser, e);
    for (const DmrTicket &r : rows) {
        if (e->Test()) return;
        t->Delete(&r, e);
    }
}
