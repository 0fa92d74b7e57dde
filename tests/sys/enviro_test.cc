// Enviro sources and precedence, and the home-directory file names.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kit/scratch.h"
#include "sys/enviro.h"
#include "sys/filesys.h"
#include "sys/ticketfile.h"

namespace {

// The tests change the environment of the whole process, so SetUp removes the variables they use;
// a value left by an earlier test or by the user's shell would otherwise win over a file.
class EnviroTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *v : {"Q9CONFIG", "Q9ENVIRO", "Q9PORT", "Q9USER", "Q9CLIENT", "Q9HOST", "Q9TICKETS", "Q9TRUST"})
            unsetenv(v);
    }
    void Put(const std::string &rel, const std::string &text) {
        std::string p = dir + "/" + rel;
        Error e;
        std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT));
        f->Set(StrRef(p.c_str()));
        // Makes the missing directories above the file, so a name such as a/b/c/keep creates the
        // tree as a side effect.
        f->MkDir(&e);
        f->Open(FOM_WRITE, &e);
        f->Write(text.data(), (int)text.size(), &e);
        f->Close(&e);
        ASSERT_FALSE(e.Test());
    }
    static std::string Fmt(Enviro &env, const char *name) {
        StrBuf b;
        // A false result means no source has the name, and the fixed text lets the tables compare
        // it like any other value.
        if (!env.Format(name, &b)) return "<unset>";
        return b.Text();
    }
    // Must be declared before dir, which is initialised from it.
    ScratchDir scratch{"q9envtest"};
    std::string dir = scratch.Dir();
};

// Each name is given by several sources so that the winner shows the order: a set value, then the
// config file, then the process environment, then the enviro file. Q9PORT is in the last three and
// comes from the config file.
TEST_F(EnviroTest, EachSourceInItsPlaceWithAConfigFileTwoDirectoriesUp) {
    // Covers the parsing rules too: the later Q9PORT line wins, blanks around a name and its value
    // and the carriage return are dropped, and the comment and the line without "=" are passed
    // over.
    Put("a/.q9cfg",
        "# project settings\nQ9PORT=ssl:cfg:1666\n  Q9USER = cfguser\r\nnot a setting\n\nQ9PORT=ssl:cfg:1667\n");
    // Written for its directories. Neither a/b/c nor a/b holds a config file, so the search must
    // climb to a.
    Put("a/b/c/keep", "");
    Put("enviro", "Q9PORT=enviroport\nQ9CLIENT=enviroclient\nQ9HOST=envirohost\n");
    setenv("Q9CONFIG", ".q9cfg", 1);
    setenv("Q9ENVIRO", (dir + "/enviro").c_str(), 1);
    setenv("Q9PORT", "envport", 1);
    setenv("Q9CLIENT", "envclient", 1);

    Enviro env;
    env.Config(StrRef((dir + "/a/b/c").c_str()));
    env.Set("Q9USER", "setuser");
    std::string cfg = dir + "/a/.q9cfg";
    struct {
        const char *name, *value;
        Enviro::Source src;
        std::string text;
    } cases[] = {
        // clang-format off
        {"Q9PORT", "ssl:cfg:1667", Enviro::CONFIG, "Q9PORT=ssl:cfg:1667 (config '" + cfg + "')"},
        {"Q9USER", "setuser", Enviro::SET, "Q9USER=setuser (set)"},
        {"Q9CLIENT", "envclient", Enviro::ENV, "Q9CLIENT=envclient"},
        {"Q9HOST", "envirohost", Enviro::ENVIRO, "Q9HOST=envirohost (enviro)"},
        {"Q9NOSUCH", nullptr, Enviro::NONE, "<unset>"},
        // clang-format on
    };
    for (auto &c : cases) {
        const char *v = env.Get(c.name);
        if (c.value) {
            EXPECT_STREQ(v, c.value) << c.name;
        } else {
            EXPECT_EQ(v, nullptr) << c.name;
        }
        EXPECT_EQ(env.GetSource(c.name), c.src) << c.name;
        EXPECT_EQ(Fmt(env, c.name), c.text);
    }
    EXPECT_EQ(std::string(env.GetConfigFile().Text()), cfg);

    // Without the set value the file's own one shows; a nearer file wins.
    env.Unset("Q9USER");
    EXPECT_STREQ(env.Get("Q9USER"), "cfguser");
    Put("a/b/.q9cfg", "Q9USER=nearer\n");
    env.Config(StrRef((dir + "/a/b/c").c_str()));
    EXPECT_STREQ(env.Get("Q9USER"), "nearer");
    // Config files are not merged: the nearer one has no Q9PORT, so the farther file's value is
    // gone and the environment's shows.
    EXPECT_STREQ(env.Get("Q9PORT"), "envport");

    // Naming another file (twice, the second replacing the first) makes
    // the next lookup find that one.
    Put("a/b/c/.other", "Q9USER=other\n");
    env.Set("Q9CONFIG", ".none");
    env.Set("Q9CONFIG", ".other");
    // The search starts again from the directory last given to Config, a/b/c, where .other lies.
    EXPECT_STREQ(env.Get("Q9USER"), "other");

    // A server reads no environment file.
    Enviro server;
    // Named before the first lookup, as that is when the environment file would be read. Q9HOST
    // appears in that file alone, so a null result proves it was skipped.
    server.SetServerName("q9d");
    server.Config(StrRef((dir + "/a/b/c").c_str()));
    EXPECT_EQ(server.Get("Q9HOST"), nullptr);
    EXPECT_TRUE(server.GetEnviroFile().IsEmpty());
}

