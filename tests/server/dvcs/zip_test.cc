// zip through q9d: bundles of submitted changes checked with Info-ZIP's
// unzip and zipinfo, their journal records read back and compared with the
// server's own rows (a checkpoint by q9d -jd), archive entries compared
// byte for byte with GNU co and zcat, and the option and failure table.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "dmc/archive/dmzip.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"
#include "tests/server/zip_helper.h"

using kit::RunResult;
using zipkit::Entry;
using zipkit::EntryNames;
using zipkit::ReadEntry;
using zipkit::Record;
using zipkit::RecordLines;

namespace {

// The length is passed explicitly, so text with embedded NUL bytes is copied whole and nothing
// depends on a terminator.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// The count of 12 is needed because the first byte is NUL: built from the bare literal, the string
// would be empty. The bytes are three control bytes, a space, the six letters, 0xff and a newline.
// The space also ends the \x02 escape, which would otherwise take in the "b" as a hex digit.
const std::string BinData = std::string("\x00\x01\x02 binary\xff\n", 12);

// Fixture that gives each test its own server with three submitted changes. The tests below
// hard-code the change numbers, revision counts and file contents made here, so a change to SetUp
// shifts many expected lists.
struct ZipTest : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so it has to be
        // looked for here before the server is used.
        if (HasFatalFailure()) return;
        // Change 1 adds a.c, a "+k" file, a "+C" binary and d.txt; change
        // 2 edits a.c and deletes d.txt; change 3 branches main to rel by
        // lazy copies; a fix on change 2 and a trait on a.c#2.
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
        // The change number is asserted because later tests rely on 3 being the last submitted
        // change, as in total-changes = 3 and the @>3 case. d.txt is deleted by now, so rel
        // receives three files and not four.
        RunResult p = c.Run("user-populate", {}, {"-d", "rel", "//depot/main/...", "//depot/rel/..."});
        ASSERT_TRUE(p.HasMessage("(change 3)")) << p.AllText();
        // The form has to be queued before the command runs, since "-i" makes the command read its
        // spec from the queued input.
        c.QueueForm("Job: job000001\nStatus: open\nUser: tester\nDescription:\n\tthe job\n");
        ASSERT_TRUE(c.Run("user-job", {}, {"-i"}).HasMessage("Job job000001 saved."));
        Ok(c.Run("user-fix", {}, {"-c", "2", "job000001"}));
        // The trait is joined to its revision by lot number: 7 is set in the trait row here and in
        // a.c#2 below. Both rows are written straight to the tables, so both sides have to be kept
        // in step by hand.
        DmrTraits t;
        t.TTtraitlot = 7;
        t.TTname.Set("colour");
        t.TTvalue.Set("blue");
        PutRow(TBL_TRAITS, &t);
        DmrRev a2 = Rev("//depot/main/a.c", 2);
        a2.REtraitlot = 7;
        PutRow(TBL_REV, &a2);
    }
    // Scans the revision table for an exact path and revision and returns a copy, so a caller can
    // alter it without touching the stored row. A miss records a non-fatal failure and hands back
    // a default row, so the calling test runs on and is still marked failed.
    DmrRev Rev(const std::string &file, int rev) {
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile) == file && r.RErev == rev) return r;
        ADD_FAILURE() << "no row for " << file << "#" << rev;
        return DmrRev();
    }
    // The tests pass bare names such as b.zip to "-o", and the server places them under its root,
    // which is where this looks.
    std::string Zip(const std::string &name) { return root.Path(name); }
    RunResult RunZip(const std::vector<std::string> &args) { return Untagged("user-zip", args); }
    // A table of the server as q9d -jd writes it.
    std::string Checkpoint(const std::string &table) {
        // "-jd -" sends the checkpoint to standard output. Standard error is dropped so that no
        // progress text mixes with the records to be parsed.
        return ShellOutput(kit::DefaultServerProgram() + " -r " + root.Dir() + " -jd - " + table + " 2>/dev/null");
    }
    // Takes its argument by value, so the caller's list keeps its order. Sorting both sides lets a
    // bundle and a checkpoint be compared as sets of rows, whatever order each was written in.
    static std::vector<std::string> Sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    }
    // Drops the lines that contain the word anywhere, as a plain substring match on the raw
    // journal text.
    static std::vector<std::string> Without(const std::vector<std::string> &lines, const std::string &word) {
        std::vector<std::string> out;
        for (const std::string &l : lines)
            if (l.find(word) == std::string::npos) out.push_back(l);
        return out;
    }
};

