// Refusals and records of a submit through q9d that depend on the change
// and the file types: a change that also has shelved files, and the
// character set of Unicode files on a Unicode server.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "schema/vocabnumbers.h"
#include "tests/server/open_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct SubmitChecksTest : OpenTest {
    DmrChange Change(int number) {
        for (const DmrChange &ch : Rows<DmrChange>(TBL_CHANGE))
            if (ch.CHchange == number) return ch;
        return DmrChange();
    }
    // The change gets a shelf of its one file, as shelving leaves it.
    void Shelve(int change, const std::string &file) {
        WithDm([&](Dm &dm) {
            DbLockSet ls(dm.Env());
            DbTable *ct = ls.GetDb(TBL_CHANGE, DbLockSet::WRITE);
            DbTable *wx = ls.GetDb(TBL_WORKINGX, DbLockSet::WRITE);
            DbTable *sh = ls.GetDb(TBL_REVSH, DbLockSet::WRITE);
            Error e;
            ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
            DmrChange ch;
            ch.CHchange = change;
            ASSERT_TRUE(ct->Get(&ch, &e)) << ErrorText(e);
            ch.CHstatus |= 2;
            ct->Put(&ch, &e);
            DmrWorking w = Opened("t-ws", file, ActAdd, 0);
            w.WOcfile.Set(("//" + std::to_string(change) + "/depot/" + file).c_str());
            w.WOchange = change;
            wx->Put(&w, &e);
            DmrRev r;
            r.REdfile.Set(w.WOdfile);
            r.RErev = 1;
            r.REchange = change;
            r.REafile.Set(w.WOdfile);
            r.REarev.Set(("1." + std::to_string(change)).c_str());
            sh->Put(&r, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
    }
};

// A change whose files are also shelved is refused, whether it was shelved
// before the submit (nothing is locked or sent) or between the transfer
// and the commit (nothing is committed). The change stays pending with its
// shelf.
TEST_F(SubmitChecksTest, ChangeWithShelvedFilesIsRefused) {
    ws.Write("a.txt", "a\n");
    RunResult r = c.Run("user-add", {}, {"a.txt"});
    ASSERT_TRUE(r.Released()) << r.Describe();
    c.QueueForm("Change: new\nClient: t-ws\nUser: tester\nStatus: new\nDescription:\n\tx\nFiles:\n\t//depot/a.txt\n");
    ASSERT_TRUE(c.Run("user-change", {}, {"-i"}).HasMessage("Change 1 created with 1 open file(s).")) << r.AllText();

    // Shelved before the submit.
    Shelve(1, "a.txt");
    r = c.Run("user-submit", {}, {"-c", "1"});
    EXPECT_TRUE(r.HasMessage("Change 1 has shelved files --  cannot submit.")) << r.AllText();
    EXPECT_EQ(r.Count("client-SendFile"), 0) << r.Describe();
    EXPECT_EQ(Find(Working(), "//t-ws/a.txt")->WOislocked & 1, 0);
    EXPECT_EQ(Change(1).CHstatus & 3, 2);

    // Shelved while the client confirms the transfer.
    ws.Write("b.txt", "b\n");
    ASSERT_TRUE(c.Run("user-add", {}, {"b.txt"}).Released());
    c.SetHandler("client-Ack", [&](TestClient &cl, const WireMsg &m) {
        if (Val(m, "confirm") == "dm-CommitSubmit") Shelve(2, "b.txt");
        return cl.Send(Val(m, "confirm"), TestClient::Echo(m));
    });
    r = c.Run("user-submit", {}, {"-d", "second"});
    EXPECT_TRUE(r.HasMessage("Change 2 has shelved files --  cannot submit.")) << r.AllText();
    EXPECT_FALSE(r.HasMessage("submitted.")) << r.AllText();
    EXPECT_EQ(Change(2).CHstatus & 3, 2);
    EXPECT_TRUE(Rows<DmrRev>(TBL_REV).empty());
    EXPECT_EQ(Rows<DmrWorking>(TBL_WORKINGX).size(), 2u);
}

// Types the server or the client cannot take are refused per file, with
// the submit's failure line, before anything is locked or sent: a Unicode
// type on a server that is not in Unicode mode, and utf16 from a client
// older than level 61.
TEST_F(SubmitChecksTest, UnicodeTypesTheServerOrClientCannotTake) {
    struct Case {
        const char *file, *type;
        int level;
        const char *line;
    } cases[] = {
        {"u.txt", "unicode", 83, "//depot/u.txt - cannot submit unicode type file using non-unicode server"},
        {"w.txt", "utf16", 60, "//depot/w.txt - utf16 files can not be submitted by pre-2007.2 clients"},
    };
    int change = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        TestClient cl;
        cl.SetLevel(k.level);
        ASSERT_TRUE(Spawn(cl));
        cl.SetWorkspace(ws.Dir());
        cl.SetVar("client", "t-ws");
        DmrWorking w = Opened("t-ws", k.file, ActAdd, 0);
        Error e;
        DmvFileType::Parse(w.WOtype, StrRef(k.type), &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        PutOpened(w);
        ws.Write(k.file, "text\n");
        RunResult r = cl.Run("user-submit", {}, {"-d", k.type});
        change++;
        EXPECT_TRUE(r.HasMessage(k.line)) << r.AllText();
        EXPECT_TRUE(
            r.HasMessage("Submit failed -- fix problems above then use 'q9 submit -c " + std::to_string(change) + "'."))
            << r.AllText();
        EXPECT_EQ(r.Count("client-SendFile"), 0) << r.Describe();
        const DmrWorking *now = Find(Working(), "//t-ws/" + std::string(k.file));
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(now->WOislocked & 1, 0);
        ASSERT_TRUE(cl.Run("user-revert", {}, {std::string("//depot/") + k.file}).Released());
    }
}

}   // namespace

namespace {

// A Unicode server whose clients speak character set 1 (utf8) unless a
// command names another, and that sends character sets with files.
struct SubmitUnicodeTest : SubmitChecksTest {
    void Configure() override {
        WithDm([&](Dm &dm) {
            Error e;
            dm.SetCounterInt(StrRef("unicode"), 1, 1, 0, &e);
            ASSERT_FALSE(e.Test()) << ErrorText(e);
        });
        Config("any", "server.filecharset", "1");
    }
    void SetUp() override {
        c.SetVar("unicode", "");
        c.SetVar("charset", "1");
        OpenTest::SetUp();
    }
    static int Charset(const DmrRev &r) { return (r.REalazy >> 24) & 0x7f; }
    DmrRev Rev(const std::string &dfile) {
        for (const DmrRev &r : Rows<DmrRev>(TBL_REV))
            if (S(r.REdfile) == dfile) return r;
        return DmrRev();
    }
};

// The revisions of Unicode types record the character set their files
// were opened with (sent with each file); other types record none.
TEST_F(SubmitUnicodeTest, RevisionsKeepTheCharacterSetOfUnicodeTypes) {
    struct Case {
        const char *file, *type, *option;
        const char *sent;   // the character set sent with the file
        int recorded;
    } cases[] = {
        {"u8.txt", "utf8", nullptr, "1", 1},
        {"uni.txt", "unicode", "iso8859-1", "2", 2},
        {"u16.txt", "utf16", nullptr, "1", 1},
        {"plain.txt", "text", nullptr, "2", 0},
    };
    for (const Case &k : cases) {
        ws.Write(k.file, "text\n");
        std::vector<std::string> args = {"-t", k.type};
        if (k.option) args.insert(args.end(), {"-Q", k.option});
        args.push_back(k.file);
        RunResult r = c.Run("user-add", {}, args);
        ASSERT_TRUE(r.Released()) << r.Describe();
        ASSERT_LT(r.WorstSeverity(), 2) << r.AllText();
    }
    // A text file opened with a character set (as a type change from a
    // Unicode type leaves it) still records none.
    DmrWorking plain = *Find(Working(), "//t-ws/plain.txt");
    plain.WOstatus |= 2 << 24;
    Put(TBL_WORKING, plain);
    std::map<std::string, std::string> sent;
    c.SetHandler("client-SendFile", [&](TestClient &cl, const WireMsg &m) {
        sent[Val(m, "path")] = Val(m, "charset");
        return TestClient::DefaultHandler("client-SendFile")(cl, m);
    });
    RunResult r = c.Run("user-submit", {}, {"-d", "unicode"});
    ASSERT_TRUE(r.HasMessage("Change 1 submitted.")) << r.AllText();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.file);
        EXPECT_EQ(Charset(Rev(std::string("//depot/") + k.file)), k.recorded);
        EXPECT_EQ(sent[ws.Path(k.file)], k.sent);
    }
}

