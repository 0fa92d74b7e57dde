/*
 * Seeds a server root with rows that carry one user's name and reads the same tables back as text,
 * so that states before and after a rename can be compared. Seeding and dumping each open a Dm of
 * their own on the root directory, so the tables on disk are all they share. The dump passes each
 * table through one template that turns rows into sorted lines, with a small function per row type
 * choosing the fields shown. The counter works on those lines alone, so it sees a name only in a
 * field that the dump prints.
 */
#include "tests/server/renameuser_helper.h"
#include "kit/tablerows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "support/mangle.h"

namespace {

// Tables are locked one at a time, so a whole dump is a single state only while nothing else
// writes to the root. A failed lock ends this call alone: the caller goes on to the next table,
// and this one gets no entry in out.
template <class Row>
void Dump(Dm &dm, int table, const char *name, std::function<std::string(const Row &)> show,
          std::map<std::string, std::vector<std::string>> &out) {
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    ASSERT_TRUE(ls.Lock(&e));
    DbCursor c(t);
    Row r;
    // Makes the entry even when the table has no rows, so an empty table shows as an empty list.
    std::vector<std::string> &lines = out[name];
    while (c.Next(&r, &e)) {
        lines.push_back(show(r));
        // Each read starts from a default row, so no field of the previous row can show up in the
        // next line.
        r = Row();
    }
    // A name inside a key moves its row within the table; sorting the text makes the order depend
    // on the lines alone. Numbers sort as text too, "10" before "2".
    std::sort(lines.begin(), lines.end());
}

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

}   // namespace

