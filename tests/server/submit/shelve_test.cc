// shelve through q9d and the test client: a pending change's opened files
// go into its shelf (db.workingx, db.revsh and a compressed copy of each
// file at archive revision "1.<change>"), -f updates, -r replaces, -d
// deletes, and the refusals leave the shelf as it was. submit -e of such a
// shelf commits the shelved bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kit/workspace.h"
#include "schema/vocabnumbers.h"
#include "tests/server/shelf_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

const char BinaryBytes[] = "\x01\x02\x00\xff\xfe shelved\x00 binary\n";
const std::string Binary(BinaryBytes, sizeof BinaryBytes - 1);

struct ShelveTest : ShelfRows<OpenTest> {
    // a.txt#1 submitted and opened for edit again in a new change N with
    // its new content, b.bin opened for add there.
    int n = 0;
    void Prepare() {
        ws.Write("a.txt", "first\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"a.txt"}).Released());
        RunResult s = c.Run("user-submit", {}, {"-d", "first"});
        ASSERT_TRUE(s.HasMessage("Change 1 submitted.")) << s.AllText();
        n = NewChange();
        Open("user-edit", {"a.txt"});
        chmod(ws.Path("a.txt").c_str(), 0644);
        ws.Write("a.txt", "second\n");
        ws.Write("b.bin", Binary);
        Open("user-add", {"-t", "binary", "b.bin"});
    }
    void Open(const char *func, std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", std::to_string(n)});
        RunResult r = c.Run(func, {}, args);
        ASSERT_TRUE(r.Released() && r.WorstSeverity() < 3) << r.Describe();
    }
    RunResult Shelve(std::vector<std::string> args) {
        args.insert(args.begin(), {"-c", std::to_string(n)});
        return c.Run("user-shelve", {}, args);
    }
    std::string Gz(const std::string &file) { return Archive("//depot/" + file) + ",d/1." + std::to_string(n) + ".gz"; }
    // Another user's client on the same root; with protections, that user
    // may write but is no admin.
    void MakeOther(TestClient &other, ScratchDir &dir, bool protect = false) {
        if (protect) {
            c.QueueForm("Protections:\n\tsuper user tester * //...\n\twrite user someone * //...\n");
            RunResult p = c.Run("user-protect", {}, {"-i"});
            ASSERT_TRUE(p.Released()) << p.Describe();
        }
        other.SetVar("user", "someone");
        MakeClient(other, "t-other", dir);
    }
    std::map<std::string, DmrRev> Shelved() {
        std::map<std::string, DmrRev> out;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REVSH)) out[S(r.REdfile)] = r;
        return out;
    }
    // Every shelved revision's digest is that of its archive's content.
    void ExpectDigestsMatchArchives() {
        for (const auto &[file, rev] : Shelved()) {
            // A keyword file's digest is the client's, of its expanded
            // content; the archive holds it folded.
            if ((rev.REalazy & 1) || (rev.REtype & 0x30)) continue;
            // A delete has no content.
            if (rev.REaction == 2 || rev.REaction == 6 || rev.REaction == 7 || rev.REaction == 9) continue;
            std::string path = Archive(file) + ",d/" + S(rev.REarev) + ".gz";
            ASSERT_EQ(RunShell("gzip -t '" + path + "'"), 0) << path;
            std::string bytes = ShellOutput("zcat '" + path + "'");
            StrBuf hex;
            DmvDigest::FmtHex(rev.REdigest, hex);
            EXPECT_EQ(S(hex), kit::Md5Hex(bytes)) << file;
            EXPECT_EQ(rev.REsize, (int64_t)bytes.size()) << file;
        }
    }
};

