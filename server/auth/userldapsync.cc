// "ldapsync": the user members of groups bound to an LDAP configuration
// follow a directory query (-g), and server users follow the users the
// configurations' searches find (-u: create, update, delete). -n reports
// what would change; -i N repeats every N seconds, keeping the client's
// connection alive between passes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "db/dbarray.h"
#include "db/dbrecord.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/forms/dmgroupmgr.h"
#include "dm/forms/msgdmuserforms.h"
#include "dm/ident/dmldap.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/dmusers.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "server/auth/authldap.h"
#include "server/auth/msgldap.h"
#include "server/auth/rhauth.h"
#include "server/forms/rhspec.h"
#include "server/frame/msggate.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/datetime.h"
#include "support/options.h"
#include "support/strops.h"

namespace {

// One bit for each of -c, -U and -d, so a run can combine them. They steer user runs only, since a
// group run refuses all three options.
enum { SYNC_CREATE = 1, SYNC_UPDATE = 2, SYNC_DELETE = 4 };
// Group names, member names and directory users all pass DmvValidateName under these same rules
// before they are compared with stored rows. Changing the rules for one of them would make equal
// names look different and turn up as changes.
constexpr int NameRules = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK;

// What one command run was asked to do, fixed before the first pass. Without apply (-n) the passes
// compare and report but write nothing, and the run ends after one pass even when an interval is
// given.
struct SyncRun {
    Rh *rh;
    bool apply;
    bool background;
    int interval;   // milliseconds
};

// The cast holds only for arrays built on the group schema, as add, drop and stored are in
// SyncGroup.
const DmrGroup &GroupRow(const DbArray &a, int i) { return *(const DmrGroup *)a.Get(i); }

// The "groups" server lock on one group, for writing.
class GroupLock {
public:
    // With no lock manager this does nothing. Otherwise a failed Lock leaves its error in e and
    // taken false, so the destructor will not release a lock that was not obtained. The caller has
    // to test e before relying on the lock.
    GroupLock(ServerLocks *l, const StrPtr &name, Error *e) : locks(l), group(name) {
        if (!locks) return;
        locks->Lock(StrRef("groups"), group, 1, e);
        taken = !e->Test();
    }
    ~GroupLock() {
        if (!taken) return;
        // An unlock error goes into a local Error, so it cannot replace the result the caller
        // already has in its own.
        Error ue;
        locks->Unlock(StrRef("groups"), group, 0, &ue);
    }
    // A copy would release the same lock a second time, so copying is ruled out.
    GroupLock(const GroupLock &) = delete;
    GroupLock &operator=(const GroupLock &) = delete;

private:
    ServerLocks *locks;
    StrBuf group;
    bool taken = false;
};

// A changed user or group goes into the spec depot, when there is one.
void Archive(Rh *rh, int kind, const StrPtr &name, Error *e) {
    // Callers come here only after the row was written without error, so the depot does not get a
    // version the tables lack. Any kind other than RSK_USER is treated as a group when the client
    // function is chosen.
    RhSpec spec(rh, kind);
    StrBuf n(name);
    spec.Edit(&n, RSM_ARCHIVE, 0, PB_ADMIN, kind == RSK_USER ? "dm-UpdateUserSpec" : "dm-UpdateGroupSpec", nullptr,
              nullptr, nullptr, nullptr, 0, e);
}

// A background run drops the error so that one bad group or user does not end the work that
// follows. A foreground run sends it to the client.
void Report(SyncRun &run, Error *e) {
    if (run.background) e->Clear();
    else run.rh->ReportError(e);
}

// Keeps the client's connection alive through the interval.
void Wait(SyncRun &run, Error *e) {
    // The end is measured on the steady clock, so setting the system time neither shortens nor
    // stretches the interval. The body runs at least once, even when the interval is over at once.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(run.interval);
    do {
        // Only a foreground run pings its client. The acknowledgement is waited for before the
        // next test, so a connection found dead by the ping ends the wait immediately.
        if (!run.background && !run.rh->IsTerminated()) {
            run.rh->SetVar("confirm", "dm-Ping");
            run.rh->InvokeFlowControlled("client-Ack");
            run.rh->WaitFlowAcks();
        }
        if (run.rh->IsTerminated() || e->Test()) return;
        run.rh->WaitWhilePaused(e);
        if (e->Test()) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // Sleeping at most a second at a time keeps termination, pauses and the ping checked about
        // once a second. An interval of 2500 ms sleeps roughly 1000, 1000 and 500 ms. The factor
        // 1000 turns milliseconds into the microseconds usleep takes.
        if (left.count() > 0) usleep((useconds_t)std::min<int64_t>(left.count(), 1000) * 1000);
    } while (std::chrono::steady_clock::now() < end);
}

// Brings one group in line with its directory query: it builds the rows the group should have,
// compares them with the stored rows under the group lock, and writes only the difference. Errors
// stay in e for SyncGroups to report, which then goes on to the next group.
void SyncGroup(SyncRun &run, AuthLdap &a, const StrPtr &groupName, Error *e) {
    Rh *rh = run.rh;
    StrBuf name(groupName);
    DmvValidateName(name, NameRules, e);
    if (e->Test()) return;
    DmrGroup first;
    DmrGroupX gx;
    first.GRgroup.Set(name);
    // 0 means there is no such group. Of the other results only 2 lets gx be used below; anything
    // else is answered as a group without a valid LDAP binding.
    const int found = rh->dm->FirstGroupRow(first, &gx, e);
    if (e->Test()) return;
    if (!found) {
        e->Set(MsgDmUserForms::NoSuchGroup) << name;
        return;
    }
    // Configuration, query and user id attribute are all required. GXludnattr may be empty and
    // only selects how members are looked up.
    if (found != 2 || gx.GXlconf.IsEmpty() || gx.GXlgrpqry.IsEmpty() || gx.GXluidattr.IsEmpty()) {
        e->Set(MsgLdapSyncUnnumbered::NoValidLdap) << name;
        return;
    }
    DmrLdap conf;
    if (!DmGetLdap(rh->dm, gx.GXlconf, conf, e)) {
        if (!e->Test()) e->Set(MsgLdapSyncUnnumbered::NoSuchConfig) << gx.GXlconf;
        return;
    }

    // The members the directory names.
    StrArray values;
    // With a DN attribute the lookup takes two steps: the query yields each member's DN, and
    // GetDNAttribute then fetches the user id for that DN. Without it the query yields the user
    // ids directly.
    const bool byDn = !gx.GXludnattr.IsEmpty();
    a.GroupMembers(conf, values, gx.GXlgrpqry, byDn ? gx.GXludnattr : gx.GXluidattr, e);
    if (e->Test()) return;
    std::vector<DmrGroup> wanted;
    for (int i = 0; i < values.Count(); i++) {
        StrBuf member(*values.Get(i));
        if (byDn) {
            // tmpl goes in holding the attribute's name and comes back holding its value, so it is
            // filled afresh for each member.
            StrBuf tmpl(gx.GXluidattr);
            // A nonzero result means failure. One member that cannot be resolved gives up the
            // whole group before anything is written; carrying on with a partial list would remove
            // members the directory still names.
            if (a.GetDNAttribute(conf, member, tmpl, e)) {
                if (!e->Test()) e->Set(MsgLdapUnnumbered::NoAttributesFound);
                return;
            }
            member.Set(tmpl);
        }
        // Lowering comes before validation and comparison, so the stored names are matched against
        // the lowered form.
        if (conf.LDoptions & LDO_DOWNCASE) StrOps::Lower(member);
        // Starting from the group's first row gives a new member the group's limits and timeouts.
        // The comparison key includes these columns, so rows without them would differ from the
        // stored ones on each pass.
        DmrGroup r = first;
        r.GRuser.Set(member);
        r.GRgroup.Set(name);
        r.GRtype = 1;
        DmvValidateName(r.GRuser, NameRules, e);
        if (e->Test()) return;
        wanted.push_back(r);
    }

    const DbSchema &layout = *GetSchemas().group;
    // Declared outside the lock's block because the messages are sent from them after the lock is
    // released.
    DbArray add(layout), drop(layout);
    {
        // The directory has already been queried, so a slow answer does not hold up others waiting
        // for this group. Reading the stored rows and writing the difference share one lock; a
        // writer taking the same lock cannot slip in between.
        GroupLock lock(rh->locks, name, e);
        if (e->Test()) return;
        DbArray stored(layout);
        DmrGroupX storedX;
        rh->dm->GetGroup(name, stored, &storedX, e);
        if (e->Test()) return;
        std::vector<DmrGroup> current;
        for (int i = 0; i < stored.Count(); i++) current.push_back(GroupRow(stored, i));
        // Owners and subgroups stay; a member who owns the group stays an owner.
        for (DmrGroup r : current) {
            // A plain member row (type 1) is left out, since the directory alone decides on
            // members. Any other row loses its member bit: type 3 becomes 2, and turns back into 3
            // in the merge only if the directory names that user. r is a copy, so current keeps
            // the type as stored.
            if (r.GRtype == 1) continue;
            r.GRtype &= ~1;
            wanted.push_back(r);
        }
        // Holds every column that counts as a difference. The name is a view into the row, so a
        // key may be used only while its row stays in place.
        auto key = [](const DmrGroup &g) {
            return std::make_tuple(std::string_view(g.GRuser.Text(), (size_t)g.GRuser.Length()), g.GRtype, g.GRmaxr,
                                   g.GRmaxs, g.GRmaxl, g.GRmaxf, g.GRtimeout, g.GRpasstimeout);
        };
        auto less = [&](const DmrGroup &x, const DmrGroup &y) { return key(x) < key(y); };
        std::sort(current.begin(), current.end(), less);
        // Sorting by user name first puts a user's rows side by side. The merge below needs this,
        // as it looks only at the last row it kept.
        std::sort(wanted.begin(), wanted.end(), less);
        // One row per member name, its kinds together.
        std::vector<DmrGroup> merged;
        for (const DmrGroup &r : wanted) {
            // SCompare gives 0 for equal names. A directory row of type 1 and an owner row of type
            // 2 become one row of type 3, and a name the directory lists twice stays a single row.
            if (!merged.empty() && !StrPtr::SCompare(merged.back().GRuser, r.GRuser)) merged.back().GRtype |= r.GRtype;
            else merged.push_back(r);
        }
        // Marks the stored rows already paired with a wanted one, so each is paired at most once.
        // What stays unmarked is dropped, and a wanted row without a partner is added. A changed
        // row is therefore in both lists: an owner who is no longer a member drops type 3 and adds
        // type 2.
        std::vector<bool> kept(current.size(), false);
        for (const DmrGroup &r : merged) {
            bool same = false;
            for (size_t j = 0; j < current.size() && !same; j++)
                if (!kept[j] && key(current[j]) == key(r)) same = kept[j] = true;
            if (!same) add.New(&r);
        }
        for (size_t j = 0; j < current.size(); j++)
            if (!kept[j]) drop.New(&current[j]);
        // An unchanged group is neither written nor archived. storedX was read under this lock and
        // is passed instead of the earlier gx, which may be out of date by now.
        if (run.apply && (add.Count() || drop.Count())) {
            rh->dm->PutGroup(&drop, &add, &storedX, e);
            if (!e->Test()) Archive(rh, RSK_GROUP, name, e);
        }
    }
    const bool changed = add.Count() || drop.Count();
    if (e->Test() || run.background) return;
    // Only rows with the member bit are announced. Going from type 3 to type 2 thus reports a
    // removal alone, since the added row lacks the bit. Under -n the same messages tell what would
    // change.
    for (int i = 0; i < add.Count(); i++)
        if (GroupRow(add, i).GRtype & 1) {
            Error m;
            m.Set(MsgLdapSyncUnnumbered::MemberAdded) << GroupRow(add, i).GRuser << name;
            rh->ReportError(&m);
        }
    for (int i = 0; i < drop.Count(); i++)
        if (GroupRow(drop, i).GRtype & 1) {
            Error m;
            m.Set(MsgLdapSyncUnnumbered::MemberRemoved) << GroupRow(drop, i).GRuser << name;
            rh->ReportError(&m);
        }
    if (!changed) {
        Error m;
        m.Set(MsgLdapSyncUnnumbered::NoGroupChanges) << name;
        rh->ReportError(&m);
    }
}

// Runs passes over the named groups, or over those LdapGroups lists when none is named. That list
// is read again on each pass, so a group bound to LDAP between passes is picked up.
void SyncGroups(SyncRun &run, StrArray &names, Error *e) {
    Rh *rh = run.rh;
    for (;;) {
        {
            // Built anew for each pass and gone before Wait, so it is not kept through the
            // interval and the next pass takes the settings as they are then.
            AuthLdap a{LdapSettings(rh->settings)};
            std::vector<StrBuf> groups;
            if (names.Count()) {
                for (int i = 0; i < names.Count(); i++) groups.push_back(*names.Get(i));
            } else {
                DbArray rows(*GetSchemas().groupX);
                rh->dm->LdapGroups(rows, e);
                if (e->Test()) return;
                DbRecord order;
                // Ordering by configuration first handles the groups of one configuration one
                // after another.
                order.SetOrder(*GetSchemas().groupX, "GXlconf,GXgroup");
                rows.Sort(order);
                for (int i = 0; i < rows.Count(); i++) groups.push_back(((const DmrGroupX *)rows.Get(i))->GXgroup);
            }
            for (const StrBuf &g : groups) {
                if (rh->IsTerminated()) return;
                SyncGroup(run, a, g, e);
                if (e->Test()) Report(run, e);
            }
        }
        // Another pass needs a background run or an interval, and also apply: -n with -i 60
        // reports once and ends.
        if (!((run.background || run.interval) && run.apply) || rh->IsTerminated()) return;
        Wait(run, e);
        if (e->Test() || rh->IsTerminated()) return;
    }
}

// Orders by the same three fields SameUser compares. The walk in SyncUsers relies on this: two
// rows that are not the same must have one that sorts first.
struct UserLess {
    bool operator()(const DmrUser &a, const DmrUser &b) const {
        if (int c = a.USuser.Compare(b.USuser)) return c < 0;
        if (int c = a.USemail.Compare(b.USemail)) return c < 0;
        return a.USfullname.Compare(b.USfullname) < 0;
    }
};

bool SameUser(const DmrUser &a, const DmrUser &b) {
    return a.USuser == b.USuser && a.USemail == b.USemail && a.USfullname == b.USfullname;
}

// USauth is compared as a whole, not by a mask, so a user with any further bit set there is
// neither updated nor deleted.
bool IsLdapUser(const DmrUser &u) { return u.UStype == 0 && u.USauth == UA_LDAP; }

// Adds the users one configuration finds to tree, keyed by validated name. On an error the tree
// may be half filled, and the caller must not use it.
void DirectoryUsers(AuthLdap &a, const DmrLdap &conf, std::map<std::string, DmrUser> &tree, Error *e) {
    StrBufDict found;
    const int n = a.GetUsers(conf, found, e);
    if (e->Test()) return;
    const int64_t now = DateTime::Now();
    for (int k = 0; k < n; k++) {
        const StrPtr *user = found.GetVar("user", k);
        if (!user) break;
        DmrUser row;
        row.USuser.Set(*user);
        DmvValidateName(row.USuser, NameRules, e);
        if (e->Test()) return;
        const std::string key(row.USuser.Text(), (size_t)row.USuser.Length());
        // The first configuration to name a user wins, so the order of the names on the command
        // line matters. Names that become equal through validation also count as one user.
        if (tree.count(key)) continue;
        Dm::InitNewUser(row, StrRef("unknown"), UA_LDAP);
        const StrPtr *name = found.GetVar("name", k);
        const StrPtr *email = found.GetVar("email", k);
        // Without a name in the directory the user name serves as full name; without an e-mail the
        // row keeps what InitNewUser put there.
        row.USfullname.Set(name ? *name : StrRef(row.USuser));
        if (email) row.USemail.Set(*email);
        row.USupdate = (int32_t)now;
        tree.emplace(key, row);
    }
}

// Each pass collects the directory's users, copies the server's, removes what is equal on both
// sides, sorts the rest into updates, deletions and creations by name, and carries these out in
// that order.
void SyncUsers(SyncRun &run, StrArray &names, int flags, Error *e) {
    Rh *rh = run.rh;
    // The user the sync itself runs as. It is kept out of the deletions below, even if the
    // directory does not list it.
    const StrPtr &runner = run.background ? rh->settings->Text(ST_SERVICE_USER) : rh->caller->user.USuser;
    for (;;) {
        std::map<std::string, DmrUser> tree;
        {
            AuthLdap a{LdapSettings(rh->settings)};
            DmLdapList list(rh->dm, &rh->settings->LdapOrder(), names.Count() == 0, e);
            if (e->Test()) return;
            std::vector<const DmrLdap *> confs;
            for (int i = 0; i < names.Count(); i++) {
                const DmrLdap *c = list.Find(*names.Get(i));
                if (!c) {
                    e->Set(MsgLdapSyncUnnumbered::NoSuchConfig) << *names.Get(i);
                    return;
                }
                confs.push_back(c);
            }
            if (!names.Count())
                for (int i = 0; i < list.Count(); i++) confs.push_back(list.Get(i));
            for (const DmrLdap *c : confs) {
                DirectoryUsers(a, *c, tree, e);
                // An incomplete tree must not reach the comparison: with -d, the users of the
                // configuration that failed would look gone and be deleted. The command ends here
                // instead, in the background too.
                if (e->Test()) return;
            }
        }
        std::vector<DmrUser> directory, server;
        for (auto &p : tree) directory.push_back(p.second);
        {
            // The lock set lives only for this block. The table is copied to memory, and the
            // changes further down are made after the lock set is gone.
            DbLockSet ls(rh->dm->Env());
            DbTable *t = ls.GetDb(TBL_USER, DbLockSet::READ);
            if (!ls.Lock(e)) return;
            DbCursor c(t);
            DmrUser r;
            while (c.Next(&r, e)) {
                // Creating needs every server user, so that a directory name already held by an
                // account of another kind is not created over it. Without -c only LDAP users can
                // be affected, and the others are left out.
                if ((flags & SYNC_CREATE) || IsLdapUser(r)) server.push_back(r);
                r = DmrUser();
            }
            if (e->Test()) return;
        }
        std::sort(server.begin(), server.end(), UserLess());
        std::sort(directory.begin(), directory.end(), UserLess());
        // What is equal in name, e-mail and full name needs nothing.
        std::vector<DmrUser> d2, s2;
        // Walks both sorted lists together, dropping equal pairs and moving the smaller row to its
        // side's rest. If ann has a new e-mail in the directory, the new row lands in d2 and the
        // old one in s2, to be paired by name below.
        for (size_t i = 0, j = 0; i < directory.size() || j < server.size();) {
            if (i < directory.size() && j < server.size() && SameUser(directory[i], server[j])) {
                ++i, ++j;
            } else if (j >= server.size() || (i < directory.size() && UserLess()(directory[i], server[j]))) {
                d2.push_back(directory[i++]);
            } else {
                s2.push_back(server[j++]);
            }
        }
        std::vector<std::pair<DmrUser, DmrUser>> updates;
        std::vector<DmrUser> creations, deletions;
        auto lower = [](const StrPtr &s) {
            std::string t(s.Text(), (size_t)s.Length());
            for (char &ch : t) ch = (char)tolower((unsigned char)ch);
            return t;
        };
        while (!d2.empty() || !s2.empty()) {
            // Pairs the rests by name from the back, ignoring case. With ann and bob in d2 and
            // only ann in s2, bob compares higher and is a creation, then ann meets ann and is an
            // update. An empty side leaves the other's rows unpaired.
            const int cmp = d2.empty() ? -1 : s2.empty() ? 1 : lower(d2.back().USuser).compare(lower(s2.back().USuser));
            if (cmp == 0) {
                if ((flags & SYNC_UPDATE) && IsLdapUser(s2.back())) {
                    // Starts from the stored row, so only full name and e-mail change, and the
                    // name keeps the server's spelling. The old row stays beside it for the
                    // message.
                    DmrUser now = s2.back();
                    now.USfullname.Set(d2.back().USfullname);
                    now.USemail.Set(d2.back().USemail);
                    updates.emplace_back(s2.back(), now);
                }
                d2.pop_back();
                s2.pop_back();
            } else if (cmp > 0) {
                if (flags & SYNC_CREATE) creations.push_back(d2.back());
                d2.pop_back();
            } else {
                const DmrUser &u = s2.back();
                // Only LDAP users may be deleted. Other accounts are in this list when -c is
                // given, and simply fall out here.
                if ((flags & SYNC_DELETE) && IsLdapUser(u) && StrPtr::SCompare(u.USuser, runner))
                    deletions.push_back(u);
                s2.pop_back();
            }
        }
        auto byName = [](const DmrUser &a, const DmrUser &b) { return a.USuser.Compare(b.USuser) < 0; };
        std::sort(creations.begin(), creations.end(), byName);
        std::sort(deletions.begin(), deletions.end(), byName);
        std::sort(updates.begin(), updates.end(),
                  [](const auto &a, const auto &b) { return a.first.USuser.Compare(b.first.USuser) < 0; });

        for (auto &u : updates) {
            if (!run.background) {
                Error m;
                m.Set(MsgLdapSync::UserUpdated) << u.first.USuser << u.first.USfullname << u.first.USemail
                                                << u.second.USfullname << u.second.USemail;
                rh->ReportError(&m);
            }
            // Archived only when PutUser reports success and leaves no error. A foreground run
            // stops at the first failure, while a background run clears it and takes the next
            // user.
            if (run.apply && rh->dm->PutUser(u.second, 1, 1, e) && !e->Test())
                Archive(rh, RSK_USER, u.second.USuser, e);
            if (e->Test()) {
                if (!run.background) break;
                e->Clear();
            }
        }
        for (size_t i = 0; i < deletions.size() && !e->Test(); i++) {
            const DmrUser &u = deletions[i];
            if (run.apply) {
                // The user form's delete, which takes the user's references too.
                RhSpec spec(rh, RSK_USER);
                spec.Edit(&u.USuser, RSM_DELETE_QUIET, 1, PB_ADMIN, "dm-UpdateUserSpec", nullptr, nullptr, nullptr,
                          nullptr, 0, e);
            } else {
                e->Set(MsgLdapSync::UserDeleted) << u.USuser;
            }
            // Read before Report, because a background run clears e there. IsError is asked rather
            // than Test, since under -n e holds the UserDeleted message. A failure ends the
            // deletions of this pass.
            const bool failed = e->IsError();
            Report(run, e);
            if (failed) break;
        }
        for (DmrUser &u : creations) {
            // An error still standing from the updates or deletions keeps new users from being
            // created. In the background a failed creation is cleared, so the next one is still
            // tried.
            if (e->Test()) break;
            if (!run.background) {
                Error m;
                m.Set(MsgLdapSync::UserAdded) << u.USuser << u.USfullname << u.USemail;
                rh->ReportError(&m);
            }
            if (run.apply && rh->dm->PutUser(u, 1, 1, e) && !e->Test()) Archive(rh, RSK_USER, u.USuser, e);
            if (e->Test() && run.background) e->Clear();
        }
        if (!e->Test() && !run.background && updates.empty() && deletions.empty() && creations.empty()) {
            Error m;
            m.Set(MsgLdapSync::NoUserChanges);
            rh->ReportError(&m);
        }
        if (e->Test()) Report(run, e);
        if (!((run.background || run.interval) && run.apply) || rh->IsTerminated()) return;
        Wait(run, e);
        if (e->Test() || rh->IsTerminated()) return;
    }
}

}   // namespace

