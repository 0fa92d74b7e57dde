// "opened" through q9d: the listing's forms, filters and texts over opened
// rows of several workspaces and users.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/tablerows.h"
#include "tests/server/open_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct OpenedTest : OpenTest {
    // Five files in t-ws (one by another user, one locked +l, one in change
    // 7) and two in ws2.
    void Rows() {
        auto open = [&](const std::string &client, const std::string &file, DmAction action, const char *type,
                        const char *user, int change, int locked) {
            DmrWorking w = Opened(client, file, action, 1);
            Error e;
            DmvFileType::Parse(w.WOtype, StrRef(type), &e);
            w.WOuser.Set(user);
            w.WOchange = change;
            w.WOislocked = locked;
            if (action == 0) w.WOhrev = 0;
            PutOpened(w);
        };
        open("t-ws", "a.txt", ActEdit, "text", "tester", 0, 0);
        open("t-ws", "b.txt", ActAdd, "text", "tester", 0, 0);
        open("t-ws", "c.bin", ActEdit, "binary+l", "tester", 0, 1);
        open("t-ws", "d.bin", ActEdit, "binary+l", "tester", 0, 0);
        open("t-ws", "e.txt", ActDelete, "text", "other", 7, 0);
        open("ws2", "a.txt", ActEdit, "text", "pat", 0, 0);
        open("ws2", "f.txt", ActEdit, "text", "pat", 0, 0);
    }
};

