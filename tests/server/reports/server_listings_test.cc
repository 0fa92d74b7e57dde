// The remotes, servers and replication-status listings through the real
// q9d: the remotes' keyed read of an exact id (the table's read counters
// in the tracking log), the maximum, the acknowledgement flags and the
// services text of a mask that is no server type.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/form_helper.h"
#include "tests/server/track_helper.h"

using namespace kit;

namespace {

// Configure turns on read tracking and fills the remote, acknowledgement and server tables. The
// tests then compare what the listings print with these rows, and the tracked reads with the
// number of remotes.
struct ListingsQ9d : FormServer {
    void Configure() override {
        Config("any", "track", "1");
        Config("any", "serverlog.file.1", "track.csv");
        for (const char *id : {"alpha", "beta", "gamma"}) {
            DmrRemote r;
            r.RMid.Set(id);
            r.RMowner.Set("tester");
            r.RMaddress.Set("partner:1666");
            PutRow(TBL_REMOTE, &r);
        }
        // The values cover no flag, all four and a mix: 5 has two of the four bits set and prints
        // as wAdL, 0 as wadl and 15 as WADL.
        struct {
            const char *id;
            int flags;
        } acks[] = {{"r1", 5}, {"r2", 0}, {"r3", 15}};
        for (const auto &a : acks) {
            DmrJnlAck j;
            j.JAid.Set(a.id);
            j.JAupdate = 1700000000;
            j.JAservices = 0x945;
            // The two journal numbers and the two offsets all differ, so the expected "3/500
            // 2/400" would show a swapped pair.
            j.JApjnum = 3;
            j.JAajnum = 2;
            j.JApjoff = 500;
            j.JAajoff = 400;
            j.JAjcflags = a.flags;
            j.JAalive = 1;
            PutRow(TBL_JNLACK, &j);
        }
        DmrServer s;
        s.SVid.Set("odd");
        s.SVname.Set("odd");
        // The mask is 0x1005, and the listing names its three bits one by one.
        s.SVservices = 0x1 | 0x4 | 0x1000;   // no server type's mask
        s.SVdesc.Set("mixed");
        PutRow(TBL_SERVER, &s);
    }
    // Keeps the first word of each message, so two remotes give "alpha;beta;". No messages give an
    // empty string.
    std::string Ids(const std::vector<std::string> &args) {
        std::string out;
        for (const ClientMessage &m : c.Run("user-remotes", {}, args).messages) {
            std::string t = m.Text();
            out += t.substr(0, t.find(' ')) + ";";
        }
        return out;
    }
};

TEST_F(ListingsQ9d, RemotesExactIdIsOneKeyedRead) {
    // Only a plain -e id is looked up by key, and that costs one get even if the id is absent.
    // Ignoring case or using a wildcard needs a scan. With -m 1 the scan stops at the first match:
    // one row for alpha, but three for "g*", since alpha and beta are read before gamma.
    struct Case {
        std::vector<std::string> args;
        const char *ids;
        long gets, scans;   // -1: at least the table's rows
    } cases[] = {
        // clang-format off
        {{"-e", "beta"}, "beta;", 1, 0},
        {{"-e", "nosuch"}, "", 1, 0},
        {{"-E", "BETA"}, "beta;", 0, -1},
        {{"-e", "*a"}, "alpha;beta;gamma;", 0, -1},
        {{"-e", "..."}, "alpha;beta;gamma;", 0, -1},
        {{"-m", "1"}, "alpha;", 0, 1},
        {{"-m", "1", "-e", "g*"}, "gamma;", 0, 3},
        // clang-format on
    };
    for (const Case &k : cases) {
        EXPECT_EQ(Ids(k.args), k.ids) << k.args.back();
        // The connection is closed and its process awaited so that the tracking entry is in the
        // log before it is read. The last line of the loop opens a new connection for the next
        // case.
        c.End();
        c.WaitChild();
        TrackedReads reads = LastTrackedReads(root.Read("track.csv"), "user-remotes", "db.remote");
        EXPECT_EQ(reads.gets, k.gets) << k.args.back() << "\n" << root.Read("track.csv");
        // The 3 is the number of remotes written in Configure and must change with it.
        if (k.scans < 0) EXPECT_GE(reads.scans, 3) << k.args.back();
        else EXPECT_EQ(reads.scans, k.scans) << k.args.back();
        ASSERT_TRUE(Spawn(c));
    }
}

TEST_F(ListingsQ9d, AcknowledgementFlagsAndServicesText) {
    c.ProtocolVars().push_back({"api", "58"});
    RunResult r = c.Run("user-servers", {{"tag", ""}}, {"-J"});
    std::vector<std::string> flags;
    for (const TaggedRecord &t : r.records)
        if (t.Value("ServerID") != "<local>") flags.push_back(t.Value("ServerID") + " " + t.Value("JAFlags"));
    EXPECT_EQ(flags, (std::vector<std::string>{"r1 wAdL/5", "r2 wadl/0", "r3 WADL/15"})) << r.Describe();

    // c already carries the api variable, so the text form is checked on a new connection without
    // it.
    TestClient plain;
    ASSERT_TRUE(Spawn(plain));
    r = plain.Run("user-servers", {}, {"-J"});
    // The expected text starts at a closing quote, so only the tail of r1's line is compared.
    EXPECT_TRUE(r.HasMessage("' replica 3/500 2/400 wAdL/5 1")) << r.AllText();
    r = plain.Run("user-servers");
    EXPECT_TRUE(r.HasMessage("odd server odd  db-read,db-replication,local-opens 'mixed'")) << r.AllText();
}

}   // namespace
