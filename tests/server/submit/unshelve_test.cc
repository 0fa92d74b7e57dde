// unshelve through q9d and the test client: a shelf made by a real shelve
// in one workspace is restored into another, byte for byte, with the
// shelved actions; each file's disposition gives its message; resolves,
// digest checks, the exclusive lock and the acknowledgement's token.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "db/dbarray.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/dmstreamgen.h"
#include "kit/workspace.h"
#include "schema/schemas.h"
#include "schema/vocabactions.h"
#include "schema/vocabnumbers.h"
#include "server/frame/serverlocks.h"
#include "tests/server/shelf_helper.h"
#include "tests/server/task_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

const char BinaryBytes[] = "\x01\x02\x00\xff\xfe shelved\x00 binary\n";
const std::string Binary(BinaryBytes, sizeof BinaryBytes - 1);

struct UnshelveTest : ShelfRows<OpenTest> {
    int n = 0;
    // The unshelving workspace (a fresh one per Other()).
    std::unique_ptr<TestClient> otherClient;
    std::unique_ptr<ScratchDir> otherDir;
    std::string oname = "t-other";
    int others = 0;
    // Protocol variables every other workspace's client sends.
    std::vector<std::pair<std::string, std::string>> otherVars;
    TestClient &O() { return *otherClient; }
    ScratchDir &Ows() { return *otherDir; }

    RunResult Run(TestClient &cl, const char *func, std::vector<std::string> args) { return cl.Run(func, {}, args); }
    void Ok(TestClient &cl, const char *func, std::vector<std::string> args) {
        RunResult r = cl.Run(func, {}, args);
        ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << func << "\n" << r.Describe();
    }
    void Submit(TestClient &cl, const std::string &what) {
        RunResult s = cl.Run("user-submit", {}, {"-d", what});
        ASSERT_TRUE(s.AllText().find("submitted.") != std::string::npos) << s.AllText();
    }
    // A new change of ws holding what the test opens in it, then shelved.
    void ShelveAll() {
        RunResult r = c.Run("user-shelve", {}, {"-c", std::to_string(n)});
        ASSERT_TRUE(r.HasMessage("Change " + std::to_string(n) + " files shelved.")) << r.AllText();
    }
    void Other(int level = 0) {
        otherClient = std::make_unique<TestClient>();
        otherDir = std::make_unique<ScratchDir>("q9ws2");
        oname = others++ ? "t-other" + std::to_string(others) : "t-other";
        if (level) O().SetLevel(level);
        for (const auto &[name, value] : otherVars) O().SetVar(name, value);
        ASSERT_TRUE(SpawnHere(O()));
        MakeClient(O(), oname, Ows());
    }
    // The case mode every server of the test runs in ("-C"), empty for the default.
    std::string caseMode;
    bool SpawnHere(TestClient &cl) {
        if (caseMode.empty()) return Spawn(cl);
        return cl.SpawnServer(root.Dir(), {"-C", caseMode, "-L", root.Path("log")}, {"TEMP=" + root.Dir()},
                              root.Path("stderr"));
    }
    RunResult Unshelve(std::vector<std::string> args = {}) {
        args.insert(args.begin(), {"-s", std::to_string(n)});
        return O().Run("user-unshelve", {}, args);
    }
    std::vector<DmrWorking> OpenedBy(const std::string &client) {
        std::vector<DmrWorking> out;
        for (const DmrWorking &w : Working())
            if (S(w.WOclient) == client) out.push_back(w);
        return out;
    }
    DmrWorking ShelfRow(const std::string &key) {
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKINGX))
            if (S(w.WOcfile) == key) return w;
        return DmrWorking();
    }
    std::vector<DmrResolve> Resolves() { return Rows<DmrResolve>(TBL_RESOLVE); }
    std::vector<DmrHave> Haves(const std::string &client) {
        std::vector<DmrHave> out;
        for (const DmrHave &h : Rows<DmrHave>(TBL_HAVE))
            if (S(h.HAcfile).rfind("//" + client + "/", 0) == 0) out.push_back(h);
        return out;
    }
    // An expanded keyword folded back to its name.
    static std::string Folded(std::string s) {
        size_t at = s.find("$Id: ");
        if (at != std::string::npos) s.replace(at, s.find('$', at + 1) - at + 1, "$Id$");
        return s;
    }
    static bool Present(const std::string &path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    bool Exec(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && (st.st_mode & 0100);
    }
    // The content table, opened in change nt of ws over a.txt and gone.txt
    // submitted: a.txt edited, gone.txt deleted, and added: text with CRLF
    // line ends, a binary file with NUL bytes, an empty file, a 3 MB file,
    // a +x file, a +k file and a UTF-8 file with a byte-order mark.
    void OpenContentTable(const std::string &nt) {
        Ok(c, "user-edit", {"-c", nt, "a.txt"});
        chmod(ws.Path("a.txt").c_str(), 0644);
        ws.Write("a.txt", "second\n");
        Ok(c, "user-delete", {"-c", nt, "gone.txt"});
        ws.Write("crlf.txt", "one\r\ntwo\r\n");
        ws.Write("b.bin", Binary);
        ws.Write("empty", "");
        std::string big;
        for (int i = 0; big.size() < 3 * 1024 * 1024; i++) big += "line " + std::to_string(i) + " of a big file\n";
        ws.Write("big.txt", big);
        ws.Write("run.sh", "#!/bin/sh\necho run\n");
        chmod(ws.Path("run.sh").c_str(), 0755);
        ws.Write("k.txt", "id $Id$ here\n");
        ws.Write("bom.txt", "\xef\xbb\xbfutf-8 with a mark\n");
        Ok(c, "user-add", {"-c", nt, "crlf.txt", "empty", "big.txt"});
        Ok(c, "user-add", {"-c", nt, "-t", "binary", "b.bin"});
        Ok(c, "user-add", {"-c", nt, "-t", "text+x", "run.sh"});
        Ok(c, "user-add", {"-c", nt, "-t", "text+k", "k.txt"});
        Ok(c, "user-add", {"-c", nt, "bom.txt"});
    }
    // The other workspace holds the content table as ws does.
    void ExpectContentTable() {
        for (const char *f : {"a.txt", "crlf.txt", "b.bin", "empty", "big.txt", "run.sh", "bom.txt"})
            EXPECT_EQ(Ows().Read(f), ws.Read(f)) << f;
        EXPECT_EQ(Folded(Ows().Read("k.txt")), Folded(ws.Read("k.txt")));
        EXPECT_FALSE(Present(Ows().Path("gone.txt")));
        EXPECT_TRUE(Exec(Ows().Path("run.sh")));
        EXPECT_FALSE(Exec(Ows().Path("a.txt")));
    }
};

// Every kind of content goes through the shelf and comes out equal in the
// other workspace, opened there with the shelved action.
TEST_F(UnshelveTest, RoundTripIsByteExact) {
    ws.Write("a.txt", "first\n");
    ws.Write("gone.txt", "to be deleted\n");
    Ok(c, "user-add", {"a.txt", "gone.txt"});
    Submit(c, "first");
    n = NewChange();
    const std::string nt = std::to_string(n);
    OpenContentTable(nt);
    if (HasFatalFailure()) return;
    ShelveAll();
    if (HasFatalFailure()) return;

    Other();
    if (HasFatalFailure()) return;
    RunResult sync = O().Run("user-sync", {}, {});
    ASSERT_TRUE(sync.Released()) << sync.Describe();
    ASSERT_TRUE(Present(Ows().Path("gone.txt")));
    RunResult r = Unshelve();
    ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - unshelved, opened for edit")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/gone.txt#1 - unshelved, opened for delete")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/b.bin#none - unshelved, opened for add")) << r.AllText();
    for (int i = 0; const WireMsg *m = r.Find("client-Ack", i); i++) {
        EXPECT_EQ(Val(*m, "confirm"), "dm-UnshelveFile");
        EXPECT_EQ(Val(*m, "handle"), "unshelve");
        EXPECT_EQ(Val(*m, "dataHandle"), "unshelvedata");
        EXPECT_NE(m->Get("shelveFile"), nullptr);
    }
    EXPECT_EQ(r.Count("client-Ack"), 9) << r.Describe();

    ExpectContentTable();

    std::map<std::string, DmrWorking> opened;
    for (const DmrWorking &w : OpenedBy(oname)) opened[S(w.WOdfile)] = w;
    ASSERT_EQ(opened.size(), 9u);
    EXPECT_EQ(opened["//depot/a.txt"].WOaction, ActEdit);
    EXPECT_EQ(opened["//depot/a.txt"].WOhrev, 1);
    EXPECT_EQ(opened["//depot/gone.txt"].WOaction, ActDelete);
    EXPECT_EQ(opened["//depot/b.bin"].WOaction, ActAdd);
    for (const auto &[f, w] : opened) {
        EXPECT_EQ(S(w.WOuser), "tester") << f;
        EXPECT_EQ(w.WOchange, 0) << f;
        EXPECT_EQ(S(w.WOcfile), "//t-other/" + f.substr(8)) << f;
    }
    // The shelf stays, and the first workspace keeps its files opened.
    EXPECT_EQ(OpenedBy("t-ws").size(), 9u);
    EXPECT_EQ(Rows<DmrWorking>(TBL_WORKINGX).size(), 9u);
}

// A server switched to Unicode with "q9d -xi", whose clients speak utf8
// (character set 1).
struct UnicodeUnshelve : UnshelveTest {
    void Configure() override {
        const std::string out = ShellOutput(kit::DefaultServerProgram() + " -r " + root.Dir() + " -xi 2>&1");
        ASSERT_NE(out.find("Server switched to Unicode mode."), std::string::npos) << out;
        Config("any", "server.filecharset", "1");
    }
    void SetUp() override {
        c.SetVar("unicode", "");
        c.SetVar("charset", "1");
        otherVars = {{"unicode", ""}, {"charset", "1"}};
        UnshelveTest::SetUp();
    }
};

