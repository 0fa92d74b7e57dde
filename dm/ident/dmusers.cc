#include "dm/ident/dmusers.h"

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmscan.h"
#include "dm/ident/dmidentrows.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/msgdmident.h"
#include "schema/dbpipedb.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "support/datetime.h"
#include "support/tunables.h"

#include <set>
#include <string>

namespace {

// User names as lookups take them: blanks folded to "_", slashes, a
// leading "-" and all-digit names accepted.
constexpr int UserNameOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;

int32_t Now() { return (int32_t)DateTime::Now(); }

const char *const Mask = "******";

}   // namespace

int DmaUserCSelector::Select(const void *row) { return !((const DmrUser *)row)->USuser.CCompare(name); }

bool Dm::GetUser(const StrPtr &name, DmrUser &row, Error *e) {
    row.USuser.Set(name);
    DmvValidateName(row.USuser, UserNameOpts, e);
    if (e->Test()) return false;
    DbLockSet ls(Env());
    DbTable *rp = (flags & DM_REPLICA_USERS) ? ls.GetDb(TBL_USER_RP, DbLockSet::READ) : nullptr;
    DbTable *t = ls.GetDb(TBL_USER, DbLockSet::READ);
    if (!ls.Lock(e)) return false;
    if (rp && rp->Get(&row, e)) return true;
    if (e->Test()) return false;
    return t->Get(&row, e) == 1;
}

bool Dm::FindUserNoCase(const StrPtr &name, Error *e) {
    DbLockSet ls(Env());
    DbPipeSelect sel(new DbPipeDb(&ls, TBL_USER, DbLockSet::READ, 0), new DmaUserCSelector(name));
    if (!ls.Lock(e)) return false;
    DmrUser r;
    return sel.Fetch(&r, e) != 0;
}

void Dm::InitNewUser(DmrUser &row, const StrPtr &client, int auth) {
    StrBuf user(row.USuser);
    row = DmrUser();
    row.USuser.Set(user);
    row.USemail.Set(user);
    row.USemail << "@" << client;
    row.USfullname.Set(user);
    row.USauth = auth;
}

void Dm::CheckCommandUser(DmrUser &row, const StrPtr &client, const DbArray *applicable, int userCommand,
                          int passwordsRequired, int defaultAuth, Error *e) {
    if (e->Test()) return;
    int found;
    {
        DbLockSet ls(Env());
        DbTable *rp = (flags & DM_REPLICA_USERS) ? ls.GetDb(TBL_USER_RP, DbLockSet::READ) : nullptr;
        DbTable *t = ls.GetDb(TBL_USER, DbLockSet::READ);
        if (!ls.Lock(e)) return;
        found = rp ? rp->Get(&row, e) : 0;
        if (!found && !e->Test()) found = t->Get(&row, e);
        if (e->Test()) return;
    }

    const int level = (defaultAuth & UA_METHOD_MASK) == UA_LDAP ? 2 : Tunables::Get(TN_DM_USER_NOAUTOCREATE);
    const int32_t now = Now();
    int lockMode = 2;
    if (!found) {
        bool allowed = !(flags & DM_REPLICA) && (userCommand || level == 0);
        if (allowed && level == 2 && userCommand) {
            allowed = !applicable || !applicable->Count();
            for (int i = 0; applicable && i < applicable->Count() && !allowed; i++) {
                const DmrProtect &p = *(const DmrProtect *)applicable->Get(i);
                allowed = DmRowRight(p).Grants(PB_SUPER) && p.PRmapflag != 1;
            }
        }
        if (!allowed) {
            e->Set(MsgDmIdent::NoSuchUser) << row.USuser;
            return;
        }
        InitNewUser(row, client, defaultAuth);
        row.USupdate = now;
        // The user form stores a new user itself.
        if (userCommand && !passwordsRequired && level > 0) return;
    } else {
        if (row.UStype == UT_SERVICE || (flags & DM_NO_LOCAL_OPENS)) return;
        const int64_t since = (int64_t)now - row.USaccess;
        if (since < Tunables::Get(TN_DM_USER_ACCESSUPDATE)) return;
        if (since < Tunables::Get(TN_DM_USER_ACCESSFORCE)) lockMode = 1;
    }

    // In try mode a busy table gives no error: the refresh waits for a
    // later command.
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(UserTable(), DbLockSet::WRITE);
    if (!ls.Lock(e, lockMode)) return;
    // Read again under the write lock: a save since the read above is
    // kept, only the access time changes.
    DmrUser fresh;
    fresh.USuser.Set(row.USuser);
    if (t->Get(&fresh, e)) row = fresh;
    if (e->Test()) return;
    row.USaccess = now;
    t->Put(&row, e);
}

