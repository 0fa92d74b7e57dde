// The command context's checks inside a request handler: the gate, then
// the access check with its retry at list access for operators, a start-up
// command that is checked for nothing, and the trace lines.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/dmservices.h"
#include "dm/msgfileargs.h"
#include "kit/errortext.h"
#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabnames.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/commandctx.h"
#include "server/frame/rhbackground.h"
#include "server/frame/serverlocks.h"
#include "server/frame/serversettings.h"
#include "support/debug.h"
#include "support/tunables.h"
#include "tests/server/rh_helper.h"

namespace {

const char *const NoPermission = "You don't have permission for this operation.";

// Access bits of a protection line.
constexpr int List = 1, ReadOnly = 2, Super = 255;

class CommandCtxTest : public ::testing::Test {
protected:
    RhFixture fx;
    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> rh;

    void SetUp() override {
        NewRh();
        // boss is super; the others may list everything, reader only read
        // without listing.
        User("boss", 0);
        User("op", 2);
        User("plain", 0);
        User("reader", 0);
        User("opreader", 2);
        int seq = 0;
        for (auto [who, bits] : std::vector<std::pair<const char *, int>>{
                 {"boss", Super}, {"op", List}, {"plain", List}, {"reader", ReadOnly}, {"opreader", ReadOnly}}) {
            DmrProtect p;
            p.PRseq = seq++;
            p.PRuser.Set(who);
            p.PRhost.Set("*");
            p.PRperm = bits;
            p.PRdfile.Set("//...");
            Put(TBL_PROTECT, p);
        }
    }

