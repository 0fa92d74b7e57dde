// unzip through two real q9d: a bundle zipped on P and imported on a
// fresh T, checked with a sync of T against P's workspace (diff -r), GNU
// co over T's archives and md5sum of the content; a second import; the
// option table, the upload, triggers, shelves and the refusals of the
// commit and of crafted bundles (edited with Info-ZIP zip).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dmc/dvcs/dmarchivecheck.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

size_t CountLines(const std::string &text, const std::string &prefix) {
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        if (text.compare(at, prefix.size(), prefix) == 0) n++;
        at = eol == std::string::npos ? text.size() : eol + 1;
    }
    return n;
}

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
    std::vector<std::string> targetFlags;   // more q9d flags for T
    void StartTarget() {
        std::vector<std::string> flags = {"-L", troot.Path("log")};
        flags.insert(flags.end(), targetFlags.begin(), targetFlags.end());
        ASSERT_TRUE(t.SpawnServer(troot.Dir(), flags, {"TEMP=" + troot.Dir()}, troot.Path("stderr")));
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
    std::string TDump(const std::vector<std::string> &tables) {
        std::string out;
        for (const std::string &table : tables)
            out += ShellOutput(kit::DefaultServerProgram() + " -r " + troot.Dir() + " -jd - " + table +
                               " 2>/dev/null | grep -v '^@[nme]x@'");
        return out;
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
                EXPECT_EQ(ShellOutput("co -q -ko -p -r" + S(rv.REarev) + " " + troot.Path(afile) +
                                      ",v | md5sum | cut -c1-32"),
                          Lower(S(DmvFmtDigest(rv.REdigest))) + "\n")
                    << afile;
            }
        } else {
            EXPECT_EQ(RunShell("gzip -t " + troot.Path(afile) + ",d/" + S(rv.REarev) + ".gz"), 0) << afile;
        }
    }
    // Every revision's digest and size are those P gave it at submit: the
    // "+k" file's of its expanded content, as T's sync delivers it.
    std::vector<DmrRev> mine;
    {
        Dm pdm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
        mine = kit::TableRows<DmrRev>(pdm, TBL_REV);
    }
    std::vector<DmrRev> theirs = TRows<DmrRev>(TBL_REV);
    ASSERT_EQ(theirs.size(), mine.size());
    for (size_t i = 0; i < mine.size(); i++) {
        const std::string at = S(mine[i].REdfile) + "#" + std::to_string(mine[i].RErev);
        ASSERT_EQ(S(theirs[i].REdfile), S(mine[i].REdfile));
        EXPECT_EQ(S(DmvFmtDigest(theirs[i].REdigest)), S(DmvFmtDigest(mine[i].REdigest))) << at;
        EXPECT_EQ(theirs[i].REsize, mine[i].REsize) << at;
    }
    int keyed = 0;
    for (const DmrRev &rv : theirs) {
        if (!(rv.REtype & 0x30)) continue;
        keyed++;
        const std::string synced = tws.Path(S(rv.REdfile).substr(strlen("//depot/")));
        EXPECT_EQ(ShellOutput("md5sum < " + synced + " | cut -c1-32"), Lower(S(DmvFmtDigest(rv.REdigest))) + "\n")
            << synced;
        EXPECT_EQ(rv.REsize, (int64_t)ShellOutput("cat " + synced).size()) << synced;
    }
    EXPECT_EQ(keyed, 2);
    // The fix came with its change.
    std::vector<DmrFix> fixes = TRows<DmrFix>(TBL_FIX);
    ASSERT_EQ(fixes.size(), 1u);
    EXPECT_EQ(fixes[0].FXchange, 2);

    // Again: nothing is written, every change, file and integration is
    // already present and says so.
    std::string before = TDump({"db.rev", "db.change", "db.integed", "db.fix"});
    RunResult twice = Unzip({"-A", "-v", "-O", "cfi", "-i", zip});
    TOk(twice);
    for (int n : {1, 2, 3})
        EXPECT_TRUE(twice.HasMessage("Change " + std::to_string(n) + " was already present in the target repository."))
            << twice.AllText();
    for (const char *line : {"File //depot/main/a.c#2 was already present in the target repository.",
                             "File //depot/rel/a.c#1 was already present in the target repository.",
                             "Integration from //depot/main/a.c to //depot/rel/a.c was already present in the target "
                             "repository."})
        EXPECT_TRUE(twice.HasMessage(line)) << line << "\n" << twice.AllText();
    EXPECT_FALSE(twice.HasMessage("imported")) << twice.AllText();
    EXPECT_EQ(TDump({"db.rev", "db.change", "db.integed", "db.fix"}), before);
    t.SetVar("tag", "");
    RunResult again = t.Run("user-unzip", {}, {"-A", "-v", "-i", zip});
    TOk(again);
    ASSERT_EQ(again.records.size(), 3u) << again.Describe();
    for (const kit::TaggedRecord &rec : again.records) {
        EXPECT_TRUE(rec.Get("alreadyPresent")) << rec.Value("change");
        EXPECT_FALSE(rec.Get("renamedChange"));
    }
    EXPECT_EQ(TDump({"db.rev", "db.change", "db.integed", "db.fix"}), before);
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
    // journaldbchecksums -c computes the same digest from T's tables.
    TOk(t.Run("user-journaldbchecksums", {}, {"-c", "2"}));
    q = notes(troot.Dir());
    ASSERT_EQ(q.size(), 4u);
    EXPECT_EQ(q[3], p[1]);
}

