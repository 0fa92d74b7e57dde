// annotate through q9d over revisions made by real submits, against git
// as the oracle: a history of twelve revisions committed to a git
// repository with the same contents, whose blame credits each line of the
// head and whose log gives each line's first and last revision; tab
// stops, binary files, the size limit, and the branch and integration
// credits of -i and -I.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

using TextLines = std::vector<std::string>;

std::string Join(const TextLines &l) {
    std::string s;
    for (const std::string &x : l) s += x + "\n";
    return s;
}

// Twelve revisions: lines added, changed, deleted and moved, every text
// unique except a line moved as a whole.
std::vector<TextLines> History() {
    std::vector<TextLines> revs;
    TextLines l;
    for (int i = 1; i <= 10; i++) l.push_back("first " + std::to_string(i));
    revs.push_back(l);                                         // 1
    l.insert(l.begin() + 3, {"added two a", "added two b"});   // 2
    revs.push_back(l);
    l[5] = "changed at three";   // 3
    revs.push_back(l);
    l.erase(l.begin());   // 4
    revs.push_back(l);
    l.insert(l.end(), {"tail five a", "tail five b", "tail five c"});   // 5
    revs.push_back(l);
    {   // 6: a line moved far down
        std::string moved = l[1];
        l.erase(l.begin() + 1);
        l.push_back(moved);
    }
    revs.push_back(l);
    l[1] = "changed at seven x";   // 7
    l[7] = "changed at seven y";
    revs.push_back(l);
    l.insert(l.begin(), "top eight");   // 8
    revs.push_back(l);
    l.erase(l.begin() + 4, l.begin() + 6);   // 9
    revs.push_back(l);
    l.insert(l.begin() + 3, {"ten a", "ten b", "ten c"});   // 10
    revs.push_back(l);
    l.back() = "last changed at eleven";   // 11
    revs.push_back(l);
    l.insert(l.begin() + 6, "twelve");   // 12
    l.erase(l.begin() + 1);
    revs.push_back(l);
    return revs;
}

struct AnnotateTest : ReportServer {
    ScratchDir git{"q9annogit"};

    void Submit(const std::string &file, const std::string &text, bool add, const char *type = nullptr) {
        ws.Write(file, text);
        std::vector<std::string> args;
        if (type) args = {"-t", type};
        args.push_back(file);
        Ok(c.Run(add ? "user-add" : "user-edit", {}, args));
        Ok(c.Run("user-submit", {}, {"-d", "rev of " + file}));
    }
    std::string Git(const std::string &args) {
        return Shell("cd " + git.Dir() + " && git -c user.name=t -c user.email=t@t " + args + " 2>&1");
    }
    RunResult Tagged(const std::vector<std::string> &args) { return c.Run("user-annotate", {{"tag", ""}}, args); }
    // The "client-OutputText" lines.
    static std::string Texts(const RunResult &r) {
        std::string s;
        for (const std::string &t : r.texts) s += t;
        return s;
    }
};

