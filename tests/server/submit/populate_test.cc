// populate through q9d and the test client: lazy copies checked with GNU
// rlog and co, integration rows both ways, previews, the refusals, write
// rights, change triggers and keyword files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

// Takes the text by its length, so the result compares by value with string literals and can be
// searched with rfind and find.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// Tests act through the client c and then read the server's tables directly with Rows, so they
// check what was stored as well as what was told. The workspace maps the whole of //depot, so a
// file written at main/a.txt is submitted as //depot/main/a.txt.
struct PopulateTest : FormServer {
    ScratchDir ws{"q9ws"};

    void SetUp() override {
        FormServer::SetUp();
        // A fatal failure in the base SetUp only returns from that function. Without this check
        // the lines below would go on to use a client whose setup had failed.
        if (HasFatalFailure()) return;
        c.SetWorkspace(ws.Dir());
        c.SetVar("client", "t-ws");
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).HasMessage("Client t-ws saved."));
    }
    // Adds and submits files under the workspace root (type per file).
    void Submit(const std::vector<std::pair<std::string, std::string>> &files, const std::string &type = "") {
        // All the files are opened first and go in with the single submit at the end, so one call
        // makes one change. The change numbers that the tests expect rest on this: after one
        // Submit the next change is 2.
        for (const auto &f : files) {
            // "main/sub/b.txt" gives "main/sub". A name needs a directory part: without a slash
            // rfind returns npos and substr gives the whole name, so mkdir would make a directory
            // where the file should go.
            std::string dir = f.first.substr(0, f.first.rfind('/'));
            RunShell("mkdir -p " + ws.Path(dir));
            ws.Write(f.first, f.second);
            std::vector<std::string> args;
            if (!type.empty()) args = {"-t", type};
            args.push_back(f.first);
            ASSERT_TRUE(c.Run("user-add", {}, args).Released());
        }
        RunResult r = c.Run("user-submit", {}, {"-d", "files"});
        ASSERT_NE(r.AllText().find("submitted."), std::string::npos) << r.AllText();
    }
    // Gathers the file's content whether it came as text or as binary data, with -q leaving out
    // the header line, so that the result can be compared byte for byte with what co prints.
    std::string Print(const std::string &file) {
        RunResult r = c.Run("user-print", {}, {"-q", file});
        std::string all;
        for (const std::string &t : r.texts) all += t;
        return all + r.binary;
    }
    // Reads TBL_REV alone, so a task stream's revisions, which are kept in TBL_REVTX, do not show
    // here. The rfind from position 0 is a starts-with test, so a full file name serves as a
    // prefix too.
    std::vector<DmrRev> RevsUnder(const std::string &prefix) {
        std::vector<DmrRev> out;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile).rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }
    // The value of the "change" counter as text, empty when it has no row. Taken before and after
    // a command, it shows whether the command used up a change number.
    std::string Counter() {
        for (const DmrCounter &k : Rows<DmrCounter>(TBL_COUNTERS))
            if (S(k.COname) == "change") return S(k.COvalue);
        return "";
    }
    // Puts the row in the table directly, with no trigger form. The path is fixed to
    // //depot/rel/..., so submits under //depot/main are outside the trigger's path. The sequence
    // number is the key by which DeleteRow later finds the row.
    void Trigger(int seq, const std::string &name, int type, const std::string &command) {
        DmrTrigger row;
        row.TRseq = seq;
        row.TRname.Set(name.c_str());
        row.TRdfile.Set("//depot/rel/...");
        row.TRtrigger = type;
        row.TRaction.Set(command.c_str());
        PutRow(TBL_TRIGGER, &row);
    }
    // Returns the script's full path, to which a caller can append arguments such as %changelist%.
    // The mode 0755 is needed because the path itself is used as the command.
    std::string Script(const char *name, const std::string &body) {
        std::string path = root.Path(name);
        WriteFileBytes(path, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
};

TEST_F(PopulateTest, LazyCopiesOfTheSourceInOneSubmittedChange) {
    Submit({{"main/a.txt", "alpha\n"}, {"main/sub/b.txt", "beta\n"}});
    RunResult r = c.Run("user-populate", {}, {"-d", "rel", "//depot/main/...", "//depot/rel/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("2 files branched (change 2).")) << r.AllText();

    std::vector<DmrRev> rel = RevsUnder("//depot/rel/");
    ASSERT_EQ(rel.size(), 2u);
    for (const DmrRev &t : rel) {
        EXPECT_EQ(t.RErev, 1);
        EXPECT_EQ(t.REaction, 3);
        EXPECT_EQ(t.REchange, 2);
        EXPECT_EQ(t.REalazy & 1, 1);
        // The target's revision names the source's archive as its own: this is what makes it a
        // lazy copy, together with the low bit of REalazy.
        EXPECT_EQ(S(t.REafile).rfind("//depot/main/", 0), 0u) << S(t.REafile);
    }
    // No archive under the target; the source archive still has one
    // revision.
    EXPECT_FALSE(PathExists(root.Path("depot/rel")));
    std::string rcs = root.Path("depot/main/a.txt,v");
    std::string log = ShellOutput("rlog " + rcs);
    EXPECT_NE(log.find("total revisions: 1"), std::string::npos) << log;
    // GNU co reads the source archive without the server's help, so the target's text is checked
    // against an independent reader.
    EXPECT_EQ(Print("//depot/rel/a.txt"), ShellOutput("co -q -p " + rcs));
    EXPECT_EQ(Print("//depot/rel/sub/b.txt"), "beta\n");

    // The checks inside the loop run only for rows that match, so a missing row would pass unseen.
    // The two counters catch that, and a row written twice as well.
    int forward = 0, reverse = 0;
    for (const DmrInteged &i : Rows<DmrInteged>(TBL_INTEGED)) {
        if (S(i.INtfile) == "//depot/rel/a.txt" && S(i.INffile) == "//depot/main/a.txt") {
            forward++;
            EXPECT_EQ(i.INhow, 2);
            // The start of the range is exclusive: from 0 to 1 means that revision 1 alone was
            // integrated. Tagged output shows the same range as startFromRev=#none and
            // endFromRev=#1.
            EXPECT_EQ(i.INsfrev, 0);
            EXPECT_EQ(i.INefrev, 1);
            EXPECT_EQ(i.INetrev, 1);
        }
        if (S(i.INtfile) == "//depot/main/a.txt" && S(i.INffile) == "//depot/rel/a.txt") {
            reverse++;
            EXPECT_EQ(i.INhow, 3);
        }
    }
    EXPECT_EQ(forward, 1);
    EXPECT_EQ(reverse, 1);
    // Sharing an archive leaves rows in this table. ArchivesThatCannotBeSharedAreCopied expects it
    // empty, as nothing is shared there.
    std::vector<DmrArchMap> am = Rows<DmrArchMap>(TBL_ARCHMAP);
    ASSERT_FALSE(am.empty());
    DmrChange ch;
    for (const DmrChange &x : Rows<DmrChange>(TBL_CHANGE))
        if (x.CHchange == 2) ch = x;
    EXPECT_EQ(ch.CHstatus & 1, 1);
    EXPECT_EQ(S(ch.CHroot), "//depot/rel/...");
    // Populate works on the server alone, so no file may be left open in the workspace by it, nor
    // by the submit before it.
    EXPECT_TRUE(Rows<DmrWorking>(TBL_WORKING).empty());
}

TEST_F(PopulateTest, PreviewShowsAndWritesNothing) {
    Submit({{"main/a.txt", "a\n"}, {"main/b.txt", "b\n"}});
    std::string before = Counter();
    RunResult r = c.Run("user-populate", {}, {"-n", "-o", "//depot/main/...", "//depot/rel/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("branch //depot/rel/a.txt#1")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("branch //depot/rel/b.txt#1")) << r.AllText();
    // A preview's total names no change, where a real run ends with "(change 2)".
    EXPECT_TRUE(r.HasMessage("2 files branched.")) << r.AllText();
    EXPECT_EQ(Counter(), before);
    EXPECT_TRUE(RevsUnder("//depot/rel/").empty());

    // -m limits the count; the default description names the arguments.
    r = c.Run("user-populate", {}, {"-m", "1", "//depot/main/...", "//depot/rel/..."});
    // The run gets number 2, the next after the submit's change 1, so the preview before it did
    // not use one up.
    EXPECT_TRUE(r.HasMessage("1 files branched (change 2).")) << r.AllText();
    EXPECT_EQ(RevsUnder("//depot/rel/").size(), 1u);
    // Stays false when change 2 has no description row. In the expected text the last argument
    // ends in four dots: three belong to the path and the fourth closes the sentence.
    bool described = false;
    for (const DmrDesc &d : Rows<DmrDesc>(TBL_DESC))
        if (d.DEkey == 2) described = S(d.DEdesc) == "Populate -m 1 //depot/main/... //depot/rel/....\n";
    EXPECT_TRUE(described);
}

TEST_F(PopulateTest, BranchViewAndDeletedSources) {
    Submit({{"main/a.txt", "a\n"}, {"main/gone.txt", "g\n"}});
    ASSERT_TRUE(c.Run("user-delete", {}, {"main/gone.txt"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "del"}).HasMessage("Change 2 submitted."));
    c.QueueForm("Branch: b1\nView:\n\t//depot/main/... //depot/rel/...\n");
    ASSERT_TRUE(c.Run("user-branch", {}, {"-i"}).Released());

    RunResult r = c.Run("user-populate", {}, {"-b", "b1"});
    // The view maps both files, but the head of gone.txt is deleted, so without -f only a.txt is
    // branched.
    EXPECT_TRUE(r.HasMessage("1 files branched (change 3).")) << r.AllText();
    // With -f the deleted source becomes a deleted target.
    r = c.Run("user-populate", {}, {"-f", "-b", "b1", "//depot/rel/..."});
    // Change 3 has already put a.txt under rel, and -f does not lift the refusal of an occupied
    // target. The next run therefore goes to rel2, and gets number 4 because the refused run took
    // none.
    EXPECT_TRUE(r.HasMessage("Can't populate target path when files already exist.")) << r.AllText();
    r = c.Run("user-populate", {}, {"-f", "//depot/main/...", "//depot/rel2/..."});
    EXPECT_TRUE(r.HasMessage("2 files branched (change 4).")) << r.AllText();
    bool deleted = false;
    for (const DmrRev &t : RevsUnder("//depot/rel2/gone.txt")) deleted = t.REaction == 2;
    EXPECT_TRUE(deleted);
    for (const DmrInteged &i : Rows<DmrInteged>(TBL_INTEGED))
        if (S(i.INtfile) == "//depot/rel2/gone.txt") { EXPECT_EQ(i.INhow, 8); }
}

TEST_F(PopulateTest, Refusals) {
    Submit({{"main/a.txt", "a\n"}, {"busy/a.txt", "x\n"}});
    c.QueueForm("Branch: b1\nView:\n\t//depot/main/... //depot/rel/...\n");
    ASSERT_TRUE(c.Run("user-branch", {}, {"-i"}).Released());
    // One command line and a part of the text it must be refused with. The arguments may not be
    // empty, as the failure message prints the first of them.
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        // clang-format off
        {{"//depot/main/...", "//depot/busy/..."}, "Can't populate target path when files already exist."},
        {{"//depot/none/...", "//depot/rel/..."}, "//depot/none/... - no such file(s)."},
        // A branch view that keeps nothing of one side names that side.
        {{"-b", "b1", "-s", "//depot/other/..."}, "//depot/other/... - no source file(s) in branch view."},
        {{"-b", "b1", "//depot/zzz/..."}, "//depot/zzz/... - no target file(s) in branch view."},
        {{"//depot/main/..."}, "Missing/wrong number of arguments."},
        {{"-b", "b1", "-S", "//s/x"}, "Usage: populate [ -d desc -f -m max -n -o -r -s from ] [ -b branch"},
        {{"-P", "//s/p", "//a/...", "//b/..."}, "Usage: populate"},
        {{"-r", "//depot/main/...", "//depot/rel/..."}, "Usage: populate"},
        {{"-b", "b1", "//x/...", "//y/..."}, "Usage: populate [ -d desc -f -m max -n -o -r -s from ] -b branch [ toFile ]"},
        {{"//depot/main/...@1,@2", "//depot/rel/..."}, "A revision range cannot be used here."},
        // clang-format on
    };
    // Counted once before all the cases, so a row written by any one of the refused commands shows
    // in the comparison after the loop.
    size_t revs = Rows<DmrRev>(TBL_REV).size(), integs = Rows<DmrInteged>(TBL_INTEGED).size();
    for (const Case &k : cases) {
        RunResult r = c.Run("user-populate", {}, k.args);
        EXPECT_NE(r.AllText().find(k.message), std::string::npos) << k.args[0] << ": " << r.AllText();
    }
    EXPECT_EQ(Rows<DmrRev>(TBL_REV).size(), revs);
    EXPECT_EQ(Rows<DmrInteged>(TBL_INTEGED).size(), integs);
    // The low bit of CHstatus is set in a submitted change. A refused populate that left its
    // unfinished change behind would show here as a row without it.
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) EXPECT_EQ(ch.CHstatus & 1, 1) << ch.CHchange;
}

TEST_F(PopulateTest, TargetWithoutWriteRightIsRefused) {
    Submit({{"main/a.txt", "a\n"}});
    // Everything but the write right on the target.
    struct Line {
        int perm;
        const char *path;
    } lines[] = {{31, "//depot/..."}, {16, "-//depot/rel/..."}};
    // The order of the lines matters: the first grants everything under //depot and the second,
    // coming later, takes the write right away from rel. 31 has the five lowest bits set, 16 among
    // them, so 15 is left there.
    int seq = 0;
    for (const Line &l : lines) {
        DmrProtect p;
        p.PRseq = seq++;
        p.PRuser.Set("tester");
        p.PRhost.Set("*");
        p.PRperm = l.perm;
        // The flag is 1 for a path that starts with a dash and 0 otherwise, and the next line uses
        // it as an offset to skip the dash: "-//depot/rel/..." is stored as "//depot/rel/..." with
        // the flag set.
        p.PRmapflag = l.path[0] == '-';
        p.PRdfile.Set(l.path + p.PRmapflag);
        PutRow(TBL_PROTECT, &p);
    }
    std::string before = Counter();
    RunResult r = c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."});
    EXPECT_TRUE(r.HasMessage("permission for operation on file(s).")) << r.Describe();
    EXPECT_TRUE(RevsUnder("//depot/rel/").empty());
    // The refusal comes before a change number is taken, unlike that of a trigger, which costs the
    // number.
    EXPECT_EQ(Counter(), before);
}

TEST_F(PopulateTest, ChangeTriggers) {
    Submit({{"main/a.txt", "a\n"}});
    std::string marker = root.Path("trig.out");
    Trigger(0, "no", 0, Script("no.sh", "echo not now\nexit 1\n"));
    // Each script appends its arguments to the marker file, so the file records which triggers
    // ran, in what order and with which values.
    Trigger(1, "failed", 20, Script("failed.sh", "echo \"$*\" >> " + marker + "\n") + " %changelist%");
    RunResult r = c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."});
    std::string all = r.AllText();
    EXPECT_NE(all.find("'no' validation failed: not now"), std::string::npos) << all;
    EXPECT_NE(all.find("Populate aborted -- fix problems and retry."), std::string::npos) << all;
    // The failing run had already been given number 2 when it was refused, and the second trigger
    // was told of it.
    EXPECT_EQ(ReadFileBytes(marker), "2\n");
    EXPECT_TRUE(RevsUnder("//depot/rel/").empty());
    // Nothing of the refused change may stay: no row under its number, and no entry in
    // TBL_CHANGEX.
    for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE)) EXPECT_NE(ch.CHchange, 2);
    EXPECT_TRUE(Rows<DmrChange>(TBL_CHANGEX).empty());

    // A passing submit trigger and a commit trigger see the numbers.
    DmrTrigger first;
    // The sequence number alone picks the row to delete, so the refusing trigger goes and the one
    // with number 1 stays in place.
    first.TRseq = 0;
    DeleteRow(TBL_TRIGGER, &first);
    std::string rec = Script("rec.sh", "echo \"$*\" >> " + marker + "\n");
    Trigger(2, "commit", 2, rec + " %command% %changelist% %oldchangelist% %changeroot%");
    r = c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."});
    // Number 2 was spent on the refused run and is not given out again.
    EXPECT_TRUE(r.HasMessage("1 files branched (change 3).")) << r.AllText();
    // The marker still starts with the line from the first run. One line more means that the
    // trigger of type 20 stayed silent this time, as nothing failed, and both change numbers are 3
    // because the change was not renumbered.
    EXPECT_EQ(ReadFileBytes(marker), "2\nuser-populate 3 3 //depot/rel/*\n");
}

// The expanded keyword holds the file's own name, so source and target print different text from
// one shared archive. The source's digest and size would be wrong for the target and have to be
// worked out anew.
TEST_F(PopulateTest, KeywordFilesGetTheDigestOfWhatTheTargetPrints) {
    Submit({{"main/k.txt", "$Id$ $Change$\n"}}, "text+k");
    RunResult r = c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."});
    ASSERT_TRUE(r.HasMessage("1 files branched (change 2).")) << r.AllText();
    std::string printed = Print("//depot/rel/k.txt");
    EXPECT_NE(printed.find("$Id: //depot/rel/k.txt#1 $"), std::string::npos) << printed;
    std::string p = root.Write("md5.in", printed);
    // md5sum prints the digest as 32 hex digits followed by the file's name, which is cut off
    // here.
    std::string hex = ShellOutput("md5sum " + p).substr(0, 32);
    static const char digits[] = "0123456789abcdef";
    for (const DmrRev &t : RevsUnder("//depot/rel/k.txt")) {
        std::string got;
        // Each byte gives two digits, the high half first: 0xa7 becomes "a7".
        for (unsigned char b : t.REdigest) got += {digits[b >> 4], digits[b & 15]};
        EXPECT_EQ(got, hex);
        EXPECT_EQ(t.REsize, (int64_t)printed.size());
    }
}

// The type of each listed file is in the form the client's protocol level
// ("client") reads: modifiers by name above 78, whatever its api level.
TEST_F(PopulateTest, ListedTypeFollowsTheProtocolLevel) {
    Submit({{"main/k.txt", "$Id$\n"}}, "text+k");
    // The second and third columns are chosen to tell level and api apart: level 83 with api 78
    // gets the new form and level 78 with api 79 the old one, so a server that went by the api
    // would fail both.
    struct Case {
        int level;
        const char *api;   // null: none sent
        const char *type;
    } cases[] = {{83, "78", "text+k"}, {78, "79", "ktext"}, {79, nullptr, "text+k"}, {78, nullptr, "ktext"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.level) + " api " + (k.api ? k.api : "-"));
        TestClient tc;
        ASSERT_TRUE(SpawnAt(tc, k.level, k.api, ws.Dir(), "t-ws"));
        // The tag variable makes the answer come as records, from which the type can be read by
        // name. The preview keeps the target empty, so that every case meets the same state and
        // none is refused for existing files.
        RunResult r = tc.Run("user-populate", {{"tag", ""}}, {"-n", "-o", "//depot/main/...", "//depot/rel/..."});
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_FALSE(r.records.empty()) << r.Describe();
        EXPECT_EQ(r.records[0].Value("depotFile"), "//depot/rel/k.txt");
        EXPECT_EQ(r.records[0].Value("type"), k.type);
    }
    EXPECT_TRUE(RevsUnder("//depot/rel/k.txt").empty());
}

}   // namespace