TEST_F(UnzipTest, OptionsAndRefusals) {
    History();
    std::string full = Bundle("b.zip", {"-A", "//depot/..."});
    std::string bare = Bundle("m.zip", {"//depot/..."});
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> expect;   // messages in order; empty: none
        bool fails;
        std::vector<std::string> absent = {};
    } cases[] = {
        {{"-n", "-i", full}, {}, false},
        {{"-n", "-v", "-i", full},
         {"Change 1 would be imported to the target repository.", "Change 2 would be imported",
          "Change 3 would be imported"},
         false},
        {{"-n", "-v", "-O", "f", "-i", full}, {"File //depot/main/a.c#1 imported as #1."}, false, {"Change 1"}},
        {{"-n", "-v", "-O", "ci", "-i", full}, {"Change 1 would be imported"}, false, {"File //depot"}},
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
        for (const std::string &m : k.absent) EXPECT_FALSE(r.HasMessage(m)) << m << "\n" << r.AllText();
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

// At "dvcs" level 3 a preview lists the archive decision of every
// revision; after the import the same bundle finds each one present.
TEST_F(UnzipTest, PreviewListsTheArchiveDecisions) {
    History();
    std::string zip = Bundle("b.zip", {"-A", "//depot/..."});
    t.End();
    targetFlags = {"-v", "dvcs=3"};
    StartTarget();
    auto decisions = [&](const std::vector<std::string> &args) {
        const size_t from = ShellOutput("cat " + troot.Path("stderr") + " " + troot.Path("log")).size();
        TOk(Unzip(args));
        return ShellOutput("cat " + troot.Path("stderr") + " " + troot.Path("log")).substr(from);
    };
    std::string first = decisions({"-n", "-A", "-i", zip});
    for (const char *line :
         {"Archive handling for imported files:", "File //depot/main/a.c#1: import new archive as ",
          "File //depot/main/d.txt#2: deleted, has no archive", "File //depot/rel/a.c#1: source rev also imported"})
        EXPECT_NE(first.find(line), std::string::npos) << line << "\n" << first;
    EXPECT_TRUE(TRows<DmrRev>(TBL_REV).empty());
    TOk(Unzip({"-A", "-i", zip}));
    std::string again = decisions({"-n", "-A", "-i", zip});
    EXPECT_NE(again.find("File //depot/main/a.c#2: already present, ignored"), std::string::npos) << again;
    EXPECT_EQ(again.find("import new archive"), std::string::npos) << again;
}

// With "run.unzip.user.allow" set, -u names the importing user: each
// imported change records it as its importer.
TEST_F(UnzipTest, ImportUserWhereAllowed) {
    History();
    std::string zip = Bundle("b.zip", {"-A", "//depot/..."});
    // Read when T's server starts: a new one.
    TConfig("run.unzip.user.allow", "1");
    t.End();
    StartTarget();
    TOk(Unzip({"-A", "-u", "builder", "-i", zip}));
    std::vector<DmrChange> changes = TRows<DmrChange>(TBL_CHANGE);
    ASSERT_EQ(changes.size(), 3u);
    for (const DmrChange &ch : changes) {
        EXPECT_EQ(S(ch.CHimporter), "builder") << ch.CHchange;
        EXPECT_EQ(S(ch.CHuser), "tester") << ch.CHchange;
    }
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

TEST_F(UnzipTest, FilesLockedElsewhereStopTheImport) {
    History();
    std::string first = Bundle("one.zip", {"-A", "//depot/...@2"});
    TOk(Unzip({"-A", "-i", first}));
    // On T another workspace opens a.c and locks it, and opens k.txt.
    t.SetVar("client", "t-other");
    t.QueueForm("Client: t-other\nRoot: " + tws.Dir() + "\nView:\n\t//depot/... //t-other/...\n");
    TOk(t.Run("user-client", {}, {"-i"}));
    TOk(t.Run("user-sync", {}, {"//depot/main/..."}));
    TOk(t.Run("user-edit", {}, {"//depot/main/a.c", "//depot/main/k.txt"}));
    TOk(t.Run("user-lock", {}, {"//depot/main/a.c"}));
    t.SetVar("client", "t-tws");
    // P edits both files.
    Ok(c.Run("user-edit", {}, {"main/a.c", "main/k.txt"}));
    ws.Write("main/a.c", "one\ntwo\nthree\n");
    ws.Write("main/k.txt", "$Id$\nkw2\n");
    Ok(c.Run("user-submit", {}, {"-d", "fourth"}));
    std::string second = Bundle("two.zip", {"-A", "//depot/main/..."});
    size_t working = TRows<DmrWorking>(TBL_WORKING).size();
    RunResult r = Unzip({"-A", "-i", second});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/main/a.c - locked by tester@t-other")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Cannot import revisions. Not all files could be locked.")) << r.AllText();
    // Nothing of the importing workspace is opened or locked.
    EXPECT_EQ(TRows<DmrWorking>(TBL_WORKING).size(), working);
    for (const DmrWorking &w : TRows<DmrWorking>(TBL_WORKING)) EXPECT_EQ(S(w.WOclient), "t-other");

    // Once the lock goes, the file opened (not locked) elsewhere does not
    // stop the import, and the importer's own rows are gone afterwards.
    t.SetVar("client", "t-other");
    TOk(t.Run("user-unlock", {}, {"//depot/main/a.c"}));
    TOk(t.Run("user-revert", {}, {"//depot/main/..."}));
    TOk(t.Run("user-edit", {}, {"//depot/main/k.txt"}));
    t.SetVar("client", "t-tws");
    RunResult ok = Unzip({"-A", "-v", "-i", second});
    TOk(ok);
    EXPECT_TRUE(ok.HasMessage("imported as change")) << ok.AllText();
    for (const DmrWorking &w : TRows<DmrWorking>(TBL_WORKING)) EXPECT_EQ(S(w.WOclient), "t-other");
    for (const DmrLocks &l : TRows<DmrLocks>(TBL_LOCKS)) EXPECT_EQ(S(l.LOclient), "t-other");
}

