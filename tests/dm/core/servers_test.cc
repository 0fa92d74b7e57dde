// Servers and their address lookups, server views, remote views with
// their archive limits, stash rows, remotes, repositories and submodules,
// and the logger.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dm/dmremotes.h"
#include "dm/dmservers.h"
#include "kit/tablerows.h"
#include "map/viewmap.h"
#include "schema/schemas.h"
#include "tests/dm/dm16_helper.h"
#include "tests/dm/ident_helper.h"

namespace {

// Fills only the fields the lookups need. Services default to 0, so a row made without that
// argument is not picked as the commit server.
DmrServer Server(const char *id, const char *external, const char *user, int64_t services = 0) {
    DmrServer s;
    s.SVid = id;
    s.SVexternalAddress = external;
    s.SVuser = user;
    s.SVservices = services;
    return s;
}

// Leaves SFid and SFseq as constructed. PutServerView gets the server and the view type as
// arguments, so a test sets these two fields itself only when it needs them.
DmrSvrView Line(const char *path, int exclude = 0) {
    DmrSvrView v;
    v.SFvfile = path;
    v.SFmapflag = exclude;
    return v;
}

// One row type serves two lists: depot map lines carry both paths, while archive limits leave the
// remote side empty and carry a retain count.
DmrRmtView MapLine(const char *local, const char *remote, int retain = 0) {
    DmrRmtView v;
    v.VRlfile = local;
    v.VRrfile = remote;
    v.VRretain = retain;
    return v;
}

// Gives the second field of each row's text, with a space after each. This relies on the first
// field, the remote's name, having no space in it.
std::string Seqs(Dm &dm, int table) {
    std::string s;
    for (const std::string &row : DmTableRows(dm, table)) {
        // For a row text that starts "origin 0 ", b is 6 and the next space is at 8, so 8 - 6 - 1
        // = 1 character is taken. Without a second space the count runs past the end and substr
        // stops at the end of the row.
        size_t b = row.find(' ');
        s += row.substr(b + 1, row.find(' ', b + 1) - b - 1) + " ";
    }
    return s;
}

}   // namespace

TEST(Servers, GetPutDelete) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrServer s = Server("edge1", "edge:1666", "svc");
    // The result tells whether a row was written: 1 for a new row, 0 when the stored row already
    // has the same content, and 1 again once SVdesc differs.
    EXPECT_EQ(dm.PutServer(s, &e), 1);
    EXPECT_EQ(dm.PutServer(s, &e), 0);
    s.SVdesc = "changed";
    EXPECT_EQ(dm.PutServer(s, &e), 1);
    DmrServer got;
    EXPECT_EQ(dm.GetServer(StrRef("edge1"), got, 0, &e), 1);
    EXPECT_STREQ(got.SVdesc.Text(), "changed");
    // A missing server gives 0 either way. The third argument decides whether it is also an error:
    // 0 stays silent, 1 sets e, which must then be cleared because the later calls share it.
    EXPECT_EQ(dm.GetServer(StrRef("nope"), got, 0, &e), 0);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(dm.GetServer(StrRef("nope"), got, 1, &e), 0);
    EXPECT_EQ(ErrorText(e), "Server 'nope' doesn't exist.");
    e.Clear();

    // edge1 is stored with services 0, so it is no commit server and the search finds nothing
    // until the next row is added.
    EXPECT_EQ(dm.FindCommitServer(got, &e), 0);
    dm.PutServer(Server("commit", "c:1666", "svc", 0x2000 | 0x1), &e);
    EXPECT_EQ(dm.FindCommitServer(got, &e), 1);
    EXPECT_STREQ(got.SVid.Text(), "commit");
    dm.DelServer(s, &e);
    EXPECT_EQ(dm.GetServer(StrRef("edge1"), got, 0, &e), 0);
}

