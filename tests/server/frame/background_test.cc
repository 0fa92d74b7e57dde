// Background request handlers in the test process: the configured command
// line as arguments, the client variables, output turned into error-log
// entries under the background line, and the handler a name runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "server/frame/dispatch.h"
#include "server/frame/msgserver.h"
#include "server/frame/rhbackground.h"
#include "server/frame/serversettings.h"
#include "tests/server/rh_helper.h"

namespace {

class BackgroundTest : public ::testing::Test {
protected:
    RhFixture fx;
    std::string logPath;

    void SetUp() override {
        char cwd[PATH_MAX];
        ASSERT_TRUE(getcwd(cwd, sizeof cwd));
        logPath = std::string(cwd) + "/bg.log";
        // Every handler loads its settings: the log comes from the table.
        Dm dm(GetTableList(), cwd, nullptr, nullptr);
        Error e;
        dm.SetConfig(StrRef("any"), StrRef("Q9LOG"), StrRef(logPath.c_str()), nullptr, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }

    // A handler with its settings loaded and the command given.
    std::unique_ptr<BackgroundRh> Make(const std::string &command) {
        auto rh = std::make_unique<BackgroundRh>(fx.Service());
        Error e;
        rh->LoadSettings(&e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        rh->SetCommand(StrRef(command.c_str()), &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        rh->SetClientVars();
        return rh;
    }

    std::string Log() {
        std::ifstream in(logPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

std::string Var(Rh *rh, const char *name) {
    StrPtr *v = rh->GetVar(name);
    return v ? std::string(v->Text(), v->Length()) : "(none)";
}

TEST_F(BackgroundTest, CommandLineWords) {
    std::string many = "bgtask";
    for (int i = 1; i < 60; i++) many += " w" + std::to_string(i);
    struct Case {
        std::string line;
        std::string name;
        std::vector<std::string> args;
    } cases[] = {
        // clang-format off
        {"pull -i 1", "pull", {"-i", "1"}},
        {"  journalcopy\t-i  0 ", "journalcopy", {"-i", "0"}},
        {"bgtask \"run it\" -x \"a\"\"b\"", "bgtask", {"run it", "-x", "a\"b"}},
        {"user-cluster", "user-cluster", {}},
        // clang-format on
    };
    for (const Case &c : cases) {
        auto rh = Make(c.line);
        EXPECT_EQ(std::string(rh->CommandName().Text()), c.name) << c.line;
        ASSERT_EQ(rh->GetArgc(), (int)c.args.size()) << c.line;
        for (int i = 0; i < rh->GetArgc(); i++) EXPECT_EQ(rh->GetArgv(i)->Text(), c.args[i]) << c.line;
        EXPECT_EQ(rh->GetArgv(rh->GetArgc()), nullptr);
    }
    // At most 50 words: the name and 49 arguments.
    auto rh = Make(many);
    ASSERT_EQ(rh->GetArgc(), BackgroundRh::MaxWords - 1);
    EXPECT_STREQ(rh->GetArgv(48)->Text(), "w49");

    for (const char *empty : {"", "   ", "\t"}) {
        BackgroundRh b(fx.Service());
        Error e;
        b.SetCommand(StrRef(empty), &e);
        EXPECT_TRUE(e.CheckId(MsgServer::StartupCommandInvalid)) << "'" << empty << "' " << ErrorText(e);
    }
}

TEST_F(BackgroundTest, ClientVariables) {
    auto rh = Make("pull -i 1");
    EXPECT_EQ(Var(rh.get(), "prog"), "q9d");
    EXPECT_EQ(Var(rh.get(), "user"), "remote") << "no service user";
    EXPECT_EQ(Var(rh.get(), "client"), "");
    EXPECT_EQ(Var(rh.get(), "func"), "pull");
    std::string version = Var(rh.get(), "version");
    EXPECT_EQ(std::count(version.begin(), version.end(), '/'), 2) << version;
    EXPECT_TRUE(rh->IsBackground());
    StrBuf addr;
    rh->GetPeerAddress(0, addr);
    EXPECT_STREQ(addr.Text(), "unknown");
    EXPECT_FALSE(rh->GetServerAddress(addr));

    Error e;
    rh->settings->Set("serviceUser", "svc-pull", &e);
    rh->SetVar("data", StrRef("left over"));
    rh->SetClientVars();
    EXPECT_EQ(Var(rh.get(), "user"), "svc-pull");
    EXPECT_EQ(Var(rh.get(), "data"), "(none)") << "set-up drops what a command set";
}

// Everything sent to the "client" is one error-log entry with the
// background line; the variables of that output go with it.
TEST_F(BackgroundTest, OutputGoesToTheLog) {
    auto rh = Make("pull -i 1");
    struct Case {
        std::function<void()> send;
        const char *logged;
        const char *func;
    } cases[] = {
        {[&] { rh->SendText("text of the command"); }, "Startup command failed: text of the command",
         "client-OutputText"},
        {[&] {
             Error m;
             m.Set(MsgServer::PlainText) << "an info message";
             rh->ReportError(&m);
         },
         "an info message", "client-Message"},
        {[&] { rh->Invoke("client-Prompt"); }, "Startup command failed: client-Prompt", "client-Prompt"},
        {[&] {
             rh->SetVar("data", StrRef("raw data"));
             rh->Invoke("client-OutputData");
         },
         "Startup command failed: raw data", "client-OutputData"},
    };
    for (const Case &c : cases) {
        unlink(logPath.c_str());
        c.send();
        std::string log = Log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find(" background 'pull -i 1'"), std::string::npos) << log;
        EXPECT_NE(log.find(" pid " + std::to_string(getpid()) + " "), std::string::npos) << log;
        EXPECT_EQ(Var(rh.get(), "data"), "(none)");
        EXPECT_EQ(Var(rh.get(), "func"), "pull");
        std::string last = ErrorText(rh->LastOutput());
        EXPECT_NE(last.find(c.logged), std::string::npos) << last;
        EXPECT_NE(last.find(std::string("Startup command failed: ") + c.func), std::string::npos) << last;
    }
}

// The background line of a long command line stays within the width
// limits of the shortened join.
TEST_F(BackgroundTest, LongCommandLineIsShortened) {
    std::string line = "bgtask";
    for (int i = 0; i < 40; i++) line += " " + std::string(100, char('a' + i % 26));
    auto rh = Make(line);
    rh->SendText("x");
    std::string log = Log();
    size_t at = log.find(" background '");
    ASSERT_NE(at, std::string::npos) << log;
    size_t end = log.find('\'', at + 13);
    ASSERT_NE(end, std::string::npos);
    std::string shown = log.substr(at + 13, end - at - 13);
    // The last argument is kept whole, the others cut to 32 and counted
    // once the line is full.
    EXPECT_LE(shown.size(), std::string("bgtask ").size() + 512 + 100) << shown;
    EXPECT_EQ(shown.find(std::string(100, 'a')), std::string::npos) << "long arguments are cut";
    EXPECT_NE(shown.find("(24) " + std::string(100, 'n')), std::string::npos) << shown;
}

TEST_F(BackgroundTest, HandlerByName) {
    struct Case {
        const char *name;
        bool known;
    } cases[] = {
        // clang-format off
        {"pull", true},      {"journalcopy", true}, {"cachepurge", true}, {"user-cluster", true},
        {"ldapsync", true},  {"backup", true},      {"bgtask", true},     {"user-pull", false},
        {"Pull", false},     {"cluster", false},    {"user-info", false},
        // clang-format on
    };
    for (const Case &c : cases) EXPECT_EQ(BackgroundHandler(StrRef(c.name)) != nullptr, c.known) << c.name;
}

// A name outside the table, and one whose command is not built, each end
// in one log entry; the handler returns.
TEST_F(BackgroundTest, RunLogsUnknownAndUnavailable) {
    struct Case {
        const char *line;
        const char *logged;
    } cases[] = {
        // clang-format off
        {"user-pull -i 1", "Startup command 'user-pull' is unknown or invalid."},
        {"backup", "Client backup process cannot run on this type of server."},
        // clang-format on
    };
    for (const Case &c : cases) {
        unlink(logPath.c_str());
        auto rh = Make(c.line);
        rh->Run();
        std::string log = Log();
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.line << ": " << log;
        EXPECT_NE(log.find(std::string(" background '") + c.line + "'"), std::string::npos) << log;
        size_t first = log.find(c.logged);
        EXPECT_EQ(log.find(c.logged, first + 1), std::string::npos) << "logged once: " << log;
    }
}

// A journal copier's handler journals nothing of its own; others do.
TEST_F(BackgroundTest, JournalCopierWritesNoJournal) {
    char cwd[PATH_MAX];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    {
        Dm dm(GetTableList(), cwd, nullptr, nullptr);
        Error e;
        dm.SetConfig(StrRef("any"), StrRef("Q9JOURNAL"), StrRef("journal"), nullptr, 0, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    auto standard = Make("pull -i 1");
    standard->Run();
    ASSERT_TRUE(standard->dm && standard->dm->Journal());
    EXPECT_FALSE(standard->dm->Journal()->NoWrite());

    {
        Dm dm(GetTableList(), cwd, nullptr, nullptr);
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_SERVER, DbLockSet::WRITE);
        Error e;
        ASSERT_TRUE(ls.Lock(&e)) << ErrorText(e);
        DmrServer row;
        row.SVid.Set("jc1");
        int64_t mask = 0;
        DmvParseServerServices(mask, StrRef("journalcopy"), &e);
        row.SVservices = mask;
        t->Put(&row, &e);
        ASSERT_FALSE(e.Test()) << ErrorText(e);
    }
    std::ofstream("server.id") << "jc1\n";
    auto copier = Make("journalcopy -l");
    copier->Run();
    ASSERT_TRUE(copier->settings->HasService(ServerSettings::SVC_JOURNALCOPY));
    ASSERT_TRUE(copier->dm && copier->dm->Journal());
    EXPECT_TRUE(copier->dm->Journal()->NoWrite());
    unlink("server.id");
}

}   // namespace

// The keep-alive a command's calls to other servers ask while they wait
// (a cluster step waits so for its own pull to apply what the master
// wrote): a background command has no client connection to lose, so only
// its termination ends the wait.
TEST_F(BackgroundTest, CallsEndOnlyWithTheCommand) {
    auto rh = Make("user-cluster to-workspace");
    ASSERT_EQ(rh->GetTransport(), nullptr);
    Error e;
    rh->callsAlive.CheckLimit(DbKeepAlive::Termination, 0, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    rh->terminateCount = 1;
    rh->callsAlive.CheckLimit(DbKeepAlive::Termination, 0, &e);
    EXPECT_TRUE(e.CheckId(MsgServer::Terminated)) << ErrorText(e);
}

// The connection checks of a command's waits (a journal wait its call to
// the master relays, the durable wait of its release): a client's command
// stops once its client went; a background command has no client to lose,
// and no check marks it terminated for the checks after it. Before, each
// such check of a background command failed and left it terminated.
TEST_F(BackgroundTest, ConnectionChecksStopOnlyAClientsCommand) {
    auto bg = Make("user-cluster to-workspace");
    ASSERT_EQ(bg->GetTransport(), nullptr);
    for (int i = 0; i < 2; i++) EXPECT_FALSE(bg->IsTerminated(1)) << i;
    EXPECT_FALSE(bg->GetSendError()->Test()) << ErrorText(*bg->GetSendError());
    EXPECT_FALSE(bg->GetRecvError()->Test()) << ErrorText(*bg->GetRecvError());
    EXPECT_FALSE(bg->IsTerminated());
    Error e;
    bg->callsAlive.CheckLimit(DbKeepAlive::Termination, 0, &e);
    EXPECT_FALSE(e.Test()) << ErrorText(e);

    std::unique_ptr<WirePeer> peer;
    std::unique_ptr<Rh> client(fx.NewHandler(&peer));
    EXPECT_FALSE(client->IsTerminated(1));
    peer.reset();
    EXPECT_TRUE(client->IsTerminated(1));
    EXPECT_TRUE(client->GetSendError()->CheckId(MsgServer::Terminated)) << ErrorText(*client->GetSendError());
}