// An unzip killed with its files locked, while a 64 MB archive is copied
// in: the server's next start (each connection's here) unlocks them before
// it serves anyone, and the unzip run again imports without a revert.
TEST_F(UnzipTest, KilledUnzipLeavesNoLockedFilesAfterTheNextStart) {
    std::string text;
    for (int i = 0; text.size() < (size_t)64 << 20; i++)
        text += "row " + std::to_string((int64_t)i * 104729) + " here\n";
    ws.Write("big.txt", text);
    Ok(c.Run("user-add", {}, {"-t", "text", "big.txt"}));
    Ok(c.Run("user-submit", {}, {"-d", "big"}));
    const std::string bundle = Bundle("big.zip", {"-A", "//depot/..."});
    std::thread unzipping([&] { Unzip({"-A", "-i", bundle}); });
    bool locked = false;
    for (int i = 0; i < 6000 && !locked; i++) {
        locked = !TRows<DmrWorking>(TBL_WORKING).empty();
        if (!locked) usleep(2000);
    }
    kill(t.ChildPid(), SIGKILL);
    unzipping.join();
    ASSERT_TRUE(locked) << ReadFileBytes(troot.Path("log"));
    const std::string records = "ls " + troot.Path("server.imports") + " 2>/dev/null";
    EXPECT_NE(ShellOutput(records), "");
    EXPECT_TRUE(TRows<DmrRev>(TBL_REV).empty());

    ASSERT_NO_FATAL_FAILURE(StartTarget());
    RunResult opened = t.Run("user-opened", {}, {"-a"});
    EXPECT_TRUE(opened.HasMessage("File(s) not opened anywhere.")) << opened.Describe();
    EXPECT_TRUE(TRows<DmrWorking>(TBL_WORKING).empty());
    EXPECT_TRUE(TRows<DmrLocks>(TBL_LOCKS).empty());
    EXPECT_EQ(ShellOutput(records), "");

    RunResult again = Unzip({"-A", "-i", bundle});
    TOk(again);
    // The revision came whole: its digest is P's, and the archive holds it.
    auto digest = [](const std::vector<DmrRev> &revs) {
        for (const DmrRev &r : revs)
            if (S(r.REdfile) == "//depot/big.txt") return S(DmvFmtDigest(r.REdigest));
        return std::string();
    };
    EXPECT_NE(digest(Rows<DmrRev>(TBL_REV)), "");
    EXPECT_EQ(digest(TRows<DmrRev>(TBL_REV)), digest(Rows<DmrRev>(TBL_REV))) << again.AllText();
    std::string md5 = digest(Rows<DmrRev>(TBL_REV));
    std::transform(md5.begin(), md5.end(), md5.begin(), [](unsigned char ch) { return (char)std::tolower(ch); });
    EXPECT_EQ(ShellOutput("co -q -p " + troot.Path("depot/big.txt,v") + " | md5sum | cut -c1-32"), md5 + "\n");
    EXPECT_TRUE(TRows<DmrWorking>(TBL_WORKING).empty());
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

// A shelf bundle holds one change: one with a second change record
// (edited in with Info-ZIP zip) is refused before anything is written.
TEST_F(UnzipTest, ShelfBundleOfTwoChangesIsRefused) {
    RunShell("mkdir -p " + ws.Path("s"));
    ws.Write("s/x.c", "x\n");
    Ok(c.Run("user-add", {}, {"s/x.c"}));
    c.QueueForm(
        "Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tshelf\nFiles:\n\t//depot/s/x.c\n");
    Ok(c.Run("user-shelve", {}, {"-i"}));
    std::string zip = Bundle("s.zip", {"-A", "-s", "1"});
    std::string work = root.Path("craft");
    RunShell("mkdir -p " + work + " && cd " + work + " && unzip -q " + zip);
    // The second change: its record, description, shelved file and
    // opened row, copied from the first's with the number and path changed.
    ASSERT_EQ(
        RunShell("cd " + work + " && mkdir -p depot/s/y.c && cp depot/s/x.c/1.1 depot/s/y.c/1.1 && " +
                 "sed -e 's#@db.change@ 1 1 #@db.change@ 2 2 #' -e 's#@db.desc@ 1 #@db.desc@ 2 #' " +
                 "-e 's#x\\.c@ 0 0 0 1 #y.c@ 0 0 0 2 #' -e 's#x\\.c#y.c#g' -e 's#//1/depot#//2/depot#' " +
                 "-e 's#@y.c@ @1@ @tester@#@y.c@ @2@ @tester@#' shelfdata.jnl > more && cat more >> shelfdata.jnl " +
                 "&& zip -q -r " + root.Path("two.zip") + " MANIFEST shelfdata.jnl integrationdata.jnl depot"),
        0);
    RunResult r = Unzip({"-A", "-i", root.Path("two.zip")});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Shelf metadata odd, bailing")) << r.AllText();
    EXPECT_TRUE(TRows<DmrChange>(TBL_CHANGE).empty());
    EXPECT_TRUE(TRows<DmrRev>(TBL_REVSH).empty());
    EXPECT_TRUE(TRows<DmrWorking>(TBL_WORKINGX).empty());
}

// Trigger scripts that log their arguments and what T's tables hold while
// they run (db.change and db.revpx by q9d -jd).
struct UnzipTriggerTest : UnzipTest {
    std::string log;
    void SetUp() override {
        UnzipTest::SetUp();
        log = troot.Path("trig.log");
    }
    std::string Script(const std::string &name, int code) {
        std::string path = troot.Path(name + ".sh");
        RunShell("printf '%s\\n' '#!/bin/sh' 'echo \"" + name + " $*\" >> " + log + "' '" +
                 kit::DefaultServerProgram() + " -r " + troot.Dir() +
                 " -jd - db.revpx 2>/dev/null | grep -v ^@nx@ | sed \"s/^/" + name + ": /\" >> " + log + "' '" +
                 kit::DefaultServerProgram() + " -r " + troot.Dir() +
                 " -jd - db.change 2>/dev/null | grep -v ^@nx@ | sed \"s/^/" + name + ": /\" >> " + log + "' 'exit " +
                 std::to_string(code) + "' > " + path + " && chmod +x " + path);
        return path;
    }
    void Triggers(const std::string &lines) {
        t.QueueForm("Triggers:\n" + lines);
        TOk(t.Run("user-triggers", {}, {"-i"}));
    }
    std::string Log() { return ShellOutput("cat " + log + " 2>/dev/null"); }
    std::vector<std::string> LogLines(const std::string &prefix) {
        std::vector<std::string> out;
        std::string all = Log();
        size_t at = 0;
        while (at < all.size()) {
            size_t eol = all.find('\n', at);
            std::string line = all.substr(at, eol - at);
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
            at = eol == std::string::npos ? all.size() : eol + 1;
        }
        return out;
    }
    std::string Archives() { return ShellOutput("cd " + troot.Dir() + " && find depot 2>/dev/null | sort"); }
};

TEST_F(UnzipTriggerTest, PushSubmitSeesEachChangePendingUnderItsNumber) {
    History();
    std::string zip = Bundle("b.zip", {"-A", "//depot/..."});
    Triggers("\tps push-submit //depot/... \"" + Script("ps", 0) +
             " %changelist% %oldchangelist% %changeroot% %pushChangeStatus%\"\n"
             "\tpc push-commit //depot/... \"" +
             Script("pc", 1) +
             " %changelist%\"\n"
             "\tfx fix-add fix \"" +
             Script("fx", 0) + " %change% %jobs%\"\n");
    RunResult r = Unzip({"-A", "--enable-dvcs-triggers", "-i", zip});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The push-commit failure is told; the import stays.
    EXPECT_TRUE(r.HasMessage("'pc' validation failed")) << r.AllText();
    std::vector<std::string> runs = LogLines("ps ");
    ASSERT_EQ(runs.size(), 3u) << Log();
    std::vector<DmrChange> changes = TRows<DmrChange>(TBL_CHANGE);
    ASSERT_EQ(changes.size(), 3u);
    // The number each change ends with is the one its trigger saw.
    for (int i = 0; i < 3; i++) {
        std::string n = std::to_string(i + 1);
        EXPECT_EQ(runs[(size_t)i].rfind("ps " + n + " " + n + " //depot/", 0), 0u) << runs[(size_t)i];
        // The change's status as its word, not its number.
        std::istringstream words(runs[(size_t)i]);
        std::string word, status;
        for (int w = 0; w < 5 && words >> word; w++) status = word;
        EXPECT_EQ(status, "submitted") << runs[(size_t)i];
        EXPECT_EQ(changes[(size_t)i].CHstatus & 1, 1);
        EXPECT_GE(changes[(size_t)i].CHchange, 1);
        EXPECT_LE(changes[(size_t)i].CHchange, 3);
    }
    // While each ran its change was pending with its revisions in
    // db.revpx; afterwards neither is left.
    std::string seen = Log();
    EXPECT_NE(seen.find("ps: @pv@ 9 @db.revpx@ @//depot/rel/a.c@ 1 "), std::string::npos) << seen;
    EXPECT_NE(seen.find("ps: @pv@ 9 @db.revpx@ @//depot/main/k.txt@ 1 "), std::string::npos) << seen;
    EXPECT_TRUE(TRows<DmrRev>(TBL_REVPX).empty());
    EXPECT_EQ(LogLines("pc ").size(), 3u) << Log();
    std::vector<std::string> fixes = LogLines("fx ");
    ASSERT_EQ(fixes.size(), 1u) << Log();
    EXPECT_EQ(fixes[0], "fx 2 job000001 ");
}

TEST_F(UnzipTriggerTest, FailingPushSubmitOrContentLeavesNothing) {
    History();
    std::string zip = Bundle("b.zip", {"-A", "//depot/..."});
    for (const char *type : {"push-submit", "push-content"}) {
        Triggers(std::string("\tno ") + type + " //depot/rel/... \"" + Script("no", 1) + "\"\n");
        std::string before = Archives();
        RunResult r = Unzip({"-A", "--enable-dvcs-triggers", "-i", zip});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("Trigger execution failed -- fix problems then retry the operation."))
            << type << r.AllText();
        EXPECT_TRUE(TRows<DmrChange>(TBL_CHANGE).empty()) << type;
        EXPECT_TRUE(TRows<DmrRev>(TBL_REV).empty()) << type;
        EXPECT_TRUE(TRows<DmrRev>(TBL_REVPX).empty()) << type;
        EXPECT_TRUE(TRows<DmrWorking>(TBL_WORKING).empty()) << type;
        EXPECT_TRUE(TRows<DmrLocks>(TBL_LOCKS).empty()) << type;
        EXPECT_EQ(Archives(), before) << type;
    }
    // Only the change with a file under the trigger's path ran it.
    EXPECT_EQ(LogLines("no ").size(), 2u) << Log();
}

