// "export" through q9d: checkpoint and journal records from a position as
// tagged records, the position record a follower continues from, the -l,
// -T and -F options, the refusals, and super access.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/gate_helper.h"

using kit::RunResult;

namespace {

// Gives each test a server of its own with a super user and a write user, and a history in a known
// state: checkpoint 1 holds the users and protections, and journal 1, the live one, holds a
// counter set after it. The tests run exports against these numbers, so a further checkpoint in
// this set-up would shift what "-c 1", "-j 0" and "-j 1" mean in all of them. A failed ASSERT here
// keeps the test's body from running.
struct Export : ::testing::Test {
    GateServer s;
    void SetUp() override {
        s.PutUser("boss");
        s.PutUser("dev");
        s.PutProtections({{"boss", "super", "//..."}, {"dev", "write", "//..."}});
        // Checkpoint 1 of the rows; journal 0 rotated; the live journal 1
        // gets a counter's row in a transaction.
        std::string out;
        ASSERT_EQ(RunShell("cd '" + s.root.Dir() + "' && " + kit::DefaultServerProgram() + " -r '" + s.root.Dir() +
                               "' -jc 2>&1",
                           &out),
                  0)
            << out;
        // The counter is set after the checkpoint so that its row lands in journal 1, where the
        // journal test looks for "nightly".
        auto cl = s.Client();
        RunResult r = cl->Run("user-counter", {{"user", "boss"}}, {"nightly", "5"});
        ASSERT_TRUE(r.Released()) << r.Describe();
    }
    // Each call opens a new client, so nothing carries over between two exports but the position
    // passed in the arguments. The check holds for refused commands too: it asks that the server
    // let the client go, not that the export worked.
    RunResult Run(const std::vector<std::string> &args, const char *user = "boss") {
        auto cl = s.Client();
        RunResult r = cl->Run("user-export", {{"user", user}}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        return r;
    }
    // The records before the position record, by "op" and "table".
    static std::vector<std::string> Ops(const RunResult &r) {
        std::vector<std::string> ops;
        // Written as i + 1 < size() because size() - 1 would wrap round on an empty result; with
        // no records the loop is skipped and the list is empty.
        for (size_t i = 0; i + 1 < r.records.size(); i++)
            ops.push_back(r.records[i].Value("op") + " " + r.records[i].Value("table"));
        return ops;
    }
};

TEST_F(Export, CheckpointInPiecesAndToItsEnd) {
    RunResult all = Run({"-c", "1"});
    ASSERT_GT(all.records.size(), 5u) << all.Describe();
    // At the checkpoint's end the position turns from a checkpoint into a journal: "journal" is 1,
    // the journal that carries on from checkpoint 1, and the absent "checkpoint" tells the caller
    // there is no more of it to ask for.
    EXPECT_EQ(all.records.back().Value("journal"), "1") << all.Describe();
    EXPECT_EQ(all.records.back().Get("checkpoint"), nullptr);

    RunResult first = Run({"-c", "1", "-l", "3"});
    // Three records and the position record: the position does not count against -l, so a piece
    // that was cut short can still be continued.
    ASSERT_EQ(first.records.size(), 4u) << first.Describe();
    // The position has the form "1#" and a place within checkpoint 1. It goes back to -c as it
    // came; the test reads no meaning into the part after "#".
    const std::string at = first.records.back().Value("checkpoint");
    ASSERT_EQ(at.rfind("1#", 0), 0u) << first.Describe();
    RunResult rest = Run({"-c", at});
    // The first piece and the rest, each without its position record, must add up to the uncut
    // export. A record sent twice or dropped at the seam changes the length of the list.
    std::vector<std::string> joined = Ops(first), tail = Ops(rest);
    joined.insert(joined.end(), tail.begin(), tail.end());
    EXPECT_EQ(joined, Ops(all));
    EXPECT_EQ(rest.records.back().Value("journal"), "1");

    // A table's columns by their names, in journal form.
    bool sawUser = false;
    for (const auto &t : all.records)
        if (t.Value("table") == "db.user" && t.Value("USuser") == "dev") sawUser = t.Value("op") == "pv";
    EXPECT_TRUE(sawUser) << all.Describe();
}

TEST_F(Export, LiveJournalThenFollowFromItsEnd) {
    RunResult r = Run({"-j", "1"});
    ASSERT_FALSE(r.records.empty()) << r.Describe();
    const auto &pos = r.records.back();
    const std::string end = pos.Value("pos");
    ASSERT_EQ(end.rfind("1/", 0), 0u) << r.Describe();
    EXPECT_EQ(pos.Value("atend"), "0");
    // The offset counts bytes from the journal's start, so at the end it equals the file's size.
    // The size is read after the export, which holds as long as nothing is appended to the journal
    // in between.
    EXPECT_EQ(end, "1/" + std::to_string(s.Journal().size()));
    bool counterRow = false, complete = false;
    for (const auto &t : r.records) {
        if (t.Value("table") == "db.counters" && t.Value("COname") == "nightly") counterRow = true;
        if (t.Value("op") == "ex" && t.Value("markers") == "complete") complete = true;
    }
    EXPECT_TRUE(counterRow) << r.Describe();
    EXPECT_TRUE(complete) << r.Describe();

    // Stopped short by -l: the position, but no "atend".
    RunResult part = Run({"-j", "1", "-l", "1"});
    ASSERT_FALSE(part.records.empty()) << part.Describe();
    EXPECT_LT(part.records.size(), r.records.size()) << part.Describe();
    EXPECT_NE(part.records.back().Get("pos"), nullptr) << part.Describe();
    EXPECT_EQ(part.records.back().Get("atend"), nullptr) << part.Describe();

    // Asking again from the end gives the position record alone, with the same position, so a
    // follower can repeat the call until the journal grows.
    RunResult again = Run({"-j", end});
    ASSERT_EQ(again.records.size(), 1u) << again.Describe();
    EXPECT_EQ(again.records[0].Value("pos"), end);
    EXPECT_EQ(again.records[0].Value("atend"), "0");

    // Started at an "ex" marker whose "mx" came before: still complete.
    const std::string text = s.Journal();
    // The newline in the search ties the marker to the start of a line, and ex + 1 steps over it:
    // with the newline at byte 499 the export starts at byte 500, on the marker's "@". The two
    // records expected are the marker and the position, as nothing follows the last "ex" in the
    // journal.
    const size_t ex = text.rfind("\n@ex@ ");
    ASSERT_NE(ex, std::string::npos) << text;
    RunResult fromEx = Run({"-j", "1/" + std::to_string(ex + 1)});
    ASSERT_EQ(fromEx.records.size(), 2u) << fromEx.Describe();
    EXPECT_EQ(fromEx.records[0].Value("op"), "ex");
    EXPECT_EQ(fromEx.records[0].Value("markers"), "complete");

    // Raw: the same journal as text through the journal sender.
    RunResult raw = Run({"-r", "-j", "1"});
    std::string sent;
    // All values are joined before the search, so the check depends neither on the name of the
    // variable that carries the text nor on where the text is split between records.
    for (const auto &t : raw.records)
        for (const auto &v : t.vars) sent += v.second;
    EXPECT_NE(sent.find("@db.counters@ @nightly@"), std::string::npos) << raw.Describe();

    // A rotated journal read to its end moves the caller on.
    RunResult old = Run({"-j", "0"});
    ASSERT_FALSE(old.records.empty()) << old.Describe();
    // A bare "1", with no "/" and offset, is the next journal from its start and can be given to
    // -j as it is. "atend" is absent because there is still a journal to read.
    EXPECT_EQ(old.records.back().Value("pos"), "1") << old.Describe();
    EXPECT_EQ(old.records.back().Get("atend"), nullptr);
}

// A transaction larger than the journal's buffer goes out in blocks, the
// first opened by an "mx" marker: that marker never says the journal is
// complete, the "ex" that ends the transaction does.
TEST_F(Export, AnOpeningMarkerIsNotComplete) {
    std::string words;
    // The words come to 3090 bytes (10 of 6, 90 of 7 and 300 of 8, blanks included), about three
    // times the 1024-byte buffer set below, so the job's transaction cannot fit in one block.
    for (int i = 0; i < 400; i++) words += " word" + std::to_string(i);
    auto cl = s.Client(83, {"-v", "dbjournal.bufsize=1024"});
    cl->QueueForm("Job: new\nStatus: open\nUser: boss\nDescription:\n\t" + words + "\n");
    RunResult job = cl->Run("user-job", {{"user", "boss"}}, {"-i"});
    ASSERT_TRUE(job.HasMessage("saved.")) << job.AllText();
    const std::string text = s.Journal();
    // The last "mx" is taken, so the export starts inside the job's transaction and runs to its
    // end. That is why exactly one "ex" is expected below, whatever the journal held before.
    const size_t mx = text.rfind("\n@mx@ ");
    ASSERT_NE(mx, std::string::npos) << text;

    RunResult r = Run({"-j", "1/" + std::to_string(mx + 1)});
    ASSERT_GE(r.records.size(), 3u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("op"), "mx");
    // The variable must be missing altogether, not merely hold another value: a follower that took
    // an opening marker for "complete" would act on half a transaction.
    EXPECT_EQ(r.records[0].Get("markers"), nullptr) << r.Describe();
    int opening = 0, closing = 0;
    for (const auto &t : r.records) {
        if (t.Value("op") == "mx") {
            opening++;
            EXPECT_EQ(t.Get("markers"), nullptr);
        } else if (t.Value("op") == "ex") {
            closing++;
            EXPECT_EQ(t.Value("markers"), "complete");
        }
    }
    EXPECT_GE(opening, 1);
    EXPECT_EQ(closing, 1) << r.Describe();
}

TEST_F(Export, ExcludedTablesAndFilter) {
    RunResult all = Run({"-c", "1"});
    RunResult cut = Run({"-c", "1", "-T", "db.user,db.protect"});
    std::vector<std::string> want;
    for (const std::string &op : Ops(all))
        if (op.find(" db.user") == std::string::npos && op.find(" db.protect") == std::string::npos) want.push_back(op);
    EXPECT_EQ(Ops(cut), want);
    // Guards the comparison above: had the checkpoint held no rows of the two tables, an export
    // that ignored -T would pass it.
    EXPECT_LT(want.size(), Ops(all).size());
    EXPECT_EQ(Ops(Run({"-c", "1", "-T", "user,protect"})), Ops(all)) << "words without db. drop nothing";

    RunResult only = Run({"-c", "1", "-F", "table=db.user"});
    // The rows of boss and dev, and the position record.
    ASSERT_GE(only.records.size(), 3u) << only.Describe();
    for (const std::string &op : Ops(only)) EXPECT_EQ(op, "pv db.user");
    EXPECT_EQ(only.records.back().Value("journal"), "1") << "the position record passes no filter";
}

TEST_F(Export, Refusals) {
    const std::string usage =
        "Usage: export [ -f -r -F <filter> -j <journal> -c <checkpoint> -l <lines> -J "
        "<prefix> -T <tableexcludelist> -P <filterpattern>]";
    ScratchDir elsewhere("q9elsewhere");
    // Most cases name something that exists, so the refusal can come only from the option under
    // test: checkpoint 1 is there but not with -r, and journal 0 is there but not under those
    // prefixes. "x1" is no number and is read as 0. "sub/../../x" starts inside the root, yet its
    // two steps up from "sub" end above it. Journal 2 is one past the live journal.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{}, "A journal or checkpoint number is required (-j or -c)"},
        {{"-c", "0"}, "Checkpoint 0 is not available"},
        {{"-c", "x1"}, "Checkpoint 0 is not available"},
        {{"-r", "-c", "1"}, "Checkpoint 1 is not available"},
        {{"-j", "2"}, "Journal 2 is not available"},
        {{"-j", "0", "-J", "../journal"}, "Journal prefix '../journal' must be a path under the server root."},
        {{"-j", "0", "-J", "sub/../../x"}, "Journal prefix 'sub/../../x' must be a path under the server root."},
        {{"-j", "0", "-J", elsewhere.Path("x")},
         "Journal prefix '" + elsewhere.Path("x") + "' must be a path under the server root."},
        {{"-j", "0", "-x"}, usage},
        {{"-j", "0", "arg"}, usage},
    };
    for (const Case &k : cases) {
        RunResult r = Run(k.args);
        // A refusal comes before any output: not even a position record is sent, which a caller
        // might otherwise continue from.
        EXPECT_TRUE(r.records.empty()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.message)) << k.message << "\n" << r.Describe();
    }
    // A prefix inside the root names the rotated files there.
    RunResult in = Run({"-j", "0", "-J", s.root.Path("journal")});
    // An absolute prefix is accepted when it lies under the root. The message names the file made
    // from it, prefix, ".jnl." and number, which shows that the prefix got past the check the
    // cases above fail.
    EXPECT_TRUE(in.HasMessage("journal.jnl.0")) << in.Describe();
    // Only super reads the journal.
    RunResult dev = Run({"-j", "1"}, "dev");
    EXPECT_TRUE(dev.records.empty());
    EXPECT_TRUE(dev.HasMessage("You don't have permission for this operation.")) << dev.Describe();
}

}   // namespace