TEST_F(ShelveTest, EditAndAddGoIntoTheShelf) {
    Prepare();
    ws.Write("empty", "");
    ws.Write("run.sh", "#!/bin/sh\necho run\n");
    chmod(ws.Path("run.sh").c_str(), 0755);
    ws.Write("k.txt", "id $Id: //depot/k.txt#3 $ here\n");
    Open("user-add", {"empty"});
    Open("user-add", {"-t", "text+x", "run.sh"});
    Open("user-add", {"-t", "text+k", "k.txt"});

    RunResult r = Shelve({});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string all = r.AllText();
    size_t first = all.find("Shelving files for change " + std::to_string(n) + ".");
    size_t edit = all.find("edit //depot/a.txt#1");
    size_t done = all.find("Change " + std::to_string(n) + " files shelved.");
    ASSERT_NE(first, std::string::npos) << all;
    ASSERT_NE(edit, std::string::npos) << all;
    ASSERT_NE(done, std::string::npos) << all;
    EXPECT_TRUE(first < edit && edit < done) << all;
    EXPECT_NE(all.find("add //depot/b.bin#1"), std::string::npos) << all;
    ASSERT_EQ(r.Count("client-SendFile"), 5) << r.Describe();
    for (int i = 0; const WireMsg *m = r.Find("client-SendFile", i); i++) {
        EXPECT_EQ(Val(*m, "open"), "dm-ShelveOpen");
        EXPECT_EQ(Val(*m, "handle"), "shelve");
        EXPECT_NE(m->Get("shelved"), nullptr);
    }

    std::vector<DmrWorking> shelf = Rows<DmrWorking>(TBL_WORKINGX);
    ASSERT_EQ(shelf.size(), 5u);
    const DmrWorking *a = Find(shelf, "//" + std::to_string(n) + "/depot/a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(S(a->WOclient), std::to_string(n));
    EXPECT_EQ(S(a->WOdfile), "//depot/a.txt");
    EXPECT_EQ(a->WOaction, 1);
    EXPECT_EQ(a->WOislocked, 0);
    // The workspace keeps its opened files.
    EXPECT_EQ(Working().size(), 5u);

    std::map<std::string, DmrRev> revs = Shelved();
    ASSERT_EQ(revs.size(), 5u);
    for (const char *f : {"a.txt", "b.bin", "empty", "run.sh", "k.txt"}) {
        const DmrRev &rev = revs["//depot/" + std::string(f)];
        EXPECT_EQ(S(rev.REafile), "//depot/" + std::string(f));
        EXPECT_EQ(S(rev.REarev), "1." + std::to_string(n));
        EXPECT_EQ(rev.REatype & 0xf, 3) << f;
        EXPECT_EQ(rev.REchange, n);
        std::string gz = Gz(f);
        ASSERT_EQ(RunShell("gzip -t '" + gz + "'"), 0) << gz;
        std::string content = ShellOutput("zcat '" + gz + "'");
        if (std::string(f) == "k.txt") EXPECT_EQ(content, "id $Id$ here\n");
        else EXPECT_EQ(content, ws.Read(f)) << f;
    }
    EXPECT_EQ(revs["//depot/a.txt"].RErev, 1);
    ExpectDigestsMatchArchives();
    DmrChange ch = Change(n);
    EXPECT_EQ(ch.CHstatus & 3, 2);

    // Submitted from the shelf (once the workspace no longer holds the
    // files open), the revisions hold the shelved bytes.
    ASSERT_TRUE(c.Run("user-revert", {}, {"-k", "//..."}).Released());
    RunResult sub = c.Run("user-submit", {}, {"-e", std::to_string(n)});
    ASSERT_TRUE(sub.HasMessage("Change " + std::to_string(n) + " submitted.")) << sub.AllText();
    EXPECT_EQ(ShellOutput("co -q -p1." + std::to_string(n) + " '" + Archive("//depot/a.txt") + ",v' 2>/dev/null"),
              "second\n");
    EXPECT_EQ(ShellOutput("zcat '" + Gz("b.bin") + "'"), Binary);
}

// Arguments naming one file, in any order and form, shelve it once; the
// files go in by depot file.
TEST_F(ShelveTest, ArgumentsNamingOneFileShelveItOnce) {
    Prepare();
    RunResult r = Shelve({"b.bin", "//depot/a.txt", "//depot/b.bin", "a.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::string all = r.AllText();
    size_t a = all.find("edit //depot/a.txt#1"), b = all.find("add //depot/b.bin#1");
    ASSERT_NE(a, std::string::npos) << all;
    ASSERT_NE(b, std::string::npos) << all;
    EXPECT_LT(a, b) << all;
    EXPECT_EQ(all.find("edit //depot/a.txt#1", a + 1), std::string::npos) << all;
    EXPECT_EQ(all.find("add //depot/b.bin#1", b + 1), std::string::npos) << all;
    EXPECT_EQ(r.Count("client-SendFile"), 2) << r.Describe();
    EXPECT_EQ(Rows<DmrWorking>(TBL_WORKINGX).size(), 2u);
    EXPECT_EQ(Shelved().size(), 2u);
}

}   // namespace

namespace {

// describe -S of a shelf this command made: each shelved file with the
// digest and size of its shelved bytes, and an edit diffed against the
// revision it was opened at, also after a -f update.
TEST_F(ShelveTest, DescribeShowsTheShelfAgainstItsBases) {
    Prepare();
    ASSERT_TRUE(Shelve({}).Released());
    const std::string num = std::to_string(n);
    ScratchDir tmp{"q9shdesc"};
    for (const char *now : {"second\n", "second\nthird\n"}) {
        if (std::string(now) != "second\n") {
            ws.Write("a.txt", now);
            RunResult f = Shelve({"-f"});
            ASSERT_TRUE(f.Released() && f.WorstSeverity() < 2) << f.Describe();
        }
        RunResult t = c.Run("user-describe", {{"tag", ""}}, {"-S", num});
        ASSERT_EQ(t.records.size(), 1u) << t.Describe();
        const kit::TaggedRecord &rec = t.records[0];
        EXPECT_NE(rec.Get("shelved"), nullptr);
        struct Want {
            const char *file, *action, *rev;
            std::string bytes;
        } wants[] = {{"//depot/a.txt", "edit", "1", now}, {"//depot/b.bin", "add", "1", Binary}};
        for (int i = 0; i < 2; i++) {
            const std::string k = std::to_string(i);
            EXPECT_EQ(rec.Value("depotFile" + k), wants[i].file);
            EXPECT_EQ(rec.Value("action" + k), wants[i].action);
            EXPECT_EQ(rec.Value("rev" + k), wants[i].rev);
            EXPECT_EQ(rec.Value("digest" + k), kit::Md5Hex(wants[i].bytes)) << wants[i].file;
            EXPECT_EQ(rec.Value("fileSize" + k), std::to_string(wants[i].bytes.size())) << wants[i].file;
        }

        c.UnsetVar("tag");
        RunResult u = c.Run("user-describe", {}, {"-du", "-S", num});
        ASSERT_TRUE(u.Released()) << u.Describe();
        EXPECT_TRUE(u.HasMessage("//depot/a.txt#1 edit")) << u.AllText();
        EXPECT_TRUE(u.HasMessage("//depot/b.bin#1 add")) << u.AllText();
        std::string text;
        for (const std::string &x : u.texts) text += x;
        EXPECT_NE(text.find("Shelved files ...\n"), std::string::npos) << text;
        const std::string head = "\n==== //depot/a.txt#1 (text) ====\n\n";
        size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        std::ofstream(tmp.Path("base")) << "first\n";
        std::ofstream(tmp.Path("now")) << now;
        std::string gnu = ShellOutput("diff -u '" + tmp.Path("base") + "' '" + tmp.Path("now") + "'");
        // GNU's two file-name lines and its hunk line are left out: the
        // hunk line always gives both counts.
        gnu = gnu.substr(gnu.find('\n', gnu.find('\n', gnu.find('\n') + 1) + 1) + 1);
        const std::string hunk = std::string("@@ -1,1 +1,") + (wants[0].bytes == "second\n" ? "1" : "2") + " @@\n";
        EXPECT_EQ(text.substr(at + head.size(), hunk.size() + gnu.size()), hunk + gnu) << text;
    }
}

TEST_F(ShelveTest, ForceUpdatesReplaceRemovesDeleteClears) {
    Prepare();
    ASSERT_TRUE(Shelve({}).Released());
    const std::string nt = std::to_string(n);

    RunResult again = Shelve({});
    EXPECT_TRUE(again.HasMessage("//depot/a.txt - already shelved, use -f to update.")) << again.AllText();
    EXPECT_EQ(again.Count("client-SendFile"), 0);
    EXPECT_EQ(ShellOutput("zcat '" + Gz("a.txt") + "'"), "second\n");

    // The shelf holds a.txt's content already: the client sends none and
    // the archive stays.
    RunResult same = Shelve({"-f"});
    ASSERT_TRUE(same.HasMessage("Change " + nt + " files shelved.")) << same.AllText();
    const WireMsg *offer = same.Find("client-SendFile");
    ASSERT_NE(offer, nullptr);
    EXPECT_EQ(Val(*offer, "pendingDigest"), kit::Md5Hex("second\n"));
    // Only b.bin (an add) was sent.
    int opens = 0;
    for (const WireMsg &m : same.sent) opens += m.func == "dm-ShelveOpen";
    EXPECT_EQ(opens, 1) << same.Describe();
    EXPECT_EQ(ShellOutput("zcat '" + Gz("a.txt") + "'"), "second\n");
    ExpectDigestsMatchArchives();

    ws.Write("a.txt", "third\n");
    RunResult f = Shelve({"-f"});
    ASSERT_TRUE(f.HasMessage("Change " + nt + " files shelved.")) << f.AllText();
    EXPECT_EQ(ShellOutput("zcat '" + Gz("a.txt") + "'"), "third\n");
    std::vector<DmrWorking> shelf = Rows<DmrWorking>(TBL_WORKINGX);
    ASSERT_EQ(shelf.size(), 2u);
    for (const DmrWorking &w : shelf) EXPECT_EQ(w.WOislocked, 0);
    ExpectDigestsMatchArchives();
    // Nothing was left written apart.
    EXPECT_FALSE(PathExists(Archive("//depot/a.txt") + ",d/1." + nt + ".new.gz"));

    // b.bin is no longer opened: -r takes it and its archive out.
    ASSERT_TRUE(c.Run("user-revert", {}, {"b.bin"}).Released());
    RunResult r = Shelve({"-r"});
    ASSERT_TRUE(r.HasMessage("Change " + nt + " files shelved.")) << r.AllText();
    std::map<std::string, DmrRev> revs = Shelved();
    ASSERT_EQ(revs.size(), 1u);
    EXPECT_TRUE(revs.count("//depot/a.txt"));
    EXPECT_FALSE(PathExists(Gz("b.bin")));
    EXPECT_TRUE(PathExists(Gz("a.txt")));

    // Part of a shelf, then the rest.
    Open("user-add", {"b.bin"});
    ASSERT_TRUE(Shelve({"-f"}).Released());
    RunResult part = Shelve({"-d", "b.bin"});
    EXPECT_TRUE(part.HasMessage("Shelved change " + nt + " partially deleted, still contains 1 file(s)."))
        << part.AllText();
    EXPECT_EQ(Shelved().size(), 1u);
    EXPECT_FALSE(PathExists(Gz("b.bin")));
    EXPECT_EQ(Change(n).CHstatus & 2, 2);
    RunResult all = Shelve({"-d"});
    EXPECT_TRUE(all.HasMessage("Shelved change " + nt + " deleted.")) << all.AllText();
    EXPECT_TRUE(Shelved().empty());
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
    EXPECT_FALSE(PathExists(Gz("a.txt")));
    EXPECT_EQ(Change(n).CHstatus & 2, 0);
    // The workspace keeps its files opened.
    EXPECT_EQ(Working().size(), 2u);
    RunResult none = Shelve({"-d"});
    EXPECT_TRUE(none.HasMessage("No shelved files in changelist to delete.")) << none.AllText();
}

// Each replaced or deleted shelf archive is logged to the logs of user
// records, with the journal flushed before it is removed.
struct ShelveArchiveEvents : ShelveTest {
    void Configure() override {
        Config("any", "serverlog.file.1", root.Path("user.csv").c_str());
        Config("any", "serverlog.events.1", "user");
    }
};

TEST_F(ShelveArchiveEvents, ReplacedAndDeletedArchivesAreLogged) {
    Prepare();
    ASSERT_TRUE(Shelve({}).Released());
    const std::string nt = std::to_string(n), arev = "1." + nt;
    auto log = [&] { return ShellOutput("cat " + root.Path("user.csv") + " 2>/dev/null"); };
    // A first shelve replaces nothing.
    EXPECT_EQ(log().find(",shelve,"), std::string::npos) << log();
    ws.Write("a.txt", "third\n");
    ASSERT_TRUE(Shelve({"-f"}).HasMessage("Change " + nt + " files shelved."));
    ASSERT_TRUE(Shelve({"-d", "b.bin"}).Released());
    // Archive file, revision and type, then the command and the action.
    const std::string all = log();
    EXPECT_NE(all.find(",//depot/a.txt," + arev + ",3,shelve,replace\n"), std::string::npos) << all;
    EXPECT_NE(all.find(",//depot/b.bin," + arev + ",65539,shelve,delete\n"), std::string::npos) << all;
}

// Each refusal leaves the shelf as it was.
struct Refusal {
    const char *name;
    std::vector<std::string> args;   // after "-c N"
    const char *told;
    bool asOther;   // run by another user of another client
};

struct ShelveRefusals : ShelveTest, ::testing::WithParamInterface<Refusal> {};

TEST_P(ShelveRefusals, LeaveTheShelfAsItWas) {
    const Refusal &k = GetParam();
    Prepare();
    ASSERT_TRUE(Shelve({}).Released());
    std::vector<DmrRev> before = Rows<DmrRev>(TBL_REVSH);
    TestClient other;
    ScratchDir ows{"q9ws2"};
    TestClient *cl = &c;
    if (k.asOther) {
        ASSERT_TRUE(Spawn(other));
        MakeOther(other, ows);
        cl = &other;
    }
    std::vector<std::string> args = k.args;
    args.insert(args.begin(), {"-c", std::to_string(n)});
    RunResult r = cl->Run("user-shelve", {}, args);
    std::string told = k.told;
    size_t at = told.find("%N%");
    if (at != std::string::npos) told.replace(at, 3, std::to_string(n));
    EXPECT_TRUE(r.HasMessage(told)) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0) << r.Describe();
    std::vector<DmrRev> after = Rows<DmrRev>(TBL_REVSH);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++) EXPECT_EQ(memcmp(after[i].REdigest, before[i].REdigest, 16), 0);
    for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKINGX)) EXPECT_EQ(w.WOislocked, 0);
    EXPECT_EQ(ShellOutput("zcat '" + Gz("a.txt") + "'"), "second\n");
}