// utf16 and unicode files come back through the shelf byte for byte,
// written with their type and the character set they were opened with.
TEST_F(UnicodeUnshelve, Utf16AndUnicodeRoundTrip) {
    const std::string u16("\xff\xfeh\0i\0\n\0", 8), u8 = "caf\xc3\xa9\n";
    n = NewChange();
    const std::string nt = std::to_string(n);
    ws.Write("w.txt", u16);
    ws.Write("u.txt", u8);
    Ok(c, "user-add", {"-c", nt, "-t", "utf16", "w.txt"});
    Ok(c, "user-add", {"-c", nt, "-t", "unicode", "u.txt"});
    ShelveAll();
    if (HasFatalFailure()) return;
    Other();
    if (HasFatalFailure()) return;
    RunResult r = Unshelve();
    ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
    EXPECT_EQ(Ows().Read("w.txt"), u16);
    EXPECT_EQ(Ows().Read("u.txt"), u8);
    std::map<std::string, const WireMsg *> sent;
    for (int i = 0; const WireMsg *m = r.Find("client-OpenFile", i); i++) sent[Val(*m, "path")] = m;
    ASSERT_EQ(sent.size(), 2u) << r.Describe();
    for (const char *f : {"w.txt", "u.txt"}) {
        SCOPED_TRACE(f);
        const WireMsg *m = sent[Ows().Path(f)];
        ASSERT_NE(m, nullptr) << r.Describe();
        EXPECT_EQ(Val(*m, "charset"), "1");
    }
    EXPECT_EQ(Val(*sent[Ows().Path("w.txt")], "type"), "O00");
    EXPECT_EQ(Val(*sent[Ows().Path("u.txt")], "type"), "800");
    std::map<std::string, DmrWorking> opened;
    for (const DmrWorking &w : OpenedBy(oname)) opened[S(w.WOdfile)] = w;
    ASSERT_EQ(opened.size(), 2u);
    for (const char *f : {"w.txt", "u.txt"}) {
        const DmrWorking shelved = ShelfRow("//" + nt + "/depot/" + f);
        EXPECT_EQ(opened[std::string("//depot/") + f].WOtype, shelved.WOtype) << f;
        EXPECT_EQ(opened[std::string("//depot/") + f].WOaction, ActAdd) << f;
    }

    // The same through a reshelve into a new change and an unshelve of that.
    RunResult re = c.Run("user-reshelve", {}, {"-s", nt});
    ASSERT_TRUE(re.Released() && re.WorstSeverity() < 3) << re.Describe();
    int m = 0;
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) m = std::max(m, (int)ch.CHchange);
    ASSERT_TRUE(re.HasMessage("Change " + std::to_string(m) + " files shelved.")) << re.AllText();
    Other();
    if (HasFatalFailure()) return;
    n = m;
    RunResult again = Unshelve();
    ASSERT_TRUE(again.Released() && again.WorstSeverity() < 3) << again.Describe();
    EXPECT_EQ(Ows().Read("w.txt"), u16);
    EXPECT_EQ(Ows().Read("u.txt"), u8);
    for (const char *f : {"w.txt", "u.txt"}) {
        const DmrWorking shelved = ShelfRow("//" + nt + "/depot/" + f);
        bool seen = false;
        for (const DmrWorking &w : OpenedBy(oname))
            if (S(w.WOdfile) == std::string("//depot/") + f) {
                seen = true;
                EXPECT_EQ(w.WOtype, shelved.WOtype) << f;
                EXPECT_EQ(w.WOaction, ActAdd) << f;
                EXPECT_EQ(w.WOstatus >> 24, shelved.WOstatus >> 24) << f << ": the character set";
            }
        EXPECT_TRUE(seen) << f << "\n" << again.AllText();
    }
}

// The shelf of the table: a.txt and the +l file l.txt submitted, then in
// change N a.txt and l.txt edited and x.txt added, and shelved.
// A branched edit onto an existing target opens the target with the
// character set of the target's head, whether the workspace has the head
// (synced) or is sent it first.
TEST_F(UnicodeUnshelve, BranchedEditTakesTheTargetsCharset) {
    ASSERT_EQ(RunShell("mkdir -p '" + ws.Path("main") + "' '" + ws.Path("rel") + "'"), 0);
    ws.Write("main/a.txt", "main a\n");
    ws.Write("rel/a.txt", "rel a\n");
    Ok(c, "user-add", {"-t", "utf8", "main/a.txt", "rel/a.txt"});
    Submit(c, "first");
    n = NewChange();
    Ok(c, "user-edit", {"-c", std::to_string(n), "main/a.txt"});
    ShelveAll();
    if (HasFatalFailure()) return;
    c.QueueForm("Branch: br\nView:\n\t//depot/main/... //depot/rel/...\n");
    ASSERT_TRUE(c.Run("user-branch", {}, {"-i"}).Released());
    int headCharset = -1;
    for (const DmrRev &rv : Rows<DmrRev>(TBL_REV))
        if (S(rv.REdfile) == "//depot/rel/a.txt") headCharset = (rv.REalazy >> 24) & 0x7f;
    ASSERT_GE(headCharset, 1);
    for (bool synced : {true, false}) {
        SCOPED_TRACE(synced ? "have row at the head" : "no have row");
        Other();
        if (HasFatalFailure()) return;
        if (synced) Ok(O(), "user-sync", {"//depot/rel/a.txt"});
        RunResult r = Unshelve({"-b", "br"});
        ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
        std::vector<DmrWorking> opened = OpenedBy(oname);
        ASSERT_EQ(opened.size(), 1u) << r.AllText();
        EXPECT_EQ(S(opened[0].WOdfile), "//depot/rel/a.txt");
        EXPECT_EQ((opened[0].WOstatus >> 24) & 0x7f, headCharset);
    }
}

// A shelved add whose file was submitted meanwhile: the pending resolve
// carries a character set difference only when the submitted file's set
// differs from the shelved one's.
TEST_F(UnicodeUnshelve, ReplacedAddComparesTheSubmittedCharset) {
    n = NewChange();
    for (const char *f : {"x.txt", "y.txt"}) {
        ws.Write(f, "shelved add\n");
        Ok(c, "user-add", {"-c", std::to_string(n), "-t", "utf8", f});
    }
    ShelveAll();
    if (HasFatalFailure()) return;
    const struct {
        const char *file, *charset;
        bool marked;
    } cases[] = {{"x.txt", "3", true}, {"y.txt", "1", false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.file) + " submitted with charset " + k.charset);
        otherVars = {{"unicode", ""}, {"charset", k.charset}};
        Other();
        if (HasFatalFailure()) return;
        Ows().Write(k.file, "added elsewhere\n");
        Ok(O(), "user-add", {"-t", "utf8", k.file});
        Submit(O(), "meanwhile");
        RunResult r = Unshelve({std::string("//depot/") + k.file});
        ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
        std::vector<DmrResolve> rs;
        for (const DmrResolve &x : Resolves())
            if (S(x.RStfile) == "//" + oname + "/" + k.file) rs.push_back(x);
        ASSERT_EQ(rs.size(), 1u) << r.AllText();
        EXPECT_EQ((rs[0].RSstate & 0x1000) != 0, k.marked) << rs[0].RSstate;
    }
}

struct UnshelveCases : UnshelveTest {
    void Prepare() {
        ws.Write("a.txt", "first\n");
        ws.Write("l.txt", "locked\n");
        Ok(c, "user-add", {"a.txt"});
        Ok(c, "user-add", {"-t", "text+l", "l.txt"});
        Submit(c, "first");
        n = NewChange();
        const std::string nt = std::to_string(n);
        Ok(c, "user-edit", {"-c", nt, "a.txt", "l.txt"});
        chmod(ws.Path("a.txt").c_str(), 0644);
        ws.Write("a.txt", "second\n");
        ws.Write("x.txt", "shelved add\n");
        Ok(c, "user-add", {"-c", nt, "x.txt"});
        ShelveAll();
    }
};

struct DispositionCase {
    const char *name;
    int level;                                     // 0: the test client's own
    std::function<void(UnshelveCases &)> before;   // in t-other, before the unshelve
    const char *file;                              // the argument
    std::vector<std::string> told;                 // %N% is the shelf
    int resolves;                                  // db.resolve rows of t-other after
    int checks;                                    // "client-CheckFile" requests
    int opened;                                    // t-other's opened rows after
    int how = -1;                                  // the resolve's how, when one is kept
    const char *untold = nullptr;                  // a depot file no line names
};

TEST_F(UnshelveCases, EachDispositionGivesItsMessage) {
    Prepare();
    if (HasFatalFailure()) return;
    auto editA = [](const char *content) {
        return [content](UnshelveCases &t) {
            t.Ok(t.O(), "user-sync", {});
            t.Ok(t.O(), "user-edit", {"a.txt"});
            chmod(t.Ows().Path("a.txt").c_str(), 0644);
            t.Ows().Write("a.txt", content);
        };
    };
    const std::vector<DispositionCase> cases = {
        {"edit with have",
         0,
         [](UnshelveCases &t) { t.Ok(t.O(), "user-sync", {}); },
         "//depot/a.txt",
         {"//depot/a.txt#1 - unshelved, opened for edit"},
         0,
         0,
         1},
        {"edit over a differing edit",
         0,
         editA("mine\n"),
         "//depot/a.txt",
         {"//depot/a.txt#1 - unshelved, opened for edit",
          "//depot/a.txt - must resolve //depot/a.txt@=%N% before submitting"},
         1,
         1,
         1},
        {"edit over the same edit",
         0,
         editA("second\n"),
         "//depot/a.txt",
         {"//depot/a.txt#1 - unshelved, opened for edit"},
         0,
         1,
         1},
        {"edit over an edit at level 68",
         68,
         editA("mine\n"),
         "//depot/a.txt",
         {"//depot/a.txt - can't unshelve (already opened for edit)"},
         0,
         0,
         1},
        {"opened for delete",
         0,
         [](UnshelveCases &t) {
             t.Ok(t.O(), "user-sync", {});
             t.Ok(t.O(), "user-delete", {"a.txt"});
         },
         "//depot/a.txt",
         {"//depot/a.txt - can't unshelve (already opened for delete)"},
         0,
         0,
         1},
        {"add onto a live head",
         0,
         [](UnshelveCases &t) {
             t.Ows().Write("x.txt", "theirs\n");
             t.Ok(t.O(), "user-add", {"x.txt"});
             t.Submit(t.O(), "theirs");
         },
         "//depot/x.txt",
         {"//depot/x.txt#1 - unshelved, opened for edit",
          "//depot/x.txt - must resolve //depot/x.txt#1 before submitting"},
         1,
         0,
         1,
         6},
        {"opened here under another client path",
         0,
         [](UnshelveCases &t) {
             t.Ok(t.O(), "user-sync", {});
             t.Ok(t.O(), "user-edit", {"a.txt"});
             // The view now maps the file elsewhere; its opened row keeps the old path.
             t.O().QueueForm("Client: " + t.oname + "\nRoot: " + t.Ows().Dir() + "\nView:\n\t//depot/... //" + t.oname +
                             "/...\n\t//depot/a.txt //" + t.oname + "/moved/a.txt\n");
             t.Ok(t.O(), "user-client", {"-i"});
         },
         "//depot/a.txt",
         {"//depot/a.txt - can't unshelve (already opened for edit using a different client view path)"},
         0,
         0,
         1},
        {"exclusive file opened elsewhere",
         0,
         [](UnshelveCases &t) { t.Ok(t.O(), "user-sync", {}); },
         "//depot/l.txt",
         {"//depot/l.txt - can't edit exclusive file already opened", "//depot/l.txt - also opened by tester@t-ws"},
         0,
         0,
         0},
        {"an overlay maps two shelved files onto one path: the lower line's",
         0,
         [](UnshelveCases &t) {
             t.O().QueueForm("Client: " + t.oname + "\nRoot: " + t.Ows().Dir() + "\nView:\n\t//depot/... //" + t.oname +
                             "/...\n\t+//depot/x.txt //" + t.oname + "/a.txt\n");
             t.Ok(t.O(), "user-client", {"-i"});
             t.Ok(t.O(), "user-sync", {});
         },
         "a.txt",
         {"//depot/a.txt#1 - unshelved, opened for edit"},
         0,
         0,
         1,
         -1,
         "//depot/x.txt"},
        {"a file the shelf does not hold",
         0,
         [](UnshelveCases &) {},
         "//depot/nothere.txt",
         {"//depot/nothere.txt - no such file(s)."},
         0,
         0,
         0},
    };
    for (const DispositionCase &k : cases) {
        SCOPED_TRACE(k.name);
        Other(k.level);
        if (HasFatalFailure()) return;
        k.before(*this);
        if (HasFatalFailure()) return;
        RunResult r = Unshelve({k.file});
        ASSERT_TRUE(r.Released()) << r.Describe();
        for (std::string told : k.told) {
            size_t at = told.find("%N%");
            if (at != std::string::npos) told.replace(at, 3, std::to_string(n));
            EXPECT_TRUE(r.HasMessage(told)) << told << "\n" << r.AllText();
        }
        int resolves = 0;
        for (const DmrResolve &x : Resolves()) {
            if (S(x.RStfile).rfind("//" + oname + "/", 0) != 0) continue;
            resolves++;
            if (k.how >= 0) { EXPECT_EQ(x.RShow, k.how); }
        }
        EXPECT_EQ(resolves, k.resolves) << r.AllText();
        EXPECT_EQ(r.Count("client-CheckFile"), k.checks);
        EXPECT_EQ((int)OpenedBy(oname).size(), k.opened);
        if (k.untold) {
            EXPECT_EQ(r.AllText().find(k.untold), std::string::npos) << r.AllText();
            for (const DmrWorking &w : OpenedBy(oname)) EXPECT_NE(S(w.WOdfile), k.untold);
        }
    }
}