namespace {

// Journal text split into its fields: "@" quotes a text, "@@" inside it
// is one "@"; other fields end at a blank.
std::vector<std::string> Fields(const std::string &line) {
    std::vector<std::string> out;
    // The loop has no step of its own, so each branch must move i forward. The line "@pv@ 3 @a@@b@
    // @@" gives "pv", "3", "a@b" and an empty text; empty fields are kept, or the columns after
    // them would shift. It takes a single line, so a quoted text must not run over a newline.
    for (size_t i = 0; i < line.size();) {
        if (line[i] == ' ') {
            i++;
            continue;
        }
        std::string f;
        if (line[i] == '@') {
            for (i++; i < line.size(); i++) {
                if (line[i] != '@') f += line[i];
                else if (i + 1 < line.size() && line[i + 1] == '@') f += line[i++];
                else break;
            }
            i++;
        } else {
            while (i < line.size() && line[i] != ' ') f += line[i++];
        }
        out.push_back(f);
    }
    return out;
}

// Adds two db.rev rows, written straight into the tables, and takes a second checkpoint that holds
// them. Its tests therefore export with "-c 2"; checkpoint 1 was made before the rows existed.
struct ExportRevs : Export {
    void SetUp() override {
        // Must come first: it makes checkpoint 1, which is what gives the checkpoint below the
        // number 2.
        Export::SetUp();
        Dm dm(GetTableList(), s.root.Dir().c_str(), nullptr, nullptr);
        for (const char *f : {"//depot/a/x.c", "//depot/b/y.c"}) {
            DmrRev r;
            r.REdfile.Set(f);
            r.RErev = 1;
            r.REchange = 1;
            r.REdate = 1700000000;
            r.REdigest[0] = 0xAB;
            r.REsize = 12;
            r.REafile.Set(f);
            r.REarev.Set("1.1");
            kit::PutRow(dm, TBL_REV, r);
        }
        std::string out;
        ASSERT_EQ(RunShell("cd '" + s.root.Dir() + "' && " + kit::DefaultServerProgram() + " -r '" + s.root.Dir() +
                               "' -jc 2>&1",
                           &out),
                  0)
            << out;
    }
};

// Every table record of a checkpoint export carries the values of the
// same record in a "q9d -jd" dump of the root, column by column.
TEST_F(ExportRevs, ColumnsEqualTheDump) {
    std::string out;
    // The dump's name is relative, so the change of directory is what puts d1 in the root, where
    // it is read back below.
    ASSERT_EQ(RunShell("cd '" + s.root.Dir() + "' && " + kit::DefaultServerProgram() + " -r '" + s.root.Dir() +
                           "' -jd d1 2>&1",
                       &out),
              0)
        << out;
    // Whole rows are the keys, so the order of the dump does not matter, but a row with one column
    // more, less or different is not found.
    std::set<std::vector<std::string>> dumped;
    const std::string dump = s.root.Read("d1");
    for (size_t at = 0, nl; at < dump.size(); at = nl + 1) {
        nl = dump.find('\n', at);
        // A last line without a newline ends at the text's end; the next start is then past the
        // size and the loop stops.
        if (nl == std::string::npos) nl = dump.size();
        std::vector<std::string> f = Fields(dump.substr(at, nl - at));
        if (!f.empty() && f[0] == "pv") dumped.insert(f);
    }
    RunResult r = Run({"-c", "2"});
    size_t compared = 0;
    for (const auto &t : r.records) {
        // Counters move with every checkpoint; the dump is taken later.
        if (t.Value("op") != "pv" || t.Value("table") == "db.counters") continue;
        // Rebuilds the row as the dump writes it: operation, version, table, then the columns. The
        // first three variables of a record are skipped as those leading ones, so this relies on
        // the export sending exactly three before the columns, and the columns in the table's
        // order.
        std::vector<std::string> f{"pv", t.Value("version"), t.Value("table")};
        for (size_t i = 3; i < t.vars.size(); i++) f.push_back(t.vars[i].second);
        EXPECT_TRUE(dumped.count(f)) << t.Value("table") << " " << f.size() << "\n" << dump;
        compared++;
    }
    // The two users and the two revisions already make four; without this an export with no table
    // rows would pass.
    EXPECT_GE(compared, 4u) << r.Describe();
}

// -f gives each value in its display form; -P keeps the records whose
// depot path the patterns map, and every record of a table without one.
TEST_F(ExportRevs, FormattedValuesAndPathPatterns) {
    // The first two cases show the same rows stored and displayed: revision 1 becomes "#1", action
    // 0 becomes "add", and 1700000000 becomes its date in UTC, so the server has to run in that
    // zone. With two patterns the "xf:" one takes //depot/a back out of what "if:" let in. An
    // "ic:" pattern alone drops neither depot file.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> revs;                            // depot files of the db.rev records
        std::vector<std::pair<std::string, std::string>> first;   // of the first db.rev record
    } cases[] = {
        {{}, {"//depot/a/x.c", "//depot/b/y.c"}, {{"RErev", "1"}, {"REaction", "0"}, {"REdate", "1700000000"}}},
        {{"-f"},
         {"//depot/a/x.c", "//depot/b/y.c"},
         {{"RErev", "#1"}, {"REaction", "add"}, {"REtype", "text"}, {"REdate", "2023/11/14 22:13:20"}}},
        {{"-P", "if://depot/a/..."}, {"//depot/a/x.c"}, {}},
        {{"-P", "if://depot/...", "-P", "xf://depot/a/..."}, {"//depot/b/y.c"}, {}},
        {{"-P", "ic://ws/..."}, {"//depot/a/x.c", "//depot/b/y.c"}, {}},
    };
    for (const Case &k : cases) {
        std::vector<std::string> args{"-c", "2"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        RunResult r = Run(args);
        std::vector<std::string> revs;
        const kit::TaggedRecord *first = nullptr;
        bool users = false;
        for (const auto &t : r.records) {
            if (t.Value("table") == "db.user") users = true;
            if (t.Value("table") != "db.rev") continue;
            revs.push_back(t.Value("REdfile"));
            // Points into r.records, which lives until the end of this round, so the pointer must
            // not be kept beyond it.
            if (!first) first = &t;
        }
        const std::string what = k.args.empty() ? "none" : k.args.back();
        EXPECT_EQ(revs, k.revs) << what;
        EXPECT_TRUE(users) << what << ": a table without path columns is kept";
        for (const auto &[name, value] : k.first) {
            // Stops the test before the null pointer is used if the export gave no db.rev record.
            ASSERT_NE(first, nullptr) << what;
            EXPECT_EQ(first->Value(name), value) << what << " " << name;
        }
    }
    RunResult bad = Run({"-c", "2", "-P", "zz://x"});
    EXPECT_TRUE(bad.records.empty()) << bad.Describe();
    EXPECT_TRUE(bad.HasMessage("-P filter patterns must take the form: [ic:|xc:|if:|xf:]//pattern")) << bad.Describe();
}

}   // namespace
