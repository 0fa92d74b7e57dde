// The commit server's copy of the installation's names and changes, called
// through a real q9d by the test client playing an edge server: "protocol"
// with the edge's "serverID", then "rmt-DomainAdd", "rmt-DomainDel",
// "rmt-ChangeAdd" or "rmt-ChangeDel" with packed rows, the answer word in
// "token1" of the "confirm" function.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "db/dbschema.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "tests/server/form_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

std::string Packed(const DbSchema &layout, const void *row) {
    StrBuf out;
    layout.Pack(row, out);
    return std::string(out.Text(), (size_t)out.Length());
}

std::string Words(const DbSchema &layout, const void *row) {
    StrBuf out;
    layout.ExportFields(row, out);
    return out.Text();
}

DmrDomain Client(const char *name, const char *serverId, const char *owner = "tester") {
    return kit::WorkspaceRow(name, {.owner = owner, .root = "/tmp/ws", .serverId = serverId});
}

struct RmtRecordsTest : FormServer {
    void Configure() override {
        ServeAs("commit", "commit-server");
        for (const char *id : {"edge1", "edge2"}) PutServiceUser(root.Dir(), "", id, "edge-server");
    }

    // A call from the edge server "from" (a connection of its own), as its
    // service user unless the call names a user.
    RunResult Call(const char *from, const char *func, WireVars vars) {
        TestClient edge;
        EXPECT_TRUE(Spawn(edge));
        bool hasUser = false;
        for (auto &[n, v] : vars) hasUser |= n == "user";
        if (hasUser) edge.ProtocolVars().emplace_back("serverID", from);
        else CallAsServer(edge, from);
        vars.emplace_back("confirm", "dmr-Sequence");
        return edge.Run(func, vars);
    }
    static std::string Outcome(const RunResult &r) {
        const WireMsg *m = r.Find("dmr-Sequence");
        return m ? Val(*m, "token1") : "(none)";
    }
    RunResult AddDomain(const char *from, const DmrDomain &d, WireVars more = {}) {
        more.emplace_back("domainRec", Packed(*GetSchemas().domain, &d));
        return Call(from, "rmt-DomainAdd", more);
    }
    RunResult DelDomain(const char *from, const DmrDomain &d) {
        return Call(from, "rmt-DomainDel", {{"domainRec", Packed(*GetSchemas().domain, &d)}});
    }
    // The server id the commit server holds for the name ("-" when none).
    std::string BoundTo(const char *name) {
        for (const DmrDomain &d : Rows<DmrDomain>(TBL_DOMAIN))
            if (std::string(d.DOname.Text()) == name) return d.DOserverid.Text();
        return "-";
    }
    std::vector<std::string> ViewOf(const char *name) {
        std::vector<std::string> out;
        for (const DmrView &v : Rows<DmrView>(TBL_VIEW))
            if (std::string(v.VIname.Text()) == name) out.push_back(v.VIdfile.Text());
        return out;
    }
    std::vector<std::string> JobsFixedBy(int change) {
        std::vector<std::string> out;
        for (const DmrFix &f : Rows<DmrFix>(TBL_FIX))
            if (f.FXchange == change) out.push_back(f.FXjob.Text());
        return out;
    }
};