// Asking to bypass an exclusive lock changes nothing while
// "filetype.bypasslock" is not set.
TEST_F(UnshelveCases, BypassIgnoredWithoutTheSetting) {
    Prepare();
    if (HasFatalFailure()) return;
    Other();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {});
    RunResult r = Unshelve({"--bypass-exclusive-lock", "//depot/l.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/l.txt - can't edit exclusive file already opened")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/l.txt - also opened by tester@t-ws")) << r.AllText();
    EXPECT_TRUE(OpenedBy(oname).empty()) << r.AllText();
}

// A file the client cannot write is not recorded: neither its opened row
// nor the resolve it would have needed.
TEST_F(UnshelveCases, DeclinedFileLeavesNoRows) {
    Prepare();
    if (HasFatalFailure()) return;
    Other();
    if (HasFatalFailure()) return;
    Ows().Write("x.txt", "theirs\n");
    Ok(O(), "user-add", {"x.txt"});
    Submit(O(), "theirs");
    Other();
    if (HasFatalFailure()) return;
    // A directory where the file goes.
    ASSERT_EQ(RunShell("mkdir -p '" + Ows().Path("x.txt") + "/inside'"), 0);
    RunResult r = Unshelve({"//depot/x.txt"});
    EXPECT_EQ(r.Count("client-Ack"), 1) << r.Describe();
    EXPECT_TRUE(OpenedBy(oname).empty()) << r.AllText();
    for (const DmrResolve &x : Resolves()) EXPECT_NE(S(x.RStfile).rfind("//" + oname + "/", 0), 0u) << S(x.RStfile);
}

// The acknowledgement's token covers what it echoes: another shelved file
// named in it is refused and nothing is recorded.
TEST_F(UnshelveCases, ForgedAcknowledgementIsRefused) {
    Prepare();
    if (HasFatalFailure()) return;
    Other();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {});
    const std::string nt = std::to_string(n);
    O().SetHandler("client-Ack", [&](TestClient &cl, const WireMsg &m) {
        return cl.Answer(m, true, {{"shelveFile", "//" + nt + "/depot/x.txt"}});
    });
    RunResult r = Unshelve({"//depot/a.txt"});
    EXPECT_GE(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_TRUE(OpenedBy(oname).empty()) << r.AllText();
}

// The flush compares each file with the shelf as it is stored then: a
// shelved file locked, re-shelved with other content or gone meanwhile is
// refused with a warning and nothing of it is written.
TEST_F(UnshelveCases, ShelfChangedDuringTransfer) {
    Prepare();
    if (HasFatalFailure()) return;
    const std::string key = "//" + std::to_string(n) + "/depot/a.txt";
    struct Case {
        const char *name;
        std::function<void(DmrWorking &)> change;   // null: the row goes
    };
    const std::vector<Case> cases = {
        {"locked", [](DmrWorking &w) { w.WOislocked = 1; }},
        {"other content", [](DmrWorking &w) { w.WOdigest[0] ^= 0xff; }},
        {"deleted", nullptr},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const DmrWorking saved = ShelfRow(key);
        ASSERT_EQ(S(saved.WOcfile), key);
        Other();
        if (HasFatalFailure()) return;
        Ok(O(), "user-sync", {});
        auto ack = TestClient::DefaultHandler("client-Ack");
        O().SetHandler("client-Ack", [&](TestClient &cl, const WireMsg &m) {
            WithDm([&](Dm &dm) {
                if (k.change) {
                    DmrWorking w = saved;
                    k.change(w);
                    kit::PutRow(dm, TBL_WORKINGX, w);
                } else {
                    Error e;
                    dm.DelShelvedWorking(saved, 0, &e);
                }
            });
            return ack(cl, m);
        });
        RunResult r = Unshelve({"//depot/a.txt"});
        EXPECT_TRUE(r.HasMessage("//depot/a.txt - warning: shelved file was modified during transfer!")) << r.AllText();
        EXPECT_TRUE(OpenedBy(oname).empty()) << r.AllText();
        Put(TBL_WORKINGX, saved);
    }
}

// A file re-shelved with other content while the files travel is refused
// only where its acknowledgement carries the digest to compare (content
// sent, "checkSum"); the delete, whose acknowledgement carries none, is
// written.
TEST_F(UnshelveTest, ReshelvedMeanwhileIsRefusedOnlyWithTheDigest) {
    ws.Write("a.txt", "first\n");
    ws.Write("gone.txt", "to be deleted\n");
    Ok(c, "user-add", {"a.txt", "gone.txt"});
    Submit(c, "first");
    n = NewChange();
    const std::string nt = std::to_string(n);
    Ok(c, "user-edit", {"-c", nt, "a.txt"});
    chmod(ws.Path("a.txt").c_str(), 0644);
    ws.Write("a.txt", "second\n");
    Ok(c, "user-delete", {"-c", nt, "gone.txt"});
    ShelveAll();
    if (HasFatalFailure()) return;
    std::vector<DmrWorking> shelved;
    for (const char *f : {"a.txt", "gone.txt"}) {
        shelved.push_back(ShelfRow("//" + nt + "/depot/" + f));
        ASSERT_EQ(S(shelved.back().WOcfile), "//" + nt + "/depot/" + f);
    }
    Other();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {});
    int acks = 0;
    std::set<std::string> withDigest;
    auto ack = TestClient::DefaultHandler("client-Ack");
    O().SetHandler("client-Ack", [&](TestClient &cl, const WireMsg &m) {
        if (m.Get("checkSum")) withDigest.insert(Val(m, "shelveFile"));
        if (!acks++)
            WithDm([&](Dm &dm) {
                for (DmrWorking w : shelved) {
                    w.WOdigest[0] ^= 0xff;
                    kit::PutRow(dm, TBL_WORKINGX, w);
                }
            });
        return ack(cl, m);
    });
    RunResult r = Unshelve();
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(acks, 2) << r.Describe();
    EXPECT_EQ(withDigest, std::set<std::string>{"//" + nt + "/depot/a.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/a.txt - warning: shelved file was modified during transfer!")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("//depot/gone.txt - warning: shelved file was modified during transfer!")) << r.AllText();
    std::vector<std::string> opened;
    for (const DmrWorking &w : OpenedBy(oname)) opened.push_back(S(w.WOdfile) + " " + std::to_string(w.WOaction));
    EXPECT_EQ(opened, std::vector<std::string>{"//depot/gone.txt " + std::to_string(ActDelete)});
}

// Stops of the plan, and a pending change without a shelf.
TEST_F(UnshelveCases, StoppingMessages) {
    Prepare();
    if (HasFatalFailure()) return;
    Other();
    if (HasFatalFailure()) return;
    const int empty = NewChange();
    RunResult none = O().Run("user-unshelve", {}, {"-s", std::to_string(empty)});
    EXPECT_TRUE(none.HasMessage("Change " + std::to_string(empty) + " - no file(s) to unshelve.")) << none.AllText();

    const std::string key = "//" + std::to_string(n) + "/depot/a.txt";
    DmrWorking a = ShelfRow(key);
    ASSERT_EQ(S(a.WOcfile), key);
    DmrWorking locked = a;
    locked.WOislocked = 1;
    Put(TBL_WORKINGX, locked);
    RunResult r = Unshelve();
    EXPECT_TRUE(r.HasMessage("File(s) in this shelve are locked - try again later!")) << r.AllText();
    EXPECT_TRUE(OpenedBy(oname).empty());
    EXPECT_EQ(r.Count("client-Ack"), 0);
    Put(TBL_WORKINGX, a);

    O().QueueForm("Client: " + oname + "\nRoot: " + Ows().Dir() + "\nView:\n\t//depot/... //" + oname +
                  "/...\nChangeView:\n\t//depot/...@1\n");
    ASSERT_TRUE(O().Run("user-client", {}, {"-i"}).Released());
    RunResult cv = Unshelve({"//depot/a.txt"});
    EXPECT_TRUE(cv.HasMessage("//" + oname + "/a.txt - can't unshelve from revision at change " + std::to_string(n) +
                              " (restricted by client's ChangeView)"))
        << cv.AllText();
    EXPECT_TRUE(OpenedBy(oname).empty());
}

