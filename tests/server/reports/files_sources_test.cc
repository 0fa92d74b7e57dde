// files, print, sizes and du through q9d beyond the plain listing: long
// options, case folding on a server that minds case (and one that does
// not), unloaded and shelved revisions, printing into a client file, and
// the sizes that are not known or not counted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

const std::string MainC = "int main() { return 0; }\n";
const std::string Keyed = "id $Change$\n";

std::string Joined(const std::vector<std::string> &texts) {
    std::string all;
    for (const std::string &t : texts) all += t;
    return all;
}

// //depot holds names that differ only in case ("Src", "src", "SRC";
// "Top.txt", "top.txt"), a directory whose only file is deleted, and a
// keyworded file; //unload holds a label's unload file.
struct SourcesTest : ReportServer {
    void Configure() override {
        Depot("depot", 0);
        Depot("unload", 5);
    }
    void AddAll(const std::vector<std::string> &files, const std::vector<std::string> &flags = {}) {
        for (const std::string &f : files) {
            std::string p = ws.Path(f);
            for (size_t at = ws.Dir().size() + 1; (at = p.find('/', at)) != std::string::npos; at++)
                mkdir(p.substr(0, at).c_str(), 0755);
            ws.Write(f, f == "Src/Main.c" ? MainC : f + "\n");
        }
        std::vector<std::string> args = flags;
        args.insert(args.end(), files.begin(), files.end());
        Ok(c.Run("user-add", {}, args));
    }
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        AddAll({"Src/Main.c", "src/util.c", "SRC/Deep/x.c", "Top.txt", "top.txt", "Gone/f"});
        ws.Write("k.txt", Keyed);
        Ok(c.Run("user-add", {}, {"-t", "text+k", "k.txt"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));   // change 1
        Ok(c.Run("user-delete", {}, {"Gone/f"}));
        Ok(c.Run("user-submit", {}, {"-d", "gone"}));   // change 2
    }
    RunResult Tagged(const char *func, const std::vector<std::string> &args) {
        c.SetVar("tag", "");
        RunResult r = c.Run(func, {}, args);
        c.UnsetVar("tag");
        return r;
    }
};

// Each long option answers as the short option it stands for.
TEST_F(SourcesTest, LongOptionsAnswerAsTheirLetters) {
    struct Case {
        const char *func;
        std::vector<std::string> shortForm, longForm;
    } cases[] = {
        // clang-format off
        {"user-files", {"-e", "//depot/Gone/..."}, {"--exists", "//depot/Gone/..."}},
        {"user-files", {"-m", "1", "//depot/..."}, {"--max=1", "//depot/..."}},
        {"user-files", {"-m", "1", "//depot/..."}, {"--max", "1", "//depot/..."}},
        {"user-files", {"-i", "//depot/src/*"}, {"--ignore-case", "//depot/src/*"}},
        {"user-files", {"-U", "//unload/..."}, {"--unload", "//unload/..."}},
        {"user-print", {"-q", "-k", "//depot/k.txt"}, {"--quiet", "--leave-keywords", "//depot/k.txt"}},
        {"user-print", {"-m", "1", "//depot/src/..."}, {"--max=1", "//depot/src/..."}},
        {"user-sizes", {"-b", "4", "//depot/Top.txt"}, {"--blocksize=4", "//depot/Top.txt"}},
        {"user-sizes", {"-h", "//depot/Top.txt"}, {"--human", "//depot/Top.txt"}},
        {"user-sizes", {"-H", "//depot/Top.txt"}, {"--human-1000", "//depot/Top.txt"}},
        {"user-sizes", {"-s", "//depot/..."}, {"--summary", "//depot/..."}},
        {"user-sizes", {"-z", "//depot/..."}, {"--omit-lazy", "//depot/..."}},
        {"user-sizes", {"-S", "//depot/..."}, {"--shelved", "//depot/..."}},
        {"user-du", {"-s", "-U", "//unload/..."}, {"--summary", "--unload", "//unload/..."}},
        // clang-format on
    };
    Ok(c.Run("user-tag", {}, {"-l", "lab", "//depot/..."}));
    Ok(c.Run("user-unload", {}, {"-l", "lab"}));
    for (const Case &k : cases) {
        RunResult brief = Untagged(k.func, k.shortForm);
        RunResult spelled = Untagged(k.func, k.longForm);
        ASSERT_TRUE(brief.Released() && spelled.Released()) << k.func;
        EXPECT_LT(brief.WorstSeverity(), 3) << k.func << " " << k.shortForm[0] << "\n" << brief.AllText();
        EXPECT_EQ(spelled.AllText() + Joined(spelled.texts), brief.AllText() + Joined(brief.texts))
            << k.func << " " << k.longForm[0];
    }
    // print takes --ignore-case although it has no -i; files has no -k.
    RunResult p = Untagged("user-print", {"--ignore-case", "-q", "//depot/SRC/MAIN.C"});
    EXPECT_EQ(Joined(p.texts), MainC) << p.AllText();
    EXPECT_EQ(Lines(Untagged("user-print", {"-i", "//depot/src/main.c"})),
              "Usage: print [-a -A -k -o localFile -q -m max] [-U] files...\nInvalid option: -i.");
    EXPECT_TRUE(
        Untagged("user-files", {"--leave-keywords", "//depot/..."}).HasMessage("Invalid option: --leave-keywords."))
        << "files has no -k";
    // --file takes its value as -o does.
    RunResult o = Untagged("user-print", {"--file=" + ws.Path("out/main.c"), "//depot/Src/Main.c"});
    ASSERT_TRUE(o.Released()) << o.Describe();
    EXPECT_EQ(ReadFileBytes(ws.Path("out/main.c")), MainC) << o.Describe();
}

