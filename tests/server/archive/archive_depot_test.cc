// Archive depots through q9d: archive copies revisions' content into the
// archive depot (checked with GNU co, cmp and zcat on the real root), restore
// brings it back, archive -p purges it; the revisions that are never moved,
// each with its reason; commits in batches of dm.flushtry rows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

// Takes the length from the StrPtr, so the copy does not depend on a closing NUL.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// Counts overlapping matches too, because the search resumes one character after the last hit:
// "aa" occurs twice in "aaa".
size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

struct ArchiveDepotTest : ReportServer {
    // "arch" is the depot the tests pass to "-D". "other" has the same type as "depot" and serves
    // as the depot that "-D" must refuse.
    void Configure() override {
        Depot("depot", 0);
        Depot("arch", 4);
        Depot("other", 0);
        Depot("spec", 2);
        Depot("tang", 6);
    }

    // Opens the files and submits them in one change. A null type leaves the choice to the server,
    // otherwise "-t" and the type go ahead of the files. A failed ASSERT ends this helper but not
    // the test that called it.
    void Submit(const std::vector<std::string> &files, const char *type, bool edit) {
        std::vector<std::string> args;
        if (type) args = {"-t", type};
        for (const std::string &f : files) args.push_back(f);
        RunResult a = c.Run(edit ? "user-edit" : "user-add", {}, args);
        ASSERT_TRUE(a.Released()) << a.Describe();
        RunResult s = c.Run("user-submit", {}, {"-d", "files"});
        ASSERT_TRUE(s.HasMessage("submitted.")) << s.Describe();
    }
    // Removes the old file first, so that the mode it was left with cannot stop the write. The
    // name goes to the shell unquoted and must hold no blanks or shell characters.
    void Write(const std::string &name, const std::string &text) {
        RunShell("mkdir -p $(dirname " + ws.Path(name) + ") && rm -f " + ws.Path(name));
        ws.Write(name, text);
    }
    // Scans the whole table for the row. When none matches it returns a default DmrRev, so a test
    // that asks whether a row exists should use HasRow.
    DmrRev Rev(int table, const std::string &file, int rev) {
        for (const DmrRev &r : Rows<DmrRev>(table))
            if (S(r.REdfile) == file && r.RErev == rev) return r;
        return DmrRev();
    }
    bool HasRow(int table, const std::string &file, int rev) {
        for (const DmrRev &r : Rows<DmrRev>(table))
            if (S(r.REdfile) == file && r.RErev == rev) return true;
        return false;
    }
    // Joins the text of four revision tables, so that one comparison before and after a command
    // shows whether any of their rows changed. Other tables, such as the resolves, are not
    // covered.
    std::string Dump() {
        std::string out;
        for (int t : {TBL_REV, TBL_REVBX, TBL_REVHX, TBL_REVDX}) WithDm([&](Dm &dm) { out += kit::TableText(dm, t); });
        return out;
    }
};