INSTANTIATE_TEST_SUITE_P(
    Shelve, ShelveRefusals,
    ::testing::Values(
        Refusal{"NotOpened", {"-f", "nothere.txt"}, "nothere.txt - file(s) not opened in that changelist.", false},
        Refusal{"NotTheOwner", {"-f"}, "Change %N% belongs to", true},
        Refusal{"DeleteAndPromote", {"-d", "-p"}, "Usage: shelve", false},
        Refusal{"ReplaceWithFiles", {"-r", "a.txt"}, "Usage: shelve -r -c changelist#", false},
        Refusal{"BadOption", {"-a", "keepall"}, "Invalid option 'keepall' in shelve option field.", false},
        Refusal{"PromoteStandalone", {"-p"}, "only supported in a distributed configuration", false}),
    [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

}   // namespace

namespace {

// A forced delete of another user's shelf needs the admin right.
TEST_F(ShelveTest, ForcedDeleteOfAnothersShelfNeedsAdmin) {
    Prepare();
    ASSERT_TRUE(Shelve({}).Released());
    TestClient other;
    ScratchDir ows{"q9ws2"};
    ASSERT_TRUE(Spawn(other));
    MakeOther(other, ows, true);
    if (HasFatalFailure()) return;
    const std::string nt = std::to_string(n);
    RunResult r = other.Run("user-shelve", {}, {"-c", nt, "-d", "-f"});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.AllText();
    EXPECT_EQ(Shelved().size(), 2u) << r.AllText();
    RunResult own = c.Run("user-shelve", {}, {"-c", nt, "-d", "-f"});
    EXPECT_TRUE(own.HasMessage("Shelved change " + nt + " deleted.")) << own.AllText();
    EXPECT_TRUE(Shelved().empty());
}

}   // namespace

namespace {

// A -f update that fails on its second file leaves the whole old shelf: the
// first file's new content was written apart and is dropped.
TEST_F(ShelveTest, FailedUpdateKeepsTheOldShelf) {
    Prepare();
    ASSERT_TRUE(Shelve({}).Released());
    ws.Write("a.txt", "third\n");
    ws.Write("b.bin", Binary + "more");
    int sent = 0;
    c.SetHandler("client-SendFile", [&sent](TestClient &cl, const WireMsg &m) {
        if (++sent == 1) return TestClient::DefaultHandler("client-SendFile")(cl, m);
        if (!cl.Send(Val(m, "open"), TestClient::Echo(m))) return false;
        return cl.Send(Val(m, "decline"), TestClient::Echo(m));
    });
    RunResult r = Shelve({"-f"});
    const std::string nt = std::to_string(n);
    EXPECT_EQ(sent, 2);
    EXPECT_TRUE(r.HasMessage("Some file(s) could not be transferred from client.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Shelve aborted -- fix problems then use 'q9 shelve -c " + nt + "'.")) << r.AllText();
    EXPECT_EQ(ShellOutput("zcat '" + Gz("a.txt") + "'"), "second\n");
    EXPECT_EQ(ShellOutput("zcat '" + Gz("b.bin") + "'"), Binary);
    ExpectDigestsMatchArchives();
    EXPECT_FALSE(PathExists(Archive("//depot/a.txt") + ",d/1." + nt + ".new.gz"));
    for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKINGX)) EXPECT_EQ(w.WOislocked, 0);

    // The next update goes through.
    c.SetHandler("client-SendFile", TestClient::DefaultHandler("client-SendFile"));
    ASSERT_TRUE(Shelve({"-f"}).HasMessage("Change " + nt + " files shelved."));
    EXPECT_EQ(ShellOutput("zcat '" + Gz("a.txt") + "'"), "third\n");
    ExpectDigestsMatchArchives();
}

