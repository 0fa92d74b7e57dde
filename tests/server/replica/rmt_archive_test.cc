// Archive files served to other servers, through a real q9d with the test
// client playing the calling server. The archives are real RCS files made
// with ci; what arrives is compared with what co prints from them. The
// caller's service user ("svc-replica1") may read //depot/open/... only: an archive
// elsewhere is served only through a depot file there whose revision uses
// it, and a path the caller makes up is refused before anything is opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dm/dm.h"
#include "kit/scratch.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "lbr/lbrrcs.h"
#include "schema/dmrrows.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "tests/server/gate_helper.h"
#include "tests/server/serviceuser_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

// A variable that is absent gives the same empty string as one sent empty. Where absence itself
// matters, as with "commit", the tests call Get and compare with null.
std::string Val(const WireMsg &m, const char *name) {
    const std::string *v = m.Get(name);
    return v ? *v : std::string();
}

// SetUp runs anew for each test, so each has its own server root, archives and rows. Archive
// writes the files, Rev the rows that point at them, and Fetch asks for them over the connection
// c, which already speaks as the server "replica1".
struct RmtArchiveTest : ::testing::Test {
    GateServer srv;
    std::unique_ptr<TestClient> c;

    // An RCS archive of the depot file with one revision of the text.
    void Archive(const std::string &depotFile, const std::string &text) {
        // Dropping the two leading slashes turns "//depot/open/a.txt" into "depot/open/a.txt"
        // below the server's root, which is where the depot map "depot/..." of SetUp looks for it.
        const std::string rel = depotFile.substr(2);
        const std::string dir = srv.root.Path(rel.substr(0, rel.rfind('/')));
        ASSERT_EQ(RunShell("mkdir -p '" + dir + "'"), 0);
        const std::string work = srv.root.Path(rel);
        srv.root.Write(rel, text);
        std::string out;
        // The -t and -m options give the description and log text on the command line, so ci does
        // not prompt for them. Naming the ",v" file puts the archive beside the work file, and the
        // first check-in makes revision 1.1. ci then removes the work file, leaving the archive
        // alone to serve from.
        ASSERT_EQ(RunShell("ci -q -t-x -m'x' '" + work + "' '" + work + ",v' 2>&1", &out), 0) << out;
    }
    // The expected text comes from co and not from the server's own reader, so a mistake in that
    // reader cannot hide in both sides of a comparison.
    std::string CoText(const std::string &depotFile) {
        return ShellOutput("co -q -p1.1 '" + srv.root.Path(depotFile.substr(2)) + ",v'");
    }
    // Writes the revision row straight into the tables, as revision 1 of change 1. The archive is
    // a parameter of its own because a depot file may use another file's archive, as copy.txt
    // does.
    void Rev(const char *depotFile, const char *archive) {
        Dm dm(GetTableList(), srv.root.Dir().c_str(), nullptr, nullptr);
        DmrRev r;
        r.REdfile.Set(depotFile);
        r.RErev = 1;
        r.REchange = 1;
        r.REafile.Set(archive);
        MakeLbrRev(r.REarev, 1);
        kit::PutRow(dm, TBL_REV, r);
    }

    void SetUp() override {
        {
            // The inner block ends this Dm before Rev opens its own on the same root.
            Dm dm(GetTableList(), srv.root.Dir().c_str(), nullptr, nullptr);
            DmrDepot d;
            d.DPname.Set("depot");
            d.DPmap.Set("depot/...");
            Error e;
            dm.PutDepot(d, &e);
            ASSERT_FALSE(e.Test());
        }
        // The two texts differ, so content from the wrong archive shows in a comparison.
        Archive("//depot/open/a.txt", "alpha\nbeta\n");
        Archive("//depot/hidden/h.txt", "hidden\n");
        Rev("//depot/open/a.txt", "//depot/open/a.txt");
        Rev("//depot/hidden/h.txt", "//depot/hidden/h.txt");
        // A copy whose content is the hidden file's archive.
        Rev("//depot/open/copy.txt", "//depot/hidden/h.txt");
        PutServiceUser(srv.root.Dir(), "", "replica1", "replica");
        // The caller's only line grants //depot/open/..., so both the hidden folder and a path
        // outside the depot are without permission.
        srv.PutProtections({{"admin", "super", "//..."}, {"svc-replica1", "read", "//depot/open/..."}});
        c = srv.Client();
        CallAsServer(*c, "replica1");
    }