// a.txt: three RCS revisions; b.bin: two compressed binary revisions.
TEST_F(ArchiveDepotTest, ArchiveRestoreAndPurgeMoveTheContent) {
    Write("d/a.txt", "one\n");
    Write("d/b.bin", std::string(500, 'b'));
    Submit({"d/a.txt"}, nullptr, false);
    Submit({"d/b.bin"}, "binary+C", false);
    // Both files go into each change, so revision i of either file comes from pass i. The binary's
    // length tells its revisions apart: 500, 502 and 503 bytes.
    for (int i = 2; i <= 3; i++) {
        ASSERT_TRUE(c.Run("user-edit", {}, {"d/a.txt", "d/b.bin"}).Released());
        Write("d/a.txt", "one\n" + std::to_string(i) + "\n");
        Write("d/b.bin", std::string(500 + i, 'b'));
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "more"}).HasMessage("submitted."));
    }
    // The archive depot keeps the full depot path below its own name, so depot/d/a.txt,v becomes
    // arch/depot/d/a.txt,v.
    const std::string liveRcs = root.Path("depot/d/a.txt,v"), archRcs = root.Path("arch/depot/d/a.txt,v");
    std::vector<std::string> text;
    std::vector<std::string> lbrRev;   // the RCS revisions are named by change
    for (int i = 1; i <= 3; i++) {
        lbrRev.push_back(S(Rev(TBL_REV, "//depot/d/a.txt", i).REarev));
        // The expected contents are read from the live file now, since the archive command will
        // take two of these revisions out of it.
        text.push_back(ShellOutput("co -q -p -r" + lbrRev.back() + " " + liveRcs));
    }
    // Makes sure that co really read a revision; otherwise empty strings could be compared with
    // empty strings further down.
    ASSERT_EQ(text[1], "one\n2\n");
    const DmrRev b1 = Rev(TBL_REV, "//depot/d/b.bin", 1);
    ASSERT_EQ(b1.REatype & 0xf, 3) << "a compressed binary";
    const std::string liveGz = root.Path("depot/d/b.bin,d/" + S(b1.REarev) + ".gz");
    const std::string savedGz = ws.Path("b1.gz");
    // The live gzip file is gone after the archive, so a copy is kept in the workspace for the
    // byte comparisons after both the archive and the restore.
    RunShell("cp " + liveGz + " " + savedGz);

    // -h keeps each head; -t lets the RCS revisions go.
    RunResult r = Untagged("user-archive", {"-D", "arch", "-h", "-t", "//depot/d/..."});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("Archiving //depot/d/a.txt#1 to //arch/depot/d/a.txt.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Not archiving //depot/d/a.txt#3: head revision.")) << r.AllText();
    // Revisions 1 and 2 move; revision 3 is the head and stays because of "-h".
    for (int i = 1; i <= 2; i++) {
        DmrRev live = Rev(TBL_REV, "//depot/d/a.txt", i);
        EXPECT_EQ(live.REaction, 9);
        DmrRev bucket = Rev(TBL_REVBX, "//arch/depot/d/a.txt", i);
        EXPECT_EQ(S(bucket.REafile), "//arch/depot/d/a.txt");
        EXPECT_EQ(S(bucket.REarev), S(live.REarev));
        // The live row now has action 9, so the bucket row is where the earlier one survives: 0
        // for the added revision 1, 1 for the edited revision 2. The restore below brings these
        // same values back.
        EXPECT_EQ(bucket.REaction, i == 1 ? 0 : 1) << "the bucket keeps the earlier action";
        const std::string &rv = lbrRev[(size_t)i - 1];
        EXPECT_EQ(ShellOutput("co -q -p -r" + rv + " " + archRcs), text[(size_t)i - 1]);
        // Gone from the live file (a revision the deltas still pass through
        // stays as "deleted").
        EXPECT_EQ(ShellOutput("rlog -sExp " + liveRcs + " | grep -c '^revision " + rv + "$'"), "0\n")
            << rv << ShellOutput("rlog " + liveRcs);
    }
    // Taking revisions 1 and 2 out of the RCS file must not damage the one that stays.
    EXPECT_EQ(ShellOutput("co -q -p -r" + lbrRev[2] + " " + liveRcs), text[2]);
    const std::string archGz = root.Path("arch/depot/d/b.bin,d/" + S(b1.REarev) + ".gz");
    // Compares the compressed files themselves, so content that was unpacked and compressed anew
    // with other header bytes would fail.
    EXPECT_EQ(RunShell("cmp " + savedGz + " " + archGz), 0) << "the gzip file moves byte for byte";
    EXPECT_EQ(ShellOutput("zcat " + archGz), std::string(500, 'b'));
    EXPECT_FALSE(PathExists(liveGz));
    std::string journal = ReadFileBytes(root.Path("journal"));
    // The journal notes the removal of the live content with file, stored revision, type and the
    // command's name. The type is read from the row, so the test does not fix its number.
    EXPECT_EQ(Count(journal, "@dl@ @//depot/d/a.txt@ @" + lbrRev[0] + "@ " +
                                 std::to_string(Rev(TBL_REV, "//depot/d/a.txt", 1).REatype) + " @archive@ @@"),
              1u)
        << journal;

    // A second archive finds nothing left to move.
    RunResult again = Untagged("user-archive", {"-D", "arch", "-h", "-t", "//depot/d/..."});
    EXPECT_TRUE(again.HasMessage("//depot/d/... - no revisions can be archived.")) << again.AllText();

    // Names a.txt without a revision, which brings back both archived ones, but only the first of
    // b.bin. Its revision 2 stays archived for the purge below.
    RunResult back = Untagged("user-restore", {"-D", "arch", "//depot/d/a.txt", "//depot/d/b.bin#1"});
    Ok(back);
    EXPECT_TRUE(back.HasMessage("Restoring //depot/d/a.txt#2 from //arch/depot/d/a.txt.")) << back.AllText();
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(Rev(TBL_REV, "//depot/d/a.txt", i).REaction, i == 1 ? 0 : 1);
        EXPECT_EQ(ShellOutput("co -q -p -r" + lbrRev[(size_t)i - 1] + " " + liveRcs), text[(size_t)i - 1]);
    }
    // With its last revision restored, the archive's RCS file is removed as well.
    EXPECT_FALSE(PathExists(archRcs));
    EXPECT_EQ(RunShell("cmp " + savedGz + " " + liveGz), 0);
    EXPECT_FALSE(PathExists(archGz));
    EXPECT_FALSE(HasRow(TBL_REVBX, "//arch/depot/d/a.txt", 1));
    EXPECT_TRUE(HasRow(TBL_REVBX, "//arch/depot/d/b.bin", 2)) << "not named by the restore";
    journal = ReadFileBytes(root.Path("journal"));
    EXPECT_EQ(Count(journal, "@dl@ @//arch/depot/d/a.txt@ @" + lbrRev[1] + "@"), 1u) << journal;
    // Three removals from the archive depot: a.txt revisions 1 and 2, and b.bin revision 1.
    EXPECT_EQ(Count(journal, " @restore@ @@"), 3u) << journal;

    // Purged: the action says so, the bucket row and the copy are gone.
    RunResult p = Untagged("user-archive", {"-D", "arch", "-p", "//depot/d/b.bin"});
    Ok(p);
    // Revision 2 is the one left to purge: revision 1 was restored and revision 3 was never
    // archived.
    EXPECT_TRUE(p.HasMessage("Purged //arch/depot/d/b.bin#2.")) << p.AllText();
    // The live row outlasts the purge, with action 6 in place of 9, and still has the stored
    // revision from which the path of the deleted copy is built below.
    EXPECT_EQ(Rev(TBL_REV, "//depot/d/b.bin", 2).REaction, 6);
    EXPECT_FALSE(HasRow(TBL_REVBX, "//arch/depot/d/b.bin", 2));
    EXPECT_FALSE(PathExists(root.Path("arch/depot/d/b.bin,d/" + S(Rev(TBL_REV, "//depot/d/b.bin", 2).REarev) + ".gz")));
    // A purge is noted under a name of its own, "archive -p", apart from the "archive" records
    // counted earlier.
    EXPECT_EQ(Count(ReadFileBytes(root.Path("journal")), " @archive -p@ @@"), 1u);
    RunResult none = Untagged("user-restore", {"-D", "arch", "//depot/d/b.bin"});
    EXPECT_TRUE(none.HasMessage("//depot/d/b.bin - no revisions can be restored.")) << none.AllText();
}