TEST_F(UnzipTriggerTest, ExclusionLinesAndNoTriggers) {
    History();
    std::string zip = Bundle("b.zip", {"-A", "//depot/..."});
    // Without triggers defined the option runs none.
    TOk(Unzip({"-A", "--enable-dvcs-triggers", "-n", "-i", zip}));
    Triggers("\tex push-submit //depot/... \"" + Script("ex", 0) +
             " %oldchangelist%\"\n"
             "\tex push-submit -//depot/main/... \"" +
             Script("ex", 0) + " %oldchangelist%\"\n");
    TOk(Unzip({"-A", "--enable-dvcs-triggers", "-i", zip}));
    std::vector<std::string> runs = LogLines("ex ");
    ASSERT_EQ(runs.size(), 1u) << Log();
    EXPECT_EQ(runs[0], "ex 3");
}

// A bundle that names another depot file's archive for its revision is
// refused before anything is written: with the partner's archive revision
// kept, with a new one, and where the user may not write that file.
TEST_F(UnzipTest, ArchiveOfAnotherFileOrAKeptRevisionHereIsRefused) {
    History();
    std::string zip = Bundle("b.zip", {"-A", "//depot/main/a.c"});
    // T already has //depot/other/b.c with one revision.
    RunShell("mkdir -p " + tws.Path("other"));
    tws.Write("other/b.c", "local\n");
    TOk(t.Run("user-add", {}, {"other/b.c"}));
    TOk(t.Run("user-submit", {}, {"-d", "here"}));
    std::string archive = troot.Path("depot/other/b.c,v");
    RunShell("cp " + archive + " " + troot.Path("b.keep"));

    // The bundle's a.c#1 names b.c's archive, its entry there.
    std::string work = root.Path("craft");
    RunShell("mkdir -p " + work + " && cd " + work + " && unzip -q " + zip);
    RunShell("cd " + work +
             " && sed -i 's#@//depot/main/a.c@ 1 \\(.*\\)@//depot/main/a.c@ @1.1@#@//depot/main/a.c@ 1 "
             "\\1@//depot/other/b.c@ @1.1@#' changedata.jnl && mkdir -p depot/other/b.c && cp depot/main/a.c/1.1 "
             "depot/other/b.c/1.1 && rm -f " +
             root.Path("c.zip") + " && zip -q -r " + root.Path("c.zip") +
             " MANIFEST changedata.jnl fixdata.jnl traitdata.jnl contextdata.jnl integrationdata.jnl depot");
    const std::vector<std::string> tables = {"db.rev", "db.revcx", "db.change", "db.desc", "db.integed"};
    const std::string before = TDump(tables);
    const std::string refused =
        "Cannot import '//depot/main/a.c': the bundle names the archive '//depot/other/b.c', which belongs to another "
        "depot file.";
    const struct {
        const char *what;
        std::vector<std::string> args;
        bool readOnly;
    } cases[] = {
        {"the partner's archive revision kept", {"-A", "--retain-lbr-revisions", "-i", root.Path("c.zip")}, false},
        {"a new archive revision", {"-A", "-i", root.Path("c.zip")}, false},
        {"outside the paths the user may write", {"-A", "-i", root.Path("c.zip")}, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        if (k.readOnly) {
            t.QueueForm(
                "Protections:\n\tsuper user boss * //...\n\tadmin user tester * //depot/main/...\n\tread user "
                "tester * //depot/other/...\n");
            TOk(t.Run("user-protect", {}, {"-i"}));
        }
        RunResult r = Unzip(k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(refused)) << r.AllText();
        EXPECT_EQ(RunShell("cmp " + archive + " " + troot.Path("b.keep")), 0);
        EXPECT_EQ(TDump(tables), before);
        EXPECT_FALSE(PathExists(troot.Path("depot/main")));
    }
}

// An archive entry whose bytes are not the revision the bundle says (its
// digest) is refused before the commit; the archive copied for it goes.
TEST_F(UnzipTest, ArchiveEntryNotMatchingItsDigestIsRefused) {
    History();
    std::string zip = Bundle("d.zip", {"-A", "//depot/main/a.c"});
    std::string work = root.Path("tamper");
    RunShell("mkdir -p " + work + " && cd " + work + " && unzip -q " + zip);
    ASSERT_EQ(RunShell("cd " + work + " && ls depot/main/a.c/1.2"), 0);
    WriteFileBytes(work + "/depot/main/a.c/1.2", "one\nnot two\n");
    ASSERT_EQ(RunShell("cd " + work + " && zip -q -r " + root.Path("t.zip") + " ."), 0);
    // The change numbers drawn for the archive revisions stay drawn.
    const std::vector<std::string> tables = {"db.rev", "db.revcx", "db.revhx", "db.change", "db.desc", "db.integed"};
    const std::string before = TDump(tables);
    RunResult r = Unzip({"-A", "-i", root.Path("t.zip")});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(
        r.HasMessage("Cannot import //depot/main/a.c#2: its archive in the bundle does not match the "
                     "revision's digest"))
        << r.AllText();
    EXPECT_EQ(TDump(tables), before);
    EXPECT_EQ(RunShell("test -e " + troot.Path("depot/main/a.c,v") + " || test -e " + troot.Path("depot/main/a.c,d")),
              1)
        << "archive left behind";

    // The bundle as zipped imports.
    TOk(Unzip({"-A", "-i", zip}));
    EXPECT_EQ(TRows<DmrRev>(TBL_REV).size(), 2u);
}

// changedata.jnl with the size column of one db.rev row replaced.
std::string WithRevSize(const std::string &jnl, const std::string &file, int rev, const std::string &size) {
    const std::string head = "@db.rev@ @" + file + "@ " + std::to_string(rev) + " ";
    size_t p = jnl.find(head);
    if (p == std::string::npos) return jnl;
    p += head.size();
    // Type, action, change, date, modtime and digest come first.
    for (int i = 0; i < 6; i++) p = jnl.find(' ', p) + 1;
    return jnl.substr(0, p) + size + jnl.substr(jnl.find(' ', p));
}

// A size the bundle gives is held to the bytes: of a new archive, and of a
// lazy copy to the archive it shares. Either is refused before the commit,
// leaving nothing; a keyword type's size, of content expanded as this
// server delivers it, is taken from the bytes here.
TEST_F(UnzipTest, SizeNotOfTheBytesIsRefused) {
    History();
    std::string zip = Bundle("s.zip", {"-A", "//depot/..."});
    std::string work = root.Path("sizes");
    RunShell("mkdir -p " + work + " && cd " + work + " && unzip -q " + zip);
    const std::string jnl = ReadFileBytes(work + "/changedata.jnl");
    const std::string huge = "1000000000000000";
    const struct {
        const char *what;
        const char *file;
        int rev;
        std::string size;
        const char *refused;   // null: imported
    } cases[] = {
        {"a new archive, far larger", "//depot/main/a.c", 2, huge,
         "Cannot import //depot/main/a.c#2: its archive holds 8 bytes, not the 1000000000000000 the bundle gives as "
         "its size."},
        {"a new archive, a byte short", "//depot/main/a.c", 1, "3",
         "Cannot import //depot/main/a.c#1: its archive holds 4 bytes, not the 3 the bundle gives as its size."},
        {"a lazy copy of a bundle's archive", "//depot/rel/a.c", 1, huge,
         "Cannot import //depot/rel/a.c#1: its archive holds 8 bytes, not the 1000000000000000 the bundle gives as "
         "its size."},
        {"a keyword type", "//depot/main/k.txt", 1, huge, nullptr},
    };
    const std::vector<std::string> tables = {"db.rev", "db.revcx", "db.revhx", "db.change", "db.desc", "db.integed"};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string changed = WithRevSize(jnl, k.file, k.rev, k.size);
        ASSERT_NE(changed, jnl);
        WriteFileBytes(work + "/changedata.jnl", changed);
        const std::string out = root.Path(std::string("t-") + std::to_string(&k - cases) + ".zip");
        ASSERT_EQ(RunShell("cd " + work + " && zip -q -r " + out + " ."), 0);
        const std::string before = TDump(tables);
        RunResult r = Unzip({"-A", "-i", out});
        ASSERT_TRUE(r.Released()) << r.Describe();
        if (k.refused) {
            EXPECT_TRUE(r.HasMessage(k.refused)) << r.AllText();
            EXPECT_EQ(TDump(tables), before);
            EXPECT_FALSE(PathExists(troot.Path("depot/main"))) << "archive left behind";
            EXPECT_FALSE(PathExists(troot.Path("depot/rel")));
            continue;
        }
        TOk(r);
        for (const DmrRev &rv : TRows<DmrRev>(TBL_REV)) {
            if (S(rv.REdfile) != k.file) continue;
            EXPECT_NE(rv.REsize, 1000000000000000LL);
            RunResult p = t.Run("user-print", {}, {"-q", std::string(k.file) + "#" + std::to_string(k.rev)});
            ASSERT_TRUE(p.Released()) << p.Describe();
            std::string printed;
            for (const std::string &text : p.texts) printed += text;
            EXPECT_EQ(rv.REsize, (int64_t)printed.size()) << printed;
        }
    }
}

