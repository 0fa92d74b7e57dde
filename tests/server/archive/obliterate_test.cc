// obliterate through q9d: lazy-copy reference counting decides which
// archives go (checked with ls, GNU rlog and co), previews count what -y
// removes and change nothing, and every table that names a removed
// revision loses its rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

struct ObliterateTest : ReportServer {
    // //depot/a/f (two revisions) and //depot/a/g, branched to //depot/b/.
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        RunShell("mkdir -p " + ws.Path("a"));
        ws.Write("a/f", "one\n");
        ws.Write("a/g", "gee\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"a/f", "a/g"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "first"}).HasMessage("submitted."));
        Edit("a/f", "one\ntwo\n");
        RunResult p = c.Run("user-populate", {}, {"-d", "branch", "//depot/a/...", "//depot/b/..."});
        ASSERT_TRUE(p.HasMessage("files branched")) << p.AllText();
    }
    void Edit(const std::string &file, const std::string &text) {
        ASSERT_TRUE(c.Run("user-edit", {}, {file}).Released());
        ws.Write(file, text);
        RunResult s = c.Run("user-submit", {}, {"-d", "edit"});
        ASSERT_TRUE(s.HasMessage("submitted.")) << s.AllText();
    }
    RunResult Obliterate(const std::vector<std::string> &args) { return Untagged("user-obliterate", args); }
    // Every table an obliterate may touch, as text.
    std::string Dump() {
        std::string out;
        auto rev = [&](const char *tag, int table) {
            for (const DmrRev &r : Rows<DmrRev>(table))
                out += std::string(tag) + " " + S(r.REdfile) + "#" + std::to_string(r.RErev) + " " + S(r.REafile) +
                       " " + S(r.REarev) + "\n";
        };
        rev("rev", TBL_REV);
        rev("hx", TBL_REVHX);
        rev("dx", TBL_REVDX);
        rev("sx", TBL_REVSX);
        for (const DmrRevCx &x : Rows<DmrRevCx>(TBL_REVCX))
            out += "cx " + std::to_string(x.RXchange) + " " + S(x.RXdfile) + "\n";
        for (const DmrInteged &i : Rows<DmrInteged>(TBL_INTEGED)) out += "integ " + Integ(i) + "\n";
        for (const DmrHave &h : Rows<DmrHave>(TBL_HAVE)) out += "have " + S(h.HAdfile) + "\n";
        for (const DmrLabel &l : Rows<DmrLabel>(TBL_LABEL)) out += "label " + S(l.LAfile) + "\n";
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) out += "working " + S(w.WOdfile) + "\n";
        for (const DmrLocks &l : Rows<DmrLocks>(TBL_LOCKS)) out += "locks " + S(l.LOdfile) + "\n";
        return out;
    }
    static std::string Integ(const DmrInteged &i) {
        return S(i.INtfile) + "<" + S(i.INffile) + " " + std::to_string(i.INsfrev) + "," + std::to_string(i.INefrev) +
               " " + std::to_string(i.INstrev) + "," + std::to_string(i.INetrev) + " how " + std::to_string(i.INhow);
    }
    std::vector<std::string> Integs() {
        std::vector<std::string> out;
        for (const DmrInteged &i : Rows<DmrInteged>(TBL_INTEGED)) out.push_back(Integ(i));
        return out;
    }
    std::string Journal() { return ReadFileBytes(root.Path("journal")); }
};