// print -A reads archived revisions from the archive depot: each equals
// the content of the original revision taken before the archive (GNU co for
// the RCS file, zcat for the compressed binary); after -p nothing is left.
TEST_F(ArchiveDepotTest, PrintReadsArchivedRevisionsFromTheArchiveDepot) {
    Write("p/a.txt", "alpha\n");
    // The NUL bytes show that content is carried by length: a path that stopped at the first NUL
    // would lose everything.
    Write("p/b.bin", std::string(300, '\0') + "x");
    Submit({"p/a.txt"}, nullptr, false);
    Submit({"p/b.bin"}, "binary+C", false);
    for (int i = 2; i <= 4; i++) {
        ASSERT_TRUE(c.Run("user-edit", {}, {"p/a.txt", "p/b.bin"}).Released());
        Write("p/a.txt", "alpha\n" + std::to_string(i) + "\nomega\n");
        // Length and last character both follow the revision: revision 4 is 304 NUL bytes and a
        // "4", which the end of this test expects from the head.
        Write("p/b.bin", std::string(300 + (size_t)i, '\0') + std::to_string(i));
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "more"}).HasMessage("submitted."));
    }
    struct Case {
        const char *file;
        bool binary;
    };
    const Case cases[] = {{"p/a.txt", false}, {"p/b.bin", true}};
    // The original content of revisions 1-3, read before the archive.
    std::map<std::string, std::vector<std::string>> before;
    for (const Case &k : cases) {
        for (int i = 1; i <= 3; i++) {
            DmrRev r = Rev(TBL_REV, std::string("//depot/") + k.file, i);
            before[k.file].push_back(k.binary ? ShellOutput("zcat " + root.Path("depot/" + std::string(k.file) + ",d/" +
                                                                                S(r.REarev) + ".gz"))
                                              : ShellOutput("co -q -p -r" + S(r.REarev) + " " +
                                                            root.Path("depot/" + std::string(k.file) + ",v")));
            // An empty reference would match a print that returned nothing, so each one must have
            // content before it is used.
            ASSERT_FALSE(before[k.file].back().empty()) << k.file << "#" << i;
        }
    }
    Ok(Untagged("user-archive", {"-D", "arch", "-h", "-t", "//depot/p/..."}));
    // Gathers the content of one print. For a binary file it starts with the binary part, and text
    // parts are added in both cases. An empty result means that the command was released but sent
    // no content.
    auto printed = [&](const std::vector<std::string> &args, bool binary) {
        RunResult p = c.Run("user-print", {}, args);
        EXPECT_TRUE(p.Released()) << p.Describe();
        std::string all = binary ? p.binary : std::string();
        for (const std::string &t : p.texts) all += t;
        return all;
    };
    for (const Case &k : cases) {
        const std::string live = std::string("//depot/") + k.file, arch = std::string("//arch/depot/") + k.file;
        for (int i = 1; i <= 3; i++) {
            const std::string rev = "#" + std::to_string(i);
            // The same revision is asked for twice: through its archive path with "-A" it gives
            // the original content, through its live path it gives nothing.
            EXPECT_EQ(printed({"-q", "-A", arch + rev}, k.binary), before[k.file][(size_t)i - 1]) << arch << rev;
            EXPECT_EQ(printed({"-q", live + rev}, k.binary), "") << "the live row is archived: " << live << rev;
        }
        // Heads only without -a: the newest archived revision.
        c.SetVar("tag", "");
        // Three revisions are archived, but print without "-a" returns one record, revision 3,
        // while files with "-a" returns all three.
        RunResult heads = c.Run("user-print", {}, {"-A", arch});
        ASSERT_EQ(heads.records.size(), 1u) << heads.Describe();
        EXPECT_EQ(heads.records[0].Value("rev"), "3");
        RunResult all = c.Run("user-files", {}, {"-a", "-A", arch});
        ASSERT_EQ(all.records.size(), 3u) << all.Describe();
        // Has to go before the next pass, because printed() runs through this same client and
        // expects untagged output.
        c.UnsetVar("tag");
    }
    // Without -A the archive depot's paths hold no revisions.
    RunResult plain = Untagged("user-print", {"//arch/depot/p/a.txt#1"});
    EXPECT_TRUE(plain.texts.empty()) << plain.Describe();

    // Purges revisions 1 to 3. Revision 4 was kept by "-h", so it has no copy in the archive depot
    // and must still print from the live one.
    Ok(Untagged("user-archive", {"-D", "arch", "-p", "//depot/p/..."}));
    for (const Case &k : cases) {
        const std::string arch = std::string("//arch/depot/") + k.file;
        RunResult p = Untagged("user-print", {"-A", "-a", arch});
        EXPECT_TRUE(p.texts.empty() && p.binary.empty()) << p.Describe();
        // Once purged, the archive path is reported as if the file had never been there, even with
        // "-a".
        EXPECT_TRUE(p.HasMessage(arch + " - no such file(s).")) << p.AllText();
        EXPECT_EQ(printed({"-q", std::string("//depot/") + k.file + "#2"}, k.binary), "");
        // The head's content is the proof that the purge did not reach into the live depot.
        EXPECT_EQ(printed({"-q", std::string("//depot/") + k.file + "#4"}, k.binary),
                  k.binary ? std::string(304, '\0') + "4" : "alpha\n4\nomega\n");
    }
}