void userLdapsync(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs args(rh);
    static const int codes[] = {'g', 'u', 'c', 'U', 'd', 'n'};
    args.Parse(codes, "gi#nucUd", Options::ANY, MsgLdapSyncUnnumbered::Usage, e);
    if (e->Test()) return;
    const bool g = args.opts['g'], u = args.opts['u'], c = args.opts['c'], U = args.opts['U'], d = args.opts['d'];
    // The option is in seconds and SyncRun keeps milliseconds in an int. -i 60 gives 60000; the
    // largest value accepted is 2147483, and anything above it, like a negative one, becomes 0,
    // which means no interval.
    int64_t interval = args.opts['i'] ? args.opts['i']->Atoi64() * 1000 : 0;
    if (interval < 0 || interval > 0x7fffffff) interval = 0;
    int flags = 0;
    // Exactly one of -g and -u is needed. -g takes none of -c, -U and -d, while -u needs at least
    // one, as it would otherwise have nothing to do.
    if (g && !u) {
        if (c || U || d) e->Set(MsgLdapSync::UsageGroups);
    } else if (u && !g) {
        flags = (c ? SYNC_CREATE : 0) | (U ? SYNC_UPDATE : 0) | (d ? SYNC_DELETE : 0);
        if (!flags) e->Set(MsgLdapSync::UsageUsers);
    } else {
        e->Set(MsgLdapSyncUnnumbered::Usage);
    }
    if (e->Test()) return;

    SyncRun run{rh, !args.opts['n'], rh->IsBackground() != 0, (int)interval};
    // A background run must get through BeginCommand and is refused on a replica. A foreground run
    // needs super permission instead.
    if (run.background) {
        if (rh->BeginCommand(e)) return;
        if (rh->settings->GetReplicaFlags()) e->Set(MsgGate::ReplicaUnsupported);
    } else {
        rh->CheckSuper(e);
    }
    if (e->Test()) return;
    if (rh->CheckService(SVCF_META_RW | SVCF_MAY_FORWARD, e)) return;
    StrArray names;
    for (int i = 0; i < args.argc; i++) names.Put(args.argv[i]);
    if (g) SyncGroups(run, names, e);
    else SyncUsers(run, names, flags, e);
    if (e->Test()) return;
    rh->Release(e);
}