TEST_F(ObliterateTest, SharedArchiveStaysUntilItsLastUserGoes) {
    std::string archive = root.Path("depot/a/f,v");
    RunResult r = Obliterate({"-y", "//depot/a/f"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // //depot/b/f#1 shares #2's archive revision 1.2; #1's 1.1 is a/f's own.
    EXPECT_EQ(Lines(r), "//depot/a/f#1 - purged\nDeleted 1 client 2 integration 2 revision record(s).");
    ASSERT_TRUE(PathExists(archive));
    EXPECT_EQ(ShellOutput("co -q -p -r1.2 " + archive), "one\ntwo\n");
    EXPECT_NE(RunShell("co -q -p -r1.1 " + archive + " >/dev/null 2>&1"), 0) << "1.1 is gone from the archive";
    EXPECT_EQ(Count(Journal(), "@obliterate@"), 1u) << Journal();

    RunResult b = Obliterate({"-y", "//depot/b/f"});
    ASSERT_TRUE(b.Released()) << b.Describe();
    EXPECT_TRUE(b.HasMessage("//depot/b/f#1 - purged")) << b.AllText();
    EXPECT_FALSE(PathExists(archive)) << ShellOutput("ls -R " + root.Path("depot"));
    std::string journal = Journal();
    EXPECT_EQ(Count(journal, "@obliterate@"), 2u) << journal;
    EXPECT_EQ(Count(journal, "@dl@ @//depot/a/f@ @1.1@"), 1u) << journal;
    EXPECT_EQ(Count(journal, "@dl@ @//depot/a/f@ @1.2@"), 1u) << journal;
    // //depot/a/g, shared with //depot/b/g, was never named: untouched.
    EXPECT_EQ(ShellOutput("co -q -p -r1.1 " + root.Path("depot/a/g,v")), "gee\n");
}

TEST_F(ObliterateTest, PreviewCountsWhatExecutionRemovesAndChangesNothing) {
    std::string dump = Dump();
    RunResult preview = Obliterate({"//depot/a/..."});
    ASSERT_TRUE(preview.Released()) << preview.Describe();
    EXPECT_EQ(Lines(preview),
              "//depot/a/f#1 - purged\n"
              "Would delete 2 client 4 integration 3 revision record(s).\n"
              "This was report mode.  Use -y to remove files.");
    EXPECT_EQ(Dump(), dump);
    EXPECT_TRUE(PathExists(root.Path("depot/a/f,v")));

    c.SetVar("tag", "");
    RunResult tagged = c.Run("user-obliterate", {}, {"//depot/a/..."});
    ASSERT_TRUE(tagged.Released()) << tagged.Describe();
    std::vector<std::string> seen;
    for (const kit::TaggedRecord &rec : tagged.records) {
        std::string line;
        for (const char *v : {"purgeFile", "purgeRev", "clientRecDeleted", "labelRecDeleted", "integrationRecDeleted",
                              "workingRecDeleted", "revisionRecDeleted", "integrationRecAdded", "reportOnly"})
            if (rec.Get(v)) line += std::string(v) + "=" + rec.Value(v) + " ";
        seen.push_back(line);
    }
    std::vector<std::string> expect = {
        "purgeFile=//depot/a/f purgeRev=1 ",
        "clientRecDeleted=2 labelRecDeleted=0 integrationRecDeleted=4 workingRecDeleted=0 revisionRecDeleted=3 "
        "integrationRecAdded=0 ",
        "reportOnly= "};
    EXPECT_EQ(seen, expect) << tagged.Describe();
    EXPECT_TRUE(tagged.messages.empty()) << tagged.AllText();
    EXPECT_EQ(Dump(), dump);

    // Below api level 58 a client that asks for tags gets the lines.
    kit::TestClient old;
    old.ProtocolVars().emplace_back("api", "57");
    ASSERT_TRUE(Spawn(old));
    RunResult lines = old.Run("user-obliterate", {{"tag", ""}}, {"//depot/a/..."});
    ASSERT_TRUE(lines.Released()) << lines.Describe();
    EXPECT_TRUE(lines.records.empty()) << lines.Describe();
    EXPECT_EQ(Lines(lines), Lines(preview));
    EXPECT_EQ(Dump(), dump);

    RunResult done = Obliterate({"-y", "//depot/a/..."});
    ASSERT_TRUE(done.Released()) << done.Describe();
    EXPECT_EQ(Lines(done), "//depot/a/f#1 - purged\nDeleted 2 client 4 integration 3 revision record(s).");
    std::string after = Dump();
    EXPECT_EQ(Count(after, "//depot/a/f#") + Count(after, "//depot/a/g#"), 0u) << after;
    // The branches keep their rows and their shared archives.
    EXPECT_EQ(ShellOutput("co -q -p -r1.2 " + root.Path("depot/a/f,v")), "one\ntwo\n");
    EXPECT_EQ(Lines(Obliterate({"-y", "//depot/a/..."})), "No records to delete.");
}

// The side tables: head rows, opened files of every client, have rows,
// labels and the archive switch.
TEST_F(ObliterateTest, HeadRowsFollowTheHighestRemainingRevision) {
    ASSERT_TRUE(c.Run("user-delete", {}, {"a/f"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "gone"}).HasMessage("submitted."));
    auto head = [&](int table, const std::string &file) {
        for (const DmrRev &r : Rows<DmrRev>(table))
            if (S(r.REdfile) == file) return r.RErev;
        return 0;
    };
    ASSERT_EQ(head(TBL_REVDX, "//depot/a/f"), 3);
    ASSERT_EQ(head(TBL_REVHX, "//depot/a/f"), 0);
    // The deleted head goes: #2, an edit, becomes the head in db.revhx.
    ASSERT_TRUE(Obliterate({"-y", "//depot/a/f#3"}).Released());
    EXPECT_EQ(head(TBL_REVDX, "//depot/a/f"), 0);
    EXPECT_EQ(head(TBL_REVHX, "//depot/a/f"), 2);
    // An older revision goes: the head stays.
    ASSERT_TRUE(Obliterate({"-y", "//depot/a/f#1"}).Released());
    EXPECT_EQ(head(TBL_REVHX, "//depot/a/f"), 2);
    // Every revision goes: no head row at all.
    ASSERT_TRUE(Obliterate({"-y", "//depot/a/g"}).Released());
    EXPECT_EQ(head(TBL_REVHX, "//depot/a/g"), 0);
    EXPECT_EQ(head(TBL_REVDX, "//depot/a/g"), 0);
    EXPECT_EQ(head(TBL_REVHX, "//depot/b/g"), 1);
}

TEST_F(ObliterateTest, OpenedRowsOfEveryClientGoWithTheirRevisions) {
    // t-ws has //depot/a/f open for edit at #2 and a new file open for add;
    // a second client has //depot/a/g open for edit; a label holds a/f#2.
    ScratchDir other{"q9other"};
    kit::TestClient two;
    ASSERT_TRUE(Spawn(two));
    two.SetWorkspace(other.Dir());
    two.SetVar("client", "t-two");
    two.QueueForm("Client: t-two\nRoot: " + other.Dir() + "\nView:\n\t//depot/... //t-two/...\n");
    ASSERT_TRUE(two.Run("user-client", {}, {"-i"}).Released());
    ASSERT_TRUE(two.Run("user-sync", {}, {"//depot/a/g"}).Released());
    ASSERT_TRUE(two.Run("user-edit", {}, {"//depot/a/g"}).Released());
    ASSERT_TRUE(c.Run("user-edit", {}, {"a/f"}).Released());
    ws.Write("a/new", "new\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"a/new"}).Released());
    ASSERT_TRUE(c.Run("user-tag", {}, {"-l", "rel1", "//depot/a/f#2"}).Released());
    auto working = [&]() {
        std::string out;
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING)) out += S(w.WOclient) + ":" + S(w.WOdfile) + " ";
        for (const DmrLocks &l : Rows<DmrLocks>(TBL_LOCKS)) out += "lock:" + S(l.LOdfile) + " ";
        return out;
    };
    ASSERT_EQ(working(),
              "t-two://depot/a/g t-ws://depot/a/f t-ws://depot/a/new lock://depot/a/f "
              "lock://depot/a/g lock://depot/a/new ");

    // A revision specifier: only rows opened at a removed revision.
    RunResult one = Obliterate({"-y", "//depot/a/f#1"});
    EXPECT_EQ(Lines(one), "//depot/a/f#1 - purged\nDeleted 1 revision record(s).");
    EXPECT_NE(working().find("t-ws://depot/a/f "), std::string::npos) << working();
    RunResult head = Obliterate({"-y", "-h", "//depot/a/f#2"});
    // -h: the have row stays and is not counted; the label row goes.
    EXPECT_EQ(Lines(head), "Deleted 1 label 2 integration 1 opened 1 revision record(s).") << head.AllText();
    EXPECT_EQ(working(), "t-two://depot/a/g t-ws://depot/a/new lock://depot/a/g lock://depot/a/new ");
    bool haveKept = false;
    for (const DmrHave &h : Rows<DmrHave>(TBL_HAVE)) haveKept |= S(h.HAdfile) == "//depot/a/f";
    EXPECT_TRUE(haveKept);
    EXPECT_TRUE(Rows<DmrLabel>(TBL_LABEL).empty());

    // No specifier: every opened row of the argument, the add included.
    RunResult all = Obliterate({"-y", "-a", "//depot/a/..."});
    EXPECT_EQ(Lines(all), "Deleted 2 client 2 integration 2 opened 1 revision record(s).") << all.AllText();
    EXPECT_EQ(working(), "");
    // -a: no archive is touched, //depot/a/g's own included.
    EXPECT_EQ(ShellOutput("co -q -p -r1.1 " + root.Path("depot/a/g,v")), "gee\n");
}

TEST_F(ObliterateTest, ArgumentsAndTunablesTable) {
    struct Case {
        std::vector<std::string> args;
        std::string lines;
    };
    const std::vector<Case> cases = {
        {{"-y"}, "Usage: obliterate [-y -A -b -a -h] files...\nMissing/wrong number of arguments."},
        {{"-y", "-x", "//depot/b/f"}, "Usage: obliterate [-y -A -b -a -h] files...\nInvalid option: -x."},
        // -b: a revision specifier skips only its own argument.
        {{"-y", "-b", "//depot/b/f#1", "//depot/b/g"},
         "'//depot/b/f#1' has revision range (not compatible with -b).\n"
         "Deleted 2 integration 1 revision record(s)."},
        // -b selects files whose only revision is a branch: //depot/a/f has two.
        {{"-y", "-b", "//depot/a/..."}, "No records to delete."},
    };
    for (const Case &k : cases) {
        RunResult r = Obliterate(k.args);
        EXPECT_EQ(Lines(r), k.lines) << k.args.size() << " args: " << r.Describe();
    }
    // //depot/b/g was a lazy copy of //depot/a/g: its archive stays.
    EXPECT_EQ(ShellOutput("co -q -p -r1.1 " + root.Path("depot/a/g,v")), "gee\n");

    // The tunables are read by a new connection.
    Config("any", "run.obliterate.allow", "0");
    kit::TestClient d;
    ASSERT_TRUE(Spawn(d));
    EXPECT_EQ(Lines(d.Run("user-obliterate", {}, {"-y", "//depot/a/f"})),
              "Operation 'obliterate' disabled on this server.");
    EXPECT_EQ(Lines(d.Run("user-prune", {}, {"-S", "//s/rel"})), "Operation 'obliterate' disabled on this server.");
    EXPECT_TRUE(PathExists(root.Path("depot/a/f,v")));
}

TEST_F(ObliterateTest, DeltaArchiveKeepsItsOtherRevisions) {
    Edit("a/g", "gee\n2\n");
    Edit("a/g", "gee\n2\n3\n");
    std::string archive = root.Path("depot/a/g,v");
    std::string log = ShellOutput("rlog " + archive);
    ASSERT_NE(log.find("revision 1.4\n"), std::string::npos) << log;
    ASSERT_NE(log.find("revision 1.5\n"), std::string::npos) << log;
    RunResult r = Obliterate({"-y", "//depot/a/g#2"});
    EXPECT_EQ(Lines(r), "//depot/a/g#2 - purged\nDeleted 1 revision record(s).") << r.Describe();
    // 1.1 (shared with //depot/b/g) and 1.5 stay readable; 1.4 no longer
    // counts as a live revision of the archive.
    log = ShellOutput("rlog " + archive);
    EXPECT_NE(log.find("revision 1.1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("revision 1.5\n"), std::string::npos) << log;
    EXPECT_EQ(ShellOutput("co -q -p -r1.1 " + archive), "gee\n");
    EXPECT_EQ(ShellOutput("co -q -p -r1.5 " + archive), "gee\n2\n3\n");
    size_t at = log.find("revision 1.4\n");
    if (at != std::string::npos) { EXPECT_NE(log.find("state: deleted", at), std::string::npos) << log; }
    RunResult p = c.Run("user-print", {}, {"-q", "//depot/a/g#3"});
    std::string printed;
    for (const std::string &t : p.texts) printed += t;
    EXPECT_EQ(printed, "gee\n2\n3\n");
}

TEST_F(ObliterateTest, FailedArchiveDeletionIsReportedAndTheRestGoOn) {
    RunShell("mkdir -p " + ws.Path("c/d1") + " " + ws.Path("c/d2"));
    ws.Write("c/d1/f", "d1\n");
    ws.Write("c/d2/f", "d2\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"c/d1/f", "c/d2/f"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "c"}).HasMessage("submitted."));
    // An archive that cannot go: a directory in its place.
    std::string bad = root.Path("depot/c/d1/f,v");
    ASSERT_EQ(RunShell("rm " + bad + " && mkdir " + bad), 0);
    RunResult r = Obliterate({"-y", "//depot/c/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/c/d1/f#1 - purged")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/c/d2/f#1 - purged")) << r.AllText();
    EXPECT_EQ(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_FALSE(PathExists(root.Path("depot/c/d2/f,v")));
    EXPECT_TRUE(r.HasMessage("Deleted 2 client 2 revision record(s).")) << r.AllText();
    // The records went first: what is left over is an archive no row
    // names, and a second run has nothing to do.
    EXPECT_EQ(Count(Dump(), "//depot/c/"), 0u) << Dump();
    EXPECT_EQ(Lines(Obliterate({"-y", "//depot/c/..."})), "No records to delete.");
}

TEST_F(ObliterateTest, ActiveTaskStreamFilesAreRefused) {
    DmrRev task;
    for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
        if (S(r.REdfile) == "//depot/b/f") task = r;
    PutRow(TBL_REVTX, &task);
    std::string dump = Dump();
    RunResult r = Obliterate({"-y", "//depot/b/..."});
    EXPECT_EQ(Lines(r), "Can't purge active task stream files - '//depot/b/f'") << r.Describe();
    EXPECT_EQ(Dump(), dump);
}

// The chain //depot/a/f -> M -> Y, both links made by populate.
struct RepointTest : ObliterateTest {
    void Chain(const std::string &m, const std::string &y) {
        ASSERT_TRUE(c.Run("user-populate", {}, {"-d", "m", "//depot/a/f", m}).HasMessage("branched"));
        ASSERT_TRUE(c.Run("user-populate", {}, {"-d", "y", m, y}).HasMessage("branched"));
    }
    DmrInteged Find(const std::string &target, const std::string &source) {
        for (const DmrInteged &i : Rows<DmrInteged>(TBL_INTEGED))
            if (S(i.INtfile) == target && S(i.INffile) == source) return i;
        ADD_FAILURE() << "no " << target << " <- " << source;
        return DmrInteged();
    }
    std::vector<std::string> Touching(const std::string &file) {
        std::vector<std::string> out;
        for (const DmrInteged &i : Rows<DmrInteged>(TBL_INTEGED))
            if (S(i.INtfile) == file || S(i.INffile) == file) out.push_back(Integ(i));
        return out;
    }
};

TEST_F(RepointTest, RemovedMiddleOfAChainJoinsItsEnds) {
    const std::string x = "//depot/a/f";
    struct Case {
        std::string m, y;
        const char *flag;
        bool merge;   // the X -> M link made a merge
        const char *summary;
    };
    const std::vector<Case> cases = {
        {"//depot/m1/f", "//depot/y1/f", "-i", false,
         "Deleted 4 integration 1 revision and added 2 integration record(s)."},
        // A merge is re-pointed only with -I.
        {"//depot/m2/f", "//depot/y2/f", "-i", true, "Deleted 4 integration 1 revision record(s)."},
        {"//depot/m3/f", "//depot/y3/f", "-I", true,
         "Deleted 4 integration 1 revision and added 2 integration record(s)."},
    };
    for (const Case &k : cases) {
        Chain(k.m, k.y);
        if (k.merge) {
            // The same ranges, recorded as a merge from X and its reverse.
            DmrInteged g = Find(k.m, x), back = Find(x, k.m);
            g.INhow = HowMergeFrom;
            back.INhow = HowMergeInto;
            PutRow(TBL_INTEGED, &g);
            PutRow(TBL_INTEGED, &back);
        }
        DmrInteged g = Find(k.m, x), o = Find(k.y, k.m);
        RunResult r = Obliterate({"-y", k.flag, k.m});
        EXPECT_EQ(Lines(r), k.summary) << k.m;
        EXPECT_TRUE(Touching(k.m).empty()) << k.m;
        std::vector<std::string> joined = Touching(k.y);
        if (!strstr(k.summary, "added")) {
            EXPECT_TRUE(joined.empty()) << k.m;
            continue;
        }
        // Y from X over X's range of the first link and Y's of the second,
        // and the reverse record.
        DmrInteged want;
        want.INtfile.Set(k.y.c_str());
        want.INffile.Set(x.c_str());
        want.INsfrev = g.INsfrev;
        want.INefrev = g.INefrev;
        want.INstrev = o.INstrev;
        want.INetrev = o.INetrev;
        // Y was made by a branch: a merge through M reaches it as "add
        // from" (13), its reverse "add into" (11).
        want.INhow = k.merge ? HowAddFrom : HowBranchFrom;
        DmrInteged reverse;
        DmrInteged::Reverse(reverse, want);
        reverse.INhow = k.merge ? HowAddInto : HowBranchInto;
        std::vector<std::string> expect = {Integ(reverse), Integ(want)};
        std::sort(joined.begin(), joined.end());
        std::sort(expect.begin(), expect.end());
        EXPECT_EQ(joined, expect) << k.m;
    }
}

TEST_F(RepointTest, RecordsAddedForAFileRemovedInTheSameRunGoAgain) {
    Chain("//depot/z/m", "//depot/z/y");
    std::vector<std::string> before = Integs();
    RunResult r = Obliterate({"-y", "-i", "//depot/z/..."});
    EXPECT_EQ(Lines(r), "Deleted 8 integration 2 revision and added 2 integration record(s).") << r.Describe();
    EXPECT_TRUE(Touching("//depot/z/m").empty());
    EXPECT_TRUE(Touching("//depot/z/y").empty());
    // What is left is what did not touch //depot/z.
    std::vector<std::string> kept;
    for (const std::string &i : before)
        if (i.find("//depot/z/") == std::string::npos) kept.push_back(i);
    EXPECT_EQ(Integs(), kept);
}

}   // namespace

namespace {

// A Unicode server whose client speaks utf8: a revision of type unicode
// carries its character set in the high byte of its lazy-copy word.
struct UnicodeObliterate : ObliterateTest {
    void Configure() override {
        WithDm([&](Dm &dm) {
            Error e;
            dm.SetCounterInt(StrRef("unicode"), 1, 1, 0, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
        Config("any", "server.filecharset", "1");
    }
    void SetUp() override {
        c.SetVar("unicode", "");
        c.SetVar("charset", "1");
        ObliterateTest::SetUp();
    }
};

// A branch that keeps an archive of its own (its source stores only its
// head) is no lazy copy, whatever character set it carries: obliterate -b
// takes its archive with it.
TEST_F(UnicodeObliterate, BranchOwningItsArchiveIsPurged) {
    ws.Write("a/u.txt", "caf\xc3\xa9\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"-t", "unicode+S", "a/u.txt"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "u"}).HasMessage("submitted."));
    Ok(c.Run("user-integrate", {}, {"//depot/a/u.txt", "//depot/c/u.txt"}));
    RunResult s = c.Run("user-submit", {}, {"-d", "branch"});
    ASSERT_TRUE(s.HasMessage("submitted.")) << s.AllText();
    DmrRev branch;
    for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
        if (S(r.REdfile) == "//depot/c/u.txt") branch = r;
    ASSERT_EQ(branch.RErev, 1);
    ASSERT_EQ(branch.REaction, 3);
    ASSERT_EQ(branch.REalazy & 1, 0) << "an archive of its own";
    ASSERT_NE(branch.REalazy >> 24, 0) << "a character set";
    ASSERT_EQ(S(branch.REafile), "//depot/c/u.txt");
    const std::string own = "ls -d " + root.Path("depot/c") + "/u.txt* 2>/dev/null";
    ASSERT_NE(ShellOutput(own), "");

    RunResult r = Obliterate({"-y", "-b", "//depot/c/u.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/c/u.txt#1 - purged")) << r.AllText();
    EXPECT_EQ(ShellOutput(own), "");
    EXPECT_NE(ShellOutput("ls -d " + root.Path("depot/a") + "/u.txt* 2>/dev/null"), "") << "the source keeps its own";
}

struct ObliterateSpecTest : FormServer {
    void Configure() override {
        Depot("depot", 0);
        Depot("spec", 2);
    }
    std::vector<std::string> Specs() {
        std::vector<std::string> out;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REVSX))
            out.push_back(S(r.REdfile) + "#" + std::to_string(r.RErev) + " " + S(r.REarev));
        return out;
    }
};

TEST_F(ObliterateSpecTest, SpecRevisionLeavesTheSpecTableOnly) {
    for (const char *dir : {"/tmp/ws1", "/tmp/ws1b"}) {
        c.QueueForm(std::string("Client: ws1\nRoot: ") + dir + "\nView:\n\t//depot/... //ws1/...\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client ws1 saved."));
    }
    std::vector<std::string> before = Specs();
    ASSERT_EQ(before.size(), 2u);
    size_t revs = Rows<DmrRev>(TBL_REV).size();
    c.UnsetVar("tag");
    RunResult r = c.Run("user-obliterate", {}, {"-y", "//spec/client/ws1.q9s#1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Its own archive revision goes without a count of its users.
    EXPECT_TRUE(r.HasMessage("//spec/client/ws1.q9s#1 - purged")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Deleted 1 revision record(s).")) << r.AllText();
    EXPECT_EQ(Specs(), std::vector<std::string>{before[0]});
    EXPECT_EQ(Rows<DmrRev>(TBL_REV).size(), revs);
}

}   // namespace