// -i: every case of the argument's directory found through the directory
// list, each path then kept to the lower-cased argument.
TEST_F(SourcesTest, IgnoringCase) {
    struct Case {
        const char *func;
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        // clang-format off
        {"user-files", {"//depot/src/main.c"}, "//depot/src/main.c - no such file(s)."},
        {"user-files", {"-i", "//depot/src/main.c"}, "//depot/Src/Main.c#1 - add change 1 (text)"},
        // Each case's directory in turn, the lower-case initial's first.
        {"user-files", {"-i", "//depot/SRC/*"},
         "//depot/src/util.c#1 - add change 1 (text)\n//depot/Src/Main.c#1 - add change 1 (text)"},
        {"user-files", {"-i", "//depot/sRc/*.C"},
         "//depot/src/util.c#1 - add change 1 (text)\n//depot/Src/Main.c#1 - add change 1 (text)"},
        {"user-files", {"-i", "//depot/src/..."},
         "//depot/src/util.c#1 - add change 1 (text)\n//depot/SRC/Deep/x.c#1 - add change 1 (text)\n"
         "//depot/Src/Main.c#1 - add change 1 (text)"},
        {"user-files", {"-i", "//depot/src/deep/X.C"}, "//depot/SRC/Deep/x.c#1 - add change 1 (text)"},
        // Right below the depot: one path, the depot's files.
        {"user-files", {"-i", "//depot/TOP.txt"},
         "//depot/Top.txt#1 - add change 1 (text)\n//depot/top.txt#1 - add change 1 (text)"},
        // A directory of deleted files is found too.
        {"user-files", {"-i", "//depot/gone/F"}, "//depot/Gone/f#2 - delete change 2 (text)"},
        {"user-files", {"-i", "-e", "//depot/gone/F"}, "//depot/gone/F - no such file(s)."},
        // The revision part goes with each path.
        {"user-files", {"-i", "//depot/gone/F#1"}, "//depot/Gone/f#1 - add change 1 (text)"},
        {"user-files", {"-i", "-m", "1", "//depot/SRC/*.c"}, "//depot/src/util.c#1 - add change 1 (text)"},
        // The argument as typed is what found nothing.
        {"user-files", {"-i", "//depot/nosuch/X"}, "//depot/nosuch/X - no such file(s)."},
        {"user-files", {"-i", "//depot/src/NoSuch"}, "//depot/src/NoSuch - no such file(s)."},
        {"user-files", {"-i", "//depot/.../x.c"}, "Embedded wildcards (...) not allowed in '//depot/.../x.c'."},
        {"user-sizes", {"--ignore-case", "-s", "//depot/src/*"}, "//depot/src/* 2 files 36 bytes"},
        {"user-sizes", {"--ignore-case", "//depot/top.TXT"}, "//depot/Top.txt#1 8 bytes\n//depot/top.txt#1 8 bytes"},
        // clang-format on
    };
    for (const Case &k : cases) {
        RunResult r = Untagged(k.func, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Lines(r), k.text) << k.func << " " << k.args.back();
    }
    // A tagged files -i sends one record per file, and no message.
    RunResult t = Tagged("user-files", {"-i", "//depot/SRC/main.c"});
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("depotFile"), "//depot/Src/Main.c");
    EXPECT_TRUE(t.messages.empty()) << t.AllText();
}

