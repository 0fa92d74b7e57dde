// The main road through the real q9d, over TCP, over TLS and in "-i" mode:
// a workspace is made, a text and a binary file are added and submitted, a
// bad digest keeps its change pending, a second workspace syncs the same
// tree, an edit is resubmitted as an RCS delta, the reports list it all,
// and a nested command and a forged token are refused. Each row of the
// table is one step of that road, run in order on one server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "tests/e2e/e2e_helper.h"

using e2e::Road;
using kit::RunResult;
using kit::TestClient;

namespace {

const char BinaryBytes[] = "\x01\x02\x00\xff\xfe binary\x00\x00 content\r\n";
// The length is passed because the third byte is a zero: built from the pointer alone, the string
// would end after two bytes. The 1 taken off sizeof is the terminator that the literal brings
// along.
const std::string Binary(BinaryBytes, sizeof BinaryBytes - 1);

// A variable that is absent and one that is sent empty both come back as "". Code that must tell
// them apart has to call Get itself, as the count of commits in SyncOtherWorkspace does.
std::string Val(const WireMsg &m, const char *name) {
    const std::string *v = m.Get(name);
    return v ? *v : std::string();
}

// All steps share this one object: c1 works in ws1, c2 in ws2, and what one step submits the next
// one finds. Google Test builds a new fixture, and with it a new server, for each Road, so the
// change numbers start again at 1. Members are destroyed in reverse order, so the clients go
// before the server does.
struct MainRoad : ::testing::TestWithParam<Road> {
    e2e::Server srv{GetParam()};
    ScratchDir ws1{"q9e2ews1"}, ws2{"q9e2ews2"};
    TestClient c1, c2;

    void SetUp() override {
        std::string why;
        ASSERT_TRUE(srv.Start(&why)) << why;
        if (GetParam() == Road::Tls) {
            // A first contact is refused until the key is trusted.
            TestClient early;
            EXPECT_FALSE(srv.Connect(early, &why));
            std::string refusal;
            // The first call has to come back with a text about the unknown key and the second
            // with none, because the first one recorded it. c1 and c2 connect after this block for
            // the same reason.
            ASSERT_TRUE(srv.AcceptKey(&refusal, &why)) << why;
            EXPECT_NE(refusal, "") << "the untrusted key was taken without a word";
            std::string again;
            ASSERT_TRUE(srv.AcceptKey(&again, &why)) << why;
            EXPECT_EQ(again, "") << "the recorded key is not trusted";
            // The key shown is the certificate's, as openssl reads it.
            std::string shown;
            ASSERT_TRUE(srv.PeerFingerprint(&shown, &why)) << why;
            std::string dgst = ShellOutput("openssl x509 -in '" + srv.SslDir() +
                                           "/certificate.txt' -pubkey -noout | openssl pkey -pubin -outform der | "
                                           "openssl dgst -sha1 -c");
            // openssl prints hex digits in small letters and find minds the case, so the whole
            // line is raised first. Its label is raised too, which does not matter because the
            // fingerprint is looked for anywhere in the line. toupper needs a value in the range
            // of unsigned char, hence the inner cast.
            for (char &ch : dgst) ch = (char)toupper((unsigned char)ch);
            EXPECT_NE(dgst.find(shown), std::string::npos) << dgst << " vs " << shown;
            EXPECT_NE(ReadFileBytes(srv.TrustFile()).find(shown), std::string::npos);
        }
        ASSERT_TRUE(srv.Connect(c1, &why)) << why;
        ASSERT_TRUE(srv.Connect(c2, &why)) << why;
    }

    // A connection of its own, for steps that spoil theirs.
    std::unique_ptr<TestClient> Fresh(const std::string &client, const std::string &dir) {
        // EXPECT is used here because the ASSERT macros return without a value and so cannot stand
        // in a function that returns one. A failed connect is reported and the caller still gets
        // an object. The user is fixed to alice, who owns ws1.
        auto c = std::make_unique<TestClient>();
        std::string why;
        EXPECT_TRUE(srv.Connect(*c, &why)) << why;
        c->SetWorkspace(dir);
        c->SetVar("client", client);
        c->SetVar("user", "alice");
        return c;
    }

    // Runs a step that is meant to succeed: the command must be released and its worst message
    // must stay below severity 3. Steps that expect a refusal call Run directly instead. The
    // result is returned even after a failed check, so the caller can go on to look at it.
    RunResult Ok(TestClient &c, const char *func, const std::vector<std::string> &args) {
        RunResult r = c.Run(func, {}, args);
        EXPECT_TRUE(r.Released()) << func << ": " << r.Describe();
        EXPECT_LT(r.WorstSeverity(), 3) << func << ": " << r.AllText();
        return r;
    }

