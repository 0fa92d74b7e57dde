// Librarian handles through the request handler: the client's version
// uploaded under a handle and merged with the base and the depot's
// version, streamed back; the handle limit, unknown and failed handles,
// the tamper check; uploads of new revisions with their digest.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "dm/dmservices.h"
#include "kit/scratch.h"
#include "kit/testclient.h"
#include "kit/workspace.h"
#include "lbr/lbr.h"
#include "tests/server/delivery_helper.h"

namespace {

using kit::RunResult;
using kit::TestClient;

// Plays the client's side of merges and uploads against a test server. A command sends the client
// a "client-Test..." message with revision rows; a handler echoes those rows in "lbr-" or "dm-"
// requests under a handle, and the server's replies reach further handlers that collect the
// result. "test-Done" ends a command, either as the merge's confirm function or sent by the client
// itself. Stored content is finally compared with what was sent.
constexpr int TextFull = 0x1;

// The defaults describe a complete merge: one handle, an upload and the merge request. A test
// changes only the fields it needs.
struct MergeScript {
    std::string yours = "a\nb\nc\nd\nE\n";
    bool upload = true;
    WireVars extra;    // more variables of "lbr-MergeFile3"
    int handles = 1;   // "lbr-OpenMerge" under this many names
    bool merge = true;
    // When set, it takes precedence over merge, and no merge request is sent.
    std::string forsake;   // a handle to forsake instead of merging
    // It does not cause the failure; it only makes the client send "test-Done" itself, since a
    // failed merge does not reach its confirm function.
    bool fails = false;    // the merge fails: end the command after it
};

class MergeTest : public ::testing::Test {
protected:
    DeliveryServer server;
    std::unique_ptr<TestClient> client;
    std::string merged;   // the bytes of pieces in the result (bit 8)
    // The bits of each piece in order, printed when a comparison of merged fails.
    std::string allBits;

    // Revision 2 of f.c changes the first line and the default yours changes the last, so the two
    // edits do not overlap. g.c#1 holds the same bytes as that yours, for the test that merges a
    // stored version.
    void SetUp() override {
        server.AddRevision("//depot/f.c", 1, TextFull, "a\nb\nc\nd\ne\n");
        server.AddRevision("//depot/f.c", 2, TextFull, "A\nb\nc\nd\ne\n");
        server.AddRevision("//depot/g.c", 1, TextFull, "a\nb\nc\nd\nE\n");
    }

