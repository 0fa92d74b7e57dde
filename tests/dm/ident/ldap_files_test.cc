// Old LDAP configuration files ("ldap/NAME.q9s") moved into db.ldap by the
// upgrade step: the directory's mode, the passwords in the clear and
// scrambled, files that do not parse, names the rule refuses, and a file
// that cannot be removed failing the move.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "dm/ident/dmldap.h"
#include "dm/upgrade/dmupgrade.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "tests/dm/dm_helper.h"
#include "tests/dm/upgrade_fixture.h"

namespace {

std::string Scrambled(const char *name, const char *password) {
    StrBuf out;
    Error e;
    DmLdapScramblePassword(StrRef(name), StrRef(password), out, &e);
    EXPECT_FALSE(e.Test());
    return out.Text();
}

std::string File(const std::string &name, const std::string &extra) {
    return "Name:\t" + name +
           "\nHost:\tldap.example.com\nPort:\t389\nEncryption:\tnone\nBindMethod:\tsearch\n"
           "SearchBaseDN:\tou=people,dc=example,dc=com\nSearchFilter:\t(uid=%user%)\nSearchScope:\tchildren\n"
           "SearchBindDN:\tcn=reader,dc=example,dc=com\n" +
           extra;
}

std::string Password(Dm &dm, const char *name) {
    DmrLdap row;
    Error e;
    EXPECT_TRUE(DmGetLdap(&dm, StrRef(name), row, &e)) << name;
    StrBuf clear;
    if (!DmLdapUnscramblePassword(row.LDname, row.LDbindpass, clear)) return "<none>";
    return clear.Text();
}

}   // namespace

TEST(LdapFiles, MovedIntoTheTable) {
    DmFixture f;
    const std::string dir = f.Path("ldap");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    chmod(dir.c_str(), 0755);
    DmWriteFile(dir + "/crypt.q9s", File("crypt", "SearchPasswdCrypt:\t" + Scrambled("crypt", "readerpw") + "\n"));
    DmWriteFile(dir + "/clear.q9s", File("clear", "SearchPasswd:\tplainpw\n"));
    DmWriteFile(dir + "/other.q9s", File("other", "SearchPasswdCrypt:\t" + Scrambled("elsewhere", "pw") + "\n"));
    DmWriteFile(dir + "/badport.q9s", "Name:\tbadport\nHost:\th\nPort:\t99999\nEncryption:\tnone\nBindMethod:\tsasl\n");
    DmWriteFile(dir + "/notes.txt", File("notes", ""));
    DmUpgradeEnv env(StrRef(f.root.dir.c_str()));
    Error e;
    DmMoveLdapSpecs(*f.dm, env, &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    std::string mode;
    RunShell("stat -c %a '" + dir + "'", &mode);
    EXPECT_EQ(mode, "700\n");
    EXPECT_EQ(UpgradeRows(*f.dm, TBL_LDAP, "LDname LDhost LDport LDtype LDscope"),
              "clear ldap.example.com 389 1 2\ncrypt ldap.example.com 389 1 2\nother ldap.example.com 389 1 2");
    EXPECT_EQ(Password(*f.dm, "crypt"), "readerpw");
    EXPECT_EQ(Password(*f.dm, "clear"), "plainpw") << "scrambled on the way";
    EXPECT_EQ(Password(*f.dm, "other"), "<none>") << "a password made for another name is none";
    EXPECT_EQ(UpgradeRows(*f.dm, TBL_LDAP, "LDbindpass").find("plainpw"), std::string::npos);
    std::string left;
    RunShell("ls '" + dir + "'", &left);
    EXPECT_EQ(left, "badport.q9s\nnotes.txt\n") << "what does not parse, and other files, stay";
}

// A name the rule refuses stops the move; a file that cannot be removed is
// reported and fails it, so no file is left behind under a success.
TEST(LdapFiles, FailuresStopTheMove) {
    {
        DmFixture f;
        const std::string dir = f.Path("ldap");
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        DmWriteFile(dir + "/-bad.q9s", File("-bad", ""));
        DmUpgradeEnv env(StrRef(f.root.dir.c_str()));
        Error e;
        DmMoveLdapSpecs(*f.dm, env, &e);
        EXPECT_TRUE(e.Test());
        EXPECT_EQ(UpgradeRows(*f.dm, TBL_LDAP, "LDname"), "");
        EXPECT_TRUE(DmFileExists(dir + "/-bad.q9s"));
    }
    // The file turns into a directory with something in it after it was
    // read: unlink fails even for root.
    struct Stuck : DmUpgradeEnv {
        using DmUpgradeEnv::DmUpgradeEnv;
        bool LoadLdapSpec(const StrPtr &path, const StrPtr &name, DmrLdap &row) override {
            const bool ok = DmUpgradeEnv::LoadLdapSpec(path, name, row);
            std::string p = path.Text();
            unlink(p.c_str());
            mkdir(p.c_str(), 0700);
            DmWriteFile(p + "/x", "x");
            return ok;
        }
    };
    DmFixture f;
    const std::string dir = f.Path("ldap");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    DmWriteFile(dir + "/corp.q9s", File("corp", "SearchPasswd:\tsecret\n"));
    Stuck env(StrRef(f.root.dir.c_str()));
    Error e;
    DmMoveLdapSpecs(*f.dm, env, &e);
    ASSERT_TRUE(e.Test());
    EXPECT_NE(ErrorText(e).find("Cannot remove LDAP configuration file " + dir + "/corp.q9s."), std::string::npos)
        << ErrorText(e);
}