// Fixes the entry list and its order: six metadata entries, then five archive entries. The lazy
// copies under rel add no archive entry because their content lives in main's archives, and the
// delete d.txt#2 adds none because it has no content.
TEST_F(ZipTest, BundleOfTheDepotIsAZipWithTheWritersEntriesAndManifest) {
    RunResult r = RunZip({"-o", "b.zip", "-A", "//depot/..."});
    Ok(r);
    std::string zip = Zip("b.zip");
    // unzip -t unpacks the entries in memory and checks their CRCs, so exit status 0 vouches for
    // the data as well as the directory.
    EXPECT_EQ(RunShell("unzip -tq " + zip + " >/dev/null"), 0);
    std::vector<std::string> expect = {"MANIFEST",
                                       "changedata.jnl",
                                       "fixdata.jnl",
                                       "traitdata.jnl",
                                       "contextdata.jnl",
                                       "integrationdata.jnl",
                                       "depot/main/a.c/1.1",
                                       "depot/main/a.c/1.2",
                                       "depot/main/c.bin/1.1",
                                       "depot/main/d.txt/1.1",
                                       "depot/main/k.txt/1.1"};
    EXPECT_EQ(EntryNames(zip), expect);

    // Every entry deflated; no archive or entry comment.
    std::string info = ShellOutput("zipinfo -v " + zip);
    size_t deflated = 0;
    // The step p++ moves past the start of the match just handled; without it find would return
    // the same place for ever.
    for (size_t p = 0; (p = info.find("compression method:", p)) != std::string::npos; p++) {
        size_t eol = info.find('\n', p);
        EXPECT_NE(info.substr(p, eol - p).find("deflated"), std::string::npos) << info.substr(p, eol - p);
        deflated++;
    }
    // Without this count the loop above would pass when zipinfo printed no method line at all. It
    // has to reach 11, one for each expected entry.
    EXPECT_EQ(deflated, expect.size());
    EXPECT_NE(info.find("There is no zipfile comment."), std::string::npos) << info;
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t p = 0; (p = info.find(what, p)) != std::string::npos; p++) n++;
        return n;
    };
    EXPECT_EQ(count("There is no file comment."), expect.size());
    // The run of spaces is part of zipinfo's column layout and has to match exactly, or the count
    // falls to 0.
    EXPECT_EQ(count("length of extra field:                          0 bytes"), expect.size()) << info;

    // The whole text is compared, so the order of the keys and the empty remote-map line, present
    // when no remote is named, are fixed too.
    EXPECT_EQ(Entry(zip, "MANIFEST"),
              "export-version = 0.9\nserver-version = 44\ntotal-changes = 3\nremote-map = \n"
              "unicode-handling = disabled\ncase-handling = sensitive\nschema-version = 44\n");
    struct stat sb;
    ASSERT_EQ(stat(zip.c_str(), &sb), 0);
    // The mask strips the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for group or others.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(ZipTest, RecordsEqualTheServersRowsButKeywordDigests) {
    Ok(RunZip({"-o", "b.zip", "-A", "//depot/..."}));
    std::string zip = Zip("b.zip");
    std::string changedata = Entry(zip, "changedata.jnl");
    EXPECT_EQ(changedata.find("@mx@"), std::string::npos);
    EXPECT_EQ(changedata.find("@ex@"), std::string::npos);
    // db.rev records: the checkpoint's rows, except the "+k" ones.
    std::vector<std::string> got = RecordLines(changedata, "db.rev");
    std::vector<std::string> ckp = RecordLines(Checkpoint("db.rev"), "db.rev");
    // The full counts are compared before the keyword rows are filtered out, so a missing k.txt
    // row cannot slip by. Change 1 gives four rows, change 2 two and change 3 three: nine in all,
    // of which seven are then compared as text.
    ASSERT_EQ(got.size(), ckp.size()) << changedata;
    EXPECT_EQ(Sorted(Without(got, "k.txt@")), Sorted(Without(ckp, "k.txt@")));
    EXPECT_EQ(Sorted(RecordLines(Entry(zip, "fixdata.jnl"), "db.fixrev")),
              Sorted(RecordLines(Checkpoint("db.fixrev"), "db.fixrev")));
    EXPECT_EQ(Sorted(RecordLines(Entry(zip, "traitdata.jnl"), "db.traits")),
              Sorted(RecordLines(Checkpoint("db.traits"), "db.traits")));

    std::vector<Record> recs = ReadEntry(zip, "changedata.jnl");
    std::vector<int> changeOrder;
    int keywordRows = 0;
    for (size_t i = 0; i < recs.size(); i++) {
        if (recs[i].table == "db.change") {
            const DmrChange &ch = recs[i].As<DmrChange>();
            changeOrder.push_back(ch.CHchange);
            EXPECT_EQ(ch.CHkey, ch.CHchange);
            // This must be fatal: the next lines read record i + 1, which would lie past the end
            // if a change record came last. The rule checked is that a change's description
            // follows it directly, under the same key.
            ASSERT_LT(i + 1, recs.size());
            ASSERT_EQ(recs[i + 1].table, "db.desc");
            EXPECT_EQ(recs[i + 1].As<DmrDesc>().DEkey, ch.CHchange);
        }
        if (recs[i].table != "db.rev") continue;
        const DmrRev &rv = recs[i].As<DmrRev>();
        if (S(rv.REdfile).find("k.txt") == std::string::npos) continue;
        keywordRows++;
        // A "+k" revision leaves with size -1 and sixteen zero bytes as its digest, which is why
        // those rows were kept out of the text comparison above.
        EXPECT_EQ(rv.REsize, -1);
        EXPECT_EQ(std::string((const char *)rv.REdigest, 16), std::string(16, '\0'));
        // The server's own row keeps its digest.
        EXPECT_NE(Rev(S(rv.REdfile), rv.RErev).REsize, -1);
    }
    EXPECT_EQ(changeOrder, (std::vector<int>{1, 2, 3}));
    // Proves that the checks in the loop did run: the two rows are main/k.txt#1 and its branched
    // copy rel/k.txt#1.
    EXPECT_EQ(keywordRows, 2);

    // Revision-0 contexts, one per file, in the current layout.
    std::vector<std::string> files;
    for (const Record &ctx : ReadEntry(zip, "contextdata.jnl")) {
        EXPECT_EQ(ctx.As<DmrRev>().RErev, 0);
        EXPECT_EQ(ctx.version, GetSchemas().rev->Version());
        files.push_back(S(ctx.As<DmrRev>().REdfile));
    }
    // d.txt is listed under main although its head revision is a delete, and it is absent under
    // rel because it was never branched. The list is compared unsorted, so path order is part of
    // the expectation.
    EXPECT_EQ(files, (std::vector<std::string>{"//depot/main/a.c", "//depot/main/c.bin", "//depot/main/d.txt",
                                               "//depot/main/k.txt", "//depot/rel/a.c", "//depot/rel/c.bin",
                                               "//depot/rel/k.txt"}));
}