struct ShelveSizeLimit : ShelveTest {
    void Configure() override { Config("any", "dm.shelve.maxsize", "10"); }
};

TEST_F(ShelveSizeLimit, LargerFileRefused) {
    Prepare();
    RunResult big = Shelve({});
    EXPECT_TRUE(big.HasMessage("//t-ws/b.bin size greater than shelve allows (max 10).")) << big.AllText();
    EXPECT_TRUE(big.HasMessage("Shelve aborted")) << big.AllText();
    EXPECT_TRUE(Shelved().empty());
    EXPECT_EQ(Change(n).CHstatus & 2, 0);

    // "shelved" is the server's: a client that answers as an edge submit
    // does not escape the limit.
    c.SetHandler("client-SendFile", [](TestClient &cl, const WireMsg &m) {
        WireMsg forged = m;
        for (auto &v : forged.vars)
            if (v.first == "shelved") v.second = "edgeSubmit";
        return TestClient::DefaultHandler("client-SendFile")(cl, forged);
    });
    RunResult forged = Shelve({});
    EXPECT_FALSE(forged.HasMessage("files shelved.")) << forged.AllText();
    EXPECT_TRUE(Shelved().empty());
    EXPECT_FALSE(PathExists(Gz("b.bin")));
}

// The limit is judged by the bytes the server takes: a client that sends
// no size, or a small one, is refused all the same, and past the limit
// nothing more of the file is stored.
TEST_F(ShelveSizeLimit, TheBytesSentAreJudgedNotTheSizeClaimed) {
    Prepare();
    for (const char *claimed : {"", "1"}) {
        SCOPED_TRACE(std::string("fileSize ") + (*claimed ? claimed : "(none)"));
        std::vector<std::string> pieces;
        c.SetHandler("client-SendFile", [&](TestClient &cl, const WireMsg &m) {
            std::string bytes, why;
            long long mt = 0;
            if (!cl.Ws()->ReadForUpload(Val(m, "path"), Val(m, "type"), &bytes, &mt, &why)) return false;
            WireVars v = TestClient::Echo(m);
            if (*claimed) TestClient::Put(v, "fileSize", claimed);
            if (!cl.Send(Val(m, "open"), v)) return false;
            for (char ch : bytes)
                if (!cl.Send(Val(m, "write"), {{"handle", Val(m, "handle")}, {"data", std::string(1, ch)}}))
                    return false;
            pieces.push_back(Val(m, "path"));
            TestClient::Put(v, "digest", kit::Md5Hex(bytes));
            return cl.Send(Val(m, "confirm"), v);
        });
        RunResult big = Shelve({});
        ASSERT_EQ(pieces.size(), 2u) << big.Describe();
        EXPECT_TRUE(big.HasMessage("//t-ws/b.bin size greater than shelve allows (max 10).")) << big.AllText();
        EXPECT_FALSE(big.HasMessage("a.txt size greater")) << big.AllText();
        EXPECT_TRUE(big.HasMessage("Shelve aborted")) << big.AllText();
        EXPECT_TRUE(Shelved().empty());
        EXPECT_EQ(Change(n).CHstatus & 2, 0);
        EXPECT_FALSE(PathExists(Gz("b.bin")));
    }
}