// Without "-h" the head itself is archived, so its row has to change index: out of TBL_REVHX and
// into TBL_REVDX with action 9, and back again on restore.
TEST_F(ArchiveDepotTest, HeadRowMovesToTheDeletedIndexAndBack) {
    Write("h.txt", "head\n");
    Submit({"h.txt"}, "text+F", false);
    // Type text+F needs no "-t", unlike the RCS revisions of the earlier tests.
    Ok(Untagged("user-archive", {"-D", "arch", "//depot/h.txt"}));
    EXPECT_FALSE(HasRow(TBL_REVHX, "//depot/h.txt", 1));
    EXPECT_EQ(Rev(TBL_REVDX, "//depot/h.txt", 1).REaction, 9);
    Ok(Untagged("user-restore", {"-D", "arch", "//depot/h.txt"}));
    EXPECT_EQ(Rev(TBL_REVHX, "//depot/h.txt", 1).REaction, 0);
    EXPECT_FALSE(HasRow(TBL_REVDX, "//depot/h.txt", 1));
    RunResult p = c.Run("user-print", {}, {"-q", "//depot/h.txt"});
    std::string all;
    for (const std::string &t : p.texts) all += t;
    EXPECT_EQ(all, "head\n");

    // Tagged, the type is in the form the command's level reads, the
    // modifiers by name above 78: archive's by the api level ("api", else
    // "client"), restore's by the protocol level ("client").
    const struct {
        int level;
        const char *api;   // null: none sent
        const char *archived, *restored;
    } levels[] = {{83, "78", "ltext", "text+F"},
                  {78, "79", "text+F", "ltext"},
                  {79, nullptr, "text+F", "text+F"},
                  {78, nullptr, "ltext", "ltext"}};
    // Take level 83 with api "78": archive goes by 78, which is not above 78, and says "ltext";
    // restore goes by 83 and says "text+F". With 78 and "79" the two answers swap.
    for (const auto &k : levels) {
        SCOPED_TRACE(std::to_string(k.level) + " api " + (k.api ? k.api : "-"));
        kit::TestClient tc;
        ASSERT_TRUE(SpawnAt(tc, k.level, k.api, ws.Dir(), "t-ws"));
        // The order matters: the restore undoes the archive, so each pass of the outer loop starts
        // with the file live again.
        for (const char *func : {"user-archive", "user-restore"}) {
            RunResult t = tc.Run(func, {{"tag", ""}}, {"-D", "arch", "//depot/h.txt"});
            ASSERT_EQ(t.records.size(), 1u) << t.Describe();
            // strcmp gives nonzero for "user-restore", which selects the restored form.
            EXPECT_EQ(t.records[0].Value("lbrType"), strcmp(func, "user-archive") ? k.restored : k.archived) << func;
        }
    }

    // Purged, tagged: the archive depot's row; print has no content left.
    Ok(Untagged("user-archive", {"-D", "arch", "//depot/h.txt"}));
    c.SetVar("tag", "");
    RunResult t = c.Run("user-archive", {}, {"-D", "arch", "-p", "//depot/h.txt"});
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("status"), "purged");
    // The command named the live path, but a purge reports the row in the archive depot.
    EXPECT_EQ(t.records[0].Value("depotFile"), "//arch/depot/h.txt");
    EXPECT_EQ(t.records[0].Value("rev"), "1");
    EXPECT_EQ(t.records[0].Value("lbrFile"), "//arch/depot/h.txt");
    EXPECT_EQ(t.records[0].Value("lbrType"), "text+F");
    EXPECT_EQ(Rev(TBL_REVDX, "//depot/h.txt", 1).REaction, 6);
    p = c.Run("user-print", {}, {"-q", "//depot/h.txt"});
    EXPECT_TRUE(p.texts.empty()) << p.Describe();
}

