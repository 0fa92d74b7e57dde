// grep through q9d over revisions made by real submits, against GNU grep
// run on the same contents as the oracle; its option checks, limits and
// the binary-file rule.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string Text(int rev) {
    std::string s;
    for (int i = 1; i <= 30; i++) {
        if (i % 7 == 0) s += "Alpha beta " + std::to_string(i * rev) + "\n";
        else if (i % 5 == 0) s += "gamma.delta (" + std::to_string(i) + ")\n";
        else if (rev == 2 && i == 12) s += "alpha aaab\n";
        else s += "plain line " + std::to_string(i) + "\n";
    }
    return s;
}

struct GrepCommandTest : ReportServer {
    ScratchDir oracle{"q9grep"};

    void SetUp() override {
        ReportServer::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it is tested here
        // before the workspace and the client are used.
        if (HasFatalFailure()) return;
        ws.Write("f.txt", Text(1));
        // The length is given because the text holds a NUL: 5 + 1 + 6 + 1 = 13 bytes. Without it
        // the string would end after "alpha".
        ws.Write("b.bin", std::string("alpha\0binary\n", 13));
        Ok(c.Run("user-add", {}, {"f.txt"}));
        Ok(c.Run("user-add", {}, {"-t", "binary", "b.bin"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
        Ok(c.Run("user-edit", {}, {"f.txt"}));
        ws.Write("f.txt", Text(2));
        Ok(c.Run("user-submit", {}, {"-d", "second"}));
        // The oracle's files, named as the revisions are.
        for (int rev = 1; rev <= 2; rev++) {
            system(("mkdir -p " + oracle.Dir() + "/depot").c_str());
            // With "#1" or "#2" in the file name, grep's own name prefix already reads like a
            // revision and lacks only the leading "//".
            std::ofstream(oracle.Dir() + "/depot/f.txt#" + std::to_string(rev)) << Text(rev);
        }
    }

    // GNU grep over the revisions given (newest first, as grep -a lists
    // them), its file names made depot paths.
    std::string Gnu(const std::vector<std::string> &opts, const std::string &pattern, const std::vector<int> &revs) {
        // -H keeps the file name in the output when a single revision is searched, where grep
        // would otherwise leave it out.
        std::string cmd = "cd " + oracle.Dir() + " && grep -H";
        for (const std::string &o : opts) cmd += " " + o;
        // Single quotes keep the shell away from the backslashes and bars of a pattern, so a
        // pattern must not hold a single quote itself.
        cmd += " -e '" + pattern + "'";
        for (int r : revs) cmd += " 'depot/f.txt#" + std::to_string(r) + "'";
        std::string out, line;
        FILE *p = popen(cmd.c_str(), "r");
        char buf[4096];
        while (fgets(buf, sizeof buf, p)) {
            line = buf;
            if (!line.empty() && line.back() == '\n') line.pop_back();
            // The "--" between context groups carries no file name and stays as it is. Lines are
            // joined without a final newline, the form Lines() is compared in.
            out += (out.empty() ? "" : "\n") + (line == "--" ? line : "//" + line);
        }
        // The exit status is not used: grep also returns nonzero when nothing is selected, and an
        // empty result can be the right one, as for -L "aaab" over revision 2 alone.
        pclose(p);
        return out;
    }
};

// Each option set runs on the head and on both revisions. With "beta" and two lines of context the
// groups are 5-9, 12-16, 19-23 and 26-30, so separators are compared too. The -P pattern hits
// "(15)" and "(25)" but not "(5)", since \d5 needs two digits, and its "a{3}b" half hits only in
// revision 2.
TEST_F(GrepCommandTest, AgreesWithGnuGrep) {
    struct Case {
        std::vector<std::string> opts;
        const char *pattern;
    } cases[] = {
        // clang-format off
        {{"-n"}, "beta"},
        {{"-i"}, "alpha"},
        {{"-v"}, "plain"},
        {{"-F"}, "gamma.delta (10)"},
        {{"-E", "-n"}, "^(Alpha|gamma)"},
        {{"-P", "-n"}, "a{3}b|\\(\\d5\\)"},
        {{"-l"}, "aaab"},
        {{"-L"}, "aaab"},
        {{"-C", "2", "-n"}, "beta"},
        {{"-A", "5"}, "gamma"},
        {{"-n", "-B", "1"}, "^Alpha"},
        // clang-format on
    };
    for (const Case &k : cases) {
        for (bool all : {false, true}) {
            std::vector<std::string> args = k.opts;
            if (all) args.push_back("-a");
            args.insert(args.end(), {"-e", k.pattern, "//depot/f.txt"});
            RunResult r = Untagged("user-grep", args);
            ASSERT_TRUE(r.Released()) << r.Describe();
            // The order matters, as the outputs are compared as whole strings: -a lists revision 2
            // before revision 1.
            std::vector<int> revs = all ? std::vector<int>{2, 1} : std::vector<int>{2};
            EXPECT_EQ(Lines(r), Gnu(k.opts, k.pattern, revs)) << k.opts[0] << " " << k.pattern << " all=" << all;
        }
    }
}

// A null text stands for the usage message, expected for options that exclude each other and for a
// call without -e. The context length cases name the offending value instead.
TEST_F(GrepCommandTest, RefusedOptions) {
    struct Case {
        std::vector<std::string> args;
        const char *text;
    } cases[] = {
        // clang-format off
        {{"-B", "-1", "-e", "a", "//depot/..."}, "-1: invalid context length argument"},
        {{"-A", "1001", "-e", "a", "//depot/..."}, "1001: larger than maximum of 1000"},
        {{"-C", "x", "-e", "a", "//depot/..."}, "x: invalid context length argument"},
        {{"-F", "-G", "-e", "a", "//depot/..."}, nullptr},
        {{"-l", "-L", "-e", "a", "//depot/..."}, nullptr},
        {{"-v", "-l", "-e", "a", "//depot/..."}, nullptr},
        {{"//depot/..."}, nullptr},
        // clang-format on
    };
    const std::string usage =
        "Usage: grep [ -a -i -n -A after -B before -C context -t -s ] [ -v | -l | -L ] "
        "[ -F | -G ] -e pattern files...";
    for (const Case &k : cases) {
        RunResult r = Untagged("user-grep", k.args);
        EXPECT_EQ(Lines(r), k.text ? k.text : usage) << k.args[0];
        EXPECT_GE(r.WorstSeverity(), 3) << k.args[0];
    }
}

TEST_F(GrepCommandTest, BinaryRevisionsOnlyWithT) {
    EXPECT_EQ(Lines(Untagged("user-grep", {"-e", "alpha", "//depot/b.bin"})),
              "//depot/b.bin - no file(s) of type text.");
    RunResult r = Untagged("user-grep", {"-t", "-l", "-e", "alpha", "//depot/b.bin"});
    EXPECT_EQ(Lines(r), "//depot/b.bin#1");
    EXPECT_EQ(Lines(Untagged("user-grep", {"-e", "x", "//depot/nosuch"})), "//depot/nosuch - no such file(s).");
}

// The inherited SetUp submits two revisions of f.txt, one more than the limit set here, so -a goes
// over it while a search of the head does not.
struct GrepLimitTest : GrepCommandTest {
    void Configure() override {
        Config("any", "dm.grep.maxrevs", "1");
        Config("any", "serverlog.file.1", "audit.csv");
        Config("any", "serverlog.events.1", "audit");
    }
    // The archive reads the audit log holds for grep so far.
    int AuditedGreps() {
        // The session is ended and its child waited for before the log is read. A new session then
        // needs its workspace and client name set again for the runs that follow.
        c.End();
        c.WaitChild();
        int n = 0;
        std::string log = root.Read("audit.csv");
        // Stepping one past each hit keeps find from returning the same entry again.
        for (size_t at = 0; (at = log.find(",user-grep,", at)) != std::string::npos; at++) n++;
        EXPECT_TRUE(Spawn(c));
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        return n;
    }
};

TEST_F(GrepLimitTest, RevisionLimitBeforeAnyContent) {
    RunResult r = Untagged("user-grep", {"-a", "-e", "beta", "//depot/f.txt"});
    EXPECT_EQ(Lines(r), "Grep revision limit exceeded (over 1).");
    EXPECT_GE(r.WorstSeverity(), 3);
    EXPECT_EQ(AuditedGreps(), 0) << "no archive opened\n" << root.Read("audit.csv");
    // One revision is within the limit.
    EXPECT_EQ(Lines(Untagged("user-grep", {"-l", "-e", "beta", "//depot/f.txt"})), "//depot/f.txt#2");
    // The count covers the whole log, so 1 also shows that the refused search added no entry.
    EXPECT_EQ(AuditedGreps(), 1) << root.Read("audit.csv");
}

TEST_F(GrepCommandTest, LongLineWarnsUnlessQuiet) {
    Ok(c.Run("user-edit", {}, {"f.txt"}));
    // The scan of a revision ends at a line over the limit.
    ws.Write("f.txt", "beta\n" + std::string(5000, 'x') + "\nbeta\n");
    Ok(c.Run("user-submit", {}, {"-d", "long"}));
    EXPECT_EQ(Lines(Untagged("user-grep", {"-e", "beta", "//depot/f.txt"})),
              "//depot/f.txt#3:beta\n//depot/f.txt#3 - line 2: maximum line length of 4096 exceeded");
    EXPECT_EQ(Lines(Untagged("user-grep", {"-s", "-e", "beta", "//depot/f.txt"})), "//depot/f.txt#3:beta");
}

}   // namespace

namespace {

// A pattern that backtracks exponentially stops that revision's search
// with the limit named; the next revision is still searched.
TEST_F(GrepCommandTest, PerlSearchLimitEndsOneRevision) {
    ws.Write("p.txt", "aa\n");
    Ok(c.Run("user-add", {}, {"p.txt"}));
    Ok(c.Run("user-submit", {}, {"-d", "short"}));
    Ok(c.Run("user-edit", {}, {"p.txt"}));
    // The "b" before the line end makes every attempt fail, and the nested repeat can split forty
    // letters into runs in 2^39 ways.
    ws.Write("p.txt", std::string(40, 'a') + "b\n");
    Ok(c.Run("user-submit", {}, {"-d", "long"}));
    RunResult r = Untagged("user-grep", {"-a", "-P", "-e", "(a+)+$", "//depot/p.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // Revision 2 is searched first and gives only the message. The hit in revision 1 after it
    // shows that the command went on.
    EXPECT_EQ(Lines(r), "Regular expression search stopped at its match limit.\n//depot/p.txt#1:aa");
}

}   // namespace