TEST(Servers, FindServerByAddress) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    // s1's external address is the address itself; s2 allows it as an
    // authorised address; s3's allowed address names a server that is gone.
    dm.PutServer(Server("s1", "10.1.1.1:1666", "svc1"), &e);
    dm.PutServer(Server("s2", "s2host:2000", "svc2"), &e);
    DbArray lines(*GetSchemas().svrView);
    Fill(lines, std::vector<DmrSvrView>{Line("10.1.1.1:1666")});
    dm.PutServerView(StrRef("s2"), SV_AUTH_ADDRESS, lines, &e);
    // No server row is ever put for s0, so this line matches the address but leads to no server.
    // The lookup has to pass over it without an error.
    DbArray gone(*GetSchemas().svrView);
    Fill(gone, std::vector<DmrSvrView>{Line("10.1.1.1:1666")});
    dm.PutServerView(StrRef("s0"), SV_AUTH_ADDRESS, gone, &e);
    // A depot line with the same text is no allowed address.
    DbArray depot(*GetSchemas().svrView);
    Fill(depot, std::vector<DmrSvrView>{Line("10.1.1.1:1666")});
    dm.PutServerView(StrRef("s3"), SV_DEPOT, depot, &e);
    // s3 does exist, so only the type of its view line keeps it out of the answers.
    dm.PutServer(Server("s3", "s3host:1", "svc3"), &e);
    ASSERT_FALSE(e.Test());

    // Result 1 means address and user fit, 0 that no server has the address, and -1 that the
    // address was found but not with this user. In the -1 case the row still holds the last
    // candidate: s2 is tried through its allowed address, then s1 through its external one, so s1
    // is left.
    struct Case {
        const char *address, *user;
        int result;
        const char *server;
    } cases[] = {
        {"10.1.1.1:1666", nullptr, 1, "s2"},   // allowed addresses first
        {"10.1.1.1:1666", "svc2", 1, "s2"},  {"10.1.1.1:1666", "svc1", 1, "s1"},
        {"10.1.1.1:1666", "svc9", -1, "s1"},   // the last one matched
        {"10.9.9.9:1666", nullptr, 0, ""},
    };
    for (const Case &t : cases) {
        DmrServer row;
        // A null user accepts whatever server matches first, which is not the same as a user with
        // an empty name. The StrRef is therefore built in both cases, but its address is passed
        // only when the case has a user.
        StrRef user(t.user ? t.user : "");
        EXPECT_EQ(dm.FindServerByAddress(StrRef(t.address), t.user ? &user : nullptr, row, &e), t.result)
            << t.address << " " << (t.user ? t.user : "-");
        if (t.result) { EXPECT_STREQ(row.SVid.Text(), t.server) << t.address << " " << (t.user ? t.user : "-"); }
        EXPECT_FALSE(e.Test());
    }
}

TEST(Servers, MatchPort) {
    DmaServerPortSelector sel(StrRef("127.0.0.1:1666"));
    struct Case {
        const char *stored;
        int match;
    } cases[] = {
        {"127.0.0.1:1666", 1},
        {"localhost:1666", 1},   // a name that resolves to the address
        {"tcp:localhost:1666", 1},
        {"localhost:1777", 0},   // another port
        {"127.0.0.2:1666", 0},   // literals match only as whole texts
        // clang-format off
        {"tcp:127.0.0.1:1666", 0},
        {"rsh:q9d -i", 0},
        {"no-such-host.invalid:1666", 0},
        {"1666", 0},
        {"", 0},
        // clang-format on
    };
    for (const Case &t : cases) EXPECT_EQ(sel.MatchPort(StrRef(t.stored)), t.match) << t.stored;
    // A selector made from an rsh text has no host and port to compare, so even a resolvable name
    // does not match it.
    EXPECT_EQ(DmaServerPortSelector(StrRef("rsh:x")).MatchPort(StrRef("localhost:1666")), 0);

    // An IPv4 literal needs exactly four parts, so three or five fail. An IPv6 literal may stand
    // in brackets and carry a zone, but "fe80::1%" fails because its zone is empty, and a colon
    // alone, as in "a:b", is not enough.
    struct Literal {
        const char *host;
        bool literal;
    } literals[] = {
        {"10.1.2.3", true},        {"10.1.2", false},    {"::1", true},  {"[fe80::1%eth0]", true}, {"fe80::1%", false},
        {"::ffff:10.1.2.3", true}, {"localhost", false}, {"a:b", false}, {"dead:beef::", true},    {"1.2.3.4.5", false},
    };
    for (const Literal &l : literals) EXPECT_EQ(DmIsAddressLiteral(StrRef(l.host)), l.literal) << l.host;
}