TEST_F(OpenedTest, FormsAndTexts) {
    Rows();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;   // exactly these, in order
    } cases[] = {
        {{},
         {"//depot/a.txt#1 - edit default change (text)", "//depot/b.txt#1 - add default change (text)",
          // clang-format off
          "//depot/c.bin#1 - edit default change (binary+l) *locked*",
          "//depot/d.bin#1 - edit default change (binary+l) *exclusive*",
          "//depot/e.txt#1 - delete change 7 (text) by other@t-ws"}},
        // clang-format on
        {{"-a", "//depot/a.txt"},
         {"//depot/a.txt#1 - edit default change (text) by tester@t-ws",
          "//depot/a.txt#1 - edit default change (text) by pat@ws2"}},
        {{"-C", "ws2"},
         {"//depot/a.txt#1 - edit default change (text) by pat@ws2",
          "//depot/f.txt#1 - edit default change (text) by pat@ws2"}},
        // clang-format off
        {{"-u", "other"}, {"//depot/e.txt#1 - delete change 7 (text) by other@t-ws"}},
        {{"-s", "//depot/a.txt"}, {"//depot/a.txt - edit default change"}},
        {{"-a", "-m", "3"},
         // clang-format on
         {"//depot/a.txt#1 - edit default change (text) by tester@t-ws",
          "//depot/a.txt#1 - edit default change (text) by pat@ws2",
          "//depot/b.txt#1 - add default change (text) by tester@t-ws"}},
        {{"-c", "default", "-C", "t-ws"},
         {"//depot/a.txt#1 - edit default change (text) by tester@t-ws",
          // clang-format off
          "//depot/b.txt#1 - add default change (text) by tester@t-ws",
          "//depot/c.bin#1 - edit default change (binary+l) by tester@t-ws *locked*",
          "//depot/d.bin#1 - edit default change (binary+l) by tester@t-ws *exclusive*"}},
        // clang-format on
        {{"//depot/nothing"}, {"//depot/nothing - file(s) not opened on this client."}},
        {{"-a", "//depot/nothing"}, {"//depot/nothing - file(s) not opened anywhere."}},
    };
    for (const Case &k : cases) {
        std::string what;
        for (const std::string &a : k.args) what += a + " ";
        SCOPED_TRACE(what);
        RunResult r = c.Run("user-opened", {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> got;
        for (const auto &m : r.messages) got.push_back(m.Text());
        EXPECT_EQ(got, k.lines) << r.AllText();
    }
}

TEST_F(OpenedTest, TaggedFields) {
    Rows();
    DmrWorking w = Opened("t-ws", "m.txt", ActMoveAdd, 1);
    w.WOmfile.Set("//depot/old.txt");
    PutOpened(w);
    RunResult r = c.Run("user-opened", {{"tag", ""}}, {"//depot/m.txt", "//depot/c.bin"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 2u) << r.Describe();
    const kit::TaggedRecord &m = r.records[0];
    EXPECT_EQ(m.Value("depotFile"), "//depot/m.txt");
    EXPECT_EQ(m.Value("clientFile"), "//t-ws/m.txt");
    EXPECT_EQ(m.Value("movedFile"), "//depot/old.txt");
    EXPECT_EQ(m.Value("action"), "move/add");
    EXPECT_EQ(m.Value("change"), "default");
    EXPECT_EQ(m.Value("rev"), "1");
    EXPECT_EQ(m.Get("ourLock"), nullptr);
    const kit::TaggedRecord &cb = r.records[1];
    EXPECT_EQ(cb.Get("movedFile"), nullptr);
    EXPECT_NE(cb.Get("ourLock"), nullptr);
    EXPECT_EQ(cb.Value("type"), "binary+l");
}

TEST_F(OpenedTest, ChangesAndRefusals) {
    Rows();
    RunResult r = c.Run("user-opened", {}, {"-c", "99"});
    EXPECT_TRUE(r.HasMessage("change 99 unknown.") || r.HasMessage("99 unknown.")) << r.AllText();
    r = c.Run("user-opened", {}, {"-x"});
    EXPECT_TRUE(r.HasMessage("This command is only supported in a distributed configuration.")) << r.AllText();
    r = c.Run("user-opened", {}, {"-g"});
    EXPECT_TRUE(r.HasMessage("This command is only supported in a distributed configuration.")) << r.AllText();
    r = c.Run("user-opened", {}, {"-Z"});
    EXPECT_TRUE(r.HasMessage("Usage: opened [ -a -m max ]")) << r.AllText();
    r = c.Run("user-opened", {}, {"//depot/a.txt#2"});
    EXPECT_TRUE(r.HasMessage("A revision specification (# or @) cannot be used here.")) << r.AllText();
}

// The type's form follows the client's api level ("api", else "client"),
// as the graph listing's does: "ktext" is the old name of text+k.
TEST_F(OpenedTest, TypeFormFollowsTheApiLevel) {
    DmrWorking w = Opened("t-ws", "k.txt", ActEdit, 1);
    w.WOtype = 0x20;
    PutOpened(w);
    struct Case {
        int level;
        const char *api;   // null: none sent
        const char *type;
    } cases[] = {{79, "78", "ktext"}, {83, nullptr, "text+k"}, {78, nullptr, "ktext"}, {78, "83", "text+k"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.level) + " api " + (k.api ? k.api : "-"));
        TestClient tc;
        ASSERT_TRUE(SpawnAt(tc, k.level, k.api, ws.Dir(), "t-ws"));
        RunResult t = tc.Run("user-opened", {{"tag", ""}}, {"//depot/k.txt"});
        RunResult l = tc.Run("user-opened", {}, {"//depot/k.txt"});
        ASSERT_EQ(t.records.size(), 1u) << t.Describe();
        EXPECT_EQ(t.records[0].Value("type"), k.type);
        EXPECT_TRUE(l.HasMessage(std::string("//depot/k.txt#1 - edit default change (") + k.type + ")")) << l.AllText();
    }
}

// A workspace with its stream's spec open for edit is told so before the
// rows, by a client above 78 at its api level: tagged, the stream and the
// change the open copy stands on; in lines, the stream opened; below 79,
// or with the spec not open, neither.
struct OpenedStreamTest : OpenTest {
    void Configure() override {
        Depot("depot", 0);
        Depot("s", 3, "1");
    }
};

TEST_F(OpenedStreamTest, NamesTheStreamSpecOpenInTheWorkspace) {
    ScratchDir sws{"q9sws"};
    MakeStreamClient(sws);
    if (HasFatalFailure()) return;
    const std::string line = "Stream //s/main - opened on this client";
    // An older client names streams with "enableStreams".
    struct Case {
        bool open;
        int level;
        const char *api;   // null: none sent
        bool told;
    } cases[] = {{false, 83, nullptr, false},
                 {true, 83, nullptr, true},
                 {true, 78, "79", true},
                 {true, 79, "78", false},
                 {true, 78, nullptr, false}};
    bool specOpen = false;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.open ? "open " : "not open ") + std::to_string(k.level) + " api " +
                     (k.api ? k.api : "-"));
        if (k.open && !specOpen) {
            ASSERT_TRUE(c.Run("user-stream", {}, {"edit"}).HasMessage(line));
            specOpen = true;
        }
        TestClient tc;
        ASSERT_TRUE(SpawnAt(tc, k.level, k.api, sws.Dir(), "s-ws"));
        RunResult t = tc.Run("user-opened", {{"tag", ""}, {"enableStreams", ""}}, {});
        RunResult l = tc.Run("user-opened", {{"enableStreams", ""}}, {});
        ASSERT_TRUE(t.Released()) << t.Describe();
        ASSERT_EQ(t.records.size(), k.told ? 1u : 0u) << t.Describe();
        if (k.told) {
            EXPECT_EQ(t.records[0].Value("stream"), "//s/main");
            EXPECT_EQ(t.records[0].Value("haveChange"), "1");
        }
        EXPECT_EQ(l.HasMessage(line), k.told) << l.AllText();
        EXPECT_TRUE(l.HasMessage("File(s) not opened on this client.")) << l.AllText();
    }
}

