// Ticket and trust files: lookups, the stored form, mode 0600, and
// concurrent updates that lose nothing.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/scratch.h"
#include "sys/filesys.h"
#include "sys/ticketfile.h"

namespace {

class TicketTest : public ::testing::Test {
protected:
    static std::string Slurp(const std::string &path) {
        std::string s;
        return ReadFileBytes(path, &s) ? s : "<missing>";
    }
    static std::string Str(const StrPtr *p) { return p ? std::string(p->Text(), (size_t)p->Length()) : "<none>"; }
    ScratchDir scratch{"q9tkttest"};
    std::string dir = scratch.Dir();
};

TEST_F(TicketTest, TicketsByAddressAndUserInOurFormat) {
    mode_t old = umask(0);   // the file must still be closed to others
    std::string path = dir + "/tickets";
    TicketFile t(StrRef(path.c_str()));
    Error e;
    t.ReplaceTicket(StrRef("1666"), StrRef("alice"), StrRef("AAAA1111"), &e);
    t.ReplaceTicket(StrRef("ssl:host:1667"), StrRef("alice"), StrRef("BBBB2222"), &e);
    t.ReplaceTicket(StrRef("localhost:1666"), StrRef("bob"), StrRef("CCCC3333"), &e);
    t.ReplaceTicket(StrRef("1666"), StrRef("alice"), StrRef("DDDD4444"), &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Slurp(path),
              "# q9 tickets "
              "1\nlocalhost:1666\talice\tDDDD4444\nssl:host:1667\talice\tBBBB2222\nlocalhost:1666\tbob\tCCCC3333\n");
    struct stat sb;
    stat(path.c_str(), &sb);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    struct {
        const char *port, *user, *want;
    } cases[] = {
        // clang-format off
        {"localhost:1666", "alice", "DDDD4444"},
        {"1666", "alice", "DDDD4444"},
        {"1666", "bob", "CCCC3333"},
        {"ssl:host:1667", "alice", "BBBB2222"},
        {"1667", "alice", "<none>"},
        {"1666", "carol", "<none>"},
        // clang-format on
    };
    TicketFile r(StrRef(path.c_str()));
    for (auto &c : cases)
        EXPECT_EQ(Str(r.GetTicket(StrRef(c.port), StrRef(c.user))), c.want) << c.port << " " << c.user;

    // A tab would break the format: refused, file untouched.
    std::string before = Slurp(path);
    r.ReplaceTicket(StrRef("1666"), StrRef("ev\til"), StrRef("X"), &e);
    EXPECT_TRUE(e.Test());
    EXPECT_EQ(Slurp(path), before);

    // A widely readable file is closed again by the next update.
    chmod(path.c_str(), 0644);
    Error e2;
    r.ReplaceTicket(StrRef("1666"), StrRef("zed"), StrRef("Z"), &e2);
    stat(path.c_str(), &sb);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    umask(old);
}

TEST_F(TicketTest, HandWrittenAndMissingFiles) {
    std::string path = dir + "/t";
    WriteFileBytes(path, "# comment\n\nbroken line\nlocalhost:1666\tu\tT1\nx\ty\tz\textra\nh:1\tu\tT2");
    TicketFile t(StrRef(path.c_str()));
    EXPECT_EQ(Str(t.GetTicket(StrRef("1666"), StrRef("u"))), "T1");
    EXPECT_EQ(Str(t.GetTicket(StrRef("h:1"), StrRef("u"))), "T2");
    EXPECT_EQ(Str(t.GetTicket(StrRef("x"), StrRef("y"))), "<none>");
    TicketFile none(StrRef((dir + "/none").c_str()));
    EXPECT_EQ(none.GetTicket(StrRef("1666"), StrRef("u")), nullptr);
    Error e;
    none.Load(&e);
    EXPECT_FALSE(e.Test());
}

TEST_F(TicketTest, TrustFileFingerprints) {
    std::string path = dir + "/trust";
    TrustFile t(StrRef(path.c_str()));
    Error e;
    std::string fp = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01";
    t.ReplaceFingerprint(StrRef("ssl:master:1666"), StrRef(fp.c_str()), &e);
    t.ReplaceFingerprint(StrRef("1777"), StrRef("11:22"), &e);
    ASSERT_FALSE(e.Test());
    EXPECT_EQ(Str(t.GetFingerprint(StrRef("ssl:master:1666"))), fp);
    EXPECT_EQ(Str(t.GetFingerprint(StrRef("localhost:1777"))), "11:22");
    t.DeleteFingerprint(StrRef("1777"), &e);
    EXPECT_EQ(t.GetFingerprint(StrRef("1777")), nullptr);
    EXPECT_EQ(Slurp(path), "# q9 trust 1\nssl:master:1666\t" + fp + "\n");
}

TEST_F(TicketTest, ConcurrentUpdatesLoseNothing) {
    std::string path = dir + "/tickets";
    const int procs = 4, each = 25;
    std::vector<pid_t> kids;
    for (int k = 0; k < procs; ++k) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            TicketFile t(StrRef(path.c_str()));
            Error e;
            for (int i = 0; i < each && !e.Test(); ++i) {
                std::string user = "u" + std::to_string(k) + "_" + std::to_string(i);
                t.ReplaceTicket(StrRef("1666"), StrRef(user.c_str()), StrRef("T"), &e);
            }
            if (e.Test()) {
                StrBuf m;
                e.Fmt(m);
                fprintf(stderr, "%s", m.Text());
            }
            _exit(e.Test() ? 1 : 0);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int st = 0;
        waitpid(pid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    TicketFile t(StrRef(path.c_str()));
    for (int k = 0; k < procs; ++k)
        for (int i = 0; i < each; ++i) {
            std::string user = "u" + std::to_string(k) + "_" + std::to_string(i);
            EXPECT_EQ(Str(t.GetTicket(StrRef("1666"), StrRef(user.c_str()))), "T") << user;
        }
}

}   // namespace