// A shelf that holds a pending delete of a file never added (the how-16
// resolve a branched edit onto a missing target leaves) cannot be
// unshelved where the file exists: nothing of it is opened.
TEST_F(UnshelveCases, PendingDeleteOntoAnExistingFileIsRefused) {
    Prepare();
    if (HasFatalFailure()) return;
    const int m = NewChange();
    ShelveFile(m, "a.txt", ActDelete, 0, "text", "");
    if (HasFatalFailure()) return;
    DmrResolve res;
    res.RStfile.Set(("//" + std::to_string(m) + "/depot/a.txt").c_str());
    res.RSffile.Set(("//" + std::to_string(n) + "/depot/main/a.txt").c_str());
    res.RSbfile.Set("//depot/main/a.txt");
    res.RSefrev = 1;
    res.RShow = HowIgnoredDelete;
    res.RSstate = 0x12;
    Put(TBL_RESOLVEX, res);
    MarkShelved(m);
    Other();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {});
    RunResult r = O().Run("user-unshelve", {}, {"-s", std::to_string(m)});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Can't unshelve //depot/a.txt to open for delete: file already exists.")) << r.AllText();
    EXPECT_EQ(r.Count("client-Ack"), 0);
    EXPECT_TRUE(OpenedBy(oname).empty());
    EXPECT_EQ(Ows().Read("a.txt"), "first\n");
    for (const DmrResolve &x : Resolves()) EXPECT_NE(S(x.RStfile).rfind("//" + oname + "/", 0), 0u) << S(x.RStfile);
}

// A graph workspace has no unshelve, even from an application that knows
// graph workspaces: the command is refused before any file is looked at.
TEST_F(UnshelveCases, GraphWorkspaceIsRefused) {
    Prepare();
    if (HasFatalFailure()) return;
    Other();
    if (HasFatalFailure()) return;
    WithDm([&](Dm &dm) {
        Error e;
        DmrDomain row;
        ASSERT_TRUE(dm.GetDomain('c', StrRef(oname.c_str()), row, 1, &e)) << ErrorText(e);
        row.DOoptions |= 0x80000;
        dm.PutDomain(row, 1, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    // An application that knows graph workspaces passes the gate.
    O().SetVar("enableGraph", "yes");
    for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"-n"}}) {
        RunResult r = Unshelve(args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("This operation is not supported.")) << r.AllText();
        EXPECT_EQ(r.Count("client-OpenFile"), 0);
        EXPECT_EQ(r.Count("client-CheckFile"), 0);
    }
    EXPECT_TRUE(OpenedBy(oname).empty());
}

// A preview sends no file and no acknowledgement and writes nothing, but
// still asks about the files opened here.
TEST_F(UnshelveCases, PreviewWritesNothing) {
    Prepare();
    if (HasFatalFailure()) return;
    Other();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {});
    Ok(O(), "user-edit", {"a.txt"});
    RunResult r = Unshelve({"-n"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/x.txt#none - unshelved, opened for add")) << r.AllText();
    EXPECT_EQ(r.Count("client-Ack"), 0);
    EXPECT_EQ(r.Count("client-OpenFile"), 0);
    EXPECT_EQ(r.Count("client-CheckFile"), 1);
    EXPECT_EQ(OpenedBy(oname).size(), 1u);
    EXPECT_TRUE(Resolves().empty());
}

// A preview holds the workspace's "clients" lock, exclusive, while it
// asks about the files opened here; the lock goes with the command.
TEST_F(UnshelveCases, PreviewHoldsTheClientsLock) {
    Prepare();
    if (HasFatalFailure()) return;
    Other();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {});
    Ok(O(), "user-edit", {"a.txt"});
    // Whether another process could take the lock now.
    auto lockFree = [&] {
        StrBuf esc, path;
        ServerLockFile::EscapeName(StrRef(oname.c_str()), esc);
        ServerLockFile::LockPath(StrRef(root.Path("server.locks").c_str()), StrRef("clients"), esc, path);
        const int fd = open(path.Text(), O_RDONLY);
        if (fd < 0) return true;
        const bool free = flock(fd, LOCK_SH | LOCK_NB) == 0;
        close(fd);
        return free;
    };
    int asked = 0;
    bool freeMeanwhile = true;
    auto check = TestClient::DefaultHandler("client-CheckFile");
    O().SetHandler("client-CheckFile", [&](TestClient &cl, const WireMsg &m) {
        asked++;
        freeMeanwhile = lockFree();
        return check(cl, m);
    });
    RunResult r = Unshelve({"-n"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/x.txt#none - unshelved, opened for add")) << r.AllText();
    EXPECT_EQ(asked, 1) << r.Describe();
    EXPECT_FALSE(freeMeanwhile);
    EXPECT_TRUE(lockFree());
}

// -c puts the files into another pending change of the caller; the rows
// come in depot-file order.
TEST_F(UnshelveCases, IntoAnotherChangeInDepotOrder) {
    Prepare();
    if (HasFatalFailure()) return;
    Other();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {});
    const int target = NewChange(oname);
    RunResult r = Unshelve({"-c", std::to_string(target), "//depot/x.txt", "//depot/a.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string all = r.AllText();
    size_t a = all.find("//depot/a.txt#1 - unshelved"), x = all.find("//depot/x.txt#none - unshelved");
    ASSERT_NE(a, std::string::npos) << all;
    ASSERT_NE(x, std::string::npos) << all;
    EXPECT_LT(a, x);
    std::vector<DmrWorking> opened = OpenedBy(oname);
    ASSERT_EQ(opened.size(), 2u);
    for (const DmrWorking &w : opened) EXPECT_EQ(w.WOchange, target) << S(w.WOdfile);
}

// Both halves of a move come together; one alone is refused.
TEST_F(UnshelveTest, MoveHalfAloneIsRefused) {
    ws.Write("a.txt", "first\n");
    Ok(c, "user-add", {"a.txt"});
    Submit(c, "first");
    n = NewChange();
    const std::string nt = std::to_string(n);
    Ok(c, "user-edit", {"-c", nt, "a.txt"});
    Ok(c, "user-move", {"-c", nt, "a.txt", "b.txt"});
    ShelveAll();
    if (HasFatalFailure()) return;
    Other();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {});
    RunResult half = Unshelve({"//depot/a.txt"});
    EXPECT_TRUE(half.HasMessage("//depot/a.txt - needs tofile //depot/b.txt")) << half.AllText();
    EXPECT_TRUE(OpenedBy(oname).empty());
    RunResult both = Unshelve();
    ASSERT_TRUE(both.Released()) << both.Describe();
    EXPECT_TRUE(both.HasMessage("//depot/a.txt#1 - unshelved, opened for move/delete")) << both.AllText();
    EXPECT_TRUE(both.HasMessage("//depot/b.txt#1 - unshelved, opened for move/add")) << both.AllText();
    EXPECT_EQ(OpenedBy(oname).size(), 2u);
    EXPECT_FALSE(Present(Ows().Path("a.txt")));
    EXPECT_EQ(Ows().Read("b.txt"), "first\n");
}

// reshelve copies a shelf on the server: into a new change with the
// source's description, or into a pending change of the caller, whose
// files it replaces only with -f. The copy unshelves like the source.
TEST_F(UnshelveCases, ReshelveCopiesTheShelf) {
    Prepare();
    if (HasFatalFailure()) return;
    const std::string nt = std::to_string(n);
    RunResult r = c.Run("user-reshelve", {}, {"-s", nt});
    ASSERT_TRUE(r.Released()) << r.Describe();
    int m = 0;
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) m = std::max(m, (int)ch.CHchange);
    ASSERT_GT(m, n);
    const std::string mt = std::to_string(m);
    EXPECT_TRUE(r.HasMessage("Change " + mt + " files shelved.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("edit //depot/a.txt#1")) << r.AllText();
    EXPECT_EQ(S(Change(m).CHdesc), S(Change(n).CHdesc));
    EXPECT_EQ(Change(m).CHstatus & 2, 2);
    int copied = 0;
    for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKINGX))
        if (S(w.WOcfile).rfind("//" + mt + "/", 0) == 0) {
            copied++;
            EXPECT_EQ(S(w.WOclient), mt);
            EXPECT_EQ(w.WOchange, m);
        }
    EXPECT_EQ(copied, 3);
    EXPECT_EQ(ShellOutput("zcat '" + Archive("//depot/a.txt") + ",d/1." + mt + ".gz'"), "second\n");

    // Into that change again: refused without -f, replaced with it.
    RunResult again = c.Run("user-reshelve", {}, {"-s", nt, "-c", mt, "//depot/a.txt"});
    EXPECT_TRUE(again.HasMessage("//depot/a.txt - already shelved, use -f to update.")) << again.AllText();
    RunResult forced = c.Run("user-reshelve", {}, {"-s", nt, "-c", mt, "-f", "//depot/a.txt"});
    EXPECT_TRUE(forced.HasMessage("Change " + mt + " files shelved.")) << forced.AllText();
    RunResult self = c.Run("user-reshelve", {}, {"-s", nt, "-c", nt});
    EXPECT_TRUE(self.HasMessage("No files to shelve.")) << self.AllText();

    // The copy unshelves as the source does.
    Other();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {});
    n = m;
    RunResult u = Unshelve({"//depot/a.txt", "//depot/x.txt"});
    ASSERT_TRUE(u.Released() && u.WorstSeverity() < 3) << u.Describe();
    EXPECT_EQ(Ows().Read("a.txt"), "second\n");
    EXPECT_EQ(Ows().Read("x.txt"), "shelved add\n");
}

