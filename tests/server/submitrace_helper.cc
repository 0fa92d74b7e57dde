/*
 * Runs one server on a scratch root, gives each workspace its own connection, and repeats a round:
 * sync, edit and write one workspace after another, submit from one thread per workspace, then
 * sort winners from refused on the calling thread. A Seat carries a workspace's content and last
 * result between those phases. Change numbers parsed from the submit output key the expected
 * contents, which are checked at the end against the revision rows, the printed text and the
 * archive.
 */
#include "tests/server/submitrace_helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

using kit::RunResult;
using kit::TestClient;

namespace {

const char *const File = "//depot/r/f.txt";

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// The digest is the first 32 characters md5sum prints, put in upper case to match Hex. Each call
// overwrites md5.in in the given directory, and the path reaches the shell unquoted, so it must
// hold no spaces.
std::string Md5Hex(const std::string &bytes, const ScratchDir &dir) {
    std::string p = dir.Write("md5.in", bytes);
    std::string hex = ShellOutput("md5sum " + p).substr(0, 32);
    for (char &ch : hex) ch = (char)toupper((unsigned char)ch);
    return hex;
}

// Expects 16 bytes and writes the high half of each first: 0x3F gives "3F".
std::string Hex(const unsigned char *d) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; i++) out += {digits[d[i] >> 4], digits[d[i] & 15]};
    return out;
}

// Reads the table straight from the server's root under a read lock. If the lock fails, the result
// is empty, which the caller's count check also rejects, since it expects at least one row.
std::vector<DmrRev> Revisions(const std::string &root) {
    std::vector<DmrRev> out;
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_REV, DbLockSet::READ);
    Error e;
    if (!ls.Lock(&e)) {
        ADD_FAILURE() << ErrorText(e);
        return out;
    }
    DbCursor cur(t);
    DmrRev r;
    while (cur.Next(&r, &e)) {
        if (S(r.REdfile) == File) out.push_back(r);
        r = DmrRev();
    }
    return out;
}

// Returns 0 when nothing was submitted, so callers can use it as a condition. For a renamed change
// the new number counts: "renamed change 7 and submitted." gives 7 through the second group.
int SubmittedChange(const std::string &all) {
    static const std::regex done("Change ([0-9]+) submitted\\.|renamed change ([0-9]+) and submitted\\.");
    std::smatch m;
    if (!std::regex_search(all, m, done)) return 0;
    return atoi(m[1].matched ? m[1].str().c_str() : m[2].str().c_str());
}

struct Seat {
    std::unique_ptr<ScratchDir> ws;
    TestClient c;
    std::string name, content;
    RunResult last;
};

}   // namespace