// Over a compressed link the limit still judges the file's own bytes: the
// chunks are inflated before the handle counts them, so a file of zeros
// that deflates to a few bytes is refused and nothing of it is shelved.
TEST_F(ShelveSizeLimit, AFileSentOverACompressedLinkIsJudgedByItsOwnSize) {
    c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nOptions: compress\nView:\n\t//depot/... //t-ws/...\n");
    ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client t-ws saved."));
    Prepare();
    ASSERT_TRUE(c.Run("user-revert", {}, {"b.bin"}).Released());
    ws.Write("z.bin", std::string(4096, '\0'));
    Open("user-add", {"-t", "binary", "z.bin"});
    RunResult r = Shelve({});
    const std::vector<std::string> funcs = r.Funcs(true);
    EXPECT_NE(std::find(funcs.begin(), funcs.end(), "compress1"), funcs.end()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//t-ws/z.bin size greater than shelve allows (max 10).")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("a.txt size greater")) << r.AllText();
    EXPECT_TRUE(Shelved().empty());
    EXPECT_FALSE(PathExists(Gz("z.bin")));
}

// A file the shelf already holds is not sent again: its size is the
// shelf's, whatever the client claims, both for the limit and for the
// rows written.
TEST_F(ShelveSizeLimit, AFileNotSentAgainIsMeasuredByWhatTheShelfHolds) {
    Prepare();
    ASSERT_TRUE(c.Run("user-revert", {}, {"b.bin"}).Released());
    RunResult first = Shelve({});
    ASSERT_TRUE(first.HasMessage("files shelved.")) << first.AllText();
    const std::string shelfFile = "//" + std::to_string(n) + "/depot/a.txt";
    for (const char *claimed : {"999999", "1"}) {
        SCOPED_TRACE(std::string("fileSize ") + claimed);
        int same = 0;
        c.SetHandler("client-SendFile", [&](TestClient &cl, const WireMsg &m) {
            if (!m.Get("pendingDigest")) return TestClient::DefaultHandler("client-SendFile")(cl, m);
            same++;
            return cl.Answer(m, true, {{"digest", Val(m, "pendingDigest")}, {"fileSize", claimed}, {"status", "same"}});
        });
        RunResult r = Shelve({"-f"});
        ASSERT_EQ(same, 1) << r.Describe();
        EXPECT_FALSE(r.HasMessage("size greater than shelve allows")) << r.AllText();
        EXPECT_TRUE(r.HasMessage("files shelved.")) << r.AllText();
        EXPECT_EQ(Shelved()["//depot/a.txt"].REsize, 7);
        const std::vector<DmrWorking> shelf = Rows<DmrWorking>(TBL_WORKINGX);
        const DmrWorking *a = Find(shelf, shelfFile);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->WOsize, 7);
        EXPECT_EQ(ShellOutput("zcat '" + Gz("a.txt") + "'"), "second\n");
    }
}

struct ShelveFileLimit : ShelveTest {
    void Configure() override { Config("any", "dm.shelve.maxfiles", "0"); }
};

TEST_F(ShelveFileLimit, AnyShelveRefused) {
    Prepare();
    RunResult many = Shelve({});
    EXPECT_TRUE(many.HasMessage("Shelve file limit exceeded (over 0).")) << many.AllText();
    EXPECT_EQ(many.Count("client-SendFile"), 0);
    EXPECT_TRUE(Shelved().empty());
}

}   // namespace

namespace {

// The three shelve trigger types as shell scripts over //depot/...: a
// shelve-submit failure refuses before any content moves, a shelve-commit
// failure is told and the shelf stays, shelve-delete runs on -d.
TEST_F(ShelveTest, Triggers) {
    Prepare();
    const std::string log = root.Path("trig.log");
    auto script = [&](const char *name, const char *body) {
        std::string p = root.Write(name, std::string("#!/bin/sh\necho \"$0 $*\" >> '") + log + "'\n" + body);
        chmod(p.c_str(), 0755);
        return p;
    };
    std::string refuse = script("refuse.sh", "echo not today\nexit 1\n");
    std::string pass = script("pass.sh", "exit 0\n");
    std::string late = script("late.sh", "echo too late\nexit 1\n");
    auto triggers = [&](const std::string &submitScript) {
        c.QueueForm("Triggers:\n\ts1 shelve-submit //depot/... \"" + submitScript +
                    " %change%\"\n\tc1 shelve-commit //depot/... \"" + late +
                    " %changelist%\"\n\td1 shelve-delete //depot/... \"" + pass + " %change%\"\n");
        ASSERT_TRUE(c.Run("user-triggers", {}, {"-i"}).HasMessage("Triggers saved."));
    };
    const std::string nt = std::to_string(n);
    triggers(refuse);
    RunResult r = Shelve({});
    EXPECT_TRUE(r.HasMessage("Shelve validation failed -- fix problems then try again.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("not today")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0);
    EXPECT_TRUE(Shelved().empty());

    triggers(pass);
    RunResult ok = Shelve({});
    EXPECT_TRUE(ok.HasMessage("Change " + nt + " files shelved.")) << ok.AllText();
    EXPECT_TRUE(ok.HasMessage("too late")) << ok.AllText();
    EXPECT_FALSE(ok.HasMessage("Shelve validation failed")) << ok.AllText();
    EXPECT_EQ(Shelved().size(), 2u);

    RunResult d = Shelve({"-d"});
    EXPECT_TRUE(d.HasMessage("Shelved change " + nt + " deleted.")) << d.AllText();
    std::string ran = ReadFileBytes(log);
    EXPECT_NE(ran.find("refuse.sh " + nt), std::string::npos) << ran;
    EXPECT_NE(ran.find("late.sh " + nt), std::string::npos) << ran;
    // pass.sh ran twice: as the shelve-submit of the second shelve and as
    // the shelve-delete.
    size_t first = ran.find("pass.sh " + nt);
    ASSERT_NE(first, std::string::npos) << ran;
    EXPECT_NE(ran.find("pass.sh " + nt, first + 1), std::string::npos) << ran;
}

// A shelved file another shelve has marked as in progress refuses this one.
TEST_F(ShelveTest, FileMarkedByAnotherShelveIsLocked) {
    Prepare();
    ASSERT_TRUE(Shelve({}).Released());
    std::vector<DmrWorking> shelf = Rows<DmrWorking>(TBL_WORKINGX);
    ASSERT_EQ(shelf.size(), 2u);
    shelf[0].WOislocked = 2;
    Put(TBL_WORKINGX, shelf[0]);
    ws.Write("a.txt", "third\n");
    RunResult r = Shelve({"-f"});
    EXPECT_TRUE(r.HasMessage(S(shelf[0].WOdfile) + " - shelved file locked, try again later.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Shelve aborted")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0);
    EXPECT_EQ(ShellOutput("zcat '" + Gz("a.txt") + "'"), "second\n");
}

TEST_F(ShelveTest, LeaveUnchanged) {
    Prepare();
    // a.txt back to its head content.
    ws.Write("a.txt", "first\n");
    RunResult r = Shelve({"-a", "leaveunchanged"});
    ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/a.txt#1 - unchanged, not shelved")) << r.AllText();
    const WireMsg *a = r.Find("client-SendFile");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Val(*a, "serverDigest"), kit::Md5Hex("first\n"));
    std::map<std::string, DmrRev> revs = Shelved();
    EXPECT_EQ(revs.size(), 1u);
    EXPECT_TRUE(revs.count("//depot/b.bin"));
    EXPECT_FALSE(PathExists(Gz("a.txt")));

    ASSERT_TRUE(c.Run("user-revert", {}, {"b.bin"}).Released());
    ASSERT_TRUE(Shelve({"-d"}).Released());
    RunResult none = Shelve({"-a", "leaveunchanged"});
    EXPECT_TRUE(none.HasMessage("No files to shelve.")) << none.AllText();
    EXPECT_TRUE(Shelved().empty());
    EXPECT_EQ(Change(n).CHstatus & 2, 0);
}

// Without -c the change form of the default changelist makes a new change.
TEST_F(ShelveTest, DefaultChangelistGoesThroughTheForm) {
    ws.Write("d.txt", "default\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"d.txt"}).Released());
    c.editor = [](const std::string &form) {
        std::string f = form;
        size_t at = f.find("<enter description here>");
        if (at != std::string::npos) f.replace(at, 24, "shelved from default");
        return std::optional<std::string>(f);
    };
    RunResult r = c.Run("user-shelve", {}, {});
    ASSERT_TRUE(r.HasMessage("Change 1 created with 1 open file(s).")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Change 1 files shelved.")) << r.AllText();
    EXPECT_EQ(r.Count("client-EditData"), 1) << r.Describe();
    std::map<std::string, DmrRev> revs = Shelved();
    ASSERT_EQ(revs.size(), 1u);
    EXPECT_EQ(revs["//depot/d.txt"].REchange, 1);
    std::vector<DmrWorking> open = Working();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].WOchange, 1);

    RunResult none = c.Run("user-shelve", {}, {});
    EXPECT_TRUE(none.HasMessage("No files to shelve from the default changelist.")) << none.AllText();
}

}   // namespace

namespace {

// A file branched from a revision whose archive can be shared is a lazy
// copy: the shelf points at the source's archive and writes none.
struct ShelveBranchTest : ShelveTest {
    DmrRev source;
    // d.txt opened for branch from a.txt#1, its resolve done; tampered:
    // the workspace's copy was written by the resolve (its digest known).
    void Branch(bool tampered) {
        Prepare();
        source = Head("//depot/a.txt");
        ASSERT_EQ(source.RErev, 1);
        OpenBranch(source, "d.txt", tampered, 0);
    }
    DmrRev Head(const std::string &dfile) {
        DmrRev head;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile) == dfile && r.RErev > head.RErev) head = r;
        return head;
    }
    // file opened in change N for branch from the revision from, its
    // resolve done; typeBits are added to the source's type.
    void OpenBranch(const DmrRev &from, const char *file, bool tampered, int typeBits) {
        DmrWorking w = Opened("t-ws", file, ActBranch, 0);
        w.WOchange = n;
        w.WOtype = from.REtype | typeBits;
        w.WOwrev = 1;
        if (tampered) {
            w.WOtampered = 1;
            Error e;
            DmvDigest::ParseHex(w.WOdigest, StrRef(kit::Md5Hex("first\n").c_str()), &e);
            ws.Write(file, "first\n");
        }
        PutOpened(w);
        DmrResolve res;
        res.RStfile.Set(w.WOcfile);
        res.RSffile.Set(from.REdfile);
        res.RSbfile.Set(from.REdfile);
        res.RSsfrev = 0;
        res.RSefrev = from.RErev;
        res.RShow = HowBranchFrom;
        res.RSstate = 2;
        Put(TBL_RESOLVE, res);
    }
};