TEST_F(ZipTest, ArchiveEntriesHoldTheStoredContent) {
    Ok(RunZip({"-o", "b.zip", "-A", "//depot/..."}));
    std::string zip = Zip("b.zip");
    std::string scratch = root.Path("cmp");
    for (std::string rev : {"1.1", "1.2"}) {
        // unzip has to succeed before co runs, and the status of the pipeline is that of cmp, so 0
        // means that the two outputs are identical. With -ko, co leaves keyword strings as they
        // are stored.
        EXPECT_EQ(RunShell("unzip -p " + zip + " depot/main/a.c/" + rev + " > " + scratch + " && co -q -ko -p -r" +
                           rev + " " + root.Path("depot/main/a.c,v") + " | cmp - " + scratch),
                  0)
            << rev;
    }
    // Keywords travel unexpanded.
    EXPECT_EQ(Entry(zip, "depot/main/k.txt/1.1"), "$Id$\nkw\n");
    // A "+C" file keeps one gzip file per revision in its ,d directory. The bundle entry holds the
    // unpacked bytes, so the stored file goes through zcat before the comparison.
    EXPECT_EQ(RunShell("unzip -p " + zip + " depot/main/c.bin/1.1 > " + scratch + " && zcat " +
                       root.Path("depot/main/c.bin,d/1.1.gz") + " | cmp - " + scratch),
              0);
    EXPECT_EQ(Entry(zip, "depot/main/c.bin/1.1"), BinData);
}