// One name in the installation: the edge it is bound to may write it again
// and delete it, another edge is told it exists, or that it is not its own.
TEST_F(RmtRecordsTest, DomainsAreBoundToTheEdgeThatMadeThem) {
    struct Step {
        const char *what, *from, *func, *boundInRow, *outcome, *message, *after;
    };
    const Step steps[] = {
        {"new", "edge1", "add", "edge1", "added", nullptr, "edge1"},
        {"taken by another edge", "edge2", "add", "edge2", "exists", nullptr, "edge1"},
        {"its own edge again", "edge1", "add", "edge1", "added", nullptr, "edge1"},
        {"a row claiming another edge", "edge2", "add", "edge1", "(none)",
         "Client 'ws' is restricted to use on server 'edge1', not on server 'edge2'.", "edge1"},
        {"deleted by another edge", "edge2", "del", "edge2", "(none)",
         "Client 'ws' is restricted to use on server 'edge1', not on server 'edge2'.", "edge1"},
        {"deleted by its edge", "edge1", "del", "edge1", "removed", nullptr, "-"},
        {"deleted again", "edge1", "del", "edge1", "missing", nullptr, "-"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        const DmrDomain d = Client("ws", s.boundInRow);
        RunResult r = std::string(s.func) == "add" ? AddDomain(s.from, d) : DelDomain(s.from, d);
        EXPECT_EQ(Outcome(r), s.outcome) << r.Describe();
        if (s.message) EXPECT_TRUE(r.HasMessage(s.message)) << r.Describe();
        else EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
        EXPECT_EQ(BoundTo("ws"), s.after);
    }
}

// Whose row an edge may rewrite ("replace") or delete is told by the row
// held here, not only by the one sent: the caller's own, an unbound label,
// stream or branch (the installation's), or an unloaded one that the
// caller reloads (its reload binds it to the caller). A client bound to no
// server is this server's users' workspace, another edge's is that edge's;
// a refused call leaves every row as it was.
TEST_F(RmtRecordsTest, AnEdgeRewritesAndDeletesOnlyWhatIsItsOwn) {
    auto kind = [](DmrDomain d, char type) {
        d.DOtype = type;
        return d;
    };
    auto described = [](DmrDomain d, const char *desc) {
        d.DOdesc.Set(desc);
        return d;
    };
    const DmrDomain held[] = {
        Client("mine", "edge1"),
        Client("theirs", "edge2"),
        Client("own", ""),
        kind(Client("away", "edge2"), 'C'),
        kind(Client("home", ""), 'C'),
        kind(Client("gl", ""), 'l'),
        kind(Client("st", ""), 's'),
        kind(Client("br", ""), 'b'),
        kind(Client("loc", "edge2"), 'l'),
    };
    for (const DmrDomain &d : held) PutRow(TBL_DOMAIN, &d);
    auto dump = [&] {
        std::vector<std::string> out;
        for (const DmrDomain &d : Rows<DmrDomain>(TBL_DOMAIN))
            if (d.DOtype != 'd') out.push_back(Words(*GetSchemas().domain, &d));
        return out;
    };
    auto restricted = [](const char *title, const char *name, const char *to) {
        return std::string(title) + " '" + name + "' is restricted to use on server '" + to +
               "', not on server 'edge1'.";
    };
    enum Func { Add, Replace, Del };
    struct Step {
        const char *what;
        Func func;
        DmrDomain row;
        const char *outcome;
        std::string message;   // empty: written as sent (or deleted)
    };
    auto send = [&](const Step &s) {
        return s.func == Del ? DelDomain("edge1", s.row)
                             : AddDomain("edge1", s.row, s.func == Replace ? WireVars{{"replace", ""}} : WireVars{});
    };
    const Step wrong[] = {
        {"deletes the commit server's own client", Del, Client("own", "edge1"), "(none)",
         restricted("Client", "own", "commit")},
        {"takes another edge's client for itself", Replace, Client("theirs", "edge1"), "(none)",
         restricted("Client", "theirs", "edge2")},
        {"unbinds another edge's client", Replace, Client("theirs", ""), "(none)",
         restricted("Client", "theirs", "commit")},
        {"takes the commit server's own client", Replace, Client("own", "edge1"), "(none)",
         restricted("Client", "own", "commit")},
        {"rewrites the commit server's own client unbound", Add, described(Client("own", ""), "x"), "(none)",
         restricted("Client", "own", "commit")},
        {"makes a client for the commit server", Add, Client("fresh", ""), "(none)",
         restricted("Client", "fresh", "commit")},
        {"marks another edge's client unloaded as its own", Replace, kind(Client("away", "edge1"), 'C'), "(none)",
         restricted("Client", "away", "edge2")},
        {"takes another edge's label", Replace, kind(Client("loc", "edge1"), 'l'), "(none)",
         restricted("Label", "loc", "edge2")},
        {"turns a global label into its client", Replace, Client("gl", "edge1"), "exists", ""},
    };
    for (const Step &s : wrong) {
        SCOPED_TRACE(s.what);
        const std::vector<std::string> before = dump();
        RunResult r = send(s);
        EXPECT_EQ(Outcome(r), s.outcome) << r.Describe();
        if (!s.message.empty()) { EXPECT_TRUE(r.HasMessage(s.message)) << r.Describe(); }
        EXPECT_EQ(dump(), before);
    }

    const Step right[] = {
        {"its new client", Add, Client("fresh", "edge1"), "added", ""},
        {"its client's spec changed", Replace, described(Client("fresh", "edge1"), "new words"), "added", ""},
        {"its client unloaded", Replace, kind(Client("fresh", "edge1"), 'C'), "added", ""},
        {"its client reloaded", Replace, Client("fresh", "edge1"), "added", ""},
        {"its client deleted", Del, Client("fresh", "edge1"), "removed", ""},
        {"another edge's unloaded client reloaded here", Replace, Client("away", "edge1"), "added", ""},
        {"the commit server's unloaded client reloaded here", Replace, Client("home", "edge1"), "added", ""},
        {"a global label rewritten", Replace, described(kind(Client("gl", ""), 'l'), "moved"), "added", ""},
        {"a new global label", Add, kind(Client("gl2", ""), 'l'), "added", ""},
        {"a global label deleted", Del, kind(Client("gl", ""), 'l'), "removed", ""},
        {"a stream rewritten", Replace, described(kind(Client("st", ""), 's'), "moved"), "added", ""},
        {"a stream deleted", Del, kind(Client("st", ""), 's'), "removed", ""},
        {"a branch rewritten", Replace, described(kind(Client("br", ""), 'b'), "moved"), "added", ""},
        {"a branch deleted", Del, kind(Client("br", ""), 'b'), "removed", ""},
    };
    for (const Step &s : right) {
        SCOPED_TRACE(s.what);
        RunResult r = send(s);
        EXPECT_EQ(Outcome(r), s.outcome) << r.Describe();
        EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
        std::string now = "-";
        for (const DmrDomain &d : Rows<DmrDomain>(TBL_DOMAIN))
            if (std::string(d.DOname.Text()) == s.row.DOname.Text()) {
                // A row sent without an access date gets this server's now.
                DmrDomain got = d;
                got.DOaccess = s.row.DOaccess;
                now = Words(*GetSchemas().domain, &got);
            }
        EXPECT_EQ(now, s.func == Del ? "-" : Words(*GetSchemas().domain, &s.row));
    }
    EXPECT_EQ(BoundTo("away"), "edge1");
    EXPECT_EQ(BoundTo("own"), "");
    EXPECT_EQ(BoundTo("theirs"), "edge2");
}

// A name taken by a label is taken for a client too; depots and names that
// break the naming rules are not registered by other servers.
TEST_F(RmtRecordsTest, NamesFollowThisServersRules) {
    DmrDomain label = Client("rel1", "");
    label.DOtype = 'l';
    ASSERT_EQ(Outcome(AddDomain("edge1", label)), "added");
    EXPECT_EQ(Outcome(AddDomain("edge2", Client("rel1", "edge2"))), "exists");

    DmrDomain depot = Client("other", "edge1");
    depot.DOtype = 'd';
    RunResult r = AddDomain("edge1", depot);
    EXPECT_EQ(Outcome(r), "(none)");
    EXPECT_TRUE(r.HasMessage("is not registered by other servers")) << r.Describe();
    for (const char *bad : {"a...b", "12345", "x*y", "ws@1"}) {
        SCOPED_TRACE(bad);
        r = AddDomain("edge1", Client(bad, "edge1"));
        EXPECT_EQ(Outcome(r), "(none)") << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
        EXPECT_EQ(BoundTo(bad), "-");
    }
}

// Views arrive as numbered rows and are stored under the domain's own name,
// whatever name a row carries; "setViews" without rows empties the view.
TEST_F(RmtRecordsTest, ViewRowsBelongToTheDomainSent) {
    const DbSchema &layout = *GetSchemas().view;
    DmrView v;
    v.VIname.Set("someone-else");
    v.VIdfile.Set("//depot/a/...");
    v.VIvfile.Set("//ws/a/...");
    const std::string first = Words(layout, &v);
    v.VIdfile.Set("//depot/b/...");
    v.VIvfile.Set("//ws/b/...");
    const std::string second = Words(layout, &v);
    RunResult r = AddDomain("edge1", Client("ws", "edge1"), {{"setViews", ""}, {"View0", first}, {"View1", second}});
    ASSERT_EQ(Outcome(r), "added") << r.Describe();
    EXPECT_EQ(ViewOf("ws"), (std::vector<std::string>{"//depot/a/...", "//depot/b/..."}));
    EXPECT_TRUE(ViewOf("someone-else").empty());
    // Without "setViews" and rows the view stays; with it and none it goes.
    ASSERT_EQ(Outcome(AddDomain("edge1", Client("ws", "edge1"))), "added");
    EXPECT_EQ(ViewOf("ws").size(), 2u);
    ASSERT_EQ(Outcome(AddDomain("edge1", Client("ws", "edge1"), {{"setViews", ""}})), "added");
    EXPECT_TRUE(ViewOf("ws").empty());
}

// Two edges adding one name at the same moment: one is told "added", the
// other "exists", for every name.
TEST_F(RmtRecordsTest, ConcurrentAddsOfOneNameHaveOneWinner) {
    c.Hangup();
    const int names = 15;
    std::vector<std::string> got[2];
    auto edge = [&](int n) {
        const char *id = n ? "edge2" : "edge1";
        for (int i = 0; i < names; i++)
            got[n].push_back(Outcome(AddDomain(id, Client(("ws" + std::to_string(i)).c_str(), id))));
    };
    std::thread a(edge, 0), b(edge, 1);
    a.join();
    b.join();
    for (int i = 0; i < names; i++) {
        SCOPED_TRACE(i);
        std::vector<std::string> pair = {got[0][(size_t)i], got[1][(size_t)i]};
        std::sort(pair.begin(), pair.end());
        EXPECT_EQ(pair, (std::vector<std::string>{"added", "exists"}));
        const std::string winner = got[0][(size_t)i] == "added" ? "edge1" : "edge2";
        EXPECT_EQ(BoundTo(("ws" + std::to_string(i)).c_str()), winner);
    }
}

struct RmtChangeRecordsTest : RmtRecordsTest {
    // The edges have had numbers up to 20 from this server.
    void Configure() override {
        RmtRecordsTest::Configure();
        SetChangeCounter(20);
    }
    void SetChangeCounter(int n) {
        WithDm([&](Dm &dm) {
            Error e;
            dm.SetCounterInt(StrRef("change"), n, 1, 0, &e);
            ASSERT_FALSE(e.Test());
        });
    }
    DmrChange Pending(int n) {
        DmrChange ch;
        ch.CHchange = ch.CHkey = n;
        ch.CHclient.Set("ws");
        ch.CHuser.Set("tester");
        ch.CHdate = 1700000000;
        return ch;
    }
    RunResult AddChange(const DmrChange &ch, const char *desc, const std::vector<const char *> &jobs,
                        bool replace = false, const char *from = "edge1") {
        DmrDesc d;
        d.DEkey = ch.CHkey;
        d.DEdesc.Set(desc);
        WireVars vars = {{"changeRec", Packed(*GetSchemas().change, &ch)}, {"descRec", Packed(*GetSchemas().desc, &d)}};
        if (replace) vars.emplace_back("replace", "");
        for (size_t i = 0; i < jobs.size(); i++) {
            DmrFix f;
            f.FXjob.Set(jobs[i]);
            // The number in a row is not trusted: the change sent is.
            f.FXchange = 99;
            f.FXstatus.Set("closed");
            f.FXclient.Set("ws");
            f.FXuser.Set("tester");
            vars.emplace_back("fixRec" + std::to_string(i), Words(*GetSchemas().fix, &f));
        }
        return Call(from, "rmt-ChangeAdd", vars);
    }
    RunResult DelChange(const DmrChange &ch, const char *from = "edge1") {
        return Call(from, "rmt-ChangeDel", {{"changeRec", Packed(*GetSchemas().change, &ch)}});
    }
    // A change and its description as this server holds them.
    void Stored(DmrChange ch, const char *desc) {
        DmrDesc d;
        d.DEkey = ch.CHkey;
        d.DEdesc.Set(desc);
        WithDm([&](Dm &dm) {
            Error e;
            dm.PutChange(ch, &d, &e);
            ASSERT_FALSE(e.Test());
        });
    }
    std::string Desc(int key) {
        for (const DmrDesc &d : Rows<DmrDesc>(TBL_DESC))
            if (d.DEkey == key) return d.DEdesc.Text();
        return "-";
    }
};

TEST_F(RmtChangeRecordsTest, ChangesAreAddedReplacedAndDeleted) {
    RunResult r = AddChange(Pending(5), "first\n", {"job1", "job2"});
    ASSERT_EQ(Outcome(r), "added") << r.Describe();
    EXPECT_EQ(JobsFixedBy(5), (std::vector<std::string>{"job1", "job2"}));
    EXPECT_TRUE(JobsFixedBy(99).empty());
    EXPECT_EQ(Outcome(AddChange(Pending(5), "again\n", {})), "exists");
    EXPECT_EQ(Desc(5), "first\n");
    // A replacement rewrites it; fixes of jobs no longer sent go.
    ASSERT_EQ(Outcome(AddChange(Pending(5), "second\n", {"job2", "job3"}, true)), "added");
    EXPECT_EQ(Desc(5), "second\n");
    EXPECT_EQ(JobsFixedBy(5), (std::vector<std::string>{"job2", "job3"}));
    r = DelChange(Pending(5));
    EXPECT_EQ(Outcome(r), "removed") << r.Describe();
    EXPECT_EQ(Desc(5), "-");
    EXPECT_TRUE(JobsFixedBy(5).empty());
    EXPECT_EQ(Outcome(DelChange(Pending(5))), "missing");
}

// A submitted change is history: not deleted, not rewritten, and a new
// change may not take over another change's description.
TEST_F(RmtChangeRecordsTest, SubmittedChangesAndOtherDescriptionsAreKept) {
    DmrChange done = Pending(3);
    done.CHstatus = 1;
    done.CHdesc.Set("shipped");
    DmrRevCx x;
    x.RXchange = 3;
    x.RXdfile.Set("//depot/a.txt");
    Stored(done, "shipped\n");
    PutRow(TBL_REVCX, &x);

    RunResult r = DelChange(done);
    EXPECT_EQ(Outcome(r), "(none)");
    EXPECT_TRUE(r.HasMessage("Change 3 has 1 files associated with it and can't be deleted.")) << r.Describe();
    EXPECT_EQ(Desc(3), "shipped\n");
    EXPECT_EQ(Rows<DmrChange>(TBL_CHANGE).size(), 1u);

    r = AddChange(Pending(3), "rewritten\n", {}, true);
    EXPECT_EQ(Outcome(r), "(none)");
    EXPECT_TRUE(r.HasMessage("is not one this server keeps")) << r.Describe();
    DmrChange other = Pending(8);
    other.CHkey = 3;
    r = AddChange(other, "taken over\n", {});
    EXPECT_TRUE(r.HasMessage("is not one this server keeps")) << r.Describe();
    EXPECT_EQ(Desc(3), "shipped\n");
    EXPECT_EQ(Rows<DmrChange>(TBL_CHANGE).size(), 1u);
}

// A pending change belongs to the edge its workspace is bound to: another
// edge may neither delete it (its shelf with it), rewrite it, take it over
// for a workspace of its own, nor make a change for that workspace. A
// workspace bound to no server is this server's own: no edge's.
TEST_F(RmtChangeRecordsTest, ChangesAreBoundToTheirWorkspacesEdge) {
    for (const DmrDomain &ws : {Client("ws1", "edge1"), Client("ws2", "edge2"), Client("open", "")})
        PutRow(TBL_DOMAIN, &ws);
    DmrChange theirs = Pending(6);
    theirs.CHclient.Set("ws2");
    Stored(theirs, "theirs\n");
    const char *refused = "Client 'ws2' is restricted to use on server 'edge2', not on server 'edge1'.";
    const char *unbound = "Client 'open' is restricted to use on server 'commit', not on server 'edge1'.";
    auto with = [&](int n, const char *client) {
        DmrChange ch = Pending(n);
        ch.CHclient.Set(client);
        return ch;
    };
    struct Step {
        const char *what, *from, *func;
        DmrChange row;
        bool replace;
        const char *outcome, *message;
    };
    const Step steps[] = {
        {"deleted by another edge", "edge1", "del", with(6, "ws2"), false, "(none)", refused},
        {"deleted through a row naming its own workspace", "edge1", "del", with(6, "ws1"), false, "(none)", refused},
        {"rewritten by another edge", "edge1", "add", with(6, "ws2"), true, "(none)", refused},
        {"taken over for the caller's workspace", "edge1", "add", with(6, "ws1"), true, "(none)", refused},
        {"a new change for another edge's workspace", "edge1", "add", with(7, "ws2"), false, "(none)", refused},
        {"a new change for an unbound workspace", "edge1", "add", with(8, "open"), false, "(none)", unbound},
        {"a new change for its own workspace", "edge1", "add", with(9, "ws1"), false, "added", nullptr},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        RunResult r = std::string(s.func) == "add" ? AddChange(s.row, "rewritten\n", {}, s.replace, s.from)
                                                   : DelChange(s.row, s.from);
        EXPECT_EQ(Outcome(r), s.outcome) << r.Describe();
        if (s.message) EXPECT_TRUE(r.HasMessage(s.message)) << r.Describe();
        else EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
    }
    std::vector<std::pair<int, std::string>> left;
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) left.emplace_back(ch.CHchange, ch.CHclient.Text());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::pair<int, std::string>>{{6, "ws2"}, {9, "ws1"}}));
    EXPECT_EQ(Desc(6), "theirs\n");
    EXPECT_EQ(Desc(7), "-");
    // Its own edge rewrites it and deletes it.
    EXPECT_EQ(Outcome(AddChange(with(6, "ws2"), "rewritten\n", {}, true, "edge2")), "added");
    EXPECT_EQ(Desc(6), "rewritten\n");
    EXPECT_EQ(Outcome(DelChange(with(6, "ws2"), "edge2")), "removed");
    EXPECT_EQ(Desc(6), "-");
}

