// The integrate acknowledgements and the open batch on a request handler
// in the test process: tokens that cover the rows sent, the batch rows and
// their flush into the tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "kit/wirepeer.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/dispatch.h"
#include "server/frame/rhbatch.h"
#include "server/frame/rhhandlers.h"
#include "tests/server/rh_helper.h"

namespace {

// Capture fills this and the tests read it after each Dispatch. It sits at file scope because
// Capture is passed as a plain function pointer and has no object of its own to keep a result in.
// It holds the outcome of the latest handler call only.
Error lastError;

// Runs a handler and keeps what it left in its Error.
template <RhFunc F>
void Capture(Rpc *rpc, Error *) {
    lastError.Clear();
    // The cast relies on the Rpc being an Rh, which holds because Dispatch passes rh.get(). The
    // caller's own Error is left unnamed and untouched, so a refusal shows up in lastError alone.
    F(static_cast<Rh *>(rpc), &lastError);
}

struct IntegAckTest : ::testing::Test {
    RhFixture fx;
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh;

    void SetUp() override {
        rh.reset(fx.NewHandler(&peer));
        rh->clientLevel = 83;
        // The tables behind this Dm are the ones Count opens through rh->dm, so it has to be set
        // before a test counts rows.
        rh->dm = new Dm(GetTableList(), nullptr, nullptr, nullptr);
    }

    static DmrWorking Work(const char *file) {
        DmrWorking w = kit::WorkingRow(StrBuf() << "//ws/" << file, StrBuf() << "//depot/" << file, "ws", "pat");
        w.WOhrev = 0;
        w.WOwrev = 1;
        w.WOaction = ActBranch;
        w.WOsize = -1;
        return w;
    }
    // The target path matches the one Work builds for the same name: "a" gives //ws/a in both
    // rows. Only efrev differs between the rows a test makes for one file.
    static DmrResolve Resolve(const char *file, int efrev) {
        DmrResolve r;
        r.RStfile.Set(StrBuf() << "//ws/" << file);
        r.RSffile.Set(StrBuf() << "//depot/src/" << file);
        r.RSefrev = efrev;
        r.RShow = HowBranchFrom;
        return r;
    }
    static std::string Pack(const DbRecord &layout, const void *row) {
        StrBuf out;
        layout.Pack(row, out);
        // The length is passed explicitly so that zero bytes inside a packed row do not cut the
        // string short.
        return std::string(out.Text(), (size_t)out.Length());
    }

