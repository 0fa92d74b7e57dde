// Refusals and records of a submit through q9d that depend on the change
// and the file types: a change that also has shelved files, and the
// character set of Unicode files on a Unicode server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
            DmrWorking w = Opened("t-ws", file, 0, 0);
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

}   // namespace