// The pending changes of a workspace bound to no server (this server's
// own users') stay this server's: an edge neither deletes, rewrites nor
// takes one over for its workspace. A workspace the edge makes here is
// bound to it, and so are its changes.
TEST_F(RmtChangeRecordsTest, ChangesOfUnboundWorkspacesAreNotAnEdges) {
    const DmrDomain open = Client("open", "");
    PutRow(TBL_DOMAIN, &open);
    DmrChange mine = Pending(4);
    mine.CHclient.Set("open");
    Stored(mine, "the commit server's\n");
    ASSERT_EQ(Outcome(AddDomain("edge1", Client("fresh", "edge1"))), "added");
    auto with = [&](int n, const char *client) {
        DmrChange ch = Pending(n);
        ch.CHclient.Set(client);
        return ch;
    };
    const char *refused = "Client 'open' is restricted to use on server 'commit', not on server 'edge1'.";
    struct Step {
        const char *what, *func;
        DmrChange row;
        bool replace;
        const char *outcome, *message;
    };
    const Step steps[] = {
        {"deleted", "del", with(4, "open"), false, "(none)", refused},
        {"deleted through a row naming the edge's workspace", "del", with(4, "fresh"), false, "(none)", refused},
        {"rewritten", "add", with(4, "open"), true, "(none)", refused},
        {"taken over for the edge's workspace", "add", with(4, "fresh"), true, "(none)", refused},
        {"the edge's new workspace", "add", with(10, "fresh"), false, "added", nullptr},
        {"the edge's new workspace, rewritten", "add", with(10, "fresh"), true, "added", nullptr},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        RunResult r = std::string(s.func) == "add" ? AddChange(s.row, "rewritten\n", {}, s.replace) : DelChange(s.row);
        EXPECT_EQ(Outcome(r), s.outcome) << r.Describe();
        if (s.message) EXPECT_TRUE(r.HasMessage(s.message)) << r.Describe();
        else EXPECT_LT(r.WorstSeverity(), 3) << r.Describe();
        EXPECT_EQ(Desc(4), "the commit server's\n");
    }
    EXPECT_EQ(Desc(10), "rewritten\n");
    EXPECT_EQ(Outcome(DelChange(with(10, "fresh"))), "removed");
    EXPECT_EQ(Rows<DmrChange>(TBL_CHANGE).size(), 1u);
}

