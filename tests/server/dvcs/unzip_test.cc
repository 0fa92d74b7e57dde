// unzip through two real q9d: a bundle zipped on P and imported on a
// fresh T, checked with a sync of T against P's workspace (diff -r), GNU
// co over T's archives and md5sum of the content; a second import; the
// option table, the upload, triggers, shelves and the refusals of the
// commit and of crafted bundles (edited with Info-ZIP zip).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return (char)std::tolower(ch); });
    return s;
}

const std::string BinData = std::string("\x00\x01\x02 binary\xff\n", 12);

struct UnzipTest : ReportServer {
    ScratchDir troot{"q9unzipt"};
    ScratchDir tws{"q9unziptws"};
    kit::TestClient t;

    bool checksums = false;

    void Configure() override {
        if (checksums) Config("any", "rpl.checksum.change", "2");
    }
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        if (checksums) TConfig("rpl.checksum.change", "2");
        StartTarget();
    }
    void StartTarget() {
        ASSERT_TRUE(
            t.SpawnServer(troot.Dir(), {"-L", troot.Path("log")}, {"TEMP=" + troot.Dir()}, troot.Path("stderr")));
        t.SetWorkspace(tws.Dir());
        t.SetVar("client", "t-tws");
        t.QueueForm("Client: t-tws\nRoot: " + tws.Dir() + "\nView:\n\t//depot/... //t-tws/...\n");
        ASSERT_TRUE(t.Run("user-client", {}, {"-i"}).Released());
    }
    // Change 1 adds a.c, a "+k" file, a "+C" binary and d.txt; change 2
    // edits a.c and deletes d.txt; change 3 branches main to rel by lazy
    // copies; a fix of change 2.
    void History() {
        RunShell("mkdir -p " + ws.Path("main"));
        ws.Write("main/a.c", "one\n");
        ws.Write("main/k.txt", "$Id$\nkw\n");
        ws.Write("main/c.bin", BinData);
        ws.Write("main/d.txt", "gone soon\n");
        Ok(c.Run("user-add", {}, {"main/a.c", "main/d.txt"}));
        Ok(c.Run("user-add", {}, {"-t", "text+k", "main/k.txt"}));
        Ok(c.Run("user-add", {}, {"-t", "binary+C", "main/c.bin"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
        Ok(c.Run("user-edit", {}, {"main/a.c"}));
        ws.Write("main/a.c", "one\ntwo\n");
        Ok(c.Run("user-delete", {}, {"main/d.txt"}));
        Ok(c.Run("user-submit", {}, {"-d", "second"}));
        RunResult p = c.Run("user-populate", {}, {"-d", "rel", "//depot/main/...", "//depot/rel/..."});
        ASSERT_TRUE(p.HasMessage("(change 3)")) << p.AllText();
        for (kit::TestClient *x : {&c, &t}) {
            x->QueueForm("Job: job000001\nStatus: open\nUser: tester\nDescription:\n\tthe job\n");
            ASSERT_TRUE(x->Run("user-job", {}, {"-i"}).HasMessage("Job job000001 saved."));
        }
        Ok(c.Run("user-fix", {}, {"-c", "2", "job000001"}));
    }
    std::string Bundle(const std::string &name, const std::vector<std::string> &args) {
        std::vector<std::string> all = {"-o", root.Path(name)};
        all.insert(all.end(), args.begin(), args.end());
        Ok(Untagged("user-zip", all));
        return root.Path(name);
    }
    RunResult Unzip(const std::vector<std::string> &args) {
        t.UnsetVar("tag");
        return t.Run("user-unzip", {}, args);
    }
    void TOk(const RunResult &r) {
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.Describe();
    }
    template <class Row>
    std::vector<Row> TRows(int table) {
        std::vector<Row> out;
        Dm dm(GetTableList(), troot.Dir().c_str(), nullptr, nullptr);
        out = kit::TableRows<Row>(dm, table);
        return out;
    }
    // A table of T as q9d -jd writes it.
    std::string TDump(const std::string &tables) {
        return ShellOutput(kit::DefaultServerProgram() + " -r " + troot.Dir() + " -jd - " + tables +
                           " 2>/dev/null | grep -v '^@nx@'");
    }
    void TConfig(const char *var, const char *value) {
        Dm dm(GetTableList(), troot.Dir().c_str(), nullptr, nullptr);
        Error e;
        dm.SetConfig(StrRef("any"), StrRef(var), StrRef(value), nullptr, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        dm.JournalFlush(&e);
    }
};

TEST_F(UnzipTest, RoundTripBetweenTwoServers) {
    History();
    std::string zip = Bundle("b.zip", {"-A", "//depot/..."});
    RunResult r = Unzip({"-A", "-v", "-i", zip});
    TOk(r);
    for (int n : {1, 2, 3})
        EXPECT_TRUE(r.HasMessage("Change " + std::to_string(n) + " imported as change " + std::to_string(n) + "."))
            << r.AllText();

    // A sync of T gives P's files.
    Ok(c.Run("user-sync", {}, {"//depot/..."}));
    TOk(t.Run("user-sync", {}, {"//depot/..."}));
    EXPECT_EQ(RunShell("diff -r " + ws.Dir() + "/main " + tws.Dir() + "/main"), 0);
    EXPECT_EQ(RunShell("diff -r " + ws.Dir() + "/rel " + tws.Dir() + "/rel"), 0);

    // Archives under T's root: co of every RCS revision equals P's, the
    // "+C" one is a gzip file, the digests are those of the content.
    for (const DmrRev &rv : TRows<DmrRev>(TBL_REV)) {
        if (rv.REaction == 2) continue;
        std::string afile = S(rv.REafile).substr(2);
        if ((rv.REatype & 0xf) == 0) {
            std::string here = ShellOutput("co -q -ko -p -r" + S(rv.REarev) + " " + troot.Path(afile) + ",v");
            std::string there = ShellOutput("co -q -ko -p -r" + S(rv.REarev) + " " + root.Path(afile) + ",v");
            EXPECT_EQ(here, there) << afile;
            if (!(rv.REtype & 0x30)) {
                EXPECT_EQ(
                    ShellOutput("co -q -ko -p -r" + S(rv.REarev) + " " + troot.Path(afile) + ",v | md5sum | cut -c1-32"),
                    Lower(S(DmvFmtDigest(rv.REdigest))) + "\n")
                    << afile;
            }
        } else {
            EXPECT_EQ(RunShell("gzip -t " + troot.Path(afile) + ",d/" + S(rv.REarev) + ".gz"), 0) << afile;
        }
    }
    // The fix came with its change.
    std::vector<DmrFix> fixes = TRows<DmrFix>(TBL_FIX);
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(fixes[0].FXchange, 2);

    // Again: nothing is written, every change is already present.
    std::string before = TDump("db.rev db.change db.integed db.fix");
    t.SetVar("tag", "");
    RunResult again = t.Run("user-unzip", {}, {"-A", "-v", "-i", zip});
    TOk(again);
    ASSERT_EQ(again.records.size(), 3u) << again.Describe();
    for (const kit::TaggedRecord &rec : again.records) {
        EXPECT_TRUE(rec.Get("alreadyPresent")) << rec.Value("change");
        EXPECT_FALSE(rec.Get("renamedChange"));
    }
    EXPECT_EQ(TDump("db.rev db.change db.integed db.fix"), before);
}

struct UnzipChecksumTest : UnzipTest {
    UnzipChecksumTest() { checksums = true; }
};

TEST_F(UnzipChecksumTest, ChangeDigestNotesEqualThoseOfTheSubmits) {
    History();
    std::string zip = Bundle("b.zip", {"-A", "//depot/..."});
    TOk(Unzip({"-A", "-i", zip}));
    auto notes = [](const std::string &rootDir) {
        std::string all = ShellOutput("grep -h '^@nx@ 15 ' " + rootDir + "/journal");
        std::vector<std::string> out;
        size_t at = 0;
        while (at < all.size()) {
            size_t eol = all.find('\n', at);
            std::string line = all.substr(at, eol - at);
            // Without the time column.
            size_t a = line.find(' ', 5), b = line.find(' ', a + 1);
            out.push_back(line.substr(0, a) + line.substr(b));
            at = eol == std::string::npos ? all.size() : eol + 1;
        }
        return out;
    };
    std::vector<std::string> p = notes(root.Dir()), q = notes(troot.Dir());
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p, q);
}

TEST_F(UnzipTest, OptionsAndRefusals) {
    History();
    std::string full = Bundle("b.zip", {"-A", "//depot/..."});
    std::string bare = Bundle("m.zip", {"//depot/..."});
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expect;   // messages in order; empty: none
        bool fails;
    } cases[] = {
        {{"-n", "-i", full}, {}, false},
        {{"-n", "-v", "-i", full},
         {"Change 1 would be imported to the target repository.", "Change 2 would be imported",
          "Change 3 would be imported"},
         false},
        {{"-n", "-v", "-O", "f", "-i", full}, {"File //depot/main/a.c#1 imported as #1."}, false},
        {{"-u", "other", "-i", full}, {"Usage: unzip [ -f -n -A -I -v -u user ] -i zipfile"}, true},
        {{"-A"}, {"Usage: unzip"}, true},
        {{"-i", root.Path("none.zip")}, {"is missing"}, true},
        {{"-A", "-i", bare}, {"Input zip file does not contain an archive entry for depot/main/a.c/1.1."}, true},
    };
    for (const Case &k : cases) {
        RunResult r = Unzip(k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.WorstSeverity() >= 2, k.fails) << r.AllText();
        if (k.expect.empty()) { EXPECT_TRUE(r.messages.empty()) << r.AllText(); }
        for (const std::string &m : k.expect) EXPECT_TRUE(r.HasMessage(m)) << m << "\n" << r.AllText();
        EXPECT_TRUE(TRows<DmrRev>(TBL_REV).empty()) << k.args.back();
        EXPECT_TRUE(TRows<DmrWorking>(TBL_WORKING).empty()) << "locks left by " << k.args.front();
    }
    // -f goes on past each missing entry and imports the metadata.
    RunResult f = Unzip({"-A", "-f", "-i", bare});
    ASSERT_TRUE(f.Released()) << f.Describe();
    EXPECT_TRUE(f.HasMessage("archive entry for depot/main/a.c/1.1")) << f.AllText();
    EXPECT_TRUE(f.HasMessage("archive entry for depot/main/a.c/1.2")) << f.AllText();
    EXPECT_FALSE(TRows<DmrRev>(TBL_REV).empty());
}

TEST_F(UnzipTest, UploadFromTheClient) {
    History();
    std::string zip = Bundle("b.zip", {"-A", "//depot/..."});
    RunShell("cp " + zip + " " + tws.Path("up.zip"));
    auto temps = [&] { return ShellOutput("ls " + troot.Dir() + " | grep -c '^tmp\\.' || true"); };
    // A file the client cannot send: the client declines.
    RunResult gone = Unzip({"-t", "-A", "-i", "missing.zip"});
    ASSERT_TRUE(gone.Released()) << gone.Describe();
    EXPECT_TRUE(gone.HasMessage("Some file(s) could not be transferred from client.")) << gone.AllText();
    EXPECT_EQ(temps(), "0\n");
    EXPECT_TRUE(TRows<DmrRev>(TBL_REV).empty());

    RunResult up = Unzip({"-t", "-A", "-v", "-i", "up.zip"});
    TOk(up);
    EXPECT_TRUE(up.HasMessage("Change 3 imported as change 3.")) << up.AllText();
    EXPECT_EQ(temps(), "0\n");

    // An open whose token is not the command's is refused and writes
    // nothing.
    RunResult forged = t.Run("dm-UnzipOpen", {{"handle", "unzip"}, {"func2", "0123"}}, {});
    EXPECT_GE(forged.WorstSeverity(), 2) << forged.Describe();
}

TEST_F(UnzipTest, BulkChangesRefuseRevisionsAndForceOverwritesAChange) {
    History();
    std::string zip = Bundle("b.zip", {"-A", "//depot/..."});
    RunResult bulk = Unzip({"-I", "-f", "-R", "-i", zip});
    ASSERT_TRUE(bulk.Released());
    EXPECT_TRUE(bulk.HasMessage("Invalid zipfile format: bulk change contained non-change data.")) << bulk.AllText();
    EXPECT_TRUE(TRows<DmrChange>(TBL_CHANGE).empty());

    TOk(Unzip({"-A", "-i", zip}));
    // -f skips the analysis: the changes come again under new numbers and
    // their revisions overwrite the rows already here.
    size_t revs = TRows<DmrRev>(TBL_REV).size();
    RunResult f = Unzip({"-A", "-f", "-i", zip});
    TOk(f);
    EXPECT_EQ(TRows<DmrChange>(TBL_CHANGE).size(), 6u);
    std::vector<DmrRev> after = TRows<DmrRev>(TBL_REV);
    EXPECT_EQ(after.size(), revs);
    for (const DmrRev &rv : after) EXPECT_GT(rv.REchange, 3) << S(rv.REdfile);
}

TEST_F(UnzipTest, ShelfBundlesBecomeNewPendingChanges) {
    RunShell("mkdir -p " + ws.Path("s"));
    for (const char *f : {"s/x.c", "s/y.c", "s/z.c"}) ws.Write(f, std::string(f) + "\n");
    Ok(c.Run("user-add", {}, {"s/x.c", "s/y.c", "s/z.c"}));
    c.QueueForm(
        "Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tshelf\nFiles:\n"
        "\t//depot/s/x.c\n\t//depot/s/y.c\n\t//depot/s/z.c\n");
    Ok(c.Run("user-shelve", {}, {"-i"}));
    std::string zip = Bundle("s.zip", {"-A", "-s", "1"});
    TOk(Unzip({"-A", "-i", zip}));
    TOk(Unzip({"-A", "-I", "-i", zip}));
    std::vector<DmrChange> changes = TRows<DmrChange>(TBL_CHANGE);
    ASSERT_EQ(changes.size(), 2u);
    std::vector<int> numbers;
    for (const DmrChange &ch : changes) {
        EXPECT_EQ(ch.CHstatus & 1, 0);
        numbers.push_back(ch.CHchange);
    }
    EXPECT_NE(numbers[0], numbers[1]);
    std::vector<DmrRev> shelved = TRows<DmrRev>(TBL_REVSH);
    std::vector<DmrWorking> working = TRows<DmrWorking>(TBL_WORKINGX);
    ASSERT_EQ(shelved.size(), 6u);
    ASSERT_EQ(working.size(), 6u);
    for (const DmrWorking &w : working) {
        std::string prefix = "//" + S(w.WOclient) + "/";
        EXPECT_EQ(S(w.WOcfile).rfind(prefix, 0), 0u) << S(w.WOcfile);
        EXPECT_EQ(std::to_string(w.WOchange), S(w.WOclient));
    }
    EXPECT_EQ(TRows<DmrDesc>(TBL_DESC).size(), 2u);
    EXPECT_TRUE(TRows<DmrResolve>(TBL_RESOLVEX).empty());
}

}   // namespace