// A reshelve copies every kind of shelved content: the copy's stored bytes
// equal the source's (compressed and whole archives copied under the new
// change, a lazy copy still sharing its source's archive, a deleted file
// and a moved pair as rows only), and the copy unshelves into another
// workspace byte for byte, with the shelved actions.
TEST_F(UnshelveTest, ReshelvedContentTableRoundTrips) {
    ws.Write("a.txt", "first\n");
    ws.Write("gone.txt", "to be deleted\n");
    ws.Write("src.txt", "branch source\n");
    ws.Write("mv.txt", "moved file\n");
    Ok(c, "user-add", {"a.txt", "gone.txt", "src.txt", "mv.txt"});
    Submit(c, "first");
    n = NewChange();
    const std::string nt = std::to_string(n);
    OpenContentTable(nt);
    if (HasFatalFailure()) return;
    ws.Write("full.bin", Binary + "kept whole\n");
    Ok(c, "user-add", {"-c", nt, "-t", "binary+F", "full.bin"});
    Ok(c, "user-integrate", {"-c", nt, "//depot/src.txt", "//depot/lazy.txt"});
    Ok(c, "user-edit", {"-c", nt, "mv.txt"});
    Ok(c, "user-move", {"-c", nt, "mv.txt", "moved.txt"});
    ShelveAll();
    if (HasFatalFailure()) return;

    RunResult r = c.Run("user-reshelve", {}, {"-s", nt});
    ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
    int m = 0;
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) m = std::max(m, (int)ch.CHchange);
    const std::string mt = std::to_string(m);
    ASSERT_TRUE(r.HasMessage("Change " + mt + " files shelved.")) << r.AllText();

    // A shelved revision's own stored bytes, and how they are stored.
    auto stored = [&](const DmrRev &v, std::string &kind) {
        const std::string at = Archive(S(v.REafile)) + ",d/" + S(v.REarev);
        if (PathExists(at + ".gz")) {
            kind = "gzip";
            return ShellOutput("zcat '" + at + ".gz'");
        }
        kind = PathExists(at) ? "full" : "none";
        return ReadFileBytes(at);
    };
    std::map<std::string, DmrRev> source, copy;
    for (const DmrRev &v : Rows<DmrRev>(TBL_REVSH)) (v.REchange == n ? source : copy)[S(v.REdfile)] = v;
    ASSERT_EQ(source.size(), 13u);
    ASSERT_EQ(copy.size(), source.size());
    std::set<std::string> kinds;
    for (const auto &[f, v] : source) {
        SCOPED_TRACE(f);
        const DmrRev &w = copy[f];
        EXPECT_EQ(w.REchange, m);
        EXPECT_EQ(w.REtype, v.REtype);
        EXPECT_EQ(w.REaction, v.REaction);
        EXPECT_EQ(w.REsize, v.REsize);
        EXPECT_EQ(memcmp(w.REdigest, v.REdigest, sizeof v.REdigest), 0);
        EXPECT_EQ(w.REalazy, v.REalazy);
        EXPECT_EQ(w.REatype, v.REatype);
        if (v.REalazy & 1) {
            kinds.insert("lazy");
            EXPECT_EQ(S(w.REafile), S(v.REafile));
            EXPECT_EQ(S(w.REarev), S(v.REarev));
            EXPECT_FALSE(PathExists(Archive(f) + ",d")) << "no archive of its own";
            continue;
        }
        EXPECT_EQ(S(w.REarev), "1." + mt);
        std::string was, now;
        const std::string bytes = stored(v, was);
        EXPECT_EQ(stored(w, now), bytes);
        EXPECT_EQ(now, was);
        kinds.insert(was);
        if (v.REaction != ActDelete && v.REaction != ActMoveDelete) {
            EXPECT_NE(was, "none");
        } else {
            EXPECT_EQ(was, "none");
        }
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"full", "gzip", "lazy", "none"}));
    std::string kind;
    EXPECT_EQ(stored(copy["//depot/full.bin"], kind), Binary + "kept whole\n");
    EXPECT_EQ(kind, "full");

    Other();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {});
    n = m;
    RunResult u = Unshelve();
    ASSERT_TRUE(u.Released() && u.WorstSeverity() < 3) << u.Describe();
    ExpectContentTable();
    EXPECT_EQ(Ows().Read("full.bin"), ws.Read("full.bin"));
    EXPECT_EQ(Ows().Read("lazy.txt"), "branch source\n");
    EXPECT_EQ(Ows().Read("moved.txt"), "moved file\n");
    EXPECT_FALSE(Present(Ows().Path("mv.txt")));
    std::map<std::string, DmrWorking> opened;
    for (const DmrWorking &w : OpenedBy(oname)) opened[S(w.WOdfile)] = w;
    ASSERT_EQ(opened.size(), source.size()) << u.AllText();
    const std::map<int, std::string> said = {{ActAdd, "add"},          {ActEdit, "edit"},
                                             {ActDelete, "delete"},    {ActBranch, "branch"},
                                             {ActMoveAdd, "move/add"}, {ActMoveDelete, "move/delete"}};
    for (const auto &[f, w] : opened) {
        const int action = ShelfRow("//" + nt + "/" + f.substr(2)).WOaction;
        EXPECT_EQ(w.WOaction, action) << f;
        ASSERT_TRUE(said.count(action)) << f << " " << action;
        const std::string rev = w.WOhrev ? "#" + std::to_string(w.WOhrev) : "#none";
        EXPECT_TRUE(u.HasMessage(f + rev + " - unshelved, opened for " + said.at(action))) << f << "\n" << u.AllText();
    }
}

// A reshelve copies a file's shelved resolves for the copy; the records of
// workspaces that unshelved the file (no source revision) are the
// source's own and stay behind, and a replacing copy keeps the target's.
TEST_F(UnshelveTest, ReshelveCopiesResolvesNotUnshelveRecords) {
    ASSERT_EQ(RunShell("mkdir -p '" + ws.Path("main") + "' '" + ws.Path("rel") + "'"), 0);
    ws.Write("main/a.txt", "main a\n");
    ws.Write("rel/a.txt", "rel a\n");
    Ok(c, "user-add", {"main/a.txt", "rel/a.txt"});
    Submit(c, "first");
    n = NewChange();
    const std::string nt = std::to_string(n);
    Ok(c, "user-integrate", {"-c", nt, "//depot/main/a.txt", "//depot/rel/a.txt"});
    ShelveAll();
    if (HasFatalFailure()) return;
    auto record = [&](const std::string &change, const char *client) {
        DmrResolve u;
        u.RStfile.Set(("//" + change + "/depot/rel/a.txt").c_str());
        u.RSffile.Set((std::string("//") + client + "/rel/a.txt").c_str());
        u.RSbfile.Set("//depot/rel/a.txt");
        u.RSefrev = 0;
        Put(TBL_RESOLVEX, u);
    };
    record(nt, "ws-a");
    auto resolves = [&](const std::string &change) {
        std::vector<std::string> out;
        for (const DmrResolve &x : Rows<DmrResolve>(TBL_RESOLVEX))
            if (S(x.RStfile).rfind("//" + change + "/", 0) == 0)
                out.push_back(S(x.RStfile) + " " + S(x.RSffile) + "#" + std::to_string(x.RSefrev));
        return out;
    };
    ASSERT_EQ(resolves(nt), (std::vector<std::string>{"//" + nt + "/depot/rel/a.txt //depot/main/a.txt#1",
                                                      "//" + nt + "/depot/rel/a.txt //ws-a/rel/a.txt#0"}));
    RunResult r = c.Run("user-reshelve", {}, {"-s", nt});
    ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
    int m = 0;
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) m = std::max(m, (int)ch.CHchange);
    const std::string mt = std::to_string(m);
    ASSERT_TRUE(r.HasMessage("Change " + mt + " files shelved.")) << r.AllText();
    EXPECT_EQ(resolves(mt), std::vector<std::string>{"//" + mt + "/depot/rel/a.txt //depot/main/a.txt#1"});

    record(mt, "ws-b");
    RunResult f = c.Run("user-reshelve", {}, {"-f", "-s", nt, "-c", mt});
    ASSERT_TRUE(f.HasMessage("Change " + mt + " files shelved.")) << f.AllText();
    EXPECT_EQ(resolves(mt), (std::vector<std::string>{"//" + mt + "/depot/rel/a.txt //depot/main/a.txt#1",
                                                      "//" + mt + "/depot/rel/a.txt //ws-b/rel/a.txt#0"}));
    EXPECT_EQ(resolves(nt).size(), 2u);
}

// A reshelve into another user's change is refused, and one that fails
// takes the change it made away again.
TEST_F(UnshelveCases, ReshelveRefusals) {
    Prepare();
    if (HasFatalFailure()) return;
    const std::string nt = std::to_string(n);
    c.QueueForm("Change: new\nClient: t-ws\nUser: someone\nStatus: new\nDescription:\n\ttheirs\n");
    ASSERT_TRUE(c.Run("user-change", {}, {"-i", "-f"}).Released());
    int theirs = 0;
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) theirs = std::max(theirs, (int)ch.CHchange);
    ASSERT_EQ(S(Change(theirs).CHuser), "someone");
    RunResult r = c.Run("user-reshelve", {}, {"-s", nt, "-c", std::to_string(theirs)});
    EXPECT_TRUE(r.HasMessage("Change " + std::to_string(theirs) + " can only be updated by user someone."))
        << r.AllText();

    const size_t changes = Rows<DmrChange>(TBL_CHANGE).size();
    RunResult promote = c.Run("user-reshelve", {}, {"-p", "-s", nt});
    EXPECT_TRUE(promote.HasMessage("This command is only supported in a distributed configuration."))
        << promote.AllText();
    RunResult none = c.Run("user-reshelve", {}, {"-s", nt, "//depot/nosuch"});
    EXPECT_TRUE(none.HasMessage("No files to shelve.")) << none.AllText();
    EXPECT_EQ(Rows<DmrChange>(TBL_CHANGE).size(), changes);
}