// Change numbers are this server's to hand out: a new change above its
// counter is none it gave, and the number it would give next stays free.
TEST_F(RmtChangeRecordsTest, ANewChangeAboveTheCounterIsRefused) {
    const DmrDomain ws = Client("ws", "edge1");
    PutRow(TBL_DOMAIN, &ws);
    struct Case {
        int change;
        const char *outcome;
    };
    for (const Case &k : {Case{21, "(none)"}, Case{2147483647, "(none)"}, Case{20, "added"}, Case{1, "added"}}) {
        SCOPED_TRACE(k.change);
        RunResult r = AddChange(Pending(k.change), "new\n", {"job1"});
        EXPECT_EQ(Outcome(r), k.outcome) << r.Describe();
        if (std::string(k.outcome) == "(none)") {
            EXPECT_TRUE(r.HasMessage("The change record sent for change '" + std::to_string(k.change) +
                                     "' is not one this server keeps."))
                << r.Describe();
            EXPECT_EQ(Desc(k.change), "-");
            EXPECT_TRUE(JobsFixedBy(k.change).empty());
        }
    }
    // Handed out since: the number is the edge's now.
    SetChangeCounter(21);
    EXPECT_EQ(Outcome(AddChange(Pending(21), "new\n", {})), "added");
    EXPECT_EQ(Desc(21), "new\n");
}