TEST_F(ArchiveDepotTest, RevisionsThatStayEachWithItsReason) {
    Write("k/h.txt", "h1\n");
    Write("k/d.txt", "delta\n");
    Write("k/t.txt", "trait\n");
    Write("k/c.txt", "client resolve\n");
    Write("k/s.txt", "shelf resolve\n");
    Write("src/l.txt", "lazy\n");
    // These files are text+F so that storage in delta format is not what stops them, and each can
    // show its own reason. Only d.txt, below, takes the default type.
    Submit({"k/h.txt", "k/t.txt", "k/c.txt", "k/s.txt", "src/l.txt"}, "text+F", false);
    Submit({"k/d.txt"}, nullptr, false);
    ASSERT_TRUE(c.Run("user-edit", {}, {"k/h.txt"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "h2"}).HasMessage("submitted."));
    ASSERT_TRUE(c.Run("user-delete", {}, {"k/d.txt"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "gone"}).HasMessage("submitted."));
    // The copy shares its content with the source, which blocks both sides: dst/l.txt as a lazy
    // copy, and src/l.txt because its content is used elsewhere.
    ASSERT_TRUE(c.Run("user-populate", {}, {"-d", "copy", "//depot/src/...", "//depot/dst/..."}).Released());
    Ok(c.Run("user-attribute", {}, {"-f", "-n", "archiveBucket", "-v", "1", "//depot/k/t.txt"}));
    // Pending resolves that read c.txt#1 and s.txt#1.
    DmrResolve cr;
    cr.RStfile.Set("//depot/elsewhere/c.txt");
    cr.RSffile.Set("//depot/k/c.txt");
    cr.RSsfrev = 1;
    cr.RSefrev = 1;
    PutRow(TBL_RESOLVE, &cr);
    // Copies the first row, so the revision range 1 to 1 carries over and only the file names
    // change. The other table makes it a shelf's resolve.
    DmrResolve sr = cr;
    sr.RStfile.Set("//depot/shelved/s.txt");
    sr.RSffile.Set("//depot/k/s.txt");
    PutRow(TBL_RESOLVEX, &sr);
    // Taken after the setup is complete, so any difference found later comes from the archive
    // command.
    const std::string before = Dump();
    const std::string saved = ws.Path("saved");
    // Dump covers just the revision tables; the copied files let the preview be checked against
    // all the db.* files and the journal.
    RunShell("mkdir -p " + saved + " && cp " + root.Path("db.*") + " " + root.Path("journal") + " " + saved);

    // The preview has to come first, since the real run changes the rows. Both passes expect the
    // same messages, so a preview must foretell exactly what the command will do.
    for (bool preview : {true, false}) {
        std::vector<std::string> args = {"-D", "arch", "//depot/k/...", "//depot/src/...", "//depot/dst/..."};
        if (preview) args.insert(args.begin(), "-n");
        RunResult r = Untagged("user-archive", args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.WorstSeverity(), 2) << "the warnings of the empty arguments";
        const char *want[] = {
            "Archiving //depot/k/h.txt#2 to //arch/depot/k/h.txt.",
            "Archiving //depot/k/h.txt#1 to //arch/depot/k/h.txt.",
            "Not archiving //depot/k/d.txt#1: stored in delta format (+D).",
            "Not archiving //depot/k/d.txt#2: stored in delta format (+D).",
            "Not archiving //depot/dst/l.txt#1: lazy copy.",
            "Not archiving //depot/src/l.txt#1: content used elsewhere.",
            "Not archiving //depot/k/t.txt#1: trait 'archiveBucket' has been set.",
            "Not archiving //depot/k/c.txt#1: content needed by a client with a pending resolve to "
            "//depot/elsewhere/c.txt.",
            "Not archiving //depot/k/s.txt#1: content needed by a shelf with a pending resolve to "
            "//depot/shelved/s.txt.",
            "//depot/src/... - no revisions can be archived.",
            "//depot/dst/... - no revisions can be archived.",
        };
        for (const char *w : want) EXPECT_TRUE(r.HasMessage(w)) << w << "\n" << r.AllText();
        // HasMessage ignores order and would not notice extra lines. The count closes that gap:
        // all eleven expected messages and no others.
        EXPECT_EQ(r.messages.size(), std::size(want)) << r.AllText();
        if (preview) {
            EXPECT_EQ(Dump(), before) << "a preview changes nothing";
            // The loop runs over the names in the saved copy and exits with 1 at the first file
            // that differs from the one in the root.
            EXPECT_EQ(RunShell("cd " + saved + " && for f in *; do cmp -s $f " + root.Dir() + "/$f || exit 1; done"), 0)
                << "every table and the journal byte for byte";
        }
    }
    // Shows that the second pass really archived, and was not another preview.
    EXPECT_EQ(Rev(TBL_REV, "//depot/k/h.txt", 1).REaction, 9);

    // Archived revisions are passed over silently; -q drops the skipped.
    RunResult q = Untagged("user-archive", {"-D", "arch", "-q", "//depot/k/..."});
    // The delta, trait and resolve reasons are all dropped here, and what remains is the warning
    // for the argument as a whole.
    EXPECT_EQ(Lines(q), "//depot/k/... - no revisions can be archived.");

    // Tagged: the reason by name.
    c.SetVar("tag", "");
    RunResult t = c.Run("user-archive", {}, {"-D", "arch", "-n", "//depot/dst/..."});
    // The warning about the argument is not a record, so the skipped revision is the one row.
    ASSERT_EQ(t.records.size(), 1u) << t.Describe();
    EXPECT_EQ(t.records[0].Value("status"), "skipped");
    EXPECT_EQ(t.records[0].Value("reason"), "lazy");
    EXPECT_EQ(t.records[0].Value("archiveFile"), "//arch/depot/dst/l.txt");
    EXPECT_EQ(t.records[0].Value("rev"), "1");
}

