// The opened and reopen data of graph workspaces over rows written
// straight into db.workingg and db.locksg: which rows each choice of
// options lists, the twelve line forms, reopen's change and user masks
// and the out-of-sync stop when an opened row lost its lock row.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "dmc/graph/dmopenedgraph.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dmc/submit_helper.h"

namespace {

// Opened rows for two clients and two users, with their lock rows, are read back through the
// listing, reopen and revert data. List folds a listing into one string, while the other tests
// walk the rows with Next and format each with Report. The tests share the five rows of the
// constructor, so a change to one of them alters expected text in several places. Next runs a data
// object down to null, and a second pass is made on a new object.
struct OpenedGraph : ::testing::Test, SubmitFixture {
    OpenedGraph() {
        AddClient("ws2", "/home/ws2", {"//depot/... //ws2/..."});
        Put("ws", "alice", "a.txt", ActEdit, 3);
        Put("ws", "alice", "b.txt", ActAdd, 0, 0x40);      // exclusive
        Put("ws", "alice", "c.txt", ActDelete, 3, 0, 1);   // locked
        Put("ws2", "bob", "a.txt", ActEdit, 0);
        Put("ws", "bob", "d.txt", ActEdit, 7);   // another user on this client
    }
    // The lock row repeats the file, client, user, action and change of the opened row. The two go
    // in together because reopen and revert stop on an opened row that has no lock row; withLock
    // set to false makes just that state.
    void Put(const char *client, const char *user, const char *file, DmAction action, int change, int type = 0,
             int locked = 0, bool withLock = true) {
        DmrWorkingG w =
            kit::WorkingRow<DmrWorkingG>(("//" + std::string(client) + "/" + file).c_str(),
                                         ("//depot/" + std::string(file)).c_str(), client, user, 0, action, change);
        w.WOtype = type;
        // Only an action whose value is zero gets revision 0. This is why the added b.txt is
        // listed as "#none" and the others as "#1".
        w.WOwrev = action ? 1 : 0;
        w.WOislocked = locked;
        w.WOrepo.Set("//depot/r.git");
        DmPutRow(*dm, TBL_WORKINGG, &w);
        if (!withLock) return;
        DmrLocks l;
        l.LOdfile.Set(w.WOdfile);
        l.LOclient.Set(w.WOclient);
        l.LOuser.Set(w.WOuser);
        l.LOaction = w.WOaction;
        l.LOchange = w.WOchange;
        DmPutRow(*dm, TBL_LOCKSG, &l);
    }
    // A null text stays a null argument, which covers everything. The caller must keep the
    // returned bundle as long as the data built on it.
    std::unique_ptr<DmFileArgs> Arg(const char *text, Error *e) {
        auto a = Bundle(PB_LIST, e);
        StrRef t(text ? text : "");
        if (!e->Test()) a->SetArg(text ? &t : nullptr, 1, e);
        return a;
    }
    // Each row as "client:depot file", then the empty reason if any.
    std::string List(const DmOpenedGraphOptions &o, const char *arg = nullptr) {
        // Failures come back as text with a prefix, so they show up as a mismatch against the
        // expected string.
        Error e;
        auto a = Arg(arg, &e);
        if (e.Test()) return "arg: " + ErrorText(e);
        DmOpenedGraphData d(*a, o, &e);
        if (e.Test()) return "error: " + ErrorText(e);
        std::string out;
        while (const DmrWorkingG *w = d.Next()) out += std::string(w->WOclient.Text()) + ":" + w->WOdfile.Text() + " ";
        Error none;
        // Called after every listing, with or without rows. It leaves the error empty when rows
        // were found, so text is added only to an empty listing.
        d.ReportNoRows(StrRef(arg ? arg : ""), &none);
        if (none.GetSeverity() != E_EMPTY) out += ErrorText(none);
        return out;
    }
};

TEST_F(OpenedGraph, OptionsPickTheRows) {
    // The options store pointers to these two, so they must live as long as the options do.
    const StrRef bob("bob"), ws2("ws2");
    DmOpenedGraphOptions own, all, user, client, change, max, gone;
    all.all = true;
    user.user = &bob;
    client.client = &ws2;
    change.changeGiven = true;
    change.change = 3;
    // Combined with all, which would give five rows; the cap leaves the first.
    max.max = 1;
    max.all = true;
    gone.changeGiven = true;
    gone.change = 99;   // no such change
    // Listing by change 3 takes the client from the change itself, so its row must exist before
    // the loop. Change 99 gets none.
    AddChange(3, 0, "ws");
    struct Case {
        const char *what;
        DmOpenedGraphOptions opts;
        const char *arg;
        std::string want;
    } cases[] = {
        // The caller's client, every user of it.
        {"own", own, nullptr, "ws://depot/a.txt ws://depot/b.txt ws://depot/c.txt ws://depot/d.txt "},
        {"own under an argument", own, "//depot/c.txt", "ws://depot/c.txt "},
        {"all, depot order then client", all, nullptr,
         "ws://depot/a.txt ws2://depot/a.txt ws://depot/b.txt ws://depot/c.txt ws://depot/d.txt "},
        {"one user anywhere", user, nullptr, "ws2://depot/a.txt ws://depot/d.txt "},
        {"another client", client, nullptr, "ws2://depot/a.txt "},
        {"a change names its client", change, nullptr, "ws://depot/a.txt ws://depot/c.txt "},
        {"-m caps the rows", max, nullptr, "ws://depot/a.txt "},
        {"no such change", gone, nullptr, "File(s) not opened anywhere."},
        {"nothing opened there", own, "//depot/zz.txt", "//depot/zz.txt - file(s) not opened on this client."},
    };
    for (const Case &c : cases) EXPECT_EQ(List(c.opts, c.arg), c.want) << c.what;
}

TEST_F(OpenedGraph, TwelveLineForms) {
    Error e;
    auto a = Arg(nullptr, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    DmOpenedGraphOptions own, all;
    all.all = true;
    // Both objects read the same argument; only the options differ.
    DmOpenedGraphData mine(*a, own, &e), every(*a, all, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Reads the object to its end, so each one can go through here only once.
    auto lines = [&](DmOpenedGraphData &d, bool shortForm) {
        std::vector<std::string> out;
        while (const DmrWorkingG *w = d.Next()) {
            Error m;
            d.Report(*w, 99, shortForm, 0, &m);
            out.push_back(ErrorText(m));
        }
        return out;
    };
    const std::vector<std::string> longOwn = lines(mine, false);
    // Only d.txt carries "by bob@ws": in a listing of the caller's own client the owner is named
    // just where it is not the caller.
    const std::vector<std::string> want = {
        "//depot/a.txt#1 - edit change 3 (text)",
        "//depot/b.txt#none - add default change (text+l) *exclusive*",
        "//depot/c.txt#1 - delete change 3 (text) *locked*",
        "//depot/d.txt#1 - edit change 7 (text) by bob@ws",
    };
    EXPECT_EQ(longOwn, want);
    DmOpenedGraphData mine2(*a, own, &e);
    // The short form drops the revision and the file type but keeps the owner and the lock marks.
    EXPECT_EQ(lines(mine2, true), (std::vector<std::string>{
                                      "//depot/a.txt - edit change 3",
                                      "//depot/b.txt - add default change *exclusive*",
                                      "//depot/c.txt - delete change 3 *locked*",
                                      "//depot/d.txt - edit change 7 by bob@ws",
                                  }));
    // Listing every client names each row's owner, the caller's own too.
    std::vector<std::string> others = lines(every, false);
    // Asserted before the indexing below, which would otherwise run past the end of a shorter
    // list.
    ASSERT_EQ(others.size(), 5u);
    // Rows come by depot path and then client, so a.txt of ws2 is at 1, after a.txt of ws.
    EXPECT_EQ(others[1], "//depot/a.txt#1 - edit default change (text) by bob@ws2");
    EXPECT_EQ(others[3], "//depot/c.txt#1 - delete change 3 (text) by alice@ws *locked*");
    DmOpenedGraphData every2(*a, all, &e);
    std::vector<std::string> shortOthers = lines(every2, true);
    ASSERT_EQ(shortOthers.size(), 5u);
    EXPECT_EQ(shortOthers[2], "//depot/b.txt - add default change by alice@ws *exclusive*");
}

TEST_F(OpenedGraph, ReopenMasks) {
    Error e;
    auto a = Arg(nullptr, &e);
    ASSERT_FALSE(e.Test());
    // Two things can change: the user, where the row is not alice's, and the change, where one was
    // given that differs. For change 3, a.txt is already there, b.txt moves from the default
    // change, and d.txt (bob, change 7) gets both. The separate flag is needed because 0 is a real
    // target, the default change.
    struct Case {
        const char *what;
        bool changeGiven;
        int change;
        std::vector<std::string> want;   // a.txt, b.txt, c.txt, d.txt
    } cases[] = {
        {"no change given",
         false,
         0,
         {"//depot/a.txt#1 - nothing changed", "//depot/b.txt#none - nothing changed",
          "//depot/c.txt#1 - nothing changed", "//depot/d.txt#1 - reopened; user alice"}},
        {"into change 3",
         true,
         3,
         {"//depot/a.txt#1 - nothing changed", "//depot/b.txt#none - reopened; change 3",
          "//depot/c.txt#1 - nothing changed", "//depot/d.txt#1 - reopened; user alice; change 3"}},
        {"into the default change",
         true,
         0,
         {"//depot/a.txt#1 - reopened; default change", "//depot/b.txt#none - nothing changed",
          "//depot/c.txt#1 - reopened; default change", "//depot/d.txt#1 - reopened; user alice; default change"}},
    };
    for (const Case &c : cases) {
        // Reading the data does not store the new rows: d.txt still belongs to bob in the next
        // case, which again expects "user alice".
        DmReopenGraphData d(*a, c.changeGiven, c.change, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        std::vector<std::string> got;
        while (DmpReopenGraph *r = d.Next()) {
            Error m;
            DmReopenGraphData::Report(*r, &m);
            got.push_back(ErrorText(m));
            // The new row keeps the graph columns.
            EXPECT_STREQ(r->next.WOrepo.Text(), "//depot/r.git");
            // Without the Change bit the new row keeps the old change number, so c.change counts
            // only when the bit is set.
            EXPECT_EQ(r->next.WOchange, (r->mask & DmpReopenGraph::Change) ? c.change : r->work.WOchange);
        }
        EXPECT_EQ(got, c.want) << c.what;
    }
}

TEST_F(OpenedGraph, AnOpenedRowWithoutItsLockRowStopsReopenAndRevert) {
    // The last argument leaves out the lock row.
    Put("ws", "alice", "e.txt", ActEdit, 0, 0, 0, false);
    Error e;
    auto a = Arg(nullptr, &e);
    ASSERT_FALSE(e.Test());
    // The mismatch is found in the constructor, before any row is handed out, and Next then gives
    // nothing, not even the four intact rows of this client.
    DmReopenGraphData d(*a, false, 0, &e);
    EXPECT_EQ(ErrorText(e), "Working and locked tables out of sync!");
    EXPECT_EQ(d.Next(), nullptr);
    Error r;
    DmRevertGraphData rv(*a, false, 0, false, &r);
    EXPECT_EQ(ErrorText(r), "Working and locked tables out of sync!");
    EXPECT_EQ(rv.Next(), nullptr);
    // Another argument that does not reach the file is not held up.
    Error f;
    auto b = Arg("//depot/a.txt", &f);
    DmReopenGraphData ok(*b, false, 0, &f);
    EXPECT_FALSE(f.Test()) << ErrorText(f);
    // A row is handed out even though a.txt has nothing to change; Next does not skip such rows.
    EXPECT_NE(ok.Next(), nullptr);
}

}   // namespace