TEST_F(RmtRecordsTest, MissingRecordFailsTheCall) {
    for (const char *func : {"rmt-DomainAdd", "rmt-DomainDel", "rmt-ChangeAdd", "rmt-ChangeDel"}) {
        SCOPED_TRACE(func);
        RunResult r = Call("edge1", func, {});
        EXPECT_TRUE(r.HasMessage("Required parameter")) << r.Describe();
        EXPECT_EQ(Outcome(r), "(none)");
    }
}

// At security 4 an edge that names no service user ("remote") is refused
// by every record and lock call before anything is read or written.
struct RmtRecordsSecureTest : RmtRecordsTest {
    void Configure() override {
        RmtRecordsTest::Configure();
        Config("any", "security", "4");
    }
};

TEST_F(RmtRecordsSecureTest, RemoteCallerWithoutServiceUserIsRefused) {
    const DmrDomain ws9 = Client("ws9", "edge1", "bob");
    const std::string domain = Packed(*GetSchemas().domain, &ws9);
    DmrChange change;
    change.CHchange = 1;
    change.CHclient.Set("ws9");
    change.CHuser.Set("bob");
    const std::string changeRec = Packed(*GetSchemas().change, &change);
    struct Case {
        const char *func;
        WireVars vars;
    } cases[] = {
        {"rmt-DomainAdd", {{"user", "remote"}, {"domainRec", domain}}},
        {"rmt-DomainDel", {{"user", "remote"}, {"domainRec", domain}}},
        {"rmt-ChangeDel", {{"user", "remote"}, {"changeRec", changeRec}}},
        {"rmt-GlobalLock",
         {{"user", "remote"}, {"clientName", "ws9"}, {"userName", "bob"}, {"depotFile0", "//depot/a"}}},
        {"rmt-ExclLock", {{"user", "remote"}, {"clientName", "ws9"}, {"userName", "bob"}, {"depotFile0", "//depot/a"}}},
    };
    for (const Case &k : cases) {
        RunResult r = Call("edge1", k.func, k.vars);
        EXPECT_TRUE(r.HasMessage("requires service user authentication")) << k.func << ": " << r.Describe();
        EXPECT_EQ(Outcome(r), "(none)") << k.func;
    }
    EXPECT_EQ(BoundTo("ws9"), "-");
    EXPECT_TRUE(Rows<DmrExcl>(TBL_EXCL).empty());
    EXPECT_TRUE(Rows<DmrLocks>(TBL_LOCKS).empty());
}

}   // namespace