// A utf8 file from a client of level 78 or less: the client is offered
// no digest of the head (its own digest of such a file is not the stored
// content's), and the revision's digest and size come from the archive,
// not from what the client claims.
TEST_F(SubmitUnicodeTest, OldClientsUtf8DigestAndSizeComeFromTheArchive) {
    const std::string text = "caf\xc3\xa9\n";
    ws.Write("u8.txt", text);
    ASSERT_TRUE(c.Run("user-add", {}, {"-t", "utf8", "u8.txt"}).Released());
    ASSERT_TRUE(c.Run("user-submit", {}, {"-d", "first"}).HasMessage("Change 1 submitted."));
    for (int level : {83, 78}) {
        SCOPED_TRACE(level);
        TestClient cl;
        cl.SetLevel(level);
        ASSERT_TRUE(Spawn(cl));
        cl.SetWorkspace(ws.Dir());
        for (auto [name, value] :
             {std::pair<const char *, const char *>{"client", "t-ws"}, {"unicode", ""}, {"charset", "1"}})
            cl.SetVar(name, value);
        chmod(ws.Path("u8.txt").c_str(), 0644);
        ASSERT_TRUE(cl.Run("user-edit", {}, {"u8.txt"}).Released());
        std::string now = text + std::to_string(level) + "\n";
        ws.Write("u8.txt", now);
        bool offered = false;
        cl.SetHandler("client-SendFile", [&](TestClient &t, const WireMsg &m) {
            offered = m.Get("serverDigest") || m.Get("pendingDigest");
            if (!t.Send(Val(m, "open"), TestClient::Echo(m))) return false;
            if (!t.Send(Val(m, "write"), {{"handle", Val(m, "handle")}, {"data", now}})) return false;
            return t.Answer(m, true, {{"digest", kit::Md5Hex(now)}, {"fileSize", "999"}});
        });
        RunResult r = cl.Run("user-submit", {}, {"-f", "revertunchanged", "-d", "x"});
        ASSERT_TRUE(r.HasMessage("submitted.")) << r.AllText();
        EXPECT_EQ(offered, level > 78);
        if (level > 78) continue;
        DmrRev head;
        for (const DmrRev &rev : Rows<DmrRev>(TBL_REV))
            if (rev.RErev > head.RErev) head = rev;
        EXPECT_EQ(head.REsize, (int64_t)now.size());
        StrBuf hex;
        DmvDigest::FmtHex(head.REdigest, hex);
        EXPECT_EQ(S(hex), kit::Md5Hex(now));
    }
}

}   // namespace