// Runs the same export at level 40 and at the current level. The older level may change the record
// layouts and drop the contexts, but the revision fields compared at the end have to survive.
TEST_F(ZipTest, PartnerLevel40LeavesOutRevisionZeroContextsAndWritesItsLayouts) {
    Ok(RunZip({"-o", "b.zip", "-V", "40", "//depot/main/..."}));
    std::string zip = Zip("b.zip");
    EXPECT_TRUE(ReadEntry(zip, "contextdata.jnl").empty());
    EXPECT_NE(Entry(zip, "MANIFEST").find("schema-version = 40\n"), std::string::npos);
    std::vector<Record> recs = ReadEntry(zip, "changedata.jnl");
    ASSERT_FALSE(recs.empty());
    for (const Record &r : recs)
        EXPECT_EQ(r.version, DbSchema::ForLevel(zipkit::Chain(r.table), 40)->Version()) << r.table;
    // The same rows as a bundle without the level, field by field.
    Ok(RunZip({"-o", "c.zip", "//depot/main/..."}));
    std::vector<Record> cur = ReadEntry(Zip("c.zip"), "changedata.jnl");
    // Records are paired by position below, so the counts have to agree first, and both bundles
    // have to write their rows in the same order.
    ASSERT_EQ(cur.size(), recs.size());
    for (size_t i = 0; i < cur.size(); i++) {
        if (cur[i].table != "db.rev") continue;
        const DmrRev &a = recs[i].As<DmrRev>(), &b = cur[i].As<DmrRev>();
        EXPECT_EQ(S(a.REdfile), S(b.REdfile));
        EXPECT_EQ(a.RErev, b.RErev);
        EXPECT_EQ(a.REchange, b.REchange);
        EXPECT_EQ(S(a.REafile), S(b.REafile));
        EXPECT_EQ(S(a.REarev), S(b.REarev));
    }
}

// A partner's level picks each table's layout by the levels its versions
// are written from: db.change's current version 4 from level 41 (3 from
// 40, 2 from 30, 1 from 25), db.rev's current version 9 from level 30 (8
// from 27).
TEST_F(ZipTest, PartnerLevelPicksTheLayoutOfThatLevel) {
    // Each row holds a level and the versions expected for the two tables. Level 31, for example,
    // is below 40 and so gets db.change version 2, yet is past 30 and so gets db.rev version 9.
    // Level 29 falls below both steps at 30 and gets 1 and 8.
    const struct {
        const char *level;
        int change, rev;
    } cases[] = {{"44", 4, 9}, {"41", 4, 9}, {"40", 3, 9}, {"31", 2, 9}, {"30", 2, 9}, {"29", 1, 8}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.level);
        // Each level writes to its own file, because zip refuses an output name that already
        // exists.
        const std::string name = std::string("v") + k.level + ".zip";
        Ok(RunZip({"-o", name, "-V", k.level, "//depot/main/..."}));
        std::set<std::string> seen;
        for (const Record &r : ReadEntry(Zip(name), "changedata.jnl")) {
            if (r.table == "db.change") { EXPECT_EQ(r.version, k.change); }
            if (r.table == "db.rev") { EXPECT_EQ(r.version, k.rev); }
            seen.insert(r.table);
        }
        // The version checks sit behind table tests, so a bundle lacking either table would pass
        // them without this line.
        EXPECT_TRUE(seen.count("db.change") && seen.count("db.rev"));
    }
}

