// q9d, q9p and q9broker each refuse to listen at a TLS address while the
// private key they would serve is open to others, saying so; with the
// key closed each listens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"

namespace {

// One private key, made once by q9d, serves all three programs in turn. Each runs twice with the
// same arguments and port: first in the foreground with the key at mode 644, where it must exit
// with the refusal, then as a server process with the key at 600.
std::string Program(const char *name) { return std::string(Q9_BINARY_DIR) + "/" + name; }

TEST(TlsKey, EveryProgramRefusesAKeyOpenToOthers) {
    ScratchDir dir("tlskey");
    const std::string ssl = dir.Path("ssl");
    mkdir(ssl.c_str(), 0700);
    std::string out;
    ASSERT_EQ(RunShell("cd '" + dir.Dir() + "' && Q9SSLDIR='" + ssl + "' '" + Program("q9d") + "' -Gc 2>&1", &out), 0)
        << out;
    const std::string key = ssl + "/privatekey.txt";
    for (const char *name : {"q9d", "q9p", "q9broker"}) {
        SCOPED_TRACE(name);
        const std::string program = name;
        const std::string work = dir.Path(program);
        mkdir(work.c_str(), 0700);
        // Needed in each round, since the round before left the key at 0600.
        chmod(key.c_str(), 0644);
        const int port = kit::FreePort();
        const std::string listen = "ssl:127.0.0.1:" + std::to_string(port);
        std::vector<std::string> args;
        if (program == "q9broker") {
            // q9broker gets its address and log name from a file, the other two from options; each
            // round reads its log at work/log.
            dir.Write(program + "/broker.conf",
                      "target = 127.0.0.1:1;\nlisten = " + listen + ";\ndirectory = " + work +
                          ";\nlogfile = log;\nadmin-name = \"Build Team\";\nadmin-phone = 555;\n"
                          "admin-email = build@example.com;\n");
            args = {"-c", work + "/broker.conf"};
        } else {
            args = {"-r", work, "-p", listen, "-L", "log"};
            if (program == "q9p") args.insert(args.end(), {"-t", "127.0.0.1:1"});
        }
        // The timeout bounds a program that accepts the open key and goes on serving: timeout then
        // exits with 124, which is nonzero too and so has a check of its own below.
        std::string command = "cd '" + work + "' && Q9SSLDIR='" + ssl + "' timeout 30 '" + Program(name) + "'";
        for (const std::string &a : args) command += " '" + a + "'";
        const int status = RunShell(command + " 2>&1", &out);
        EXPECT_NE(status, 0) << out;
        EXPECT_NE(status, 124) << "still running: " << out;
        const std::string said = out + ReadFileBytes(work + "/log");
        EXPECT_NE(
            said.find("SSL private key " + key + " must be closed to group and others (its mode is 644; use 600)."),
            std::string::npos)
            << said;

        // Closed, it serves.
        chmod(key.c_str(), 0600);
        kit::ServerProcess proc;
        // Q9SSLDIR is passed again because the shell command above set it for that one run only.
        EXPECT_TRUE(proc.StartProgram(Program(name), args, port, {"Q9SSLDIR=" + ssl})) << proc.Why() << proc.Output();
    }
}

}   // namespace