TEST_F(ArchiveDepotTest, UsageAndDepotChecks) {
    for (const char *d : {"//spec/x", "//tang/x", "//arch/x"}) {
        // The rows are written straight into the table so that each path does have a revision. The
        // "no such file(s)" answers below then come from the kind of depot and not from an empty
        // path.
        DmrRev r;
        r.REdfile.Set(d);
        r.RErev = 1;
        r.REtype = 1;
        r.REafile.Set(d);
        r.REarev.Set("1.1");
        r.REatype = 1;
        r.REsize = 3;
        PutRow(TBL_REV, &r);
    }
    DmrRev task;
    task.REdfile.Set("//depot/task/x");
    task.RErev = 1;
    task.REafile.Set("//depot/task/x");
    task.REarev.Set("1.1");
    // The task stream's revision exists in TBL_REVTX alone, and finding it there is enough to
    // refuse the whole command, with or without "-p".
    PutRow(TBL_REVTX, &task);
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"-D", "arch", "//depot/task/..."}, "Can't archive active task stream files - '//depot/task/x'"},
        {{"-D", "arch", "-p", "//depot/task/..."}, "Can't archive active task stream files - '//depot/task/x'"},
        {{"//depot/..."}, "Usage: archive -D depot [-n -h -p -q -t ] files..."},
        {{"-D", "arch"}, "Usage: archive -D depot [-n -h -p -q -t ] files..."},
        {{"-D", "other", "//depot/..."}, "other is not an archive depot."},
        {{"-D", "nosuch", "//depot/..."}, "nosuch is not an archive depot."},
        {{"-D", "arch", "//spec/x"}, "//spec/x - no such file(s)."},
        {{"-D", "arch", "//tang/x"}, "//tang/x - no such file(s)."},
        {{"-D", "arch", "//arch/x"}, "//arch/x - no such file(s)."},
    };
    // A depot of another type and a depot that does not exist get the same answer, so the two need
    // no separate handling by a client.
    for (const Case &k : cases) {
        RunResult r = Untagged("user-archive", k.args);
        EXPECT_TRUE(r.HasMessage(k.want)) << k.want << "\n" << r.Describe();
    }
    RunResult t = Untagged("user-restore", {"-D", "arch", "//depot/task/..."});
    // Restore refuses with the very same text, including the word "archive".
    EXPECT_TRUE(t.HasMessage("Can't archive active task stream files - '//depot/task/x'")) << t.Describe();
    RunResult u = Untagged("user-restore", {"//depot/..."});
    EXPECT_TRUE(u.HasMessage("Usage: restore -D depot [-n] files...")) << u.Describe();
}

TEST_F(ArchiveDepotTest, CommitsInBatchesOfFlushtryRows) {
    // dm.flushtry is 100 unless set.
    std::vector<std::string> files;
    // 250 files are two full batches of 100 and a rest of 50, so both the full and the partial
    // commit are seen.
    for (int i = 0; i < 250; i++) {
        std::string f = "many/f" + std::to_string(i);
        Write(f, "x\n");
        files.push_back(f);
    }
    Submit(files, "text+F", false);
    // The journal's length after the submit; cutting there keeps the records of the add and submit
    // out of the count.
    size_t from = ReadFileBytes(root.Path("journal")).size();
    Ok(Untagged("user-archive", {"-D", "arch", "//depot/many/..."}));
    std::string journal = ReadFileBytes(root.Path("journal")).substr(from);
    // The bucket rows put between one transaction marker and the next.
    std::vector<int> batches;
    int n = 0;
    size_t at = 0;
    while (at < journal.size()) {
        size_t end = journal.find('\n', at);
        // A last line without a newline still counts: end becomes the size, and the step past it
        // ends the loop.
        if (end == std::string::npos) end = journal.size();
        std::string line = journal.substr(at, end - at);
        if (line.find("@db.revbx@") != std::string::npos) n++;
        // A marker closes a batch only if bucket rows came before it, so transactions without any
        // add no zero to the list. Rows after the last marker would be missing from the result, so
        // the total of 250 also shows that each batch was committed.
        if (line.rfind("@ex@", 0) == 0 && n) batches.push_back(n), n = 0;
        at = end + 1;
    }
    EXPECT_EQ(batches, (std::vector<int>{100, 100, 50}));
}