TEST(Servers, ServerViews) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    DbArray five(*GetSchemas().svrView);
    Fill(five, std::vector<DmrSvrView>{Line("//a/..."), Line("//b/..."), Line("//c/...", 1), Line("//d/..."),
                                       Line("//e/...")});
    dm.PutServerView(StrRef("r1"), SV_CLIENT, five, &e);
    DbArray other(*GetSchemas().svrView);
    Fill(other, std::vector<DmrSvrView>{Line("//x/...")});
    dm.PutServerView(StrRef("r1"), SV_DEPOT, other, &e);
    // Called for its side effect: it takes out the changes recorded so far, so the next call
    // returns only what the shorter view causes.
    f.Changes();

    DbArray two(*GetSchemas().svrView);
    Fill(two, std::vector<DmrSvrView>{Line("//a/..."), Line("//z/...")});
    dm.PutServerView(StrRef("r1"), SV_CLIENT, two, &e);
    std::vector<std::string> changes = f.Changes();
    // The new view has two lines and the old one had five. Two writes for the new lines plus three
    // deletes for the old lines left over make 5 changes, with the deletes last.
    ASSERT_EQ(changes.size(), 5u);
    // rfind with position 0 can match only at the start of the text, so a result of 0 means
    // "starts with".
    for (int i = 2; i < 5; i++) EXPECT_EQ(changes[(size_t)i].rfind("dv svrview", 0), 0u) << changes[(size_t)i];

    DbArray listed(*GetSchemas().svrView);
    dm.ListServerView(StrRef("r1"), SV_CLIENT, listed, &e);
    ASSERT_EQ(listed.Count(), 2);
    EXPECT_STREQ(At<DmrSvrView>(listed, 1).SFvfile.Text(), "//z/...");

    // Sequence numbers take no part; order and content do.
    DbArray same(*GetSchemas().svrView);
    Fill(same, std::vector<DmrSvrView>{Line("//a/..."), Line("//z/...")});
    At<DmrSvrView>(same, 0).SFseq = 7;
    // The helper leaves the id empty, so it is filled in here. The rows then differ from the
    // stored ones in their numbers alone.
    At<DmrSvrView>(same, 0).SFid = "r1";
    At<DmrSvrView>(same, 1).SFid = "r1";
    EXPECT_EQ(dm.ServerViewChanged(StrRef("r1"), SV_CLIENT, same, &e), 0);
    // Swapping only the paths keeps the same set of lines in another order, which counts as a
    // change because view lines are ordered.
    std::swap(At<DmrSvrView>(same, 0).SFvfile, At<DmrSvrView>(same, 1).SFvfile);
    EXPECT_EQ(dm.ServerViewChanged(StrRef("r1"), SV_CLIENT, same, &e), 1);
    same.RemoveLast();
    EXPECT_EQ(dm.ServerViewChanged(StrRef("r1"), SV_CLIENT, same, &e), 1);

    // The type is part of what is deleted: the client lines go and the one depot line of the same
    // server stays.
    dm.DelServerView(StrRef("r1"), SV_CLIENT, &e);
    DbArray left(*GetSchemas().svrView);
    dm.ListServerView(StrRef("r1"), SV_CLIENT, left, &e);
    EXPECT_EQ(left.Count(), 0);
    dm.ListServerView(StrRef("r1"), SV_DEPOT, left, &e);
    EXPECT_EQ(left.Count(), 1);
    EXPECT_FALSE(e.Test());
}

