// retype through q9d: the type form merges the given type into each
// revision's type, keyword changes get the digest of the expanded content
// (checked with md5sum), previews change nothing, and the refusals.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabfiletype.h"
#include "tests/server/files_helper.h"

using kit::RunResult;

namespace {

std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// Reads exactly 16 bytes, so the caller must pass a full digest, and gives 32 digits. The width in
// "%02x" keeps leading zeros, so byte 0x0a becomes "0a" and the text can be compared with md5sum's
// lower-case output.
std::string Hex(const unsigned char *d) {
    std::string out;
    // Two digits and the terminating null that snprintf writes.
    char b[3];
    for (int i = 0; i < 16; i++) {
        snprintf(b, sizeof b, "%02x", d[i]);
        out += b;
    }
    return out;
}

struct RetypeTest : ReportServer {
    void SetUp() override {
        ReportServer::SetUp();
        if (HasFatalFailure()) return;
        // k.txt: #1 with a keyword, #2 deleted; b.bin binary.
        ws.Write("k.txt", "id $Id$ here\n");
        // The length is given because the content holds a null byte; built from the bare literal,
        // the string would stop after two bytes instead of four.
        ws.Write("b.bin", std::string("\x01\x02\x00\x03", 4));
        ASSERT_TRUE(c.Run("user-add", {}, {"k.txt"}).Released());
        ASSERT_TRUE(c.Run("user-add", {}, {"-t", "binary", "b.bin"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "one"}).HasMessage("submitted."));
        ASSERT_TRUE(c.Run("user-delete", {}, {"k.txt"}).Released());
        ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "two"}).HasMessage("submitted."));
    }
    // The helper returns a row, so it can't use a fatal assertion. A missing row is recorded as a
    // failure and the caller goes on with a default-constructed one.
    DmrRev Rev(const std::string &file, int rev) {
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile) == file && r.RErev == rev) return r;
        ADD_FAILURE() << "no row for " << file << "#" << rev;
        return DmrRev();
    }
    // Covers the revision table and the head index in TBL_REVHX, so a refused or previewed command
    // that touched just one of them would still be noticed. The digest is included because a
    // keyword change rewrites it as well as the type.
    std::string Dump() {
        std::string out;
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            out += S(r.REdfile) + " " + std::to_string(r.REtype) + " " + Hex(r.REdigest) + "\n";
        for (const DmrRev &r : Rows<DmrRev>(TBL_REVHX)) out += "head " + S(r.REdfile) + std::to_string(r.REtype) + "\n";
        return out;
    }
};

