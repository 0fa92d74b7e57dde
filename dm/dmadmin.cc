// The administrative sub-procedures' work lists.
#include "dm/dmadmin.h"

#include <ctime>
#include <set>
#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/ident/dmprotect.h"
#include "dm/msgdmadmin.h"
#include "map/mappattern.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "schema/vocabusers.h"

namespace {

// Names of users and groups as the protections give them.
constexpr int NameOpts = VN_BLANK_TO_UNDERSCORE | VN_ALLOW_SLASH | VN_NO_PATH_CHECK | VN_ALLOW_DASH_NUMERIC;

// SCompare gives 0 for equal strings, so the negation makes a match read as true.
bool Same(const StrPtr &a, const StrPtr &b) { return !StrPtr::SCompare(a, b); }

// Every row of a table (locked by the caller), in key order.
template <class Row, class F>
void EachRow(DbTable *t, Error *e, F f) {
    DbCursor c(t);
    c.Position(nullptr);
    Row r;
    while (c.Next(&r, e)) {
        // The callback steers the scan: false ends it at once, which callers use to stop after a
        // failed lookup or a first hit.
        if (!f(r)) return;
        // Starting again from a fresh row keeps values of the last one from showing through in the
        // next.
        r = Row();
    }
}

// The kind directory of a letter ("" for the typemap: its form has none).
const char *KindDir(char letter) {
    switch (letter) {
    case 'c': return "/client";
    case 'l': return "/label";
    case 'b': return "/branch";
    case 'd': return "/depot";
    case 's': return "/stream";
    case 't': return "";
    case 'g': return "/group";
    case 'u': return "/user";
    case 'j': return "/job";
    case 'e': return "/spec";
    case 'r': return "/remote";
    case 'R': return "/repo";
    case 'S': return "/server";
    case 'p': return "/protect";
    case 'T': return "/triggers";
    }
    return "";
}

bool Contains(const std::vector<StrBuf> &list, const StrPtr &name) {
    for (const StrBuf &n : list)
        if (Same(n, name)) return true;
    return false;
}

}   // namespace

// --- SpecDepotScan -------------------------------------------------------------

SpecDepotScan::SpecDepotScan(Dm *dm, int t, char l, const DmrDepot &d, Error *e) : table(t), letter(l), depot(d) {
    // The whole list is built here, so the caller must test e before trusting Next(): after a
    // failure names may hold just the part found up to then.
    Collect(dm, e);
}

// Collect looks up the path built here and ReportCreated prints it, so both agree on where a form
// lives. With depot "spec", letter 'c', name "ws" and no DPextra the result is
// "//spec/client/ws.q9s".
void SpecDepotScan::SpecPath(StrBuf &out, const StrPtr &name) const {
    out.Set("//");
    out << depot.DPname << KindDir(letter);
    // Leading slashes of the name are dropped because one is added below; a name such as
    // "//repo/proj" would otherwise leave empty path parts.
    const char *p = name.Text(), *end = name.End();
    while (p < end && *p == '/') ++p;
    if (p < end) out << "/" << StrRef(p, (int)(end - p));
    // The suffix the archive uses when the depot names none.
    out << (depot.DPextra.IsEmpty() ? StrRef(".q9s") : StrRef(depot.DPextra));
}