    // The content of the confirm messages ("dmr-FileFetch"), in order.
    static std::string Content(const RunResult &r, const char *func = "dmr-FileFetch") {
        // One file's content may come in several messages, so the pieces are joined. Nothing marks
        // where one file ends and the next begins: a test that fetches several must split them
        // itself, by the open messages.
        std::string all;
        for (const WireMsg &m : r.received)
            if (m.func == func) all += Val(m, "data");
        return all;
    }
    // The caller chooses the names of the functions that the answers carry: content comes back
    // under "confirm" and the end of the file under "save". The variables are taken by value, so
    // the caller's list stays as it was.
    RunResult Fetch(WireVars vars) {
        vars.emplace_back("confirm", "dmr-FileFetch");
        vars.emplace_back("save", "dmr-FileSave");
        return c->Run("rmt-FileFetch", vars);
    }
};

TEST_F(RmtArchiveTest, FetchServesOnlyPermittedArchives) {
    struct Case {
        const char *name;
        WireVars vars;
        const char *servedFrom;   // null: refused
        const char *named;        // the file the refusal names
    };
    // The depot file cases turn on the rows of SetUp. copy.txt is readable and its row names the
    // hidden archive, so that is served. a.txt is readable but its row names its own archive, and
    // hidden/h.txt names the right archive but may not be read, so both are refused.
    const std::vector<Case> cases = {
        {"permitted path", {{"lbrFile", "//depot/open/a.txt"}}, "//depot/open/a.txt", nullptr},
        {"outside protections", {{"lbrFile", "//depot/hidden/h.txt"}}, nullptr, "//depot/hidden/h.txt"},
        {"through a depot file using it",
         {{"lbrFile", "//depot/hidden/h.txt"}, {"depotFile", "//depot/open/copy.txt"}},
         "//depot/hidden/h.txt",
         nullptr},
        {"through a depot file using another",
         {{"lbrFile", "//depot/hidden/h.txt"}, {"depotFile", "//depot/open/a.txt"}},
         nullptr,
         "//depot/hidden/h.txt"},
        {"depot file not permitted",
         {{"lbrFile", "//depot/hidden/h.txt"}, {"depotFile", "//depot/hidden/h.txt"}},
         nullptr,
         "//depot/hidden/h.txt"},
        {"dot-dot out of the permitted path",
         {{"lbrFile", "//depot/open/../hidden/h.txt"}},
         nullptr,
         "//depot/open/../hidden/h.txt"},
        {"dot-dot with a depot file",
         {{"lbrFile", "//depot/open/../hidden/h.txt"}, {"depotFile", "//depot/open/copy.txt"}},
         nullptr,
         "//depot/open/../hidden/h.txt"},
        {"outside every depot", {{"lbrFile", "//elsewhere/open/a.txt"}}, nullptr, "//elsewhere/open/a.txt"},
        {"wildcard", {{"lbrFile", "//depot/open/..."}}, nullptr, "//depot/open/..."},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        WireVars vars = k.vars;
        // The hidden archive has a revision 1.1 too, so its refusals cannot come from a missing
        // revision.
        vars.emplace_back("lbrRev", "1.1");
        vars.emplace_back("lbrType", "0");
        RunResult r = Fetch(vars);
        if (k.servedFrom) {
            ASSERT_TRUE(r.Released()) << r.Describe();
            // For copy.txt this is the hidden archive's text, read from servedFrom and not from
            // the depot file asked through.
            EXPECT_EQ(Content(r), CoText(k.servedFrom));
            const WireMsg *save = r.Find("dmr-FileSave");
            ASSERT_NE(save, nullptr) << r.Describe();
            // Only the presence of "commit" counts here, not its value.
            EXPECT_NE(save->Get("commit"), nullptr);
        } else {
            // Not even an empty file may be closed on the caller's side, so the save message is
            // ruled out along with the content.
            EXPECT_EQ(r.Count("dmr-FileFetch"), 0) << r.Describe();
            EXPECT_EQ(r.Count("dmr-FileSave"), 0) << r.Describe();
            // The refusal repeats the path as the caller sent it, ".." and all, not a resolved
            // one. Either capitalisation of the message passes.
            EXPECT_TRUE(r.HasMessage(std::string(k.named) + " - no permission for operation on file(s).") ||
                        r.HasMessage(std::string(k.named) + " - No permission for operation on file(s)."))
                << r.Describe();
        }
    }
}