// The workspace is asked whether a resolved copy is still what the
// resolve left; a changed one refuses the shelve.
TEST_F(ShelveBranchTest, LazyCopyChecksTheWorkspaceFile) {
    Branch(true);
    RunResult r = Shelve({});
    ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText();
    ASSERT_EQ(r.Count("client-CheckFile"), 1) << r.Describe();
    EXPECT_EQ(Val(*r.Find("client-CheckFile"), "confirm"), "dm-LazyCheck");
    EXPECT_EQ(Shelved()["//depot/d.txt"].REalazy & 1, 1);

    ws.Write("d.txt", "changed after the resolve\n");
    RunResult t = Shelve({"-f"});
    EXPECT_TRUE(t.HasMessage("//t-ws/d.txt tampered with after resolve - edit or revert.")) << t.AllText();
    EXPECT_TRUE(t.HasMessage("Shelve aborted")) << t.AllText();
}

TEST_F(ShelveBranchTest, BranchedFileIsALazyCopy) {
    Branch(false);
    if (HasFatalFailure()) return;
    const std::string rcs = Archive("//depot/a.txt") + ",v";
    std::string before = ShellOutput("rlog '" + rcs + "' 2>&1");

    RunResult r = Shelve({});
    ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("branch //depot/d.txt#1")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 2) << r.Describe();
    DmrRev d = Shelved()["//depot/d.txt"];
    EXPECT_EQ(d.REalazy & 1, 1);
    EXPECT_EQ(S(d.REafile), "//depot/a.txt");
    EXPECT_EQ(S(d.REarev), S(source.REarev));
    EXPECT_EQ(d.REatype, source.REatype);
    EXPECT_EQ(memcmp(d.REdigest, source.REdigest, 16), 0);
    EXPECT_FALSE(PathExists(Archive("//depot/d.txt") + ",d"));
    EXPECT_EQ(ShellOutput("rlog '" + rcs + "' 2>&1"), before);
    std::vector<DmrResolve> shelvedResolves = Rows<DmrResolve>(TBL_RESOLVEX);
    ASSERT_EQ(shelvedResolves.size(), 1u);
    EXPECT_EQ(S(shelvedResolves[0].RStfile), "//" + std::to_string(n) + "/depot/d.txt");
    EXPECT_EQ(S(shelvedResolves[0].RSffile), "//depot/a.txt");

    // Deleting the shelf leaves the source's archive alone.
    ASSERT_TRUE(Shelve({"-d"}).HasMessage("deleted."));
    EXPECT_EQ(ShellOutput("rlog '" + rcs + "' 2>&1"), before);
    EXPECT_TRUE(Rows<DmrResolve>(TBL_RESOLVEX).empty());
}

