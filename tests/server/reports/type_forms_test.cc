// The form of a file type, and whether a command answers in tagged rows,
// at a client's two levels, through q9d: each command compares the level
// it names, its api level ("api", else "client") or its protocol level
// ("client"). "ktext" is the old name of text+k, which clients up to 78
// get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/files_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct TypeFormsTest : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        // k.txt: added in change 1, edited in change 2, opened again;
        // m.txt: added in change 1, moved to m2.txt in change 3.
        ws.Write("k.txt", "one $Id$\n");
        ws.Write("m.txt", "moved\n");
        Ok(c.Run("user-add", {}, {"-t", "text+k", "k.txt"}));
        Ok(c.Run("user-add", {}, {"m.txt"}));
        Ok(c.Run("user-submit", {}, {"-d", "first"}));
        Ok(c.Run("user-edit", {}, {"k.txt"}));
        ws.Write("k.txt", "two $Id$\n");
        Ok(c.Run("user-submit", {}, {"-d", "second"}));
        Ok(c.Run("user-edit", {}, {"m.txt"}));
        Ok(c.Run("user-move", {}, {"m.txt", "m2.txt"}));
        Ok(c.Run("user-submit", {}, {"-d", "third"}));
        Ok(c.Run("user-edit", {}, {"k.txt"}));
        // A job, a review path and a server spec for fix, reviews and
        // servers.
        c.QueueForm("User: tester\nEmail: tester@t-ws\nFullName: tester\nReviews:\n\t//depot/...\n");
        Ok(c.Run("user-user", {}, {"-i"}));
        c.QueueForm("Job: new\nStatus: open\nUser: tester\nDescription:\n\tj\n");
        Ok(c.Run("user-job", {}, {"-i"}));
        c.QueueForm("ServerID: s1\nType: server\nServices: standard\nDescription:\n\td\n");
        Ok(c.Run("user-server", {}, {"-i"}));
    }
};

TEST_F(TypeFormsTest, EachCommandComparesItsLevel) {
    struct Case {
        int level;
        const char *api;   // null: none sent
        const char *byApi, *byProtocol;
        bool rows;             // opened and verify answer in tagged rows (api 58 up)
        bool fileRows;         // files does (api 52 up)
        const char *moveAdd;   // verify's word for a move/add (by the api level, 65 up)
        bool protocolRows;     // fix, review, reviews, servers and have do by "client" (58 up)
    } cases[] = {
        {83, "78", "ktext", "text+k", true, true, "move/add", true},
        {78, "79", "text+k", "ktext", true, true, "move/add", true},
        {83, nullptr, "text+k", "text+k", true, true, "move/add", true},
        {78, nullptr, "ktext", "ktext", true, true, "move/add", true},
        {83, "57", "ktext", "text+k", false, true, "add", true},
        {57, "83", "text+k", "ktext", true, true, "move/add", false},
        {83, "51", "ktext", "text+k", false, false, "add", true},
        {51, "52", "ktext", "ktext", false, true, "add", false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::to_string(k.level) + " api " + (k.api ? k.api : "-"));
        TestClient tc;
        ASSERT_TRUE(SpawnAt(tc, k.level, k.api, ws.Dir(), "t-ws"));
        const std::string api = k.byApi;
        auto tagged = [&](const char *func, const std::vector<std::string> &args, const char *var) {
            RunResult r = tc.Run(func, {{"tag", ""}}, args);
            EXPECT_TRUE(r.Released()) << r.Describe();
            return r.records.empty() ? std::string("(no record)") : r.records[0].Value(var);
        };
        auto untagged = [&](const char *func, const std::vector<std::string> &args) {
            RunResult r = tc.Run(func, {}, args);
            EXPECT_TRUE(r.Released()) << r.Describe();
            return r;
        };
        // Asked for tagged output, a command answers in rows or, below its
        // level, in the lines it gives untagged; untagged, always in lines.
        auto rowsOrLine = [&](bool rows, const char *func, const std::vector<std::string> &args, const char *var,
                              const std::string &value, const std::string &line) {
            RunResult t = tc.Run(func, {{"tag", ""}}, args);
            EXPECT_TRUE(t.Released()) << t.Describe();
            if (rows) {
                EXPECT_EQ(t.records.empty() ? std::string("(no record)") : t.records[0].Value(var), value);
                EXPECT_FALSE(t.HasMessage(line)) << t.AllText();
            } else {
                EXPECT_TRUE(t.records.empty()) << t.Describe();
                EXPECT_TRUE(t.HasMessage(line)) << t.AllText();
            }
            RunResult u = untagged(func, args);
            EXPECT_TRUE(u.records.empty()) << u.Describe();
            EXPECT_TRUE(u.HasMessage(line)) << u.AllText();
        };

        // The api level: opened, files, have, describe, diff2, verify and fstat.
        rowsOrLine(k.rows, "user-opened", {"//depot/k.txt"}, "type", api,
                   "//depot/k.txt#2 - edit default change (" + api + ")");
        rowsOrLine(k.fileRows, "user-files", {"//depot/k.txt"}, "type", api,
                   "//depot/k.txt#2 - edit change 2 (" + api + ")");
        rowsOrLine(k.rows, "user-verify", {"//depot/k.txt#2"}, "type", api,
                   "//depot/k.txt#2 - edit change 2 (" + api + ") ");
        rowsOrLine(k.protocolRows, "user-have", {"//depot/k.txt"}, "haveRev", "2",
                   "//depot/k.txt#2 - " + ws.Dir() + "/k.txt");
        // verify words actions by the api level too.
        rowsOrLine(k.rows, "user-verify", {"//depot/m2.txt"}, "action", k.moveAdd,
                   "//depot/m2.txt#1 - " + std::string(k.moveAdd) + " change 3 (text) ");
        EXPECT_EQ(tagged("user-describe", {"-s", "2"}, "type0"), api);
        std::string described;
        for (const std::string &t : untagged("user-describe", {"2"}).texts) described += t;
        EXPECT_NE(described.find("==== //depot/k.txt#2 (" + api + ") ===="), std::string::npos) << described;
        RunResult pair = untagged("user-diff2", {"-q", "//depot/k.txt#1", "//depot/k.txt#2"});
        EXPECT_TRUE(pair.HasMessage("==== //depot/k.txt#1 (" + api + ") - //depot/k.txt#2 (" + api + ") ==== content"))
            << pair.AllText();
        EXPECT_EQ(tagged("user-fstat", {"//depot/k.txt"}, "headType"), api);

        // The protocol level: filelog keeps comparing "client", and fix,
        // review, reviews and servers answer in rows by it.
        rowsOrLine(k.protocolRows, "user-fix", {"-c", "3", "job000001"}, "action", "fixed",
                   "job000001 fixed by change 3 (closed).");
        rowsOrLine(k.protocolRows, "user-review", {"-c", "3"}, "change", "3", "Change 3 tester <tester@t-ws> (tester)");
        rowsOrLine(k.protocolRows, "user-reviews", {"-c", "3"}, "user", "tester", "tester <tester@t-ws> (tester)");
        rowsOrLine(k.protocolRows, "user-servers", {}, "ServerID", "s1", "s1 server   standard 'd '");
        EXPECT_EQ(tagged("user-filelog", {"//depot/k.txt"}, "type0"), k.byProtocol);
    }
}

}   // namespace