namespace {

// Global locks as a commit server records them: the test client is edge
// "edge1", whose workspace "ws" is registered here.
struct RmtGlobalLockTest : RmtRecordsTest {
    void Configure() override {
        RmtRecordsTest::Configure();
        DmrDomain ws = Client("ws", "edge1");
        PutRow(TBL_DOMAIN, &ws);
        DmrDomain other = Client("other", "edge2", "u");
        PutRow(TBL_DOMAIN, &other);
        // "//depot/b.txt" is locked by another workspace at change 7.
        LockedHere("other", "b.txt", 7);
        // The pending changes the edge registered here, and one of "ws"
        // submitted.
        for (int n : {3, 4, 5, 12}) Change(n, "ws", 0);
        Change(7, "other", 0);
        Change(9, "ws", 1);
    }
    void Change(int n, const char *client, int status) {
        DmrChange ch;
        ch.CHchange = ch.CHkey = n;
        ch.CHclient.Set(client);
        ch.CHuser.Set("tester");
        ch.CHdate = 1700000000;
        ch.CHstatus = (uint8_t)status;
        PutRow(TBL_CHANGE, &ch);
    }
    // A global lock held here: the locked opened-file row and its lock row.
    void LockedHere(const char *client, const char *file, int change) {
        DmrWorking w = Row(client, "u", file, change);
        w.WOislocked = 1;
        PutRow(TBL_WORKING, &w);
        DmrLocks l;
        DmrLocks::SetFromWorking(l, w);
        PutRow(TBL_LOCKS, &l);
    }
    static DmrWorking Row(const char *client, const char *user, const char *file, int change) {
        return kit::WorkingRow((std::string("//") + client + "/" + file).c_str(),
                               (std::string("//depot/") + file).c_str(), client, user, 1, ActEdit, change);
    }
    // A request for files of "ws", as an edge sends it.
    RunResult Global(const char *func, const std::vector<const char *> &files, const char *change, WireVars more = {},
                     const char *client = "ws") {
        WireVars vars = {{"clientName", client}, {"userName", "tester"}, {"forceWait", ""}};
        for (size_t i = 0; i < files.size(); i++) {
            const std::string n = std::to_string(i);
            vars.emplace_back("depotFile" + n, std::string("//depot/") + files[i]);
            vars.emplace_back("clientFile" + n, std::string("//") + client + "/" + files[i]);
            vars.emplace_back("rev" + n, "1");
            vars.emplace_back("haveRev" + n, "1");
            vars.emplace_back("action" + n, "edit");
            vars.emplace_back("change" + n, change);
            vars.emplace_back("type" + n, "text");
        }
        for (auto &v : more) vars.push_back(v);
        return Call("edge1", func, vars);
    }
    // "client:file@change" of every locked lock row, in key order.
    std::vector<std::string> Locked() {
        std::vector<std::string> out;
        for (const DmrLocks &l : Rows<DmrLocks>(TBL_LOCKS))
            if (l.LOislocked)
                out.push_back(std::string(l.LOclient.Text()) + ":" + (l.LOdfile.Text() + 8) + "@" +
                              std::to_string(l.LOchange));
        return out;
    }
};

TEST_F(RmtGlobalLockTest, OneFileHeldElsewhereLocksNoneUnlessErrorsAreIgnored) {
    const std::vector<const char *> files = {"a.txt", "b.txt", "c.txt"};
    RunResult r = Global("rmt-GlobalLock", files, "default");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/b.txt - already locked on Commit Server by u@other at change 7")) << r.Describe();
    EXPECT_EQ(Locked(), (std::vector<std::string>{"other:b.txt@7"}));

    r = Global("rmt-GlobalLock", files, "default", {{"ignoreErrors", ""}});
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
    EXPECT_EQ(Locked(), (std::vector<std::string>{"ws:a.txt@0", "other:b.txt@7", "ws:c.txt@0"}));

    // Held by the same workspace at the same change: nothing to do; at
    // another change the row is written again.
    r = Global("rmt-GlobalLock", {"a.txt"}, "default");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
    r = Global("rmt-GlobalLock", {"a.txt"}, "12");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Locked(), (std::vector<std::string>{"ws:a.txt@12", "other:b.txt@7", "ws:c.txt@0"}));
}

TEST_F(RmtGlobalLockTest, UnlockDropsOnlyTheWorkspacesOwnLocks) {
    ASSERT_TRUE(Global("rmt-GlobalLock", {"a.txt"}, "default").Released());
    // Not locked at all, and locked by another workspace: nothing changes,
    // and neither is a failure.
    for (const char *file : {"d.txt", "b.txt"}) {
        SCOPED_TRACE(file);
        RunResult r = Global("rmt-GlobalUnlock", {file}, "0");
        EXPECT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Locked(), (std::vector<std::string>{"ws:a.txt@0", "other:b.txt@7"}));
    }
    RunResult r = Global("rmt-GlobalUnlock", {"a.txt"}, "0");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
    EXPECT_EQ(Locked(), (std::vector<std::string>{"other:b.txt@7"}));
    for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) EXPECT_STRNE(w.WOclient.Text(), "ws");
}