namespace {

// The same fixture with rpl.checksum.change set to 1, which the test needs to find the checksum
// notes in the journal.
struct PopulateChecksumTest : PopulateTest {
    void Configure() override { Config("any", "rpl.checksum.change", "1"); }
};

// The tally of the change's revisions (depot and archive file of each, in
// depot-file order, then the count) as md5sum shows it, upper-cased.
std::string Tally(const ScratchDir &dir, const std::string &names, int count) {
    // Names and count are joined with no separator or newline, since the digest covers exactly
    // these bytes: two files end in "b.txt2".
    std::string p = dir.Write("tally.in", names + std::to_string(count));
    std::string hex = ShellOutput("md5sum " + p).substr(0, 32);
    for (char &ch : hex) ch = (char)toupper((unsigned char)ch);
    return hex;
}

TEST_F(PopulateChecksumTest, ChangeChecksumNotesOfSubmitAndPopulate) {
    // Checks the helper itself first: with no names and a count of 0 the input is the single
    // character "0", whose MD5 is well known.
    EXPECT_EQ(Tally(root, "", 0), "CFCD208495D565EF66E7DFF9F98764DA");
    Submit({{"main/a.txt", "a\n"}, {"main/b.txt", "b\n"}});
    ASSERT_TRUE(
        c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."}).HasMessage("2 files branched (change 2)."));
    std::string journal = root.Read("journal");
    // A submitted file has an archive under its own name, so each name appears twice in a row. A
    // populated one is followed by the source's name, because its archive is the source's.
    std::string submitted = Tally(root, "//depot/main/a.txt//depot/main/a.txt//depot/main/b.txt//depot/main/b.txt", 2);
    std::string populated = Tally(root, "//depot/rel/a.txt//depot/main/a.txt//depot/rel/b.txt//depot/main/b.txt", 2);
    EXPECT_NE(journal.find(" 1 2 0 0 0 @" + submitted + "@"), std::string::npos) << journal;
    EXPECT_NE(journal.find(" 2 2 0 0 0 @" + populated + "@"), std::string::npos) << journal;
}

}   // namespace

#include "db/dbarray.h"
#include "dm/streams/dmstream.h"
#include "dm/streams/dmstreamgen.h"

namespace {

// A stream depot "s" with a mainline and a development stream sharing
// every path.
struct PopulateStreamTest : PopulateTest {
    // The mainline is made before the streams that name it as their parent. The children differ in
    // type, owner and options, one for each rule that the test checks.
    void Configure() override {
        Depot("depot", 0);
        Depot("s", 3, "1");
        Stream("//s/main", "none", ST_MAINLINE);
        Stream("//s/dev", "//s/main", ST_DEVELOPMENT);
        Stream("//s/virt", "//s/main", ST_VIRTUAL);
        Stream("//s/anns", "//s/main", ST_DEVELOPMENT, "ann", 1);
        Stream("//s/task", "//s/main", ST_TASK);
    }
    // Writes directly what a stream form would lead to: the stream's row, its domain row, which
    // holds owner and options, and its view. The view is one "share" line for "...", so a child
    // maps each path of its parent.
    void Stream(const char *name, const char *parent, int type, const char *owner = "tester", int options = 0) {
        WithDm([&](Dm &dm) {
            DmrStream s;
            s.STstream.Set(name);
            s.STparent.Set(parent);
            s.STtype = type;
            Error e;
            dm.PutStream(s, true, &e);
            DmrDomain d;
            d.DOname.Set(name);
            d.DOtype = 's';
            d.DOowner.Set(owner);
            d.DOoptions = options;
            dm.PutDomain(d, 1, &e);
            DbArray rows(*GetSchemas().template_);
            DmrTemplate t;
            t.TVpath = SPT_SHARE;
            t.TVvfile.Set("...");
            rows.New(&t);
            dm.PutStreamTemplate(StrRef(name), 1, StrRef(parent), type, rows, &e);
            // One Error serves all the writes above and is looked at once, here. The assertion
            // leaves only the lambda, not the test.
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
};

TEST_F(PopulateStreamTest, StreamsFromTheirParentAndBack) {
    Submit({{"main/a.txt", "a\n"}});
    // An ordinary populate fills the mainline, so that the streams below have a parent with a file
    // to branch.
    RunResult r = c.Run("user-populate", {}, {"//depot/main/...", "//s/main/..."});
    ASSERT_TRUE(r.HasMessage("1 files branched (change 2).")) << r.AllText();
    r = c.Run("user-populate", {}, {"-o", "-S", "//s/dev"});
    EXPECT_TRUE(r.HasMessage("branch //s/dev/a.txt#1")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("1 files branched (change 3).")) << r.AllText();
    // A mainline has no parent to populate from.
    r = c.Run("user-populate", {}, {"-S", "//s/main"});
    EXPECT_TRUE(r.HasMessage("Stream '//s/main' has no parent, therefore (command not allowed).")) << r.AllText();
    // -r populates the parent from the stream: here the parent holds the
    // file already.
    r = c.Run("user-populate", {}, {"-r", "-S", "//s/dev"});
    EXPECT_TRUE(r.HasMessage("Can't populate target path when files already exist.")) << r.AllText();
    r = c.Run("user-populate", {}, {"-S", "//s/virt", "//s/virt/..."});
    EXPECT_TRUE(r.HasMessage("Target stream is virtual, cannot update.")) << r.AllText();
    // The message alone would not show that the virtual stream was left untouched.
    EXPECT_TRUE(RevsUnder("//s/virt/").empty());
    // A task stream's revisions and integrations go to its own tables.
    r = c.Run("user-populate", {}, {"-S", "//s/task"});
    // Number 4 follows the 3 of //s/dev directly: the three refusals in between took none.
    EXPECT_TRUE(r.HasMessage("1 files branched (change 4).")) << r.AllText();
    EXPECT_TRUE(RevsUnder("//s/task/").empty());
    std::vector<DmrRev> task = Rows<DmrRev>(TBL_REVTX);
    ASSERT_EQ(task.size(), 1u);
    EXPECT_EQ(S(task[0].REdfile), "//s/task/a.txt");
    // Both bits, 1 and 4, must be set. Bit 1 marks the lazy copy, as it does for a target outside
    // a task stream.
    EXPECT_EQ(task[0].REalazy & 5, 5);
    // One row for each direction, forward and reverse, as for an ordinary target.
    EXPECT_EQ(Rows<DmrInteged>(TBL_INTEGTX).size(), 2u);
    // TBL_REV holds nothing under //s/task, so the second run can find the existing file only by
    // looking in the task stream's own table.
    r = c.Run("user-populate", {}, {"-S", "//s/task"});
    EXPECT_TRUE(r.HasMessage("Can't populate target path when files already exist.")) << r.AllText();
    // A locked stream takes changes from its owner only.
    r = c.Run("user-populate", {}, {"-S", "//s/anns"});
    EXPECT_TRUE(r.HasMessage("Currently only user 'ann' can submit to stream '//s/anns'.")) << r.AllText();
    EXPECT_TRUE(RevsUnder("//s/anns/").empty());
}

}   // namespace

namespace {

TEST_F(PopulateTest, ArchivesThatCannotBeSharedAreCopied) {
    // A type that keeps a limited number of revisions stores each whole,
    // so the target gets an archive of its own.
    Submit({{"main/s.txt", "kept\n"}}, "text+S");
    RunResult r = c.Run("user-populate", {}, {"//depot/main/...", "//depot/rel/..."});
    ASSERT_TRUE(r.HasMessage("1 files branched (change 2).")) << r.AllText();
    std::vector<DmrRev> rel = RevsUnder("//depot/rel/s.txt");
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].REalazy & 1, 0);
    // The counterpart of a lazy copy: the low bit is clear and the archive is the target's own.
    // Its revision is 1.2, after change 2, which made it.
    EXPECT_EQ(S(rel[0].REafile), "//depot/rel/s.txt");
    EXPECT_EQ(S(rel[0].REarev), "1.2");
    std::string rcs = root.Path("depot/rel/s.txt,v");
    // Asks for the revision by number, so the archive must really hold what the row's REarev
    // names.
    EXPECT_EQ(ShellOutput("co -q -p1.2 " + rcs + " 2>/dev/null"), "kept\n");
    EXPECT_EQ(Print("//depot/rel/s.txt"), "kept\n");
    EXPECT_TRUE(Rows<DmrArchMap>(TBL_ARCHMAP).empty());
}

}   // namespace

namespace {

TEST_F(PopulateTest, TaggedOutputAndSourceFile) {
    Submit({{"main/a.txt", "a\n"}, {"main/b.txt", "b\n"}});
    c.QueueForm("Branch: b1\nView:\n\t//depot/main/... //depot/rel/...\n");
    ASSERT_TRUE(c.Run("user-branch", {}, {"-i"}).Released());
    // Set on the shared client, this applies to each command that follows. It is taken off again
    // before the first assertion, which could otherwise leave the test with the variable still
    // set.
    c.SetVar("tag", "");
    RunResult r = c.Run("user-populate", {},
                        {"--output", "--branch=b1", "--source-file", "//depot/main/a.txt", "//depot/rel/..."});
    c.UnsetVar("tag");
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<std::string> seen;
    for (const kit::TaggedRecord &t : r.records) {
        std::string line;
        // Fields are taken in this fixed order and absent ones are skipped, so the result does not
        // depend on the order in which the server sends them. A file's record and the closing
        // total become clearly different lines.
        for (const char *v :
             {"action", "depotFile", "rev", "fromFile", "startFromRev", "endFromRev", "fileCount", "change"})
            if (t.Get(v)) line += std::string(v) + "=" + t.Value(v) + " ";
        seen.push_back(line);
    }
    std::vector<std::string> expect = {
        "action=branch depotFile=//depot/rel/a.txt rev=1 fromFile=//depot/main/a.txt startFromRev=#none "
        "endFromRev=#1 ",
        "fileCount=1 change=2 "};
    EXPECT_EQ(seen, expect) << r.Describe();
    // The branch view maps b.txt as well, so it is the source file argument that must have kept it
    // out.
    EXPECT_TRUE(RevsUnder("//depot/rel/b.txt").empty());
}

}   // namespace
