// reopen through q9d: changelist, type, takeover and "nothing changed";
// the +l refusal where exclusive opens are coordinated; character sets on
// a unicode server with the client's conversion checked against iconv;
// the tables out of sync; and a checkpoint of the result replaying equal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kit/testclient.h"
#include "schema/vocabserver.h"
#include "tests/server/open_helper.h"

namespace {

// Adds to OpenTest the means to build a row in a chosen type and charset, snapshot the opened-file
// table, and compare whole databases through the server program. Tests plant rows directly, run
// user-reopen through the client c, then read the table back, so a message and the stored row are
// checked separately.
struct ReopenTest : OpenTest {
    // The opened-file table as packed rows.
    std::vector<std::string> Dump() {
        // Two of these snapshots compare equal only if the same rows pack to the same bytes in the
        // same order, which is how a test shows that a command wrote nothing.
        std::vector<std::string> out;
        for (const DmrWorking &w : Working()) {
            StrBuf packed;
            GetSchemas().working->Pack(&w, packed);
            // The explicit length keeps zero bytes inside the packed row; a plain C string would
            // stop at the first one.
            out.emplace_back(packed.Text(), (size_t)packed.Length());
        }
        return out;
    }
    // Only builds the row, as an edit of revision 1 in t-ws. The caller stores it, with PutOpened
    // or, to leave the lock row out, with Put.
    DmrWorking Typed(const std::string &file, const char *type, int charset = 0, const char *user = "tester") {
        DmrWorking w = Opened("t-ws", file, ActEdit, 1);
        Error e;
        DmvFileType::Parse(w.WOtype, StrRef(type), &e);
        // The charset number sits in the top byte of the status: 1 becomes 0x01000000. The
        // assignment replaces the whole status, so all lower bits are zero.
        w.WOstatus = charset << 24;
        w.WOuser.Set(user);
        return w;
    }
    const DmrWorking *Row(const std::string &file) { return Find(Working(), "//t-ws/" + file); }
    // A dump without the lines that name the root and the dump's end.
    std::string Tables(const std::string &dir) {
        std::string out;
        // With "-" the dump goes to standard output and comes back as the string.
        std::string all = Q9d("-r " + dir + " -jd -");
        size_t pos = 0;
        while (pos < all.size()) {
            size_t nl = all.find('\n', pos);
            // A last line without a newline runs to the end of the text; pos then passes the size
            // and the loop stops.
            if (nl == std::string::npos) nl = all.size();
            // rfind with position 0 can match only at the start of the line and returns 0 there,
            // npos otherwise. A line is therefore kept only if it begins with none of the three
            // prefixes.
            std::string line = all.substr(pos, nl - pos);
            // Not the header, the trailer (it holds the time of the dump) or the end marker.
            if (line.rfind("@nx@ 2 ", 0) && line.rfind("@nx@ 3 ", 0) && line.rfind("@ex@ ", 0)) out += line + "\n";
            pos = nl + 1;
        }
        return out;
    }
    // Standard error is folded into the result, so callers can search or print whatever the
    // program reports.
    std::string Q9d(const std::string &args) { return ShellOutput(kit::DefaultServerProgram() + " " + args + " 2>&1"); }
};

TEST_F(ReopenTest, ChangeTypeTakeoverAndNothingChanged) {
    // The form has to be queued before the run, because "-i" takes the change from it. The cases
    // below rely on the new change being number 1.
    c.QueueForm("Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tr\n");
    ASSERT_TRUE(c.Run("user-change", {}, {"-i"}).HasMessage("Change 1 created."));
    PutOpened(Typed("a.txt", "text"));
    PutOpened(Typed("b.txt", "text"));
    // Opened by another user, so a reopen without flags has something to change: the owner.
    PutOpened(Typed("o.txt", "text", 0, "other"));
    PutOpened(Typed("n.txt", "text"));
    // The order of the cases matters. a.txt moves to change 1 first, so that "-c default" then has
    // a move to make, back to the value 0.
    struct Case {
        std::vector<std::string> args;
        const char *message;
        const char *file;
        int change;
        const char *type, *user;
    } cases[] = {
        // clang-format off
        {{"-c", "1", "a.txt"}, "//depot/a.txt#1 - reopened; change 1", "a.txt", 1, "text", "tester"},
        {{"-c", "default", "a.txt"}, "//depot/a.txt#1 - reopened; default change", "a.txt", 0, "text", "tester"},
        {{"-t", "binary+x", "b.txt"}, "//depot/b.txt#1 - reopened; type binary+x", "b.txt", 0, "binary+x", "tester"},
        {{"o.txt"}, "//depot/o.txt#1 - reopened; user tester", "o.txt", 0, "text", "tester"},
        // clang-format on
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args[0]);
        RunResult r = c.Run("user-reopen", {}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage(k.message)) << r.AllText();
        const DmrWorking *w = Row(k.file);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->WOchange, k.change);
        EXPECT_EQ(S(DmvFileType::Fmt(w->WOtype, true)), k.type);
        EXPECT_EQ(S(w->WOuser), k.user);
    }
    // n.txt already belongs to tester, in the default change, and no type is requested, so the
    // table must stay identical.
    const std::vector<std::string> before = Dump();
    RunResult r = c.Run("user-reopen", {}, {"n.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/n.txt#1 - nothing changed")) << r.AllText();
    EXPECT_EQ(Dump(), before);

    // This server accepts +l; the one configured by ReopenCommitTest refuses it.
    r = c.Run("user-reopen", {}, {"-t", "text+l", "n.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/n.txt#1 - reopened; type text+l")) << r.AllText();
    r = c.Run("user-reopen", {}, {"-t", "auto", "n.txt"});
    EXPECT_TRUE(r.HasMessage("Automatic type detection is not allowed here.")) << r.AllText();
    r = c.Run("user-reopen", {}, {"none.txt"});
    EXPECT_TRUE(r.HasMessage("not opened on this client.")) << r.Describe();
    r = c.Run("user-reopen");
    EXPECT_TRUE(r.HasMessage("Usage: reopen [-c changelist#] [-t type] files...")) << r.AllText();
    c.End();

    // A checkpoint of the result replayed into an empty root dumps equal.
    ScratchDir other("q9replay");
    Q9d("-r " + root.Dir() + " -jd " + root.Path("ckp"));
    Q9d("-r " + other.Dir() + " -jr " + root.Path("ckp"));
    const std::string mine = Tables(root.Dir());
    // Guards the comparison: two dumps that were both empty would also be equal.
    EXPECT_NE(mine.find("//t-ws/b.txt"), std::string::npos) << mine;
    EXPECT_EQ(Tables(other.Dir()), mine);
}