// Unloaded revisions (db.revux) are listed, sized and printed with -U,
// and only for an administrator.
TEST_F(SourcesTest, UnloadedRevisions) {
    Ok(c.Run("user-tag", {}, {"-l", "lab", "//depot/..."}));
    Ok(c.Run("user-unload", {}, {"-l", "lab"}));
    std::vector<DmrRev> ux = Rows<DmrRev>(TBL_REVUX);
    ASSERT_EQ(ux.size(), 1u);
    const std::string file = ux[0].REdfile.Text();

    EXPECT_EQ(Lines(Untagged("user-files", {"//unload/..."})), "//unload/... - no such file(s).");
    // The row as the unload wrote it.
    EXPECT_EQ(Lines(Untagged("user-files", {"-U", "//unload/..."})), file + "#none - edit default change (text+F)");

    RunResult s = Tagged("user-sizes", {"-U", "//unload/..."});
    ASSERT_EQ(s.records.size(), 1u) << s.Describe();
    EXPECT_EQ(s.records[0].Value("fileSize"), std::to_string(ux[0].REsize));

    // The printed unload file is the stored one, expanded.
    RunResult p = Untagged("user-print", {"-U", "-q", "//unload/..."});
    ASSERT_TRUE(p.Released()) << p.Describe();
    std::string stored = root.Path(ux[0].REafile.Text() + 2) + ",d/" + ux[0].REarev.Text();
    std::string want = (ux[0].REatype & 0xf) == 3 ? Shell("zcat '" + stored + ".gz'") : ReadFileBytes(stored);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(p.binary + Joined(p.texts), want);

    // Below the administrators nothing of them shows.
    c.QueueForm("Protections:\n\tsuper user tester * //...\n\twrite user bob * //...\n");
    Ok(c.Run("user-protect", {}, {"-i"}));
    kit::TestClient bob;
    ASSERT_TRUE(Spawn(bob));
    bob.SetVar("user", "bob");
    bob.SetVar("client", "t-ws");
    RunResult b = bob.Run("user-files", {}, {"-U", "//unload/..."});
    ASSERT_TRUE(b.Released()) << b.Describe();
    EXPECT_EQ(b.AllText().find(file), std::string::npos) << b.AllText();
    EXPECT_TRUE(b.HasMessage("You don't have permission for this operation.")) << b.AllText();
    EXPECT_TRUE(bob.Run("user-files", {}, {"//depot/top.txt"}).HasMessage("//depot/top.txt#1")) << "bob reads //depot";
}

// sizes -S reads the shelved revisions (db.revsh), without revision parts.
TEST_F(SourcesTest, ShelvedSizes) {
    Ok(c.Run("user-edit", {}, {"top.txt"}));
    ws.Write("top.txt", "a longer text\n");
    ws.Write("new.txt", "new\n");
    Ok(c.Run("user-add", {}, {"new.txt"}));
    Ok(c.Run("user-change", {}, {"-o"}));
    c.QueueForm(
        "Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tshelf\nFiles:\n"
        "\t//depot/top.txt\n\t//depot/new.txt\n");
    Ok(c.Run("user-change", {}, {"-i"}));   // change 3
    Ok(c.Run("user-shelve", {}, {"-c", "3"}));

    EXPECT_EQ(Lines(Untagged("user-sizes", {"-S", "//depot/..."})),
              "//depot/new.txt#none 4 bytes\n//depot/top.txt#1 14 bytes");
    EXPECT_EQ(Lines(Untagged("user-sizes", {"-S", "-s", "//depot/..."})), "//depot/... 2 files 18 bytes");
    RunResult t = Tagged("user-sizes", {"-S", "//depot/top.txt"});
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("change"), "3");
    EXPECT_EQ(t.records[0].Value("fileSize"), "14");
    // Submitted sizes are not shelved ones.
    EXPECT_EQ(Lines(Untagged("user-sizes", {"//depot/top.txt"})), "//depot/top.txt#1 8 bytes");
    RunResult rev = Untagged("user-sizes", {"-S", "//depot/...@3"});
    EXPECT_EQ(rev.WorstSeverity(), 3) << rev.AllText();
    EXPECT_EQ(rev.AllText().find("bytes"), std::string::npos) << rev.AllText();
    EXPECT_TRUE(Untagged("user-sizes", {"-S", "-U", "//depot/..."}).HasMessage("Usage: sizes"));
}