// A replica serves metadata reads only: a preview passes its service check,
// an archive that would write does not.
TEST_F(ArchiveDepotTest, PreviewRunsOnAReadOnlyReplica) {
    Write("r.txt", "replica\n");
    // The file is submitted before the settings below turn the server read-only.
    Submit({"r.txt"}, "text+F", false);
    kit::ClosedPort master;
    Config("any", "lbr.replication", "readonly");
    Config("any", "db.replication", "readonly");
    Config("any", "Q9TARGET", ("127.0.0.1:" + std::to_string(master.Port())).c_str());
    // This client is spawned after the settings are stored; the fixture's own client has done its
    // work before them.
    kit::TestClient replica;
    ASSERT_TRUE(Spawn(replica));
    replica.UnsetVar("tag");
    // One dump serves both commands, so the comparison at the end covers the preview as well as
    // the refused archive.
    const std::string before = Dump();
    RunResult n = replica.Run("user-archive", {}, {"-n", "-D", "arch", "//depot/r.txt"});
    ASSERT_TRUE(n.Released()) << n.Describe();
    EXPECT_TRUE(n.HasMessage("Archiving //depot/r.txt#1 to //arch/depot/r.txt.")) << n.Describe();
    RunResult w = replica.Run("user-archive", {}, {"-D", "arch", "//depot/r.txt"});
    EXPECT_EQ(w.WorstSeverity(), 3) << w.Describe();
    // The refusal comes before any revision is announced, so no "Archiving" line may appear next
    // to the error.
    EXPECT_FALSE(w.HasMessage("Archiving")) << w.Describe();
    EXPECT_EQ(Dump(), before);
}

// The exclusive database lock: a preview does not take it, and with
// "server.locks.archive" 0 neither does an archive.
TEST_F(ArchiveDepotTest, DatabaseLockOnlyWhenConfigured) {
    Write("l.txt", "locked\n");
    Submit({"l.txt"}, "text+F", false);
    LockHolder holder;
    // The lock is held from here through both commands, so a command that needs it would have to
    // wait.
    HoldLock(holder, "meta", "db");
    RunResult n = Untagged("user-archive", {"-n", "-D", "arch", "//depot/l.txt"});
    ASSERT_TRUE(n.Released()) << n.Describe();
    EXPECT_TRUE(n.HasMessage("Archiving //depot/l.txt#1 to //arch/depot/l.txt.")) << n.Describe();
    // Stored while the lock is still held, and followed by a new client, so that the second
    // command runs under the new setting.
    Config("any", "server.locks.archive", "0");
    kit::TestClient unlocked;
    ASSERT_TRUE(Spawn(unlocked));
    unlocked.UnsetVar("tag");
    // Below the holder's 30 seconds: an archive that waited for the lock
    // would not be released.
    unlocked.SetTimeout(20000);
    RunResult r = unlocked.Run("user-archive", {}, {"-D", "arch", "//depot/l.txt"});
    // Let go before the ASSERT, which would leave the test at once if the archive had been kept
    // waiting.
    holder.Release();
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(Rev(TBL_REV, "//depot/l.txt", 1).REaction, 9);
}

}   // namespace

