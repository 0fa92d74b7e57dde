// diff through q9d with the test client as the workspace: the client is
// asked about each file and gets the depot revision streamed back, equal
// to the RCS archive's text; the -s listings; the texts of empty results;
// and callbacks whose echoed values were altered.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include <functional>

#include "schema/schemas.h"
#include "schema/vocabnumbers.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

const std::string A1 = "one\ntwo\nthree\n";
const std::string A2 = "one\n2\nthree\nfour\n";
const std::string A3 = "one\n2\n3\nfour\n";

struct DiffTest : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        ws.Write("a.c", A1);
        ws.Write("b.bin", std::string("\x01\x00\x02", 3));
        Ok(c.Run("user-add", {}, {"a.c"}));
        Ok(c.Run("user-add", {}, {"-t", "binary", "b.bin"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
        Ok(c.Run("user-edit", {}, {"a.c"}));
        ws.Write("a.c", A2);
        Ok(c.Run("user-submit", {}, {"-d", "second"}));
    }
    // Writes over a workspace file the server left read-only.
    void Change(const char *name, const std::string &text) {
        chmod(ws.Path(name).c_str(), 0644);
        ws.Write(name, text);
    }
    std::string Co(const char *depotPath, int rev) {
        std::string rcs = root.Path(std::string(depotPath + 2) + ",v");
        return Shell("co -q -p1." + std::to_string(rev) + " '" + rcs + "' 2>/dev/null");
    }
};

TEST_F(DiffTest, EditedFileGetsItsHaveRevision) {
    Ok(c.Run("user-edit", {}, {"a.c"}));
    Change("a.c", A3);
    const std::string local = ws.Path("a.c");
    struct Case {
        std::vector<std::string> args;
        std::string flags, header;
    } cases[] = {
        {{"a.c"}, "", "==== //depot/a.c#2 - " + local + " ===="},
        {{"-dc", "-dw", "a.c"}, "cw", "==== //depot/a.c#2 - " + local + " ===="},
        {{"-du", "a.c"}, "u", "--- //depot/a.c\t"},
    };
    for (const Case &k : cases) {
        RunResult r = Untagged("user-diff", k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        const WireMsg *check = r.Find("client-CheckFile");
        ASSERT_NE(check, nullptr) << r.Describe();
        EXPECT_EQ(Val(*check, "confirm"), "server-DiffFile");
        EXPECT_EQ(Val(*check, "diffFlags"), k.flags);
        EXPECT_EQ(Val(*check, "path"), local);
        ASSERT_EQ(r.diffs.size(), 1u) << r.Describe();
        EXPECT_TRUE(r.diffs[0].closed);
        EXPECT_EQ(r.diffs[0].data, Co("//depot/a.c", 2));
        EXPECT_EQ(r.diffs[0].data, A2);
        EXPECT_EQ(r.diffs[0].flags, k.flags);
        EXPECT_EQ(Lines(r).rfind(k.header, 0), 0u) << Lines(r);
        EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
    }
    // The unified header: the local path and the date twice.
    std::string u = Lines(Untagged("user-diff", {"-du", "a.c"}));
    EXPECT_NE(u.find("\n+++ " + local + "\t"), std::string::npos) << u;
}

TEST_F(DiffTest, SameFilesAndTaggedClients) {
    Ok(c.Run("user-edit", {}, {"a.c", "b.bin"}));
    // Unchanged: the header, and no revision.
    RunResult plain = Untagged("user-diff", {"a.c"});
    ASSERT_TRUE(plain.Released()) << plain.Describe();
    EXPECT_EQ(Lines(plain), "==== //depot/a.c#2 - " + ws.Path("a.c") + " ====");
    EXPECT_TRUE(plain.diffs.empty());
    // -Od: nothing at all.
    RunResult quiet = Untagged("user-diff", {"-Od", "a.c"});
    ASSERT_TRUE(quiet.Released()) << quiet.Describe();
    EXPECT_EQ(Lines(quiet), "");
    EXPECT_TRUE(quiet.diffs.empty());
    EXPECT_TRUE(Untagged("user-diff", {"-Ox", "a.c"}).HasMessage("Usage: diff [ -d<flags>"));

    // A binary file shows its type in the header.
    Change("b.bin", "changed");
    RunResult bin = Untagged("user-diff", {"b.bin"});
    EXPECT_EQ(Lines(bin), "==== //depot/b.bin#1 - " + ws.Path("b.bin") + " ==== (binary)");
    ASSERT_EQ(bin.diffs.size(), 1u);
    EXPECT_EQ(bin.diffs[0].data, std::string("\x01\x00\x02", 3));

    // Tagged above api level 57: the record in place of the header.
    RunResult t = c.Run("user-diff", {{"tag", ""}, {"api", "70"}}, {"b.bin"});
    ASSERT_TRUE(t.Released()) << t.Describe();
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("depotFile"), "//depot/b.bin");
    EXPECT_EQ(t.records[0].Value("clientFile"), ws.Path("b.bin"));
    EXPECT_EQ(t.records[0].Value("rev"), "1");
    EXPECT_EQ(t.records[0].Value("type"), "binary");
    EXPECT_EQ(t.diffs.size(), 1u);
}

TEST_F(DiffTest, MovedFileIsComparedWithItsSource) {
    Ok(c.Run("user-edit", {}, {"a.c"}));
    Ok(c.Run("user-move", {}, {"a.c", "m.c"}));
    Change("m.c", A3);
    RunResult r = Untagged("user-diff", {"m.c"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Lines(r), "==== //depot/a.c#2 - " + ws.Path("m.c") + " ====");
    ASSERT_EQ(r.diffs.size(), 1u) << r.Describe();
    EXPECT_EQ(r.diffs[0].data, Co("//depot/a.c", 2));
    // The move/delete half is never compared.
    RunResult all = Untagged("user-diff", {});
    EXPECT_EQ(all.Count("client-CheckFile"), 1) << all.Describe();
}

TEST_F(DiffTest, EmptyResults) {
    Ok(c.Run("user-edit", {}, {"a.c"}));
    ws.Write("n.c", "new\n");
    Ok(c.Run("user-add", {}, {"n.c"}));
    ws.Write("x.c", "x\n");
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {{"b.bin"}, "b.bin - file(s) not opened on this client."},
        {{"n.c"}, "n.c - file(s) not opened for edit."},
        {{"b.bin#1"}, "b.bin#1 - file(s) up-to-date."},
    };
    for (const Case &k : cases) {
        RunResult r = Untagged("user-diff", k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Lines(r), k.text) << r.Describe();
        EXPECT_EQ(r.Count("client-CheckFile"), 0);
    }
    // With -f the same file is compared.
    RunResult f = Untagged("user-diff", {"-f", "b.bin#1"});
    EXPECT_EQ(f.Count("client-CheckFile"), 1) << f.Describe();
}

TEST_F(DiffTest, ListLettersAgainstWorkspaceStates) {
    // a.c opened and changed, e.c opened and unchanged; c.c changed, d.c
    // gone and s.c the same, none of them opened.
    for (const char *n : {"c.c", "d.c", "e.c", "s.c"}) ws.Write(n, std::string(n) + "\n");
    Ok(c.Run("user-add", {}, {"c.c", "d.c", "e.c", "s.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "more"}));
    Ok(c.Run("user-edit", {}, {"a.c", "e.c"}));
    Change("a.c", A3);
    Change("c.c", "changed\n");
    Change("b.bin", "other");
    unlink(ws.Path("d.c").c_str());
    const std::string p = ws.Dir() + "/";
    struct Case {
        const char *letter;
        std::string listed;
    } cases[] = {
        {"a", p + "a.c"},
        {"r", p + "e.c"},
        {"c", p + "b.bin\n" + p + "c.c"},
        {"e", p + "b.bin\n" + p + "c.c"},
        {"d", p + "d.c"},
        {"l", "diff " + p + "b.bin\ndiff " + p + "c.c\nmissing " + p + "d.c\nsame " + p + "s.c"},
    };
    for (const Case &k : cases) {
        RunResult r = Untagged("user-diff", {std::string("-s") + k.letter});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Lines(r), k.listed) << "-s" << k.letter << "\n" << r.Describe();
        EXPECT_TRUE(r.diffs.empty());
        const WireMsg *check = r.Find("client-CheckFile");
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(Val(*check, "confirm"), "server-CmpFile");
        EXPECT_EQ(check->Get("digest") == nullptr, std::string(k.letter) == "d");
    }
    // -m is ignored with -s.
    RunResult m = Untagged("user-diff", {"-m", "1", "-sl"});
    EXPECT_EQ(m.Count("client-CheckFile"), 4) << m.Describe();
    EXPECT_EQ(Untagged("user-diff", {"-m", "1"}).Count("client-CheckFile"), 1);
    EXPECT_TRUE(Untagged("user-diff", {"-sx"}).HasMessage("Usage: diff [ -d<flags> -f -m max -Od -s<flag> -t ]"));
}

TEST_F(DiffTest, TamperedIntegrations) {
    Ok(c.Run("user-edit", {}, {"a.c"}));
    Change("a.c", A3);
    // An opened integration whose workspace copy was changed after it was
    // resolved: the opened row carries the tampered mark and the digest
    // of what was resolved.
    std::vector<DmrWorking> opened = Rows<DmrWorking>(TBL_WORKING);
    ASSERT_EQ(opened.size(), 1u);
    DmrWorking w = opened[0];
    w.WOaction = ActInteg;
    w.WOtampered = 1;
    PutRow(TBL_WORKING, &w);
    RunResult r = Untagged("user-diff", {"-sb"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Lines(r), ws.Path("a.c"));
    const WireMsg *check = r.Find("client-CheckFile");
    ASSERT_NE(check, nullptr);
    EXPECT_EQ(Val(*check, "digest"), DmvFmtDigest(w.WOdigest).Text());
    // Not tampered: not listed.
    w.WOtampered = 0;
    PutRow(TBL_WORKING, &w);
    EXPECT_EQ(Untagged("user-diff", {"-sb"}).Count("client-CheckFile"), 0);
}

TEST_F(DiffTest, OldClientsAndListing) {
    kit::TestClient old;
    ASSERT_TRUE(Spawn(old));
    old.SetLevel(0);
    old.SetWorkspace(ws.Dir());
    RunResult r = old.Run("user-diff", {}, {"-sa"});
    EXPECT_TRUE(r.HasMessage("Client doesn't have necessary support for diff -s.")) << r.Describe();
    EXPECT_EQ(r.Count("client-CheckFile"), 0);

    // A level-0 client gets the revision at once, after the header.
    Ok(c.Run("user-edit", {}, {"a.c"}));
    RunResult d = old.Run("user-diff", {}, {"a.c"});
    EXPECT_EQ(d.Count("client-CheckFile"), 0) << d.Describe();
    ASSERT_EQ(d.diffs.size(), 1u) << d.Describe();
    EXPECT_EQ(d.diffs[0].data, A2);
}

// The callbacks take nothing on trust: a revision record altered, a token
// altered, and a header blob cut short are each refused, and nothing is
// streamed.
TEST_F(DiffTest, AlteredCallbacksAreRefused) {
    Ok(c.Run("user-edit", {}, {"a.c"}));
    Change("a.c", A3);
    struct Case {
        const char *what;
        std::function<void(WireVars &)> alter;
    } cases[] = {
        {"depotRec",
         [](WireVars &v) {
             for (auto &kv : v)
                 if (kv.first == "depotRec") kv.second.replace(kv.second.find("1.2"), 3, "1.1");
         }},
        {"func2",
         [](WireVars &v) {
             for (auto &kv : v)
                 if (kv.first == "func2") kv.second[0] = kv.second[0] == 'A' ? 'B' : 'A';
         }},
        {"message",
         [](WireVars &v) {
             for (auto &kv : v)
                 if (kv.first == "message") kv.second.resize(kv.second.size() / 2);
         }},
        {"message count",
         [](WireVars &v) {
             for (auto &kv : v)
                 if (kv.first == "message") kv.second.replace(8, 4, std::string("\x15\0\0\0", 4));
         }},
    };
    for (const Case &k : cases) {
        c.SetHandler("client-CheckFile", [&](kit::TestClient &tc, const WireMsg &m) {
            WireVars v = kit::TestClient::Echo(m);
            kit::TestClient::Put(v, "status", "exists");
            k.alter(v);
            return tc.Send(Val(m, "confirm"), v);
        });
        RunResult r = Untagged("user-diff", {"a.c"});
        EXPECT_TRUE(r.diffs.empty()) << k.what << r.Describe();
        EXPECT_TRUE(r.HasMessage("Illegal command usage")) << k.what << "\n" << r.Describe();
    }
    c.SetHandler("client-CheckFile", kit::TestClient::DefaultHandler("client-CheckFile"));
    RunResult ok = Untagged("user-diff", {"a.c"});
    EXPECT_EQ(ok.diffs.size(), 1u) << ok.Describe();
}

}   // namespace