bool Dm::PutUser(DmrUser &row, int force, int keepAsGiven, Error *e) {
    const bool local = flags & DM_REPLICA_USERS;
    DbLockSet ls(Env());
    DbTable *rp = local ? ls.GetDb(TBL_USER_RP, DbLockSet::WRITE) : nullptr;
    DbTable *t = ls.GetDb(TBL_USER, local ? DbLockSet::READ : DbLockSet::WRITE);
    if (!ls.Lock(e)) return false;
    DbTable *target = local ? rp : t;

    DmrUser stored;
    stored.USuser.Set(row.USuser);
    int32_t rpAccess = 0;
    bool inRp = false;
    if (rp && rp->Get(&stored, e)) {
        inRp = true;
        rpAccess = stored.USaccess;
    }
    if (e->Test()) return false;
    stored.USuser.Set(row.USuser);
    const int found = t->Get(&stored, e);
    if (e->Test()) return false;
    const int32_t now = Now();

    if (!found) {
        if (flags & DM_REPLICA) return false;
        row.USaccess = row.USupdate = now;
        row.USenddate = 0;
        if (row.USpassword == Mask) row.USpassword.Clear();
        if (Tunables::Get(TN_DM_USER_RESETPASSWORD) && row.USpassword.Length()) row.USpassexpire = now;
        target->Put(&row, e);
        return !e->Test();
    }

    if (!force && !keepAsGiven && !DmrUser::Differs(stored, row)) return false;
    row.USaccess = inRp ? rpAccess : stored.USaccess;
    if (row.USpassword == Mask) row.USpassword.Set(stored.USpassword);
    if (row.USstrength == 2) row.USstrength = stored.USstrength;
    if (!keepAsGiven) {
        if (row.USpassword == stored.USpassword && row.USauth == stored.USauth) {
            row.USticket.Set(stored.USticket);
            row.USenddate = stored.USenddate;
            row.USpassdate = stored.USpassdate;
        } else {
            // A new password or method ends the user's ticket.
            row.USticket.Clear();
            row.USenddate = row.USpassexpire = 0;
            row.USpassdate = now;
        }
    }
    target->Put(&row, e);
    return !e->Test();
}

void Dm::ChangeLoginFailures(const StrPtr &name, bool clear, Error *e) {
    if (!clear && !Tunables::Get(TN_DM_USER_LOGINATTEMPTS)) return;
    DmrUser row;
    row.USuser.Set(name);
    DmvValidateName(row.USuser, UserNameOpts, e);
    if (e->Test()) return;
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(UserTable(), DbLockSet::WRITE);
    if (!ls.Lock(e) || !t->Get(&row, e) || (clear && !row.USattempts)) return;
    row.USattempts = clear ? 0 : row.USattempts + 1;
    t->Put(&row, e);
}

void Dm::DelUserRow(const DmrUser &row, Error *e) { DmKeyedDelete(Env(), TBL_USER, row, e); }

void Dm::ReviewsOfUser(const StrPtr &user, DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_REVIEW, DbLockSet::READ);
    if (!ls.Lock(e)) return;
    for (const DmrReview &r : DmRowsUnder(t, user, &DmrReview::RVuser, e)) {
        if (e->Test()) return;
        rows.New(&r);
    }
}

bool Dm::PutReviews(const StrPtr &user, DbArray &rows, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_REVIEW, DbLockSet::WRITE);
    if (!ls.Lock(e)) return false;
    bool changed = false;
    for (int i = 0; i < rows.Count(); i++) {
        DmrReview &r = *(DmrReview *)rows.Get(i);
        r.RVuser.Set(user);
        r.RVseq = i;
        // Once one row moved, every later row is written.
        if (!changed) {
            DmrReview stored;
            stored.RVuser.Set(user);
            stored.RVseq = i;
            const int found = t->Get(&stored, e);
            if (e->Test()) return changed;
            if (found && !DmrReview::Differs(stored, r)) continue;
        }
        t->Put(&r, e);
        if (e->Test()) return changed;
        changed = true;
    }
    for (int i = rows.Count();; i++) {
        DmrReview stored;
        stored.RVuser.Set(user);
        stored.RVseq = i;
        if (!t->Get(&stored, e) || e->Test()) break;
        t->Delete(&stored, e);
        if (e->Test()) break;
        changed = true;
    }
    return changed;
}

void Dm::DelReviews(const StrPtr &user, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_REVIEW, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    for (const DmrReview &r : DmRowsUnder(t, user, &DmrReview::RVuser, e)) {
        if (e->Test()) return;
        t->Delete(&r, e);
    }
}

int Dm::ClientsWithOpenedFiles(const StrPtr &user, Error *e) {
    DbLockSet ls(Env());
    DbTable *t = ls.GetDb(TBL_WORKING, DbLockSet::READ);
    if (!ls.Lock(e)) return 0;
    std::set<std::string> clients;
    DbCursor c(t);
    c.Position(nullptr);
    DmrWorking r;
    while (c.Next(&r, e)) {
        if (!StrPtr::SCompare(r.WOuser, user)) clients.insert(std::string(r.WOclient.Text(), r.WOclient.Length()));
        r = DmrWorking();
    }
    return (int)clients.size();
}

void Dm::DeleteUser(const StrPtr &user, bool refs, Error *e) {
    // Every table at once, so nothing is half removed by a concurrent
    // command; the operations below take the same locks again.
    DbLockSet ls(Env());
    ls.GetDb(UserTable(), DbLockSet::WRITE);
    ls.GetDb(TicketTable(), DbLockSet::WRITE);
    ls.GetDb(TBL_REVIEW, DbLockSet::WRITE);
    ls.GetDb(TBL_PUBKEY, DbLockSet::WRITE);
    if (refs) {
        ls.GetDb(TBL_PROTECT, DbLockSet::WRITE);
        ls.GetDb(TBL_GROUP, DbLockSet::WRITE);
    }
    if (!ls.Lock(e)) return;
    DelUserPubKeys(user, e);
    if (!e->Test()) DelReviews(user, e);
    if (!e->Test()) DelTickets(user, e);
    if (e->Test()) return;
    DmrUser row;
    row.USuser.Set(user);
    DmKeyedDelete(Env(), UserTable(), row, e);
    if (!e->Test() && refs) DelUserOrGroupRefs(user, 0, e);
}