TEST_F(RetypeTest, KeywordTypeGetsTheDigestOfTheExpandedContent) {
    // Read before the command, since the digest of the deleted revision is later compared with
    // this copy.
    DmrRev deleted = Rev("//depot/k.txt", 2);
    RunResult r = c.Run("user-retype", {}, {"-t", "+k", "//depot/k.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/k.txt#1 - text now text+k")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/k.txt#2 - text now text+k")) << r.AllText();

    DmrRev one = Rev("//depot/k.txt", 1);
    // Fmt gives the short name of the type: "ktext" is the same type that the command's message
    // writes as "text+k".
    EXPECT_EQ(S(DmvFileType::Fmt(one.REtype)), "ktext");
    // The digest is that of the content as print expands it.
    RunResult p = c.Run("user-print", {}, {"-q", "//depot/k.txt#1"});
    std::string printed;
    for (const std::string &t : p.texts) printed += t;
    // Without this check an unexpanded "$Id$" could go unnoticed, and the md5 below would then be
    // taken over the wrong content.
    ASSERT_NE(printed.find("$Id: //depot/k.txt#1 $"), std::string::npos) << printed;
    // The bytes go to a file unchanged, so md5sum hashes exactly what print sent, without quoting
    // or an added newline.
    WriteFileBytes(root.Path("printed"), printed);
    // The line from md5sum starts with the digest and then names the file; the first 32 characters
    // are the 16 bytes in hex.
    std::string md5 = ShellOutput("md5sum " + root.Path("printed")).substr(0, 32);
    EXPECT_EQ(Hex(one.REdigest), md5);
    // The deleted revision's type changes, its digest stays.
    DmrRev two = Rev("//depot/k.txt", 2);
    EXPECT_EQ(S(DmvFileType::Fmt(two.REtype)), "ktext");
    EXPECT_EQ(Hex(two.REdigest), Hex(deleted.REdigest));
    // The head index follows the head revision.
    for (const DmrRev &h : Rows<DmrRev>(TBL_REVDX))
        if (S(h.REdfile) == "//depot/k.txt") { EXPECT_EQ(h.REtype, two.REtype); }
}

TEST_F(RetypeTest, PreviewReportsTheSameLinesAndChangesNothing) {
    std::string dump = Dump();
    RunResult r = c.Run("user-retype", {}, {"-n", "-t", "+k", "//depot/k.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/k.txt#1 - text now text+k")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/k.txt#2 - text now text+k")) << r.AllText();
    EXPECT_EQ(Dump(), dump);

    // Tagged: one record a revision, with the new type and its archive.
    c.SetVar("tag", "");
    // The variable is set only around this run and cleared right after it, so tagged output does
    // not carry over to later commands on the same connection.
    r = c.Run("user-retype", {}, {"-n", "-t", "+k", "//depot/k.txt"});
    c.UnsetVar("tag");
    ASSERT_TRUE(r.Released()) << r.Describe();
    std::vector<std::string> seen;
    for (const kit::TaggedRecord &rec : r.records) {
        std::string line;
        // A fixed field order turns each record into one comparable line, and the position in the
        // vector checks the order of the records as well.
        for (const char *v : {"depotFile", "rev", "type", "lbrFile", "lbrRev", "lbrType"})
            line += std::string(v) + "=" + rec.Value(v) + " ";
        seen.push_back(line);
    }
    // Revisions come newest first. The archive revision carries the change number, so #2 from the
    // second change has lbrRev 1.2. The type already shows +k while lbrType stays text, because
    // without -l only the file type is merged.
    const std::vector<std::string> expect = {
        "depotFile=//depot/k.txt rev=#2 type=text+k lbrFile=//depot/k.txt lbrRev=1.2 lbrType=text ",
        "depotFile=//depot/k.txt rev=#1 type=text+k lbrFile=//depot/k.txt lbrRev=1.1 lbrType=text "};
    EXPECT_EQ(seen, expect) << r.Describe();
    EXPECT_EQ(Dump(), dump);
}

TEST_F(RetypeTest, TaskStreamArgumentEndsTheCommand) {
    DmrRev task = Rev("//depot/k.txt", 1);
    // The same row is also stored in TBL_REVTX, which is enough for retype to treat k.txt as an
    // active task stream file; no stream has to be set up.
    PutRow(TBL_REVTX, &task);
    std::string dump = Dump();
    // The offending file comes first and an ordinary one second, so the absence of any message
    // about b.bin shows that the command stopped and did not merely skip an argument.
    RunResult r = c.Run("user-retype", {}, {"-t", "+k", "//depot/k.txt", "//depot/b.bin"});
    EXPECT_TRUE(r.HasMessage("Can't retype active task stream files - '//depot/k.txt'")) << r.AllText();
    // The later argument is never reached.
    EXPECT_FALSE(r.HasMessage("b.bin")) << r.AllText();
    EXPECT_EQ(Dump(), dump);
}

// Arguments and types that change nothing.
TEST_F(RetypeTest, RefusalsTable) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The first case names a file that exists but already has the requested type, so it gets a
    // different message from the second, where the path matches nothing. The last two need -l,
    // since they concern types that can't be used for the archive.
    const std::vector<Case> cases = {
        {{"-t", "binary", "//depot/b.bin"}, "//depot/b.bin - no file(s) to retype."},
        {{"-t", "+k", "//depot/none.txt"}, "//depot/none.txt - no such file(s)."},
        {{"//depot/k.txt"}, "Usage: retype [ -l -n ] -t type files..."},
        {{"-t", "+k"}, "Missing/wrong number of arguments."},
        {{"-t", "auto", "//depot/k.txt"}, "Automatic type detection is not allowed here."},
        {{"-l", "-t", "+S", "//depot/k.txt"},
         "Invalid +S modifier or xtempobj type used for changing librarian filetype.\nSee 'q9 help retype'."},
        {{"-l", "-t", "ctempobj", "//depot/k.txt"}, "Invalid +S modifier or xtempobj type used"},
    };
    // Taken once before the loop: every case must leave the tables as they are, so the same
    // snapshot serves them all.
    std::string dump = Dump();
    for (const Case &k : cases) {
        RunResult r = c.Run("user-retype", {}, k.args);
        // A refusal may end the run in the normal way or with the connection closed; both are
        // accepted, and the message decides the case.
        EXPECT_TRUE(r.Released() || r.end == kit::RunEnd::Closed) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.message)) << k.args.back() << ": " << r.AllText();
        EXPECT_EQ(Dump(), dump) << k.args.back();
    }
}

}   // namespace
