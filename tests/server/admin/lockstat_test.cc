// "lockstat", "logappend" and "logger" through the real q9d: locks held by
// other processes (flock on table files and server lock files), user
// records in a structured log (read with jq), and the change-review log
// with its marks, its emptying and the counters it may not touch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kit/tablerows.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/serverlocks.h"
#include "tests/server/gate_helper.h"

using namespace kit;

namespace {

// "flock -o <mode> <file> sleep 60" until the object goes. With -o the
// sleep does not share the lock: flock(1), the process waited for, is its
// only holder, so the lock is free once the object has gone (a sleep
// still dying after flock(1) was reaped kept it a moment longer).
class Holder {
public:
    Holder(const std::string &mode, const std::string &file) {
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            execlp("flock", "flock", "-o", mode.c_str(), file.c_str(), "sleep", "60", (char *)nullptr);
            _exit(127);
        }
        // Until the lock is held: a try for the other kind fails.
        for (int i = 0; i < 100 && system(("flock -n -x " + file + " true").c_str()) == 0; i++) usleep(50000);
    }
    ~Holder() {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

private:
    pid_t pid;
};

std::string LockFile(GateServer &s, const char *type, const char *name) {
    Error e;
    ServerLockFile f(StrRef(s.root.Path("server.locks").c_str()), StrRef(type), StrRef(name), 1, &e);
    EXPECT_FALSE(e.Test());
    return f.Path().Text();
}

std::vector<std::string> Cmd(GateServer &s, const char *func, const std::vector<std::string> &args) {
    auto c = s.Client();
    RunResult r = c->Run(func, {}, args);
    EXPECT_TRUE(r.Released()) << r.Describe();
    return Texts(r);
}

}   // namespace

TEST(Lockstat, TablesAndServerLocks) {
    GateServer s;
    s.PutClient("ws1", "/tmp/ws1", "tester");
    EXPECT_EQ(Cmd(s, "user-lockstat", {}), std::vector<std::string>{"No tables locked."});
    {
        Holder w("-x", s.root.Path("db.rev"));
        Holder r("-s", s.root.Path("db.have"));
        EXPECT_EQ(Cmd(s, "user-lockstat", {}), (std::vector<std::string>{"Write: db.rev", "Read : db.have"}));
    }
    {
        // Removed tables are neither listed nor opened: their files held
        // by another process leave the command answering.
        Holder w("-x", s.root.Path("db.archive"));
        Holder r("-s", s.root.Path("db.ixdate"));
        Holder rev("-x", s.root.Path("db.rev"));
        EXPECT_EQ(Cmd(s, "user-lockstat", {}), std::vector<std::string>{"Write: db.rev"});
    }
    const std::string meta = LockFile(s, "meta", "db");
    const std::string client = LockFile(s, "clients", "ws1");
    {
        Holder m("-s", meta);
        Holder c("-x", client);
        const std::vector<std::string> want = {"Write: clients/ws1", "Read : meta/db"};
        EXPECT_EQ(Cmd(s, "user-lockstat", {"-c", "ws1"}), want);
        EXPECT_EQ(Cmd(s, "user-lockstat", {"-C"}), want);
        EXPECT_EQ(Cmd(s, "user-admin", {"lockstat", "-C"}), want);
        // Table locks are not server locks.
        EXPECT_EQ(Cmd(s, "user-lockstat", {}), std::vector<std::string>{"No tables locked."});
    }
    std::vector<std::string> t = Cmd(s, "user-lockstat", {"-c", "nosuch"});
    ASSERT_FALSE(t.empty());
    EXPECT_NE(t[0].find("nosuch"), std::string::npos) << t[0];
    t = Cmd(s, "user-lockstat", {"extra"});
    ASSERT_FALSE(t.empty());
    EXPECT_NE(t[0].find("Usage: lockstat [-c client | -C]"), std::string::npos);
}

TEST(Logappend, UsageAndUserRecords) {
    GateServer s;
    std::vector<std::string> many(26, "x");
    many.insert(many.begin(), "-a");
    for (const auto &args : {many, std::vector<std::string>{"words"}}) {
        std::vector<std::string> t = Cmd(s, "user-logappend", args);
        ASSERT_FALSE(t.empty());
        EXPECT_NE(t.back().find("Usage: logappend -a args..."), std::string::npos) << t.back();
    }
    EXPECT_EQ(Cmd(s, "user-logappend", {"-a", "hello"}),
              std::vector<std::string>{"No serverlog.file configurables specify logs which capture user log records."});
    s.Set("serverlog.file.1", s.root.Path("user.json"));
    s.Set("serverlog.events.1", "user");
    EXPECT_EQ(Cmd(s, "user-logappend", {"-a", "first", "second word"}), std::vector<std::string>{});
    std::string out;
    ASSERT_EQ(RunShell("jq -c . " + s.root.Path("user.json"), &out), 0) << out;
    EXPECT_NE(out.find("first"), std::string::npos) << out;
    EXPECT_NE(out.find("second word"), std::string::npos) << out;
}

TEST(Logger, RangesMarksAndProtectedCounters) {
    GateServer s;
    auto put = [&](int last, std::initializer_list<int> seqs) {
        Dm dm(GetTableList(), s.root.Dir().c_str(), nullptr, nullptr);
        for (int n : seqs) {
            DmrLogger r;
            r.LGseq = n;
            r.LGkey.Set(("k" + std::to_string(n)).c_str());
            r.LGattr.Set("change");
            PutRow(dm, TBL_LOGGER, r);
        }
        DmrCounter c;
        c.COname.Set("logger");
        c.COvalue.Set(std::to_string(last).c_str());
        PutRow(dm, TBL_COUNTERS, c);
    };
    auto rows = [&]() {
        Dm dm(GetTableList(), s.root.Dir().c_str(), nullptr, nullptr);
        return TableRows<DmrLogger>(dm, TBL_LOGGER).size();
    };
    put(13, {11, 12, 13});
    struct Step {
        std::vector<std::string> args;
        std::vector<std::string> texts;
    } steps[] = {
        // clang-format off
        {{"-c", "14"}, {}},
        {{"-c", "11"}, {"11 k11 change", "12 k12 change", "13 k13 change"}},
        {{"-c", "1", "-t", "change"}, {"Too dangerous to touch counter 'change'."}},
        {{"-c", "1", "-t", "logger"}, {"Too dangerous to touch counter 'logger'."}},
        {{"-c", "11", "-t", "rv"}, {}},
        {{"-t", "rv"}, {"12 k12 change", "13 k13 change"}},
        {{}, {"11 k11 change", "12 k12 change", "13 k13 change"}},
        // clang-format on
    };
    for (const Step &st : steps) EXPECT_EQ(Cmd(s, "user-logger", st.args), st.texts);
    EXPECT_EQ(s.Counter("change"), "0");
    EXPECT_EQ(s.Counter("rv"), "11");
    EXPECT_EQ(rows(), 3u);
    // Read to the end: the log is emptied.
    EXPECT_EQ(Cmd(s, "user-logger", {"-c", "13", "-t", "rv"}), std::vector<std::string>{});
    EXPECT_EQ(rows(), 0u);
    EXPECT_EQ(s.Counter("rv"), "13");
    // Past 2^30 both counters start again, and the log with them.
    put(1073741825, {1073741824, 1073741825});
    EXPECT_EQ(Cmd(s, "user-logger", {"-c", "1073741824", "-t", "rv"}), std::vector<std::string>{});
    EXPECT_EQ(rows(), 0u);
    EXPECT_EQ(s.Counter("rv"), "0");
    EXPECT_EQ(s.Counter("logger"), "0");
}
