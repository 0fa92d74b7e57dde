// Command transports: "rsh:command" through a real child process, and a
// bare "rsh" serving one connection on piped standard input and output.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/msgnet.h"
#include "net/netbuffer.h"
#include "net/netendpoint.h"
#include "net/netfdtransport.h"
#include "net_helper.h"

namespace {

// When this binary is started with Q9NETTEST_STDIO_ECHO set it is the far
// end of a bare "rsh": it answers every byte on its standard input with
// the byte's upper-case form on its standard output, then exits. This
// runs before main, so no test output can reach the connection.
struct BareRshServer {
    BareRshServer() {
        if (!getenv("Q9NETTEST_STDIO_ECHO")) return;
        Error e;
        std::unique_ptr<NetEndPoint> ep = NetEndPoint::Create(StrRef("rsh"), &e);
        int rc = 2;
        if (ep && ep->IsStdio()) {
            ep->Listen(&e);
            std::unique_ptr<NetTransport> t = ep->Accept(&e);
            std::unique_ptr<NetTransport> again = ep->Accept(&e);   // one connection only
            rc = again || !e.CheckId(MsgNet::StdioOnce) ? 3 : 0;
            e.Clear();
            char buf[4096];
            int n;
            while (t && (n = t->Receive(buf, sizeof(buf), &e)) > 0) {
                for (int i = 0; i < n; i++) buf[i] = (char)toupper((unsigned char)buf[i]);
                if (!t->SendAll(buf, n, &e)) break;
            }
            if (e.Test()) rc = 1;
        }
        ep.reset();
        _exit(rc);
    }
} bareRshServer;

std::string SelfExe() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

// Sends data and reads back as much through a buffer (pipes hold far
// less than the data, so sending and reading must interleave).
std::string RoundTrip(NetBuffer &b, const std::string &data, Error *e) {
    for (size_t off = 0; off < data.size(); off += 4096) {
        size_t n = std::min<size_t>(4096, data.size() - off);
        b.Send(data.data() + off, (int)n, e);
    }
    b.Flush(e);
    std::string got(data.size(), '\0');
    if (!b.ReceiveAll(got.data(), (int)got.size(), e)) got.clear();
    b.Close();   // the child sees the end of its input and is reaped
    return got;
}

TEST(NetStdio, RshCommandEchoesThroughAChild) {
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(StrRef("rsh:cat"), &e));
    ASSERT_TRUE(ep && ep->IsStdio());
    NetStdioTransport *t = static_cast<NetStdioTransport *>(ep->Connect(&e).release());   // the buffer below owns it
    ASSERT_TRUE(t) << ErrorText(e);
    StrBuf info;
    t->GetInfo(info);
    EXPECT_STREQ(info.Text(), "rsh cat");
    pid_t child = t->GetChild();
    EXPECT_GT(child, 0);

    std::string data;
    for (int i = 0; data.size() < 1000000; i++) data += "line " + std::to_string(i) + "\n";
    NetBuffer b(t, 4096);
    EXPECT_EQ(RoundTrip(b, data, &e), data);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    EXPECT_EQ(t->GetExitStatus(), 0);
    // The child has been reaped.
    EXPECT_EQ(kill(child, 0), -1);
}

TEST(NetStdio, ChildThatExitsIsEndOfInput) {
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(StrRef("rsh:sh -c \"echo hi; exit 3\""), &e));
    std::unique_ptr<NetStdioTransport> t(static_cast<NetStdioTransport *>(ep->Connect(&e).release()));
    ASSERT_TRUE(t);
    char buf[16];
    ASSERT_TRUE(t->ReceiveAll(buf, 3, &e));
    EXPECT_EQ(std::string(buf, 3), "hi\n");
    EXPECT_EQ(t->Receive(buf, sizeof(buf), &e), 0);
    // Writing to a child that is gone is an error, not SIGPIPE.
    std::string big(1 << 20, 'x');
    EXPECT_FALSE(t->SendAll(big.data(), (int)big.size(), &e));
    t->Close();
    EXPECT_EQ(t->GetExitStatus(), 3);
}

TEST(NetStdio, CommandThatCannotStart) {
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(StrRef("rsh:/nonexistent/q9d -i"), &e));
    std::unique_ptr<NetTransport> t = ep->Connect(&e);
    EXPECT_EQ(t, nullptr);
    std::string msg = ErrorText(e);
    EXPECT_EQ(msg.rfind("Starting the connection command '/nonexistent/q9d -i' failed.\n", 0), 0u) << msg;
    EXPECT_NE(msg.find("/nonexistent/q9d"), std::string::npos);
}

TEST(NetStdio, BareRshServesPipedStandardInputAndOutput) {
    // Our own binary as the far end, started through "rsh:command".
    std::string exe = SelfExe();
    ASSERT_FALSE(exe.empty());
    std::string port = "rsh:env Q9NETTEST_STDIO_ECHO=1 \"" + exe + "\"";
    Error e;
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(StrRef(port.c_str()), &e));
    NetStdioTransport *t = static_cast<NetStdioTransport *>(ep->Connect(&e).release());   // the buffer below owns it
    ASSERT_TRUE(t) << ErrorText(e);
    std::string data;
    for (int i = 0; data.size() < 200000; i++) data += "abc xyz " + std::to_string(i) + "\n";
    std::string upper = data;
    for (char &c : upper) c = (char)toupper((unsigned char)c);
    NetBuffer b(t, 4096);
    EXPECT_EQ(RoundTrip(b, data, &e), upper);
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    // 0: served exactly one connection and saw a clean end of input.
    EXPECT_EQ(t->GetExitStatus(), 0);
}

TEST(NetStdio, BareRshOverRealPipes) {
    // The same far end, with its standard input and output plain pipes
    // (not a socket pair), as under inetd-style or ssh launch.
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    std::string exe = SelfExe();
    // The child's environment is made before the fork: nothing allocates
    // between it and the exec.
    std::vector<char *> env;
    for (char **v = environ; *v; v++) env.push_back(*v);
    char echo[] = "Q9NETTEST_STDIO_ECHO=1";
    env.push_back(echo);
    env.push_back(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[1]);
        close(fromChild[0]);
        execle(exe.c_str(), exe.c_str(), (char *)nullptr, env.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    NetStdioTransport *t = new NetStdioTransport(fromChild[0], toChild[1]);
    Error e;
    std::string data(300000, 'q');
    NetBuffer b(t, 4096);
    EXPECT_EQ(RoundTrip(b, data, &e), std::string(300000, 'Q'));
    EXPECT_FALSE(e.Test()) << ErrorText(e);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}   // namespace