TEST(Servers, RemoteViewsAndArchiveLimits) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    DbArray map(*GetSchemas().rmtView), limits(*GetSchemas().rmtView);
    Fill(map, std::vector<DmrRmtView>{MapLine("//l/a/...", "//r/a/..."), MapLine("//l/b/...", "//r/b/..."),
                                      MapLine("//l/a/x/...", "//r/a/x/...")});
    // Turns the third line into an exclusion. It carves //l/a/x out of the first line and works
    // only because it comes after it.
    At<DmrRmtView>(map, 2).VRmapflag = 1;
    Fill(limits, std::vector<DmrRmtView>{MapLine("//l/a/...", "", 3), MapLine("//l/b/...", "", 1)});
    dm.PutRemoteView(StrRef("origin"), map, &e);
    dm.PutArchiveLimits(StrRef("origin"), limits, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // Depot map lines and archive limits share one table and are told apart by number: the map
    // counts from 0, the limits from 100000. Three map lines and two limits give 0 1 2 100000
    // 100001.
    EXPECT_EQ(Seqs(dm, TBL_RMTVIEW), "0 1 2 100000 100001 ");

    // The caller owns the returned map. A count of 3 out of five stored rows shows that the limits
    // are not taken for mapping lines.
    std::unique_ptr<ViewMap> view(dm.GetRemoteView(StrRef("origin"), &e));
    ASSERT_TRUE(view);
    EXPECT_EQ(view->Count(), 3);
    StrBuf out;
    EXPECT_TRUE(view->Translate(LHS, StrRef("//l/b/f"), out));
    EXPECT_STREQ(out.Text(), "//r/b/f");
    // The path fits //l/a/... as well, but the later exclusion wins, so there is no translation.
    EXPECT_FALSE(view->Translate(LHS, StrRef("//l/a/x/f"), out));

    DbArray got(*GetSchemas().rmtView);
    dm.ListArchiveLimits(StrRef("origin"), got, &e);
    ASSERT_EQ(got.Count(), 2);
    EXPECT_EQ(At<DmrRmtView>(got, 0).VRretain, 3);
    // Comparing the list just read with the stored one gives 0, and changing one retain count from
    // 1 to 2 is enough for 1.
    EXPECT_EQ(dm.ArchiveLimitsChanged(StrRef("origin"), got, &e), 0);
    At<DmrRmtView>(got, 1).VRretain = 2;
    EXPECT_EQ(dm.ArchiveLimitsChanged(StrRef("origin"), got, &e), 1);
    DbArray mapNow(*GetSchemas().rmtView);
    dm.ListRemoteView(StrRef("origin"), mapNow, &e);
    EXPECT_EQ(dm.RemoteViewChanged(StrRef("origin"), mapNow, &e), 0);

    // A shorter depot map leaves the archive limits alone; so does a map
    // long enough to reach their numbers, which is refused.
    DbArray one(*GetSchemas().rmtView);
    Fill(one, std::vector<DmrRmtView>{MapLine("//l/...", "//r/...")});
    dm.PutRemoteView(StrRef("origin"), one, &e);
    EXPECT_EQ(Seqs(dm, TBL_RMTVIEW), "0 100000 100001 ");
    DbArray huge(*GetSchemas().rmtView);
    // The loop includes 100000, so it makes 100001 lines, one too many. The last would get number
    // 100000, which is the number of the first archive limit.
    for (int i = 0; i <= 100000; i++) huge.New(&At<DmrRmtView>(one, 0));
    dm.PutRemoteView(StrRef("origin"), huge, &e);
    EXPECT_EQ(ErrorText(e), "Remote 'origin' may have at most 100000 depot map lines.");
    e.Clear();
    // The refusal comes before anything is written: the one-line map stored earlier is still there
    // too.
    EXPECT_EQ(Seqs(dm, TBL_RMTVIEW), "0 100000 100001 ");

    // Deleting the remote's views takes its archive limits too, and only
    // its own rows.
    DbArray theirs(*GetSchemas().rmtView);
    Fill(theirs, std::vector<DmrRmtView>{MapLine("//x/...", "//y/...")});
    dm.PutRemoteView(StrRef("other"), theirs, &e);
    dm.DelRemoteView(StrRef("origin"), &e);
    // Before the delete there are four rows: one map line and two limits of origin, and one line
    // of other. Only the last remains.
    EXPECT_EQ(DmTableRows(dm, TBL_RMTVIEW).size(), 1u);
    EXPECT_FALSE(e.Test());
}