// A revision that is no plain file name opens nothing, whatever its kind,
// even for an archive the caller may read: "../../../X" from the archive
// folder of //depot/open/a.txt would be X in this server's root.
TEST_F(RmtArchiveTest, FetchOfARevisionThatLeavesItsFolderOpensNothing) {
    // X lies there both plain and gzipped, so a lookup that left the archive's folder would have a
    // file to find under either name, and the zero counts below would catch it.
    srv.root.Write("X", "beside\n");
    ASSERT_EQ(RunShell("cd '" + srv.root.Dir() + "' && gzip -c X > X.gz"), 0);
    for (const char *type : {"0", "1", "3", "7"}) {
        // ".." has no slash in it, so looking for slashes alone would not stop it.
        for (const char *rev : {"../../../X", ".."}) {
            SCOPED_TRACE(std::string(type) + " " + rev);
            RunResult r = Fetch({{"lbrFile", "//depot/open/a.txt"}, {"lbrRev", rev}, {"lbrType", type}});
            EXPECT_EQ(r.Count("dmr-FileFetch"), 0) << r.Describe();
            EXPECT_EQ(r.Count("dmr-FileSave"), 0) << r.Describe();
            EXPECT_TRUE(
                r.HasMessage(std::string("Archive revision '") + rev + "' of //depot/open/a.txt is not a plain name."))
                << r.Describe();
        }
    }
}

// The archive holds only 1.1, so the 1.9 asked for could not be served. The change number has to
// win: Rev recorded the file at change 1, and that row leads to 1.1.
TEST_F(RmtArchiveTest, ChangeNamesTheRevision) {
    RunResult r = Fetch({{"lbrFile", "//depot/open/a.txt"},
                         {"lbrRev", "1.9"},
                         {"lbrType", "0"},
                         {"change", "1"},
                         {"open", "dmr-Open"},
                         {"handle", "h1"},
                         {"func2", "tok"}});
    ASSERT_TRUE(r.Released()) << r.Describe();
    // The open message tells the caller which revision and archive it is really getting, and hands
    // back its own "func2" and "handle" values unchanged.
    const WireMsg *open = r.Find("dmr-Open");
    ASSERT_NE(open, nullptr) << r.Describe();
    EXPECT_EQ(Val(*open, "lbrRev"), "1.1");
    EXPECT_EQ(Val(*open, "lbrFile"), "//depot/open/a.txt");
    EXPECT_EQ(Val(*open, "func2"), "tok");
    EXPECT_EQ(Val(*open, "handle"), "h1");
    EXPECT_EQ(Content(r), CoText("//depot/open/a.txt"));
    // The handle must also be on each content and save message, not just on the open.
    for (const WireMsg &m : r.received) {
        if (m.func == "dmr-FileFetch" || m.func == "dmr-FileSave") { EXPECT_EQ(Val(m, "handle"), "h1"); }
    }
}

