// unload and reload through q9d: each kind's rows go into its unload file
// (checked with md5sum, stat and zcat) and come back unchanged; refusals
// change nothing; -a selects by owner and date; -o delivers the file and
// leaves a stored one alone; a damaged file or a missing revision row
// stops a reload before it writes.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/dbarray.h"
#include "dm/streams/dmstream.h"
#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/serverlocks.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

// Copies by pointer and length, so the result outlives the row it came from and a comparison
// covers the full stored length.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// Writes the 16 digest bytes as 32 lower-case digits, the form md5sum prints, so the two can be
// compared as strings. A byte 0xa7 gives digits[10] = 'a' from its high half, then '7' from the
// low one.
std::string Hex(const unsigned char *d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; i++) s += digits[d[i] >> 4], s += digits[d[i] & 0xf];
    return s;
}

// Fixture of the unload tests: a server with an ordinary depot, an unload depot and a stream
// depot, and a client t-ws with two submitted files. Its helpers read the tables directly, so a
// test can take a text snapshot, run a command and compare.
struct UnloadTest : ReportServer {
    void Configure() override {
        Depot("depot", 0);
        Depot("unload", 5);
        Depot("s", 3, "1");
    }
    void SetUp() override {
        ReportServer::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // tested here before the client is used.
        if (HasFatalFailure()) return;
        c.QueueForm("Client: t-ws\nOwner: tester\nRoot: " + ws.Dir() + "\nView:\n\t//depot/... //t-ws/...\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).Released());
        RunShell("mkdir -p " + ws.Path("a"));
        // Both files go into one submit, so each stands at revision 1 of change 1; the autoreload
        // tests expect exactly that in their listings.
        ws.Write("a/f", "one\n");
        ws.Write("a/g", "two\n");
        ASSERT_TRUE(c.Run("user-add", {}, {"a/f", "a/g"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "first"}).HasMessage("submitted."));
    }
    // Every row of the tables, one line each, as the schema exports them.
    std::string Dump(std::initializer_list<int> tables) {
        std::string out;
        WithDm([&](Dm &dm) {
            for (int table : tables) out += kit::TableText(dm, table);
        });
        return out;
    }
    // The snapshot for a client's round trip: its domain row and the tables that may hold rows for
    // it. Comparing the text finds a lost, added or altered row alike.
    std::string ClientTables() {
        return Dump({TBL_DOMAIN, TBL_VIEW, TBL_HAVE, TBL_WORKING, TBL_LOCKS, TBL_RESOLVE, TBL_TEMPLATEWX,
                     TBL_BODRESOLVE, TBL_BODTEXTWX});
    }
    // A name without a row gives a default-constructed DmrDomain and no failure of its own, so
    // callers should name domains that exist; SetDomain would otherwise store that blank row.
    DmrDomain Domain(const char *name) {
        for (const DmrDomain &d : Rows<DmrDomain>(TBL_DOMAIN))
            if (S(d.DOname) == name) return d;
        return DmrDomain();
    }
    // Turns a row's archive name into a path under the server root: the leading two slashes are
    // dropped and revision 1.0 is added, so //x/y becomes x/y,d/1.0. When the low four bits of the
    // archive type are 3 the stored file is compressed and ends in .gz.
    std::string Archive(const DmrRev &rev) {
        std::string path = root.Path(rev.REafile.Text() + 2) + ",d/1.0";
        return (rev.REatype & 0xf) == 3 ? path + ".gz" : path;
    }
    // A domain row changed in place.
    void SetDomain(const char *name, const std::function<void(DmrDomain &)> &f) {
        DmrDomain d = Domain(name);
        // Editing the row that was read, instead of building a new one, keeps the fields f does
        // not touch. Going round the server's commands lets a test reach states such as another
        // owner, an old access date or a foreign server id.
        f(d);
        PutRow(TBL_DOMAIN, &d);
    }
    void NewClient(const char *name) {
        // The root is the same directory as that of t-ws, so these clients suit tests that move
        // domains, not tests that sync files.
        c.QueueForm(std::string("Client: ") + name + "\nOwner: tester\nRoot: " + ws.Dir() +
                    "\nView:\n\t//depot/... //" + name + "/...\n");
        ASSERT_TRUE(c.Run("user-client", {}, {"-i"}).Released());
    }
    // The snapshot for refusals. It adds labels, streams, task-stream history and the unload
    // revisions, so a half-done unload shows even when the client tables look untouched.
    std::string Everything() {
        return ClientTables() + Dump({TBL_LABEL, TBL_STREAM, TBL_REVUX, TBL_REVTX, TBL_INTEGTX});
    }
    // Admin commands run from no workspace, so that none of them touches
    // the domains they move.
    RunResult Admin(const char *func, const std::vector<std::string> &args) {
        c.SetVar("client", "no-such-ws");
        RunResult r = c.Run(func, {}, args);
        // Set back at once, so that a plain c.Run after this one acts from t-ws again.
        c.SetVar("client", "t-ws");
        return r;
    }
};

// Fills the client's tables, unloads, checks the file against its revision row, tries a reload
// that must fail, then reloads and compares with the first snapshot.
TEST_F(UnloadTest, ClientRoundTripRestoresEveryRow) {
    // An opened, locked file with a pending resolve.
    ASSERT_TRUE(c.Run("user-edit", {}, {"a/f"}).Released());
    ASSERT_TRUE(c.Run("user-lock", {}, {"a/f"}).Released());
    // The resolve row is put in directly, without a merge. Its source //depot/b/f was never
    // submitted: the row only has to survive the trip through the file.
    DmrResolve rs;
    rs.RStfile.Set("//t-ws/a/f");
    rs.RSffile.Set("//depot/b/f");
    rs.RSsfrev = 0;
    rs.RSefrev = 1;
    rs.RSbfile.Set("//depot/b/f");
    PutRow(TBL_RESOLVE, &rs);
    // Taken after the lock and the resolve row are in place and before the unload, as this text is
    // what the reload has to reproduce.
    const std::string before = ClientTables();

    RunResult r = Admin("user-unload", {"-c", "t-ws"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("Client t-ws unloaded.")) << r.AllText();
    // The domain row itself stays behind; its type changes from 'c' to 'C', which marks the client
    // as unloaded.
    EXPECT_EQ(Domain("t-ws").DOtype, 'C');
    const std::string unloaded = ClientTables();
    // Since the domain row still carries the name, the searches look for client paths and view
    // rows and not for the bare name t-ws.
    EXPECT_EQ(unloaded.find("//t-ws/"), std::string::npos) << unloaded;
    EXPECT_EQ(unloaded.find("db.view t-ws"), std::string::npos) << unloaded;

    std::vector<DmrRev> ux = Rows<DmrRev>(TBL_REVUX);
    ASSERT_EQ(ux.size(), 1u);
    EXPECT_EQ(S(ux[0].REdfile), "//unload/client/t-ws.ckp");
    const std::string path = Archive(ux[0]);
    // Not compressed here, so the md5sum of the file itself must match the recorded digest. The
    // first 32 characters leave out the file name md5sum prints after it.
    EXPECT_EQ(ShellOutput("md5sum '" + path + "'").substr(0, 32), Hex(ux[0].REdigest));
    EXPECT_EQ(ShellOutput("stat -c %s '" + path + "'"), std::to_string(ux[0].REsize) + "\n");
    const std::string text = ReadFileBytes(path);
    // rfind with position 0 can match only at the start, so this asks that the text begin with the
    // header record.
    EXPECT_EQ(text.rfind("@nx@ 13 ", 0), 0u) << text;
    EXPECT_NE(text.find(" 99 0 0 0 0 @t-ws@ "), std::string::npos) << text;
    // Tables for which the steps above gave t-ws rows: the client and its view, the synced files,
    // the opened file, its lock and the resolve.
    for (const char *table : {"@db.domain@", "@db.view@", "@db.have@", "@db.working@", "@db.locks@", "@db.resolve@"})
        EXPECT_NE(text.find(table), std::string::npos) << table;

    // A name that fails ends the reload: the names after it are not
    // reloaded.
    r = Admin("user-reload", {"-c", "nosuch", "-c", "t-ws"});
    EXPECT_EQ(r.WorstSeverity(), 3) << r.AllText();
    EXPECT_FALSE(r.HasMessage("Client t-ws reloaded.")) << r.AllText();
    // Compared with the unloaded snapshot, so t-ws, named after the failing client, must not be
    // restored even in part.
    EXPECT_EQ(ClientTables(), unloaded);
    EXPECT_EQ(Rows<DmrRev>(TBL_REVUX).size(), 1u);

    r = Admin("user-reload", {"-c", "t-ws"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("Client t-ws reloaded.")) << r.AllText();
    // Every row as before, the access date included.
    EXPECT_EQ(ClientTables(), before);
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVUX).empty());
    // The path was worked out from the revision row before the reload; that row is gone by now, as
    // the line above checks.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(ReadFileBytes(root.Path("journal")).find("@unload_unlink@"), std::string::npos);
}

TEST_F(UnloadTest, LabelAndTaskStreamRoundTrips) {
    // Tags both submitted files, which gives the label rows of its own to move.
    ASSERT_TRUE(c.Run("user-tag", {}, {"-l", "rel", "//depot/..."}).Released());
    c.QueueForm("Stream: //s/task\nOwner: tester\nName: task\nParent: none\nType: task\nPaths:\n\tshare ...\n");
    Ok(c.Run("user-stream", {}, {"-i"}));
    // Task-stream history: a revision and an integration into the stream
    // with its reverse outside it.
    DmrRev rev;
    // Gives the fields not set below defined values before the row is stored.
    GetSchemas().rev->SetLowest(&rev);
    rev.REdfile.Set("//s/task/x");
    rev.RErev = 1;
    rev.REchange = 7;
    PutRow(TBL_REVTX, &rev);
    DmrInteged in;
    in.INtfile.Set("//s/task/x");
    in.INffile.Set("//depot/a/f");
    in.INefrev = 1;
    in.INetrev = 1;
    in.INhow = HowBranchFrom;
    in.INchange = 7;
    DmrInteged back;
    // The destination comes first: back becomes the mirror of in, filed under //depot/a/f. It lies
    // outside the stream's path, so a search by that path alone would miss it, yet it has to
    // travel with the stream.
    DmrInteged::Reverse(back, in);
    PutRow(TBL_INTEGTX, &in);
    PutRow(TBL_INTEGTX, &back);

    // One round trip each for a label and a task stream: the flag and name to pass, the word the
    // messages begin with, the domain type once unloaded, and the tables that must come back the
    // same.
    struct Case {
        const char *flag, *name, *title;
        char unloaded;
        std::initializer_list<int> tables;
    } cases[] = {
        {"-l", "rel", "Label", 'L', {TBL_DOMAIN, TBL_VIEW, TBL_LABEL}},
        {"-s", "//s/task", "Stream", 'S', {TBL_DOMAIN, TBL_STREAM, TBL_REVTX, TBL_INTEGTX}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Taken inside the loop, so each case is compared with the state just before its own
        // unload.
        const std::string before = Dump(k.tables);
        RunResult r = Admin("user-unload", {k.flag, k.name, "-z"});
        Ok(r);
        EXPECT_TRUE(r.HasMessage(std::string(k.title) + " " + k.name + " unloaded.")) << r.AllText();
        EXPECT_EQ(Domain(k.name).DOtype, k.unloaded);
        std::vector<DmrRev> ux = Rows<DmrRev>(TBL_REVUX);
        // One row exactly: the second case gets here only if the first one's reload removed its
        // own unload revision.
        ASSERT_EQ(ux.size(), 1u);
        const std::string path = Archive(ux[0]);
        // Compressed: the digest is the text's, the size the gzip file's.
        EXPECT_EQ(ShellOutput("zcat '" + path + "' | md5sum").substr(0, 32), Hex(ux[0].REdigest));
        EXPECT_EQ(ShellOutput("stat -c %s '" + path + "'"), std::to_string(ux[0].REsize) + "\n");
        if (k.unloaded == 'S') {
            // The whole table must be empty, and for integrations that includes the reverse row
            // filed under //depot/a/f.
            EXPECT_TRUE(Rows<DmrRev>(TBL_REVTX).empty());
            EXPECT_TRUE(Rows<DmrInteged>(TBL_INTEGTX).empty());
            std::vector<DmrStream> st = Rows<DmrStream>(TBL_STREAM);
            // The stream row is not removed but changes type, so the server still knows the stream
            // while its history is away.
            ASSERT_EQ(st.size(), 1u);
            EXPECT_EQ(st[0].STtype, ST_UNLOADED_TASK);
        } else {
            // No other label on this server has files, so an empty table means that the rows of
            // rel have left.
            EXPECT_TRUE(Rows<DmrLabel>(TBL_LABEL).empty());
        }
        // No -z here: the reload is not told that the file is compressed.
        r = Admin("user-reload", {k.flag, k.name});
        Ok(r);
        EXPECT_TRUE(r.HasMessage(std::string(k.title) + " " + k.name + " reloaded.")) << r.AllText();
        EXPECT_EQ(Dump(k.tables), before);
        EXPECT_TRUE(Rows<DmrRev>(TBL_REVUX).empty());
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// Runs a table of commands that must be refused. Each case sets up its obstacle, takes a snapshot,
// runs the command, compares, and undoes the obstacle so that the next case starts with a usable
// t-ws.
TEST_F(UnloadTest, RefusalsChangeNothing) {
    struct Case {
        const char *what;
        // Closures that work on the fixture. An ASSERT inside one leaves only that closure and the
        // loop goes on, so a failed setup is followed by the checks of its case.
        std::function<void()> setup, undo;
        const char *func;
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {"an exclusively opened file",
         [&] {
             // The +l type makes the open exclusive, and that is what holds the client back; the
             // undo reverts the file, since later cases use t-ws too.
             ws.Write("a/h", "x\n");
             ASSERT_TRUE(c.Run("user-add", {}, {"-t", "text+l", "a/h"}).Released());
         },
         [&] { ASSERT_TRUE(c.Run("user-revert", {}, {"a/h"}).Released()); },
         "user-unload",
         {"-c", "t-ws"},
         "Client t-ws has file(s) exclusively or globally opened or has promoted shelves, and may not be unloaded."},
        {"another user's client",
         [&] { SetDomain("t-ws", [](DmrDomain &d) { d.DOowner.Set("bob"); }); },
         [&] { SetDomain("t-ws", [](DmrDomain &d) { d.DOowner.Set("tester"); }); },
         "user-unload",
         {"-c", "t-ws"},
         "Client, label, or task stream t-ws is not owned by you."},
        {"a partitioned client",
         [&] { SetDomain("t-ws", [](DmrDomain &d) { d.DOoptions |= 0x10000; }); },
         [&] { SetDomain("t-ws", [](DmrDomain &d) { d.DOoptions &= ~0x10000; }); },
         "user-unload",
         {"-c", "t-ws"},
         "Can't unload partitioned client t-ws."},
        {"a development stream",
         [&] {
             // The mainline has to exist before the development stream can name it as parent. Both
             // stay afterwards, as no later case depends on their absence.
             c.QueueForm(
                 "Stream: //s/main\nOwner: tester\nName: main\nParent: none\nType: mainline\n"
                 "Paths:\n\tshare ...\n");
             Ok(c.Run("user-stream", {}, {"-i"}));
             c.QueueForm(
                 "Stream: //s/dev\nOwner: tester\nName: dev\nParent: //s/main\nType: development\n"
                 "Paths:\n\tshare ...\n");
             Ok(c.Run("user-stream", {}, {"-i"}));
         },
         [] {},
         "user-unload",
         {"-s", "//s/dev"},
         "//s/dev must be a task stream."},
        {"no such client", [] {}, [] {}, "user-unload", {"-c", "nope"}, "nope must be a client."},
        {"an autoreload label",
         [&] {
             // The label is left in place on purpose: the case further down that reloads AR needs
             // it, so the order of these two matters.
             c.QueueForm("Label: AR\nOwner: tester\nOptions: unlocked autoreload\nView:\n\t//depot/...\n");
             ASSERT_TRUE(c.Run("user-label", {}, {"-i"}).Released());
         },
         [] {},
         "user-unload",
         {"-l", "AR"},
         "AR has already been unloaded."},
        {"a loaded client", [] {}, [] {}, "user-reload", {"-c", "t-ws"}, "t-ws does not require reloading."},
        {"an autoreload label reloaded", [] {}, [] {}, "user-reload", {"-l", "AR"}, "AR does not require reloading."},
        {"-a alone", [] {}, [] {}, "user-unload", {"-a"}, "Usage: unload"},
        {"no name", [] {}, [] {}, "user-reload", {"-f"}, "Usage: reload"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        k.setup();
        // Taken after the setup, so the setup's own changes do not count as changes made by the
        // refused command.
        const std::string before = Everything();
        RunResult r = Admin(k.func, k.args);
        EXPECT_TRUE(r.HasMessage(k.message)) << r.AllText();
        EXPECT_EQ(Everything(), before);
        k.undo();
    }
}

// Shows that a refused name does not end an unload, in contrast to a reload, which stops at the
// first name that fails.
TEST_F(UnloadTest, ALockedDomainIsToldAndTheNextOneStillUnloaded) {
    NewClient("w2");
    // With this option bit set the client counts as locked, and unload asks for -L before it takes
    // it.
    SetDomain("t-ws", [](DmrDomain &d) { d.DOoptions |= 0x8; });
    RunResult r = Admin("user-unload", {"-c", "t-ws", "-c", "w2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Specify the '-L' flag in order to unload locked client t-ws.")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("Client w2 unloaded.")) << r.AllText();
    EXPECT_EQ(Domain("t-ws").DOtype, 'c');
    EXPECT_EQ(Domain("w2").DOtype, 'C');
    // The same client with -L goes through, so the lock alone had held it back.
    Ok(Admin("user-unload", {"-L", "-c", "t-ws"}));
    EXPECT_EQ(Domain("t-ws").DOtype, 'C');
}

// Ownership through a group: the label's owner is the group's name, and the user who runs the
// commands is a member.
TEST_F(UnloadTest, AGroupsLabelMovesForAMember) {
    c.QueueForm("Group: devs\nUsers:\n\ttester\n");
    Ok(c.Run("user-group", {}, {"-i"}));
    ASSERT_TRUE(c.Run("user-tag", {}, {"-l", "glab", "//depot/..."}).Released());
    // Set in the row after the tag, so the label is first made and filled by tester in the usual
    // way.
    SetDomain("glab", [](DmrDomain &d) { d.DOowner.Set("devs"); });
    RunResult r = Admin("user-unload", {"-l", "glab"});
    EXPECT_TRUE(r.HasMessage("Label glab unloaded.")) << r.AllText();
    r = Admin("user-reload", {"-l", "glab"});
    EXPECT_TRUE(r.HasMessage("Label glab reloaded.")) << r.AllText();
    // One row for each of the two tagged files, so the contents came back and not just the label's
    // domain.
    EXPECT_EQ(Rows<DmrLabel>(TBL_LABEL).size(), 2u);
}

// Three domains get an old access date while t-ws keeps its recent one, so owner and date can be
// told apart as grounds for selection.
TEST_F(UnloadTest, UnloadAllTakesTheOwnersDomainsByDate) {
    NewClient("w-old");
    c.QueueForm("Label: l-old\nOwner: tester\nView:\n\t//depot/...\n");
    ASSERT_TRUE(c.Run("user-label", {}, {"-i"}).Released());
    c.QueueForm("Label: b-old\nOwner: bob\nView:\n\t//depot/...\n");
    ASSERT_TRUE(c.Run("user-label", {}, {"-i"}).Released());
    for (const char *name : {"w-old", "l-old", "b-old"})
        SetDomain(name, [](DmrDomain &d) { d.DOaccess = 1500000000; });   // 2017

    // The date 1500000000 lies before 2020. Of the old domains w-old and l-old belong to tester
    // and go; b-old is bob's and stays, and t-ws is tester's but too recent.
    RunResult r = Admin("user-unload", {"-a", "-d", "2020/01/01"});
    Ok(r);
    EXPECT_EQ(Domain("w-old").DOtype, 'C');
    EXPECT_EQ(Domain("l-old").DOtype, 'L');
    EXPECT_EQ(Domain("b-old").DOtype, 'l');
    EXPECT_EQ(Domain("t-ws").DOtype, 'c');

    // With -al only labels are taken, and naming another user needs -f as well; without it b-old
    // must stay loaded.
    r = Admin("user-unload", {"-al", "-u", "bob"});
    EXPECT_TRUE(r.HasMessage("Specify the '-f' flag in order to unload clients or labels owned by another user."))
        << r.AllText();
    EXPECT_EQ(Domain("b-old").DOtype, 'l');
    Ok(Admin("user-unload", {"-al", "-u", "bob", "-f"}));
    EXPECT_EQ(Domain("b-old").DOtype, 'L');
    EXPECT_EQ(Domain("t-ws").DOtype, 'c');
}

// Checks that -o hands the unload text to the client without unloading anything, and without
// disturbing a file already stored at the same place.
TEST_F(UnloadTest, OutputDeliversTheFileAndLeavesAStoredOneAlone) {
    // A backup of the client already stands at its unload file's place
    // ("t-ws" sums to 395: bucket 98).
    const std::string stored = root.Path("unload/client/98,d/t-ws.ckp,d/1.0");
    std::filesystem::create_directories(std::filesystem::path(stored).parent_path());
    WriteFileBytes(stored, "backup\n");
    const std::string sum = ShellOutput("md5sum '" + stored + "'");

    const std::string out = ws.Path("out.ckp");
    RunResult r = Admin("user-unload", {"-c", "t-ws", "-o", out});
    Ok(r);
    // The client is still loaded and no unload revision was recorded: -o makes a copy and moves
    // nothing.
    EXPECT_EQ(Domain("t-ws").DOtype, 'c');
    EXPECT_TRUE(Rows<DmrRev>(TBL_REVUX).empty());
    EXPECT_EQ(ShellOutput("md5sum '" + stored + "'"), sum);
    // Nothing is left beside it.
    EXPECT_EQ(ShellOutput("ls '" + root.Path("unload/client/98,d") + "'"), "t-ws.ckp,d\n");
    const std::string delivered = ReadFileBytes(out);
    EXPECT_EQ(delivered.rfind("@nx@ 13 ", 0), 0u) << delivered;
    // The delivered text names the stored path, although the file was written to another place.
    EXPECT_NE(delivered.find("@unload/client/98,d/t-ws.ckp,d/1.0@"), std::string::npos) << delivered;

    // The rows are those an unload writes.
    std::filesystem::remove(stored);
    Ok(Admin("user-unload", {"-c", "t-ws"}));
    // Keeps just the @pv@ records, each from its marker to the end of its line, so two files can
    // be compared without their other records. A last line without a newline is taken whole: at
    // then becomes npos and the next search ends the loop.
    auto rows = [](const std::string &text) {
        std::string pv;
        for (size_t at = 0; (at = text.find("@pv@", at)) != std::string::npos; at = text.find('\n', at))
            pv += text.substr(at, text.find('\n', at) - at) + "\n";
        return pv;
    };
    // Needed because two texts without records would compare equal below.
    EXPECT_FALSE(rows(delivered).empty());
    EXPECT_EQ(rows(delivered), rows(ReadFileBytes(stored)));

    // Compressed, the file goes out as stored and the client expands it.
    Ok(Admin("user-reload", {"-c", "t-ws"}));
    const std::string gz = ws.Path("out.gz");
    Ok(Admin("user-unload", {"-z", "-c", "t-ws", "-o", gz}));
    EXPECT_EQ(rows(ReadFileBytes(gz)), rows(delivered));
}

// Damages the stored file, then removes its revision row, and expects each reload to be refused
// with the tables as they were.
TEST_F(UnloadTest, AReloadThatCannotReadItsFileWritesNothing) {
    Ok(Admin("user-unload", {"-c", "t-ws"}));
    std::vector<DmrRev> ux = Rows<DmrRev>(TBL_REVUX);
    ASSERT_EQ(ux.size(), 1u);
    const std::string path = Archive(ux[0]);
    // A record of a table no client holds, after the first rows.
    std::string text = ReadFileBytes(path);
    // Finds the start of the second record. In "H\n@pv@ A\n@pv@ B\n" the first marker is at 2, the
    // newline before the next at 8, and adding 1 gives 9. Inserted there, the bad record follows a
    // good one, so a reload that wrote as it read would leave rows behind.
    const size_t second = text.find("\n@pv@", text.find("@pv@")) + 1;
    text.insert(second, "@pv@ 1 @db.counters@ @x@ 1 \n");
    WriteFileBytes(path, text);
    const std::string before = Everything();

    RunResult r = Admin("user-reload", {"-c", "t-ws"});
    EXPECT_TRUE(
        r.HasMessage("Unload file //unload/client/t-ws.ckp of t-ws holds a record that cannot be reloaded; "
                     "nothing was reloaded."))
        << r.AllText();
    EXPECT_FALSE(r.HasMessage("reloaded.\n")) << r.AllText();
    EXPECT_EQ(Everything(), before);
    // The file must stay, since after an unload it holds the client's rows and the tables do not.
    EXPECT_TRUE(std::filesystem::exists(path));

    // Without its revision row the domain is told, not silently skipped.
    WithDm([&](Dm &dm) {
        Error e;
        // Deleted directly in the table, while the domain row still says unloaded; the reload has
        // to notice that the two disagree.
        dm.DelRevUx(ux[0], &e);
    });
    r = Admin("user-reload", {"-c", "t-ws"});
    EXPECT_TRUE(r.HasMessage(
        "t-ws is unloaded but its unload file //unload/client/t-ws.ckp is not recorded; nothing was reloaded."))
        << r.AllText();
    EXPECT_EQ(Domain("t-ws").DOtype, 'C');
}

// The client's upload callbacks of a reload write only what the server
// offered: without its token nothing is opened.
TEST_F(UnloadTest, ReloadUploadsNeedTheServersToken) {
    DmrRev rev;
    GetSchemas().rev->SetLowest(&rev);
    rev.REdfile.Set("//depot/a/f");
    rev.REafile.Set("//depot/a/f");
    // A revision the depot file does not have; the record is otherwise aimed at the archive of a
    // submitted file.
    rev.REarev.Set("1.9");
    rev.REtype = rev.REatype = 0;
    StrBuf packed;
    GetSchemas().rev->Pack(&rev, packed);
    // Compared byte for byte at the end, so a write is noticed even if the command reports a
    // refusal.
    const std::string before = ReadFileBytes(root.Path("depot/a/f,v"));
    for (const char *func : {"dm-ReloadOpen", "dm-ProcessReloadFile"}) {
        RunResult r = c.Run(func, {{"depotRec", S(packed)}, {"handle", "h"}, {"func2", "0123456789abcdef"}}, {});
        EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << func << r.AllText();
    }
    EXPECT_EQ(ReadFileBytes(root.Path("depot/a/f,v")), before);
}

// Autoreload labels, whose contents live in their unload file only.
struct AutoreloadTest : UnloadTest {
    void Configure() override {
        // The base version defines the depots, the unload depot among them; without it the label
        // would have no place for its file.
        UnloadTest::Configure();
        Config("any", "dmc", "3");
    }
    void SetUp() override {
        UnloadTest::SetUp();
        if (HasFatalFailure()) return;
        c.QueueForm("Label: AR\nOwner: tester\nOptions: unlocked autoreload\nView:\n\t//depot/...\n");
        Ok(c.Run("user-label", {}, {"-i"}));
        Ok(c.Run("user-labelsync", {}, {"-l", "AR", "//depot/a/..."}));
    }
    std::string Files(const std::vector<std::string> &args) { return Lines(Untagged("user-files", args)); }
    // Counts over the whole server log, so tests take a value before and compare differences.
    // Stepping at by one moves the search past the match just counted.
    int Reads() {
        const std::string log = ReadFileBytes(root.Path("log"));
        int n = 0;
        for (size_t at = 0; (at = log.find("Reading autoreload label AR", at)) != std::string::npos; at++) n++;
        return n;
    }
};

TEST_F(AutoreloadTest, RevisionSpecifiersReadTheFileOncePerCommand) {
    const int before = Reads();
    // Two arguments name the label, yet the count below may rise by one only: the command keeps
    // what it read for its second argument.
    EXPECT_EQ(Files({"//depot/a/f@AR", "//depot/a/g@AR"}),
              "//depot/a/f#1 - add change 1 (text)\n//depot/a/g#1 - add change 1 (text)");
    EXPECT_EQ(Reads(), before + 1);
    // The next command reads it again: a labelsync between them counts.
    Ok(c.Run("user-labelsync", {}, {"-d", "-l", "AR", "//depot/a/g"}));
    EXPECT_EQ(Files({"//depot/...@AR"}), "//depot/a/f#1 - add change 1 (text)");
    // One read for each listing. The labelsync in between must not add such a line either, or the
    // count would be higher.
    EXPECT_EQ(Reads(), before + 2);
}

// Holds the label's lock in another process, starts a listing, sees it block in flock, then ends
// the holder and expects the full result.
TEST_F(AutoreloadTest, AReaderWaitsForTheLabelsLock) {
    ASSERT_EQ(Files({"//depot/a/f@AR"}), "//depot/a/f#1 - add change 1 (text)");
    StrBuf esc, path;
    // The path is built with the server's own helpers, so the test follows the naming the server
    // uses.
    ServerLockFile::EscapeName(StrRef("AR"), esc);
    ServerLockFile::LockPath(StrRef(root.Path("server.locks").c_str()), StrRef("labels"), esc, path);
    ASSERT_TRUE(std::filesystem::exists(path.Text())) << path.Text();
    // The shell opens the lock file as descriptor 9, locks it and then becomes sleep. With exec
    // there is one process all along, so killing it closes the descriptor and frees the lock; a
    // separate sleep child would go on holding it.
    const std::string script = std::string("exec 9<>'") + path.Text() + "'; flock -x 9 || exit 1; exec sleep 60";
    pid_t holder = fork();
    if (holder == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), (char *)nullptr);
        // Reached only when execl fails; _exit ends the child without running the test program's
        // exit handlers a second time.
        _exit(127);
    }
    // A shared lock that does not wait: it prints "free" for as long as the holder has not yet
    // taken the exclusive one. The loop waits for that, at most 2000 times 5 ms, or 10 seconds
    // plus the time of the probes.
    const std::string probe = std::string("flock -n -s '") + path.Text() + "' true && echo free";
    for (int i = 0; i < 2000 && ShellOutput(probe) == "free\n"; i++) usleep(5000);

    std::atomic<bool> done{false};
    std::string listed;
    // The listing runs in its own thread because it blocks; done is set after listed is filled,
    // and listed is read only after the join.
    std::thread reader([&] {
        listed = Files({"//depot/...@AR"});
        done = true;
    });
    // The proc file starts with the number of the system call the process is blocked in. When
    // there is no number to read, as for a running process, the result is -1 and the caller polls
    // again.
    auto syscallOf = [](int pid) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/syscall");
        long n = -1;
        return f >> n ? n : -1;
    };
    bool blocked = false;
    for (int i = 0; i < 2000 && !blocked && !done; i++) {
        // Looks for the wait itself and not for elapsed time, so a slow server is not mistaken for
        // a blocked one.
        blocked = syscallOf(c.ChildPid()) == SYS_flock;
        if (!blocked) usleep(5000);
    }
    EXPECT_TRUE(blocked);
    EXPECT_FALSE(done);
    // Must come before the join, since the reader cannot finish while the lock is held. waitpid
    // then collects the killed child.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    reader.join();
    EXPECT_EQ(listed, "//depot/a/f#1 - add change 1 (text)\n//depot/a/g#1 - add change 1 (text)");
}

// A file that cannot be read fails the command: read as an empty label it
// would have a sync remove every file of the label.
TEST_F(AutoreloadTest, AnUnreadableFileFailsAndTheWorkspaceStays) {
    // Fills the workspace from the label first, so there are files that a wrong, empty reading of
    // the label could remove.
    ASSERT_TRUE(c.Run("user-sync", {}, {"//depot/...@AR"}).Released());
    ASSERT_TRUE(std::filesystem::exists(ws.Path("a/f")));
    std::vector<DmrRev> ux = Rows<DmrRev>(TBL_REVUX);
    ASSERT_EQ(ux.size(), 1u);
    // Only the stored file goes; its revision row stays, so the label still points to it.
    std::filesystem::remove(Archive(ux[0]));
    ScratchDir copy("q9wscopy");
    RunShell("cp -a " + ws.Dir() + "/. " + copy.Dir());
    for (const char *func : {"user-files", "user-sync"}) {
        RunResult r = c.Run(func, {}, {"//depot/...@AR"});
        EXPECT_GE(r.WorstSeverity(), 3) << func << r.AllText();
        EXPECT_FALSE(r.HasMessage("deleted")) << r.AllText();
    }
    // diff prints nothing and succeeds only when the two trees agree, so "same" alone means that
    // no file was removed or changed.
    EXPECT_EQ(ShellOutput("diff -r " + ws.Dir() + " " + copy.Dir() + " && echo same"), "same\n");
}

// Derives from ReportServer and not from UnloadTest, whose Configure would define the unload
// depot.
struct NoUnloadDepot : ReportServer {
    void Configure() override { Depot("depot", 0); }
};

TEST_F(NoUnloadDepot, UnloadAndReloadNeedOne) {
    for (const char *func : {"user-unload", "user-reload"}) {
        RunResult r = c.Run(func, {}, {"-c", "t-ws"});
        EXPECT_TRUE(r.HasMessage("No unload depot has been defined for this server.")) << func << r.AllText();
    }
}

// On a server with an id, a domain bound to another server stays, a
// group's label too.
struct BoundUnload : UnloadTest {
    void Configure() override {
        UnloadTest::Configure();
        ServeAs("here", "standard");
    }
};

TEST_F(BoundUnload, DomainsBoundElsewhereStay) {
    // The group makes tester an owner of glab, so a refusal cannot come from ownership and must
    // come from the binding.
    c.QueueForm("Group: devs\nUsers:\n\ttester\n");
    Ok(c.Run("user-group", {}, {"-i"}));
    ASSERT_TRUE(c.Run("user-tag", {}, {"-l", "glab", "//depot/..."}).Released());
    SetDomain("glab", [](DmrDomain &d) {
        d.DOowner.Set("devs");
        d.DOserverid.Set("there");
    });
    SetDomain("t-ws", [](DmrDomain &d) { d.DOserverid.Set("there"); });
    for (const char *flag : {"-c", "-l"}) {
        // The second character of the flag picks the case: "-c" gives t-ws and Client, "-l" gives
        // glab and Label.
        const std::string name = flag[1] == 'c' ? "t-ws" : "glab";
        const std::string title = flag[1] == 'c' ? "Client" : "Label";
        RunResult r = Admin("user-unload", {flag, name});
        EXPECT_TRUE(
            r.HasMessage(title + " '" + name + "' is restricted to use on server 'there', not on server 'here'."))
            << r.AllText();
        EXPECT_TRUE(Rows<DmrRev>(TBL_REVUX).empty());
    }
    // Bound to this server the same client unloads, which shows that it was the other id that held
    // it back.
    SetDomain("t-ws", [](DmrDomain &d) { d.DOserverid.Set("here"); });
    Ok(Admin("user-unload", {"-c", "t-ws"}));
    EXPECT_EQ(Domain("t-ws").DOtype, 'C');
}

}   // namespace