TEST_F(AnnotateTest, AgreesWithGitBlameAndLog) {
    const std::vector<TextLines> revs = History();
    Git("init -q .");
    for (size_t i = 0; i < revs.size(); i++) {
        Submit("f.txt", Join(revs[i]), i == 0);
        WriteFileBytes(git.Path("f.txt"), Join(revs[i]));
        Git("add f.txt");
        Git("commit -q -m r" + std::to_string(i + 1));
    }
    std::map<std::string, int> revOf;   // commit id -> revision
    {
        std::stringstream ids(Git("rev-list --reverse HEAD"));
        int n = 0;
        for (std::string id; std::getline(ids, id);) revOf[id] = ++n;
        ASSERT_EQ(n, 12) << Git("log");
    }

    // git blame of the head against "lower" of each line.
    std::vector<int> blamed;
    {
        std::stringstream in(Git("blame --porcelain f.txt"));
        std::string line;
        std::set<std::string> seen;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '\t') continue;
            std::string id = line.substr(0, line.find(' '));
            if (id.size() == 40 && revOf.count(id) && line.find(' ') != std::string::npos) {
                std::stringstream w(line);
                std::string sha, orig, fin;
                w >> sha >> orig >> fin;
                if ((int)blamed.size() < std::stoi(fin)) blamed.push_back(revOf[id]);
            }
        }
    }
    RunResult r = Tagged({"//depot/f.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    ASSERT_EQ(r.records.size(), revs.back().size() + 1) << r.Describe();
    EXPECT_EQ(r.records[0].Value("rev"), "12");
    ASSERT_EQ(blamed.size(), revs.back().size()) << Git("blame --porcelain f.txt");
    for (size_t i = 0; i < blamed.size(); i++) {
        const kit::TaggedRecord &t = r.records[i + 1];
        EXPECT_EQ(t.Value("data"), revs.back()[i] + "\n");
        EXPECT_EQ(t.Value("lower"), std::to_string(blamed[i])) << revs.back()[i];
        EXPECT_EQ(t.Value("upper"), "12") << revs.back()[i];
    }

    // -a: each line with the revisions it lived in, from git's patches
    // (within a commit the removed lines go before the added ones).
    std::multiset<std::string> expected;
    {
        std::map<std::string, int> open;
        std::stringstream in(Git("log --reverse -p --format=COMMIT%H f.txt"));
        int rev = 0;
        TextLines added, removed;
        auto settle = [&]() {
            for (const std::string &t : removed) {
                expected.insert(std::to_string(open[t]) + "-" + std::to_string(rev - 1) + " " + t);
                open.erase(t);
            }
            for (const std::string &t : added) open[t] = rev;
            added.clear();
            removed.clear();
        };
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("COMMIT", 0) == 0) {
                settle();
                rev = revOf[line.substr(6)];
            } else if (line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0) {
            } else if (!line.empty() && line[0] == '+') {
                added.push_back(line.substr(1));
            } else if (!line.empty() && line[0] == '-') {
                removed.push_back(line.substr(1));
            }
        }
        settle();
        for (const auto &[t, from] : open) expected.insert(std::to_string(from) + "-12 " + t);
    }
    std::multiset<std::string> got;
    r = Tagged({"-a", "//depot/f.txt"});
    for (size_t i = 1; i < r.records.size(); i++) {
        std::string data = r.records[i].Value("data");
        if (!data.empty() && data.back() == '\n') data.pop_back();
        got.insert(r.records[i].Value("lower") + "-" + r.records[i].Value("upper") + " " + data);
    }
    EXPECT_EQ(got, expected);

    // The text form: the header, then "lower: line" or "lower-upper: line".
    r = c.Run("user-annotate", {}, {"//depot/f.txt#2"});
    EXPECT_EQ(r.AllText().rfind("//depot/f.txt#2 - edit change 2 (text)", 0), 0u) << r.AllText();
    EXPECT_EQ(Texts(r).substr(0, 33), "1: first 1\n1: first 2\n1: first 3\n") << Texts(r);
    r = c.Run("user-annotate", {}, {"-q", "-a", "//depot/f.txt#4"});
    EXPECT_EQ(r.messages.size(), 0u) << r.AllText();
    EXPECT_EQ(Texts(r).substr(0, 14), "1-3: first 1\n1") << Texts(r);
    // Change numbers: each revision here is its own change.
    r = c.Run("user-annotate", {}, {"-c", "-q", "//depot/f.txt#2"});
    EXPECT_NE(Texts(r).find("2: added two a\n"), std::string::npos) << Texts(r);
}