// Reads the table of the kind and, under the same lock set, looks up the depot path of each
// candidate in TBL_REVSX. Both tables must be named before Lock, and the row type given to EachRow
// must be the one that belongs to the table.
void SpecDepotScan::Collect(Dm *dm, Error *e) {
    DbLockSet ls(dm->Env());
    int source = table == TBL_USER ? dm->UserTable() : table;
    DbTable *rows = ls.GetDb(source, DbLockSet::READ);
    DbTable *revs = ls.GetDb(TBL_REVSX, DbLockSet::READ);
    if (!ls.Lock(e)) return;

    // A candidate goes on the list when its form has no revision yet.
    auto consider = [&](const StrPtr &name) {
        StrBuf path;
        SpecPath(path, name);
        DmrRev pos;
        // With the other key columns at their lowest, the cursor lands on the first revision of
        // this path, or on a later file if there is none. That is why the row found is compared
        // with the path before it counts as a hit.
        revs->Key()->SetLowest(&pos);
        pos.REdfile.Set(path);
        DbCursor c(revs);
        c.Position(&pos);
        DmrRev r;
        if (c.Next(&r, e) && Same(r.REdfile, path)) return;
        // A failed read looks like a missing revision, so the name is added only when no error is
        // set.
        if (!e->Test()) names.emplace_back(name);
    };

    switch (letter) {
    case 'c':
    case 'l':
    case 'b':
    case 'd':
    case 's':
    case 't': {
        const uint8_t type = (uint8_t)letter;
        EachRow<DmrDomain>(rows, e, [&](const DmrDomain &r) {
            if (r.DOtype == type) consider(r.DOname);
            return !e->Test();
        });
        break;
    }
    case 'g': {
        // One candidate per group, in group order.
        std::set<std::string> groups;
        // The group table has a row per member, so a group with five members would come up five
        // times. The set reduces that to one lookup, made after the scan has ended.
        EachRow<DmrGroup>(rows, e, [&](const DmrGroup &r) {
            groups.emplace(r.GRgroup.Text(), (size_t)r.GRgroup.Length());
            return true;
        });
        for (const std::string &g : groups) {
            if (e->Test()) break;
            consider(StrRef(g.data(), (int)g.size()));
        }
        break;
    }
    case 'u':
        EachRow<DmrUser>(rows, e, [&](const DmrUser &r) {
            consider(r.USuser);
            return !e->Test();
        });
        break;
    case 'j':
        EachRow<DmrJob>(rows, e, [&](const DmrJob &r) {
            consider(r.JOjob);
            return !e->Test();
        });
        break;
    case 'r':
        EachRow<DmrRemote>(rows, e, [&](const DmrRemote &r) {
            consider(r.RMid);
            return !e->Test();
        });
        break;
    case 'R':
        EachRow<DmrRepo>(rows, e, [&](const DmrRepo &r) {
            // The depot path leaves out a trailing ".git": "//repo/proj.git" is considered as
            // "//repo/proj", which in depot "spec" gives "//spec/repo/repo/proj" plus the suffix.
            StrBuf name(r.RPrepo);
            if (name.EndsWith(".git", 4)) name.SetLength(name.Length() - 4);
            consider(name);
            return !e->Test();
        });
        break;
    case 'S':
        EachRow<DmrServer>(rows, e, [&](const DmrServer &r) {
            consider(r.SVid);
            return !e->Test();
        });
        break;
    case 'p':
    case 'T': {
        // One unnamed form for the whole table, when it has a row.
        DbCursor c(rows);
        c.Position(nullptr);
        // The two tables have different row types, so the lambda that is run at once reads with
        // the type that fits the letter.
        bool any = letter == 'p' ? [&] { DmrProtect r; return c.Next(&r, e) > 0; }()
                                 : [&] { DmrTrigger r; return c.Next(&r, e) > 0; }();
        if (any) consider(StrRef(""));
        break;
    }
    case 'e':
        // Other keys are passed over with true. The first "job" row returns false and ends the
        // scan, so a form stored as many text rows is still considered once.
        EachRow<DmrBodText>(rows, e, [&](const DmrBodText &r) {
            if (!Same(r.BTkey, StrRef("job"))) return true;
            consider(StrRef("job"));
            return false;
        });
        break;
    }
}

void SpecDepotScan::ReportCreated(const StrPtr &name, Error *e) const {
    StrBuf path;
    SpecPath(path, name);
    e->Set(MsgDmAdmin::Created) << path;
}

// --- LdapUserSwitch ------------------------------------------------------------

LdapUserSwitch::LdapUserSwitch(Dm *dm, const std::vector<DmrProtect> &extra, Error *e) {
    DbLockSet ls(dm->Env());
    DbTable *userTable = ls.GetDb(dm->UserTable(), DbLockSet::READ);
    DbTable *groupTable = ls.GetDb(TBL_GROUP, DbLockSet::READ);
    DbTable *protectTable = ls.GetDb(TBL_PROTECT, DbLockSet::READ);
    if (!ls.Lock(e)) return;

    // The command's rows are weighed together with the table's, so a super user granted only in
    // extra is also kept off the list.
    std::vector<DmrProtect> rows(extra);
    EachRow<DmrProtect>(protectTable, e, [&](const DmrProtect &r) {
        if (r.PRgroup != 2 && r.PRgroup != 3) rows.push_back(r);   // comments grant nothing
        return true;
    });
    if (e->Test()) return;

    // Super lines: the super bit, and not an exclusion.
    std::vector<StrBuf> supers, groups;
    for (const DmrProtect &r : rows) {
        // An exclusion is skipped, not applied: a user with a super line and a later exclusion
        // still counts as super here and is not switched.
        if (!DmRowRight(r).Grants(PB_SUPER) || r.PRmapflag == 1) continue;
        (r.PRgroup == 1 ? groups : supers).emplace_back(r.PRuser);
    }

    // Groups grant super to their members and to their subgroups' members;
    // a group enters the list once, so cycles end.
    std::vector<DmrGroup> memberships;
    if (!groups.empty())
        EachRow<DmrGroup>(groupTable, e, [&](const DmrGroup &r) {
            memberships.push_back(r);
            return true;
        });
    // The list grows while it is walked, hence the index and the fresh size() test. If A contains
    // subgroup B and B contains A, the list goes from {A} to {A, B}; B's row for A adds nothing,
    // and the loop ends after B.
    for (size_t i = 0; i < groups.size() && !e->Test(); i++) {
        // A copy is needed, since the emplace_back into groups below can move the elements and
        // leave a reference dangling.
        StrBuf name(groups[i]);
        bool wild = strchr(name.Text(), '*') != nullptr;
        StrBuf pattern;
        // A group name with '*' is matched as a map pattern, with "dev*" turned into "dev...".
        // Only a name without '*' is validated, and a bad one returns before a user has been
        // listed.
        if (wild) {
            for (const char *p = name.Text(); *p; p++)
                if (*p == '*') pattern << "...";
                else pattern.Extend(*p);
        } else {
            DmvValidateName(name, NameOpts, e);
            if (e->Test()) return;
        }
        for (const DmrGroup &g : memberships) {
            if (wild ? !MapPattern::MatchOnce(pattern, g.GRgroup) : !Same(g.GRgroup, name)) continue;
            // Bit 1 of GRtype makes GRuser a super user, bit 2 makes it a group still to be
            // expanded; a row with both bits does both.
            if ((g.GRtype & 1) && !Contains(supers, g.GRuser)) supers.emplace_back(g.GRuser);
            if ((g.GRtype & 2) && !Contains(groups, g.GRuser)) groups.emplace_back(g.GRuser);
        }
    }

    // Standard users on the server's own authentication with no modifier.
    int superCount = 0;
    EachRow<DmrUser>(userTable, e, [&](const DmrUser &r) {
        // Users passed over here are not counted as super either. A super user who already has
        // another USauth therefore does not satisfy the superCount test below.
        if (r.UStype != 0 || r.USauth != 0) return true;
        bool super = false;
        for (const StrBuf &s : supers)
            if (strchr(s.Text(), '*') ? MapPattern::MatchOnce(s, r.USuser) : s == r.USuser) {
                super = true;
                break;
            }
        if (super) {
            superCount++;
        } else {
            // Only the copy in the list gets the new method; the table keeps the old one until the
            // command writes the row.
            users.push_back(r);
            users.back().USauth = 1;
        }
        return true;
    });
    if (e->Test()) return;
    // With no super user left on the server's own authentication the whole switch is refused. The
    // list is emptied as well, so Next() hands out nothing even if the caller goes on.
    if (!superCount) {
        users.clear();
        e->Set(MsgDmAdmin::NeedSuperUser);
    }
}