    // Drops the two leading slashes, so "//depot/a.txt" becomes <root>/depot/a.txt. The argument
    // must be in depot syntax, and the caller adds the ending: ",v" for the RCS file of a text,
    // ",d/1.1.gz" for one revision of a binary.
    std::string Archive(const std::string &depotFile) { return srv.Root() + "/" + depotFile.substr(2); }
};

using Step = std::function<void(MainRoad &)>;

void CreateWorkspace(MainRoad &t) {
    std::string why;
    ASSERT_TRUE(e2e::MakeWorkspace(t.c1, "ws1", "alice", t.ws1.Dir(), {}, &why)) << why;
    RunResult r = t.Ok(t.c1, "user-client", {"-o", "ws1"});
    ASSERT_EQ(r.forms.size(), 1u) << r.Describe();
    EXPECT_NE(r.forms[0].find("//depot/... //ws1/..."), std::string::npos) << r.forms[0];
    EXPECT_NE(r.forms[0].find(t.ws1.Dir()), std::string::npos) << r.forms[0];
}

void AddTextAndBinary(MainRoad &t) {
    t.ws1.Write("a.txt", "line one\nline two\n");
    t.ws1.Write("b.bin", Binary);
    RunResult r = t.Ok(t.c1, "user-add", {"a.txt", "b.bin"});
    EXPECT_EQ(r.Count("client-CheckFile"), 2) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - opened for add")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b.bin#1 - opened for add")) << r.AllText();
    r = t.Ok(t.c1, "user-opened", {});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - add default change (text)")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b.bin#1 - add default change (binary)")) << r.AllText();
}

void SubmitNew(MainRoad &t) {
    // The server is new, so this is change 1. Later steps count on the numbers that follow: 2 for
    // the change with the bad digest, 3 for the edit, and 4 for the nested submit that must not go
    // through.
    RunResult r = t.Ok(t.c1, "user-submit", {"-d", "one"});
    EXPECT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 2) << r.Describe();
    std::string rcs = t.Archive("//depot/a.txt") + ",v";
    EXPECT_NE(ShellOutput("rlog " + rcs + " 2>&1").find("revision 1.1"), std::string::npos) << rcs;
    EXPECT_EQ(ShellOutput("co -q -p1.1 " + rcs + " 2>/dev/null"), "line one\nline two\n");
    EXPECT_EQ(ShellOutput("zcat " + t.Archive("//depot/b.bin") + ",d/1.1.gz"), Binary);
}

void BadDigestKeepsPending(MainRoad &t) {
    t.ws1.Write("c.txt", "third\n");
    t.Ok(t.c1, "user-add", {"c.txt"});
    // Takes over the transfer for c1. It opens and writes the file through the functions the
    // server named in the message, with the right content and the right size of 6 bytes, and lies
    // only about the digest. The refusal can then come from the digest check alone.
    t.c1.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        TestClient::Put(v, "fileSize", "6");
        if (!cl.Send(Val(m, "open"), v)) return false;
        if (!cl.Send(Val(m, "write"), {{"handle", Val(m, "handle")}, {"data", "third\n"}})) return false;
        return cl.Answer(m, true, {{"digest", "0123456789ABCDEF0123456789ABCDEF"}, {"fileSize", "6"}});
    });
    RunResult r = t.c1.Run("user-submit", {}, {"-d", "bad"});
    // The usual handler goes back before the first ASSERT, which may leave the function. The retry
    // below runs on the same connection and has to send the true digest.
    t.c1.SetHandler("client-SendFile", TestClient::DefaultHandler("client-SendFile"));
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_NE(r.AllText().find("corrupted during transfer 0123456789ABCDEF0123456789ABCDEF vs"), std::string::npos)
        << r.AllText();
    EXPECT_FALSE(r.HasMessage("Change 2 submitted.")) << r.AllText();
    r = t.Ok(t.c1, "user-changes", {"-s", "pending"});
    EXPECT_NE(r.AllText().find("Change 2 on "), std::string::npos) << r.AllText();
    // A refused transfer must leave no archive behind, while the change itself stays pending under
    // number 2 for the retry.
    EXPECT_FALSE(PathExists(t.Archive("//depot/c.txt") + ",v"));
    // An honest retry of the pending change goes through.
    r = t.Ok(t.c1, "user-submit", {"-c", "2"});
    EXPECT_TRUE(r.HasMessage("Change 2 submitted.")) << r.AllText();
}