// Reshelve runs the shelve triggers over the copied files for the target
// change: a refusing shelve-submit copies nothing and takes the change it
// made away again; a failing shelve-commit is told and the copy stays.
TEST_F(UnshelveCases, ReshelveRunsTheShelveTriggers) {
    Prepare();
    if (HasFatalFailure()) return;
    const std::string nt = std::to_string(n);
    const std::string log = root.Path("trig.log");
    auto script = [&](const char *name, const char *body) {
        std::string p = root.Write(name, std::string("#!/bin/sh\necho \"$0 $*\" >> '") + log + "'\n" + body);
        chmod(p.c_str(), 0755);
        return p;
    };
    const std::string refuse = script("refuse.sh", "echo not today\nexit 1\n");
    const std::string pass = script("pass.sh", "exit 0\n");
    const std::string late = script("late.sh", "echo too late\nexit 1\n");
    auto triggers = [&](const std::string &submitScript) {
        c.QueueForm("Triggers:\n\ts1 shelve-submit //depot/a.txt \"" + submitScript +
                    " %change%\"\n\tc1 shelve-commit " + "//depot/... \"" + late + " %changelist%\"\n");
        ASSERT_TRUE(c.Run("user-triggers", {}, {"-i"}).HasMessage("Triggers saved."));
    };
    triggers(refuse);
    const size_t changes = Rows<DmrChange>(TBL_CHANGE).size(), shelved = Rows<DmrRev>(TBL_REVSH).size();
    RunResult r = c.Run("user-reshelve", {}, {"-s", nt});
    EXPECT_TRUE(r.HasMessage("Shelve validation failed -- fix problems then try again.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("not today")) << r.AllText();
    EXPECT_EQ(Rows<DmrChange>(TBL_CHANGE).size(), changes);
    EXPECT_EQ(Rows<DmrRev>(TBL_REVSH).size(), shelved);
    // A copy without a file the trigger watches runs none of it.
    RunResult other = c.Run("user-reshelve", {}, {"-s", nt, "//depot/x.txt"});
    EXPECT_TRUE(other.HasMessage("files shelved.")) << other.AllText();

    triggers(pass);
    RunResult ok = c.Run("user-reshelve", {}, {"-s", nt});
    int m = 0;
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) m = std::max(m, (int)ch.CHchange);
    const std::string mt = std::to_string(m);
    EXPECT_TRUE(ok.HasMessage("Change " + mt + " files shelved.")) << ok.AllText();
    EXPECT_TRUE(ok.HasMessage("too late")) << ok.AllText();
    EXPECT_EQ(Change(m).CHstatus & 2, 2);
    std::string ran = ReadFileBytes(log);
    EXPECT_NE(ran.find("pass.sh " + mt), std::string::npos) << ran;
    EXPECT_NE(ran.find("late.sh " + mt), std::string::npos) << ran;
}

// The source's "change" lock is held while its files are read and let go
// before the target's is taken: the shelve triggers, run before the copies
// and after the rows are written, find one lock each. A source that has no
// shelf is a warning.
TEST_F(UnshelveCases, ReshelveLetsTheSourceGoBeforeTakingTheTarget) {
    Prepare();
    if (HasFatalFailure()) return;
    const std::string nt = std::to_string(n), mt = std::to_string(NewChange());
    auto lockFile = [&](const std::string &change) {
        StrBuf esc, path;
        ServerLockFile::EscapeName(StrRef(change.c_str()), esc);
        ServerLockFile::LockPath(StrRef(root.Path("server.locks").c_str()), StrRef("change"), esc, path);
        return std::string(path.Text());
    };
    const std::string log = root.Path("locks.log");
    const std::string probe =
        root.Write("probe.sh",
                   "#!/bin/sh\nstate() { [ -e \"$1\" ] || { echo free; return; }; flock -n -x \"$1\" true && "
                   "echo free || echo held; }\necho \"$1 source $(state '" +
                       lockFile(nt) + "') target $(state '" + lockFile(mt) + "')\" >> '" + log + "'\n");
    chmod(probe.c_str(), 0755);
    c.QueueForm("Triggers:\n\ts1 shelve-submit //depot/... \"" + probe +
                " copying\"\n\tc1 shelve-commit //depot/... \"" + probe + " written\"\n");
    ASSERT_TRUE(c.Run("user-triggers", {}, {"-i"}).HasMessage("Triggers saved."));
    RunResult r = c.Run("user-reshelve", {}, {"-s", nt, "-c", mt});
    EXPECT_TRUE(r.HasMessage("Change " + mt + " files shelved.")) << r.AllText();
    EXPECT_EQ(ReadFileBytes(log), "copying source held target free\nwritten source free target held\n");

    const std::string bare = std::to_string(NewChange());
    RunResult none = c.Run("user-reshelve", {}, {"-s", bare});
    ASSERT_TRUE(none.Released()) << none.Describe();
    ASSERT_EQ(none.messages.size(), 1u) << none.Describe();
    EXPECT_EQ(none.messages[0].Text(), "Change " + bare + " - no file(s) to unshelve.");
    ASSERT_EQ(none.messages[0].lines.size(), 1u);
    EXPECT_EQ(none.messages[0].lines[0].Severity(), 2);
    EXPECT_EQ(none.messages[0].lines[0].Generic(), 17);
    EXPECT_EQ(none.messages[0].severity, 2);
}

struct ReshelveSizeLimit : UnshelveCases {
    void Configure() override { Config("any", "dm.shelve.maxsize", "1024"); }
};

TEST_F(ReshelveSizeLimit, LargerFileRefused) {
    Prepare();
    if (HasFatalFailure()) return;
    const int big = NewChange();
    // A shelf from before the limit.
    ShelveFile(big, "big.txt", ActAdd, 0, "text", std::string(1025, 'b'));
    ShelveFile(big, "small.txt", ActAdd, 0, "text", std::string(1024, 's'));
    WithDm([&](Dm &dm) {
        Error e;
        dm.SetChangeShelved(big, 0, 0, &e);
        ASSERT_FALSE(e.Test());
    });
    RunResult r = c.Run("user-reshelve", {}, {"-s", std::to_string(big)});
    EXPECT_TRUE(r.HasMessage("//depot/big.txt size greater than shelve allows (max 1024).")) << r.AllText();
    RunResult ok = c.Run("user-reshelve", {}, {"-s", std::to_string(big), "//depot/small.txt"});
    EXPECT_TRUE(ok.AllText().find("files shelved.") != std::string::npos) << ok.AllText();
}

// "dm.shelve.maxfiles" bounds the files copied and, for a target that
// already shelves files, those it holds after the copy; replaced files
// count once. A refused copy into a new change takes the change away.
TEST_F(UnshelveCases, ReshelveFileLimitCountsCopiesAndTarget) {
    Prepare();
    if (HasFatalFailure()) return;
    // Set once the shelf of three files is made; read by a new connection.
    Config("any", "dm.shelve.maxfiles", "2");
    Other();
    if (HasFatalFailure()) return;
    const std::string nt = std::to_string(n);
    const size_t changes = Rows<DmrChange>(TBL_CHANGE).size();
    RunResult all = O().Run("user-reshelve", {}, {"-s", nt});
    EXPECT_TRUE(all.HasMessage("Shelve file limit exceeded (over 2).")) << all.AllText();
    EXPECT_EQ(Rows<DmrChange>(TBL_CHANGE).size(), changes);

    RunResult two = O().Run("user-reshelve", {}, {"-s", nt, "//depot/a.txt", "//depot/x.txt"});
    int m = 0;
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) m = std::max(m, (int)ch.CHchange);
    const std::string mt = std::to_string(m);
    ASSERT_TRUE(two.HasMessage("Change " + mt + " files shelved.")) << two.AllText();
    struct Case {
        std::vector<std::string> args;
        const char *told;
    } cases[] = {
        {{"//depot/l.txt"}, "Shelve file limit exceeded (over 2)."},
        {{"-f", "//depot/a.txt", "//depot/x.txt"}, nullptr},
    };
    for (const Case &k : cases) {
        std::vector<std::string> args = {"-s", nt, "-c", mt};
        args.insert(args.end(), k.args.begin(), k.args.end());
        RunResult r = O().Run("user-reshelve", {}, args);
        SCOPED_TRACE(k.args[0]);
        if (k.told) {
            EXPECT_TRUE(r.HasMessage(k.told)) << r.AllText();
        } else {
            EXPECT_TRUE(r.HasMessage("Change " + mt + " files shelved.")) << r.AllText();
        }
        int held = 0;
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKINGX)) held += S(w.WOcfile).rfind("//" + mt + "/", 0) == 0;
        EXPECT_EQ(held, 2);
    }
}

// On a commit server an unshelved +l file takes its global lock in
// db.excl; a lock held elsewhere refuses the file with its holder named,
// and asking to bypass it changes nothing there.
struct UnshelveOnCommit : UnshelveCases {
    void Configure() override {
        ServeAs("c1", "commit-server");
        Config("any", "filetype.bypasslock", "1");
    }
    std::vector<DmrExcl> Excl() { return Rows<DmrExcl>(TBL_EXCL); }
};

TEST_F(UnshelveOnCommit, ExclusiveLockTakenOrRefused) {
    Prepare();
    if (HasFatalFailure()) return;
    // The shelving workspace lets the file go; the shelf keeps it.
    Ok(c, "user-revert", {"l.txt"});
    ASSERT_TRUE(Excl().empty());
    Other();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {});
    RunResult first = Unshelve({"//depot/l.txt"});
    EXPECT_TRUE(first.HasMessage("//depot/l.txt#1 - unshelved, opened for edit")) << first.AllText();
    std::vector<DmrExcl> x = Excl();
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(S(x[0].EXclient), oname);
    EXPECT_EQ(S(x[0].EXuser), "tester");

    // A lock without an opened file here (an edge server's client).
    WithDm([&](Dm &dm) {
        for (const DmrWorking &w : OpenedBy(oname)) {
            Error e;
            dm.DelWorkingAndResolves(w, nullptr, &e);
        }
    });
    DmrExcl held;
    held.EXdfile.Set("//depot/l.txt");
    held.EXclient.Set("edge-ws");
    held.EXuser.Set("bob");
    Put(TBL_EXCL, held);
    for (bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "bypass" : "plain");
        Other();
        if (HasFatalFailure()) return;
        Ok(O(), "user-sync", {});
        std::vector<std::string> args = {"//depot/l.txt"};
        if (bypass) args.insert(args.begin(), "--bypass-exclusive-lock");
        RunResult r = Unshelve(args);
        EXPECT_TRUE(r.HasMessage("//depot/l.txt - can't edit exclusive file already opened")) << r.AllText();
        EXPECT_TRUE(r.HasMessage("//depot/l.txt - also opened by bob@edge-ws")) << r.AllText();
        EXPECT_TRUE(OpenedBy(oname).empty());
        ASSERT_EQ(Excl().size(), 1u);
        EXPECT_EQ(S(Excl()[0].EXclient), "edge-ws");
    }
}

// -A names what is unshelved: "f" the files, "s" the stream spec; any
// other letter, or none, is a usage error.
TEST_F(UnshelveCases, AOptionSelectsWhatIsUnshelved) {
    Prepare();
    if (HasFatalFailure()) return;
    Other();
    if (HasFatalFailure()) return;
    for (const char *bad : {"-Ax", "-A", "-Afz"}) {
        RunResult r = Unshelve({bad});
        EXPECT_TRUE(r.AllText().find("Usage: unshelve -s changelist#") != std::string::npos) << bad << r.AllText();
    }
    RunResult streamOnly = Unshelve({"-As"});
    ASSERT_TRUE(streamOnly.Released()) << streamOnly.Describe();
    EXPECT_EQ(streamOnly.Count("client-Ack"), 0);
    EXPECT_TRUE(OpenedBy(oname).empty());
    RunResult files = Unshelve({"-Af", "//depot/x.txt"});
    EXPECT_TRUE(files.HasMessage("//depot/x.txt#none - unshelved, opened for add")) << files.AllText();
    EXPECT_EQ(OpenedBy(oname).size(), 1u);
}

