// The import engine over bundles written by a real q9d's zip command (and
// edited with Info-ZIP zip): the MANIFEST checks, the journal entries, the
// record checks, conflict analysis against a target made from the source's
// checkpoint, and the integration decisions. The engine runs in-process on
// a data manager over the target's root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/dmservices.h"
#include "dm/ident/dmprotect.h"
#include "dmc/dvcs/dmarchivecheck.h"
#include "dmc/dvcs/dmunzip.h"
#include "dmc/integ/dmhow.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabusers.h"
#include "support/debug.h"
#include "support/tunables.h"
#include "sys/zip.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

// Copies by pointer and length, not up to a terminator, so the result holds exactly the bytes the
// StrPtr covers. The copy owns them, which lets a test compare or keep the value after the row it
// came from is gone.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// Single quotes keep the shell from expanding anything in a zip entry name. This holds for names
// that contain no single quote themselves, as the journal entry names used here do.
std::string Q(const std::string &s) { return "'" + s + "'"; }

// Collects the errors handed to it, clearing each.
struct ListReporter : DmErrorReporter {
    // The messages in the order they were reported, which is what a test compares.
    std::vector<std::string> seen;
    // The text is taken before the Clear, because an emptied error has none. After the Clear the
    // caller's error tests as no error again, so the analysis can go on to the next conflict
    // instead of ending at the first.
    void Report(Error *e) override {
        seen.push_back(ErrorText(*e));
        e->Clear();
    }
};

// One import over a target root: its data manager, services, caller and
// argument bundle, and the engine with the bundle open.
struct Import {
    // The members stand in the order they depend on each other: services are built on the dm, and
    // the engine on both. Destruction runs in reverse, so whatever holds a raw pointer to the dm
    // goes before the dm does. Keep this order when adding a member.
    std::unique_ptr<Dm> dm;
    std::unique_ptr<DmServices> services;
    DmCaller caller;
    std::unique_ptr<DmFileArgs> args;
    std::unique_ptr<SearchableUnzipFile> zip;
    std::unique_ptr<DmUnzipData> engine;
    // One error for the whole import, from opening the bundle to the commit. Nothing in this
    // struct clears it, so a failure in the constructor is still there when Parse returns its
    // text, and a test sees it without asking for it separately.
    Error e;

    // The protect strings have the form "level path" and stand for protection lines in that order;
    // an empty list means full write access. The constructor opens the bundle but reads no records
    // from it, so a test can still attach an archive checker or call ReadManifest alone before the
    // rest.
    Import(const std::string &root, const std::string &bundle, const std::vector<std::string> &protect = {},
           bool unicode = false) {
        dm = std::make_unique<Dm>(GetTableList(), root.c_str(), nullptr, nullptr);
        DmServicesConfig config;
        config.unicode = unicode;
        // Archives under the target's root, as its server finds them.
        config.depotRoot.Set(root.c_str());
        services = std::make_unique<DmServices>(dm.get(), nullptr, config, &e);
        caller.user.USuser.Set("tester");
        caller.protections = std::make_unique<DbArray>(*GetSchemas().protect);
        // The sequence number follows the position in the list. For {"write //...", "write
        // -//depot/rel/..."} the grant gets 0 and the exclusion 1, so the exclusion comes after
        // the line it narrows.
        int seq = 0;
        // The conditional yields a vector of its own in both cases, and the range-for keeps it
        // alive for the whole loop. Each string is split at its first blank, so the level must
        // come first and the path may hold further blanks.
        for (const std::string &r : protect.empty() ? std::vector<std::string>{"write //..."} : protect) {
            size_t blank = r.find(' ');
            std::string level = r.substr(0, blank), path = r.substr(blank + 1);
            DmrProtect p;
            p.PRseq = seq++;
            int perm = 0;
            Error pe;
            DmvParsePerm(perm, StrRef(level.c_str()), &pe);
            p.PRperm = perm;
            // A leading minus on the path marks an exclusion: "write -//depot/rel/..." gives level
            // "write" and path "-//depot/rel/...", which is stored as "//depot/rel/..." with the
            // exclude flag. The minus has to go, since the stored path must be a plain depot
            // pattern.
            if (path[0] == '-') {
                p.PRmapflag = MapExclude;
                path = path.substr(1);
            }
            p.PRdfile.Set(StrRef(path.c_str()));
            p.PRuser.Set("*");
            caller.protections->New(&p);
        }
        // The caller's protections are complete by this point. The argument bundle asks for write
        // permission, so a file the caller's lines exclude is refused as a protected namespace
        // when its revision is read.
        args = std::make_unique<DmFileArgs>(dm.get(), services.get(), &caller, PB_WRITE, &e);
        zip = std::make_unique<SearchableUnzipFile>(StrRef(bundle.c_str()), &e);
        engine = std::make_unique<DmUnzipData>(services.get(), dm.get(), nullptr);
    }
    // The engine, the zip and the arguments go first, then the journal is flushed while the dm and
    // the services still live. Left to member destruction, the engine would still be there at the
    // flush. A test that dumps the target's tables must let the Import go out of scope first.
    ~Import() {
        engine.reset();
        zip.reset();
        args.reset();
        Error fe;
        dm->JournalFlush(&fe);
    }
    // Reading, then (unless forced) the integrations; the error text.
    std::string Parse(bool integrations = true) {
        engine->ParseZip(*zip, *args, &e);
        // ReadIntegrations is called even when ParseZip has failed, with the error already set.
        // The tests of refused bundles expect the first message alone, so this second call must
        // add nothing to an error it is handed.
        if (integrations) engine->ReadIntegrations(*zip, *args, &e);
        return Text();
    }
    // With a reporter the conflicts go to it and the returned text stays empty; without one the
    // first conflict is the returned text. The integrations are judged here too, so they have to
    // be read before this is called.
    std::string Analyze(DmErrorReporter *reporter = nullptr) {
        engine->AnalyzeConflicts(reporter, nullptr, nullptr, &e);
        return Text();
    }
    // The error is formatted only when one is set, so that success compares equal to the empty
    // string in the tests.
    std::string Text() const { return e.Test() ? ErrorText(e) : ""; }
    // Finds an imported revision by depot file and number rather than by slot, so a test need not
    // know the sort order. On a miss it records a test failure and returns a static empty record:
    // callers dereference the result at once, and a null would end the whole test program instead
    // of failing one expectation.
    const DmpImportedRevision *Rev(const std::string &file, int rev) const {
        for (int i = 0; i < engine->RevisionCount(); i++) {
            const DmpImportedRevision *r = engine->Revision(i);
            if (S(r->rev.REdfile) == file && r->rev.RErev == rev) return r;
        }
        ADD_FAILURE() << "no imported " << file << "#" << rev;
        static DmpImportedRevision none;
        return &none;
    }
};

// The source is the running server of the base class, driven through its client. The target is
// only a root directory: an in-process Dm or a q9d run for one command reads and writes it, each
// for a short time, so what one of them wrote has to be flushed before the next one looks. The
// second scratch directory holds checkpoints, edited bundles and entries being rewritten, outside
// both roots.
struct UnzipEngineTest : ReportServer {
    ScratchDir target{"q9unzip"};
    ScratchDir work{"q9unzipw"};

    std::string Q9() const { return kit::DefaultServerProgram(); }