// The workspace must be the caller's, and every file a file of it.
TEST_F(RmtGlobalLockTest, OnlyTheCallersWorkspacesAndTheirFiles) {
    struct Case {
        const char *what, *client, *file, *message;
    };
    const Case cases[] = {
        {"another edge's workspace", "other", "a.txt",
         "Client 'other' is restricted to use on server 'edge2', not on server 'edge1'."},
        {"an unknown workspace", "nosuch", "a.txt", "Client 'nosuch' is not registered on this server."},
        {"a wildcard", "ws", "...", "is not a file of the workspace named"},
        {"a relative path", "ws", "x/../../b.txt", "is not a file of the workspace named"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        RunResult r = Global("rmt-GlobalLock", {k.file}, "default", {}, k.client);
        EXPECT_TRUE(r.HasMessage(k.message)) << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
        EXPECT_EQ(Locked(), (std::vector<std::string>{"other:b.txt@7"}));
    }
    // A client file outside the workspace named.
    RunResult r = Call("edge1", "rmt-GlobalLock",
                       {{"clientName", "ws"},
                        {"userName", "tester"},
                        {"depotFile0", "//depot/a.txt"},
                        {"clientFile0", "//other/a.txt"}});
    EXPECT_TRUE(r.HasMessage("'//other/a.txt' is not a file of the workspace named.")) << r.Describe();
    EXPECT_EQ(Locked(), (std::vector<std::string>{"other:b.txt@7"}));
}

// A lock's numbered change is a pending change of the workspace it is for:
// not another workspace's, not a submitted one, not one this server does
// not have. Such a request locks none of its files, errors ignored or not,
// while a release of a file of a submitted change still drops its lock.
TEST_F(RmtGlobalLockTest, ALocksChangeIsAPendingChangeOfItsWorkspace) {
    struct Case {
        const char *what, *change;
    };
    const Case cases[] = {
        {"another workspace's change", "7"},
        {"a submitted change", "9"},
        {"a change not here", "99"},
    };
    for (const Case &k : cases)
        for (const bool ignore : {false, true}) {
            SCOPED_TRACE(std::string(k.what) + (ignore ? ", errors ignored" : ""));
            WireVars more;
            if (ignore) more.emplace_back("ignoreErrors", "");
            // The bad change on the second file: the first is not locked
            // either.
            WireVars vars = {{"clientName", "ws"},          {"userName", "tester"}, {"depotFile0", "//depot/a.txt"},
                             {"clientFile0", "//ws/a.txt"}, {"change0", "12"},      {"depotFile1", "//depot/c.txt"},
                             {"clientFile1", "//ws/c.txt"}, {"change1", k.change}};
            for (auto &v : more) vars.push_back(v);
            RunResult r = Call("edge1", "rmt-GlobalLock", vars);
            EXPECT_TRUE(r.HasMessage(std::string("Change ") + k.change + " is not a pending change of client 'ws'."))
                << r.Describe();
            EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
            EXPECT_EQ(Locked(), (std::vector<std::string>{"other:b.txt@7"}));
        }
    RunResult r = Global("rmt-GlobalLock", {"a.txt", "c.txt"}, "12");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Locked(), (std::vector<std::string>{"ws:a.txt@12", "other:b.txt@7", "ws:c.txt@12"}));
    r = Global("rmt-GlobalUnlock", {"a.txt"}, "9");
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Locked(), (std::vector<std::string>{"other:b.txt@7", "ws:c.txt@12"}));
}

// The fields of a file may come in any order after its "depotFile"; a
// field given twice keeps the later value.
TEST_F(RmtGlobalLockTest, FieldsFollowTheirDepotFileInAnyOrder) {
    RunResult r = Call("edge1", "rmt-GlobalLock",
                       {{"clientName", "ws"},
                        {"userName", "tester"},
                        {"depotFile0", "//depot/a.txt"},
                        {"change0", "3"},
                        {"clientFile0", "//ws/a.txt"},
                        {"change0", "4"},
                        {"depotFile1", "//depot/c.txt"},
                        {"clientFile1", "//ws/c.txt"},
                        {"change1", "5"}});
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Locked(), (std::vector<std::string>{"ws:a.txt@4", "other:b.txt@7", "ws:c.txt@5"}));
}

}   // namespace