TEST_F(AnnotateTest, TabStopsBinaryFilesAndOptions) {
    Submit("t.txt", "one\n", true);
    Submit("t.txt", "one\ntwo\n", false);
    Submit("b.bin", std::string("bin\0ary\n", 8), true, "binary");
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        // clang-format off
        {{"-q", "//depot/t.txt"}, "1: one\n2: two\n"},
        {{"-q", "-T", "//depot/t.txt"}, "     1: one\n     2: two\n"},
        {{"-q", "-T100", "//depot/t.txt"}, "     1: one\n     2: two\n"},
        {{"-q", "-T0", "//depot/t.txt"}, "     1: one\n     2: two\n"},
        {{"-q", "-T4", "//depot/t.txt"}, " 1: one\n 2: two\n"},
        {{"-q", "-T4", "-a", "//depot/t.txt"}, "   1-2: one\n   2-2: two\n"},
        {{"-q", "-t", "//depot/b.bin"}, std::string("1: bin\0ary\n", 11)},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = c.Run("user-annotate", {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Texts(r), k.text) << k.args[1];
    }
    RunResult r = c.Run("user-annotate", {}, {"//depot/b.bin"});
    EXPECT_EQ(r.AllText(), "//depot/b.bin#1 - add change 3 (binary)\n(... files differ ...)") << r.Describe();
    EXPECT_TRUE(r.texts.empty());

    const std::string usage = "Usage: annotate [ -aciIqtTu -d<flags> ] files...";
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-i", "-I", "//depot/t.txt"}, std::vector<std::string>{"-x", "//depot/t.txt"},
          std::vector<std::string>{}}) {
        r = c.Run("user-annotate", {}, args);
        EXPECT_TRUE(r.HasMessage(usage)) << r.AllText();
        EXPECT_TRUE(r.texts.empty());
    }
    r = c.Run("user-annotate", {}, {"//depot/none.txt"});
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/none.txt - no such file(s).")) << r.Describe();

    // -u: the change's user and date before each line.
    r = c.Run("user-annotate", {}, {"-q", "-u", "//depot/t.txt"});
    ASSERT_EQ(r.texts.size(), 2u) << r.Describe();
    EXPECT_EQ(r.texts[0].rfind("1: tester 20", 0), 0u) << r.texts[0];
    EXPECT_EQ(r.texts[0].substr(r.texts[0].size() - 5), " one\n") << r.texts[0];
    r = Tagged({"-u", "//depot/t.txt"});
    ASSERT_EQ(r.records.size(), 3u) << r.Describe();
    EXPECT_EQ(r.records[1].Value("user"), "tester");
    EXPECT_EQ(r.records[1].Value("client"), "t-ws");

    // A file in the client's syntax; a deleted head only with -a.
    EXPECT_EQ(Texts(c.Run("user-annotate", {}, {"-q", "t.txt"})), "1: one\n2: two\n");
    Ok(c.Run("user-delete", {}, {"t.txt"}));
    Ok(c.Run("user-submit", {}, {"-d", "gone"}));
    r = c.Run("user-annotate", {}, {"//depot/t.txt"});
    EXPECT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.AllText() + Texts(r), "");
    r = c.Run("user-annotate", {}, {"-a", "//depot/t.txt"});
    EXPECT_EQ(r.AllText(), "//depot/t.txt#3 - delete change 4 (text)") << r.Describe();
    EXPECT_EQ(Texts(r), "1-2: one\n2-2: two\n");
}

// "dm.annotate.maxsize": a revision larger than it fails the command; 0
// checks nothing.
struct AnnotateLimited : AnnotateTest {
    void Configure() override { Config("any", "dm.annotate.maxsize", "10"); }
};

TEST_F(AnnotateLimited, RevisionSizeLimit) {
    Submit("ten.txt", "123456789\n", true);
    Submit("eleven.txt", "1234567890\n", true);
    RunResult r = c.Run("user-annotate", {}, {"-q", "//depot/ten.txt"});
    EXPECT_EQ(Texts(r), "1: 123456789\n") << r.Describe();
    r = c.Run("user-annotate", {}, {"-q", "//depot/eleven.txt"});
    EXPECT_EQ(r.AllText(), "File size exceeds dm.annotate.maxsize (10 bytes).") << r.Describe();
    EXPECT_TRUE(r.texts.empty());
    Ok(c.Run("user-configure", {}, {"set", "dm.annotate.maxsize=0"}));
    // A new connection's server reads the setting.
    c.End();
    c.WaitChild();
    ASSERT_TRUE(Spawn(c));
    r = c.Run("user-annotate", {}, {"-q", "//depot/eleven.txt"});
    EXPECT_EQ(Texts(r), "1: 1234567890\n") << r.Describe();
}

// A file branched from another by a real integrate, then merges written
// as journal replay writes them: -i credits the branched lines to the
// source's changes, -I also the merged ones, and a record ending above the
// listed revision credits nothing.
struct AnnotateCredits : AnnotateTest {
    void SetUp() override {
        AnnotateTest::SetUp();
        if (HasFatalFailure()) return;
        ws.Write("f.txt", "a\nb\n");
        ws.Write("h.txt", "d\n");
        Ok(c.Run("user-add", {}, {"f.txt", "h.txt"}));
        Ok(c.Run("user-submit", {}, {"-d", "one"}));   // 1
        Submit("f.txt", "a\nb\nc\n", false);           // 2
        Ok(c.Run("user-integrate", {}, {"//depot/f.txt", "//depot/g.txt"}));
        Ok(c.Run("user-submit", {}, {"-d", "branch"}));   // 3
        Submit("g.txt", "a\nb\nc\nd\n", false);           // 4
        Submit("f.txt", "a\nb\nc\ne\n", false);           // 5
        Submit("g.txt", "a\nb\nc\nd\ne\n", false);        // 6
        for (const char *from : {"//depot/f.txt", "//depot/h.txt"}) {
            DmrInteged i;
            i.INtfile.Set("//depot/g.txt");
            i.INffile.Set(from);
            i.INsfrev = from[8] == 'f' ? 2 : 0;
            i.INefrev = from[8] == 'f' ? 3 : 1;
            i.INstrev = 2;
            i.INetrev = 3;
            i.INhow = HowMergeFrom;   // merge from
            i.INchange = 6;
            PutRow(TBL_INTEGED, &i);
        }
    }
    std::string Credited(const std::vector<std::string> &args, const char *key = "lower") {
        RunResult r = Tagged(args);
        std::string out;
        for (size_t i = 1; i < r.records.size(); i++) {
            std::string d = r.records[i].Value("data");
            out += d.substr(0, d.size() - 1) + "=" + r.records[i].Value(key) + " ";
        }
        return out;
    }
};

