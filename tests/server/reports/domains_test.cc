// The client, workspace, label and branch lists through the real q9d:
// their selections (owner, name queries, unloaded, stream, server ID,
// maximum), hidden stream clients, tagged fields and untagged lines.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"
#include "tests/server/track_helper.h"

using namespace kit;

namespace {

// Fixture holding five clients (one of them unloaded), two labels and one branch. The tests
// compare whole lists of names, so a domain added here changes what several of them expect.
struct DomainsQ9d : FormServer {
    void Configure() override {
        Depot("depot", 0);
        // The newlines and the tab are deliberate: the untagged line shows each as a blank, while
        // the tagged field must return them unchanged.
        Domain("ws1", 'c', "ann", "Hello\n\tworld\n", "", "");
        Domain("ws2", 'c', "bob", "second", "", "");
        Domain("WSX", 'c', "bob", "upper", "", "");
        Domain("devws", 'c', "ann", "on a stream", "//s/dev", "");
        // Type 'C' in capitals marks the unloaded client. It is missing from the plain listing,
        // and -U lists it alone.
        Domain("old", 'C', "ann", "unloaded", "", "");
        Domain("rel1", 'l', "ann", "release", "", "");
        Domain("edgelabel", 'l', "ann", "bound", "", "edge1");
        Domain("br", 'b', "bob", "a branch", "", "");
    }
    // Writes the row straight into the database, with no form and no server command in between. A
    // failed assertion inside the lambda ends the lambda alone, so the caller carries on.
    void Domain(const char *name, char type, const char *owner, const char *desc, const char *stream,
                const char *serverId) {
        WithDm([&](Dm &dm) {
            DmrDomain d;
            d.DOname.Set(name);
            d.DOtype = (uint8_t)type;
            d.DOowner.Set(owner);
            d.DOdesc.Set(desc);
            d.DOstream.Set(stream);
            d.DOserverid.Set(serverId);
            d.DOmount.Set(StrBuf() << "/root/" << name);
            // The test is for the lower-case type, so the unloaded client gets no host, like the
            // labels and the branch.
            d.DOextra.Set(type == 'c' ? "host1" : "");
            d.DOupdate = 1700000000;
            Error e;
            dm.PutDomain(d, 1, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    // The second word of each line (the name).
    std::vector<std::string> Names(const RunResult &r) {
        std::vector<std::string> out;
        for (const ClientMessage &m : r.messages) {
            std::string t = m.Text();
            // In "Client ws1 20..." the blanks are at 6 and 10, so three characters from 7 give
            // "ws1". A text without a blank comes back whole, since both searches return npos and
            // the sums wrap round. Error messages are not filtered out, so one shows up as a wrong
            // name.
            size_t a = t.find(' '), b = t.find(' ', a + 1);
            out.push_back(t.substr(a + 1, b - a - 1));
        }
        return out;
    }
    std::vector<std::string> Tagged(const RunResult &r, const char *key) {
        std::vector<std::string> out;
        for (const TaggedRecord &t : r.records) out.push_back(t.Value(key));
        return out;
    }
    // Adds the label's hold on one file revision; the label's domain row has to be written
    // separately.
    void Put(int table, const char *label, const char *file, int rev = 1) {
        DmrLabel l;
        l.LAname.Set(label);
        l.LAfile.Set(file);
        l.LArev = rev;
        WithDm([&](Dm &dm) { kit::PutRow(dm, table, l); });
    }
    // Revisions 1..n of a file (change n for revision n).
    void Revs(const char *file, int n) {
        // Only db.rev rows are written. Files share change numbers: a.c at 3 and b.c at 1 both
        // have a revision in change 1.
        for (int i = 1; i <= n; i++) {
            DmrRev r;
            r.REdfile.Set(file);
            r.RErev = i;
            r.REchange = i;
            r.REafile.Set(file);
            r.REarev.Set(("1." + std::to_string(i)).c_str());
            WithDm([&](Dm &dm) { kit::PutRow(dm, TBL_REV, r); });
        }
    }
    using V = std::vector<std::string>;
};

TEST_F(DomainsQ9d, ClientSelections) {
    struct Case {
        std::vector<std::string> args;
        V want;
    } cases[] = {
        // clang-format off
        {{}, {"WSX", "devws", "ws1", "ws2"}},
        {{"-u", "ann"}, {"devws", "ws1"}},
        {{"-e", "ws*"}, {"ws1", "ws2"}},
        {{"-E", "WS*"}, {"WSX", "ws1", "ws2"}},
        {{"-m", "1"}, {"WSX"}},
        {{"-U"}, {"old"}},
        {{"-S", "//s/dev"}, {"devws"}},
        // An exact name is read by its key; the type still decides.
        {{"-e", "WSX"}, {"WSX"}},
        {{"-e", "rel1"}, {}},
        {{"-E", "wsx"}, {"WSX"}},
        // clang-format on
    };
    // The vectors are compared in order, and capitals sort first, which is why WSX leads and is
    // the one that "-m 1" keeps. "-e ws*" respects case and misses WSX; "-E WS*" ignores case and
    // finds all three.
    for (const Case &k : cases) {
        RunResult r = c.Run("user-clients", {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_EQ(Names(r), k.want) << ::testing::PrintToString(k.args);
    }
    // A client that does not enable streams sees no stream client.
    RunResult r = c.Run("user-workspaces", {{"enableStreams", "no"}}, {"-S", "//s/dev"});
    // Even naming the stream outright gives nothing. The next two checks show the plain list
    // losing just devws, and devws coming back once the variable is not sent.
    EXPECT_EQ(Names(r), V{}) << r.AllText();
    EXPECT_EQ(Names(c.Run("user-workspaces", {{"enableStreams", "no"}}, {})), (V{"WSX", "ws1", "ws2"}));
    EXPECT_EQ(Names(c.Run("user-workspaces", {}, {"-u", "ann"})), (V{"devws", "ws1"}));

    r = c.Run("user-clients", {}, {"-e", "ws1"});
    ASSERT_EQ(r.messages.size(), 1u);
    const std::string line = r.messages[0].Text();
    // rfind with position 0 tests for a prefix. It stops after the first two digits of the year,
    // so the rest of the date does not matter.
    EXPECT_EQ(line.rfind("Client ws1 20", 0), 0u) << line;
    // Each white-space character of the description is one blank.
    EXPECT_NE(line.find(" root /root/ws1 'Hello  world '"), std::string::npos) << line;

    // Three argument lists that must be refused: -e together with -E, a pattern with two adjacent
    // stars, and -a with -s. The check for an empty reply comes first because messages[0] needs an
    // element.
    for (auto args : std::vector<std::vector<std::string>>{{"-e", "a", "-E", "b"}, {"-e", "a**"}, {"-a", "-s", "x"}}) {
        r = c.Run("user-clients", {}, args);
        EXPECT_FALSE(r.messages.empty() || r.messages[0].severity < 3) << r.AllText();
    }
}

// A listed description is its first 127 characters; on a server not in
// Unicode mode they are bytes, and a UTF-8 character the limit falls
// inside is left out whole.
struct DomainsLongDescriptions : DomainsQ9d {
    const std::string a125 = std::string(125, 'a');
    // Replaces the base set of domains, so this server holds just these three labels.
    void Configure() override {
        Domain("cut", 'l', "ann", (a125 + "bcdefg").c_str(), "", "");
        // With 125 letters and the b, the two-byte character takes bytes 127 and 128. The limit
        // splits it, so 126 bytes are shown. In "whole" it takes bytes 126 and 127 and just fits.
        // The z also ends the hex escape; a letter from a to f there would be read as part of it.
        Domain("halved", 'l', "ann", (a125 + "b\xc3\xa9z").c_str(), "", "");
        Domain("whole", 'l', "ann", (a125 + "\xc3\xa9z").c_str(), "", "");
    }
};

TEST_F(DomainsLongDescriptions, CutAt127WithoutHalvingACharacter) {
    const struct {
        const char *label;
        std::string shown;
    } cases[] = {{"cut", a125 + "bc"}, {"halved", a125 + "b"}, {"whole", a125 + "\xc3\xa9"}};
    for (const auto &k : cases) {
        RunResult r = c.Run("user-labels", {}, {"-e", k.label});
        ASSERT_EQ(r.messages.size(), 1u) << r.Describe();
        const std::string line = r.messages[0].Text();
        // Compares from the first quote to the end of the line, so nothing may follow the closing
        // quote.
        EXPECT_EQ(line.substr(line.find('\'')), "'" + k.shown + "'") << k.label;
    }
}

// With the owner word index on, an owner's domains are found through it.
struct DomainsOwnerIndex : FormServer {
    void Configure() override { Config("any", "index.domain.owner", "1"); }
};

TEST_F(DomainsOwnerIndex, OwnerListingsUseTheIndex) {
    for (const char *name : {"wa", "wb", "wc"}) {
        // The second letter picks the owner: wb goes to bob, wa and wc to ann.
        std::string owner = name[1] == 'b' ? "bob" : "ann";
        // The form has to be queued before the command runs, as -i reads it. Saving through the
        // server, not by a direct write, lets the server make the index rows itself.
        c.QueueForm(std::string("Client: ") + name + "\nOwner: " + owner + "\nRoot: /tmp/" + name +
                    "\nView:\n\t//depot/... //" + name + "/...\n");
        RunResult r = c.Run("user-client", {}, {"-i", "-f"});
        ASSERT_TRUE(r.HasMessage(std::string("Client ") + name + " saved.")) << r.AllText();
    }
    int indexed = 0;
    for (const DmrIxText &x : Rows<DmrIxText>(TBL_IXTEXT)) indexed += x.ITattr == 304;
    // A full scan could give the same names as the listings below, so this count is what shows
    // that each client has an index row.
    ASSERT_EQ(indexed, 3);
    auto names = [&](const std::vector<std::string> &args) {
        std::vector<std::string> out;
        for (const auto &m : c.Run("user-clients", {}, args).messages) {
            std::string t = m.Text();
            size_t a = t.find(' '), b = t.find(' ', a + 1);
            out.push_back(t.substr(a + 1, b - a - 1));
        }
        return out;
    };
    EXPECT_EQ(names({"-u", "ann"}), (std::vector<std::string>{"wa", "wc"}));
    EXPECT_EQ(names({"-u", "bob"}), (std::vector<std::string>{"wb"}));
    // Both selections must hold: wa exists but belongs to ann, so the exact name does not override
    // the owner.
    EXPECT_EQ(names({"-u", "bob", "-e", "wa"}), (std::vector<std::string>{}));
    EXPECT_EQ(names({"-u", "nobody"}), (std::vector<std::string>{}));
}

TEST_F(DomainsQ9d, TaggedFieldsOfEachKind) {
    RunResult r = c.Run("user-clients", {{"tag", ""}}, {"-e", "ws1"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    const TaggedRecord &ws = r.records[0];
    EXPECT_EQ(ws.Value("client"), "ws1");
    EXPECT_EQ(ws.Value("Owner"), "ann");
    EXPECT_EQ(ws.Value("Root"), "/root/ws1");
    EXPECT_EQ(ws.Value("Host"), "host1");
    EXPECT_EQ(ws.Value("Update"), "1700000000");
    EXPECT_EQ(ws.Value("Description"), "Hello\n\tworld\n");
    for (const char *f : {"Options", "SubmitOptions", "LineEnd", "Type", "Backup", "Access"})
        EXPECT_NE(ws.Get(f), nullptr) << f;
    // ws1 has an empty stream, and the field is then left out, not sent empty.
    EXPECT_EQ(ws.Get("Stream"), nullptr);

    r = c.Run("user-clients", {{"tag", ""}}, {"-U"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("IsUnloaded"), "1");

    r = c.Run("user-labels", {{"tag", ""}}, {});
    EXPECT_EQ(Tagged(r, "label"), (V{"edgelabel", "rel1"}));
    r = c.Run("user-labels", {}, {"-s", "edge1"});
    EXPECT_EQ(Names(r), V{"edgelabel"}) << r.AllText();
    // Labels holding one of the argument's revisions.
    Revs("//depot/a.c", 3);
    Revs("//depot/b.c", 1);
    // rel1 holds a.c at #3, its newest revision, so the bare path and #3 find it while #2 and the
    // range #1,#2 do not.
    Put(TBL_LABEL, "rel1", "//depot/a.c", 3);
    Put(TBL_LABEL, "edgelabel", "//depot/b.c");
    EXPECT_EQ(Names(c.Run("user-labels", {}, {"//depot/a.c"})), V{"rel1"});
    EXPECT_EQ(Names(c.Run("user-labels", {}, {"//depot/a.c#3"})), V{"rel1"});
    EXPECT_EQ(Names(c.Run("user-labels", {}, {"//depot/a.c#2"})), V{}) << "holds another revision";
    EXPECT_EQ(Names(c.Run("user-labels", {}, {"//depot/a.c#1,#2"})), V{});
    // The path is the "..." wildcard followed by ".c". One argument matching both files lists the
    // labels by name, not in the order of the files.
    EXPECT_EQ(Names(c.Run("user-labels", {}, {"//depot/....c"})), (V{"edgelabel", "rel1"}));
    EXPECT_EQ(Names(c.Run("user-labels", {}, {"//depot/none.c"})), V{});
    // Two or three files are a list like any other: one pass each.
    EXPECT_EQ(Names(c.Run("user-labels", {}, {"//depot/a.c", "//depot/b.c"})), (V{"rel1", "edgelabel"}));
    EXPECT_EQ(Names(c.Run("user-labels", {}, {"//depot/b.c", "//depot/none.c", "//depot/a.c"})),
              (V{"edgelabel", "rel1"}));

    r = c.Run("user-branches", {{"tag", ""}}, {"-u", "bob"});
    ASSERT_EQ(Tagged(r, "branch"), V{"br"}) << r.Describe();
    EXPECT_EQ(r.records[0].Value("Options"), "unlocked");
    r = c.Run("user-branches", {}, {});
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].Text().rfind("Branch br 20", 0), 0u) << r.AllText();
    EXPECT_NE(r.messages[0].Text().find(" 'a branch'"), std::string::npos) << r.AllText();
    r = c.Run("user-branches", {}, {"-a"});
    EXPECT_TRUE(r.HasMessage("Usage: branches")) << r.AllText();
}

}   // namespace

namespace {

// The lists need the list right somewhere: a user who may only read
// learns nothing of the domains.
TEST_F(DomainsQ9d, ListsNeedTheListRight) {
    int seq = 0;
    // tester's row covers every path, so that the second run in the loop below still gets its
    // lists; bob's row covers the depot files alone.
    for (auto [user, perm, path] : std::vector<std::tuple<const char *, int, const char *>>{
             {"tester", 255, "//..."}, {"bob", 2, "//depot/..."}}) {
        DmrProtect p;
        p.PRseq = seq++;
        p.PRuser.Set(user);
        p.PRhost.Set("*");
        p.PRperm = perm;
        p.PRdfile.Set(path);
        PutRow(TBL_PROTECT, &p);
    }
    for (const char *func : {"user-clients", "user-workspaces", "user-labels", "user-branches"}) {
        RunResult r = c.Run(func, {{"user", "bob"}}, {});
        EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << func << ": " << r.AllText();
        EXPECT_EQ(r.messages.size(), 1u) << func << ": " << r.AllText();
        // The same command without bob's name must list something, which proves that the refusal
        // came from the user and not from an empty table.
        EXPECT_FALSE(Names(c.Run(func, {}, {})).empty()) << func;
    }
}

}   // namespace

namespace {

// Read counters of the tracking log: an exact name is one keyed read of
// db.domain, and a labels listing by file renews its locks every
// "dm.batch.domains" labels.
struct DomainsTracked : FormServer {
    // Keep this even, since the tests expect exactly half the labels to hold the file. It also has
    // to span several batches: 2100 makes two full ones and a remainder.
    static constexpr int labels = 2100;
    void Configure() override {
        Config("any", "track", "1");
        Config("any", "serverlog.file.1", "track.csv");
        Config("any", "dm.batch.domains", "1000");
        WithDm([&](Dm &dm) {
            DmrRev r;
            r.REdfile.Set("//depot/a.c");
            r.RErev = 1;
            r.REchange = 1;
            r.REafile.Set("//depot/a.c");
            r.REarev.Set("1.1");
            kit::PutRow(dm, TBL_REV, r);
            // One lock set covers the thousands of rows. Both tables are fetched before Lock, and
            // the error gathered by the Puts is tested once after the loop.
            DbLockSet ls(dm.Env());
            DbTable *domains = ls.GetDb(TBL_DOMAIN, DbLockSet::WRITE);
            DbTable *held = ls.GetDb(TBL_LABEL, DbLockSet::WRITE);
            Error e;
            ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
            // The numbering runs on from the labels, so the five clients are ws2100 to ws2104.
            for (int i = 0; i < labels + 5; i++) {
                DmrDomain d;
                d.DOname.Set(StrBuf() << (i < labels ? "lab" : "ws") << i);
                d.DOtype = i < labels ? 'l' : 'c';
                d.DOowner.Set("ann");
                domains->Put(&d, &e);
                // Every other label holds the file.
                if (i < labels && i % 2 == 0) {
                    DmrLabel l;
                    l.LAname.Set(d.DOname);
                    l.LAfile.Set("//depot/a.c");
                    l.LArev = 1;
                    held->Put(&l, &e);
                }
            }
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
    // Ends the connection and waits for the server process, so that its log entry is complete
    // before the file is read, then starts a new server for the next command. Call it straight
    // after the command to be measured, because it takes the last entry of that name.
    TrackedReads Reads(const char *command) {
        c.End();
        c.WaitChild();
        TrackedReads r = LastTrackedReads(root.Read("track.csv"), command, "db.domain");
        EXPECT_TRUE(Spawn(c));
        return r;
    }
};

TEST_F(DomainsTracked, ExactNameIsOneKeyedRead) {
    RunResult r = c.Run("user-clients", {}, {"-e", "ws2101"});
    ASSERT_EQ(r.messages.size(), 1u) << r.AllText();
    TrackedReads reads = Reads("user-clients");
    EXPECT_EQ(reads.gets, 1);
    EXPECT_EQ(reads.scans, 0);
    // Ignoring case rules out the keyed read, so at least all the labels are scanned on the way to
    // the one client.
    r = c.Run("user-clients", {}, {"-E", "WS2101"});
    ASSERT_EQ(r.messages.size(), 1u) << r.AllText();
    EXPECT_GE(Reads("user-clients").scans, labels);
}

TEST_F(DomainsTracked, LabelsByFileRenewTheirLocks) {
    RunResult r = c.Run("user-labels", {}, {"//depot/a.c"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::set<std::string> names;
    for (const ClientMessage &m : r.messages) {
        std::string t = m.Text();
        size_t a = t.find(' '), b = t.find(' ', a + 1);
        // A pass that renews its locks has to resume where it stopped; resuming too early would
        // list a label twice.
        EXPECT_TRUE(names.insert(t.substr(a + 1, b - a - 1)).second) << "listed twice: " << t;
    }
    EXPECT_EQ(names.size(), (size_t)labels / 2);
    // Read before the next run, which is the same command and would become the last entry in the
    // log.
    const long withFile = Reads("user-labels").readLocks;
    ASSERT_TRUE(c.Run("user-labels", {}, {"-m", "1"}).Released());
    // Those of a listing without a file, and one more after each thousand
    // labels.
    EXPECT_EQ(withFile, Reads("user-labels").readLocks + labels / 1000);
}

}   // namespace