// Writes no TBL_USER row, only the TBL_USER_RP one; the user proper is the caller's to create.
void PutUserEverywhere(AuthServer &s, const std::string &user, int copies) {
    Dm dm(GetTableList(), s.root.Dir().c_str(), nullptr, nullptr);
    StrRef u(user.c_str());
    // A replica's own copy of the user row.
    DmrUser rp;
    rp.USuser.Set(u);
    rp.USaccess = 1700000000;
    kit::PutRow(dm, TBL_USER_RP, rp);
    // For "bob" this is workspace "ws_bob"; the changes, locks and opened files below use its name
    // as their client.
    const DmrDomain d = kit::WorkspaceRow(("ws_" + user).c_str(), {.owner = user, .root = "/tmp/nowhere"});
    kit::PutRow(dm, TBL_DOMAIN, d);
    for (int table : {TBL_CHANGE, TBL_CHANGEX}) {
        DmrChange ch;
        ch.CHchange = ch.CHkey = 7;
        ch.CHclient.Set(d.DOname);
        ch.CHuser.Set(u);
        kit::PutRow(dm, table, ch);
    }
    for (int table : {TBL_FIX, TBL_FIXREV}) {
        DmrFix f;
        f.FXjob.Set("job000001");
        // The same number as the change rows above.
        f.FXchange = 7;
        f.FXuser.Set(u);
        kit::PutRow(dm, table, f);
    }
    DmrGroup member;
    member.GRuser.Set(u);
    member.GRgroup.Set("devs");
    member.GRtype = 1;
    kit::PutRow(dm, TBL_GROUP, member);
    DmrGroup subgroup = member;   // a group of that name inside "outer"
    // GRuser keeps the name from the copy, so the dump shows "devs 1 bob" and "outer 2 bob".
    subgroup.GRgroup.Set("outer");
    subgroup.GRtype = 2;
    kit::PutRow(dm, TBL_GROUP, subgroup);
    for (int table : {TBL_LOCKS, TBL_LOCKSG}) {
        DmrLocks l;
        l.LOdfile.Set("//depot/f");
        l.LOclient.Set(d.DOname);
        l.LOuser.Set(u);
        kit::PutRow(dm, table, l);
    }
    DmrProperty p;
    p.PXname.Set("colour");
    p.PXatype = 1;
    p.PXscope.Set(u);
    p.PXuser.Set(u);
    kit::PutRow(dm, TBL_PROPERTY, p);
    DmrProtect pr;
    // An even number from 100 to 2098, leaving the next odd one for the group line: a remainder of
    // 7 gives 114 and 115. Names with different remainders therefore never share a sequence
    // number.
    const int seq = 100 + 2 * (int)(std::hash<std::string>()(user) % 1000);
    pr.PRseq = seq;
    pr.PRuser.Set(u);
    pr.PRhost.Set("*");
    pr.PRperm = 31;
    pr.PRdfile.Set("//...");
    kit::PutRow(dm, TBL_PROTECT, pr);
    pr.PRseq = seq + 1;
    pr.PRgroup = 1;   // a group that happens to share the name
    kit::PutRow(dm, TBL_PROTECT, pr);
    for (int table : {TBL_BODTEXT}) {
        DmrBodText b;
        b.BTkey.Set("job000001");
        b.BTattr = 103;
        b.BTtext.Set(u);
        kit::PutRow(dm, table, b);
        b.BTattr = 104;   // another field holding the same text
        kit::PutRow(dm, table, b);
    }
    DmrIxText ix;
    ix.ITword.Set(u);
    ix.ITattr = 103;
    ix.ITvalue.Set("job000001");
    kit::PutRow(dm, TBL_IXTEXT, ix);
    ix.ITattr = 105;
    kit::PutRow(dm, TBL_IXTEXT, ix);
    DmrPubKey k;
    k.PKuser.Set(u);
    k.PKscope.Set("laptop");
    k.PKkey.Set("ssh-ed25519 AAAA");
    kit::PutRow(dm, TBL_PUBKEY, k);
    DmrGraphPerm g;
    g.GPname.Set("//graph/repo");
    g.GPrepo.Set("repo");
    g.GPtype = 1;
    g.GPuser.Set(u);
    g.GPperm = 3;
    kit::PutRow(dm, TBL_GRAPHPERM, g);
    for (int table : {TBL_TICKET, TBL_TICKET_RP}) {
        DmrTicket t;
        t.UTuser.Set(u);
        t.UThost.Set("10.0.0.1");
        kit::PutRow(dm, table, t);
    }
    // 21 rows are written before this loop and each pass adds four: a review, two opened-file rows
    // and a monitor row. One copy thus makes 25 rows, and zero copies leaves these four tables
    // untouched.
    for (int i = 0; i < copies; i++) {
        std::string n = std::to_string(i);
        DmrReview r;
        r.RVuser.Set(u);
        r.RVseq = i;
        r.RVdfile.Set(("//depot/r" + n + "/...").c_str());
        kit::PutRow(dm, TBL_REVIEW, r);
        for (int table : {TBL_WORKING, TBL_WORKINGX}) {
            DmrWorking w =
                kit::WorkingRow(("//" + S(d.DOname) + "/f" + n).c_str(), ("//depot/f" + n).c_str(), d.DOname, u);
            kit::PutRow(dm, table, w);
        }
        DmrMonitor m;
        // Derived from i alone, so copies differ from each other but a second user's rows get the
        // same ids.
        m.MOid = 100000 + i;
        m.MOuser.Set(u);
        m.MOfunc.Set("IDLE");
        kit::PutRow(dm, TBL_MONITOR, m);
    }
}