TEST_F(EnviroTest, DefaultsFromTheHomeDirectory) {
    // SetUp has removed Q9ENVIRO, so the file name falls back to the one in HOME.
    setenv("HOME", dir.c_str(), 1);
    Put(".q9enviro", "Q9HOST=fromhome\n");
    Enviro env;
    EXPECT_STREQ(env.Get("Q9HOST"), "fromhome");
    EXPECT_EQ(std::string(env.GetEnviroFile().Text()), dir + "/.q9enviro");
    EXPECT_TRUE(env.GetConfigFile().IsEmpty());

    StrBuf t;
    HomeFiles::TicketFile(&t);
    EXPECT_EQ(std::string(t.Text()), dir + "/.q9tickets");
    HomeFiles::TrustFile(&t);
    EXPECT_EQ(std::string(t.Text()), dir + "/.q9trust");
    // With an Enviro passed in, its value replaces the home default; the calls above passed none.
    env.Set("Q9TICKETS", "/elsewhere/t");
    HomeFiles::TicketFile(&t, &env);
    EXPECT_EQ(std::string(t.Text()), "/elsewhere/t");
    // Set after env was built and used, and still found, so the process environment is asked at
    // the time of the lookup.
    setenv("Q9TRUST", "/x/trust", 1);
    HomeFiles::TrustFile(&t, &env);
    EXPECT_EQ(std::string(t.Text()), "/x/trust");
}

// Lines longer than any read buffer, and a last line without a newline
// whatever its length (4095 bytes once filled a read exactly).
TEST_F(EnviroTest, LongLinesAndALastLineWithoutNewline) {
    // The totals are the bytes of the last line: 4095, twice that, one in between and a short one.
    // For 10 the value is three letters long.
    for (size_t total : {(size_t)4095, (size_t)8190, (size_t)5000, (size_t)10}) {
        std::string host(total - 7, 'h');   // "Q9HOST=" is 7 bytes
        std::string big(9000, 'c');
        Put("enviro", "Q9CLIENT=" + big + "\nQ9HOST=" + host);
        setenv("Q9ENVIRO", (dir + "/enviro").c_str(), 1);
        Enviro env;
        // Stops here on null, since building a string from a null pointer is undefined.
        ASSERT_NE(env.Get("Q9CLIENT"), nullptr);
        EXPECT_EQ(std::string(env.Get("Q9CLIENT")), big);
        const char *h = env.Get("Q9HOST");
        ASSERT_NE(h, nullptr) << total;
        EXPECT_EQ(std::string(h), host) << total;
    }
}

TEST_F(EnviroTest, CurrentDirectoryTrustsPwdOnlyWhileItIsTrue) {
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    std::string real = dir + "/real", link = dir + "/link";
    mkdir(real.c_str(), 0755);
    symlink(real.c_str(), link.c_str());
    ASSERT_EQ(chdir(link.c_str()), 0);
    // The link and the real directory are the same place under two names. PWD names the current
    // directory truthfully, so its spelling is kept where getcwd would give the resolved one.
    setenv("PWD", link.c_str(), 1);
    StrBuf cwd;
    HomeFiles::CurrentDirectory(&cwd);
    EXPECT_EQ(std::string(cwd.Text()), link);
    // Now PWD names a different directory, so it must be ignored in favour of getcwd.
    setenv("PWD", "/", 1);
    HomeFiles::CurrentDirectory(&cwd);
    char buf[4096];
    EXPECT_EQ(std::string(cwd.Text()), std::string(getcwd(buf, sizeof(buf))));
    // The working directory belongs to the whole process, so later tests need it put back.
    ASSERT_EQ(chdir(old), 0);
}

TEST_F(EnviroTest, KnownNamesAreSortedAndComplete) {
    const char *const *n = Enviro::KnownNames();
    int count = 0;
    while (n[count]) count++;
    EXPECT_EQ(count, 51);
    EXPECT_STREQ(n[0], "Q9ALIASES");
    EXPECT_STREQ(n[50], "Q9ZEROSYNC");
    EXPECT_EQ(n[51], nullptr);
    // Strictly less, so a duplicate name fails as well as a misplaced one.
    for (int i = 1; i < 51; ++i) EXPECT_LT(strcmp(n[i - 1], n[i]), 0) << n[i];
    EXPECT_STREQ(Enviro::ServiceName(), "");
}

}   // namespace