// A shelved edit of a keyworded file prints with the change and date of
// the revision it was shelved from; a shelved add keeps the shelf's.
TEST_F(SourcesTest, ShelvedKeywordedPrint) {
    Ok(c.Run("user-edit", {}, {"k.txt", "top.txt"}));
    ws.Write("k.txt", "edited $Change$\n");
    ws.Write("n.txt", "new $Change$\n");
    Ok(c.Run("user-add", {}, {"-t", "text+k", "n.txt"}));
    c.QueueForm(
        "Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tshelf\nFiles:\n"
        "\t//depot/k.txt\n\t//depot/n.txt\n\t//depot/top.txt\n");
    Ok(c.Run("user-change", {}, {"-i"}));   // change 3
    Ok(c.Run("user-shelve", {}, {"-c", "3"}));
    RunResult r = Untagged("user-print", {"//depot/...@=3"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Lines(r),
              "//depot/k.txt#1 - edit change 1 (text+k)\n//depot/n.txt#none - add change 3 (text+k)\n"
              "//depot/top.txt#1 - edit change 3 (text)");
    EXPECT_EQ(Joined(r.texts), "edited $Change: 1 $\nnew $Change: 3 $\ntop.txt\n");
    RunResult t = Tagged("user-print", {"//depot/k.txt@=3"});
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("change"), "1");
    // files lists the shelf as it is.
    EXPECT_EQ(Lines(Untagged("user-files", {"//depot/k.txt@=3"})), "//depot/k.txt#1 - edit change 3 (text+k)");
}

// print -o writes the first revision it sends into the client file and no
// output; a deleted head prints its header alone.
TEST_F(SourcesTest, PrintIntoAFile) {
    const std::string out = ws.Path("out/first");
    RunResult w = Untagged("user-print", {"-o", out, "//depot/S*/..."});
    ASSERT_TRUE(w.Released()) << w.Describe();
    EXPECT_EQ(Lines(w), "//depot/SRC/Deep/x.c#1 - add change 1 (text)");
    EXPECT_TRUE(w.texts.empty());
    EXPECT_EQ(ReadFileBytes(out), "SRC/Deep/x.c\n");
    EXPECT_EQ(w.Count("client-OpenFile"), 1) << w.Describe();
    // Over a file already there; keywords expanded as in output.
    RunResult k = Untagged("user-print", {"-q", "-o", out, "//depot/k.txt"});
    ASSERT_TRUE(k.Released()) << k.Describe();
    EXPECT_TRUE(k.messages.empty()) << k.AllText();
    EXPECT_EQ(ReadFileBytes(out), "id $Change: 1 $\n");
    // A deleted head sends nothing, so the next argument's revision goes.
    RunResult d = Untagged("user-print", {"-o", out, "//depot/Gone/f", "//depot/Top.txt"});
    EXPECT_EQ(Lines(d), "//depot/Gone/f#2 - delete change 2 (text)\n//depot/Top.txt#1 - add change 1 (text)");
    EXPECT_EQ(ReadFileBytes(out), "Top.txt\n");

    RunResult g = Untagged("user-print", {"//depot/Gone/f"});
    ASSERT_TRUE(g.Released()) << g.Describe();
    EXPECT_EQ(Lines(g), "//depot/Gone/f#2 - delete change 2 (text)");
    EXPECT_TRUE(g.texts.empty() && g.binary.empty()) << g.Describe();
}

// A workspace whose line ends are not the client's own gets text as the
// stored bytes (binary output), as does any client above level 3.
TEST_F(SourcesTest, PrintOutputKindByLineEnd) {
    c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nLineEnd: unix\nView:\n\t//depot/... //t-ws/...\n");
    Ok(c.Run("user-client", {}, {"-i"}));
    RunResult u = Untagged("user-print", {"-q", "//depot/Top.txt"});
    EXPECT_EQ(u.binary, "Top.txt\n");
    EXPECT_TRUE(u.texts.empty());
    kit::TestClient three;
    three.SetLevel(3);
    ASSERT_TRUE(Spawn(three));
    three.SetVar("client", "t-ws");
    RunResult old = three.Run("user-print", {}, {"-q", "//depot/Top.txt"});
    EXPECT_EQ(Joined(old.texts), "Top.txt\n");
    EXPECT_TRUE(old.binary.empty());
}