void SyncOtherWorkspace(MainRoad &t) {
    std::string why;
    ASSERT_TRUE(e2e::MakeWorkspace(t.c2, "ws2", "bob", t.ws2.Dir(), {}, &why)) << why;
    RunResult r = t.Ok(t.c2, "user-sync", {});
    EXPECT_EQ(r.Count("client-OpenFile"), 3) << r.Describe();
    // The mere presence of "commit" is counted, whatever its value. The three files are a.txt,
    // b.bin and c.txt.
    int committed = 0;
    for (const WireMsg &m : r.received)
        if (m.func == "client-CloseFile" && m.Get("commit")) committed++;
    EXPECT_EQ(committed, 3) << r.Describe();
    r = t.Ok(t.c2, "user-have", {});
    EXPECT_EQ(r.messages.size(), 3u) << r.AllText();
    // This comparison, and the one in EditAndResubmit, need ws1 to hold nothing but submitted
    // files. The steps that write n.txt and f.txt without submitting them therefore have to stay
    // behind both.
    EXPECT_EQ(e2e::DiffTrees(t.ws1.Dir(), t.ws2.Dir()), "");
}

void EditAndResubmit(MainRoad &t) {
    RunResult r = t.Ok(t.c1, "user-edit", {"a.txt"});
    // The pointer comes from r, so it is used up before r is assigned the result of the submit.
    const WireMsg *chmodMsg = r.Find("client-ChmodFile");
    ASSERT_NE(chmodMsg, nullptr) << r.Describe();
    EXPECT_EQ(Val(*chmodMsg, "perms"), "rw");
    t.ws1.Write("a.txt", "line one\nline 2\nline three\n");
    r = t.Ok(t.c1, "user-submit", {"-d", "two"});
    EXPECT_TRUE(r.HasMessage("edit //depot/a.txt#2")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Change 3 submitted.")) << r.AllText();
    std::string rcs = t.Archive("//depot/a.txt") + ",v";
    // Archive revisions are named after their change.
    EXPECT_NE(ShellOutput("rlog -h " + rcs + " 2>&1").find("head: 1.3"), std::string::npos)
        << ShellOutput("rlog -h " + rcs + " 2>&1");
    EXPECT_EQ(ShellOutput("co -q -p " + rcs + " 2>/dev/null"), t.ws1.Read("a.txt"));
    EXPECT_EQ(ShellOutput("co -q -p1.1 " + rcs + " 2>/dev/null"), "line one\nline two\n");
    // The other workspace takes the new revision.
    r = t.Ok(t.c2, "user-sync", {});
    EXPECT_EQ(r.Count("client-OpenFile"), 1) << r.Describe();
    EXPECT_EQ(e2e::DiffTrees(t.ws1.Dir(), t.ws2.Dir()), "");
}

void Reports(MainRoad &t) {
    RunResult r = t.Ok(t.c1, "user-files", {"//..."});
    std::string all = r.AllText();
    for (const char *line : {"//depot/a.txt#2 - edit change 3 (text)", "//depot/b.bin#1 - add change 1 (binary)",
                             "//depot/c.txt#1 - add change 2 (text)"})
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    r = t.Ok(t.c1, "user-changes", {});
    all = r.AllText();
    // The positions show the order, newest change first. Each is checked against npos before the
    // comparison, since npos is the largest size_t and a missing line would otherwise pass as one
    // that comes later.
    size_t three = all.find("Change 3 on "), two = all.find("Change 2 on "), one = all.find("Change 1 on ");
    ASSERT_NE(three, std::string::npos) << all;
    ASSERT_NE(two, std::string::npos) << all;
    ASSERT_NE(one, std::string::npos) << all;
    EXPECT_LT(three, two);
    EXPECT_LT(two, one);
    r = t.Ok(t.c1, "user-describe", {"-s", "3"});
    all = r.AllText();
    // The answer to describe is spread over messages and plain texts, so both are joined before
    // the search.
    for (const std::string &s : r.texts) all += s;
    EXPECT_NE(all.find("Affected files ..."), std::string::npos) << all;
    EXPECT_NE(all.find("//depot/a.txt#2 edit"), std::string::npos) << all;
    // The depot's head, printed, is what both workspaces hold.
    ScratchDir printed("q9e2eprint");
    std::string why;
    ASSERT_TRUE(e2e::PrintTree(t.c1, "//depot/...", "//depot/", printed.Dir(), &why)) << why;
    EXPECT_EQ(e2e::DiffTrees(printed.Dir(), t.ws2.Dir()), "");
}

void NestedCommandRefused(MainRoad &t) {
    // The step ruins its connection, so it runs on one of its own. c1 stays usable for the check
    // at the end and for the next step.
    auto c = t.Fresh("ws1", t.ws1.Dir());
    t.ws1.Write("n.txt", "nested\n");
    t.Ok(*c, "user-add", {"n.txt"});
    // While the submit waits for the file, a second command comes.
    c->SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        // The second command goes out first and the file is sent as usual after it. The submit
        // thus gets the answer it waits for, and the interruption is the one thing out of order.
        if (!cl.Send("user-files", cl.CommandVars(), {"//..."})) return false;
        return TestClient::DefaultHandler("client-SendFile")(cl, m);
    });
    RunResult r = c->Run("user-submit", {}, {"-d", "nested"});
    std::string all = r.AllText();
    EXPECT_NE(all.find("Command user-submit was unexpectedly interrupted by command user-files"), std::string::npos)
        << all;
    EXPECT_EQ(all.find("Change 4 submitted."), std::string::npos) << all;
    // The connection is spoilt for every later command.
    for (int i = 0; i < 3 && r.Released() && !r.HasMessage("Client side operation(s) failed.  Command aborted."); ++i) {
        r = c->Run("user-files", {}, {"//..."});
        all += "\n" + r.AllText();
    }
    EXPECT_TRUE(r.HasMessage("Client side operation(s) failed.  Command aborted.")) << all;
    r = t.Ok(t.c1, "user-files", {"//depot/n.txt"});
    EXPECT_FALSE(r.HasMessage("//depot/n.txt#1 - add change 4 (text)")) << r.AllText();
    c->End();
}