// main/a.txt, b.txt and c.txt shelved as edits; the branch "br" maps
// main onto rel, which holds a.txt and c.txt; a fresh other workspace.
struct BranchShelf : UnshelveTest {
    void Prepare() {
        ASSERT_EQ(RunShell("mkdir -p '" + ws.Path("main") + "' '" + ws.Path("rel") + "'"), 0);
        ws.Write("main/a.txt", "main a\n");
        ws.Write("main/b.txt", "main b\n");
        ws.Write("main/c.txt", "main c\n");
        ws.Write("rel/a.txt", "rel a\n");
        ws.Write("rel/c.txt", "rel c\n");
        Ok(c, "user-add", {"main/a.txt", "main/b.txt", "main/c.txt", "rel/a.txt", "rel/c.txt"});
        Submit(c, "first");
        n = NewChange();
        const std::string nt = std::to_string(n);
        Ok(c, "user-edit", {"-c", nt, "main/a.txt", "main/b.txt", "main/c.txt"});
        ShelveAll();
        if (HasFatalFailure()) return;
        c.QueueForm("Branch: br\nView:\n\t//depot/main/... //depot/rel/...\n");
        ASSERT_TRUE(c.Run("user-branch", {}, {"-i"}).Released());
        Other();
        if (HasFatalFailure()) return;
    }
};