// Needs at least one workspace, since seats[0] adds the file. A failed ASSERT returns from here
// only; the caller's test goes on unless it checks for fatal failure.
void RunSubmitRace(int workspaces, int rounds) {
    ScratchDir root("q9race");
    kit::ServerProcess srv;
    ASSERT_TRUE(srv.Start(root.Dir(), {"-L", "log"}, {"TEMP=" + root.Dir()})) << srv.Why();

    std::vector<Seat> seats((size_t)workspaces);
    for (int i = 0; i < workspaces; i++) {
        Seat &s = seats[(size_t)i];
        s.ws = std::make_unique<ScratchDir>("q9racews");
        s.name = "w" + std::to_string(i);
        ASSERT_TRUE(s.c.Connect(srv.Port()));
        s.c.SetWorkspace(s.ws->Dir());
        s.c.SetVar("client", s.name);
        s.c.QueueForm("Client: " + s.name + "\nRoot: " + s.ws->Dir() + "\nView:\n\t//depot/... //" + s.name + "/...\n");
        RunResult r = s.c.Run("user-client", {}, {"-i"});
        ASSERT_TRUE(r.Released()) << r.Describe();
    }
    Seat &first = seats[0];
    mkdir(first.ws->Path("r").c_str(), 0755);
    first.ws->Write("r/f.txt", "first\n");
    ASSERT_TRUE(first.c.Run("user-add", {}, {"r/f.txt"}).Released());
    RunResult r0 = first.c.Run("user-submit", {}, {"-d", "first"});
    ASSERT_NE(SubmittedChange(r0.AllText()), 0) << r0.AllText();

    // The content each acknowledged change submitted.
    std::map<int, std::string> acknowledged;
    // The barrier rearms after each release, so one serves all rounds. Its count must equal the
    // threads started per round, or they would wait forever.
    std::barrier gate(workspaces);
    for (int round = 0; round < rounds; round++) {
        for (Seat &s : seats) {
            RunResult sy = s.c.Run("user-sync", {}, {});
            ASSERT_TRUE(sy.Released()) << sy.Describe();
            chmod(s.ws->Path("r/f.txt").c_str(), 0644);
            RunResult ed = s.c.Run("user-edit", {}, {"r/f.txt"});
            ASSERT_TRUE(ed.Released()) << ed.Describe();
            // Round and workspace name make each content unique, so a mixed-up revision shows. The
            // extra lines vary the length: round 9 adds two (9 % 7).
            s.content = "round " + std::to_string(round) + " by " + s.name + "\n";
            for (int line = 0; line < round % 7; line++) s.content += "line " + std::to_string(line) + "\n";
            s.ws->Write("r/f.txt", s.content);
        }
        std::vector<std::thread> threads;
        for (Seat &s : seats)
            threads.emplace_back([&s, &gate, round] {
                gate.arrive_and_wait();
                s.last = s.c.Run("user-submit", {}, {"-d", "round " + std::to_string(round)});
            });
        // Each thread writes only its own seat's result; joining first makes the reads below free
        // of races.
        for (std::thread &t : threads) t.join();
        int winners = 0;
        for (Seat &s : seats) {
            ASSERT_TRUE(s.last.Released()) << s.name << ": " << s.last.Describe();
            int change = SubmittedChange(s.last.AllText());
            if (change) {
                winners++;
                acknowledged[change] = s.content;
                continue;
            }
            // Refused before any content was asked for.
            EXPECT_EQ(s.last.Count("client-SendFile"), 0) << s.name << ": " << s.last.AllText();
            // Closes the refused file so that the next round's sync and edit start afresh.
            RunResult rv = s.c.Run("user-revert", {}, {"r/f.txt"});
            ASSERT_TRUE(rv.Released()) << rv.Describe();
        }
        // One submit holds the file's lock; the others are refused before
        // they send any content.
        ASSERT_EQ(winners, 1) << "round " << round;
    }

    std::vector<DmrRev> revs = Revisions(root.Dir());
    std::set<std::string> committed;
    for (const DmrRev &rev : revs) committed.insert(S(rev.REarev));
    // The extra row is the initial add, which is not in the map.
    ASSERT_EQ(revs.size(), acknowledged.size() + 1);
    for (const auto &[change, content] : acknowledged) {
        const DmrRev *rev = nullptr;
        for (const DmrRev &x : revs)
            if (x.REchange == change) rev = &x;
        ASSERT_NE(rev, nullptr) << "change " << change;
        EXPECT_EQ(Hex(rev->REdigest), Md5Hex(content, root)) << "change " << change;
        RunResult p = first.c.Run("user-print", {}, {"-q", std::string(File) + "#" + std::to_string(rev->RErev)});
        std::string printed;
        for (const std::string &t : p.texts) printed += t;
        EXPECT_EQ(printed, content) << "change " << change << ": " << p.AllText();
    }
    // Every revision in the archive is one the table names.
    std::string log = ShellOutput("rlog " + root.Path("depot/r/f.txt,v") + " 2>&1");
    static const std::regex revLine("\nrevision ([0-9.]+)");
    std::set<std::string> archived;
    for (std::sregex_iterator m(log.begin(), log.end(), revLine), end; m != end; ++m) archived.insert((*m)[1].str());
    // Comparing whole sets also catches a row whose archive revision is absent.
    EXPECT_EQ(archived, committed) << log;
}