// What add opens, opened lists.
TEST_F(OpenedTest, ListsWhatAddOpened) {
    ws.Write("new.txt", "n\n");
    RunResult r = c.Run("user-add", {}, {"new.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    r = c.Run("user-opened", {}, {});
    EXPECT_TRUE(r.HasMessage("//depot/new.txt#1 - add default change (text)")) << r.AllText();
}

// "-a -s" under a limiting argument reads the lock rows: the same files and
// clients as the long "-a" listing, in depot-file then client order, every
// line naming its user and client; lock rows carry no type, so no
// "*exclusive*" suffix, and the empty listing has no "anywhere" text.
TEST_F(OpenedTest, ShortAllUnderAnArgumentListsTheLockRows) {
    Rows();
    DmrWorking w = Opened("ws2", "c.bin", ActEdit, 1);
    w.WOuser.Set("pat");
    PutOpened(w);
    auto lines = [&](const std::vector<std::string> &args) {
        RunResult r = c.Run("user-opened", {}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> got;
        for (const auto &m : r.messages) got.push_back(m.Text());
        return got;
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;   // exactly these, in order
    } cases[] = {
        {{"-a", "-s", "//depot/....bin"},
         {"//depot/c.bin - edit default change by tester@t-ws *locked*",
          "//depot/c.bin - edit default change by pat@ws2", "//depot/d.bin - edit default change by tester@t-ws"}},
        {{"-a", "-s", "-m", "2", "//depot/....bin"},
         {"//depot/c.bin - edit default change by tester@t-ws *locked*",
          "//depot/c.bin - edit default change by pat@ws2"}},
        {{"-a", "-s", "-c", "default", "//depot/....txt"},
         {"//depot/a.txt - edit default change by tester@t-ws", "//depot/a.txt - edit default change by pat@ws2",
          "//depot/b.txt - add default change by tester@t-ws", "//depot/f.txt - edit default change by pat@ws2"}},
        {{"-a", "-s", "//depot/e.txt", "//depot/nothing"},
         {"//depot/e.txt - delete change 7 by other@t-ws", "//depot/nothing - file(s) not opened on this client."}},
    };
    for (const Case &k : cases) {
        std::string what;
        for (const std::string &a : k.args) what += a + " ";
        SCOPED_TRACE(what);
        EXPECT_EQ(lines(k.args), k.lines);
    }

    // The long listing names the same files and clients in the same order.
    std::vector<std::string> full = lines({"-a", "//depot/....bin"});
    ASSERT_EQ(full.size(), 3u);
    EXPECT_EQ(full[0], "//depot/c.bin#1 - edit default change (binary+l) by tester@t-ws *locked*");
    EXPECT_EQ(full[1], "//depot/c.bin#1 - edit default change (text) by pat@ws2");
    EXPECT_EQ(full[2], "//depot/d.bin#1 - edit default change (binary+l) by tester@t-ws *exclusive*");

    RunResult t = c.Run("user-opened", {{"tag", ""}}, {"-a", "-s", "//depot/c.bin"});
    ASSERT_TRUE(t.Released()) << t.Describe();
    ASSERT_EQ(t.records.size(), 2u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("client"), "t-ws");
    EXPECT_NE(t.records[0].Get("ourLock"), nullptr);
    EXPECT_EQ(t.records[1].Value("client"), "ws2");
    EXPECT_EQ(t.records[1].Get("ourLock"), nullptr);
    for (const kit::TaggedRecord &rec : t.records) {
        EXPECT_EQ(rec.Value("depotFile"), "//depot/c.bin");
        EXPECT_EQ(rec.Get("clientFile"), nullptr);
        EXPECT_EQ(rec.Get("type"), nullptr);
    }
}

// On a commit server "-x" lists the exclusive-open reservations: one held
// by a workspace of this server through its open, one whose workspace here
// no longer has the file open (orphaned), one of a workspace bound to an
// edge server (that server named) and one of a workspace unknown here.
struct CommitOpenedTest : OpenedTest {
    void Configure() override { ServeAs("c1", "commit-server"); }
    void Reserve(const char *file, const char *client, const char *user) {
        DmrExcl x;
        x.EXdfile.Set(file);
        x.EXclient.Set(client);
        x.EXuser.Set(user);
        Put(TBL_EXCL, x);
    }
};

TEST_F(CommitOpenedTest, ExclusiveListsTheReservations) {
    ws.Write("p.bin", "held\n");
    RunResult r = c.Run("user-add", {}, {"-t", "binary+l", "p.bin"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    r = c.Run("user-submit", {}, {"-d", "a"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    r = c.Run("user-edit", {}, {"p.bin"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    Rows();   // opened, some +l or locked, but none reserved: not listed
    Reserve("//depot/q.bin", "t-ws", "tester");
    Put(TBL_DOMAIN, kit::WorkspaceRow("e-ws", {.serverId = "edge1"}));
    Reserve("//depot/r.bin", "e-ws", "pat");
    Reserve("//depot/s.bin", "gone", "pat");

    const std::vector<std::string> all = {"//depot/p.bin - tester@t-ws *exclusive*",
                                          "//depot/q.bin - tester@t-ws *orphaned*", "//depot/r.bin - pat@e-ws edge1",
                                          "//depot/s.bin - pat@gone <unknown>"};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;   // exactly these, in order
    } cases[] = {
        {{"-x"}, all},
        {{"-x", "//..."}, all},
        {{"-x", "-a", "-m", "2"}, {all[0], all[1]}},
        {{"-x", "//depot/r.bin", "//depot/....txt"}, {all[2], "//depot/....txt - file(s) not opened on this client."}},
        {{"-x", "//t-ws/q.bin"}, {all[1]}},
    };
    for (const Case &k : cases) {
        std::string what;
        for (const std::string &a : k.args) what += a + " ";
        SCOPED_TRACE(what);
        r = c.Run("user-opened", {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> got;
        for (const auto &m : r.messages) got.push_back(m.Text());
        EXPECT_EQ(got, k.lines) << r.AllText();
    }

    // Tagged: who holds it, and only where it applies whether it is
    // orphaned and which server holds it; nothing of an opened row.
    r = c.Run("user-opened", {{"tag", ""}}, {"-x"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), 4u) << r.Describe();
    struct Want {
        const char *file, *user, *client, *server;   // server null: none sent
        bool orphaned;
    } want[] = {{"//depot/p.bin", "tester", "t-ws", nullptr, false},
                {"//depot/q.bin", "tester", "t-ws", nullptr, true},
                {"//depot/r.bin", "pat", "e-ws", "edge1", false},
                {"//depot/s.bin", "pat", "gone", "<unknown>", false}};
    for (size_t i = 0; i < 4; i++) {
        const kit::TaggedRecord &rec = r.records[i];
        SCOPED_TRACE(want[i].file);
        EXPECT_EQ(rec.Value("depotFile"), want[i].file);
        EXPECT_EQ(rec.Value("user"), want[i].user);
        EXPECT_EQ(rec.Value("client"), want[i].client);
        EXPECT_EQ(rec.Get("isOrphaned") != nullptr, want[i].orphaned);
        if (want[i].server) EXPECT_EQ(rec.Value("server"), want[i].server);
        else EXPECT_EQ(rec.Get("server"), nullptr);
        for (const char *absent : {"clientFile", "action", "change", "type", "rev", "ourLock"})
            EXPECT_EQ(rec.Get(absent), nullptr) << absent;
    }

    // "-x" lists reservations only: with a filter of the opened rows it is
    // refused, and alone it never reads opened rows.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-x", "-c", "default"}, {"-x", "-C", "t-ws"}, {"-x", "-u", "tester"}, {"-x", "-s"}, {"-x", "-g"}}) {
        SCOPED_TRACE(args[1]);
        r = c.Run("user-opened", {}, args);
        EXPECT_TRUE(r.HasMessage("Usage: opened [ -a -m max -x ] [ files... ]")) << r.AllText();
        EXPECT_EQ(r.Count("client-Message"), 1) << r.Describe();
    }
}

}   // namespace

namespace {

// The journal form: the files of one change with their have, lock and
// resolve rows, as journal records in blocks ending in "mx" and the last
// in "ex"; replayed into a fresh root by q9d they rebuild the rows.
TEST_F(OpenTest, ChangeAsJournalRecordsReplaysIntoAFreshRoot) {
    DmrChange ch;
    ch.CHchange = ch.CHkey = 7;
    ch.CHclient.Set("t-ws");
    ch.CHuser.Set("tester");
    Put(TBL_CHANGE, ch);
    // Enough files for more than one block of 16 KB.
    std::vector<std::string> files = {"a.txt", "c.txt"};
    for (int i = 0; i < 80; i++) files.push_back("b" + std::to_string(100 + i) + ".txt");
    WithDm([&](Dm &dm) {
        DbLockSet ls(dm.Env());
        DbTable *ht = ls.GetDb(TBL_HAVE, DbLockSet::WRITE);
        DbTable *wt = ls.GetDb(TBL_WORKING, DbLockSet::WRITE);
        DbTable *lt = ls.GetDb(TBL_LOCKS, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        for (const std::string &f : files) {
            DmrHave h = kit::HaveRow(("//t-ws/" + f).c_str(), ("//depot/" + f).c_str(), 1);
            ht->Put(&h, &e);
            DmrWorking w = Opened("t-ws", f, ActEdit, 1);
            w.WOchange = f == "c.txt" ? 0 : 7;
            w.WOislocked = f == "a.txt" ? 1 : 0;
            wt->Put(&w, &e);
            DmrLocks l;
            DmrLocks::SetFromWorking(l, w);
            lt->Put(&l, &e);
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    DmrResolve res;
    res.RStfile.Set("//t-ws/a.txt");
    res.RSffile.Set("//depot/a.txt");
    res.RSsfrev = 1;
    res.RSefrev = 2;
    res.RShow = HowIgnored;
    res.RSstate = 1;
    Put(TBL_RESOLVE, res);

    TestClient j;
    ASSERT_TRUE(Spawn(j));
    j.ProtocolVars().emplace_back("tagjnl", "");
    j.SetWorkspace(ws.Dir());
    RunResult r = j.Run("user-opened", {}, {"-c", "7"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_GE(r.texts.size(), 2u) << r.Describe();
    std::string all;
    for (size_t i = 0; i < r.texts.size(); i++) {
        const std::string &t = r.texts[i];
        const char *marker = i + 1 == r.texts.size() ? "@ex@" : "@mx@";
        EXPECT_EQ(t.rfind(marker), t.rfind('\n', t.size() - 2) + 1) << t;
        all += t;
    }
    EXPECT_EQ(all.find("c.txt"), std::string::npos) << all;
    EXPECT_TRUE(r.messages.empty()) << r.AllText();

    // An empty change sends no block.
    ch.CHchange = ch.CHkey = 8;
    Put(TBL_CHANGE, ch);
    RunResult none = j.Run("user-opened", {}, {"-c", "8"});
    EXPECT_TRUE(none.texts.empty()) << none.Describe();

    ScratchDir fresh{"q9replay"};
    fresh.Write("jnl", all);
    int rc = RunShell("cd '" + fresh.Dir() + "' && '" Q9_BINARY_DIR "/q9d' -r '" + fresh.Dir() + "' -jr jnl 2>&1");
    ASSERT_EQ(rc, 0);
    Dm dm(GetTableList(), fresh.Dir().c_str(), nullptr, nullptr);
    auto rows = [&](int table, auto row) {
        std::vector<decltype(row)> out;
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(table, DbLockSet::READ);
        Error e;
        EXPECT_TRUE(ls.Lock(&e)) << ErrorText(e);
        DbCursor cur(t);
        while (cur.Next(&row, &e)) out.push_back(row);
        return out;
    };
    std::vector<DmrWorking> w = rows(TBL_WORKING, DmrWorking());
    ASSERT_EQ(w.size(), 81u);
    EXPECT_EQ(S(w[0].WOcfile), "//t-ws/a.txt");
    EXPECT_EQ(w[0].WOislocked, 0);
    EXPECT_EQ(w[80].WOchange, 7);
    EXPECT_EQ(rows(TBL_LOCKS, DmrLocks()).size(), 81u);
    EXPECT_EQ(rows(TBL_HAVE, DmrHave()).size(), 81u);
    std::vector<DmrResolve> rs = rows(TBL_RESOLVE, DmrResolve());
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].RSefrev, 2);
}

}   // namespace
