// "where" through q9d: each line of the joined client map with its local
// path, in both output forms, with the older wildcard notation for old
// clients and the warning for an argument outside the view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

// The workspace has a three-line view: a plain mapping, an exclusion inside it and a "+" line with
// a positional wildcard. The tests rely on that order.
struct Where : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone, so it is checked
        // here before a form goes to a server that may not be running.
        if (HasFatalFailure()) return;
        c.QueueForm("Client: t-ws\nRoot: " + ws.Dir() +
                    "\nView:\n\t//depot/a/... //t-ws/a/...\n\t-//depot/a/x/... //t-ws/a/x/...\n"
                    "\t+//depot/p/%%1.c //t-ws/q/%%1.txt\n");
        Ok(c.Run("user-client", {}, {"-i"}));
    }
    // Uses EXPECT because an ASSERT cannot return from a function with a value.
    std::vector<std::string> Lines(kit::TestClient &tc, const std::vector<std::string> &args) {
        RunResult r = tc.Run("user-where", {}, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        std::vector<std::string> out;
        for (const auto &m : r.messages) out.push_back(m.Text());
        return out;
    }
    // Connects the caller's client and returns the same object, so that the call can be nested in
    // Lines. Call it once per client, since it pushes another "api" each time.
    kit::TestClient &AtApi(kit::TestClient &tc, const char *api) {
        EXPECT_TRUE(Spawn(tc));
        tc.SetWorkspace(ws.Dir());
        tc.SetVar("client", "t-ws");
        tc.ProtocolVars().push_back({"api", api});
        return tc;
    }
};

TEST_F(Where, EveryLineOfTheViewOldestFirst) {
    const std::string top = ws.Dir();
    kit::TestClient old, now;
    EXPECT_EQ(Lines(AtApi(old, "56"), {}),
              (std::vector<std::string>{"//depot/a/... //t-ws/a/... " + top + "/a/...",
                                        "-//depot/a/x/... //t-ws/a/x/... " + top + "/a/x/...",
                                        "+//depot/p/%1.c //t-ws/q/%1.txt " + top + "/q/%1.txt"}));
    // Level 57 is the first of the two to show "%%1"; level 56 above gets "%1" for the same line.
    EXPECT_EQ(Lines(AtApi(now, "57"), {"//depot/p/..."}).back(),
              "+//depot/p/%%1.c //t-ws/q/%%1.txt " + top + "/q/%%1.txt");
    // Relies on the AtApi call above having connected this client.
    EXPECT_EQ(Lines(now, {"//depot/b/c.c"}), (std::vector<std::string>{"//depot/b/c.c - file(s) not in client view."}));
}

TEST_F(Where, TaggedRows) {
    kit::TestClient old;
    AtApi(old, "50");
    struct Case {
        kit::TestClient *client;
        WireVars vars;
        std::vector<std::string> args;
        const char *tag;   // null: no "tag"
    } cases[] = {
        {&c, {{"tag", ""}}, {"//depot/a/..."}, nullptr},
        {&old, {}, {"-T", "x", "//depot/a/..."}, "x"},
    };
    // Both ways to ask for tagged output give the same rows; with "-T x" each row also carries a
    // "tag" of "x".
    for (const Case &k : cases) {
        RunResult r = k.client->Run("user-where", k.vars, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_EQ(r.records.size(), 2u) << r.Describe();
        // The second row is the exclusion, marked by the presence of "unmap" and not by a "-" in
        // its paths.
        const kit::TaggedRecord &excl = r.records[1];
        EXPECT_NE(excl.Get("unmap"), nullptr) << r.Describe();
        EXPECT_EQ(r.records[0].Get("unmap"), nullptr);
        EXPECT_EQ(excl.Value("depotFile"), "//depot/a/x/...");
        EXPECT_EQ(excl.Value("clientFile"), "//t-ws/a/x/...");
        EXPECT_EQ(excl.Value("path"), ws.Dir() + "/a/x/...");
        if (k.tag) EXPECT_EQ(excl.Value("tag"), k.tag);
        else EXPECT_EQ(excl.Get("tag"), nullptr);
    }
}

}   // namespace
