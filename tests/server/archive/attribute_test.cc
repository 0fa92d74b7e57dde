// attribute through q9d: name and value pairs on opened files and on
// submitted revisions, propagating attributes and their refusals, hex
// values, values read through the client, tagged results, and the
// callback that only takes what the command sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "tests/server/files_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

struct AttributeTest : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        // //depot/f.txt at #1-#3, then opened for edit; //depot/g.txt at #1.
        ws.Write("f.txt", "1\n");
        ws.Write("g.txt", "g\n");
        Ok(c.Run("user-add", {}, {"f.txt", "g.txt"}));
        Ok(c.Run("user-submit", {}, {"-d", "one"}));
        for (int i = 2; i <= 3; i++) {
            Ok(c.Run("user-edit", {}, {"f.txt"}));
            ws.Write("f.txt", std::to_string(i) + "\n");
            Ok(c.Run("user-submit", {}, {"-d", "more"}));
        }
        Ok(c.Run("user-edit", {}, {"f.txt"}));
    }
    // The attributes of the set a row names: name=value (type).
    std::map<std::string, std::string> Attrs(int set) {
        std::map<std::string, std::string> out;
        if (!set) return out;
        for (const DmrTraits &t : Rows<DmrTraits>(TBL_TRAITS))
            if (t.TTtraitlot == set && t.TTtype != 0) out[S(t.TTname)] = S(t.TTvalue) + (t.TTtype == 2 ? " (p)" : "");
        return out;
    }
    int OpenedSet() {
        for (const DmrWorking &w : Rows<DmrWorking>(TBL_WORKING))
            if (S(w.WOdfile) == "//depot/f.txt") return w.WOtraitlot;
        return -1;
    }
    int RevSet(const std::string &file, int rev) {
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile) == file && r.RErev == rev) return r.REtraitlot;
        return -1;
    }
    using Attrs_t = std::map<std::string, std::string>;
};