    // The arguments are, in order, their revision, the base and the stored version of yours; the
    // last two may be left out. The first handler refers to s, which is valid because its messages
    // are all handled before this function returns.
    RunResult Merge(const MergeScript &s, const std::vector<std::string> &args) {
        client = std::make_unique<TestClient>();
        server.Serve(*client);
        client->SetHandler("client-TestMerge", [&s](TestClient &c, const WireMsg &m) {
            const std::string func2 = *m.Get("func2"), depotRec = *m.Get("depotRec");
            for (int i = 0; i < s.handles; i++) {
                // The first handle is "m" and the following ones "m1", "m2" and so on, so 11
                // handles end at "m10".
                const std::string h = i ? "m" + std::to_string(i) : "m";
                c.Peer().Send("lbr-OpenMerge", {{"func2", func2}, {"depotRec", depotRec}, {"handle", h}});
            }
            // Only the handle "m" receives data; the others are opened just to be counted.
            if (s.upload) c.Peer().Send("lbr-WriteFile", {{"handle", "m"}, {"data", s.yours}});
            if (!s.forsake.empty()) {
                c.Peer().Send("lbr-ForsakeFile", {{"func2", func2}, {"depotRec", depotRec}, {"handle", s.forsake}});
            } else if (s.merge) {
                // clang-format off
                WireVars v = {{"func2", func2}, {"depotRec", depotRec}, {"handle", "m"},   {"path", "f.c"},
                              {"type", "text"}, {"type2", "text"},       {"type3", "text"}, {"type4", "text"},
                              // clang-format on
                              {"theirName", "//depot/f.c#2"},
                              {"confirm", "test-Done"}};
                // The command sends these rows only when it was given the matching argument, so
                // they are passed on only if present.
                if (const std::string *b = m.Get("baseDepotRec")) v.push_back({"baseDepotRec", *b});
                if (const std::string *y = m.Get("yourDepotRec")) v.push_back({"yourDepotRec", *y});
                for (const auto &x : s.extra) v.push_back(x);
                c.Peer().Send("lbr-MergeFile3", v);
            }
            // Merges that end early end the test's command with this.
            if (!s.merge || !s.forsake.empty() || s.fails) c.Peer().Send("test-Done");
            return true;
        });
        // These handlers replace the client's own handling of a merge, so pieces are collected in
        // memory and no file is resolved in the workspace.
        client->SetHandler("client-OpenMerge3", [](TestClient &, const WireMsg &) { return true; });
        client->SetHandler("client-WriteMerge", [this](TestClient &, const WireMsg &m) {
            const int bits = std::stoi(*m.Get("bits"));
            allBits += std::to_string(bits) + " ";
            // Bits are tested by mask, so a piece shared by several versions still counts if it is
            // part of the result. Pieces without bit 8 are left out of merged and show only in
            // allBits.
            if (bits & 8) merged += *m.Get("data");
            return true;
        });
        // Without this answer the server would not get the confirmation that leads on to
        // "test-Done".
        client->SetHandler("client-CloseMerge", [](TestClient &c, const WireMsg &m) { return c.Answer(m, true); });
        RunResult r = client->Run("user-testmerge", {}, args);
        client->End();
        server.Finish();
        return r;
    }
};

TEST_F(MergeTest, UploadedVersionIsMergedAndStreamedBack) {
    RunResult r = Merge(MergeScript{}, {"//depot/f.c#2", "//depot/f.c#1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();
    std::vector<std::string> funcs;
    for (const std::string &f : r.Funcs())
        if (f.find("Merge") != std::string::npos && (funcs.empty() || funcs.back() != f)) funcs.push_back(f);
    EXPECT_EQ(funcs, (std::vector<std::string>{"client-TestMerge", "client-OpenMerge3", "client-WriteMerge",
                                               "client-CloseMerge"}));
    // The "A" comes from their revision and the "E" from the upload, each changed against the base
    // "a b c d e".
    EXPECT_EQ(merged, "A\nb\nc\nd\nE\n") << allBits;
    const WireMsg *close = r.Find("client-CloseMerge");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->Get("digest"), nullptr);
    ASSERT_NE(close->Get("theirName"), nullptr);
    EXPECT_EQ(*close->Get("theirName"), "//depot/f.c#2");
}

TEST_F(MergeTest, WithoutBaseTheMergeIsAgainstNothing) {
    MergeScript s;
    // Without a base there is nothing to tell which side changed a line. Equal versions still
    // merge without a conflict, and the five lines appear once, not twice.
    s.yours = "A\nb\nc\nd\ne\n";   // the same as theirs
    RunResult r = Merge(s, {"//depot/f.c#2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();
    EXPECT_EQ(merged, "A\nb\nc\nd\ne\n") << allBits;
    EXPECT_EQ(r.Count("client-CloseMerge"), 1);
}

TEST_F(MergeTest, SameStatusMergesTheStoredVersionWithoutUpload) {
    MergeScript s;
    s.upload = false;
    // No handle is opened and nothing is uploaded; the third argument, g.c#1, stands in as yours.
    s.handles = 0;
    s.extra = {{"status", "same"}};
    RunResult r = Merge(s, {"//depot/f.c#2", "//depot/f.c#1", "//depot/g.c#1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();
    EXPECT_EQ(merged, "A\nb\nc\nd\nE\n") << allBits;
}

TEST_F(MergeTest, TamperedClientFileIsRefusedBeforeAnyOutput) {
    MergeScript s;
    // The first digest is that of f.c#1 as stored, the second that of different content. The
    // mismatch is what causes the refusal.
    s.extra = {{"serverDigest", kit::Md5Hex("a\nb\nc\nd\ne\n")}, {"digest", kit::Md5Hex("changed")}};
    s.fails = true;
    RunResult r = Merge(s, {"//depot/f.c#2", "//depot/f.c#1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("f.c tampered with before resolve - edit or revert.")) << r.Describe();
    // With no open message, the client has not begun a merge that it would have to undo.
    EXPECT_EQ(r.Count("client-OpenMerge3"), 0);
}

TEST_F(MergeTest, EleventhHandleIsRefused) {
    MergeScript s;
    // The handles are "m" and "m1" to "m10". The tenth, "m9", is still accepted and the eleventh,
    // "m10", is not, which fixes the limit at ten.
    s.handles = 11;
    s.upload = false;
    s.merge = false;
    RunResult r = Merge(s, {"//depot/f.c#2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("m10: too many handles!")) << r.Describe();
    EXPECT_FALSE(r.HasMessage("m9: too many handles!")) << r.Describe();
}

TEST_F(MergeTest, ForsakingAnUnknownHandleFails) {
    MergeScript s;
    s.upload = false;
    // The handle "m" is open at this point, so the error concerns the name and not an empty list
    // of handles.
    s.forsake = "nope";
    RunResult r = Merge(s, {"//depot/f.c#2"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("nope: no such handle!")) << r.Describe();
}

TEST_F(MergeTest, FailedUploadEndsInMergeFailure) {
    // Temporary files cannot be made: the handle's open fails, its data is
    // taken silently, and the merge reports the failure.
    const char *old = getenv("TEMP");
    // Copied at once, because setenv may invalidate the text that getenv returned. Later, old only
    // tells whether the variable was set.
    std::string keep = old ? old : "";
    WriteFileBytes(server.Root() + "/blocker", "");
    // "blocker" is a regular file, so no directory can exist beneath it and creating a temporary
    // file fails whatever rights the test runs with.
    setenv("TEMP", (server.Root() + "/blocker/dir").c_str(), 1);
    MergeScript s;
    s.fails = true;
    RunResult r = Merge(s, {"//depot/f.c#2", "//depot/f.c#1"});
    // Restored before the first assertion, since a failing ASSERT leaves the function and later
    // tests would keep the unusable directory.
    if (old) setenv("TEMP", keep.c_str(), 1);
    else unsetenv("TEMP");
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Librarian merge failed.")) << r.Describe();
    EXPECT_EQ(r.Count("client-OpenMerge3"), 0);
}

TEST_F(MergeTest, EchoedRowsMustNameStoredRevisions) {
    // A base row the server never sent: another file's archive.
    MergeScript s;
    // The row of g.c#1 names a revision the server has stored, so it is accepted as a base
    // although it belongs to another file.
    RunResult r = Merge(s, {"//depot/f.c#2", "//depot/g.c#1"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();

    // The same row altered to point at another archive file is refused.
    client = std::make_unique<TestClient>();
    server.Serve(*client);
    client->SetHandler("client-TestMerge", [](TestClient &c, const WireMsg &m) {
        std::string base = *m.Get("baseDepotRec");
        // Starting at 12 passes over the first 11-character name at the front of the row and finds
        // a later one. The replacement has the same length, so the rest of the row does not shift.
        const size_t at = base.find("//depot/g.c", 12);
        if (at != std::string::npos) base.replace(at, 11, "//depot/f.c");
        c.Peer().Send("lbr-OpenMerge", {{"func2", *m.Get("func2")}, {"depotRec", *m.Get("depotRec")}, {"handle", "m"}});
        c.Peer().Send("lbr-WriteFile", {{"handle", "m"}, {"data", "x\n"}});
        c.Peer().Send("lbr-MergeFile3", {{"func2", *m.Get("func2")},
                                         {"depotRec", *m.Get("depotRec")},
                                         {"handle", "m"},
                                         {"path", "f.c"},
                                         {"type", "text"},
                                         {"type2", "text"},
                                         {"type3", "text"},
                                         {"type4", "text"},
                                         {"baseDepotRec", base}});
        c.Peer().Send("test-Done");
        return true;
    });
    r = client->Run("user-testmerge", {}, {"//depot/f.c#2", "//depot/g.c#1"});
    client->End();
    server.Finish();
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("Revision record for //depot/g.c does not match the server's revision.") ||
                r.HasMessage("Revision record for //depot/f.c does not match the server's revision."))
        << r.Describe();
    // The altered row is refused before any output, as in the tamper test.
    EXPECT_EQ(r.Count("client-OpenMerge3"), 0);
}

// Upload sends content through the request handler, while Stored reads the archive directly, so
// the check does not depend on the path that wrote it.
class UploadTest : public ::testing::Test {
protected:
    DeliveryServer server;

    RunResult Upload(const std::string &content, std::string *digest) {
        TestClient c;
        server.Serve(c);
        c.SetHandler("client-TestUpload", [&content](TestClient &t, const WireMsg &m) {
            t.Peer().Send("dm-TestOpen",
                          {{"func2", *m.Get("func2")}, {"depotRec", *m.Get("depotRec")}, {"handle", "u"}});
            // Sends pieces of up to 1000 bytes, and substr shortens the last one: 5290 bytes make
            // six writes, the last of 290. Empty content sends no write at all.
            for (size_t at = 0; at < content.size(); at += 1000)
                t.Peer().Send("lbr-WriteFile", {{"handle", "u"}, {"data", content.substr(at, 1000)}});
            t.Peer().Send("dm-TestClose", {{"handle", "u"}});
            return true;
        });
        // The digest arrives in the server's answer to the close. Only then is the command ended,
        // so the caller's string is filled before Upload returns.
        c.SetHandler("client-TestClosed", [digest](TestClient &t, const WireMsg &m) {
            *digest = *m.Get("digest");
            t.Peer().Send("test-Done");
            return true;
        });
        RunResult r = c.Run("user-testupload", {{"type", "1"}}, {"//depot/new.c#1"});
        c.End();
        server.Finish();
        return r;
    }

    // Returns an empty string if no archive object could be made and "<unreadable>" if opening,
    // reading or closing failed, so an error cannot pass for the expected content.
    std::string Stored() {
        Error e;
        DmServices services(&server.Db(), nullptr, &e);
        std::unique_ptr<Lbr> l(services.MakeLbr(StrRef("//depot/new.c"), StrRef("1.1"), 1, &e));
        std::string out;
        if (!l) return out;
        l->Open(0, &e);
        char buf[4096];
        int n;
        while (!e.Test() && (n = l->Read(buf, sizeof buf, &e)) > 0) out.append(buf, (size_t)n);
        // Closed before the error is examined, so that a failure on close counts as well.
        l->Close(&e);
        return e.Test() ? "<unreadable>" : out;
    }
};

TEST_F(UploadTest, UploadIsCheckedInWithItsDigest) {
    std::string content;
    for (int i = 0; i < 300; i++) content += "uploaded line " + std::to_string(i) + "\n";
    // The starting value shows whether the close answer arrived: "unset" would remain if it never
    // did, while an empty string is a real answer.
    std::string digest = "unset";
    RunResult r = Upload(content, &digest);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(r.WorstSeverity(), 0) << r.Describe();
    EXPECT_EQ(digest, kit::Md5Hex(content));
    EXPECT_EQ(Stored(), content);
}

TEST_F(UploadTest, WithoutVerificationNoDigestIsKept) {
    // The digest variable is still sent, but empty, and the content is stored as usual.
    server.SetConfig("lbr.verify.in", "0");
    std::string digest = "unset";
    RunResult r = Upload("x\n", &digest);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_EQ(digest, "");
    EXPECT_EQ(Stored(), "x\n");
}

}   // namespace