namespace {

// Exclusive opens as a commit server records them for edge "edge1".
struct RmtExclusiveTest : RmtGlobalLockTest {
    RunResult Excl(const char *func, const std::vector<const char *> &files, bool enforce, const char *client = "ws") {
        WireVars vars = {{"clientName", client}, {"userName", "tester"}, {"forceWait", ""}};
        if (enforce) vars.emplace_back("do", "dvcs");
        for (size_t i = 0; i < files.size(); i++)
            vars.emplace_back("depotFile" + std::to_string(i), std::string("//depot/") + files[i]);
        return Call("edge1", func, vars);
    }
    std::vector<std::string> Held() {
        std::vector<std::string> out;
        for (const DmrExcl &x : Rows<DmrExcl>(TBL_EXCL))
            out.push_back(std::string(x.EXclient.Text()) + ":" + (x.EXdfile.Text() + 8));
        return out;
    }
    void Hold(const char *client, const char *file) {
        DmrExcl x;
        x.EXdfile.Set((std::string("//depot/") + file).c_str());
        x.EXclient.Set(client);
        x.EXuser.Set("u");
        PutRow(TBL_EXCL, &x);
    }
};

// Without "do" a file held elsewhere is left to its holder and the rest
// are taken; with it the held file fails the call.
TEST_F(RmtExclusiveTest, HeldFilesAreLeftOrRefused) {
    Hold("other", "b.txt");
    RunResult r = Excl("rmt-ExclLock", {"a.txt", "b.txt", "c.txt"}, false);
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
    EXPECT_EQ(Held(), (std::vector<std::string>{"ws:a.txt", "other:b.txt", "ws:c.txt"}));
    r = Excl("rmt-ExclUnLock", {"a.txt", "b.txt"}, false);
    EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
    EXPECT_EQ(Held(), (std::vector<std::string>{"other:b.txt", "ws:c.txt"}));
}

TEST_F(RmtExclusiveTest, EnforcedOnlyWhereRemoteLockingIsAllowed) {
    Hold("other", "b.txt");
    // "server.allowremotelocking" is 0: refused before any table is read.
    RunResult r = Excl("rmt-ExclLock", {"a.txt"}, true);
    EXPECT_TRUE(r.HasMessage("Server does not provide this service.")) << r.Describe();
    EXPECT_EQ(Held(), (std::vector<std::string>{"other:b.txt"}));

    Config("any", "server.allowremotelocking", "1");
    r = Excl("rmt-ExclUnLock", {"b.txt"}, true);
    EXPECT_TRUE(r.HasMessage("//depot/b.txt - can't open exclusive file already opened")) << r.Describe();
    EXPECT_EQ(Held(), (std::vector<std::string>{"other:b.txt"}));
    r = Excl("rmt-ExclLock", {"a.txt", "b.txt", "c.txt"}, true);
    EXPECT_TRUE(r.HasMessage("//depot/b.txt - can't open exclusive file already opened")) << r.Describe();
    // What came before the held file stays taken.
    EXPECT_EQ(Held(), (std::vector<std::string>{"ws:a.txt", "other:b.txt"}));
    r = Excl("rmt-ExclLock", {"a.txt"}, false, "other");
    EXPECT_TRUE(r.HasMessage("Client 'other' is restricted to use on server 'edge2', not on server 'edge1'."))
        << r.Describe();
    // "do" names a personal server's workspace, which is not registered
    // here; a registered one stays its own server's.
    for (const char *func : {"rmt-ExclUnLock", "rmt-ExclLock"}) {
        SCOPED_TRACE(func);
        WireVars vars = {{"clientName", "other"},
                         {"userName", "u"},
                         {"do", "dvcs"},
                         {"depotFile0", "//depot/b.txt"},
                         {"depotFile1", "//depot/d.txt"}};
        r = Call("edge1", func, vars);
        EXPECT_TRUE(r.HasMessage("Client 'other' is restricted to use on server 'edge2', not on server 'edge1'."))
            << r.Describe();
        EXPECT_EQ(Held(), (std::vector<std::string>{"ws:a.txt", "other:b.txt"}));
    }
    r = Excl("rmt-ExclLock", {"d.txt"}, true, "personal");
    EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
    EXPECT_EQ(Held(), (std::vector<std::string>{"ws:a.txt", "other:b.txt", "personal:d.txt"}));
}

// A workspace bound to no server is one of this server's own users: an
// edge neither takes locks in its name nor drops the ones it holds.
TEST_F(RmtExclusiveTest, AWorkspaceBoundToNoServerIsNoEdges) {
    const DmrDomain mine = Client("mine", "");
    PutRow(TBL_DOMAIN, &mine);
    LockedHere("mine", "d.txt", 3);
    Hold("mine", "e.txt");
    auto opened = [&] {
        std::vector<std::string> out;
        for (const DmrWorking &o : Rows<DmrWorking>(TBL_WORKING))
            out.push_back(std::string(o.WOclient.Text()) + ":" + o.WOdfile.Text());
        return out;
    };
    const std::vector<std::string> locked = Locked(), held = Held(), open = opened();
    auto files = [](const char *file) {
        return WireVars{{"clientName", "mine"},
                        {"userName", "u"},
                        {"depotFile0", std::string("//depot/") + file},
                        {"clientFile0", std::string("//mine/") + file},
                        {"change0", "3"}};
    };
    const struct {
        const char *func, *file;
    } calls[] = {
        {"rmt-GlobalUnlock", "d.txt"},
        {"rmt-GlobalLock", "f.txt"},
        {"rmt-ExclUnLock", "e.txt"},
        {"rmt-ExclLock", "f.txt"},
    };
    for (const auto &k : calls) {
        SCOPED_TRACE(k.func);
        RunResult r = Call("edge1", k.func, files(k.file));
        EXPECT_TRUE(r.HasMessage("Client 'mine' is restricted to use on server 'commit', not on server 'edge1'."))
            << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 3) << r.Describe();
        EXPECT_EQ(Locked(), locked);
        EXPECT_EQ(Held(), held);
        EXPECT_EQ(opened(), open);
    }
}

}   // namespace

namespace {

// Whose call may name a domain bound to another server: a read-only or a
// forwarding replica of this server passes its own caller's request on;
// an edge may not, a standard server writes no names here at all, and an
// unknown id is no server this one knows.
TEST_F(RmtRecordsTest, OnlyReplicasPassOnAnotherServersDomain) {
    for (auto [id, services] :
         {std::pair{"ro", "replica"}, {"fwd", "forwarding-replica"}, {"std", "standard"}, {"edge2", "edge-server"}})
        PutServiceUser(root.Dir(), "", id, services);
    for (auto [from, outcome] :
         {std::pair{"std", "(none)"}, {"edge2", "(none)"}, {"nosuch", "(none)"}, {"ro", "added"}, {"fwd", "added"}}) {
        RunResult r = AddDomain(from, Client("ws", "edge1"));
        EXPECT_EQ(Outcome(r), outcome) << from << r.Describe();
        if (std::string(outcome) != "(none)") continue;
        const std::string refusal = std::string(from) == "nosuch" ? std::string("requires service user authentication")
                                    : std::string(from) == "std"
                                        ? std::string("Server 'std' is not one whose names, changes and counters")
                                        : std::string(
                                              "Client 'ws' is restricted to use on server 'edge1', not on "
                                              "server '") +
                                              from + "'.";
        EXPECT_TRUE(r.HasMessage(refusal)) << r.Describe();
    }
    EXPECT_EQ(BoundTo("ws"), "edge1");
    EXPECT_EQ(Outcome(DelDomain("ro", Client("ws", "edge1"))), "removed");
}

}   // namespace