TEST(Servers, RemoteViewWithBadStoredLine) {
    IdentFixture f;
    Dm &dm = *f.dm;
    // Each side has four "..." wildcards, one more than a map accepts. The row is put straight
    // into the table, so the bad line first shows when GetRemoteView builds the map, and the
    // result is then null with an error rather than a partial map.
    DmrRmtView bad = MapLine("//a/.../.../.../...", "//b/.../.../.../...");
    bad.VRid = "origin";
    DmPutRow(dm, TBL_RMTVIEW, &bad);
    Error e;
    EXPECT_EQ(dm.GetRemoteView(StrRef("origin"), &e), nullptr);
    EXPECT_NE(ErrorText(e).find("Only three"), std::string::npos) << ErrorText(e);
}

TEST(Servers, ClientOnServerAndStash) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrDomain bound = kit::WorkspaceRow("ws-edge", {.serverId = "edge1"}), unbound = kit::WorkspaceRow("ws-any");
    DmPutRow(dm, TBL_DOMAIN, &bound);
    DmPutRow(dm, TBL_DOMAIN, &unbound);
    // A bound workspace fits its own server only, and allowUnbound does not help it on edge2. The
    // flag decides for ws-any, which names no server. A workspace that is not in the table counts
    // as fitting, even with the flag at 0.
    struct Case {
        const char *server, *client;
        int allowUnbound, result;
    } cases[] = {
        {"edge1", "ws-edge", 0, 1}, {"edge2", "ws-edge", 1, 0}, {"edge1", "ws-any", 0, 0},
        {"edge1", "ws-any", 1, 1},  {"edge1", "missing", 0, 1},
    };
    for (const Case &t : cases)
        EXPECT_EQ(dm.ClientOnServer(StrRef(t.server), t.allowUnbound, StrRef(t.client), &e), t.result)
            << t.server << " " << t.client;

    // Client, id, type and seq identify a stash row and the change is its content: the probe
    // further down finds its row with change 0.
    auto stash = [](const char *client, const char *id, int type, int seq, int change) {
        DmrStash s;
        s.SSclient = client;
        s.SSid = id;
        s.SStype = (uint8_t)type;
        s.SSseq = seq;
        s.SSchange = change;
        return s;
    };
    // The two main rows of ws differ in type and change only, so both staying shows that type is
    // part of the key. The ws2 row must not appear in the lists of ws.
    for (const DmrStash &s : {stash("ws", "main", 0, 0, 10), stash("ws", "main", 1, 0, 11),
                              stash("ws", "dev", 0, 1, 12), stash("ws2", "main", 0, 0, 13)})
        dm.PutStash(s, &e);
    auto changes = [&](int type) {
        DbArray out(*GetSchemas().stash);
        dm.ListStashes(StrRef("ws"), type, out, &e);
        std::string r;
        for (int i = 0; i < out.Count(); i++) r += std::to_string(At<DmrStash>(out, i).SSchange) + " ";
        return r;
    };
    // Type 2 lists both types. The order is that of the table, not of the puts: dev sorts before
    // main, and for main type 0 comes before type 1.
    EXPECT_EQ(changes(2), "12 10 11 ");
    EXPECT_EQ(changes(0), "12 10 ");
    EXPECT_EQ(changes(1), "11 ");
    DmrStash probe = stash("ws", "dev", 0, 1, 0);
    EXPECT_EQ(dm.GetStash(probe, &e), 1);
    // GetStash fills the row it was given, so the 0 passed in has become the stored 12.
    EXPECT_EQ(probe.SSchange, 12);
    dm.DelStash(probe, &e);
    EXPECT_EQ(dm.GetStash(probe, &e), 0);
    EXPECT_FALSE(e.Test());
}

TEST(Remotes, SaveCompareAndLookups) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrRemote r;
    r.RMid = "origin";
    r.RMaddress = "ssl:central:1666";
    r.RMowner = "ann";
    EXPECT_EQ(dm.PutRemote(r, &e), 1);
    f.Changes();
    r.RMaccess = 12345;
    r.RMupdate = 999;
    EXPECT_EQ(dm.PutRemote(r, &e), 0);   // dates alone are not written
    EXPECT_TRUE(f.Changes().empty());
    // RMfetch is not among the fields the comparison skips, so this change alone gets the row
    // written.
    r.RMfetch = 7;
    EXPECT_EQ(dm.PutRemote(r, &e), 1);
    DmrRemote got;
    EXPECT_EQ(dm.GetRemote(StrRef("origin"), got, 1, &e), 1);
    EXPECT_EQ(got.RMfetch, 7);
    EXPECT_EQ(dm.GetRemote(StrRef("nope"), got, 0, &e), 0);
    EXPECT_FALSE(e.Test());
    // As with servers, 0 keeps a missing remote silent, while 2 reports it as an error. The result
    // is 0 in both cases.
    EXPECT_EQ(dm.GetRemote(StrRef("nope"), got, 2, &e), 0);
    EXPECT_EQ(ErrorText(e), "Remote 'nope' doesn't exist.");
    e.Clear();
    dm.DelRemote(r, &e);
    EXPECT_EQ(dm.GetRemote(StrRef("origin"), got, 0, &e), 0);
}