TEST_F(AnnotateCredits, BranchAndIntegrationCredits) {
    struct Case {
        std::vector<std::string> args;
        const char *credited;
    } cases[] = {
        // clang-format off
        {{"//depot/g.txt"}, "a=1 b=1 c=1 d=2 e=3 "},
        {{"-c", "//depot/g.txt"}, "a=3 b=3 c=3 d=4 e=6 "},
        {{"-i", "//depot/g.txt"}, "a=1 b=1 c=2 d=4 e=6 "},
        {{"-I", "//depot/g.txt"}, "a=1 b=1 c=2 d=1 e=5 "},
        // The merges end at g#3: at g#2 only the branch credits.
        {{"-I", "//depot/g.txt#2"}, "a=1 b=1 c=2 d=4 "},
        {{"-i", "//depot/f.txt"}, "a=1 b=1 c=2 e=5 "},
        // clang-format on
    };
    for (const Case &k : cases) EXPECT_EQ(Credited(k.args), k.credited) << k.args[0];
    // Each line's chain of credits: the file, then the source it came from.
    EXPECT_EQ(Credited({"-I", "//depot/g.txt"}, "depotFile1"),
              "a=//depot/f.txt b=//depot/f.txt c=//depot/f.txt d=//depot/h.txt e=//depot/f.txt ");
    EXPECT_EQ(Credited({"-I", "//depot/g.txt"}, "depotFile0"),
              "a=//depot/g.txt b=//depot/g.txt c=//depot/g.txt d=//depot/g.txt e=//depot/g.txt ");
    // -p: a sparse source revision (a task stream's) gives no credit.
    std::vector<DmrRev> revs = Rows<DmrRev>(TBL_REV);
    for (DmrRev &r : revs)
        if (r.REdfile == "//depot/f.txt" && r.RErev == 3) {
            r.REalazy |= 0x2;
            PutRow(TBL_REV, &r);
        }
    EXPECT_EQ(Credited({"-I", "-p", "//depot/g.txt"}), "a=1 b=1 c=2 d=1 e=6 ");
    EXPECT_EQ(Credited({"-I", "//depot/g.txt"}), "a=1 b=1 c=2 d=1 e=5 ");
    // A source the user may not read is neither followed nor credited.
    c.QueueForm(
        "Protections:\n\tsuper user tester * //...\n\tread user bob * //depot/...\n"
        "\tread user bob * -//depot/f.txt\n");
    Ok(c.Run("user-protect", {}, {"-i"}));
    c.SetVar("user", "bob");
    EXPECT_EQ(Credited({"-i", "//depot/g.txt"}), "a=3 b=3 c=3 d=4 e=6 ");
    EXPECT_EQ(Credited({"-I", "//depot/g.txt"}), "a=3 b=3 c=3 d=1 e=6 ");
    c.SetVar("user", "tester");
    // Text form with change numbers, the branched lines' first.
    RunResult r = c.Run("user-annotate", {}, {"-q", "-i", "//depot/g.txt"});
    EXPECT_EQ(Texts(r), "1: a\n1: b\n2: c\n4: d\n6: e\n") << r.Describe();
}