// A branch whose type keeps whole revisions (+S) cannot share its
// source's archive: the server copies each file's content from its own
// source, and the client sends none.
TEST_F(ShelveBranchTest, WholeRevisionBranchesAreCopiedFromTheirOwnSources) {
    Prepare();
    if (HasFatalFailure()) return;
    ws.Write("c.txt", "other source\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"c.txt"}).Released());
    RunResult second = c.Run("user-submit", {}, {"-d", "second"});
    ASSERT_NE(second.AllText().find("submitted."), std::string::npos) << second.AllText();
    OpenBranch(Head("//depot/a.txt"), "d.txt", false, 0x80);
    OpenBranch(Head("//depot/c.txt"), "e.txt", false, 0x80);

    RunResult r = Shelve({"//depot/d.txt", "//depot/e.txt"});
    ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0) << r.Describe();
    const struct {
        const char *file, *from, *content;
    } cases[] = {
        {"//depot/d.txt", "//depot/a.txt", "first\n"},
        {"//depot/e.txt", "//depot/c.txt", "other source\n"},
    };
    std::map<std::string, DmrRev> shelved = Shelved();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.file);
        const DmrRev &rev = shelved[k.file];
        EXPECT_EQ(rev.REalazy & 1, 0);
        EXPECT_EQ(S(rev.REafile), k.file);
        RunResult p = c.Run("user-print", {}, {"-q", std::string(k.file) + "@=" + std::to_string(n)});
        std::string printed;
        for (const std::string &t : p.texts) printed += t;
        EXPECT_EQ(printed, k.content) << p.Describe();
    }
    // Each shelved file keeps its own resolve, on its shelved client file.
    std::map<std::string, std::string> sources;
    for (const DmrResolve &res : Rows<DmrResolve>(TBL_RESOLVEX)) sources[S(res.RStfile)] = S(res.RSffile);
    const std::string shelf = "//" + std::to_string(n);
    EXPECT_EQ(sources, (std::map<std::string, std::string>{{shelf + "/depot/d.txt", "//depot/a.txt"},
                                                           {shelf + "/depot/e.txt", "//depot/c.txt"}}));
}

// A reshelve copies a lazy copy as rows only: the copy shares the
// source's archive as the shelf did, and only the edited file gets an
// archive of the new change.
TEST_F(ShelveBranchTest, ReshelveKeepsLazyCopiesShared) {
    Branch(false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Shelve({}).HasMessage("files shelved."));
    const std::string rcs = Archive("//depot/a.txt") + ",v";
    std::string before = ShellOutput("rlog '" + rcs + "' 2>&1");
    RunResult r = c.Run("user-reshelve", {}, {"-s", std::to_string(n)});
    ASSERT_TRUE(r.Released()) << r.Describe();
    int m = 0;
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) m = std::max(m, (int)ch.CHchange);
    ASSERT_GT(m, n);
    EXPECT_TRUE(r.HasMessage("Change " + std::to_string(m) + " files shelved.")) << r.AllText();
    const DmrRev *copy = nullptr;
    std::vector<DmrRev> revs = Rows<DmrRev>(TBL_REVSH);
    for (const DmrRev &rev : revs)
        if (rev.REchange == m && S(rev.REdfile) == "//depot/d.txt") copy = &rev;
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->REalazy & 1, 1);
    EXPECT_EQ(S(copy->REafile), "//depot/a.txt");
    EXPECT_EQ(S(copy->REarev), S(source.REarev));
    EXPECT_FALSE(PathExists(Archive("//depot/d.txt") + ",d"));
    EXPECT_EQ(ShellOutput("rlog '" + rcs + "' 2>&1"), before);
    EXPECT_EQ(ShellOutput("zcat '" + Archive("//depot/a.txt") + ",d/1." + std::to_string(m) + ".gz'"), "second\n");
}

// A branch's source counts only when the user may read it: read rights
// keep the lazy copy, no rights leave the source missing and no shelf.
TEST_F(ShelveBranchTest, SourceOutsideTheProtectionsIsMissing) {
    Branch(false);
    if (HasFatalFailure()) return;
    const std::string super = "Protections:\n\tsuper user tester * //...\n\tsuper user tester * -//depot/a.txt\n";
    c.QueueForm(super + "\tread user tester * //depot/a.txt\n");
    ASSERT_TRUE(c.Run("user-protect", {}, {"-i"}).Released());
    RunResult r = Shelve({"//depot/d.txt"});
    ASSERT_TRUE(r.HasMessage("files shelved.")) << r.AllText();
    EXPECT_EQ(Shelved()["//depot/d.txt"].REalazy & 1, 1);
    ASSERT_TRUE(Shelve({"-d"}).HasMessage("deleted."));

    c.QueueForm(super);
    ASSERT_TRUE(c.Run("user-protect", {}, {"-i"}).Released());
    RunResult u = Shelve({"//depot/d.txt"});
    EXPECT_TRUE(u.HasMessage("//depot/a.txt is missing from the rev table!")) << u.AllText();
    EXPECT_FALSE(u.HasMessage("files shelved.")) << u.AllText();
    EXPECT_TRUE(Shelved().empty());
    EXPECT_EQ(Change(n).CHstatus & 2, 0);
}

}   // namespace

namespace {

// The stream spec open on a stream client goes with the shelf; while its
// field resolves are pending the shelve stops before any row is written.
struct ShelveStreamTest : ShelveTest {
    ScratchDir sws{"q9sws"};
    void Configure() override {
        Depot("depot", 0);
        Depot("s", 3, "1");
    }
    void OpenOnStreamClient() {
        MakeStreamClient(sws);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(c.Run("user-stream", {}, {"edit"}).HasMessage("Stream //s/main - opened on this client"));
        n = NewChange("s-ws");
        sws.Write("f.txt", "stream file\n");
        Open("user-add", {"f.txt"});
    }
};

TEST_F(ShelveStreamTest, OutOfDateSpecWritesNoShelf) {
    OpenOnStreamClient();
    if (HasFatalFailure()) return;
    DmrBodResolve pending;
    pending.BRtype = 's';
    pending.BRclient.Set("s-ws");
    pending.BRtokey.Set("Paths");
    Put(TBL_BODRESOLVE, pending);
    const int status = Change(n).CHstatus;
    RunResult r = Shelve({});
    EXPECT_TRUE(r.HasMessage("Stream //s/main is out of date; run 'q9 stream resolve'.")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("files shelved.")) << r.AllText();
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKINGX).empty());
    EXPECT_TRUE(Shelved().empty());
    EXPECT_EQ(Change(n).CHstatus, status);

    DeleteRow(TBL_BODRESOLVE, &pending);
    RunResult ok = Shelve({});
    EXPECT_TRUE(ok.HasMessage("Stream //s/main shelved.")) << ok.AllText();
    EXPECT_TRUE(ok.HasMessage("files shelved.")) << ok.AllText();
    EXPECT_EQ(Shelved().size(), 1u);
    EXPECT_EQ(Change(n).CHstatus & 2, 2);
}

}   // namespace