// -b maps the shelved files through a branch view: an edit whose target
// exists comes with the target's head delivered first (or made writable
// where the workspace has it) and a resolve from the shelf; one whose
// target never existed becomes a delete with a resolve of how 16.
TEST_F(BranchShelf, BranchMapsTheShelf) {
    Prepare();
    if (HasFatalFailure()) return;
    const std::string nt = std::to_string(n);
    Ok(O(), "user-sync", {"//depot/rel/c.txt"});
    RunResult r = Unshelve({"-b", "br"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/rel/a.txt - must resolve //depot/main/a.txt@=" + nt + " before submitting"))
        << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/rel/b.txt#none - unshelved, opened for delete")) << r.AllText();
    EXPECT_EQ(Ows().Read("rel/a.txt"), "rel a\n");
    EXPECT_EQ(r.Count("client-ChmodFile"), 1) << r.Describe();
    std::map<std::string, DmrWorking> opened;
    for (const DmrWorking &w : OpenedBy(oname)) opened[S(w.WOdfile)] = w;
    ASSERT_EQ(opened.size(), 3u) << r.AllText();
    EXPECT_EQ(opened["//depot/rel/a.txt"].WOaction, ActEdit);
    EXPECT_EQ(opened["//depot/rel/a.txt"].WOhrev, 1);
    EXPECT_EQ(opened["//depot/rel/b.txt"].WOaction, ActDelete);
    std::map<std::string, DmrResolve> res;
    for (const DmrResolve &x : Resolves()) res[S(x.RStfile)] = x;
    EXPECT_EQ(res["//" + oname + "/rel/a.txt"].RShow, 6);
    EXPECT_EQ(S(res["//" + oname + "/rel/a.txt"].RSffile), "//" + nt + "/depot/main/a.txt");
    EXPECT_EQ(res["//" + oname + "/rel/b.txt"].RShow, 16);
    EXPECT_EQ(res["//" + oname + "/rel/c.txt"].RShow, 6);
}

// The branch resolve of a shelved edit whose target never existed: theirs
// delivers the shelved file, opens it for add and names the shelf as the
// source, yours names it too. Both tagged and as a line.
TEST_F(BranchShelf, BranchResolveFromTheShelfNamesTheShelf) {
    Prepare();
    if (HasFatalFailure()) return;
    const std::string nt = std::to_string(n);
    const std::string shelfFile = "//" + nt + "/depot/main/b.txt";
    const std::string target = "//" + oname + "/rel/b.txt";
    ASSERT_TRUE(Unshelve({"-b", "br", "//depot/rel/b.txt"}).Released());
    RunResult r = Run(O(), "user-resolve", {"-ay", "-Ab", "rel/b.txt"});
    EXPECT_TRUE(r.HasMessage(target + " - ignored " + shelfFile)) << r.AllText();
    Ok(O(), "user-revert", {"//..."});

    ASSERT_TRUE(Unshelve({"-b", "br", "//depot/rel/b.txt"}).Released());
    r = O().Run("user-resolve", {{"tag", ""}}, {"-at", "-Ab", "rel/b.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    const kit::TaggedRecord *outcome = nullptr;
    for (const kit::TaggedRecord &t : r.records)
        if (t.Get("how")) outcome = &t;
    ASSERT_NE(outcome, nullptr) << r.Describe();
    EXPECT_EQ(outcome->Value("toFile"), target);
    EXPECT_EQ(outcome->Value("fromFile"), shelfFile);
    EXPECT_EQ(Ows().Read("rel/b.txt"), "main b\n");
    std::vector<DmrWorking> opened = OpenedBy(oname);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].WOaction, ActAdd);
}

// A shelved integration keeps its pending resolve in the other workspace,
// written for that workspace's file.
TEST_F(BranchShelf, ShelvedResolveComesWithTheFile) {
    Prepare();
    if (HasFatalFailure()) return;
    Ok(c, "user-revert", {"//..."});
    n = NewChange();
    const std::string nt = std::to_string(n);
    Ok(c, "user-integrate", {"-c", nt, "//depot/main/a.txt", "//depot/rel/a.txt"});
    ShelveAll();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {});
    RunResult r = Unshelve();
    ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
    std::vector<std::string> got;
    for (const DmrResolve &x : Resolves())
        if (S(x.RStfile).rfind("//" + oname + "/", 0) == 0) got.push_back(S(x.RStfile) + " " + S(x.RSffile));
    EXPECT_EQ(got, (std::vector<std::string>{"//" + oname + "/rel/a.txt //depot/main/a.txt"})) << r.AllText();
    ASSERT_EQ(OpenedBy(oname).size(), 1u) << r.AllText();
}

// A branched edit whose target the workspace has at a revision that no
// longer exists is refused; the other files go on.
TEST_F(BranchShelf, HaveOfAMissingRevisionIsRefused) {
    Prepare();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {"//depot/rel/c.txt"});
    std::vector<DmrHave> haves = Haves(oname);
    ASSERT_EQ(haves.size(), 1u);
    haves[0].HArev = 3;
    Put(TBL_HAVE, haves[0]);
    RunResult r = Unshelve({"-b", "br"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(
        r.HasMessage("Can't unshelve //depot/rel/c.txt to open for edit: file does not exist or has been "
                     "deleted."))
        << r.AllText();
    std::set<std::string> opened;
    for (const DmrWorking &w : OpenedBy(oname)) opened.insert(S(w.WOdfile));
    EXPECT_EQ(opened, (std::set<std::string>{"//depot/rel/a.txt", "//depot/rel/b.txt"})) << r.AllText();
}

// A stream depot //s with //s/dev a development child of //s/main, both
// populated from //depot/main; in change N //s/main/a.txt edited and
// //s/main/n.txt added, and shelved; a fresh other workspace over //s.
struct StreamShelf : UnshelveTest {
    void Configure() override {
        Depot("depot", 0);
        Depot("s", 3, "1");
        Stream("//s/main", "none", ST_MAINLINE);
        Stream("//s/dev", "//s/main", ST_DEVELOPMENT);
    }
    void Stream(const char *name, const char *parent, int type) {
        WithDm([&](Dm &dm) {
            DmrStream st;
            st.STstream.Set(name);
            st.STparent.Set(parent);
            st.STtype = type;
            Error e;
            dm.PutStream(st, true, &e);
            DmrDomain d;
            d.DOname.Set(name);
            d.DOtype = 's';
            d.DOowner.Set("tester");
            d.DOoptions = 0x4 | 0x8;
            dm.PutDomain(d, 1, &e);
            DbArray rows(*GetSchemas().template_);
            DmrTemplate t;
            t.TVpath = SPT_SHARE;
            t.TVvfile.Set("...");
            rows.New(&t);
            dm.PutStreamTemplate(StrRef(name), 1, StrRef(parent), type, rows, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    void View(TestClient &cl, const std::string &name, ScratchDir &dir) {
        cl.QueueForm("Client: " + name + "\nRoot: " + dir.Dir() + "\nView:\n\t//depot/... //" + name +
                     "/depot/...\n\t//s/... //" + name + "/s/...\n");
        ASSERT_TRUE(cl.Run("user-client", {}, {"-i"}).Released());
    }
    void Prepare() {
        View(c, "t-ws", ws);
        if (HasFatalFailure()) return;
        ASSERT_EQ(RunShell("mkdir -p '" + ws.Path("depot/main") + "'"), 0);
        ws.Write("depot/main/a.txt", "main a\n");
        ws.Write("depot/main/b.txt", "main b\n");
        Ok(c, "user-add", {"depot/main/a.txt", "depot/main/b.txt"});
        Submit(c, "first");
        Ok(c, "user-populate", {"//depot/main/...", "//s/main/..."});
        Ok(c, "user-populate", {"-S", "//s/dev"});
        Ok(c, "user-sync", {});
        n = NewChange();
        const std::string nt = std::to_string(n);
        Ok(c, "user-edit", {"-c", nt, "s/main/a.txt"});
        chmod(ws.Path("s/main/a.txt").c_str(), 0644);
        ws.Write("s/main/a.txt", "shelved a\n");
        ws.Write("s/main/n.txt", "shelved n\n");
        Ok(c, "user-add", {"-c", nt, "s/main/n.txt"});
        ShelveAll();
        if (HasFatalFailure()) return;
        Other();
        if (HasFatalFailure()) return;
        View(O(), oname, Ows());
    }
};

// -S maps the shelf through the stream's integration view with its
// parent: a shelf of the parent lands in the stream, the edit with the
// stream's head delivered first and a resolve from the shelf, the add as
// an add.
TEST_F(StreamShelf, StreamMapsTheShelf) {
    Prepare();
    if (HasFatalFailure()) return;
    const std::string nt = std::to_string(n);
    RunResult r = Unshelve({"-S", "//s/dev"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//s/dev/a.txt - must resolve //s/main/a.txt@=" + nt + " before submitting"))
        << r.AllText();
    EXPECT_TRUE(r.HasMessage("//s/dev/n.txt#none - unshelved, opened for add")) << r.AllText();
    std::map<std::string, DmrWorking> opened;
    for (const DmrWorking &w : OpenedBy(oname)) opened[S(w.WOdfile)] = w;
    ASSERT_EQ(opened.size(), 2u) << r.AllText();
    EXPECT_EQ(opened["//s/dev/a.txt"].WOaction, ActEdit);
    EXPECT_EQ(opened["//s/dev/a.txt"].WOhrev, 1);
    EXPECT_EQ(opened["//s/dev/n.txt"].WOaction, ActAdd);
    EXPECT_EQ(Ows().Read("s/dev/a.txt"), "main a\n");
    EXPECT_EQ(Ows().Read("s/dev/n.txt"), "shelved n\n");
    std::vector<DmrResolve> res;
    for (const DmrResolve &x : Resolves())
        if (S(x.RStfile).rfind("//" + oname + "/", 0) == 0) res.push_back(x);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(S(res[0].RStfile), "//" + oname + "/s/dev/a.txt");
    EXPECT_EQ(S(res[0].RSffile), "//" + nt + "/s/main/a.txt");
    EXPECT_EQ(res[0].RShow, 6);
}

using TaskUnshelve = ShelfRows<TaskStreamTest>;

// The task stream's workspace finds the heads of the stream's own files:
// a shelved edit of a file the task stream holds only as its own
// revision is unshelved as an edit, not taken for a file gone.
TEST_F(TaskUnshelve, TaskStreamHeadsAreFound) {
    ASSERT_NO_FATAL_FAILURE(Populate());
    ASSERT_TRUE(t.Run("user-sync", {}, {}).Released());
    const int n = NewChange("task-ws");
    ShelveDepotFile(n, "//s/task/b.txt", ActEdit, 1, "text", "beta shelved\n");
    if (HasFatalFailure()) return;
    MarkShelved(n);
    // b.txt's head is the task stream's own.
    ASSERT_TRUE(Revs(TBL_REVHX, "//s/task/b.txt").empty());
    RunResult r = t.Run("user-unshelve", {}, {"-s", std::to_string(n)});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//s/task/b.txt#1 - unshelved, opened for edit")) << r.AllText();
    std::vector<DmrWorking> opened;
    for (const DmrWorking &w : Working())
        if (S(w.WOclient) == "task-ws") opened.push_back(w);
    ASSERT_EQ(opened.size(), 1u) << r.AllText();
    EXPECT_EQ(opened[0].WOaction, ActEdit);
    EXPECT_EQ(opened[0].WOhrev, 1);
    EXPECT_EQ(taskWs.Read("b.txt"), "beta shelved\n");
    for (const DmrResolve &x : Rows<DmrResolve>(TBL_RESOLVE)) ADD_FAILURE() << "resolve of " << S(x.RStfile);
}

// A shelved file without its shelved revision stops the plan.
TEST_F(UnshelveCases, MissingShelvedRevisionStops) {
    Prepare();
    if (HasFatalFailure()) return;
    for (const DmrRev &r : Rows<DmrRev>(TBL_REVSH))
        if (S(r.REdfile) == "//depot/a.txt")
            WithDm([&](Dm &dm) {
                Error e;
                dm.DelShelvedRev(r, &e);
                ASSERT_FALSE(e.Test());
            });
    Other();
    if (HasFatalFailure()) return;
    RunResult r = Unshelve();
    EXPECT_TRUE(r.HasMessage("File //depot/a.txt isn't in revisions table!")) << r.AllText();
    EXPECT_EQ(r.Count("client-Ack"), 0);
    EXPECT_TRUE(OpenedBy(oname).empty());
}

}   // namespace

namespace {

// The shelved archive is the oracle: a file unshelved, and one merged
// from the shelf by "resolve -at", equal the shelved revision's stored
// content (a whole compressed file); the opened, have and resolve rows
// are the ones the result rows describe.
TEST_F(UnshelveTest, ContentAndRowsMatchTheShelvedArchive) {
    ws.Write("d.txt", "first d\n");
    ws.Write("e.txt", "first e\n");
    Ok(c, "user-add", {"d.txt", "e.txt"});
    Submit(c, "first");
    n = NewChange();
    const std::string nt = std::to_string(n);
    Ok(c, "user-edit", {"-c", nt, "d.txt", "e.txt"});
    for (const char *f : {"d.txt", "e.txt"}) {
        chmod(ws.Path(f).c_str(), 0644);
        ws.Write(f, std::string("shelved ") + f + "\nsecond line\n");
    }
    ShelveAll();
    if (HasFatalFailure()) return;
    auto archive = [&](const std::string &f) {
        for (const DmrRev &v : Rows<DmrRev>(TBL_REVSH))
            if (S(v.REdfile) == "//depot/" + f)
                return ShellOutput("zcat " + root.Path("depot/" + f + ",d/" + S(v.REarev) + ".gz"));
        return std::string("no shelved revision");
    };
    ASSERT_EQ(archive("d.txt"), "shelved d.txt\nsecond line\n");

    Other();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {});
    // e.txt is opened here already, with other content.
    Ok(O(), "user-edit", {"e.txt"});
    chmod(Ows().Path("e.txt").c_str(), 0644);
    Ows().Write("e.txt", "mine\n");
    RunResult r = Unshelve();
    ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
    EXPECT_EQ(Ows().Read("d.txt"), archive("d.txt"));
    EXPECT_EQ(Ows().Read("e.txt"), "mine\n");

    std::map<std::string, DmrWorking> opened;
    for (const DmrWorking &w : OpenedBy(oname)) opened[S(w.WOdfile)] = w;
    ASSERT_EQ(opened.size(), 2u);
    for (const char *f : {"//depot/d.txt", "//depot/e.txt"}) {
        EXPECT_EQ(opened[f].WOaction, ActEdit) << f;
        EXPECT_EQ(opened[f].WOhrev, 1) << f;
        EXPECT_EQ(opened[f].WOtype, ShelfRow("//" + nt + "/depot/" + std::string(f).substr(8)).WOtype) << f;
    }
    std::vector<std::string> haves;
    for (const DmrHave &h : Haves(oname)) haves.push_back(S(h.HAcfile) + "#" + std::to_string(h.HArev));
    EXPECT_EQ(haves, (std::vector<std::string>{"//" + oname + "/d.txt#1", "//" + oname + "/e.txt#1"}));
    // Only the file opened here already needs a resolve, from the shelf.
    std::vector<DmrResolve> res;
    for (const DmrResolve &x : Resolves())
        if (S(x.RStfile).rfind("//" + oname + "/", 0) == 0) res.push_back(x);
    ASSERT_EQ(res.size(), 1u) << r.AllText();
    EXPECT_EQ(S(res[0].RStfile), "//" + oname + "/e.txt");
    EXPECT_EQ(S(res[0].RSffile), "//" + nt + "/depot/e.txt");
    EXPECT_EQ(S(res[0].RSbfile), "//depot/e.txt");
    EXPECT_EQ(res[0].RShow, 6);
    EXPECT_EQ(res[0].RSbrev, 1);
    EXPECT_TRUE(r.HasMessage("//depot/e.txt - must resolve //depot/e.txt@=" + nt + " before submitting"))
        << r.AllText();

    RunResult at = O().Run("user-resolve", {}, {"-at", "e.txt"});
    ASSERT_TRUE(at.Released() && at.WorstSeverity() < 3) << at.Describe();
    EXPECT_EQ(Ows().Read("e.txt"), archive("e.txt"));
}

// A shelved integration of main/a.txt into rel/a.txt unshelved with -b
// through "//depot/rel/... //depot/main/...", on a server of case mode 0 or
// 1, with the shelved resolve naming the from file of the case. A resolve
// whose from file the branch maps onto the unshelved file is a resolve of
// the file from itself and is not written; on a folding server a from file
// that differs only in case is that file, even where the branch carries the
// other case over into the translated name ("rel/A.txt" to "main/A.txt").
struct CaseShelf : UnshelveTest, ::testing::WithParamInterface<std::tuple<int, const char *, bool>> {
    int was = 0;
    void SetUp() override {
        was = StrPtr::CaseFolding();
        // Rows written here go in the key order of the server's mode.
        StrPtr::SetCaseFolding(std::get<0>(GetParam()));
        caseMode = std::to_string(std::get<0>(GetParam()));
        Configure();
        ASSERT_TRUE(SpawnHere(c));
        MakeClient(c, "t-ws", ws);
    }
    void TearDown() override { StrPtr::SetCaseFolding(was); }
};

TEST_P(CaseShelf, ResolveOfTheFileFromItselfIsDropped) {
    const auto &[mode, from, kept] = GetParam();
    ASSERT_EQ(RunShell("mkdir -p '" + ws.Path("main") + "' '" + ws.Path("rel") + "'"), 0);
    ws.Write("main/a.txt", "main a\n");
    ws.Write("rel/a.txt", "rel a\n");
    Ok(c, "user-add", {"main/a.txt", "rel/a.txt"});
    Submit(c, "first");
    n = NewChange();
    const std::string nt = std::to_string(n);
    Ok(c, "user-integrate", {"-c", nt, "//depot/main/a.txt", "//depot/rel/a.txt"});
    ShelveAll();
    if (HasFatalFailure()) return;
    c.QueueForm("Branch: back\nView:\n\t//depot/rel/... //depot/main/...\n");
    ASSERT_TRUE(c.Run("user-branch", {}, {"-i"}).Released());
    std::vector<DmrResolve> rx = Rows<DmrResolve>(TBL_RESOLVEX);
    ASSERT_EQ(rx.size(), 1u);
    ASSERT_EQ(S(rx[0].RSffile), "//depot/main/a.txt");
    WithDm([&](Dm &dm) {
        Error e;
        dm.DelShelvedResolve(rx[0], &e);
        rx[0].RSffile.Set(from);
        dm.PutShelvedResolve(rx[0], &e);
        ASSERT_FALSE(e.Test());
    });
    Other();
    if (HasFatalFailure()) return;
    Ok(O(), "user-sync", {});
    RunResult r = Unshelve({"-b", "back"});
    ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
    ASSERT_EQ(OpenedBy(oname).size(), 1u) << r.AllText();
    EXPECT_EQ(S(OpenedBy(oname)[0].WOdfile), "//depot/main/a.txt");
    // The resolve from the shelf itself names "//N/..."; the rest came from the shelf's rows.
    std::vector<std::string> got;
    for (const DmrResolve &x : Resolves())
        if (S(x.RStfile).rfind("//" + oname + "/", 0) == 0 && S(x.RSffile).rfind("//" + nt + "/", 0) != 0)
            got.push_back(S(x.RStfile) + " " + S(x.RSffile));
    std::vector<std::string> want;
    if (kept) want.push_back("//" + oname + "/main/a.txt " + from);
    EXPECT_EQ(got, want) << "mode " << mode << "\n" << r.AllText();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CaseShelf,
    ::testing::Values(std::make_tuple(0, "//depot/main/a.txt", true), std::make_tuple(0, "//depot/rel/a.txt", false),
                      std::make_tuple(0, "//depot/rel/A.txt", true), std::make_tuple(1, "//depot/rel/a.txt", false),
                      std::make_tuple(1, "//depot/rel/A.txt", false), std::make_tuple(1, "//depot/REL/a.txt", false),
                      std::make_tuple(1, "//depot/main/a.txt", true)));

}   // namespace