TEST_F(ZipTest, ChangesNamedWithDashC) {
    // A change named twice is exported once.
    Ok(RunZip({"-o", "b.zip", "-c", "2", "-c", "2"}));
    std::string zip = Zip("b.zip");
    EXPECT_NE(Entry(zip, "MANIFEST").find("total-changes = 1\n"), std::string::npos);
    int changes = 0, revs = 0;
    for (const Record &r : ReadEntry(zip, "changedata.jnl")) {
        // The comparison yields 0 or 1, so the sum counts the matching records.
        changes += r.table == "db.change";
        revs += r.table == "db.rev";
    }
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(revs, 2);   // a.c#2 and d.txt#2
    // Contexts: the revisions below the change's.
    std::vector<std::string> ctx;
    for (const Record &r : ReadEntry(zip, "contextdata.jnl"))
        ctx.push_back(S(r.As<DmrRev>().REdfile) + "#" + std::to_string(r.As<DmrRev>().RErev));
    // Both files of change 2 are at revision 2, so the context for each is revision 1. This
    // differs from the revision-0 contexts of a bundle chosen by path.
    EXPECT_EQ(ctx, (std::vector<std::string>{"//depot/main/a.c#1", "//depot/main/d.txt#1"}));

    // An unknown change fails before any file is made.
    RunResult r = RunZip({"-o", "u.zip", "-c", "2", "-c", "99"});
    EXPECT_TRUE(r.HasMessage("Change 99 unknown.")) << r.AllText();
    EXPECT_FALSE(PathExists(Zip("u.zip")));
}

TEST_F(ZipTest, OptionAndFailureTable) {
    // Makes the file that the first case below runs into.
    Ok(RunZip({"-o", "exists.zip", "//depot/main/a.c"}));
    struct Case {
        std::vector<std::string> args;
        std::string message;
        // Null skips the check: exists.zip is meant to be there already, and the case without "-o"
        // has no file to look for.
        const char *file;   // must not exist after
    };
    const std::string usage = "Usage: zip [ -A -I -r remote ] -o zipfile [ files | -c change | -s shelf ]";
    // A shelf needs "-A" and cannot be joined with changes or files. Shelf 5 does not exist, yet
    // these cases expect the usage text, so the options are judged before the shelf is looked up.
    // The "@>3" case names real files but asks for changes above the last one.
    const std::vector<Case> cases = {
        {{"-o", "exists.zip", "//depot/..."}, "Output zip file exists.zip already exists.", nullptr},
        {{"-o", "s.zip", "-s", "5"}, usage, "s.zip"},
        {{"-o", "s.zip", "-A", "-s", "5", "-c", "2"}, usage, "s.zip"},
        {{"-o", "s.zip", "-A", "-s", "5", "//depot/..."}, usage, "s.zip"},
        {{"//depot/..."}, usage, nullptr},
        {{"-o", "s.zip"}, usage, "s.zip"},
        {{"-o", "n.zip", "//depot/nothing/..."}, "//depot/nothing/... - no such file(s).", "n.zip"},
        {{"-o", "n.zip", "//depot/...@>3"},
         "//depot/...@>3 - no revision(s) above those at that changelist number.",
         "n.zip"},
        {{"-o", "n.zip", "-r", "nosuch", "//depot/..."}, "Remote 'nosuch' doesn't exist.", "n.zip"},
    };
    for (const Case &k : cases) {
        RunResult r = RunZip(k.args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.message)) << k.args[0] << " " << k.args.back() << ": " << r.AllText();
        if (k.file) { EXPECT_FALSE(PathExists(Zip(k.file))) << k.file; }
    }
    // The long forms.
    Ok(RunZip({"--file", "long.zip", "--change", "1"}));
    EXPECT_TRUE(PathExists(Zip("long.zip")));
}

TEST_F(ZipTest, NonSuperUserIsRefused) {
    // The table keeps tester as super, so the rest of the fixture can still work, while bob gets
    // write access, one that is enough for ordinary submits but not for zip.
    c.QueueForm("Protections:\n\tsuper user tester * //...\n\twrite user bob * //...\n");
    ASSERT_TRUE(c.Run("user-protect", {}, {"-i"}).HasMessage("Protections saved."));
    c.SetVar("user", "bob");
    RunResult r = RunZip({"-o", "b.zip", "//depot/..."});
    // The user is put back before the assertions, so whatever runs next on this connection acts as
    // tester again.
    c.SetVar("user", "tester");
    // Severity 3 is an ordinary failed command and 4 is fatal; information and warnings rank
    // below.
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_FALSE(PathExists(Zip("b.zip")));
}