void LdapUserSwitch::Report(const DmrUser &row, Error *e) { e->Set(MsgDmAdmin::NowLdap) << row.USuser; }

// --- PasswordReset -------------------------------------------------------------

PasswordReset::PasswordReset(Dm *dm, const StrPtr *user, Error *e) {
    StrBuf name;
    if (user) {
        // The name is checked before the lock is taken, so a bad one returns with an empty list
        // and no table touched.
        name.Set(*user);
        DmvValidateName(name, NameOpts, e);
        if (e->Test()) return;
    }
    DbLockSet ls(dm->Env());
    DbTable *t = ls.GetDb(dm->UserTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return;
    const int32_t now = (int32_t)time(nullptr);
    auto select = [&](const DmrUser &r) {
        // Rows without a password of their own to replace are left out: an empty one, the mask
        // text, or a user whose low four USauth bits name another method.
        if (r.USpassword.IsEmpty() || r.USpassword == DmvPassword::MaskText || (r.USauth & 0xf)) return;
        users.push_back(r);
        users.back().USpassexpire = now;
    };
    if (user) {
        // A named user is fetched by key instead of by scan, and the same select rule applies, so
        // the list has one entry at most.
        DmrUser r;
        r.USuser.Set(name);
        if (t->Get(&r, e) > 0) select(r);
        return;
    }
    EachRow<DmrUser>(t, e, [&](const DmrUser &r) {
        select(r);
        return true;
    });
}

void PasswordReset::Report(const DmrUser &row, Error *e) { e->Set(MsgDmAdmin::MustReset) << row.USuser; }

void DmAddSuperUser(Dm *dm, const StrPtr &name, Error *e) {
    // Both tables are locked for writing in one set, so the user and the protections that give the
    // rights go in under the same lock.
    DbLockSet ls(dm->Env());
    DbTable *users = ls.GetDb(TBL_USER, DbLockSet::WRITE);
    DbTable *protect = ls.GetDb(TBL_PROTECT, DbLockSet::WRITE);
    if (!ls.Lock(e)) return;
    int now = (int)time(nullptr);
    DmrUser u;
    Dm::InitNewUser(u, StrRef("host"), 0);
    u.USuser.Set(name);
    u.UStype = 0;
    u.USupdate = u.USaccess = now;
    users->Put(&u, e);
    const char *hosts[] = {"unknown", "127.0.0.1"};
    // One protections row is written per entry of hosts, with PRseq 0 and 1 keeping them apart.
    // The condition also sees an error from the user's Put, so no rights are granted to a user who
    // was not stored.
    for (int seq = 0; seq < 2 && !e->Test(); ++seq) {
        DmrProtect p;
        p.PRseq = seq;
        p.PRuser.Set(name);
        p.PRhost.Set(hosts[seq]);
        DmSetRowRight(p, PB_ALL);
        p.PRmapflag = 0;
        p.PRdfile.Set("//...");
        p.PRupdate = now;
        protect->Put(&p, e);
    }
}