// P and T are Unicode servers whose clients speak utf8: a revision of type
// unicode carries its character set in the high byte of its lazy-copy word.
struct UnicodeUnzipTest : UnzipTest {
    static void Unicode(Dm &dm) {
        Error e;
        dm.SetCounterInt(StrRef("unicode"), 1, 1, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    void Configure() override {
        WithDm([&](Dm &dm) { Unicode(dm); });
        Config("any", "server.filecharset", "1");
    }
    void SetUp() override {
        for (kit::TestClient *x : {&c, &t}) {
            x->SetVar("unicode", "");
            x->SetVar("charset", "1");
        }
        {
            Dm dm(GetTableList(), troot.Dir().c_str(), nullptr, nullptr);
            Unicode(dm);
            Error e;
            dm.JournalFlush(&e);
        }
        UnzipTest::SetUp();
    }
};

// A lazy copy in the bundle shares the archive of its source, also in the
// bundle, when that source carries a character set.
TEST_F(UnicodeUnzipTest, LazyCopyOfACharsetRevisionSharesItsArchive) {
    RunShell("mkdir -p " + ws.Path("main"));
    ws.Write("main/u.txt", "caf\xc3\xa9\n");
    Ok(c.Run("user-add", {}, {"-t", "unicode", "main/u.txt"}));
    Ok(c.Run("user-submit", {}, {"-d", "first"}));
    RunResult p = c.Run("user-populate", {}, {"-d", "rel", "//depot/main/...", "//depot/rel/..."});
    ASSERT_TRUE(p.HasMessage("(change 2)")) << p.AllText();
    std::string zip = Bundle("b.zip", {"-A", "//depot/..."});
    TOk(Unzip({"-A", "-i", zip}));
    std::map<std::string, DmrRev> revs;
    for (const DmrRev &rv : TRows<DmrRev>(TBL_REV)) revs[S(rv.REdfile)] = rv;
    ASSERT_EQ(revs.size(), 2u);
    const DmrRev &source = revs["//depot/main/u.txt"], &copy = revs["//depot/rel/u.txt"];
    ASSERT_NE(source.REalazy >> 24, 0) << "a character set";
    EXPECT_EQ(source.REalazy & 1, 0);
    EXPECT_EQ(copy.REalazy & 1, 1);
    EXPECT_EQ(S(copy.REafile), "//depot/main/u.txt");
    EXPECT_EQ(S(copy.REarev), S(source.REarev));
    EXPECT_EQ(ShellOutput("ls -d " + troot.Path("depot/rel") + "/u.txt* 2>/dev/null"), "") << "no archive of its own";
    TOk(t.Run("user-sync", {}, {"//depot/..."}));
    EXPECT_EQ(tws.Read("rel/u.txt"), "caf\xc3\xa9\n");
}

// The purger through its interface on a root written by the real q9d.
struct PurgerTest : ReportServer {
    template <class F>
    void WithPurger(F f) {
        WithDm([&](Dm &dm) {
            Error e;
            // Its archive notes go where the server's would.
            dm.OpenJournal(root.Path("journal").c_str(), &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            DmServicesConfig config;
            config.depotRoot.Set(root.Dir().c_str());
            DmServices services(&dm, nullptr, config, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
            PushArchivePurger purger(&dm, &services, false);
            DbLockSet ls(dm.Env());
            purger.OpenRevisions(ls, true);
            ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
            f(purger, &e);
            EXPECT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    std::vector<DmrRev> RevsOf(const std::string &file) {
        std::vector<DmrRev> out;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile) == file) out.push_back(r);
        return out;
    }
    // Revisions first to count of the file (an add, then edits).
    void Revisions(const std::string &file, const std::string &type, int count, int first = 1) {
        RunShell("mkdir -p " + ws.Path("p"));
        if (first == 1) {
            ws.Write("p/" + file, "r1\n");
            Ok(c.Run("user-add", {}, {"-t", type, "p/" + file}));
            Ok(c.Run("user-submit", {}, {"-d", "add"}));
        }
        for (int i = std::max(first, 2); i <= count; i++) {
            Ok(c.Run("user-edit", {}, {"p/" + file}));
            ws.Write("p/" + file, "r" + std::to_string(i) + "\n");
            Ok(c.Run("user-submit", {}, {"-d", "edit"}));
        }
    }
};

TEST_F(PurgerTest, StoredRevisionsKeepOnlyTheNewestOfTheLineage) {
    Revisions("s.bin", "binary+S3", 3);
    std::vector<DmrRev> revs = RevsOf("//depot/p/s.bin");
    ASSERT_EQ(revs.size(), 3u);
    for (const DmrRev &r : revs) ASSERT_NE(r.REaction, 6) << r.RErev;
    // The newest revision as a "+S1" one pushes both older ones out.
    DmrRev head = revs[0];
    head.REtype = (head.REtype & ~DmvFileType::CountMask) | (revs[0].REtype & 0x80);
    WithPurger([&](PushArchivePurger &p, Error *e) { p.PurgeStoredRevisions(head, e); });
    std::vector<DmrRev> after = RevsOf("//depot/p/s.bin");
    ASSERT_EQ(after.size(), 3u);
    EXPECT_NE(after[0].REaction, 6);
    EXPECT_EQ(after[1].REaction, 6);
    EXPECT_EQ(after[2].REaction, 6);
    std::string journal = ShellOutput("cat " + root.Path("journal"));
    for (const DmrRev &r : {revs[1], revs[2]})
        EXPECT_EQ(CountLines(journal, "@dl@ @//depot/p/s.bin@ @" + S(r.REarev) + "@ "), 1u) << journal;
    EXPECT_NE(journal.find("@push@"), std::string::npos);
}

// Where the walk down a "+S" lineage stops, and an archive that cannot be
// removed: its row stays as it was.
TEST_F(PurgerTest, StoredLineageStopsAndAFailedDeleteLeavesItsRow) {
    auto edit = [&](const std::string &file, const std::string &type, const std::string &text) {
        if (type.empty()) Ok(c.Run("user-edit", {}, {"p/" + file}));
        else Ok(c.Run("user-edit", {}, {"-t", type, "p/" + file}));
        ws.Write("p/" + file, text);
        Ok(c.Run("user-submit", {}, {"-d", "edit"}));
    };
    // d.bin: #3 deletes it, #4 adds it again, #5 and #6 edit.
    Revisions("d.bin", "binary+S3", 2);
    Ok(c.Run("user-delete", {}, {"p/d.bin"}));
    Ok(c.Run("user-submit", {}, {"-d", "delete"}));
    ws.Write("p/d.bin", "again\n");
    Ok(c.Run("user-add", {}, {"-t", "binary+S3", "p/d.bin"}));
    Ok(c.Run("user-submit", {}, {"-d", "add"}));
    edit("d.bin", "", "r5\n");
    edit("d.bin", "", "r6\n");
    // t.bin: #1 is an ordinary binary, #2 and #3 are stored ones.
    Revisions("t.bin", "binary", 1);
    edit("t.bin", "binary+S3", "r2\n");
    edit("t.bin", "", "r3\n");
    // f.bin: #2's archive cannot be removed (a directory stands there).
    Revisions("f.bin", "binary+S3", 3);
    // Archives are named after their changes.
    auto archive = [&](const char *file, int rev) {
        for (const DmrRev &r : RevsOf(std::string("//depot/p/") + file))
            if (r.RErev == rev) return root.Path(std::string("depot/p/") + file + ",d/" + S(r.REarev) + ".gz");
        return std::string();
    };
    const std::string stuck = archive("f.bin", 2);
    ASSERT_EQ(RunShell("rm '" + stuck + "' && mkdir -p '" + stuck + "/x'"), 0);

    struct Case {
        const char *file;
        std::vector<int> purged;   // revisions marked purged afterwards
    } cases[] = {
        {"//depot/p/d.bin", {5, 4}},   // down to the delete
        {"//depot/p/t.bin", {2}},      // down to the revision not stored
        {"//depot/p/f.bin", {1}},      // #2 could not be removed
    };
    for (const Case &k : cases) {
        DmrRev head = RevsOf(k.file)[0];
        head.REtype &= ~DmvFileType::CountMask;
        WithPurger([&](PushArchivePurger &p, Error *e) { p.PurgeStoredRevisions(head, e); });
        std::vector<int> purged;
        for (const DmrRev &r : RevsOf(k.file))
            if (r.REaction == 6) purged.push_back(r.RErev);
        EXPECT_EQ(purged, k.purged) << k.file;
    }
    EXPECT_TRUE(PathExists(archive("d.bin", 1)));
    EXPECT_FALSE(PathExists(archive("d.bin", 4)));
    EXPECT_FALSE(PathExists(archive("f.bin", 1)));
}

TEST_F(PurgerTest, KeepRevisionsLeavesRowsAndArchivesALazyCopyNames) {
    Revisions("k.txt", "text", 1);
    RunResult p = c.Run("user-populate", {}, {"-d", "rel", "//depot/p/...", "//depot/rel/..."});
    ASSERT_TRUE(p.HasMessage("(change 2)")) << p.AllText();
    Revisions("k.txt", "text", 5, 2);
    std::vector<DmrRev> before = RevsOf("//depot/p/k.txt");
    WithPurger([&](PushArchivePurger &pg, Error *e) { pg.KeepRevisions(StrRef("//depot/p/k.txt"), 2, e); });
    std::vector<DmrRev> after = RevsOf("//depot/p/k.txt");
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); i++) EXPECT_EQ(after[i].REaction, before[i].REaction);
    // Live revisions of the archive (named after changes 1, 3-6): the two
    // newest, and 1.1, which the branch still reads.
    std::string log = ShellOutput("rlog " + root.Path("depot/p/k.txt,v") +
                                  " | awk '/^revision/{r=$2} /^date:/ && !/state: deleted/{print r}'");
    EXPECT_EQ(log, "1.6\n1.5\n1.1\n");
}

}   // namespace