// -I: a source first reached at a low revision is listed again from a
// higher one when a later source's credit reaches further (a#2 through b),
// so that the chain g <- b <- a#2 credits the line to a's change.
TEST_F(AnnotateCredits, SourceListedAgainFromAHigherRevision) {
    Submit("a.txt", "x\n", true);       // 7
    Submit("a.txt", "x\ny\n", false);   // 8
    Submit("b.txt", "x\ny\n", true);    // 9
    Submit("k.txt", "x\ny\n", true);    // 10
    struct {
        const char *to, *from;
        DmIntegHow how;
        int efrev;
    } rows[] = {{"//depot/b.txt", "//depot/a.txt", HowCopyFrom, 2},
                {"//depot/k.txt", "//depot/a.txt", HowMergeFrom, 1},
                {"//depot/k.txt", "//depot/b.txt", HowMergeFrom, 1}};
    for (const auto &row : rows) {
        DmrInteged i;
        i.INtfile.Set(row.to);
        i.INffile.Set(row.from);
        i.INsfrev = 0;
        i.INefrev = row.efrev;
        i.INstrev = 0;
        i.INetrev = 1;
        i.INhow = row.how;
        PutRow(TBL_INTEGED, &i);
    }
    EXPECT_EQ(Credited({"-I", "//depot/k.txt"}), "x=7 y=8 ");
    EXPECT_EQ(Credited({"-I", "//depot/k.txt"}, "depotFile2"), "x= y=//depot/a.txt ");
}

// -i follows no source in a remote depot, even one whose revision reads
// (a copy of h's); integration records of changes committed after the
// snapshot are not seen while reads take no locks ("db.peeking" 2, the
// default), and are once reads lock.
struct AnnotateOutside : AnnotateCredits {
    void Configure() override {
        Depot("depot", 0);
        Depot("rem", 1);
    }
};

TEST_F(AnnotateOutside, RemoteSourcesAndRecordsAboveTheSnapshot) {
    Submit("n.txt", "d\n", true);   // 7
    Submit("p.txt", "d\n", true);   // 8
    for (DmrRev r : Rows<DmrRev>(TBL_REV))
        if (r.REdfile == "//depot/h.txt") {
            r.REdfile.Set("//rem/n.txt");
            PutRow(TBL_REV, &r);
        }
    struct {
        const char *to, *from;
        DmIntegHow how;
        int change;
    } rows[] = {{"//depot/n.txt", "//rem/n.txt", HowBranchFrom, 7},
                {"//depot/p.txt", "//depot/h.txt", HowMergeFrom, 50}};
    for (const auto &row : rows) {
        DmrInteged i;
        i.INtfile.Set(row.to);
        i.INffile.Set(row.from);
        i.INefrev = 1;
        i.INetrev = 1;
        i.INhow = row.how;
        i.INchange = row.change;
        PutRow(TBL_INTEGED, &i);
    }
    RunResult r = c.Run("user-annotate", {}, {"-q", "-i", "//depot/n.txt"});
    EXPECT_EQ(Texts(r), "7: d\n") << r.Describe();
    EXPECT_LT(r.WorstSeverity(), 2) << r.Describe();
    EXPECT_EQ(Credited({"-I", "//depot/p.txt"}, "depotFile1"), "d= ");
    Ok(c.Run("user-configure", {}, {"set", "db.peeking=0"}));
    c.End();
    c.WaitChild();
    ASSERT_TRUE(Spawn(c));
    EXPECT_EQ(Credited({"-I", "//depot/p.txt"}, "depotFile1"), "d=//depot/h.txt ");
}

// A revision whose archive cannot be read is reported and left out: its
// lines are credited to the next revision read, and the server goes on.
TEST_F(AnnotateTest, RevisionWhoseArchiveCannotBeRead) {
    Submit("u.txt", "one\n", true);                // 1
    Submit("u.txt", "one\ntwo\n", false);          // 2
    Submit("u.txt", "one\ntwo\nthree\n", false);   // 3
    for (DmrRev r : Rows<DmrRev>(TBL_REV))
        if (r.REdfile == "//depot/u.txt" && r.RErev == 2) {
            r.REarev.Set("1.99");
            PutRow(TBL_REV, &r);
        }
    RunResult r = c.Run("user-annotate", {}, {"-q", "//depot/u.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Texts(r), "1: one\n3: two\n3: three\n") << r.Describe();
    EXPECT_GE(r.WorstSeverity(), 3) << r.Describe();
    EXPECT_NE(r.AllText().find("depot/u.txt revision 1.99"), std::string::npos) << r.Describe();
    r = c.Run("user-annotate", {}, {"-q", "//depot/u.txt#1"});
    EXPECT_EQ(Texts(r), "1: one\n") << r.Describe();
}

}   // namespace