// Moves and their integration records, written as rows (no landed command
// makes them yet): change 4 moves main/a.c to main/m.c.
struct ZipMoveTest : ZipTest {
    void SetUp() override {
        ZipTest::SetUp();
        if (HasFatalFailure()) return;
        Change(4, 4, 1, "tester", "move\n");
        // Rows written directly do not advance the counters, so both are moved to 4 to match the
        // new change.
        Ok(c.Run("user-counter", {}, {"-f", "change", "4"}));
        Ok(c.Run("user-counter", {}, {"-f", "maxCommitChange", "4"}));
        // The delete half starts as a copy of a.c#2 and becomes a.c#3. Its trait lot is cleared,
        // since the copied lot 7 would otherwise attach the "colour" trait to this revision as
        // well.
        DmrRev from = Rev("//depot/main/a.c", 2);
        from.RErev = 3;
        from.REchange = 4;
        from.REaction = ActMoveDelete;   // move/delete
        from.REtraitlot = 0;
        // The add half also starts from a.c#2 and so keeps that revision's archive file and
        // archive revision. The lazy flag set below marks m.c#1 as content held in another file's
        // archive.
        DmrRev to = Rev("//depot/main/a.c", 2);
        to.REdfile.Set("//depot/main/m.c");
        to.RErev = 1;
        to.REchange = 4;
        to.REaction = ActMoveAdd;   // move/add
        to.REalazy = 1;
        to.REtraitlot = 0;
        DmrInteged in;
        in.INtfile.Set("//depot/main/m.c");
        in.INffile.Set("//depot/main/a.c");
        in.INsfrev = 0;
        in.INefrev = 2;
        in.INstrev = 0;
        in.INetrev = 1;
        in.INhow = HowMovedFrom;   // moved from
        in.INchange = 4;
        // Reverse derives the mirror row from the first, with the two files changing places, and
        // the how value is then set to the matching opposite. The tests see the pair as 14 and 15.
        DmrInteged back;
        DmrInteged::Reverse(back, in);
        back.INhow = HowMovedInto;   // moved into
        // The rows a submit of the move leaves: revisions, their head and
        // change indexes, the integration pair.
        DmrRev oldHead = Rev("//depot/main/a.c", 2);
        WithDm([&](Dm &dm) {
            Error e;
            DbLockSet ls(dm.Env());
            // The five tables are named to the lock set before Lock is called, so they are taken
            // together for writing.
            DbTable *rev = ls.GetDb(TBL_REV, DbLockSet::WRITE), *hx = ls.GetDb(TBL_REVHX, DbLockSet::WRITE),
                    *dx = ls.GetDb(TBL_REVDX, DbLockSet::WRITE), *cx = ls.GetDb(TBL_REVCX, DbLockSet::WRITE),
                    *ig = ls.GetDb(TBL_INTEGED, DbLockSet::WRITE);
            // A fatal assertion here leaves the lambda and not SetUp itself.
            ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
            for (const DmrRev *r : {&from, &to}) {
                rev->Put(r, &e);
                DmrRevCx x;
                DmrRevCx::SetFromRev(x, *r);
                cx->Put(&x, &e);
            }
            // a.c leaves the index of live heads and its delete a.c#3 goes into the index of
            // deleted heads, while m.c#1 becomes a live head. Without the delete, a.c would still
            // be listed at revision 2.
            hx->Delete(&oldHead, &e);
            dx->Put(&from, &e);
            hx->Put(&to, &e);
            ig->Put(&in, &e);
            ig->Put(&back, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
};

TEST_F(ZipMoveTest, WholeMoveCarriesBothIntegrationGroups) {
    Ok(RunZip({"-o", "b.zip", "//depot/main/..."}));
    std::vector<Record> integ = ReadEntry(Zip("b.zip"), "integrationdata.jnl");
    std::vector<std::string> seen;
    for (const Record &r : integ) {
        const DmrInteged &i = r.As<DmrInteged>();
        // Each record becomes "target how source", so the comparison covers direction, kind and
        // order at once.
        seen.push_back(S(i.INtfile) + " " + std::to_string(i.INhow) + " " + S(i.INffile));
    }
    // "from" group first, then "into", each without duplicates.
    EXPECT_EQ(seen, (std::vector<std::string>{"//depot/main/m.c 14 //depot/main/a.c",
                                              "//depot/main/a.c 15 //depot/main/m.c"}));
    // By change number too.
    Ok(RunZip({"-o", "c.zip", "-c", "4"}));
    EXPECT_EQ(ReadEntry(Zip("c.zip"), "integrationdata.jnl").size(), 2u);
}

// With "-I" the integration entry is gone and the two halves no longer refer to each other, so the
// actions are rewritten to a plain delete (2) and add (0).
TEST_F(ZipMoveTest, WithoutIntegrationsMovesBecomeDeleteAndAdd) {
    Ok(RunZip({"-o", "b.zip", "-I", "//depot/main/..."}));
    std::string zip = Zip("b.zip");
    std::vector<std::string> names = EntryNames(zip);
    EXPECT_EQ(std::find(names.begin(), names.end(), "integrationdata.jnl"), names.end());
    std::vector<int> actions;
    for (const Record &r : ReadEntry(zip, "changedata.jnl"))
        if (r.table == "db.rev" && r.As<DmrRev>().REchange == 4) actions.push_back(r.As<DmrRev>().REaction);
    EXPECT_EQ(actions, (std::vector<int>{2, 0}));   // a.c#3 delete, m.c#1 add
}

// The path takes in m.c#1 but not a.c#3, its other half in change 4. Unlike the argument failures,
// this one is met after the output file has been created, so the file is still there afterwards
// and has to be private.
TEST_F(ZipMoveTest, HalfAMoveFailsAndTheZipStays) {
    RunResult r = RunZip({"-o", "b.zip", "//depot/main/m.c"});
    EXPECT_TRUE(
        r.HasMessage("Change 4 performs a move/add on //depot/main/m.c#1, but the parameters of this fetch, "
                     "push, or zip command include only part of the full action."))
        << r.AllText();
    std::string zip = Zip("b.zip");
    ASSERT_TRUE(PathExists(zip));
    struct stat sb;
    ASSERT_EQ(stat(zip.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// A remote spec's DepotMap renames what the bundle names.
TEST_F(ZipTest, RemoteDepotMapRenamesRecordsAndArchives) {
    c.QueueForm(
        "RemoteID:\tpartner\n\nAddress:\tpartner:1666\n\nOwner:\ttester\n\nDepotMap:\n\t//depot/rel/... "
        "//other/rel/...\n");
    Ok(c.Run("user-remote", {}, {"-i"}));
    Ok(RunZip({"-o", "b.zip", "-A", "-r", "partner", "//depot/rel/..."}));
    std::string zip = Zip("b.zip");
    EXPECT_NE(Entry(zip, "MANIFEST").find("remote-map = partner\n"), std::string::npos);
    std::vector<std::string> revs;
    for (const Record &r : ReadEntry(zip, "changedata.jnl")) {
        if (r.table != "db.rev") continue;
        const DmrRev &rv = r.As<DmrRev>();
        // The quotes make an empty archive revision visible in the expected strings.
        revs.push_back(S(rv.REdfile) + " " + S(rv.REafile) + " '" + S(rv.REarev) + "'");
    }
    // The lazy copies' sources do not map: each names its own file, with
    // an empty archive revision, and gets an entry of its own.
    EXPECT_EQ(revs,
              (std::vector<std::string>{"//other/rel/a.c //other/rel/a.c ''", "//other/rel/c.bin //other/rel/c.bin ''",
                                        "//other/rel/k.txt //other/rel/k.txt ''"}));
    std::vector<std::string> names = EntryNames(zip);
    // The entry is numbered 1.3 after change 3, which branched the file, and not 1.2 after the
    // source revision. Its content is still that of main/a.c#2, both lines.
    EXPECT_NE(std::find(names.begin(), names.end(), "other/rel/a.c/1.3"), names.end());
    EXPECT_EQ(Entry(zip, "other/rel/a.c/1.3"), "one\ntwo\n");
}

}   // namespace

namespace {

// A shelved change as its rows: the shelved opened file, its revision with
// a compressed full copy, and a pending resolve.
TEST_F(ZipTest, ShelfBundle) {
    Change(6, 6, 0x02, "tester", "shelved work\n", "");
    DmrWorking w = kit::WorkingRow("//6/depot/main/s.c", "//depot/main/s.c", "t-ws", "tester", 0, ActAdd, 6);
    PutRow(TBL_WORKINGX, &w);
    DmrRev r;
    DmrRev::SetFromWorking(r, w);
    // Eight bytes: the seven letters of "shelved" and the newline.
    r.REsize = 8;
    r.REafile.Set("//depot/main/s.c");
    r.REarev.Set("1.6");
    r.REatype = 3;
    PutRow(TBL_REVSH, &r);
    DmrResolve res;
    // The resolve names the same client path as the opened file, which is what ties the two rows
    // together.
    res.RStfile.Set(w.WOcfile);
    res.RSffile.Set("//depot/main/a.c");
    res.RSbfile.Set("//depot/main/a.c");
    res.RSsfrev = 1;
    res.RSefrev = 2;
    res.RSstate = 2;
    PutRow(TBL_RESOLVEX, &res);
    std::string dir = root.Path("depot/main/s.c,d");
    // The file name 1.6.gz follows from the archive revision 1.6 set above. The doubled backslash
    // leaves the newline escape for the shell's printf to expand.
    ASSERT_EQ(RunShell("mkdir -p " + dir + " && printf 'shelved\\n' | gzip -n > " + dir + "/1.6.gz"), 0);

    Ok(RunZip({"-o", "s.zip", "-A", "-s", "6"}));
    std::string zip = Zip("s.zip");
    EXPECT_EQ(EntryNames(zip),
              (std::vector<std::string>{"MANIFEST", "shelfdata.jnl", "integrationdata.jnl", "depot/main/s.c/1.6"}));
    std::string manifest = Entry(zip, "MANIFEST");
    // The shelf is named on a line of its own and does not count as a submitted change, hence the
    // total of 0.
    EXPECT_NE(manifest.find("total-changes = 0\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("\nshelf = 6\n"), std::string::npos) << manifest;
    std::vector<std::string> tables;
    for (const Record &rec : ReadEntry(zip, "shelfdata.jnl")) tables.push_back(rec.table);
    EXPECT_EQ(tables, (std::vector<std::string>{"db.change", "db.desc", "db.revsh", "db.workingx", "db.resolvex"}));
    // The entry is in the zip, as the name list above shows, but holds no records.
    EXPECT_TRUE(ReadEntry(zip, "integrationdata.jnl").empty());
    EXPECT_EQ(Entry(zip, "depot/main/s.c/1.6"), "shelved\n");

    // A submitted change is no shelf.
    RunResult bad = RunZip({"-o", "t.zip", "-A", "-s", "2"});
    EXPECT_TRUE(bad.HasMessage("Change 2 unknown.")) << bad.AllText();
    EXPECT_FALSE(PathExists(Zip("t.zip")));
}

// An archive that cannot be read ends the export; what was written stays,
// readable by the owner only.
TEST_F(ZipTest, FailureInTheArchiveWalkLeavesAPrivateZip) {
    // c.bin is removed because it comes after a.c in the walk: both a.c entries are already
    // written when the export reaches the missing archive.
    ASSERT_EQ(RunShell("rm " + root.Path("depot/main/c.bin,d/1.1.gz")), 0);
    RunResult r = RunZip({"-o", "b.zip", "-A", "//depot/main/..."});
    EXPECT_GE(r.WorstSeverity(), 3) << r.AllText();
    std::string zip = Zip("b.zip");
    struct stat sb;
    ASSERT_EQ(stat(zip.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // The entries before the failure are whole.
    EXPECT_EQ(Entry(zip, "depot/main/a.c/1.2"), "one\ntwo\n");
}

}   // namespace
