#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kit/errortext.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/handlers.h"
#include "support/msgsupport.h"
#include "support/tunables.h"

namespace {

struct Counted : LastChance {
    explicit Counted(int *d) : dead(d) {}
    ~Counted() override { ++*dead; }
    int *dead;
};

}   // namespace

TEST(Handlers, InstallGetAndDeletedHandles) {
    int dead = 0;
    Handlers h;
    Error e;
    auto *a = new Counted(&dead);
    h.Install("syncdata", a, &e);
    ASSERT_FALSE(e.Test());
    EXPECT_TRUE(a->IsInstalled());
    EXPECT_EQ(h.Get("syncdata", &e), a);

    EXPECT_EQ(h.Get("never"), nullptr);   // without an Error: no failure
    h.Get("never", &e);
    EXPECT_EQ(ErrorText(e), "never: no such handle!");
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    e.Clear();

    a->SetError();
    delete a;   // uninstalls
    EXPECT_EQ(dead, 1);
    EXPECT_EQ(h.Get("syncdata"), nullptr);
    h.Get("syncdata", &e);
    EXPECT_EQ(ErrorText(e), "syncdata: deleted handled!");
    e.Clear();
    EXPECT_EQ(h.AnyErrors("syncdata"), 2);   // its own flag and the failed Get
    EXPECT_EQ(h.AnyErrors("syncdata"), 0);

    h.SetError("nosuch", &e);
    EXPECT_EQ(ErrorText(e), "nosuch: no such handle!");
    e.Clear();
    auto *b = new Counted(&dead);
    h.Install("opendata", b, &e);
    h.SetError("opendata", &e);
    EXPECT_FALSE(e.Test());
    EXPECT_EQ(h.AnyErrors("opendata"), 1);

    // A second object under a known name replaces (and deletes) the first.
    auto *c = new Counted(&dead);
    h.Install("opendata", c, &e);
    EXPECT_EQ(dead, 2);
    EXPECT_EQ(h.Get("opendata"), c);
}

TEST(Handlers, TableDeletesWhatIsLeft) {
    int dead = 0;
    {
        Handlers h;
        Error e;
        for (const char *n : {"a", "b", "c"}) h.Install(n, new Counted(&dead), &e);
        delete h.Get("b");
        EXPECT_EQ(dead, 1);
    }
    EXPECT_EQ(dead, 3);
}

TEST(Handlers, FullTableRefusesANewNameUntilOneIsFreed) {
    int dead = 0;
    Handlers h;
    Error e;
    std::vector<Counted *> objs;
    for (int i = 0; i < Handlers::MaxNames; ++i) {
        objs.push_back(new Counted(&dead));
        h.Install(StrBuf(std::to_string(i)), objs.back(), &e);
    }
    ASSERT_FALSE(e.Test());
    auto *extra = new Counted(&dead);
    h.Install("one too many", extra, &e);
    EXPECT_EQ(ErrorText(e), "one too many: too many handles!");
    EXPECT_EQ(e.GetSeverity(), E_FATAL);
    EXPECT_EQ(e.GetGeneric(), EV_FAULT);
    EXPECT_FALSE(extra->IsInstalled());   // still the caller's
    e.Clear();

    // A deleted handle whose errors are still unread keeps its name.
    objs[0]->SetError();
    delete objs[0];
    h.Install("one too many", extra, &e);
    EXPECT_TRUE(e.Test());
    e.Clear();
    EXPECT_EQ(h.AnyErrors("0"), 1);
    h.Install("one too many", extra, &e);   // now the slot is free
    EXPECT_FALSE(e.Test());
    EXPECT_TRUE(extra->IsInstalled());
    EXPECT_EQ(h.Get("one too many"), extra);
    EXPECT_EQ(h.Get("0"), nullptr);
}

TEST(Handlers, LongConnectionReusesNames) {
    // One connection, many commands, each installing and finishing its own
    // set of names (workspace commands use 14 and more).
    int dead = 0;
    Handlers h;
    for (int cmd = 0; cmd < 200; ++cmd) {
        Error e;
        std::vector<LastChance *> objs;
        for (int i = 0; i < 20; ++i) {
            objs.push_back(new Counted(&dead));
            h.Install(StrBuf(("cmd" + std::to_string(cmd) + "." + std::to_string(i)).c_str()), objs.back(), &e);
            ASSERT_FALSE(e.Test()) << cmd << " " << i;
        }
        for (LastChance *o : objs) delete o;
    }
    EXPECT_EQ(dead, 4000);
    EXPECT_EQ(h.NameCount(), 0);
}

TEST(Handlers, DebugLines) {
    struct Sink {
        std::string text;
        static void Out(void *u, const StrPtr &l) { ((Sink *)u)->text.append(l.Text(), (size_t)l.Length()); }
    } sink;
    Q9DebugConfig cfg;
    cfg.SetOutput(&Sink::Out, &sink);
    cfg.Install();
    int dead = 0;
    Handlers h;
    Error e;
    auto *a = new Counted(&dead);
    h.Install("x", a, &e);   // level 0: nothing
    Tunables::SetDebugLevels(StrRef("handle=1"));
    h.Get("x");
    h.AnyErrors("x");
    delete a;
    Tunables::ClearDebugLevels();
    Q9DebugConfig::Uninstall();
    EXPECT_EQ(sink.text, "get handle x\nanyError handle x = 0\nfinish handle x\n");
}