TEST(Repos, LookupsSelectionAndSubmodules) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrRepo got;
    EXPECT_EQ(dm.GetRepo(StrRef("//gd/x.git"), got, 1, &e), 0);
    // The message shows the name without its .git suffix, though the lookup was made with it.
    EXPECT_EQ(ErrorText(e), "Repo '//gd/x' doesn't exist.");
    e.Clear();

    ViewMap all;
    // The right side stays empty because the map is used here to select names, not to translate
    // them.
    all.Insert(StrRef("//gd/..."), StrRef(""));
    DbArray out(*GetSchemas().repo);
    EXPECT_EQ(dm.ListReposMatching(out, all, &e), 0);   // empty table

    for (const char *name : {"//gd/r1.git", "//gd/r2.git", "//gd/sub/r3.git", "//other/r4.git"}) {
        DmrRepo r;
        r.RPrepo = name;
        r.RPowner = "ann";
        EXPECT_EQ(dm.PutRepo(r, &e), 1);
        EXPECT_EQ(dm.PutRepo(r, &e), 0);
    }
    // Puts the result and the names found into one text. "1:" with no names means the table has
    // repositories but none fit, whereas the empty table above gave 0.
    auto names = [&](const char *pattern) {
        ViewMap m;
        m.Insert(StrRef(pattern), StrRef(""));
        DbArray rows(*GetSchemas().repo);
        int any = dm.ListReposMatching(rows, m, &e);
        std::string s = std::to_string(any) + ":";
        for (int i = 0; i < rows.Count(); i++) s += std::string(" ") + At<DmrRepo>(rows, i).RPrepo.Text();
        return s;
    };
    EXPECT_EQ(names("//gd/..."), "1: //gd/r1.git //gd/r2.git //gd/sub/r3.git");
    EXPECT_EQ(names("//gd/r1/..."), "1: //gd/r1.git");   // without the suffix too
    EXPECT_EQ(names("//gd/r1.git/..."), "1: //gd/r1.git");
    // The star stands for sub in //gd/sub/r3.git, but for the repository's own name in
    // //gd/r1.git, because a pattern for files below a repository also selects the repository.
    EXPECT_EQ(names("//gd/*/..."), "1: //gd/r1.git //gd/r2.git //gd/sub/r3.git");
    EXPECT_EQ(names("//none/..."), "1:");

    // The same selection over rows in memory.
    DbArray in(*GetSchemas().repo), picked(*GetSchemas().repo);
    ViewMap other;
    other.Insert(StrRef("//other/..."), StrRef(""));
    dm.ListReposMatching(in, all, &e);
    dm.MatchRepos(in, picked, other, &e);
    // None of the three //gd rows fits the //other map. The input array keeps its rows, as the
    // selection goes to the second array.
    EXPECT_EQ(picked.Count(), 0);
    EXPECT_EQ(in.Count(), 3);

    // Submodules: the map, the copy to a fork and the delete order.
    auto sub = [](const char *repo, const char *path, const char *target) {
        DmrSubmodule s;
        s.SMrepo = repo;
        s.SMpath = path;
        s.SMsubrepo = target;
        return s;
    };
    // r2 starts with a lib submodule of its own that points elsewhere, so the copy below meets an
    // existing row.
    for (const DmrSubmodule &s : {sub("//gd/r1.git", "lib", "//gd/lib.git"), sub("//gd/r1.git", "ext/x", "//gd/x.git"),
                                  sub("//gd/r1.git", "ext/y", "//gd/y.git"), sub("//gd/r2.git", "lib", "//gd/old.git")})
        dm.PutSubmodule(s, &e);
    std::unique_ptr<ViewMap> map(dm.GetSubmoduleMap(StrRef("//gd/r1.git"), &e));
    ASSERT_TRUE(map);
    EXPECT_EQ(map->Count(), 3);
    // The map holds file paths, in which the repository appears without .git. A file below a
    // submodule's path is in the map, other files of the repository are not.
    EXPECT_TRUE(map->Check(LHS, StrRef("//gd/r1/ext/x/a.c")));
    EXPECT_FALSE(map->Check(LHS, StrRef("//gd/r1/src/a.c")));
    // A repository without submodules gives an empty map, not null, so callers can tell it from a
    // failure.
    std::unique_ptr<ViewMap> none(dm.GetSubmoduleMap(StrRef("//gd/none.git"), &e));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->Count(), 0);

    dm.CopySubmodules(StrRef("//gd/r1.git"), StrRef("//gd/r2.git"), &e);
    std::vector<std::string> rows = DmTableRows(dm, TBL_SUBMODULE);
    // r1 keeps its three rows and r2 ends with three. The lib row of r2 is overwritten, otherwise
    // there would be seven. Rows come sorted, so lib follows ext/x and ext/y and is the last one.
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[5], "//gd/r2.git lib //gd/lib.git");   // replaced

    f.Changes();
    dm.DelRepo(StrRef("//gd/r1.git"), &e);
    ASSERT_FALSE(e.Test());
    std::vector<std::string> changes = f.Changes();
    // Three submodule rows of r1 go first and the repository row last. The count also shows that
    // the rows copied to r2 are left alone.
    ASSERT_EQ(changes.size(), 4u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(changes[(size_t)i].rfind("dv submodule", 0), 0u) << changes[(size_t)i];
    EXPECT_EQ(changes[3].rfind("dv repo", 0), 0u) << changes[3];
    EXPECT_EQ(dm.GetRepo(StrRef("//gd/r1.git"), got, 0, &e), 0);
}

