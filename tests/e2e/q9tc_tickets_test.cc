// q9tc signing in as a user with a password, as a client does: with the
// password in Q9PASSWD, or with the ticket login keeps in the ticket file
// (Q9TICKETS, else the default one in HOME), through a listening q9d,
// through q9p and through q9broker. And the socket buffers it names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "kit/scratch.h"
#include "kit/serverproc.h"

namespace {

const std::string Q9tc = Q9_BINARY_DIR "/tests/q9tc";
const char Password[] = "Alice-Pass-7";

struct Ran {
    int status;
    std::string out;
};

enum class Via { Server, Proxy, Broker };

class Q9tcTickets : public ::testing::TestWithParam<Via> {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Start(root.Dir(), {"-L", "log"})) << server.Why() << server.Output();
        port = server.Port();
        if (GetParam() == Via::Proxy) {
            ASSERT_TRUE(proxy.Start(cache.Dir(), {"-t", "127.0.0.1:" + std::to_string(port), "-L", "log"}, {},
                                    Q9_BINARY_DIR "/q9p"))
                << proxy.Why() << proxy.Output();
            port = proxy.Port();
        } else if (GetParam() == Via::Broker) {
            const int listen = kit::FreePort();
            const std::string conf = home.Write(
                "broker.conf", "target = 127.0.0.1:" + std::to_string(port) +
                                   ";\nlisten = 127.0.0.1:" + std::to_string(listen) + ";\ndirectory = " + home.Dir() +
                                   ";\nadmin-name = a;\nadmin-phone = b;\nadmin-email = c;\n");
            ASSERT_TRUE(broker.StartProgram(Q9_BINARY_DIR "/q9broker", {"-c", conf}, listen))
                << broker.Why() << broker.Output();
            port = listen;
        }
        // alice, with a password she set herself.
        Ok("", "user -i", "User: alice\nEmail: alice@example.com\nFullName: Alice\n");
        Ok("", std::string("-a ") + Password + " -a " + Password + " passwd");
    }
    // One q9tc command as alice, with HOME the scratch home, the
    // environment given (NAME=value words) and a form on standard input.
    Ran Run(const std::string &env, const std::string &args, const std::string &form = "") {
        Ran r;
        const std::string input = form.empty() ? " </dev/null" : " <form";
        if (!form.empty()) home.Write("form", form);
        r.status = RunShell("cd '" + home.Dir() + "' && env -u Q9PASSWD -u Q9TICKETS HOME='" + home.Dir() + "' " + env +
                                " " + Q9tc + " -p " + std::to_string(port) + " -u alice " + args + input + " 2>&1",
                            &r.out);
        return r;
    }
    void Ok(const std::string &env, const std::string &args, const std::string &form = "") {
        Ran r = Run(env, args, form);
        ASSERT_EQ(r.status, 0) << env << " " << args << "\n" << r.out;
    }
    void Refused(const std::string &env, const std::string &args, const std::string &text) {
        Ran r = Run(env, args);
        EXPECT_NE(r.status, 0) << env << " " << args << "\n" << r.out;
        EXPECT_NE(r.out.find(text), std::string::npos) << env << " " << args << "\n" << r.out;
    }
    int Mode(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 0777) : -1;
    }
    ScratchDir root{"q9tctk"}, cache{"q9tctkcache"}, home{"q9tctkhome"};
    kit::ServerProcess server, proxy, broker;
    int port = 0;
};

const char Unset[] = "password (Q9PASSWD) invalid or unset.";

TEST_P(Q9tcTickets, APasswordOrATicketSignsIn) {
    const std::string tickets = home.Path("t.tickets");
    // Neither: the gate refuses; a wrong password too.
    Refused("", "counters", Unset);
    Refused("Q9PASSWD=Wrong-Pass-1", "counters", Unset);
    // The password, as a client keeps it in Q9PASSWD.
    Ok(std::string("Q9PASSWD=") + Password, "counters");

    // login with Q9PASSWD answering its prompt keeps a ticket in the file
    // Q9TICKETS names, closed to others; later commands sign in with it.
    Ok(std::string("Q9PASSWD=") + Password + " Q9TICKETS=" + tickets, "login");
    const std::string kept = ReadFileBytes(tickets);
    EXPECT_NE(kept.find("\talice\t"), std::string::npos) << kept;
    EXPECT_EQ(kept.find(Password), std::string::npos) << kept;
    EXPECT_EQ(Mode(tickets), 0600);
    Ok("Q9TICKETS=" + tickets, "counters");
    Ran status = Run("Q9TICKETS=" + tickets, "login -s");
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_NE(status.out.find("User alice ticket expires in"), std::string::npos) << status.out;
    // The default file, in HOME, when Q9TICKETS names none.
    Refused("", "counters", Unset);
    Ok(std::string("Q9PASSWD=") + Password, "login");
    EXPECT_EQ(Mode(home.Path(".q9tickets")), 0600);
    Ok("", "counters");

    // login -p prints a ticket and keeps none.
    Ran printed = Run(std::string("Q9PASSWD=") + Password + " Q9TICKETS=" + home.Path("p.tickets"), "login -p");
    EXPECT_EQ(printed.status, 0) << printed.out;
    EXPECT_NE(printed.out.find(kept.substr(kept.rfind('\t') + 1, 32)), std::string::npos) << printed.out << kept;
    EXPECT_FALSE(PathExists(home.Path("p.tickets")));

    // logout ends the ticket on the server and removes it from the file.
    Ok("Q9TICKETS=" + tickets, "logout");
    EXPECT_EQ(ReadFileBytes(tickets).find("\talice\t"), std::string::npos) << ReadFileBytes(tickets);
    Refused("Q9TICKETS=" + tickets, "counters", Unset);
    // The other file keeps its copy, but the server ended the session.
    EXPECT_NE(ReadFileBytes(home.Path(".q9tickets")).find("\talice\t"), std::string::npos);
    Refused("", "counters", "error: ");
}

INSTANTIATE_TEST_SUITE_P(
    Roads, Q9tcTickets, ::testing::Values(Via::Server, Via::Proxy, Via::Broker), [](const auto &p) {
        return std::string(p.param == Via::Server ? "Server" : p.param == Via::Proxy ? "Proxy" : "Broker");
    });

// q9tc names its socket buffers in its protocol message, as a client does.
TEST(Q9tcProtocol, NamesItsSocketBuffers) {
    ScratchDir root("q9tcbuf");
    kit::ServerProcess server;
    ASSERT_TRUE(server.Start(root.Dir(), {"-L", "log"})) << server.Why();
    std::string out;
    ASSERT_EQ(RunShell(Q9tc + " -v -p " + std::to_string(server.Port()) + " info 2>&1", &out), 0) << out;
    const size_t at = out.find("-> protocol");
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(" sndbuf="), std::string::npos) << line;
    EXPECT_NE(line.find(" rcvbuf="), std::string::npos) << line;
    // One given with -P stays.
    ASSERT_EQ(RunShell(Q9tc + " -v -P sndbuf=4096 -p " + std::to_string(server.Port()) + " info 2>&1", &out), 0) << out;
    EXPECT_NE(out.find(" sndbuf=4096"), std::string::npos) << out;
}

}   // namespace