// Tagged reopen output: a record per file not refused, with the new
// working revision and only the fields that changed; the type in the
// modifier form above api level 78.
TEST_F(ReopenTest, TaggedReopen) {
    c.QueueForm("Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tr\n");
    ASSERT_TRUE(c.Run("user-change", {}, {"-i"}).HasMessage("Change 1 created."));
    PutOpened(Typed("a.txt", "text"));
    PutOpened(Typed("o.txt", "text", 0, "other"));
    // Cases build on each other: a.txt goes to change 1, back to default, to binary+x and then to
    // text+x. The last case asks for nothing new, yet still expects one record, with just the two
    // common fields.
    struct Case {
        std::vector<std::string> args;
        const char *api;
        WireVars fields;   // every field but "depotFile" and "workRev"
    } cases[] = {
        {{"-c", "1", "a.txt"}, "80", {{"change", "change 1"}}},
        {{"-c", "default", "a.txt"}, "80", {{"change", "default change"}}},
        {{"-t", "binary+x", "a.txt"}, "80", {{"type", "binary+x"}}},
        {{"-t", "text+x", "a.txt"}, "78", {{"type", "xtext"}}},
        {{"o.txt"}, "80", {{"user", "tester"}}},
        {{"a.txt"}, "80", {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.args[0] + " " + k.args.back() + " " + k.api);
        // The api level is the connection's.
        kit::TestClient tc;
        // Added before Spawn so the level is there from the start of the connection, which is why
        // each case uses its own client.
        tc.ProtocolVars().emplace_back("api", k.api);
        ASSERT_TRUE(Spawn(tc));
        tc.SetWorkspace(ws.Dir());
        tc.SetVar("client", "t-ws");
        RunResult r = tc.Run("user-reopen", {{"tag", ""}}, k.args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_EQ(r.records.size(), 1u) << r.Describe();
        const kit::TaggedRecord &t = r.records[0];
        EXPECT_EQ(t.Value("depotFile"), "//depot/" + k.args.back());
        EXPECT_EQ(t.Value("workRev"), "1");
        for (const char *name : {"change", "type", "user", "charset"}) {
            // Stays empty for a field the case doesn't list, so the comparison also catches a
            // field that was sent without having changed. For the "-c 1" case, type, user and
            // charset must all come back empty.
            std::string want;
            for (const auto &[n, v] : k.fields)
                if (n == name) want = v;
            EXPECT_EQ(t.Value(name), want) << name;
        }
        EXPECT_TRUE(r.messages.empty()) << r.AllText();
    }
}

// Another workspace's lock row of the file never stands in for the
// workspace's own.
TEST_F(ReopenTest, MissingOwnLockRowIsTablesOutOfSync) {
    // Put writes the working row alone, leaving t-ws without a lock row for a.txt.
    Put(TBL_WORKING, Typed("a.txt", "text"));
    DmrWorking theirs = Opened("t-ws2", "a.txt", ActEdit, 1);
    PutOpened(theirs);
    RunResult r = c.Run("user-reopen", {}, {"-t", "binary", "a.txt"});
    EXPECT_TRUE(r.HasMessage("Working and locked tables out of sync!")) << r.AllText();
    // The refusal must come before the row is written, so the requested binary doesn't show.
    EXPECT_EQ(S(DmvFileType::Fmt(Row("a.txt")->WOtype, true)), "text");
}

// Where exclusive opens are coordinated between servers, +l is not given
// or taken by reopen.
struct ReopenCommitTest : ReopenTest {
    void Configure() override { ServeAs("c1", "commit-server"); }
};

// Covers adding +l and removing it, then a change with +l on neither side, which must still go
// through.
TEST_F(ReopenCommitTest, LockedTypeChangeIsRefused) {
    PutOpened(Typed("a.txt", "text"));
    PutOpened(Typed("l.txt", "text+l"));
    PutOpened(Typed("b.txt", "text"));
    RunResult r = c.Run("user-reopen", {}, {"-t", "+l", "a.txt"});
    EXPECT_TRUE(
        r.HasMessage("//depot/a.txt#1 - can't change +l type with reopen; use revert -k and then edit -t to "
                     "change type."))
        << r.AllText();
    EXPECT_EQ(S(DmvFileType::Fmt(Row("a.txt")->WOtype, true)), "text");
    r = c.Run("user-reopen", {}, {"-t", "text", "l.txt"});
    EXPECT_TRUE(r.HasMessage("can't change +l type with reopen")) << r.AllText();
    r = c.Run("user-reopen", {}, {"-t", "binary", "b.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/b.txt#1 - reopened; type binary")) << r.AllText();
}

// A server switched to unicode with "-xi".
struct ReopenUnicodeTest : ReopenTest {
    void Configure() override {
        ASSERT_NE(Q9d("-r " + root.Dir() + " -xi").find("Server switched to Unicode mode."), std::string::npos);
        Config("any", "server.filecharset", "1");
    }
    // The variables are set before the base SetUp so they already hold for anything it does with
    // c. Charset 1 is the number the unicode rows below carry.
    void SetUp() override {
        c.SetVar("unicode", "");
        c.SetVar("charset", "1");
        ReopenTest::SetUp();
    }
};

TEST_F(ReopenUnicodeTest, CharsetChangesAndConversion) {
    // UTF-8 in which three letters take two bytes each and have one-byte forms in ISO-8859-1, so
    // 16 bytes convert to 13. The literal is split because the "e" would otherwise be read as part
    // of the hex escape before it.
    const std::string text =
        "Gr\xc3\xbc\xc3\x9f"
        "e \xc3\xa0 tous\n";
    ws.Write("u.txt", text);
    ws.Write("bin.dat", "\x01\x02");
    PutOpened(Typed("u.txt", "unicode", 1));
    // A binary file that carries a charset, so the later reopen has one to clear.
    PutOpened(Typed("bin.dat", "binary", 1));
    PutOpened(Typed("plain.txt", "text"));

    const std::vector<std::string> before = Dump();
    RunResult r = c.Run("user-reopen", {}, {"plain.txt", "u.txt"});
    EXPECT_TRUE(r.HasMessage("//depot/u.txt#1 - nothing changed")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/plain.txt#1 - nothing changed")) << r.AllText();
    EXPECT_EQ(Dump(), before);

    r = c.Run("user-reopen", {}, {"-Q", "x", "u.txt"});
    EXPECT_TRUE(r.HasMessage("Invalid charset 'x'.")) << r.AllText();
    EXPECT_EQ(Dump(), before);

    // The wildcard reaches all three files, but only the unicode one may be sent for conversion;
    // the binary one just loses its charset.
    r = c.Run("user-reopen", {}, {"-Q", "iso8859-1", "-X", "//t-ws/..."});
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_TRUE(r.clientErrors.empty()) << r.Describe();
    EXPECT_TRUE(r.HasMessage("//depot/u.txt#1 - reopened; charset iso8859-1")) << r.AllText();
    EXPECT_TRUE(r.HasMessage("//depot/bin.dat#1 - reopened; charset none")) << r.AllText();
    ASSERT_EQ(r.Count("client-ConvertFile"), 1) << r.Describe();
    const WireMsg *convert = r.Find("client-ConvertFile");
    EXPECT_EQ(Val(*convert, "path"), ws.Path("u.txt"));
    EXPECT_EQ(Val(*convert, "charset1"), "utf8");
    EXPECT_EQ(Val(*convert, "charset2"), "iso8859-1");
    // Undoes the shift in Typed; the mask keeps seven bits, dropping the sign bit. 0x02000000
    // gives 2, the number for iso8859-1.
    EXPECT_EQ((Row("u.txt")->WOstatus >> 24) & 0x7f, 2);
    EXPECT_EQ((Row("bin.dat")->WOstatus >> 24) & 0x7f, 0);
    // iconv supplies the expected bytes independently of the client's own conversion. The text
    // goes into single quotes in the shell, so it must not contain one.
    const std::string expected = ShellOutput("printf '%s' '" + text + "' | iconv -f UTF-8 -t ISO-8859-1");
    EXPECT_EQ(ws.Read("u.txt"), expected) << r.Describe();
    EXPECT_EQ(ws.Read("bin.dat"), "\x01\x02");
}

}   // namespace