TEST_F(AttributeTest, PairsOnOpenedFiles) {
    RunResult r = c.Run("user-attribute", {}, {"-n", "a", "-v", "1", "-n", "b", "-v", "2", "f.txt"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//t-ws/f.txt#3 - a set")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//t-ws/f.txt#3 - b set")) << r.AllText();
    EXPECT_EQ(Attrs(OpenedSet()), (Attrs_t{{"a", "1"}, {"b", "2"}}));

    // The first name has a value: every later one needs its own. Nothing
    // is written then.
    r = c.Run("user-attrib", {}, {"-n", "a", "-v", "9", "-n", "b", "f.txt"});
    EXPECT_TRUE(r.HasMessage("Usage: attribute [-e -f -p] -n name [-v value] files...")) << r.AllText();
    EXPECT_EQ(Attrs(OpenedSet()), (Attrs_t{{"a", "1"}, {"b", "2"}}));

    // No value for the first name: every name is cleared.
    r = c.Run("user-trait", {}, {"-n", "a", "-n", "b", "f.txt"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//t-ws/f.txt#3 - a cleared")) << r.AllText();
    EXPECT_TRUE(Attrs(OpenedSet()).empty());
    r = c.Run("user-attribute", {}, {"-n", "a", "f.txt"});
    EXPECT_TRUE(r.HasMessage("//t-ws/f.txt#3 - a not set")) << r.AllText();

    // -e: the value's bytes from hex.
    Ok(c.Run("user-attribute", {}, {"-e", "-n", "h", "-v", "414243", "f.txt"}));
    EXPECT_EQ(Attrs(OpenedSet()), (Attrs_t{{"h", "ABC"}}));
    // An odd count of digits or a character that is no hex digit is never
    // decoded into other bytes.
    for (const char *bad : {"41x", "41424", "4G", "G4"}) {
        r = c.Run("user-attribute", {}, {"-e", "-n", "h", "-v", bad, "f.txt"});
        EXPECT_TRUE(r.HasMessage("Usage: attribute [-e -f -p] -n name [-v value] files...")) << bad << r.AllText();
        EXPECT_EQ(Attrs(OpenedSet()), (Attrs_t{{"h", "ABC"}})) << bad;
    }

    r = c.Run("user-attribute", {}, {"-n", "a", "-v", "1", "g.txt"});
    EXPECT_TRUE(r.HasMessage("g.txt - file(s) not opened on this client.")) << r.AllText();
    r = c.Run("user-attribute", {}, {"-v", "1", "f.txt"});
    EXPECT_TRUE(r.HasMessage("Usage: attribute [-e -f -p] -n name [-v value] files...")) << r.AllText();
}

TEST_F(AttributeTest, SubmittedRevisionsWithForce) {
    RunResult r = c.Run("user-attribute", {}, {"-f", "-n", "a", "-v", "x", "//depot/f.txt#2"});
    Ok(r);
    EXPECT_TRUE(r.HasMessage("//depot/f.txt#2 - a set")) << r.AllText();
    EXPECT_EQ(Attrs(RevSet("//depot/f.txt", 2)), (Attrs_t{{"a", "x"}}));
    EXPECT_TRUE(Attrs(RevSet("//depot/f.txt", 1)).empty());
    EXPECT_TRUE(Attrs(RevSet("//depot/f.txt", 3)).empty());

    // Propagating: no revision specifier, and no file opened anywhere.
    r = c.Run("user-attribute", {}, {"-f", "-p", "-n", "a", "-v", "x", "//depot/f.txt#2"});
    EXPECT_TRUE(r.HasMessage("A revision specification (# or @) cannot be used here.")) << r.AllText();
    r = c.Run("user-attribute", {}, {"-f", "-p", "-n", "a", "-v", "x", "//depot/..."});
    EXPECT_TRUE(r.HasMessage("Cannot set propagating traits on currently opened file(s).")) << r.AllText();
    EXPECT_TRUE(Attrs(RevSet("//depot/g.txt", 1)).empty());
    r = c.Run("user-attribute", {}, {"-f", "-p", "-n", "c", "-v", "y", "//depot/g.txt"});
    Ok(r);
    EXPECT_EQ(Attrs(RevSet("//depot/g.txt", 1)), (Attrs_t{{"c", "y (p)"}}));

    // The checkpoint holds exactly the values set.
    ASSERT_EQ(RunShell("cd " + root.Dir() + " && " + Q9_BINARY_DIR "/q9d -r " + root.Dir() + " -jd dump >/dev/null"),
              0);
    std::string dump = root.Read("dump"), traits;
    for (size_t at = dump.find("@db.traits@"); at != std::string::npos; at = dump.find("@db.traits@", at + 1)) {
        size_t end = dump.find('\n', at);
        std::string line = dump.substr(at, end - at);
        // Neither the table's layout line nor the reference rows.
        if (line.find("@refs@") == std::string::npos && line.find("@@") == std::string::npos) traits += line + "\n";
    }
    // Values are written as their length and hex bytes.
    EXPECT_NE(traits.find("@a@ 1 1 78"), std::string::npos) << traits;
    EXPECT_NE(traits.find("@c@ 2 1 79"), std::string::npos) << traits;
    EXPECT_EQ(std::count(traits.begin(), traits.end(), '\n'), 2) << traits;
}

TEST_F(AttributeTest, TaggedResults) {
    c.SetVar("tag", "");
    RunResult r = c.Run("user-attribute", {}, {"-n", "a", "-v", "1", "f.txt"});
    Ok(r);
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("depotFile"), "//t-ws/f.txt");
    EXPECT_EQ(r.records[0].Value("rev"), "#3");
    EXPECT_EQ(r.records[0].Value("attr"), "a");
    EXPECT_EQ(r.records[0].Value("status"), "set");
    r = c.Run("user-attribute", {}, {"-n", "a", "f.txt"});
    ASSERT_EQ(r.records.size(), 1u) << r.Describe();
    EXPECT_EQ(r.records[0].Value("status"), "cleared");
}

// -i: the client reads the value and calls back; the callback takes only
// the state, argument and name the command sent.
TEST_F(AttributeTest, ValueReadByTheClient) {
    c.QueueForm("from stdin");
    RunResult r = c.Run("user-attribute", {}, {"-i", "-n", "in", "f.txt"});
    Ok(r);
    EXPECT_EQ(r.Count("client-InputData"), 1) << r.Describe();
    EXPECT_EQ(Attrs(OpenedSet()), (Attrs_t{{"in", "from stdin"}}));

    r = c.Run("user-attribute", {}, {"-i", "-n", "in", "f.txt", "g.txt"});
    EXPECT_TRUE(r.HasMessage("Usage: attribute -i [-e -f -p] -n name [file]")) << r.AllText();
    r = c.Run("user-attribute", {}, {"-i", "-n", "in", "-v", "x", "f.txt"});
    EXPECT_TRUE(r.HasMessage("Usage: attribute -i [-e -f -p] -n name [file]")) << r.AllText();

    // A callback whose state, argument or name differ from what was sent,
    // or that comes alone, writes nothing.
    const std::vector<std::pair<const char *, const char *>> changes = {
        {"state", "6"}, {"arg", "//depot/..."}, {"data2", "other"}};
    for (const auto &[var, value] : changes) {
        c.SetHandler("client-InputData", [&](TestClient &cl, const WireMsg &m) {
            WireVars v = TestClient::Echo(m);
            TestClient::Put(v, var, value);
            TestClient::Put(v, "data", "forged");
            return cl.Send("dm-Attribute", v);
        });
        r = c.Run("user-attribute", {}, {"-i", "-n", "in", "f.txt"});
        EXPECT_EQ(Attrs(OpenedSet()), (Attrs_t{{"in", "from stdin"}})) << var << r.AllText();
    }
    c.SetHandler("client-InputData", TestClient::DefaultHandler("client-InputData"));
    r = c.Run("dm-Attribute", {{"state", "2"}, {"arg", "f.txt"}, {"data2", "in"}, {"data", "forged"}});
    EXPECT_EQ(Attrs(OpenedSet()), (Attrs_t{{"in", "from stdin"}})) << r.AllText();
}

// What the callback's state selects decides the right checked: with
// write access only, -f on submitted revisions is refused through the
// callback as through the command, and opened files still take the value.
TEST_F(AttributeTest, StateSelectsTheRightChecked) {
    c.QueueForm("Protections:\n\tsuper user admin * //...\n\twrite user tester * //...\n");
    Ok(c.Run("user-protect", {}, {"-i"}));
    RunResult r = c.Run("user-attribute", {}, {"-f", "-n", "a", "-v", "x", "//depot/f.txt#2"});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.AllText();
    c.QueueForm("read back");
    r = c.Run("user-attribute", {}, {"-i", "-f", "-n", "in", "//depot/f.txt#2"});
    EXPECT_TRUE(r.HasMessage("You don't have permission for this operation.")) << r.AllText();
    EXPECT_TRUE(Attrs(RevSet("//depot/f.txt", 2)).empty()) << r.AllText();
    c.QueueForm("read back");
    Ok(c.Run("user-attribute", {}, {"-i", "-n", "in", "f.txt"}));
    EXPECT_EQ(Attrs(OpenedSet()), (Attrs_t{{"in", "read back"}}));
}

struct EdgeAttributeTest : ReportServer {
    void Configure() override { ServeAs("e1", "edge-server"); }
    void SetUp() override {
        FormServer::SetUp();
        if (HasFatalFailure()) return;
        c.SetVar("client", "t-ws");
    }
};

// An edge server refuses propagating attributes on pending files in the
// command and in the callback alike.
TEST_F(EdgeAttributeTest, PropagatingOnPendingFilesIsRefused) {
    const std::string msg = "Cannot add or change propagating attributes on pending files from an edge server.";
    RunResult r = c.Run("user-attribute", {}, {"-p", "-n", "a", "-v", "1", "f.txt"});
    EXPECT_TRUE(r.HasMessage(msg)) << r.AllText();
    r = c.Run("dm-Attribute", {{"state", "6"}, {"arg", "f.txt"}, {"data2", "a"}, {"data", "1"}});
    EXPECT_TRUE(r.HasMessage(msg)) << r.AllText();
}

}   // namespace