void ForgedTokenRefused(MainRoad &t) {
    auto c = t.Fresh("ws1", t.ws1.Dir());
    t.ws1.Write("f.txt", "forged\n");
    c->SetHandler("client-CheckFile", [](TestClient &cl, const WireMsg &m) {
        WireVars v = TestClient::Echo(m);
        std::string token = Val(m, "func2");
        // The new first character differs from the old one in every case: '0' turns into '1' and
        // anything else into '0'. The length and the other characters stay, so what is refused is
        // a token of the right form with a wrong value.
        token[0] = token[0] == '0' ? '1' : '0';
        TestClient::Put(v, "func2", token);
        TestClient::Put(v, "type", "text");
        return cl.Send(Val(m, "confirm"), v);
    });
    RunResult r = c->Run("user-add", {}, {"f.txt"});
    EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << r.AllText();
    // c1 works in the same workspace as the spoilt connection, so a file opened through the forged
    // answer would show up here.
    r = t.Ok(t.c1, "user-opened", {});
    EXPECT_EQ(r.AllText().find("//depot/f.txt"), std::string::npos) << r.AllText();
    c->End();
}

TEST_P(MainRoad, ScenarioTable) {
    const struct {
        const char *name;
        Step step;
    } rows[] = {
        // clang-format off
        {"create workspace", CreateWorkspace},
        {"add a text and a binary file", AddTextAndBinary},
        {"submit new files", SubmitNew},
        {"bad digest keeps the change pending", BadDigestKeepsPending},
        {"sync another workspace", SyncOtherWorkspace},
        {"edit and resubmit", EditAndResubmit},
        {"files, changes, describe", Reports},
        {"nested command refused", NestedCommandRefused},
        {"forged token refused", ForgedTokenRefused},
        // clang-format on
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        row.step(*this);
        // An ASSERT inside a step returns from that step alone. Without this line the following
        // steps would run on a history that was not made and bury the first failure. A failed
        // EXPECT does not stop the row.
        if (HasFatalFailure()) return;
    }
    c1.End();
    c2.End();
}

INSTANTIATE_TEST_SUITE_P(Roads, MainRoad, ::testing::Values(Road::Tcp, Road::Tls, Road::Stdio),
                         [](const ::testing::TestParamInfo<Road> &p) { return std::string(e2e::RoadName(p.param)); });

}   // namespace

namespace {

// A user without a workspace may list what was submitted, as files, dirs
// and print let them.
// Reports need no workspace: a client name the server does not know is
// no error for files, changes or describe.
TEST(NoWorkspace, ReportsNeedNoWorkspace) {
    e2e::Server srv(Road::Stdio);
    std::string why;
    ASSERT_TRUE(srv.Start(&why)) << why;
    TestClient c;
    ASSERT_TRUE(srv.Connect(c, &why)) << why;
    c.SetVar("client", "none");
    RunResult r = c.Run("user-files", {}, {"//..."});
    EXPECT_FALSE(r.HasMessage("Client 'none' unknown - use 'client' command to create it.")) << r.AllText();
    for (const char *func : {"user-changes", "user-describe"}) {
        // describe is given change 1, which does not exist on this empty server. An error about
        // the change is acceptable here; the one answer ruled out is the complaint about the
        // unknown client.
        r = c.Run(func, {},
                  std::string(func) == "user-describe" ? std::vector<std::string>{"1"} : std::vector<std::string>{});
        EXPECT_TRUE(r.Released()) << func << ": " << r.Describe();
        EXPECT_FALSE(r.HasMessage("Client 'none' unknown - use 'client' command to create it."))
            << func << ": " << r.AllText();
    }
    c.End();
}

}   // namespace
