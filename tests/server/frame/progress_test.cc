// Progress reports to the client and the message formats of db.message in
// the client's language.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/scratch.h"
#include "rpc/rpc.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/msgslog.h"
#include "server/frame/rhprogress.h"
#include "support/timer.h"

namespace {

// Collects what would be sent: each invoke's variables.
class Recorder : public Rpc {
public:
    Recorder() : Rpc(nullptr) {}
    using Msg = std::map<std::string, std::string>;
    std::vector<Msg> sent;
    void Invoke(const char *func) override {
        current["func"] = func;
        sent.push_back(current);
        current.clear();
    }

protected:
    void VSetVar(const StrPtr &name, const StrPtr &value) override {
        current[std::string(name.Text(), (size_t)name.Length())] = std::string(value.Text(), (size_t)value.Length());
    }

private:
    Msg current;
};

}   // namespace

TEST(ServerProgress, ChangedValuesTravelAndFinalReportsSayDone) {
    Recorder rpc;
    ServerProgressReport p(3, &rpc);
    p.Description(StrRef("syncing"));
    p.Units(1);
    p.Position(7, 2);
    ASSERT_EQ(rpc.sent.size(), 1u);
    Recorder::Msg want = {
        {"func", "client-Progress"}, {"desc", "syncing"}, {"units", "1"}, {"update", "7"}, {"done", "1"}, {"type", "3"},
        {"handle", "progress"}};
    EXPECT_EQ(rpc.sent[0], want) << "no total when it did not change";

    p.Report(1);
    ASSERT_EQ(rpc.sent.size(), 2u);
    want = {{"func", "client-Progress"}, {"done", "0"}, {"type", "3"}, {"handle", "progress"}};
    EXPECT_EQ(rpc.sent[1], want) << "nothing changed: only the kind of report";

    p.Total(100);
    p.Report(2);
    EXPECT_EQ(rpc.sent[2]["total"], "100");
    EXPECT_EQ(rpc.sent[2].count("desc"), 0u);

    ServerProgressReport none(3, nullptr);
    none.Description(StrRef("x"));
    none.Report(2);   // no connection: nothing to send to, nothing breaks
}

TEST(ServerProgress, TicksAreThrottledFinalReportsNot) {
    // Timed from before the report's own clock starts, so the bound holds
    // however long the machine stalls.
    Timer t;
    t.Start();
    Recorder rpc;
    ServerProgressReport p(3, &rpc);
    p.Description(StrRef("files"));
    for (int i = 0; i < 200000; ++i) p.Increment(1);
    int64_t elapsed = t.Time();
    size_t ticks = rpc.sent.size();
    // At most one tick per 500 ms passed (however slow the machine was).
    EXPECT_LE((int64_t)ticks, elapsed / 500 + 1) << elapsed << " ms";
    p.Increment(1, 2);
    ASSERT_EQ(rpc.sent.size(), ticks + 1) << "a final report always goes out";
    EXPECT_EQ(rpc.sent.back()["done"], "1");
    EXPECT_EQ(rpc.sent.back()["update"], "200001");
}

TEST(MessageLocalizer, TranslatedFormatsByLanguage) {
    ScratchDir root("q9lfmt");
    Dm dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr);
    const ErrorId &translated = MsgSlog::NoSuchLogfile;
    {
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_MESSAGE, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e));
        DmrMessage fr;
        fr.MSlang.Set("fr");
        fr.MSid = (int32_t)translated.code;
        fr.MSmsg.Set("Pas de journal '%logfile%'.");
        t->Put(&fr, &e);
        DmrMessage de;
        de.MSlang.Set("de");
        de.MSid = (int32_t)MsgSlog::LineTooLong.code;
        de.MSmsg.Set("Zeile zu lang (%maxLineLen%).");
        t->Put(&de, &e);
        ASSERT_FALSE(e.Test());
    }
    // Three messages, a row only for the second: "lfmt1" alone.
    Error three;
    three.Set(MsgSlog::LineTooLong) << 10;
    three.Set(translated) << "a.csv";
    three.Set(MsgSlog::LineTooLong) << 20;
    MessageLocalizer fr(dm.Env(), StrRef("fr"));
    Error lock;
    LocalizeErrorVars(&fr, three, &lock);
    ASSERT_FALSE(lock.Test());
    EXPECT_EQ(three.FindArg(StrRef("lfmt0")), nullptr);
    ASSERT_NE(three.FindArg(StrRef("lfmt1")), nullptr);
    EXPECT_STREQ(three.FindArg(StrRef("lfmt1"))->Text(), "Pas de journal '%logfile%'.");
    EXPECT_EQ(three.FindArg(StrRef("lfmt2")), nullptr);
    StrBuf text;
    three.FmtIds(2, text);
    EXPECT_STREQ(text.Text(), "Pas de journal 'a.csv'.");
    text.Clear();
    three.FmtIds(1, text);
    EXPECT_NE(std::string(text.Text()).find("Maximum length is 10"), std::string::npos) << text.Text();

    // A single message: the translation of the localizer's own language
    // only.
    StrBuf one;
    EXPECT_TRUE(fr.Lookup((int)translated.code, one, &lock));
    EXPECT_STREQ(one.Text(), "Pas de journal '%logfile%'.");
    MessageLocalizer de(dm.Env(), StrRef("de"));
    EXPECT_FALSE(de.Lookup((int)translated.code, one, &lock));
    EXPECT_TRUE(de.Lookup((int)MsgSlog::LineTooLong.code, one, &lock));
    EXPECT_STREQ(one.Text(), "Zeile zu lang (%maxLineLen%).");
    EXPECT_FALSE(lock.Test());
}