namespace {

// Both halves of a move go into a shelf together; a +l file is shelved
// with a warning.
TEST_F(ShelveTest, MoveHalvesAndExclusiveFiles) {
    Prepare();
    RunResult mv = c.Run("user-move", {}, {"-c", std::to_string(n), "a.txt", "m.txt"});
    ASSERT_TRUE(mv.Released() && mv.WorstSeverity() < 3) << mv.Describe();
    RunResult half = Shelve({"m.txt"});
    EXPECT_TRUE(half.HasMessage("//depot/m.txt - needs fromfile //depot/a.txt")) << half.AllText();
    EXPECT_TRUE(half.HasMessage("Shelve aborted")) << half.AllText();
    EXPECT_EQ(half.Count("client-SendFile"), 0);
    EXPECT_TRUE(Shelved().empty());

    ws.Write("x.bin", "locked\n");
    Open("user-add", {"-t", "binary+l", "x.bin"});
    RunResult r = Shelve({});
    EXPECT_TRUE(r.HasMessage("//depot/x.bin - warning: shelve of +l file")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("files shelved.")) << r.AllText();
    std::map<std::string, DmrRev> revs = Shelved();
    EXPECT_EQ(revs.size(), 4u);
    EXPECT_EQ(revs["//depot/a.txt"].REaction, 7);
    EXPECT_EQ(revs["//depot/m.txt"].REaction, 8);
    ExpectDigestsMatchArchives();
}

}   // namespace

namespace {

// A file opened in the change while its contents are on their way fails
// the shelve: the final pass must find the files the first one did.
TEST_F(ShelveTest, FilesOpenedDuringTheTransferFailIt) {
    Prepare();
    TestClient other;
    ASSERT_TRUE(Spawn(other));
    other.SetWorkspace(ws.Dir());
    other.SetVar("client", "t-ws");
    ws.Write("late.txt", "late\n");
    bool opened = false;
    const std::string nt = std::to_string(n);
    c.SetHandler("client-SendFile", [&](TestClient &cl, const WireMsg &m) {
        if (!opened) {
            opened = true;
            RunResult a = other.Run("user-add", {}, {"-c", nt, "late.txt"});
            EXPECT_TRUE(a.Released() && a.WorstSeverity() < 3) << a.Describe();
        }
        return TestClient::DefaultHandler("client-SendFile")(cl, m);
    });
    RunResult r = Shelve({});
    EXPECT_TRUE(opened);
    EXPECT_TRUE(r.HasMessage("Files newly opened or reverted during submission.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Shelve aborted -- fix problems then use 'q9 shelve -c " + nt + "'.")) << r.AllText();
    EXPECT_TRUE(Shelved().empty());
    EXPECT_EQ(Change(n).CHstatus & 2, 0);
    // Nothing was left behind for the next shelve.
    c.SetHandler("client-SendFile", TestClient::DefaultHandler("client-SendFile"));
    RunResult again = Shelve({});
    EXPECT_TRUE(again.HasMessage("Change " + nt + " files shelved.")) << again.AllText();
    EXPECT_EQ(Shelved().size(), 3u);
}

}   // namespace

namespace {

// A shelved file unshelved into a workspace that still has to resolve it
// stays in the shelf unless -f says otherwise.
TEST_F(ShelveTest, UnshelvedFileAwaitingResolveStays) {
    Prepare();
    ASSERT_TRUE(Shelve({}).Released());
    const std::string nt = std::to_string(n);
    DmrResolve pending;
    pending.RStfile.Set(("//" + nt + "/depot/a.txt").c_str());
    pending.RSffile.Set("//w-other/a.txt");
    pending.RSbfile.Set("//w-other/a.txt");
    pending.RSefrev = 0;
    Put(TBL_RESOLVEX, pending);
    DmrLocks lock;
    lock.LOdfile.Set("//depot/a.txt");
    lock.LOclient.Set("w-other");
    lock.LOuser.Set("someone");
    Put(TBL_LOCKS, lock);

    RunResult d = Shelve({"-d", "a.txt"});
    EXPECT_TRUE(d.HasMessage("//depot/a.txt - unshelved file for someone@w-other needs resolve")) << d.AllText();
    EXPECT_TRUE(d.HasMessage("Shelve aborted")) << d.AllText();
    EXPECT_EQ(Shelved().size(), 2u);
    EXPECT_TRUE(PathExists(Gz("a.txt")));

    RunResult forced = Shelve({"-d", "-f", "a.txt"});
    EXPECT_TRUE(forced.HasMessage("partially deleted, still contains 1 file(s).")) << forced.AllText();
    EXPECT_EQ(Shelved().size(), 1u);
    EXPECT_FALSE(PathExists(Gz("a.txt")));
}

}   // namespace

namespace {

// On a commit server the copy of a change an edge server shelved carries
// the shelved mark while its files stay on the edge. Deleting that shelf
// here clears the mark without files to remove; a change without the mark
// has no shelf to delete; the shelf this server holds is not touched.
struct CommitShelveTest : ShelveTest {
    void Configure() override { ServeAs("c1", "commit-server"); }
};

TEST_F(CommitShelveTest, DeletingAShelfHeldElsewhere) {
    Prepare();
    ASSERT_TRUE(Shelve({}).HasMessage("files shelved."));
    const size_t held = Shelved().size();
    struct Case {
        int change, status;
        std::vector<std::string> options;
        const char *told;
    };
    const Case cases[] = {
        {20, 0x02, {"-d"}, "Shelved change 20 deleted."},
        {21, 0x02, {"-d", "-f"}, "Shelved change 21 deleted."},
        {22, 0x00, {"-d"}, "No shelved files in changelist to delete."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.change);
        DmrChange ch;
        ch.CHchange = ch.CHkey = k.change;
        ch.CHclient.Set("t-ws");
        ch.CHuser.Set("tester");
        ch.CHdesc.Set("edge shelf");
        ch.CHstatus = k.status;
        Put(TBL_CHANGE, ch);
        DmrDesc d;
        d.DEkey = k.change;
        d.DEdesc.Set("edge shelf\n");
        Put(TBL_DESC, d);
        std::vector<std::string> args = k.options;
        args.insert(args.end(), {"-c", std::to_string(k.change)});
        RunResult r = c.Run("user-shelve", {}, args);
        EXPECT_TRUE(r.HasMessage(k.told)) << r.AllText();
        EXPECT_EQ(Change(k.change).CHstatus & 0x12, 0);
        EXPECT_EQ(Shelved().size(), held);
        EXPECT_EQ(Change(n).CHstatus & 0x02, 0x02);
    }
}

}   // namespace