TEST(Logger, FlushNumbersFromTheCounter) {
    IdentFixture f;
    Dm &dm = *f.dm;
    Error e;
    DmrJob job;
    job.JOjob = "job1";
    DmrFix fix;
    fix.FXjob = "job1";
    // Without the counter nothing is written and the list stays.
    dm.LogChange(0);
    dm.LogJob(fix);
    dm.LogJob(job);
    dm.LogChange(12);
    dm.LogJob(job);
    // Five calls leave four entries, and the flush later turns them into three rows: change 0 gets
    // none, and the fix and the job that follow each other share one.
    EXPECT_EQ(dm.LoggerRows()->Count(), 4);
    dm.FlushLogger(&e);
    EXPECT_TRUE(DmTableRows(dm, TBL_LOGGER).empty());
    EXPECT_EQ(dm.LoggerRows()->Count(), 4);

    // The counter holds the last number used. Starting at 10, the three rows get 11, 12 and 13,
    // and 13 is stored back.
    DmrCounter c;
    c.COname = "logger";
    c.COvalue = "10";
    DmPutRow(dm, TBL_COUNTERS, &c);
    f.Changes();
    dm.FlushLogger(&e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    // The same job twice in a row is one row; again after another entry
    // it is a row of its own.
    EXPECT_EQ(DmTableRows(dm, TBL_LOGGER), (std::vector<std::string>{"11 job job1", "12 change 12", "13 job job1"}));
    EXPECT_EQ(dm.GetCounterInt(StrRef("logger"), 0, &e), 13);
    EXPECT_EQ(dm.LoggerRows()->Count(), 0);
    std::vector<std::string> changes = f.Changes();
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[3].rfind("pv counters", 0), 0u) << changes[3];   // once, after the rows

    // With no entries the counter is not rewritten either, so no change is recorded.
    dm.FlushLogger(&e);   // an empty list touches nothing
    EXPECT_TRUE(f.Changes().empty());
    dm.ClearLogger(&e);
    EXPECT_TRUE(DmTableRows(dm, TBL_LOGGER).empty());
    EXPECT_FALSE(e.Test());
}