    // Sends what the server asked for, as the client returns it.
    void Dispatch(const char *func, const WireVars &vars, RpcHandler h) {
        // The message must be on its way before DispatchOne runs, since that call handles one
        // message on this same thread.
        peer->Send(func, vars);
        RhFixture::DispatchOne(rh.get(), func, h);
    }
    // The token is not computed here: the server makes it over the given rows, and it is read back
    // from "func2" of the client-Request the peer receives. The flush comes before the wait
    // because nothing later on this thread would send the request. A message without "func2"
    // yields an empty string.
    std::string Token(const std::string &work, const std::string &integ, const std::string *integ2) {
        StrRef w(work.data(), (int)work.size()), i(integ.data(), (int)integ.size());
        StrRef i2 = integ2 ? StrRef(integ2->data(), (int)integ2->size()) : StrRef("");
        RhSetIntegFunc2(rh.get(), w, i, integ2 ? &i2 : nullptr);
        rh->Invoke("client-Request");
        rh->FlushTransport();
        WireMsg m;
        EXPECT_TRUE(peer->WaitFor("client-Request", &m));
        return m.Get("func2") ? *m.Get("func2") : "";
    }
    template <class Row>
    int Count(int table) {
        // The lock set is local, so the read lock ends with the count and cannot stand in the way
        // of a later flush.
        DbLockSet ls(rh->dm->Env());
        DbTable *t = ls.GetDb(table, DbLockSet::READ);
        Error e;
        EXPECT_TRUE(ls.Lock(&e)) << ErrorText(e);
        DbCursor c(t);
        Row r;
        int n = 0;
        while (c.Next(&r, &e)) n++;
        return n;
    }
};

TEST_F(IntegAckTest, RowsAreWrittenAtTheFlushOnlyWithTheirOwnToken) {
    std::string w1 = Pack(*GetSchemas().working, &static_cast<const DmrWorking &>(Work("a")));
    DmrResolve ra = Resolve("a", 3);
    std::string r1 = Pack(*GetSchemas().resolve, &ra);
    DmrResolve rb = Resolve("a", 0);   // not above 0: not written
    std::string r2 = Pack(*GetSchemas().resolve, &rb);
    std::string token = Token(w1, r1, &r2);

    struct Case {
        const char *what;
        WireVars vars;
        bool accepted;
    } cases[] = {
        {"another row under the token",
         {{"func2", token},
          {"workRec", Pack(*GetSchemas().working, &static_cast<const DmrWorking &>(Work("b")))},
          {"integRec", r1},
          {"integRec2", r2}},
         false},
        {"second resolve row dropped", {{"func2", token}, {"workRec", w1}, {"integRec", r1}}, false},
        {"as sent", {{"func2", token}, {"workRec", w1}, {"integRec", r1}, {"integRec2", r2}}, true},
    };
    // The accepted case comes last. The single working row found after the flush therefore also
    // shows that the two refused cases queued nothing.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Dispatch("dm-IntegFile", k.vars, &Capture<dmIntegFile>);
        EXPECT_EQ(lastError.Test(), !k.accepted) << ErrorText(lastError);
    }
    EXPECT_EQ(Count<DmrWorking>(TBL_WORKING), 0);
    Error e;
    RhFlushIntegBatch(rh.get(), 2, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(Count<DmrWorking>(TBL_WORKING), 1);
    EXPECT_EQ(Count<DmrLocks>(TBL_LOCKS), 1);
    // Two resolve rows were accepted but one is written: ra has RSefrev 3, rb has 0.
    EXPECT_EQ(Count<DmrResolve>(TBL_RESOLVE), 1);
    // An empty batch takes no lock and writes nothing.
    RhFlushIntegBatch(rh.get(), 1, &e);
    EXPECT_FALSE(e.Test());
}

TEST_F(IntegAckTest, FailedOpenNeedsARunningIntegrate) {
    std::string w1 = Pack(*GetSchemas().working, &static_cast<const DmrWorking &>(Work("a")));
    DmrResolve ra = Resolve("a", 3);
    std::string r1 = Pack(*GetSchemas().resolve, &ra);
    std::string token = Token(w1, r1, nullptr);
    WireVars vars = {{"func2", token}, {"workRec", w1}, {"integRec", r1}};
    Dispatch("dm-IntegFileFailed", vars, &Capture<dmIntegFileFailed>);
    EXPECT_NE(ErrorText(lastError).find("integdata: no such handle!"), std::string::npos) << ErrorText(lastError);
    Error e;
    // Setting the flag by hand stands in for a running integrate. The same vars, refused just
    // before, now pass, and the count of 1 shows that the refused call was not counted as a
    // failure.
    RhBatches::Of(rh.get(), &e)->integActive = true;
    Dispatch("dm-IntegFileFailed", vars, &Capture<dmIntegFileFailed>);
    EXPECT_FALSE(lastError.Test()) << ErrorText(lastError);
    EXPECT_EQ(RhBatches::Of(rh.get(), &e)->integFailures, 1);
}

TEST_F(IntegAckTest, TooManyHandleNamesRefuseTheRow) {
    // Nine other names, then the batches' own is the tenth; an eleventh
    // new name would be refused, the batches' is not.
    Error e;
    for (int i = 0; i < 9; i++) {
        auto h = std::make_unique<LastChance>();
        ASSERT_TRUE(rh->InstallHandle(StrBuf() << "h" << i, h.release(), &e)) << ErrorText(e);
    }
    RhAddOpenBatch(rh.get(), Work("c"), 0, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(RhOpenBatchSize(rh.get()), 1);
    // The install is expected to fail, so extra keeps ownership and frees the object, unlike the
    // release() in the loop above.
    auto extra = std::make_unique<LastChance>();
    EXPECT_FALSE(rh->InstallHandle(StrRef("h10"), extra.get(), &e));
    EXPECT_NE(ErrorText(e).find("too many handles!"), std::string::npos) << ErrorText(e);
}

}   // namespace