TEST_F(RmtArchiveTest, MultiServesEachCompleteIndexAndGoesOnAfterARefusal) {
    struct Case {
        const char *name;
        WireVars vars;
        // How many open messages must come; refused below tells whether the message refusing the
        // hidden archive must come as well.
        int opened;
        std::string content;
        bool refused;
    };
    // Variables belong together by the number at their end. In the first case index 1 has a file
    // but no revision or type, so it is passed over. In the second, index 0 is refused and index 1
    // must still be served, so one file is opened and its text is all that arrives.
    const std::vector<Case> cases = {
        {"index 1 incomplete",
         {{"lbrFile0", "//depot/open/a.txt"}, {"lbrRev0", "1.1"}, {"lbrType0", "0"}, {"lbrFile1", "//depot/open/x"}},
         1,
         CoText("//depot/open/a.txt"),
         false},
        {"a refused archive, then a permitted one",
         {{"lbrFile0", "//depot/hidden/h.txt"},
          {"lbrRev0", "1.1"},
          {"lbrType0", "0"},
          {"lbrFile1", "//depot/open/a.txt"},
          {"lbrRev1", "1.1"},
          {"lbrType1", "0"}},
         1,
         CoText("//depot/open/a.txt"),
         true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        WireVars vars = k.vars;
        vars.emplace_back("open", "dmr-BatchedFileOpen");
        vars.emplace_back("confirm", "dmr-BatchedFileWrite");
        vars.emplace_back("save", "dmr-BatchedFileClose");
        RunResult r = c->Run("rmt-FileFetchMulti", vars);
        // The command ends normally even when one of its files was refused.
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(r.Count("dmr-BatchedFileOpen"), k.opened);
        EXPECT_EQ(Content(r, "dmr-BatchedFileWrite"), k.content);
        EXPECT_EQ(r.HasMessage("//depot/hidden/h.txt - no permission for operation on file(s)."), k.refused)
            << r.Describe();
    }
}

// A replica behind asks for an archive's revisions in the transfer
// table's order (1.1, 1.10, 1.100 ...), 50 at a time, on one connection:
// the archive is parsed and walked once for them all (the "rcs" debug
// lines of the log), where each request walked its whole history again.
// Changed between two requests (a revision checked in again, the file
// replaced by another of the same size) it is read again, and what is
// sent is what co reads from it then. Another connection reads it anew.
TEST_F(RmtArchiveTest, FetchesOfOneConnectionWalkAnArchiveOnceUntilItChanges) {
    // Makes six requests of 50 in the round that fetches them all.
    constexpr int Revisions = 300;
    const std::string work = srv.root.Path("depot/open/many.txt"), archive = work + ",v";
    auto text = [](int r, const char *how) {
        std::string t;
        for (int i = 0; i < 20; i++)
            t += i == 10 ? how + std::to_string(r) + " end\n" : "line " + std::to_string(i) + "\n";
        return t;
    };
    // Checks in through LbrRcs in the test's own process, so none of this work appears in the
    // server's log. An ASSERT in a lambda leaves only the lambda, hence the
    // ASSERT_NO_FATAL_FAILURE around the calls.
    auto checkIn = [&](int r, const std::string &t) {
        LbrRcs l(StrRef(work.c_str()), StrRef(("1." + std::to_string(r)).c_str()));
        Error e;
        l.NoStream();
        l.Open(1, &e);
        l.Write(t.data(), (int)t.size(), &e);
        l.Close(&e);
        l.Checkin(&e);
        ASSERT_FALSE(e.Test()) << r;
    };
    // RCS keeps the newest trunk revision whole and each older one as a delta from its successor,
    // so reaching 1.1 from 1.300 takes 299 deltas.
    for (int r = 1; r <= Revisions; r++) ASSERT_NO_FATAL_FAILURE(checkIn(r, text(r, "value ")));
    const std::string pristine = srv.root.Path("pristine,v");
    ASSERT_EQ(RunShell("cp -p '" + archive + "' '" + pristine + "'"), 0);
    std::vector<std::string> order;
    for (int r = 1; r <= Revisions; r++) order.push_back("1." + std::to_string(r));
    // Sorted as strings, the first 50 run from 1.1 to 1.143. They include the oldest revision, so
    // the first request already has to walk the whole history.
    std::sort(order.begin(), order.end());
    // Turns on the debug lines that counts looks for in the log.
    srv.Set("rcs", "2");

    // The texts a request sends, by revision.
    auto fetch = [&](TestClient &client, const std::vector<std::string> &revs) {
        WireVars vars = {
            {"open", "dmr-BatchedFileOpen"}, {"confirm", "dmr-BatchedFileWrite"}, {"save", "dmr-BatchedFileClose"}};
        for (size_t n = 0; n < revs.size(); n++) {
            const std::string i = std::to_string(n);
            vars.insert(vars.end(),
                        {{"lbrFile" + i, "//depot/open/many.txt"}, {"lbrRev" + i, revs[n]}, {"lbrType" + i, "0"}});
        }
        RunResult r = client.Run("rmt-FileFetchMulti", vars);
        EXPECT_TRUE(r.Released()) << r.Describe();
        // This lambda returns a map, so it can only use EXPECT; ASSERT needs a function returning
        // void.
        EXPECT_EQ(r.Count("dmr-BatchedFileClose"), (int)revs.size());
        std::map<std::string, std::string> got;
        std::string rev;
        for (const WireMsg &m : r.received) {
            // Sets the current revision and creates its entry at once, so a file that sends no
            // data still shows up, as empty. The writes that follow belong to it until the next
            // open.
            if (m.func == "dmr-BatchedFileOpen") got[rev = Val(m, "lbrRev")];
            if (m.func == "dmr-BatchedFileWrite") got[rev] += Val(m, "data");
        }
        return got;
    };
    // Each text as co reads it from the archive now; the unchanged
    // archive's are the texts checked in (co tells them for a few).
    auto expectCo = [&](const std::map<std::string, std::string> &got, const std::vector<std::string> &revs,
                        bool asCheckedIn = false) {
        for (const std::string &rev : revs) {
            auto it = got.find(rev);
            ASSERT_NE(it, got.end()) << rev;
            // Skips the "1." to get the number, 150 for "1.150", and rebuilds the text from it,
            // which spares running co for each of the 300 revisions.
            if (asCheckedIn) ASSERT_EQ(it->second, text(atoi(rev.c_str() + 2), "value ")) << rev;
            else ASSERT_EQ(it->second, ShellOutput("co -q -p" + rev + " '" + archive + "'")) << rev;
        }
    };
    // Oldest, middle and newest are checked with co first, since the comparisons with the
    // checked-in texts rest on the archive really holding them.
    for (const char *rev : {"1.1", "1.150", "1.300"})
        ASSERT_EQ(ShellOutput(std::string("co -q -p") + rev + " '" + archive + "'"), text(atoi(rev + 2), "value "));
    // Parses of the archive and deltas applied, in the log since `from`.
    auto counts = [&](size_t from) {
        // The log grows through all the rounds, so only what follows the offset taken in this
        // round is counted.
        const std::string log = srv.root.Read("log").substr(from);
        const std::string read = "rcsVfile (read) depot/open/many.txt,v\n";
        std::pair<int, int> n{0, 0};
        for (size_t at = log.find(read); at != std::string::npos; at = log.find(read, at + 1)) n.first++;
        for (size_t at = log.find("applying edit for "); at != std::string::npos;
             at = log.find("applying edit for ", at + 1))
            n.second++;
        return n;
    };
    // The changed revision with both its neighbours, an old one that is rebuilt through it, and
    // the newest. None is among the first 50 sent.
    const std::vector<std::string> after = {"1.149", "1.150", "1.151", "1.2", "1.300"};
    for (const char *change : {"", "again", "replaced"}) {
        SCOPED_TRACE(*change ? change : "unchanged");
        // Undoes the previous round's change. The copy is made under another name and moved over
        // the archive, so the server cannot meet a half-written file.
        ASSERT_EQ(
            RunShell("cp -p '" + pristine + "' '" + archive + ".new' && mv '" + archive + ".new' '" + archive + "'"),
            0);
        // Each round needs a new connection, so that nothing read in an earlier round is still
        // held.
        auto one = srv.Client();
        CallAsServer(*one, "replica1");
        const size_t from = srv.root.Read("log").size();
        const std::vector<std::string> first(order.begin(), order.begin() + 50);
        ASSERT_NO_FATAL_FAILURE(expectCo(fetch(*one, first), first, true));
        if (!*change) {
            for (size_t at = 50; at < order.size(); at += 50) {
                const std::vector<std::string> revs(order.begin() + (long)at, order.begin() + (long)at + 50);
                ASSERT_NO_FATAL_FAILURE(expectCo(fetch(*one, revs), revs, true));
            }
            // One parse and 299 deltas for all six requests together: each step between
            // neighbouring revisions is taken once.
            EXPECT_EQ(counts(from), std::make_pair(1, Revisions - 1));
            auto other = srv.Client();
            CallAsServer(*other, "replica1");
            ASSERT_NO_FATAL_FAILURE(expectCo(fetch(*other, {"1.2"}), {"1.2"}, true));
            // The second connection adds a parse of its own, making two. Its deltas are left out
            // of the check.
            EXPECT_EQ(counts(from).first, 2);
            continue;
        }
        if (std::string(change) == "again") {
            ASSERT_NO_FATAL_FAILURE(checkIn(150, text(150, "again ")));
        } else {
            // 1.150's text one byte shorter, 1.149's one longer: the same
            // size, under a new inode.
            std::string bytes = ReadFileBytes(archive);
            // The lengths cancel out, so the size cannot give the change away. No line is added or
            // removed either, so the deltas' edit commands, which go by line numbers, still fit.
            for (const auto &[was, now] : {std::pair<std::string, std::string>{"value 150 end", "value 150 en"},
                                           {"value 149 end", "value 149 endd"}})
                bytes.replace(bytes.find(was), was.size(), now);
            ASSERT_EQ((int64_t)bytes.size(), (int64_t)ReadFileBytes(pristine).size());
            ASSERT_TRUE(WriteFileBytes(archive + ".new", bytes));
            ASSERT_EQ(rename((archive + ".new").c_str(), archive.c_str()), 0);
        }
        // Uses the same connection, which has already parsed the archive as it was before the
        // change.
        const std::map<std::string, std::string> got = fetch(*one, after);
        ASSERT_NO_FATAL_FAILURE(expectCo(got, after));
        // Shows that the change really reached 1.150, which now reads "again 150 end" or "value
        // 150 en"; otherwise the comparison with co could pass on an unchanged archive.
        EXPECT_NE(got.at("1.150"), text(150, "value "));
        // One parse before the change and exactly one after it, though five revisions were asked
        // for.
        EXPECT_EQ(counts(from).first, 2);
    }
}

TEST_F(RmtArchiveTest, ExistsAnswersWithCommitOnlyForAnArchiveThere) {
    // Both paths lie where the caller may read, so the second is a missing archive and not a
    // refusal. An answer comes either way, and only "commit" tells them apart.
    for (auto [file, exists] : {std::pair{"//depot/open/a.txt", true}, std::pair{"//depot/open/none.txt", false}}) {
        SCOPED_TRACE(file);
        RunResult r =
            c->Run("rmt-FileExists",
                   {{"lbrFile", file}, {"lbrRev", "1.1"}, {"lbrType", "text"}, {"confirm", "rpl-FileExists"}});
        ASSERT_TRUE(r.Released()) << r.Describe();
        const WireMsg *answer = r.Find("rpl-FileExists");
        ASSERT_NE(answer, nullptr) << r.Describe();
        EXPECT_EQ(answer->Get("commit") != nullptr, exists);
    }
}

}   // namespace