    // One handler per command: a handler runs one command at a time.
    void NewRh() {
        rh.reset(fx.NewHandler(&peer));
        rh->peerAddress.Set("127.0.0.1");
        rh->clientAddress.Set("127.0.0.1");
        Error e;
        rh->LoadSettings(&e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
        rh->locks = new ServerLocks(*rh->settings);
        rh->dm = new Dm(GetTableList(), nullptr, nullptr, nullptr);
        DmServicesConfig config;
        RhServicesConfig(*rh->settings, config);
        rh->services = new DmServices(rh->dm, rh->settings, config, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }

    template <class Row>
    void Put(int table, const Row &row) {
        kit::PutRow(*rh->dm, table, row);
    }
    void User(const char *name, int type) {
        DmrUser u;
        u.USuser.Set(name);
        u.USemail.Set(name);
        u.USfullname.Set(name);
        u.USupdate = u.USaccess = 1700000000;
        u.UStype = type;
        Put(TBL_USER, u);
    }

    // Runs the context's checks in order, as a cluster command would, for
    // one user; the error they leave.
    static inline std::function<void(CommandCtx &)> configure;
    static inline std::string left;
    std::string Run(const char *user, std::function<void(CommandCtx &)> setup) {
        NewRh();
        configure = std::move(setup);
        left.clear();
        EXPECT_TRUE(peer->Send("user-cluster", {{"client", "ws"}, {"cwd", "/"}, {"os", "UNIX"}, {"user", user}}));
        RhFixture::DispatchOne(rh.get(), "user-cluster", [](Rpc *r, Error *e) {
            CommandCtx ctx(static_cast<Rh *>(r), e);
            configure(ctx);
            ctx.ParseOptions("", Options::NONE, MsgFileArgs::NoPermissionForOperation);
            if (!e->Test()) ctx.CheckCallerAndReplica();
            if (!e->Test()) ctx.LimitsCheck();
            left = ErrorText(*e);
            e->Clear();
        });
        return left;
    }
};

// The two derived contexts' settings.
void Derived(CommandCtx &c) {
    c.retryWithList = 1;
    c.requiredAccess = PB_SUPER;
}

TEST_F(CommandCtxTest, LimitsCheckByUserAndAccess) {
    // The bundle's own refusal and the added one have the same text: a
    // kept refusal shows as two.
    struct Case {
        const char *user;
        DmRight requiredAccess;
        int retry;
        int refusals;
    } cases[] = {
        {"boss", PB_SUPER, 1, 0},      // passes at the first step
        {"op", PB_SUPER, 1, 0},        // operator with list access
        {"plain", PB_SUPER, 1, 1},     // the same protections, not an operator
        {"plain", PB_SUPER, 0, 1},     // no retry: the bundle's refusal stands
        {"reader", PB_LIST, 1, 2},     // fails list itself: keeps its refusal and gets the message
        {"opreader", PB_LIST, 1, 1},   // an operator failing list keeps only its refusal
        {"reader", PB_SUPER, 1, 1},    // the lower check fails too: its refusal stands
        {"plain", DmRight(), 0, 0},    // the base context asks for nothing
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.user) + " access " + std::to_string(c.requiredAccess.Level()) + " retry " +
                     std::to_string(c.retry));
        std::string err = Run(c.user, [&](CommandCtx &ctx) {
            ctx.requiredAccess = c.requiredAccess;
            ctx.retryWithList = c.retry;
        });
        int refusals = 0;
        for (size_t at = err.find(NoPermission); at != std::string::npos; at = err.find(NoPermission, at + 1))
            refusals++;
        EXPECT_EQ(refusals, c.refusals) << err;
        if (!c.refusals) { EXPECT_EQ(err, ""); }
    }
}

TEST_F(CommandCtxTest, GateFailureStopsBeforeTheAccessCheck) {
    // An operator may not run other commands; the gate says so and the
    // access check adds nothing.
    EXPECT_TRUE(peer->Send("user-files", {{"client", "ws"}, {"cwd", "/"}, {"os", "UNIX"}, {"user", "op"}}));
    std::string err;
    static std::string *out;
    out = &err;
    RhFixture::DispatchOne(rh.get(), "user-files", [](Rpc *r, Error *e) {
        CommandCtx ctx(static_cast<Rh *>(r), e);
        Derived(ctx);
        ctx.CheckCallerAndReplica();
        ctx.LimitsCheck();
        *out = ErrorText(*e);
        e->Clear();
    });
    EXPECT_NE(err.find("Operator user op may not perform operation user-files"), std::string::npos) << err;
    EXPECT_EQ(err.find(NoPermission), std::string::npos) << err;
}

TEST_F(CommandCtxTest, ParsingTakesFlagsAndLeavesArguments) {
    Rh *h = rh.get();
    EXPECT_TRUE(peer->Send("user-cluster", {{"user", "boss"}}, {"-f", "-x", "name"}));
    static Rh *handler;
    handler = h;
    RhFixture::DispatchOne(h, "user-cluster", [](Rpc *, Error *e) {
        struct Ctx : CommandCtx {
            using CommandCtx::CommandCtx;
            int after = 0;
            void AfterParse() override { after++; }
        };
        Ctx good(handler, e);
        good.ParseOptions("fx", Options::ONE, MsgFileArgs::NoPermissionForOperation);
        EXPECT_FALSE(e->Test()) << ErrorText(*e);
        EXPECT_EQ(good.after, 1);
        EXPECT_TRUE(good.opts['f'] && good.opts['x']);
        ASSERT_EQ(good.argc, 1);
        EXPECT_STREQ(good.argv[0].Text(), "name");
        // An unknown flag reports the usage and skips the hook.
        Ctx bad(handler, e);
        bad.ParseOptions("f", Options::ONE, MsgFileArgs::NoPermissionForOperation);
        EXPECT_TRUE(e->CheckId(MsgFileArgs::NoPermissionForOperation)) << ErrorText(*e);
        EXPECT_EQ(bad.after, 0);
        e->Clear();
    });
}

TEST_F(CommandCtxTest, StartupCommandIsCheckedForNothing) {
    // Nobody may do anything: the protections name no one.
    Error e;
    {
        DbLockSet ls(rh->dm->Env());
        DbTable *t = ls.GetDb(TBL_PROTECT, DbLockSet::WRITE);
        ASSERT_TRUE(ls.Lock(&e));
        DmrProtect p;
        for (int seq = 0; seq < 5; seq++) {
            p.PRseq = seq;
            t->Get(&p, &e);
            p.PRuser.Set("nobody");
            t->Put(&p, &e);
        }
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    BackgroundRh bg(fx.Service());
    bg.LoadSettings(&e);
    bg.SetCommand(StrRef("user-cluster"), &e);
    bg.SetClientVars();
    bg.dm = rh->dm;
    bg.services = rh->services;
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    CommandCtx ctx(&bg, &e);
    Derived(ctx);
    ctx.CheckCallerAndReplica();
    EXPECT_TRUE(ctx.requiredAccess.IsNone());
    ctx.LimitsCheck();
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    bg.dm = nullptr;
    bg.services = nullptr;
}

struct Lines {
    std::vector<std::string> all;
    static void Take(void *self, const StrPtr &line) { static_cast<Lines *>(self)->all.emplace_back(line.Text()); }
};

TEST_F(CommandCtxTest, TraceLinesAboveServerLevel3) {
    for (int level : {3, 4}) {
        SCOPED_TRACE(level);
        Lines lines;
        Q9DebugConfig debug;
        debug.SetOutput(Lines::Take, &lines);
        // After the new handler has set up its own debug output.
        Run("boss", [&](CommandCtx &c) {
            debug.Install();
            Tunables::Set(StrRef(("server=" + std::to_string(level)).c_str()));
            Derived(c);
        });
        Q9DebugConfig::Uninstall();
        Tunables::Set(StrRef("server=0"));
        std::vector<std::string> entered;
        for (const std::string &l : lines.all)
            if (l.rfind("ENTER [server/commandctx:", 0) == 0) entered.push_back(l.substr(l.find("] ") + 2));
        if (level == 3) {
            EXPECT_TRUE(entered.empty());
            continue;
        }
        EXPECT_EQ(entered,
                  (std::vector<std::string>{"CheckCallerAndReplica.\n", "CmdCheckCaller.\n", "LimitsCheck.\n"}));
    }
}

}   // namespace