// obliterate -y -A of archived revisions takes their bucket rows and the
// archive depot's copies too, the rows first; a copy another bucket row
// still names stays. Then verify and the table check find nothing wrong.
TEST_F(ArchiveDepotTest, ObliterateOfArchivedRevisionsTakesBucketAndCopy) {
    Write("o/a.txt", "one\n");
    Write("o/b.bin", std::string(300, 'b'));
    Submit({"o/a.txt"}, nullptr, false);
    Submit({"o/b.bin"}, "binary+C", false);
    for (int i = 2; i <= 3; i++) {
        ASSERT_TRUE(c.Run("user-edit", {}, {"o/a.txt", "o/b.bin"}).Released());
        Write("o/a.txt", "one\n" + std::to_string(i) + "\n");
        Write("o/b.bin", std::string(300 + i, 'b'));
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "more"}).HasMessage("submitted."));
    }
    // Revisions 1 and 2 of each file move to the archive depot, and revision 3 stays live as the
    // head.
    Ok(Untagged("user-archive", {"-D", "arch", "-h", "-t", "//depot/o/..."}));
    const std::string archRcs = root.Path("arch/depot/o/a.txt,v");
    // The bucket rows are copied now because their stored revisions name the files to look for
    // after obliterate has deleted the rows.
    const DmrRev a1 = Rev(TBL_REVBX, "//arch/depot/o/a.txt", 1), a2 = Rev(TBL_REVBX, "//arch/depot/o/a.txt", 2);
    const DmrRev b1 = Rev(TBL_REVBX, "//arch/depot/o/b.bin", 1), b2 = Rev(TBL_REVBX, "//arch/depot/o/b.bin", 2);
    const std::string gz1 = root.Path("arch/depot/o/b.bin,d/" + S(b1.REarev) + ".gz");
    const std::string gz2 = root.Path("arch/depot/o/b.bin,d/" + S(b2.REarev) + ".gz");
    // The checks for missing files below mean something only if all three were there to begin
    // with.
    ASSERT_TRUE(PathExists(gz1) && PathExists(gz2) && PathExists(archRcs));

    // Without -A the archived revisions stay, bucket rows and copies too.
    Ok(Untagged("user-obliterate", {"-y", "//depot/o/...#1"}));
    // A plain obliterate is released without error but passes over archived revisions, so both the
    // live row and its bucket row are still found.
    EXPECT_TRUE(HasRow(TBL_REV, "//depot/o/a.txt", 1));
    EXPECT_TRUE(HasRow(TBL_REVBX, "//arch/depot/o/a.txt", 1));

    Ok(Untagged("user-obliterate", {"-y", "-A", "//depot/o/...#1"}));
    EXPECT_FALSE(HasRow(TBL_REV, "//depot/o/a.txt", 1));
    EXPECT_FALSE(HasRow(TBL_REVBX, "//arch/depot/o/a.txt", 1));
    EXPECT_FALSE(HasRow(TBL_REVBX, "//arch/depot/o/b.bin", 1));
    // Each binary revision has a gzip file of its own, so one can go without the other, whereas
    // the text revisions share a single RCS file.
    EXPECT_FALSE(PathExists(gz1));
    EXPECT_TRUE(PathExists(gz2)) << "revision 2's copy is its own";
    // The shared RCS file keeps revision 2 whole.
    ASSERT_TRUE(PathExists(archRcs));
    EXPECT_EQ(ShellOutput("rlog -sExp " + archRcs + " | grep -c '^revision " + S(a1.REarev) + "$'"), "0\n")
        << ShellOutput("rlog " + archRcs);
    // Revision 1 has left the shared file, and revision 2 must still come out complete, without
    // any help from the removed text.
    EXPECT_EQ(ShellOutput("co -q -p -r" + S(a2.REarev) + " " + archRcs), "one\n2\n");
    std::string journal = ReadFileBytes(root.Path("journal"));
    // The blank that ends the search text keeps revision 1 from matching a revision such as 10.
    EXPECT_EQ(Count(journal, "@dv@ 9 @db.revbx@ @//arch/depot/o/a.txt@ 1 "), 1u) << journal;
    EXPECT_EQ(Count(journal, "@dl@ @//arch/depot/o/b.bin@ @" + S(b1.REarev) + "@ "), 1u) << journal;
    // If the row's record were missing, find would return npos and the comparison would fail. The
    // file's record is known to exist from the count above. With this order, an interruption
    // between the two steps leaves a file without a row, not a row without its file.
    EXPECT_LT(journal.find("@dv@ 9 @db.revbx@ @//arch/depot/o/b.bin@ 1 "),
              journal.find("@dl@ @//arch/depot/o/b.bin@ @" + S(b1.REarev) + "@ "))
        << "the row goes before its file";

    RunResult v = Untagged("user-verify", {"-q", "-A", "//arch/..."});
    Ok(v);
    EXPECT_EQ(Lines(v), "");
    // The bucket still has a row for verify to look at, so its silence is not that of an empty
    // depot.
    EXPECT_TRUE(HasRow(TBL_REVBX, "//arch/depot/o/b.bin", 2));

    // The last archived revisions go with their copies and the RCS file.
    Ok(Untagged("user-obliterate", {"-y", "-A", "//depot/o/...#2"}));
    EXPECT_FALSE(PathExists(gz2));
    // The RCS file stayed while revision 2 needed it and goes together with that last revision.
    EXPECT_FALSE(PathExists(archRcs));
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVBX).empty()) << Dump();

    std::string out;
    // Runs the server program on the root directly, without a client. Error output is joined to
    // the normal output so that a failure shows what was found.
    int status = RunShell(kit::DefaultServerProgram() + " -r " + root.Path("") + " -q -xx 2>&1", &out);
    EXPECT_EQ(status, 0) << out;
}

// -a deletes no archive content: the bucket row goes, its copy stays.
TEST_F(ArchiveDepotTest, ObliterateWithoutArchivePurgeKeepsTheCopy) {
    Write("k/b.bin", std::string(200, 'k'));
    Submit({"k/b.bin"}, "binary+C", false);
    ASSERT_TRUE(c.Run("user-edit", {}, {"k/b.bin"}).Released());
    Write("k/b.bin", std::string(201, 'k'));
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "more"}).HasMessage("submitted."));
    // No "-t" this time: a compressed binary has one file per revision and moves without it.
    Ok(Untagged("user-archive", {"-D", "arch", "-h", "//depot/k/..."}));
    // Read before the obliterate, because the path of the copy depends on a row that is about to
    // go.
    const DmrRev b1 = Rev(TBL_REVBX, "//arch/depot/k/b.bin", 1);
    const std::string gz = root.Path("arch/depot/k/b.bin,d/" + S(b1.REarev) + ".gz");
    ASSERT_TRUE(PathExists(gz));

    Ok(Untagged("user-obliterate", {"-y", "-A", "-a", "//depot/k/b.bin#1"}));
    EXPECT_FALSE(HasRow(TBL_REV, "//depot/k/b.bin", 1));
    EXPECT_FALSE(HasRow(TBL_REVBX, "//arch/depot/k/b.bin", 1));
    // With "-a" added, the rows go just as they do with "-A" alone, but the file remains in the
    // archive depot.
    EXPECT_TRUE(PathExists(gz));
    // The search text ends after the file name, so a removal record for any revision of this file
    // would be counted.
    EXPECT_EQ(Count(ReadFileBytes(root.Path("journal")), "@dl@ @//arch/depot/k/b.bin@"), 0u);
}