std::map<std::string, std::vector<std::string>> DumpUserTables(const std::string &root) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    std::map<std::string, std::vector<std::string>> out;
    auto user = [](const DmrUser &r) {
        StrBuf digest;
        Error e;
        // The row's own user name is the key here, so a row renamed without its password being
        // stored anew would show another digest. An empty password leaves nothing after "pw=".
        if (!r.USpassword.IsEmpty()) Mangle().DoIt(r.USpassword, r.USuser, digest, 1, true, &e);
        return S(r.USuser) + " pw=" + S(digest);
    };
    Dump<DmrUser>(dm, TBL_USER, "user", user, out);
    Dump<DmrUser>(dm, TBL_USER_RP, "user.rp", user, out);
    Dump<DmrDomain>(
        dm, TBL_DOMAIN, "domain", [](const DmrDomain &r) { return S(r.DOname) + " " + S(r.DOowner); }, out);
    auto change = [](const DmrChange &r) { return std::to_string(r.CHchange) + " " + S(r.CHuser); };
    Dump<DmrChange>(dm, TBL_CHANGE, "change", change, out);
    Dump<DmrChange>(dm, TBL_CHANGEX, "changex", change, out);
    auto fix = [](const DmrFix &r) { return S(r.FXjob) + " " + S(r.FXuser); };
    Dump<DmrFix>(dm, TBL_FIX, "fix", fix, out);
    Dump<DmrFix>(dm, TBL_FIXREV, "fixrev", fix, out);
    Dump<DmrGroup>(
        dm, TBL_GROUP, "group",
        [](const DmrGroup &r) { return S(r.GRgroup) + " " + std::to_string(r.GRtype) + " " + S(r.GRuser); }, out);
    auto locks = [](const DmrLocks &r) { return S(r.LOdfile) + " " + S(r.LOuser); };
    Dump<DmrLocks>(dm, TBL_LOCKS, "locks", locks, out);
    Dump<DmrLocks>(dm, TBL_LOCKSG, "locksg", locks, out);
    Dump<DmrMonitor>(
        dm, TBL_MONITOR, "monitor", [](const DmrMonitor &r) { return S(r.MOuser); }, out);
    Dump<DmrProperty>(
        dm, TBL_PROPERTY, "property",
        [](const DmrProperty &r) { return S(r.PXname) + " " + S(r.PXscope) + " " + S(r.PXuser); }, out);
    Dump<DmrProtect>(
        dm, TBL_PROTECT, "protect", [](const DmrProtect &r) { return std::to_string(r.PRgroup) + " " + S(r.PRuser); },
        out);
    Dump<DmrReview>(
        dm, TBL_REVIEW, "review", [](const DmrReview &r) { return S(r.RVuser) + " " + S(r.RVdfile); }, out);
    auto working = [](const DmrWorking &r) { return S(r.WOcfile) + " " + S(r.WOuser); };
    Dump<DmrWorking>(dm, TBL_WORKING, "working", working, out);
    Dump<DmrWorking>(dm, TBL_WORKINGX, "workingx", working, out);
    Dump<DmrBodText>(
        dm, TBL_BODTEXT, "bodtext", [](const DmrBodText &r) { return std::to_string(r.BTattr) + " " + S(r.BTtext); },
        out);
    Dump<DmrIxText>(
        dm, TBL_IXTEXT, "ixtext", [](const DmrIxText &r) { return std::to_string(r.ITattr) + " " + S(r.ITword); }, out);
    Dump<DmrPubKey>(
        dm, TBL_PUBKEY, "pubkey", [](const DmrPubKey &r) { return S(r.PKuser) + " " + S(r.PKscope); }, out);
    Dump<DmrGraphPerm>(
        dm, TBL_GRAPHPERM, "graphperm",
        [](const DmrGraphPerm &r) { return std::to_string(r.GPtype) + " " + S(r.GPuser); }, out);
    auto ticket = [](const DmrTicket &r) { return S(r.UTuser) + " " + S(r.UThost); };
    Dump<DmrTicket>(dm, TBL_TICKET, "ticket", ticket, out);
    Dump<DmrTicket>(dm, TBL_TICKET_RP, "ticket.rp", ticket, out);
    return out;
}

// Counts lines, not occurrences: "colour bob bob" adds one.
int Mentions(const std::map<std::string, std::vector<std::string>> &dump, const std::string &user) {
    int n = 0;
    for (const auto &t : dump)
        for (const auto &line : t.second) {
            size_t p = line.find(user);
            // A whole word only ("bob" is not in "bobby").
            while (p != std::string::npos) {
                // A name may follow a slash or hyphen but must end at a space or the line's end,
                // so "x-bob" counts and "bob-x" does not.
                bool start = p == 0 || line[p - 1] == ' ' || line[p - 1] == '/' || line[p - 1] == '-';
                bool end = p + user.size() == line.size() || line[p + user.size()] == ' ';
                if (start && end) {
                    n++;
                    break;
                }
                // A rejected hit doesn't settle the line: in "ws_bob bob" the first follows an
                // underscore and fails, and the second counts.
                p = line.find(user, p + 1);
            }
        }
    return n;
}