// The sizes that are not known or not counted: "<n/a>" adds nothing, -z
// alone is a summary without the lazy copies, du is sizes.
TEST_F(SourcesTest, UnknownAndLazySizes) {
    Ok(c.Run("user-integrate", {}, {"//depot/Top.txt", "//depot/copy/Top.txt"}));
    Ok(c.Run("user-submit", {}, {"-d", "copy"}));   // change 3, a lazy copy
    struct Case {
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        // k.txt is stored expanded: 16 bytes.
        {{"-s", "//depot/....txt"}, "//depot/....txt 4 files 40 bytes"},
        {{"-z", "//depot/....txt"}, "//depot/....txt 4 files 32 bytes"},
        {{"-z", "-b", "4", "//depot/....txt"}, "//depot/....txt 4 files 32 bytes 8 blocks"},
    };
    for (const Case &k : cases) {
        EXPECT_EQ(Lines(Untagged("user-sizes", k.args)), k.text) << k.args[0];
        RunResult sizes = Tagged("user-sizes", k.args), du = Tagged("user-du", k.args);
        ASSERT_EQ(sizes.records.size(), 1u) << sizes.Describe();
        EXPECT_EQ(du.Describe(), sizes.Describe());
    }

    // A revision whose size is not known, in db.rev and its head row.
    for (int table : {TBL_REV, TBL_REVHX})
        for (DmrRev r : Rows<DmrRev>(table)) {
            if (std::string(r.REdfile.Text()) != "//depot/Top.txt") continue;
            r.REsize = -1;
            PutRow(table, &r);
        }
    kit::TestClient o;
    ASSERT_TRUE(Spawn(o));
    o.SetVar("client", "t-ws");
    RunResult n = o.Run("user-sizes", {}, {"-b", "4", "//depot/Top.txt", "//depot/top.txt"});
    EXPECT_EQ(Lines(n), "//depot/Top.txt#1 <n/a> bytes\n//depot/top.txt#1 8 bytes 2 blocks");
    EXPECT_EQ(Lines(o.Run("user-sizes", {}, {"-s", "//depot/*op.txt"})), "//depot/*op.txt 2 files 8 bytes");
    o.SetVar("tag", "");
    RunResult t = o.Run("user-sizes", {}, {"-b", "4", "//depot/Top.txt"});
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Get("fileSize"), nullptr);
    EXPECT_EQ(t.records[0].Get("blockCount"), nullptr);
}

// list without -l makes a new temporary label each time; list -C keeps to
// the client view.
TEST_F(SourcesTest, TemporaryLabels) {
    RunResult a = Tagged("user-list", {"//depot/Top.txt"});
    RunResult b = Tagged("user-list", {"//depot/Top.txt"});
    ASSERT_EQ(a.records.size(), 1u) << a.Describe();
    ASSERT_EQ(b.records.size(), 1u) << b.Describe();
    EXPECT_NE(a.records[0].Value("label"), b.records[0].Value("label"));
    EXPECT_EQ(Lines(Untagged("user-files", {"//depot/...@" + a.records[0].Value("label")})),
              "//depot/Top.txt#1 - add change 1 (text)");

    c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/src/... //t-ws/src/...\n");
    Ok(c.Run("user-client", {}, {"-i"}));
    EXPECT_EQ(Lines(Untagged("user-list", {"-l", "in", "-C", "//depot/..."})),
              "Temporary label 'in' updated 1 total file(s).");
    EXPECT_EQ(Lines(Untagged("user-files", {"//depot/...@in"})), "//depot/src/util.c#1 - add change 1 (text)");
    EXPECT_EQ(Lines(Untagged("user-list", {"-l", "all", "//depot/..."})),
              "Temporary label 'all' updated 7 total file(s).");
}

// On a server that ignores case, -i changes nothing.
struct FoldingServerTest : ReportServer {
    void Configure() override { serverArgs = {"-C", "1"}; }
};

TEST_F(FoldingServerTest, IgnoreCaseIsFiles) {
    ws.Write("Top.txt", "top\n");
    Ok(c.Run("user-add", {}, {"Top.txt"}));
    Ok(c.Run("user-submit", {}, {"-d", "first"}));
    for (const char *arg : {"//depot/TOP.TXT", "//DEPOT/t*", "//depot/nosuch"}) {
        RunResult plain = Untagged("user-files", {arg});
        RunResult folded = Untagged("user-files", {"-i", arg});
        EXPECT_EQ(Lines(folded), Lines(plain)) << arg;
    }
    EXPECT_EQ(Lines(Untagged("user-files", {"-i", "//depot/TOP.TXT"})), "//depot/Top.txt#1 - add change 1 (text)");
}

}   // namespace