    // Change 1 adds a.c, b.c and d.txt; change 2 edits a.c and deletes
    // d.txt; change 3 branches main to rel (lazy copies and integration
    // records); a fix on change 2.
    void History() {
        RunShell("mkdir -p " + ws.Path("main"));
        ws.Write("main/a.c", "one\n");
        ws.Write("main/b.c", "bee\n");
        ws.Write("main/d.txt", "gone soon\n");
        Ok(c.Run("user-add", {}, {"main/a.c", "main/b.c", "main/d.txt"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
        Ok(c.Run("user-edit", {}, {"main/a.c"}));
        ws.Write("main/a.c", "one\ntwo\n");
        Ok(c.Run("user-delete", {}, {"main/d.txt"}));
        Ok(c.Run("user-submit", {}, {"-d", "second"}));
        RunResult p = c.Run("user-populate", {}, {"-d", "rel", "//depot/main/...", "//depot/rel/..."});
        // Many expectations name the changes 1, 2 and 3 and the archive revisions 1.1 and 1.2 made
        // from them. If the branch landed under another number they would all fail in confusing
        // ways, so the number is settled here.
        ASSERT_TRUE(p.HasMessage("(change 3)")) << p.AllText();
        c.QueueForm("Job: job000001\nStatus: open\nUser: tester\nDescription:\n\tthe job\n");
        ASSERT_TRUE(c.Run("user-job", {}, {"-i"}).HasMessage("Job job000001 saved."));
        Ok(c.Run("user-fix", {}, {"-c", "2", "job000001"}));
    }
    // Each call makes exactly one submitted change with the next number: after History the first
    // call gives change 4 and the second change 5. The file is opened before it is written, so
    // that the submit carries the new content.
    void Edit(const std::string &file, const std::string &text, const char *desc) {
        Ok(c.Run("user-edit", {}, {file}));
        ws.Write(file, text);
        Ok(c.Run("user-submit", {}, {"-d", desc}));
    }
    // A bundle of the source by its zip command; the zip's path.
    std::string Bundle(const std::string &name, std::vector<std::string> args) {
        // The bundle name goes to the server as a bare file name, which it resolves against its
        // own root; that is why the path returned is under root. The remaining arguments choose
        // the contents, as in {"-c", "4", "-c", "5"} for two changes or {"//depot/..."} for all of
        // them.
        std::vector<std::string> all = {"-o", name};
        all.insert(all.end(), args.begin(), args.end());
        RunResult r = Untagged("user-zip", all);
        EXPECT_TRUE(r.Released() && r.WorstSeverity() < 2) << r.Describe();
        return root.Path(name);
    }
    // A fresh target with the local depot "depot".
    void FreshTarget() {
        // The depot record is the one thing an empty target needs: without it every revision of
        // the bundle would be refused as lying in an unknown depot. Its map "depot/..." is
        // relative, so archives are looked for in the depot directory under the target's root.
        Dm dm(GetTableList(), target.Dir().c_str(), nullptr, nullptr);
        DmrDepot d;
        d.DPname.Set("depot");
        d.DPmap.Set("depot/...");
        Error e;
        dm.PutDepot(d, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        dm.JournalFlush(&e);
    }
    // The target as the source is now: its checkpoint replayed, edited
    // first by the hook.
    void CloneTarget(const std::function<void(std::string &)> &edit = nullptr) {
        // The checkpoint stays in the work directory after the call and the next call writes over
        // it. A test that wants an earlier state again must copy the file first.
        std::string ckp = work.Path("ckp");
        ASSERT_EQ(RunShell(Q9() + " -r " + root.Dir() + " -jd " + ckp + " >/dev/null 2>&1"), 0);
        if (edit) {
            std::string text = ReadFileBytes(ckp);
            edit(text);
            WriteFileBytes(ckp, text);
            // An edited dump is no longer what its digest file says.
            unlink((ckp + ".md5").c_str());
        }
        // Replaying adds records to what the target already holds and removes none. Tests that
        // clone twice therefore empty the target's directory in between; otherwise rows of the
        // first round would survive into the second.
        ASSERT_EQ(RunShell(Q9() + " -r " + target.Dir() + " -jr " + ckp + " >/dev/null 2>&1"), 0);
    }
    // The source's journal replayed into the target (what an import
    // would have written).
    void ReplaySourceJournal() {
        // The source's journal reaches back to its first change, so this works on an empty target
        // as well as on a clone that already has the early records, which are then just written
        // again. It brings over database rows alone; the archives are the business of
        // CopyArchives.
        ASSERT_EQ(RunShell(Q9() + " -r " + target.Dir() + " -jr " + root.Path("journal") + " >/dev/null 2>&1"), 0);
    }

    // Opens a data manager for the length of one callback and flushes its journal before closing
    // it, so that the next reader, in this process or a separate q9d, finds the rows. Nothing
    // taken from the dm by pointer may be kept after the callback returns.
    void WithTargetDm(const std::function<void(Dm &)> &f) {
        Dm dm(GetTableList(), target.Dir().c_str(), nullptr, nullptr);
        f(dm);
        Error e;
        dm.JournalFlush(&e);
    }
    template <class Row>
    std::vector<Row> TargetRows(int table) {
        // The rows are copied out while the dm is open, so they can be used after it has closed.
        // Row has to be the type that belongs to the table number; the template cannot check that
        // the two match.
        std::vector<Row> out;
        WithTargetDm([&](Dm &dm) { out = kit::TableRows<Row>(dm, table); });
        return out;
    }
    // The target's tables as q9d -jd writes them, without the header.
    std::string TargetDump() {
        std::string out = ShellOutput(Q9() + " -r " + target.Dir() + " -jd - 2>/dev/null");
        // Lines that begin with "@pv@" are kept, which drops the header and trailer records that
        // may differ between two dumps of equal tables. The further lines of a text value that
        // spans several lines go as well, so a record is represented here by its first line.
        std::string keep;
        size_t p = 0;
        while (p < out.size()) {
            size_t nl = out.find('\n', p);
            // A last line without a newline runs to the end of the text. p then becomes one more
            // than the size and the loop ends.
            if (nl == std::string::npos) nl = out.size();
            std::string line = out.substr(p, nl - p);
            if (line.rfind("@pv@", 0) == 0) keep += line + "\n";
            p = nl + 1;
        }
        return keep;
    }

    // Entry editing with Info-ZIP zip.
    std::string Entry(const std::string &zip, const std::string &entry) {
        // Returns the entry's raw bytes from unzip's standard output. An entry that is not in the
        // bundle gives an empty string here, not a test failure.
        return ShellOutput("unzip -p " + zip + " " + Q(entry));
    }
    // Adds the entry, replaces one of the same name, or starts a new zip if there is none. The
    // scratch directory is emptied first, and zip runs inside it so that the stored name is the
    // bare entry name with no directory in front. Because of that cd, the zip's own path must be
    // absolute.
    void PutEntry(const std::string &zip, const std::string &entry, const std::string &bytes) {
        std::string dir = work.Path("entries");
        RunShell("rm -rf " + dir + " && mkdir -p " + dir);
        WriteFileBytes(dir + "/" + entry, bytes);
        ASSERT_EQ(RunShell("cd " + dir + " && zip -q " + zip + " " + Q(entry)), 0);
    }
    // zip reports failure when no entry matches the name, so dropping something the bundle never
    // had fails the test here instead of leaving the bundle unchanged.
    void DropEntry(const std::string &zip, const std::string &entry) {
        ASSERT_EQ(RunShell("zip -qd " + zip + " " + Q(entry)), 0);
    }
    // The lines of an entry's text, edited by the hook.
    void EditEntry(const std::string &zip, const std::string &entry,
                   const std::function<void(std::vector<std::string> &)> &edit) {
        // The entry is split at newlines, not at records, so a record whose text spans two lines,
        // such as a description, arrives in the hook as two strings. Each line is written back
        // with a newline: "a\nb\n" becomes {"a", "b"} and then "a\nb\n" again. Hooks must not add
        // newlines of their own at the end.
        std::string text = Entry(zip, entry);
        std::vector<std::string> lines;
        size_t p = 0;
        while (p < text.size()) {
            size_t nl = text.find('\n', p);
            if (nl == std::string::npos) nl = text.size();
            lines.push_back(text.substr(p, nl - p));
            p = nl + 1;
        }
        edit(lines);
        std::string out;
        for (const std::string &l : lines) out += l + "\n";
        PutEntry(zip, entry, out);
    }
    // In the line that starts with prefix (after its prefix), from becomes to.
    static void ReplaceInLine(std::string &s, const std::string &prefix, const std::string &from,
                              const std::string &to) {
        // The search starts after the prefix and has to end within the same line. In a db.rev
        // record the depot file and the librarian file are often the same path; with the depot
        // file inside the prefix, the replacement can hit only the librarian file, and not a later
        // record either.
        size_t at = s.find(prefix);
        ASSERT_NE(at, std::string::npos) << prefix;
        size_t eol = s.find('\n', at);
        size_t f = s.find(from, at + prefix.size());
        ASSERT_TRUE(f != std::string::npos && f < eol) << from << " in " << s.substr(at, eol - at);
        s.replace(f, from.size(), to);
    }
    // Changes the first occurrence only, so from has to be long enough to single out the record
    // meant. Text that is not found fails the test, since an edit that did nothing would let a
    // refusal test run on an intact bundle.
    static void Replace(std::string &s, const std::string &from, const std::string &to) {
        size_t at = s.find(from);
        ASSERT_NE(at, std::string::npos) << from << " in " << s;
        s.replace(at, from.size(), to);
    }
};

// A bundle of the whole depot into an empty target: every record read,
// sorted and grouped; every revision new; every integration imported with
// its reverse; nothing written.
TEST_F(UnzipEngineTest, WholeDepotIntoAnEmptyTargetIsAllNew) {
    History();
    std::string zip = Bundle("b.zip", {"//depot/..."});
    FreshTarget();
    std::string before = TargetDump();
    {
        // The inner block ends the Import before the final dump. Its destructor flushes the
        // journal, so anything the analysis might have written would show up in that comparison.
        Import im(target.Dir(), zip);
        ASSERT_EQ(im.Parse(), "");
        DmUnzipData &en = *im.engine;
        EXPECT_FALSE(en.IsShelf());
        EXPECT_EQ(en.ChangeCount(), 3);
        // The seven are a.c#1 and #2, b.c#1, d.txt#1 and its delete #2, and the two branched files
        // in rel. The five context records match the five files, and the four integrations are two
        // branched files with a record in each direction.
        EXPECT_EQ(en.RevisionCount(), 7);
        EXPECT_EQ(en.ContextCount(), 5);
        EXPECT_EQ(en.IntegrationCount(), 4);
        EXPECT_EQ(en.FixCount(), 1);
        // Slots count from 0 in change order, so the job recorded on change 2 points at slot 1. In
        // the same way the branch, change 3, is slot 2 in the checks below.
        EXPECT_EQ(en.Fix(0)->changeSlot, 1);
        std::vector<std::string> roots;
        for (int i = 0; i < en.ChangeCount(); i++) {
            roots.push_back(S(en.Change(i)->changeRoot));
            EXPECT_EQ(en.Change(i)->descSlot, i);
            EXPECT_EQ(en.Desc(i)->DEkey, en.Change(i)->ch.CHchange);
        }
        // A change's root ends in "*" when all its files lie in one directory.
        // ChangeRootsAndIdentities covers the other form, "...", for a change that reaches into a
        // subdirectory.
        EXPECT_EQ(roots, (std::vector<std::string>{"//depot/main/*", "//depot/main/*", "//depot/rel/*"}));
        EXPECT_EQ(en.Change(0)->fileCount, 3);
        EXPECT_EQ(im.Rev("//depot/rel/a.c", 1)->changeSlot, 2);
        // A classic depot's revisions have no stream.
        for (int i = 0; i < en.RevisionCount(); i++) EXPECT_EQ(en.Revision(i)->streamSlot, -1);

        ASSERT_EQ(im.Analyze(), "");
        EXPECT_EQ(en.NewChangeCount(), 3);
        EXPECT_EQ(en.NewRevisionCount(), 7);
        EXPECT_EQ(en.ConflictCount(), 0);
        for (int i = 0; i < en.IntegrationCount(); i++) {
            const DmpImportedIntegration *in = en.Integration(i);
            EXPECT_EQ(in->integDecision, ID_IMPORT) << S(in->in.INtfile);
            EXPECT_GE(in->partnerSlot, 0) << S(in->in.INtfile);
            // Both directions of each branch were recorded by change 3, so all four records share
            // its slot, and each finds its reverse through partnerSlot.
            EXPECT_EQ(in->changeSlot, 2);
        }
        EXPECT_EQ(en.Change(2)->fromIntegCount, 2);
        EXPECT_EQ(en.Change(2)->intoIntegCount, 2);
        // The counters in the order the push and fetch info line shows them.
        int64_t s[DmUnzipData::StatCount];
        en.GetStatistics(s);
        // Joins the chosen slots in the order given, which is not the order of the array: list({1,
        // 0, ...}) begins with "3/7" because s[1] counts the 3 changes and s[0] the 7 revisions.
        // Swapping two slots in GetStatistics would show up here as swapped numbers.
        auto list = [&](std::initializer_list<int> slots) {
            std::string out;
            for (int i : slots) out += (out.empty() ? "" : "/") + std::to_string(s[i]);
            return out;
        };
        EXPECT_EQ(list({1, 0, 2, 3, 4}), "3/7/4/5/0");
        EXPECT_EQ(list({5, 6, 7, 8}), "0/0/0/0");
        EXPECT_EQ(list({10, 9, 11}), "0/0/0");
        EXPECT_EQ(list({18, 19}), "4/4");
        EXPECT_EQ(list({12, 13, 14, 15, 16, 17}), "0/0/0/0/0/0");
    }
    EXPECT_EQ(TargetDump(), before);
}

// Checks ReadManifest by itself, on bundles that hold nothing but a MANIFEST. The lambda returns
// the error text followed by the shelf number if there is one, so a single comparison covers both:
// "shelf = 12" gives an empty error and then " shelf 12", with the blank in front.
TEST_F(UnzipEngineTest, ManifestSizeCaseAndUnicodeAndShelf) {
    FreshTarget();
    auto manifest = [&](const std::string &text, int caseMode, bool unicode) {
        std::string zip = work.Path("m.zip");
        RunShell("rm -f " + zip);
        PutEntry(zip, "MANIFEST", text);
        // Case folding is a setting of the whole process. It is changed after the zip has been
        // written and put back to 0 before the result is compared, so that neither the comparisons
        // nor later tests run under another mode.
        StrPtr::SetCaseFolding(caseMode);
        Import im(target.Dir(), zip, {}, unicode);
        im.engine->ReadManifest(*im.zip, &im.e);
        StrPtr::SetCaseFolding(0);
        return im.Text() + (im.engine->IsShelf() ? " shelf " + std::to_string(im.engine->ShelfChange()) : "");
    };
    std::string pad = "schema-version = 44\n";
    // The first line is 20 bytes, so big is 9979 bytes and the whole manifest 9999, the largest
    // size that is taken. One more byte makes 10000 and is refused.
    std::string big(9999 - pad.size(), 'x');
    EXPECT_EQ(manifest(pad + big, 0, false), "");
    EXPECT_EQ(manifest(pad + big + "x", 0, false), "Invalid zipfile format: manifest size.");

    struct Row {
        const char *handling;
        int mode;
        const char *error;
    } rows[] = {
        {"sensitive", 0, ""},
        {"sensitive", 1, "Invalid zipfile format: case-handling (C0)."},
        {"sensitive", 2, "Invalid zipfile format: case-handling (C0)."},
        {"insensitive", 0, "Invalid zipfile format: case-handling (C1)."},
        {"insensitive", 1, ""},
        {"insensitive", 2, "Invalid zipfile format: case-handling (C1)."},
        {"hybrid", 0, "Invalid zipfile format: case-handling (C2)."},
        {"hybrid", 1, "Invalid zipfile format: case-handling (C2)."},
        {"hybrid", 2, ""},
    };
    // A bundle passes only under the mode of its own handling: sensitive with 0, insensitive with
    // 1, hybrid with 2. The C number in the message is the bundle's mode and not the one in force
    // here, so "sensitive" read under mode 2 still says C0.
    for (const Row &r : rows)
        EXPECT_EQ(manifest(std::string("case-handling = ") + r.handling + "\n", r.mode, false), r.error)
            << r.handling << " " << r.mode;
    // The bundle and the server have to agree on unicode in both directions: a unicode bundle is
    // refused by a server without it, and the other way round.
    EXPECT_EQ(manifest("unicode-handling = enabled\n", 0, true), "");
    EXPECT_EQ(manifest("unicode-handling = enabled\n", 0, false), "Invalid zipfile format: unicode-handling.");
    EXPECT_EQ(manifest("unicode-handling = disabled\n", 0, true), "Invalid zipfile format: unicode-handling.");
    EXPECT_EQ(manifest("shelf = 12\n", 0, false), " shelf 12");
    EXPECT_EQ(manifest("shelf = x\n", 0, false), "Invalid zipfile format: shelf number.");
}

// Each case edits its own copy of one good bundle, so a case cannot pass or fail because of an
// earlier one. Up to the last part the question is which entries and records the reader takes,
// drops or refuses.
TEST_F(UnzipEngineTest, JournalEntriesAsTheReaderTakesThem) {
    History();
    std::string base = Bundle("b.zip", {"//depot/..."});
    FreshTarget();
    auto variant = [&](const char *name, const std::function<void(const std::string &)> &edit) {
        std::string zip = work.Path(name);
        RunShell("cp " + base + " " + zip);
        edit(zip);
        return zip;
    };
    // A db.job record: refused.
    std::string job = variant("job.zip", [&](const std::string &z) {
        EditEntry(z, "fixdata.jnl", [](std::vector<std::string> &l) {
            // The job record is put in front of otherwise valid ones. One record of a table that
            // does not belong in a bundle is enough to refuse all of it; it is not skipped.
            l.insert(l.begin(), "@pv@ 9 @db.job@ @job000002@ @tester@ @@ 1798491483 0 @text@ ");
        });
    });
    {
        Import im(target.Dir(), job);
        EXPECT_EQ(im.Parse(), "Invalid zipfile format: Unrecognized journal record.");
    }
    // A revision 0 in changedata.jnl: dropped.
    std::string rev0 = variant("rev0.zip", [&](const std::string &z) {
        EditEntry(z, "changedata.jnl", [](std::vector<std::string> &l) {
            // In a db.rev record the file is followed by revision, type, action and change, so "1
            // 0 0 1" is revision 1 of type 0, added by change 1. Only the first number becomes 0.
            // The same blank-separated layout is used by the edits in LockImportedFiles and
            // RecordChecks.
            for (std::string &line : l)
                if (line.find("@//depot/main/b.c@ 1 ") != std::string::npos) Replace(line, "@ 1 0 0 1 ", "@ 0 0 0 1 ");
        });
    });
    {
        Import im(target.Dir(), rev0);
        // b.c's only revision is gone, so its change counts one file less.
        EXPECT_EQ(im.Parse(), "");
        EXPECT_EQ(im.engine->RevisionCount(), 6);
        EXPECT_EQ(im.engine->Change(0)->fileCount, 2);
    }
    // Optional entries missing: read as empty.
    std::string bare = variant("bare.zip", [&](const std::string &z) {
        DropEntry(z, "fixdata.jnl");
        DropEntry(z, "integrationdata.jnl");
    });
    {
        Import im(target.Dir(), bare);
        EXPECT_EQ(im.Parse(), "");
        EXPECT_EQ(im.engine->FixCount(), 0);
        EXPECT_EQ(im.engine->IntegrationCount(), 0);
        EXPECT_EQ(im.engine->TraitCount(), 0);
        EXPECT_EQ(im.Analyze(), "");
    }
    // The context entry is required.
    std::string noctx = variant("noctx.zip", [&](const std::string &z) { DropEntry(z, "contextdata.jnl"); });
    {
        Import im(target.Dir(), noctx);
        EXPECT_EQ(im.Parse(), "Input zip file does not contain an archive entry for contextdata.jnl.");
    }
    // Older record versions are converted on read to the same values.
    std::string old = Bundle("old.zip", {"-V", "40", "//depot/..."});
    // Makes sure the older bundle really is written differently. If the two entries were equal,
    // the comparison of rows below would hold without any conversion having taken place.
    ASSERT_NE(Entry(old, "changedata.jnl"), Entry(base, "changedata.jnl"));
    // Two imports are open over the same target at once, which works here because both just read
    // their bundles. The rows are compared through DumpText, so every column the schema writes has
    // to agree, not merely the key.
    Import a(target.Dir(), base), b(target.Dir(), old);
    ASSERT_EQ(a.Parse(), "");
    ASSERT_EQ(b.Parse(), "");
    ASSERT_EQ(a.engine->RevisionCount(), b.engine->RevisionCount());
    const DbSchema *rev = GetSchemas().rev;
    for (int i = 0; i < a.engine->RevisionCount(); i++) {
        StrBuf x, y;
        rev->DumpText(&a.engine->Revision(i)->rev, x);
        rev->DumpText(&b.engine->Revision(i)->rev, y);
        EXPECT_EQ(S(x), S(y));
    }
    for (int i = 0; i < a.engine->ChangeCount(); i++) {
        StrBuf x, y;
        GetSchemas().change->DumpText(&a.engine->Change(i)->ch, x);
        GetSchemas().change->DumpText(&b.engine->Change(i)->ch, y);
        EXPECT_EQ(S(x), S(y));
    }
}

// One edited bundle per row, each against the record checks.
TEST_F(UnzipEngineTest, RecordChecks) {
    History();
    std::string base = Bundle("b.zip", {"//depot/..."});
    FreshTarget();
    // The row for a read-only depot needs that depot to exist, or the bundle would be refused as
    // naming an unknown depot before its kind is looked at.
    WithTargetDm([](Dm &dm) {
        DmrDepot d;
        d.DPname.Set("spec");
        d.DPtype = 2;
        d.DPmap.Set("spec/...");
        Error e;
        dm.PutDepot(d, &e);
    });
    // The start of a.c#1's own record, up to and including its revision number. Given to
    // ReplaceInLine as the prefix, it keeps the depot file out of the search, so the edit reaches
    // the librarian fields that follow.
    const std::string a1 = "@pv@ 9 @db.rev@ @//depot/main/a.c@ 1 ";
    // Each row spoils one thing. "One change twice on a file" turns a.c#2's change from 2 into 1;
    // the message writes each revision as number and change, hence "#2-1 vs #1-1". The protected
    // path row edits nothing: its protection lines alone cause the refusal. Because the whole
    // error text is compared, a row must not trip an earlier check than the one it is meant for.
    struct Row {
        const char *name;
        const char *entry;
        std::function<void(std::string &)> edit;
        std::vector<std::string> protect;
        const char *error;
    } rows[] = {
        {"duplicate change",
         "changedata.jnl",
         [](std::string &t) { t = t.substr(0, t.find("@pv@ 4 @db.change@ 2 ")) + t; },
         {},
         "Invalid zipfile format: duplicate change 1."},
        {"missing description",
         "changedata.jnl",
         [](std::string &t) { Replace(t, "@pv@ 0 @db.desc@ 2 @second\n@ \n", ""); },
         {},
         "Invalid zipfile format: missing description data."},
        {"empty change",
         "changedata.jnl",
         [](std::string &t) {
             // Change 9 comes with a description, so the check for a missing one is satisfied and
             // the lack of any revision is what gets reported.
             t = "@pv@ 4 @db.change@ 9 9 @t-ws@ @tester@ 1798491482 1 @nine@ @//depot/x/*@ @@ @@ 0 \n"
                 "@pv@ 0 @db.desc@ 9 @nine@ \n" +
                 t;
         },
         {},
         "Invalid zipfile format: change 9 is empty."},
        {"one change twice on a file",
         "changedata.jnl",
         [](std::string &t) { Replace(t, "@//depot/main/a.c@ 2 0 1 2 ", "@//depot/main/a.c@ 2 0 1 1 "); },
         {},
         "Invalid zipfile format: revision error on //depot/main/a.c#2-1 vs #1-1."},
        {"duplicate context",
         "contextdata.jnl",
         [](std::string &t) { t = t.substr(0, t.find('\n') + 1) + t; },
         {},
         "Invalid zipfile format: duplicate context for //depot/main/a.c."},
        {"unknown depot",
         "changedata.jnl",
         [](std::string &t) { Replace(t, "@//depot/rel/b.c@ 1 ", "@//other/rel/b.c@ 1 "); },
         {},
         "Cannot import '//other/rel/b.c' because it is in an unknown depot."},
        {"read-only depot",
         "changedata.jnl",
         [](std::string &t) { Replace(t, "@//depot/rel/b.c@ 1 ", "@//spec/rel/b.c@ 1 "); },
         {},
         "Cannot import '//spec/rel/b.c' because this is a read-only depot."},
        {"protected path",
         "changedata.jnl",
         [](std::string &) {},
         {"write //...", "write -//depot/rel/..."},
         "Cannot import '//depot/rel/a.c' - protected namespace - access denied"},
        {"librarian file outside its depot",
         "changedata.jnl",
         [&](std::string &t) { ReplaceInLine(t, a1, "@//depot/main/a.c@ @1.1@", "@//depot/../secret/b@ @1.1@"); },
         {},
         "Relative paths (., ..) not allowed in '//depot/../secret/b'."},
        {"depot file outside its depot",
         "changedata.jnl",
         [](std::string &t) { Replace(t, "@//depot/rel/b.c@ 1 ", "@//depot/rel/../../b.c@ 1 "); },
         {},
         "Relative paths (., ..) not allowed in '//depot/rel/../../b.c'."},
        {"librarian file not in depot syntax",
         "changedata.jnl",
         [&](std::string &t) { ReplaceInLine(t, a1, "@//depot/main/a.c@ @1.1@", "@/etc/passwd@ @1.1@"); },
         {},
         "Cannot import '//depot/main/a.c': the bundle names the archive '/etc/passwd', which is no plain depot path."},
        {"archive revision leaving its folder",
         "changedata.jnl",
         [&](std::string &t) { ReplaceInLine(t, a1, "@//depot/main/a.c@ @1.1@", "@//depot/main/a.c@ @../../../x@"); },
         {},
         "Archive revision '../../../x' of //depot/main/a.c is not a plain name."},
    };
    // Every row begins again from the untouched bundle. The bundles are only parsed, neither
    // analysed nor committed, so the target stays as it was and one target serves all rows.
    for (const Row &r : rows) {
        std::string zip = work.Path("row.zip");
        RunShell("cp " + base + " " + zip);
        std::string text = Entry(zip, r.entry);
        r.edit(text);
        PutEntry(zip, r.entry, text);
        Import im(target.Dir(), zip, r.protect);
        EXPECT_EQ(im.Parse(), r.error) << r.name;
    }
}

// Change 4 touches main/a.c and main/sub/x.c, which gives the root ending in "...". The second
// half is about identities: one that is in use here is accepted only if the change using it has
// the same number as the imported one.
TEST_F(UnzipEngineTest, ChangeRootsAndIdentities) {
    History();
    RunShell("mkdir -p " + ws.Path("main/sub"));
    ws.Write("main/sub/x.c", "x\n");
    Ok(c.Run("user-edit", {}, {"main/a.c"}));
    Ok(c.Run("user-add", {}, {"main/sub/x.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "two dirs"}));
    std::string zip = Bundle("b.zip", {"-c", "4"});
    std::string text = Entry(zip, "changedata.jnl");
    // The source's change has an empty identity, the second "@@" after the root. The edit fills it
    // with id4, the value the target's own change gets below.
    Replace(text, "@ @//depot/main/...@ @@ @@ 0 ", "@ @//depot/main/...@ @@ @id4@ 0 ");
    PutEntry(zip, "changedata.jnl", text);
    FreshTarget();
    // The identity already belongs to change 4 here: it passes; to
    // another change, it is refused.
    for (int owner : {4, 7}) {
        // Gives the target a change that already owns the identity, first change 4 itself and then
        // change 7. The bundle is the same in both rounds, so the owner's number alone decides the
        // outcome.
        WithTargetDm([&](Dm &dm) {
            DmrChange ch;
            ch.CHchange = ch.CHkey = owner;
            ch.CHstatus = 1;
            ch.CHidentity.Set("id4");
            DmrDesc d;
            d.DEkey = owner;
            Error e;
            dm.PutChange(ch, &d, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
        Import im(target.Dir(), zip);
        ASSERT_EQ(im.Parse(), "");
        EXPECT_EQ(S(im.engine->Change(0)->changeRoot), "//depot/main/...");
        EXPECT_EQ(im.Analyze(), owner == 4 ? ""
                                           : "Change 4 may not be given identity id4 because that identity has "
                                             "already been used by change 7.");
        // Takes the planted change away again, so that in the next round the identity has a single
        // owner.
        WithTargetDm([&](Dm &dm) {
            DmrChange ch;
            ch.CHchange = owner;
            Error e;
            dm.DelChange(ch, &e);
        });
    }
}

// Covers two things about shelves: the limit on the number of files, tested at, below and without
// a limit, and that importing a shelf opens no files in the target.
TEST_F(UnzipEngineTest, ShelfBundleAgainstTheShelveLimits) {
    RunShell("mkdir -p " + ws.Path("s"));
    for (const char *f : {"s/1.c", "s/2.c", "s/3.c"}) ws.Write(f, std::string(f) + "\n");
    Ok(c.Run("user-add", {}, {"s/1.c", "s/2.c", "s/3.c"}));
    // Stands in for the user's editor, since shelving without a change number brings up a form.
    // The 24 is the length of the placeholder "<enter description here>". A form without the
    // placeholder is returned as it came.
    c.editor = [](const std::string &form) {
        std::string f = form;
        size_t at = f.find("<enter description here>");
        if (at != std::string::npos) f.replace(at, 24, "shelved");
        return std::optional<std::string>(f);
    };
    RunResult sh = c.Run("user-shelve", {}, {});
    ASSERT_TRUE(sh.HasMessage("Change 1 files shelved.")) << sh.AllText();
    std::string zip = Bundle("s.zip", {"-A", "-s", "1"});
    FreshTarget();
    // The shelf has three files. A limit of 0 sets no bound, 3 is met exactly and passes, and 2 is
    // exceeded, so the check is for more files than the limit and not for reaching it.
    for (const char *limit : {"0", "3", "2"}) {
        Tunables::Set(StrRef((std::string("dm.shelve.maxfiles=") + limit).c_str()));
        Import im(target.Dir(), zip);
        ASSERT_EQ(im.Parse(), "");
        EXPECT_TRUE(im.engine->IsShelf());
        EXPECT_EQ(im.engine->RevisionCount(), 3);
        EXPECT_EQ(im.Analyze(), std::string(limit) == "2" ? "Shelve file limit exceeded (over 2)." : "") << limit;
        // The locking part needs one successful analysis, so it is done for the first limit only.
        // Success with an empty db.have-style list of opened files is the expected result there.
        if (std::string(limit) != "0") continue;
        // A shelf locks nothing.
        EXPECT_EQ(im.engine->LockImportedFiles(nullptr, true, StrRef("tester"), StrRef("imp"), &im.e), 1);
        EXPECT_TRUE(TargetRows<DmrWorking>(TBL_WORKING).empty());
    }
    // The tunable belongs to the process and not to the Import, so it is removed here lest later
    // tests in the same run import shelves under a limit of 2.
    Tunables::Unset(StrRef("dm.shelve.maxfiles"));
}

// Revisions in stream depots: the streams they lie in are loaded once; a
// task stream refuses them, any other gives them its slot.
TEST_F(UnzipEngineTest, StreamsOfInterestAndTaskStreams) {
    History();
    std::string zip = Bundle("b.zip", {"//depot/..."});
    for (const char *entry : {"changedata.jnl", "contextdata.jnl", "integrationdata.jnl"}) {
        std::string text = Entry(zip, entry);
        // Moves the classic paths into two streams by rewriting the text of all three entries:
        // main becomes the task stream and rel the main stream. All three have to change together,
        // or the context and integration records would name files the revisions no longer have.
        for (auto [from, to] : {std::pair<std::string, std::string>{"//depot/main/", "//streams/task/"},
                                {"//depot/rel/", "//streams/main/"}}) {
            // Replaces every occurrence. The loop ends because no replacement contains the text
            // that is searched for.
            for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
        }
        PutEntry(zip, entry, text);
    }
    FreshTarget();
    WithTargetDm([](Dm &dm) {
        DmrDepot d;
        d.DPname.Set("streams");
        d.DPtype = 3;
        d.DPmap.Set("streams/...");
        Error e;
        dm.PutDepot(d, &e);
        // Type 4 is the one the import refuses as a task stream, type 1 is an ordinary one that
        // may receive revisions. The rows are put directly into the table, so no stream spec has
        // to be made.
        for (auto [name, type] : {std::pair<const char *, int>{"//streams/main", 1}, {"//streams/task", 4}}) {
            DmrStream st;
            st.STstream.Set(name);
            st.STtype = type;
            kit::PutRawRow(dm, TBL_STREAM, &st);
        }
    });
    Import im(target.Dir(), zip);
    ASSERT_EQ(im.Parse(), "");
    // Seven revisions lie in two streams, and each stream is loaded once. They are sorted by path,
    // so the main stream has slot 0, which is the slot its revisions are expected to carry below
    // even though the analysis as a whole fails on the task stream.
    ASSERT_EQ(im.engine->StreamCount(), 2);
    EXPECT_EQ(S(im.engine->Stream(0)->STstream), "//streams/main");
    EXPECT_EQ(im.Analyze(),
              "File //streams/task/a.c#1 cannot be imported. This version of the server does not "
              "support copying changes from a remote server into the task stream //streams/task. "
              "Exclude the task stream's files from the remote map, or map them to an alternate "
              "destination, or delete the task stream from the destination server, and retry the "
              "operation.");
    EXPECT_EQ(im.Rev("//streams/main/a.c", 1)->streamSlot, 0);
    EXPECT_EQ(im.Rev("//streams/main/b.c", 1)->streamSlot, 0);
}

// Two move/delete revisions agree in every field but where they moved to:
// the move targets tell them apart.
TEST_F(UnzipEngineTest, MoveTargetsDecideBetweenEqualMoves) {
    ws.Write("x.c", "ex\n");
    Ok(c.Run("user-add", {}, {"x.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "add"}));
    Ok(c.Run("user-edit", {}, {"x.c"}));
    Ok(c.Run("user-move", {}, {"x.c", "y.c"}));
    Ok(c.Run("user-submit", {}, {"-d", "move"}));
    std::string zip = Bundle("m.zip", {"-c", "2"});
    for (bool elsewhere : {false, true}) {
        // The second round must not find rows of the first: its edited checkpoint names another
        // move target, and the earlier record would still be there beside it after a replay.
        RunShell("rm -rf " + target.Dir() + "/*");
        // The target's own x.c#2 moved to z.c instead.
        CloneTarget([&](std::string &ckp) {
            if (elsewhere)
                Replace(ckp, "@db.integed@ @//depot/x.c@ @//depot/y.c@", "@db.integed@ @//depot/x.c@ @//depot/z.c@");
        });
        Import im(target.Dir(), zip);
        ASSERT_EQ(im.Parse(), "");
        EXPECT_EQ(im.Analyze(), elsewhere ? "Conflict: change 2 //depot/x.c#2 (move/delete)." : "") << elsewhere;
        // In the first round the target is an exact copy, so both halves of the move are present.
        // In the second only the record of where x.c went differs, and that is enough to make
        // x.c#2 a conflict.
        EXPECT_EQ(im.Rev("//depot/x.c", 2)->alreadyPresent, elsewhere ? 0 : 1);
        // Without a reporter the first conflict ends the analysis.
        EXPECT_EQ(im.Rev("//depot/y.c", 1)->alreadyPresent, elsewhere ? 0 : 1);
    }
}

// The imported files locked for the importing client before the transfer:
// the check of every file against others' locks comes first, so a refused
// import locks nothing.
TEST_F(UnzipEngineTest, LockImportedFiles) {
    History();
    std::string base = Bundle("b.zip", {"//depot/..."});
    // a.c of type "+l" (0x40) in a second bundle.
    std::string excl = work.Path("excl.zip");
    // The edit makes both of a.c's revisions exclusive by changing the type column from 0 to 64,
    // which is 0x40. The base bundle stays as it is for the rows without exclusiveType.
    RunShell("cp " + base + " " + excl);
    std::string text = Entry(excl, "changedata.jnl");
    Replace(text, "@//depot/main/a.c@ 1 0 0 1 ", "@//depot/main/a.c@ 1 64 0 1 ");
    Replace(text, "@//depot/main/a.c@ 2 0 1 2 ", "@//depot/main/a.c@ 2 64 1 2 ");
    PutEntry(excl, "changedata.jnl", text);
    // user, client and islocked make up one db.locks row on a.c, and exclRow adds a db.excl row
    // owned by bob@other. An open file elsewhere is in the way only if the type is exclusive, a
    // lock elsewhere is in the way regardless, and the importer's own lock is not. In the last row
    // the db.locks entry is the importer's own, so the db.excl row alone must cause the refusal.
    struct Row {
        const char *name;
        bool exclusiveType;
        const char *user, *client;
        int islocked;
        bool exclRow;
        const char *error;
    } rows[] = {
        {"opened elsewhere", false, "bob", "other", 0, false, ""},
        {"opened elsewhere, +l", true, "bob", "other", 0, false,
         "Cannot import revisions. Not all files could be locked.\n//depot/main/a.c - locked by bob@other"},
        {"locked elsewhere", false, "bob", "other", 1, false,
         "Cannot import revisions. Not all files could be locked.\n//depot/main/a.c - locked by bob@other"},
        {"locked here by the importer", false, "tester", "imp", 1, false, ""},
        {"exclusive row elsewhere", true, "tester", "imp", 0, true,
         "Cannot import revisions. Not all files could be locked.\n//depot/main/a.c - locked by bob@other"},
    };
    for (const Row &r : rows) {
        RunShell("rm -rf " + target.Dir() + "/*");
        FreshTarget();
        WithTargetDm([&](Dm &dm) {
            DmrLocks l;
            l.LOdfile.Set("//depot/main/a.c");
            l.LOuser.Set(r.user);
            l.LOclient.Set(r.client);
            l.LOislocked = r.islocked;
            kit::PutRawRow(dm, TBL_LOCKS, &l);
            if (!r.exclRow) return;
            DmrExcl x;
            x.EXdfile.Set("//depot/main/a.c");
            x.EXuser.Set("bob");
            x.EXclient.Set("other");
            kit::PutRawRow(dm, TBL_EXCL, &x);
        });
        Import im(target.Dir(), r.exclusiveType ? excl : base);
        ASSERT_EQ(im.Parse(), "");
        ASSERT_EQ(im.Analyze(), "");
        // The return value and the error are checked separately: 1 goes with an empty text and 0
        // with a message that names the file and its holder.
        int ok = im.engine->LockImportedFiles(nullptr, true, StrRef("tester"), StrRef("imp"), &im.e);
        EXPECT_EQ(im.Text(), r.error) << r.name;
        EXPECT_EQ(ok, r.error[0] ? 0 : 1) << r.name;
        std::vector<std::string> opened;
        for (const DmrWorking &w : TargetRows<DmrWorking>(TBL_WORKING)) {
            opened.push_back(S(w.WOcfile) + " " + S(w.WOuser) + " " + std::to_string(w.WOislocked) + " #" +
                             std::to_string(w.WOhrev));
        }
        // b.c, d.txt and the files in rel were free in the refused cases too. An empty table shows
        // that none of them was opened before the lock on a.c was discovered.
        if (r.error[0]) {
            EXPECT_TRUE(opened.empty()) << r.name;
            continue;
        }
        // One row per file, its first imported revision.
        EXPECT_EQ(opened,
                  (std::vector<std::string>{"//imp/depot/main/a.c tester 1 #1", "//imp/depot/main/b.c tester 1 #1",
                                            "//imp/depot/main/d.txt tester 1 #1", "//imp/depot/rel/a.c tester 1 #1",
                                            "//imp/depot/rel/b.c tester 1 #1"}))
            << r.name;
        // Unlocking takes the same user and client as locking, and has to leave db.working empty
        // and db.locks without the importer's rows. In the row where the importer held a lock
        // beforehand, that one goes as well.
        im.engine->UnlockImportedFiles(nullptr, true, StrRef("tester"), StrRef("imp"), &im.e);
        EXPECT_EQ(im.Text(), "");
        EXPECT_TRUE(TargetRows<DmrWorking>(TBL_WORKING).empty());
        std::vector<std::string> left;
        for (const DmrLocks &l : TargetRows<DmrLocks>(TBL_LOCKS)) left.push_back(S(l.LOdfile) + " " + S(l.LOuser));
        // Others' rows stay; the importer's own row was the one it rewrote.
        std::vector<std::string> others;
        if (std::string(r.user) != "tester") others.push_back(std::string("//depot/main/a.c ") + r.user);
        EXPECT_EQ(left, others) << r.name;
    }
}

// Bundles of the source's changes after the target's copy of it.
struct UnzipConflictTest : UnzipEngineTest {
    std::string zip;
    // An ASSERT that fails in the base SetUp leaves just that function, so the failure is asked
    // for before going on. The order that follows matters: the target is cloned at change 3, where
    // a.c is at #2, and the two edits come after it. The bundle therefore brings a.c#3 and #4 with
    // a.c#2 as its context.
    void SetUp() override {
        UnzipEngineTest::SetUp();
        if (HasFatalFailure()) return;
        History();
        CloneTarget();
        Edit("main/a.c", "one\ntwo\nthree\n", "fourth");
        Edit("main/a.c", "one\ntwo\nthree\nfour\n", "fifth");
        zip = Bundle("late.zip", {"-c", "4", "-c", "5"});
    }
    // A local revision of a.c on the target, in a change of its own.
    void LocalRev(int rev, int change, const char *digest) {
        // Writes a change and then the revision's db.rev row directly, with no submit and no
        // archive. The head tables are left alone; a test that depends on the head there has to
        // add that row itself, as ConcurrentChangesSinceTheAnalysis does.
        WithTargetDm([&](Dm &dm) {
            DmrChange ch;
            ch.CHchange = ch.CHkey = change;
            ch.CHstatus = 1;
            ch.CHuser.Set("local");
            DmrDesc d;
            d.DEkey = change;
            Error e;
            dm.PutChange(ch, &d, &e);
            DmrRev r;
            r.REdfile.Set("//depot/main/a.c");
            r.RErev = rev;
            r.REchange = change;
            r.REaction = ActEdit;
            r.REsize = 3;
            // Fills the 16 bytes by repeating the two characters: "ab" gives a, b, a, b and so on.
            // The value need not be the digest of any content, it just has to differ from the
            // imported revision's and from that of another local one.
            for (int i = 0; i < 16; i++) r.REdigest[i] = (unsigned char)digest[i % 2];
            r.REafile.Set("//depot/main/a.c");
            r.REarev.Set(("1." + std::to_string(change)).c_str());
            kit::PutRawRow(dm, TBL_REV, &r);
        });
    }
};

TEST_F(UnzipConflictTest, LaterChangesAreNewThenPresentAfterTheImport) {
    {
        // This Import closes at the end of the block, before a separate q9d replays the journal
        // into the same root.
        Import im(target.Dir(), zip);
        ASSERT_EQ(im.Parse(), "");
        EXPECT_EQ(im.engine->ContextCount(), 1);
        EXPECT_EQ(im.engine->ContextRev(0)->RErev, 2);
        ASSERT_EQ(im.Analyze(), "");
        EXPECT_EQ(im.engine->NewRevisionCount(), 2);
        EXPECT_EQ(im.Rev("//depot/main/a.c", 3)->localHeadSlot, 0);
        int64_t st[DmUnzipData::StatCount];
        im.engine->GetStatistics(st);
        EXPECT_EQ(st[4], 1);
    }
    ReplaySourceJournal();
    Import im(target.Dir(), zip);
    ASSERT_EQ(im.Parse(), "");
    // Analysed twice: the same answer.
    for (int pass = 0; pass < 2; pass++) {
        // The second pass works on results the first one left in the same records. Counts such as
        // presentCount must be set anew and not added to: change 4 has one revision, so 1 is right
        // in both passes and 2 would mean leftovers.
        ASSERT_EQ(im.Analyze(), "") << pass;
        EXPECT_EQ(im.engine->NewRevisionCount(), 0);
        EXPECT_EQ(im.engine->NewChangeCount(), 0);
        // a.c#4 came from change 5, the second of the two late edits. Its archive was named after
        // that change, hence 1.5 for the librarian revision taken from the target's row.
        EXPECT_EQ(im.Rev("//depot/main/a.c", 4)->presentChange, 5);
        EXPECT_EQ(S(im.Rev("//depot/main/a.c", 4)->targetLbrRev), "1.5");
        EXPECT_EQ(im.engine->Change(0)->presentCount, 1);
    }
    int64_t st[DmUnzipData::StatCount];
    im.engine->GetStatistics(st);
    EXPECT_EQ(st[4], 1);
    EXPECT_EQ(st[10], 2);
}

TEST_F(UnzipConflictTest, NewerHeadHoldingEveryImportedRevisionIsNoConflict) {
    // After the replay the target has a.c#3 and #4 exactly as the bundle does, and the local #5
    // lies on top. A head beyond the bundle's is a conflict only if an imported revision is not
    // found below it.
    ReplaySourceJournal();
    LocalRev(5, 6, "ab");
    Import im(target.Dir(), zip);
    ASSERT_EQ(im.Parse(), "");
    EXPECT_EQ(im.Analyze(), "");
    EXPECT_EQ(im.engine->NewRevisionCount(), 0);
    EXPECT_EQ(im.engine->ConflictCount(), 0);
}

TEST_F(UnzipConflictTest, LocalEditsAfterTheContextConflict) {
    // These take the very numbers the bundle wants to bring, #3 and #4, with other changes and
    // digests. Both histories agree up to the context a.c#2 and part after it.
    LocalRev(3, 6, "ab");
    LocalRev(4, 7, "cd");
    {
        // The same bundle is analysed twice, by two imports. With a reporter both local revisions
        // are listed and counted and the error stays empty; without one the analysis ends at the
        // first, so the count is 1.
        ListReporter seen;
        Import im(target.Dir(), zip);
        ASSERT_EQ(im.Parse(), "");
        EXPECT_EQ(im.Analyze(&seen), "");
        EXPECT_EQ(seen.seen, (std::vector<std::string>{"Conflict: change 6 //depot/main/a.c#3 (edit).",
                                                       "Conflict: change 7 //depot/main/a.c#4 (edit)."}));
        EXPECT_EQ(im.engine->ConflictCount(), 2);
    }
    Import im(target.Dir(), zip);
    ASSERT_EQ(im.Parse(), "");
    EXPECT_EQ(im.Analyze(), "Conflict: change 6 //depot/main/a.c#3 (edit).");
    EXPECT_EQ(im.engine->ConflictCount(), 1);
}

// The bundle builds on a.c#2, which has to be the same revision in the target. Here it is changed
// or removed in the checkpoint before the replay, while the bundle itself stays intact.
TEST_F(UnzipConflictTest, ContextThatDiffersOrIsMissingHere) {
    struct Row {
        const char *name;
        bool drop;
        const char *digest;
    } rows[] = {{"digest differs", false, "0123456789ABCDEF0123456789ABCDEF"},
                {"missing", true, "2094B601DAAC3D68F5AED51D3C20F7CD"}};
    for (const Row &r : rows) {
        RunShell("rm -rf " + target.Dir() + "/* && mkdir -p " + target.Dir());
        CloneTarget([&](std::string &ckp) {
            // Finds the record by its start and then widens to the whole line. eol counts the
            // newline, so erasing leaves no blank line behind in the checkpoint.
            size_t at = ckp.find("@db.rev@ @//depot/main/a.c@ 2 ");
            ASSERT_NE(at, std::string::npos);
            size_t bol = ckp.rfind('\n', at) + 1, eol = ckp.find('\n', at) + 1;
            if (r.drop) ckp.erase(bol, eol - bol);
            else Replace(ckp, "2094B601DAAC3D68F5AED51D3C20F7CD", r.digest);
        });
        Import im(target.Dir(), zip);
        ASSERT_EQ(im.Parse(), "");
        // The newest message first.
        EXPECT_EQ(im.Analyze(), std::string("Cannot import //depot/main/a.c#2 because it is not common to both file "
                                            "histories.\nCannot import //depot/main/a.c#2 "
                                            "(2094B601DAAC3D68F5AED51D3C20F7CD) over //depot/main/a.c#2 (") +
                                    r.digest + ")")
            << r.name;
    }
}

// Without a digest on both sides the context revision is compared by its
// columns, of its lazy-copy word only the lazy-copy flag: a character set
// of its own here is the same revision, another flag is not.
TEST_F(UnzipConflictTest, ContextWithoutADigestComparesTheLazyFlagOnly) {
    // word is put into the lazy-copy column of the target's a.c#2, and common says whether the
    // revision still counts as the bundle's context. 16777216 is bit 24 and 4 is bit 2; neither
    // touches bit 0, the lazy-copy flag, which is the one that makes a difference.
    struct Row {
        const char *name;
        const char *word;
        bool common;
    } rows[] = {{"character set", "16777216", true}, {"task stream", "4", true}, {"lazy copy", "1", false}};
    for (const Row &r : rows) {
        RunShell("rm -rf " + target.Dir() + "/* && mkdir -p " + target.Dir());
        CloneTarget([&](std::string &ckp) {
            size_t at = ckp.find("@db.rev@ @//depot/main/a.c@ 2 ");
            ASSERT_NE(at, std::string::npos);
            size_t bol = ckp.rfind('\n', at) + 1, eol = ckp.find('\n', at);
            std::vector<std::string> cols;
            std::string line = ckp.substr(bol, eol - bol);
            // Splits at single blanks so that joining gives back the same line. The condition
            // allows from to equal the size on purpose: a line that ends in a blank then yields
            // one last empty column, and "a b " becomes {"a", "b", ""} and "a b " again.
            for (size_t from = 0; from <= line.size();) {
                size_t sp = line.find(' ', from);
                if (sp == std::string::npos) sp = line.size();
                cols.push_back(line.substr(from, sp - from));
                from = sp + 1;
            }
            // Columns count from 0 with "@pv@", the version and the table name in front, so the
            // file is column 3 and the revision 4. The digest at 10 and the lazy-copy word at 13
            // are checked by their known values first; with another record layout the test stops
            // here and does not overwrite some other column.
            ASSERT_GE(cols.size(), 17u) << line;
            ASSERT_EQ(cols[10], "2094B601DAAC3D68F5AED51D3C20F7CD") << line;
            ASSERT_EQ(cols[13], "0") << line;
            cols[10] = "00000000000000000000000000000000";
            cols[13] = r.word;
            line.clear();
            for (const std::string &col : cols) line += (line.empty() ? "" : " ") + col;
            ckp.replace(bol, eol - bol, line);
        });
        // The ASSERTs in the hook leave the hook only, and CloneTarget would go on with an
        // unedited checkpoint. This check ends the test instead.
        if (HasFatalFailure()) return;
        Import im(target.Dir(), zip);
        ASSERT_EQ(im.Parse(), "");
        // Looks for one phrase and not the full text, because the three rows are about whether the
        // context is accepted, not about the wording.
        const std::string told = im.Analyze();
        EXPECT_EQ(told.find("is not common to both file histories") == std::string::npos, r.common) << r.name << "\n"
                                                                                                    << told;
    }
}

TEST_F(UnzipConflictTest, PresentRevisionsAreNotLockedAndOneFileLocksOnce) {
    // In the first round both revisions of a.c are new to the target, which gives one row at #3,
    // the lower of the two. In the second the replay has made both present, so there is nothing
    // left to lock.
    for (bool imported : {false, true}) {
        if (imported) ReplaySourceJournal();
        Import im(target.Dir(), zip);
        ASSERT_EQ(im.Parse(), "");
        ASSERT_EQ(im.Analyze(), "");
        EXPECT_EQ(im.engine->LockImportedFiles(nullptr, false, StrRef("tester"), StrRef("imp"), &im.e), 1);
        std::vector<std::string> opened;
        // The table is filtered by client because the cloned target may hold opened files of the
        // source's own workspaces, which are no concern of the import.
        for (const DmrWorking &w : TargetRows<DmrWorking>(TBL_WORKING))
            if (S(w.WOclient) == "imp") opened.push_back(S(w.WOdfile) + "#" + std::to_string(w.WOhrev));
        EXPECT_EQ(opened, imported ? std::vector<std::string>{} : std::vector<std::string>{"//depot/main/a.c#3"});
        im.engine->UnlockImportedFiles(nullptr, false, StrRef("tester"), StrRef("imp"), &im.e);
        EXPECT_EQ(im.Text(), "");
        for (const DmrWorking &w : TargetRows<DmrWorking>(TBL_WORKING)) EXPECT_NE(S(w.WOclient), "imp");
    }
}

// The head captured by the analysis must still be the head at the commit.
TEST_F(UnzipConflictTest, ConcurrentChangesSinceTheAnalysis) {
    Import im(target.Dir(), zip);
    ASSERT_EQ(im.Parse(), "");
    ASSERT_EQ(im.Analyze(), "");
    // Run once while nothing has moved, to show that the check passes on an unchanged head. The
    // error is shared with the second call, so it has to be empty here for the later text to be
    // that call's own.
    im.engine->CheckConcurrentChanges(&im.e);
    EXPECT_EQ(im.Text(), "");
    LocalRev(3, 6, "ab");
    // LocalRev fills db.rev alone, so the new revision is also put into db.revhx, where the head
    // of a file that is not deleted is kept. The message names a.c#2, the head the analysis had
    // seen, and not the #3 that replaced it.
    WithTargetDm([&](Dm &dm) {
        for (const DmrRev &r : kit::TableRows<DmrRev>(dm, TBL_REV))
            if (S(r.REdfile) == "//depot/main/a.c" && r.RErev == 3) kit::PutRawRow(dm, TBL_REVHX, &r);
    });
    im.engine->CheckConcurrentChanges(&im.e);
    EXPECT_EQ(im.Text(),
              "Conflict: A concurrent modification to //depot/main/a.c#2 occurred during this "
              "push/fetch/unzip operation, causing the import step to be halted.");
}

// The integration decisions, each over a bundle of the row.
TEST_F(UnzipEngineTest, IntegrationDecisions) {
    History();
    std::string whole = Bundle("b.zip", {"//depot/..."});
    std::string branch = Bundle("c3.zip", {"-c", "3"});
    FreshTarget();
    // Each record's own decision, or with deciding the one it is written
    // by: an "into" record with its partner goes as its partner does.
    auto decisions = [&](const std::string &zip, bool deciding = false) {
        // Every call makes its own Import, so the decisions depend on the bundle and on what the
        // target holds at that moment. The target change is appended only where one was set, as in
        // "import @3".
        Import im(target.Dir(), zip);
        EXPECT_EQ(im.Parse(), "");
        EXPECT_EQ(im.Analyze(), "");
        std::vector<std::string> out;
        for (int i = 0; i < im.engine->IntegrationCount(); i++) {
            const DmpImportedIntegration *in = im.engine->Integration(i);
            const DmpImportedIntegration *by = in;
            if (deciding && DmHow::IsInto(in->in.INhow) && in->partnerSlot >= 0)
                by = im.engine->Integration(in->partnerSlot);
            out.push_back(S(in->in.INtfile) + " " + DmUnzipData::DecisionName(by->integDecision) +
                          (in->targetChange >= 0 ? " @" + std::to_string(in->targetChange) : ""));
        }
        return out;
    };
    // Only the branch: its sources are neither in the bundle nor here.
    EXPECT_EQ(decisions(branch), (std::vector<std::string>{"//depot/main/a.c import", "//depot/main/b.c import",
                                                           "//depot/rel/a.c dangling", "//depot/rel/b.c dangling"}));
    // Seen by themselves, the records stored under main look importable. Their partners under rel
    // are dangling because main/a.c and main/b.c are neither in the bundle nor here, and with
    // deciding both directions of a branch show that shared result.
    EXPECT_EQ(decisions(branch, true),
              (std::vector<std::string>{"//depot/main/a.c dangling", "//depot/main/b.c dangling",
                                        "//depot/rel/a.c dangling", "//depot/rel/b.c dangling"}));
    // An "into" record without its partner is judged by its revisions; one
    // of a change outside the bundle is not imported.
    std::string odd = work.Path("odd.zip");
    RunShell("cp " + whole + " " + odd);
    std::string text = Entry(odd, "integrationdata.jnl");
    // The numbers after the two files are the source range, the target range, how and the change.
    // The first edit drops the partner of main/a.c's record, which is then judged on its own. The
    // second moves main/b.c's record from change 3 to 9, a change the bundle does not have.
    Replace(text, "@pv@ 0 @db.integed@ @//depot/rel/a.c@ @//depot/main/a.c@ 0 2 0 1 2 3 \n", "");
    Replace(text, "@//depot/main/b.c@ @//depot/rel/b.c@ 0 1 0 1 3 3 ",
            "@//depot/main/b.c@ @//depot/rel/b.c@ 0 1 0 1 3 9 ");
    PutEntry(odd, "integrationdata.jnl", text);
    EXPECT_EQ(decisions(odd),
              (std::vector<std::string>{"//depot/main/a.c import", "//depot/main/b.c change not imported",
                                        "//depot/rel/b.c import"}));
    // After the import every record is already present.
    ReplaySourceJournal();
    EXPECT_EQ(decisions(whole, true),
              (std::vector<std::string>{"//depot/main/a.c already present", "//depot/main/b.c already present",
                                        "//depot/rel/a.c already present", "//depot/rel/b.c already present"}));
    // A "from" record whose target revision is here: imported under the
    // local change holding it.
    Edit("main/a.c", "one\ntwo\nthree\n", "fourth");
    std::string late = Bundle("c4.zip", {"-c", "4"});
    // The record says that rel/a.c#1 came from main/a.c#3 in change 4. The target already has
    // rel/a.c#1, from change 3, so the record is imported under 3 and not under its own number.
    PutEntry(late, "integrationdata.jnl", "@pv@ 0 @db.integed@ @//depot/rel/a.c@ @//depot/main/a.c@ 2 3 0 1 2 4 \n");
    EXPECT_EQ(decisions(late), (std::vector<std::string>{"//depot/rel/a.c import @3"}));
}

// Archive decisions over the target's own archives, one table per
// situation: "decision target-librarian-revision" for each revision.
struct UnzipArchiveTest : UnzipEngineTest {
    // Runs one import up to the archive decisions and returns a line for each revision, in slot
    // order. The target's librarian file and revision follow the decision where there are any, and
    // "kind" is added for a new archive whose low four type bits are not zero. No archive is
    // transferred and nothing is committed, but outside a preview change numbers may be drawn,
    // which the next call will notice.
    std::vector<std::string> Decide(const std::string &zip, bool preview = false, bool retain = false,
                                    int *counterBefore = nullptr, int *counterAfter = nullptr) {
        Import im(target.Dir(), zip);
        // Passing false makes the checker go by whether an archive exists, without comparing its
        // content to the digest. It has to be attached before AnalyzeArchives, which is the step
        // that needs it.
        FetchArchiveChecker checker(im.services.get(), false);
        im.engine->SetArchiveChecker(&checker);
        if (retain) im.engine->SetRetainLbrRevisions();
        EXPECT_EQ(im.Parse(), "");
        EXPECT_EQ(im.Analyze(), "");
        // The counter is read directly before and after AnalyzeArchives, so the difference is what
        // that one step drew and not anything from reading or conflict analysis.
        if (counterBefore) *counterBefore = im.dm->GetCounterInt(StrRef("change"), 0, &im.e);
        im.engine->AnalyzeArchives(preview, &im.e);
        EXPECT_EQ(im.Text(), "");
        if (counterAfter) *counterAfter = im.dm->GetCounterInt(StrRef("change"), 0, &im.e);
        std::vector<std::string> out;
        for (int i = 0; i < im.engine->RevisionCount(); i++) {
            const DmpImportedRevision *r = im.engine->Revision(i);
            std::string line = S(r->rev.REdfile) + "#" + std::to_string(r->rev.RErev) + " " +
                               DmUnzipData::ArchiveDecisionName(r->archiveDecision);
            if (!r->targetLbrRev.IsEmpty()) line += " " + S(r->targetLbrFile) + " " + S(r->targetLbrRev);
            if (r->archiveDecision == AD_NEW && (r->targetLbrType & 0xf))
                line += " kind " + std::to_string(r->targetLbrType & 0xf);
            out.push_back(line);
        }
        return out;
    }
    // Copies the source's archive tree to the place where the target's depot map leads. Together
    // with a replayed journal or a clone this makes the target complete: rows and archives both.
    void CopyArchives() { ASSERT_EQ(RunShell("cp -r " + root.Path("depot") + " " + target.Dir() + "/"), 0); }
    // Adds options behind the existing manifest text, so the schema version and case handling the
    // server wrote stay in force.
    void Manifest(const std::string &zip, const std::string &extra) {
        PutEntry(zip, "MANIFEST", Entry(zip, "MANIFEST") + extra);
    }
};

TEST_F(UnzipArchiveTest, NewArchivesAndLazyCopiesOfTheBundle) {
    History();
    std::string zip = Bundle("b.zip", {"//depot/..."});
    FreshTarget();
    int before = 0, after = 0;
    // New archives are named after one number drawn per change; the lazy
    // copies share their sources in the bundle; a delete has no archive.
    EXPECT_EQ(Decide(zip, false, false, &before, &after),
              (std::vector<std::string>{
                  "//depot/main/a.c#1 new //depot/main/a.c 1.1", "//depot/main/a.c#2 new //depot/main/a.c 1.2",
                  "//depot/main/b.c#1 new //depot/main/b.c 1.1", "//depot/main/d.txt#1 new //depot/main/d.txt 1.1",
                  "//depot/main/d.txt#2 none", "//depot/rel/a.c#1 source", "//depot/rel/b.c#1 source"}));
    // Changes 1 and 2 bring archives and take one number each. Change 3 has nothing but lazy
    // copies and takes none here.
    EXPECT_EQ(after - before, 2);
    // With the partner's names kept nothing is drawn.
    EXPECT_EQ(Decide(zip, false, true, &before, &after)[1], "//depot/main/a.c#2 new //depot/main/a.c 1.2");
    EXPECT_EQ(after, before);
    Tunables::Set(StrRef("lbr.autocompress=1"));
    // The first run in this test drew 1 and 2 from the target's counter and the run with kept
    // names drew none, so the next new archive is named 1.3. With autocompress on, its type also
    // changes from text to kind 3.
    EXPECT_EQ(Decide(zip)[0], "//depot/main/a.c#1 new //depot/main/a.c 1.3 kind 3");
    Tunables::Unset(StrRef("lbr.autocompress"));
}

TEST_F(UnzipArchiveTest, PresentRevisionsWithAndWithoutTheirArchives) {
    History();
    std::string zip = Bundle("b.zip", {"//depot/..."});
    FreshTarget();
    ReplaySourceJournal();
    // A preview does not look for the archives: every revision counts as already here by its rows,
    // although the target has no archive file at all yet.
    std::vector<std::string> preview = Decide(zip, true);
    for (const std::string &l : preview) EXPECT_NE(l.find(" already"), std::string::npos) << l;
    // Without the archives here: fetch them only.
    std::vector<std::string> bare = Decide(zip);
    // Now the missing files are noticed. An ordinary revision is to have its archive fetched under
    // the name the target's row already has; the branched one is marked as lazy and points to the
    // archive it shares, a.c's 1.2. The delete needs no content and remains "already".
    EXPECT_EQ(bare[0], "//depot/main/a.c#1 arch-only //depot/main/a.c 1.1");
    EXPECT_EQ(bare[4], "//depot/main/d.txt#2 already //depot/main/d.txt 1.2");
    EXPECT_EQ(bare[5], "//depot/rel/a.c#1 arch-only-lazy //depot/main/a.c 1.2");
    CopyArchives();
    for (const std::string &l : Decide(zip)) EXPECT_NE(l.find(" already"), std::string::npos) << l;
}

TEST_F(UnzipArchiveTest, LazyCopiesOfArchivesHereUseTheNewestEqualContent) {
    History();
    CloneTarget();
    // Keeps the checkpoint of change 3 under another name, because the next CloneTarget writes
    // over it and the last part of the test wants that older state back.
    RunShell("cp " + work.Path("ckp") + " " + work.Path("ckp3"));
    // a.c#3 holds a.c#1's content again; old/a.c is a lazy copy of it.
    Edit("main/a.c", "one\n", "back to one");
    // A target with a.c#1 and a.c#3 of that content: the newer one serves.
    RunShell("rm -rf " + target.Dir() + "/*");
    CloneTarget();
    CopyArchives();
    RunResult p = c.Run("user-populate", {}, {"-d", "old", "//depot/main/a.c", "//depot/old/a.c"});
    ASSERT_TRUE(p.HasMessage("(change 5)")) << p.AllText();
    std::string lazy = Bundle("c5.zip", {"-c", "5"});
    std::string both = Bundle("c45.zip", {"-c", "4", "-c", "5"});
    // This bundle has the copy without its source, so an archive of the target has to serve. Both
    // 1.1 and 1.4 hold the text "one", and the newer is expected.
    EXPECT_EQ(Decide(lazy), (std::vector<std::string>{"//depot/old/a.c#1 target //depot/main/a.c 1.4"}));
    // A target of change 3: the lazy copy shares its source in the same
    // bundle, although a.c#1's archive is here too.
    RunShell("rm -rf " + target.Dir() + "/*");
    ASSERT_EQ(RunShell(Q9() + " -r " + target.Dir() + " -jr " + work.Path("ckp3") + " >/dev/null 2>&1"), 0);
    CopyArchives();
    std::vector<std::string> d = Decide(both);
    ASSERT_EQ(d.size(), 2u);
    // (a.c,v holds 1.4 already: copied with the source's archives.)
    EXPECT_EQ(d[0], "//depot/main/a.c#3 audit-only //depot/main/a.c 1.4");
    EXPECT_EQ(d[1], "//depot/old/a.c#1 source");
}

// A lazy copy whose archive file is not here is matched to an archive of
// equal content through the integration records it came by: a record of
// how the copy came from its source leads there, a record in the other
// direction ("branch into") leads nowhere.
TEST_F(UnzipArchiveTest, OnlyRecordsOfWhereACopyCameFromLeadToAnArchive) {
    History();
    CloneTarget();
    CopyArchives();
    RunResult p = c.Run("user-populate", {}, {"-d", "old", "//depot/main/a.c", "//depot/old/a.c"});
    ASSERT_TRUE(p.HasMessage("(change 4)")) << p.AllText();
    // In the integration records how 2 says that the copy was branched from its source and 3 that
    // it was branched into the other file. The rest of the record stays equal in both rounds, so
    // the direction alone decides whether the target's archive is found.
    for (const auto &[how, decision] :
         std::vector<std::pair<std::string, std::string>>{{"2", "target //depot/main/a.c 1.2"}, {"3", ""}}) {
        SCOPED_TRACE("how " + how);
        std::string zip = Bundle("c4-" + how + ".zip", {"-c", "4"});
        // The copy names an archive file this server never had.
        EditEntry(zip, "changedata.jnl", [](std::vector<std::string> &l) {
            for (std::string &line : l)
                if (line.find("@db.rev@ @//depot/old/a.c@") != std::string::npos)
                    Replace(line, "@//depot/main/a.c@", "@//depot/away/a.c@");
        });
        EditEntry(zip, "integrationdata.jnl", [&](std::vector<std::string> &l) {
            for (std::string &line : l)
                if (line.find("@db.integed@ @//depot/old/a.c@ @//depot/main/a.c@") != std::string::npos) {
                    // The line ends in a blank, so the search starts one character before it. For
                    // a tail of "1 2 4 " the inner rfind stops at the blank before the change 4
                    // and the outer one at the blank before the how 2; one further is the first
                    // character to replace.
                    const size_t how0 = line.rfind(' ', line.rfind(' ', line.size() - 2) - 1) + 1;
                    line.replace(how0, line.find(' ', how0) - how0, how);
                }
        });
        const std::vector<std::string> d = Decide(zip);
        ASSERT_EQ(d.size(), 1u);
        if (!decision.empty()) {
            EXPECT_EQ(d[0], "//depot/old/a.c#1 " + decision);
        } else {
            EXPECT_EQ(d[0].find(" target "), std::string::npos) << d[0];
        }
    }
}

// A revision already here counts as present when its archive is; with
// digests verified its content must also give its digest, except for a
// keyworded type, whose digest is of the expanded text: its archive is
// taken on its existence.
TEST_F(UnzipArchiveTest, KeywordedRevisionsArePresentByTheirArchiveAlone) {
    RunShell("mkdir -p " + ws.Path("main"));
    ws.Write("main/k.txt", "$Id$\nkw\n");
    ws.Write("main/p.txt", "plain\n");
    Ok(c.Run("user-add", {}, {"-t", "text+k", "main/k.txt"}));
    Ok(c.Run("user-add", {}, {"main/p.txt"}));
    Ok(c.Run("user-submit", {}, {"-d", "two kinds"}));
    // Opened on the source's own root, in this process, because the archives to be checked are the
    // ones the running server has just written. The depot root must point there too.
    Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
    DmServicesConfig config;
    config.depotRoot.Set(root.Dir().c_str());
    Error e;
    DmServices services(&dm, nullptr, config, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    FetchArchiveChecker checker(&services, true);
    DmrRev keyed, plain;
    // The source has exactly two revisions at this point, so whatever is not k.txt is p.txt.
    for (const DmrRev &r : Rows<DmrRev>(TBL_REV)) (S(r.REdfile) == "//depot/main/k.txt" ? keyed : plain) = r;
    // The bits in 0x30 are the keyword part of the type. If the add had not set them, the checks
    // on keyed below would be testing a second plain file.
    ASSERT_TRUE(keyed.REtype & 0x30);
    EXPECT_TRUE(checker.VerifyPresent(plain, &e));
    EXPECT_TRUE(checker.VerifyPresent(keyed, &e));
    DmrRev otherPlain = plain, otherKeyed = keyed;
    // Changes one bit of each digest while the archives stay intact. The plain revision must then
    // fail, as its content is compared, and the keyworded one must still pass.
    otherPlain.REdigest[0] ^= 1;
    otherKeyed.REdigest[0] ^= 1;
    EXPECT_FALSE(checker.VerifyPresent(otherPlain, &e)) << "a digest that is not its content's";
    EXPECT_TRUE(checker.VerifyPresent(otherKeyed, &e));
    // Without verification the wrong digest goes unnoticed for the plain file as well, so it was
    // the digest and nothing else that made the verifying checker refuse it.
    FetchArchiveChecker unverified(&services, false);
    EXPECT_TRUE(unverified.VerifyPresent(otherPlain, &e));
    // Existence is required of keyworded files too. The missing file makes the answer false and is
    // not reported as an error.
    ASSERT_EQ(RunShell("mv " + root.Path("depot/main/k.txt,v") + " " + root.Path("k.txt,v.away")), 0);
    EXPECT_FALSE(checker.VerifyPresent(keyed, &e)) << "no archive, nothing present";
    EXPECT_FALSE(e.Test()) << ErrorText(e);
}

TEST_F(UnzipArchiveTest, WholeRcsFilesOnlyWhereNoneIsHere) {
    History();
    std::string zip = Bundle("b.zip", {"//depot/..."});
    Manifest(zip, "push-options = sendFullArchive\n");
    FreshTarget();
    int before = 0, after = 0;
    std::vector<std::string> d = Decide(zip, false, false, &before, &after);
    // With whole RCS files the revisions inside keep the names the partner gave them, so the
    // target takes over 1.1 and 1.2 and does not number them afresh. The lazy copies still share
    // their source in the bundle.
    EXPECT_EQ(d[0], "//depot/main/a.c#1 new-RCS //depot/main/a.c 1.1");
    EXPECT_EQ(d[1], "//depot/main/a.c#2 new-RCS //depot/main/a.c 1.2");
    EXPECT_EQ(d[5], "//depot/rel/a.c#1 source");
    // The counter is raised past the copied names.
    EXPECT_GE(after, 2);
    // A ",v" of that name here: a new archive instead.
    RunShell("mkdir -p " + target.Path("depot/main") + " && cp " + root.Path("depot/main/a.c,v") + " " +
             target.Path("depot/main/"));
    d = Decide(zip);
    // Its revisions' archives are here with their content.
    EXPECT_EQ(d[0], "//depot/main/a.c#1 audit-only //depot/main/a.c 1.1");
    // The decision is made for each file: a.c has a ",v" here and is only audited, while b.c next
    // to it has none and is still copied whole.
    EXPECT_EQ(d[2], "//depot/main/b.c#1 new-RCS //depot/main/b.c 1.1");
}

// The arriving archive of a slot takes this server's librarian fields;
// only a decision that asked for an archive takes one.
TEST_F(UnzipArchiveTest, RemapOfArrivingArchives) {
    History();
    std::string zip = Bundle("b.zip", {"//depot/..."});
    Manifest(zip, "push-options = sendCompressedBinary\n");
    FreshTarget();
    // Set before the analysis, which then plans kind 3 for the new text archives, and removed
    // before the ASSERT that follows, so that a failure there does not leave it on for other
    // tests.
    Tunables::Set(StrRef("lbr.autocompress=1"));
    Import im(target.Dir(), zip);
    FetchArchiveChecker checker(im.services.get(), false);
    im.engine->SetArchiveChecker(&checker);
    ASSERT_EQ(im.Parse(), "");
    ASSERT_EQ(im.Analyze(), "");
    im.engine->AnalyzeArchives(false, &im.e);
    Tunables::Unset(StrRef("lbr.autocompress"));
    ASSERT_EQ(im.Text(), "");
    const DmpImportedRevision &a1 = *im.engine->Revision(0);
    ASSERT_EQ(a1.archiveDecision, AD_NEW);
    // arrivingType is the type the partner says its archive has, and the result is either the
    // error or the return value with the resulting kind. Slot 0 is a.c#1, slot 4 the delete of
    // d.txt, slot 5 the branched rel/a.c, and 99999 lies beyond the seven revisions.
    struct Row {
        const char *name;
        int slot;
        int arrivingType;
        const char *result;
    } rows[] = {
        // The types agree and the partner sends compressed bytes: kept so.
        {"types agree", 0, a1.targetLbrType, "0 kind 7"},
        {"types differ", 0, 0, "0 kind 3"},
        {"lazy copy of a bundle revision", 5, 0,
         "Partner server sent an unexpected archive! For index 5, the supplied archive was //depot/main/a.c 1.2, but "
         "our archive decision was source."},
        {"a delete", 4, 0,
         "Partner server sent an unexpected archive! For index 4, the supplied archive was //depot/main/d.txt 1.2, "
         "but our archive decision was none."},
        {"outside the revisions", 99999, 0,
         "Partner server sent an unexpected archive! For index 99999, the supplied archive was //depot/x 1.1, but our "
         "archive decision was unknown."},
    };
    for (const Row &r : rows) {
        // Revision gives null for a slot outside the bundle. The row is then tried with a made-up
        // archive name, which the message has to repeat.
        const DmpImportedRevision *rev = im.engine->Revision(r.slot);
        DmrRev arriving = rev ? rev->rev : DmrRev();
        if (!rev) {
            arriving.REafile.Set("//depot/x");
            arriving.REarev.Set("1.1");
        }
        arriving.REatype = r.arrivingType;
        Error e;
        // The arriving row and its two librarian fields are rewritten in place. On success they
        // carry the names this server chose in the analysis, whatever the partner called the
        // archive.
        int rcs = im.engine->ApplyRemap(r.slot, arriving, arriving.REafile, arriving.REarev, &e);
        std::string got =
            e.Test() ? ErrorText(e) : std::to_string(rcs) + " kind " + std::to_string(arriving.REatype & 0xf);
        EXPECT_EQ(got, r.result) << r.name;
        if (!e.Test()) {
            EXPECT_EQ(S(arriving.REafile), "//depot/main/a.c");
            EXPECT_EQ(S(arriving.REarev), S(a1.targetLbrRev));
        }
    }
}

// After a failed import the archives it wrote go; those that were here
// stay, however many come before.
TEST_F(UnzipArchiveTest, CleaningRemovesOnlyWhatTheImportWrote) {
    History();
    // The target is cloned with its archives at change 3, so most of the bundle is already here.
    // Changes 4 and 5 then add one new archive and two lazy copies, one sharing that new archive
    // and one sharing an archive of the target.
    CloneTarget();
    CopyArchives();
    Edit("main/a.c", "one\ntwo\nthree\n", "fourth");
    RunResult p = c.Run("user-populate", {}, {"-d", "old", "//depot/main/...", "//depot/old/..."});
    ASSERT_TRUE(p.HasMessage("(change 5)")) << p.AllText();
    std::string zip = Bundle("b.zip", {"//depot/..."});
    Tunables::Set(StrRef("lbr.autocompress=1"));
    Import im(target.Dir(), zip);
    FetchArchiveChecker checker(im.services.get(), false);
    im.engine->SetArchiveChecker(&checker);
    ASSERT_EQ(im.Parse(), "");
    ASSERT_EQ(im.Analyze(), "");
    im.engine->AnalyzeArchives(false, &im.e);
    Tunables::Unset(StrRef("lbr.autocompress"));
    ASSERT_EQ(im.Text(), "");
    std::vector<std::string> decisions;
    const DmpImportedRevision *fresh = nullptr;
    for (int i = 0; i < im.engine->RevisionCount(); i++) {
        const DmpImportedRevision *r = im.engine->Revision(i);
        decisions.push_back(S(r->rev.REdfile) + "#" + std::to_string(r->rev.RErev) + " " +
                            DmUnzipData::ArchiveDecisionName(r->archiveDecision));
        // The list compared below has exactly one "new" entry, a.c#3, so the pointer left after
        // the loop is the one the cleaning has to act on.
        if (r->archiveDecision == AD_NEW) fresh = r;
    }
    EXPECT_EQ(decisions, (std::vector<std::string>{"//depot/main/a.c#1 already", "//depot/main/a.c#2 already",
                                                   "//depot/main/a.c#3 new", "//depot/main/b.c#1 already",
                                                   "//depot/main/d.txt#1 already", "//depot/main/d.txt#2 already",
                                                   "//depot/old/a.c#1 source", "//depot/old/b.c#1 target",
                                                   "//depot/rel/a.c#1 already", "//depot/rel/b.c#1 already"}));
    ASSERT_TRUE(fresh);
    // The new archive as the transfer would have written it.
    std::string written = target.Path("depot/main/a.c,d/" + S(fresh->targetLbrRev) + ".gz");
    // No transfer is run in this test, so the file is made by hand where a compressed archive of
    // that name belongs: in the directory "a.c,d", with ".gz" behind the librarian revision.
    ASSERT_EQ(RunShell("mkdir -p " + target.Path("depot/main/a.c,d") + " && echo three | gzip > " + written), 0);
    // Lists every file under the depot with its checksum in a fixed order. Comparing two such
    // listings shows a file that was removed as well as one that was altered.
    std::string listing = "cd " + target.Path("depot") + " && find . -type f | sort | xargs md5sum";
    std::string before = ShellOutput(listing);
    FetchArchiveCleaner cleaner(im.services.get());
    im.engine->CleanFailedArchives(cleaner);
    EXPECT_FALSE(access(written.c_str(), F_OK) == 0);
    std::string after = ShellOutput(listing);
    std::string expect = before;
    size_t at = expect.find("./main/a.c,d/" + S(fresh->targetLbrRev) + ".gz\n");
    ASSERT_NE(at, std::string::npos) << before;
    size_t bol = expect.rfind('\n', at) + 1;
    // Removes the new archive's line from the listing taken before the cleaning. The 17 is the 13
    // characters of "./main/a.c,d/" and the 4 of ".gz" with its newline; together with the length
    // of the revision it reaches just past the end of the line.
    expect.erase(bol, at + S(fresh->targetLbrRev).size() + 17 - bol);
    EXPECT_EQ(after, expect);
}

TEST_F(UnzipArchiveTest, CleaningRemovesACopiedRcsFile) {
    History();
    std::string zip = Bundle("b.zip", {"//depot/..."});
    Manifest(zip, "push-options = sendFullArchive\n");
    FreshTarget();
    Import im(target.Dir(), zip);
    FetchArchiveChecker checker(im.services.get(), false);
    im.engine->SetArchiveChecker(&checker);
    ASSERT_EQ(im.Parse(), "");
    ASSERT_EQ(im.Analyze(), "");
    im.engine->AnalyzeArchives(false, &im.e);
    ASSERT_EQ(im.Text(), "");
    // Slot 2 is b.c#1. Confirms that the whole-file decision was taken, since with an ordinary new
    // archive the cleaning would be looking for a different file.
    ASSERT_EQ(im.engine->Revision(2)->archiveDecision, AD_NEW_RCS);
    // The copies the transfer would have made.
    ASSERT_EQ(RunShell("mkdir -p " + target.Path("depot/main") + " && cp " + root.Path("depot/main/b.c,v") + " " +
                       root.Path("depot/main/a.c,v") + " " + target.Path("depot/main/")),
              0);
    FetchArchiveCleaner cleaner(im.services.get());
    im.engine->CleanFailedArchives(cleaner);
    // The cleaning has to remove the ",v" files themselves and not just revisions in them. Only
    // files are listed, so directories left empty make no difference.
    EXPECT_EQ(ShellOutput("cd " + target.Dir() + " && find depot -type f"), "");
}

// The commit of the changes and revisions the analysis found new.
struct UnzipCommitTest : UnzipArchiveTest {
    // The first and last change number the latest Commit gave out, or -1 for both if it had
    // nothing to write. The second commit of one bundle is recognised by that.
    int first = 0, last = 0;
    std::string Commit(const std::string &zip) {
        // Takes the steps in the order a real import needs: the archive analysis decides the
        // librarian names the rows will carry, then the tables are locked, then the rows are
        // written under those locks. The lock set is declared after the Import, so it is released
        // before the Import closes the dm.
        Import im(target.Dir(), zip);
        FetchArchiveChecker checker(im.services.get(), false);
        im.engine->SetArchiveChecker(&checker);
        EXPECT_EQ(im.Parse(), "");
        EXPECT_EQ(im.Analyze(), "");
        im.engine->AnalyzeArchives(false, &im.e);
        DbLockSet ls(im.dm->Env());
        im.engine->LockForCommit(ls, &im.e);
        im.engine->Commit(ls, first, last, nullptr, &im.e);
        return im.Text();
    }
    // The server's answer to a command as a client shows it.
    static std::string Show(kit::TestClient &client, const char *func, const std::vector<std::string> &args) {
        // Without the tag variable the server answers with plain text lines, the form in which the
        // two servers' output can be compared.
        client.UnsetVar("tag");
        return Lines(client.Run(func, {}, args));
    }
    // The target's tables without the counters a refused commit may draw.
    std::string TablesButCounters() {
        // A refused commit may already have drawn change numbers for its archives, and these are
        // not given back. Leaving out db.counters lets the test demand that every other table is
        // unchanged. Each line of the dump ends in a newline, which the loop relies on.
        std::string keep, all = TargetDump();
        size_t p = 0;
        while (p < all.size()) {
            size_t nl = all.find('\n', p);
            std::string line = all.substr(p, nl - p + 1);
            if (line.find("@db.counters@") == std::string::npos) keep += line;
            p = nl + 1;
        }
        return keep;
    }
};

// A bundle of the source committed into a fresh target: the target's
// server lists and prints the same revisions; a second commit of the same
// bundle finds everything present and writes nothing.
TEST_F(UnzipCommitTest, BundleOfOneServerShowsTheSameRevisionsOnAnother) {
    History();
    Edit("main/a.c", "one\ntwo\nthree\n", "third edit");
    std::string zip = Bundle("b.zip", {"//depot/..."});
    FreshTarget();
    ASSERT_EQ(Commit(zip), "");
    // The target had no changes, so the four imported ones keep the numbers 1 to 4 they had on the
    // source.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 4);
    // The target gave each change the source's number, so the source's
    // archives are the ones its revisions name.
    CopyArchives();
    kit::TestClient t;
    // The server is started on the target's root once Commit has returned and its Import has
    // closed the database.
    ASSERT_TRUE(
        t.SpawnServer(target.Dir(), {"-L", target.Path("log")}, {"TEMP=" + target.Dir()}, target.Path("stderr")));
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"//..."}, {"-a", "//..."}, {"//depot/main/d.txt"}}) {
        std::string here = Show(c, "user-files", args);
        // Two empty answers would be equal as well, so the source's listing has to contain
        // something before the comparison means anything.
        EXPECT_NE(here, "");
        EXPECT_EQ(Show(t, "user-files", args), here) << args[0];
    }
    for (const char *file : {"//depot/main/a.c#2", "//depot/main/a.c", "//depot/rel/b.c"})
        EXPECT_EQ(Show(t, "user-print", {file}), Show(c, "user-print", {file})) << file;
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{{"-s", "2"}, {"-s", "3"}})
        EXPECT_EQ(Show(t, "user-describe", args), Show(c, "user-describe", args)) << args[1];
    for (const char *file : {"//depot/rel/...", "//depot/main/a.c"})
        EXPECT_EQ(Show(t, "user-filelog", {file}), Show(c, "user-filelog", {file})) << file;
    EXPECT_EQ(TargetRows<DmrInteged>(TBL_INTEGED).size(), 4u);
    // The deleted file's head is in db.revdx, the others' in db.revhx.
    std::vector<std::string> deleted, live;
    for (const DmrRev &r : TargetRows<DmrRev>(TBL_REVDX)) deleted.push_back(S(r.REdfile));
    for (const DmrRev &r : TargetRows<DmrRev>(TBL_REVHX)) live.push_back(S(r.REdfile));
    EXPECT_EQ(deleted, (std::vector<std::string>{"//depot/main/d.txt"}));
    EXPECT_EQ(live,
              (std::vector<std::string>{"//depot/main/a.c", "//depot/main/b.c", "//depot/rel/a.c", "//depot/rel/b.c"}));
    // db.revcx must have one row for each revision in db.rev; commands that look up revisions by
    // change would otherwise miss some.
    EXPECT_EQ(TargetRows<DmrRevCx>(TBL_REVCX).size(), TargetRows<DmrRev>(TBL_REV).size());

    // The second commit of the same bundle finds every change, revision and integration here. The
    // dump still includes the counters, so it also shows that no number was drawn for nothing.
    std::string before = TargetDump();
    EXPECT_EQ(Commit(zip), "");
    EXPECT_EQ(first, -1);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(TargetDump(), before);
}

// A change number taken here refuses the commit before any row is written.
TEST_F(UnzipCommitTest, RefusedCommitWritesNothing) {
    History();
    std::string zip = Bundle("b.zip", {"//depot/..."});
    FreshTarget();
    // The row is put straight into db.change, which leaves the change counter alone. The import
    // can therefore still draw 3 and run into the number that is taken.
    WithTargetDm([](Dm &dm) {
        DmrChange ch;
        ch.CHchange = ch.CHkey = 3;
        ch.CHuser.Set("other");
        ch.CHclient.Set("elsewhere");
        ch.CHdesc.Set("made here\n");
        Error e;
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e));
        t->Put(&ch, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    });
    // Changes 1 and 2 keep the numbers reserved for their new archives;
    // change 3, of lazy copies only, draws the next one, which is taken.
    std::string before = TablesButCounters();
    EXPECT_EQ(Commit(zip),
              "An attempt was made to import 3 into this server, but a change record for that change is "
              "already present!");
    EXPECT_EQ(TablesButCounters(), before);
}

// The number is what follows "1.". An empty name or another branch, such as "2.1", gives -1
// without an error, as there is simply no number to take; "1.x" gives -1 and an error, because
// something that ought to be a number is not.
TEST(UnzipLbrRev, NumbersOfLibrarianRevisions) {
    struct Row {
        const char *rev;
        int number;
        bool error;
    } rows[] = {{"1.5", 5, false}, {"1.1200", 1200, false}, {"2.1", -1, false}, {"", -1, false}, {"1.x", -1, true}};
    for (const Row &r : rows) {
        Error e;
        EXPECT_EQ(DmUnzipData::ParseLbrRev(StrRef(r.rev), &e), r.number) << r.rev;
        EXPECT_EQ(e.Test(), r.error) << r.rev;
        if (r.error) { EXPECT_EQ(ErrorText(e), "Invalid changelist number 'x'."); }
    }
}

}   // namespace
