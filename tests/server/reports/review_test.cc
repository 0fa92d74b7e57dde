// The review commands through the real q9d: the changes above a review
// counter, moving the counter (never a protected one), and the reviewers
// of a change's or a client's files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/open_helper.h"

namespace {

// Each helper writes one row straight into a table with Put, so a test sets up its state without
// the commands that would normally create it. Lines then runs a listing on the connection c, and
// CounterValue reads the table back to show what a command left behind.
struct Review : OpenTest {
    void Change(int number, int status, const char *user) {
        DmrChange ch;
        ch.CHchange = ch.CHkey = number;
        ch.CHclient.Set("t-ws");
        ch.CHuser.Set(user);
        ch.CHstatus = (uint8_t)status;
        Put(TBL_CHANGE, ch);
    }
    void User(const char *name, const char *email, const char *full) {
        DmrUser u;
        u.USuser.Set(name);
        u.USemail.Set(email);
        u.USfullname.Set(full);
        Put(TBL_USER, u);
    }
    void Counter(const char *name, const char *value) {
        DmrCounter k;
        k.COname.Set(name);
        k.COvalue.Set(value);
        Put(TBL_COUNTERS, k);
    }
    // The sequence number keeps several rows of one user apart, so a second call for the same user
    // needs a new seq. Flag 0 subscribes to the path and 1 excludes it.
    void Reviews(const char *user, int seq, const char *path, int flag = 0) {
        DmrReview r;
        r.RVuser.Set(user);
        r.RVseq = seq;
        r.RVmapflag = flag;
        r.RVdfile.Set(path);
        Put(TBL_REVIEW, r);
    }
    // A missing counter and an empty one both give "", so compare with a real value to prove that
    // the row exists.
    std::string CounterValue(const char *name) {
        for (const DmrCounter &k : Rows<DmrCounter>(TBL_COUNTERS))
            if (S(k.COname) == name) return S(k.COvalue);
        return "";
    }
    std::vector<std::string> Lines(const std::vector<std::string> &args, const char *func = "user-review") {
        RunResult r = c.Run(func, {}, args);
        // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions
        // returning void. A failure is recorded and the messages are still compared.
        EXPECT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> out;
        for (const auto &m : r.messages) out.push_back(m.Text());
        return out;
    }
};

TEST_F(Review, CounterMarksWhatWasReviewed) {
    User("alice", "alice@example.com", "Alice A");
    Change(499, 1, "alice");
    Change(500, 1, "alice");
    Change(501, 1, "alice");
    Change(502, 0, "alice");   // pending: skipped
    Change(503, 1, "ghost");   // no user row
    Change(504, 1, "alice");   // above the counter "change": never listed
    Counter("change", "503");
    // The order matters, as the cases share one server. The first sets ctr to 500, so the second
    // starts at 501, drops pending 502 and stops at 503. A counter names the last change already
    // reviewed, while -c names the first to list: "-c 503" still shows 503.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } cases[] = {
        {{"-c", "500", "-t", "ctr"}, {}},
        {{"-t", "ctr"}, {"Change 501 alice <alice@example.com> (Alice A)", "Change 503 ghost <ghost> (ghost)"}},
        // clang-format off
        {{"-c", "503"}, {"Change 503 ghost <ghost> (ghost)"}},
        {{"-c", "504"}, {}},
        {{"-c", "1", "-t", "change"}, {"Too dangerous to touch counter 'change'."}},
        {{"-c", "x"}, {"Invalid changelist number 'x'."}},
        {{"extra"}, {"Usage: review [ -c start_changelist# ] [ -t counter_name ]\nUnexpected arguments."}},
        // clang-format on
    };
    // The label takes the first argument, so every case needs at least one.
    for (const Case &k : cases) EXPECT_EQ(Lines(k.args), k.lines) << k.args[0];
    // Listing with -t alone did not advance ctr, and the refused "-c 1 -t change" left its counter
    // as it was.
    EXPECT_EQ(CounterValue("ctr"), "500");
    EXPECT_EQ(CounterValue("change"), "503");
}

TEST_F(Review, ReviewersOfAChangeOrAClient) {
    User("alice", "a@x", "Alice");
    User("bob", "b@x", "Bob");
    Reviews("alice", 0, "//depot/src/...");
    Reviews("bob", 0, "//depot/...");
    // This row comes after bob's wider one and takes src out of it, so the order of seq 0 and 1
    // carries the meaning.
    Reviews("bob", 1, "//depot/src/...", 1);   // bob excludes src
    Change(7, 1, "alice");
    // This row is what ties change 7 to a file; the test writes no revision row.
    DmrRevCx x;
    x.RXchange = 7;
    x.RXdfile.Set("//depot/src/a.c");
    x.RXrev = 1;
    Put(TBL_REVCX, x);
    DmrWorking w = Opened("t-ws", "doc/readme", ActEdit, 1);
    PutOpened(w);
    // In the -c case //depot/src/a.c matches alice and both of bob's rows, and his exclusion wins.
    // The opened doc/readme lies outside src, so only bob gets it. For //depot/... bob appears
    // once although he has two rows.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } cases[] = {
        // clang-format off
        {{"-c", "7"}, {"alice <a@x> (Alice)"}},
        {{"-C", "t-ws"}, {"bob <b@x> (Bob)"}},
        {{"//depot/src/..."}, {"alice <a@x> (Alice)"}},
        {{"//depot/..."}, {"alice <a@x> (Alice)", "bob <b@x> (Bob)"}},
        // clang-format on
    };
    for (const Case &k : cases) EXPECT_EQ(Lines(k.args, "user-reviews"), k.lines) << k.args[0];
}

// A reviewer's password and ticket never leave the server, in any form of
// either listing.
TEST_F(Review, SecretsOfTheUserRowAreNeverSent) {
    DmrUser u;
    u.USuser.Set("alice");
    u.USemail.Set("a@x");
    u.USfullname.Set("Alice");
    // Both values contain SECRET, so one search finds either of them.
    u.USpassword.Set("PWSECRET0123");
    u.USticket.Set("TKSECRET4567");
    Put(TBL_USER, u);
    Reviews("alice", 0, "//depot/...");
    Change(3, 1, "alice");
    // Change 3 must not lie above this counter, or the bare user-review would have nothing to
    // list.
    Counter("change", "3");
    DmrRevCx x;
    x.RXchange = 3;
    x.RXdfile.Set("//depot/a.c");
    x.RXrev = 1;
    Put(TBL_REVCX, x);
    for (bool tagged : {false, true}) {
        // The tag variable stays set on c for later runs, which is why the untagged pass goes
        // first.
        if (tagged) c.SetVar("tag", "");
        for (const auto &[func, args] : std::vector<std::pair<const char *, std::vector<std::string>>>{
                 {"user-review", {}}, {"user-reviews", {"-c", "3"}}, {"user-reviews", {"//depot/..."}}}) {
            RunResult r = c.Run(func, {}, args);
            ASSERT_TRUE(r.Released()) << r.Describe();
            // An empty listing would pass the search below without proving anything. Untagged
            // output counts as text, tagged output as client-FstatInfo messages.
            ASSERT_FALSE(r.AllText().empty() && r.Count("client-FstatInfo") == 0) << func << " listed nothing";
            // The search covers every variable of every message received, not just the text a user
            // would see.
            for (const WireMsg &m : r.received)
                for (const auto &[name, value] : m.vars) {
                    EXPECT_EQ(value.find("SECRET"), std::string::npos) << func << " " << m.func << " " << name;
                }
        }
    }
}

}   // namespace
