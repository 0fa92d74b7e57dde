// "admin setldapusers" on a server with LDAP authentication in use, served
// in the test process (the handler runs on a thread, the test client on the
// other end of a socket pair): the preview writes nothing, the switch writes
// every user but the super users, and the command's own protections lines
// count.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "net/netfdtransport.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "server/frame/dispatch.h"
#include "server/frame/rh.h"
#include "server/frame/rhservice.h"
#include "server/frame/serversettings.h"
#include "tests/server/login_helper.h"

namespace {

using Lines = std::vector<std::string>;
const char *const Secret = "0123456789ABCDEF0123456789ABCDEF";

struct LdapAdmin : ::testing::Test {
    AuthServer s;
    std::string oldDir;

    void SetUp() override {
        s.PutAuthUser("root", "rootpw", 0, 0, Secret);
        for (const char *u : {"alice", "bob"}) s.PutAuthUser(u, "pw");
        s.PutAuthUser("dave", "", 1);
        s.PutProtections({{"root", "super", "//..."}, {"*", "write", "//..."}});
        char cwd[PATH_MAX];
        ASSERT_TRUE(getcwd(cwd, sizeof cwd));
        oldDir = cwd;
        ASSERT_EQ(chdir(s.root.Dir().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(oldDir.c_str()), 0); }

    // One command of root's, with LDAP authentication in use.
    Lines Run(const std::vector<std::string> &args, const WireVars &vars = {}) {
        Error e;
        RhService service(GetTableList(), new ServerSettings, 1, nullptr, nullptr, &e);
        EXPECT_FALSE(e.Test()) << ErrorText(e);
        service.Settings()->SetLdapCount(1);
        InstallDispatchTables(&service, false, StrRef(""));
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        auto rh = std::make_unique<Rh>(&service);
        rh->Attach(std::make_unique<NetTcpTransport>(sv[0], true));
        std::thread worker([&] { rh->Run(); });
        kit::TestClient c;
        c.Attach(sv[1]);
        c.SetLevel(83);
        c.SetVar("user", "root");
        c.cryptoToken = [](const WireMsg &m) {
            const std::string *token = m.Get("token");
            return TicketProof(token ? *token : "", Md5Text(Secret));
        };
        kit::RunResult r = c.Run("user-admin", vars, args);
        EXPECT_TRUE(r.Released()) << r.Describe();
        c.End();
        worker.join();
        Lines out;
        for (const auto &m : r.messages) out.push_back(m.Text());
        return out;
    }
    // The users' methods: "name=auth".
    Lines Methods() {
        Lines out;
        Dm dm(GetTableList(), s.root.Dir().c_str(), nullptr, nullptr);
        DbLockSet ls(dm.Env());
        DbTable *t = ls.GetDb(TBL_USER, DbLockSet::READ);
        Error e;
        EXPECT_TRUE(ls.Lock(&e)) << ErrorText(e);
        DbCursor c(t);
        DmrUser u;
        while (c.Next(&u, &e)) {
            out.push_back(std::string(u.USuser.Text()) + "=" + std::to_string(u.USauth));
            u = DmrUser();
        }
        return out;
    }
};

TEST_F(LdapAdmin, PreviewThenSwitch) {
    const Lines before = {"alice=0", "bob=0", "dave=1", "root=0"};
    ASSERT_EQ(Methods(), before);
    EXPECT_EQ(Run({"setldapusers", "-n"}),
              (Lines{"alice - now authenticates against LDAP", "bob - now authenticates against LDAP"}));
    EXPECT_EQ(Methods(), before) << "a preview writes nothing";
    EXPECT_EQ(Run({"setldapusers", "-x"}), (Lines{"Usage: admin setldapusers [ -n ]\nInvalid option: -x."}));

    // A protections line the command gives makes bob a super user too.
    EXPECT_EQ(Run({"setldapusers"}, {{"protect0", "0 0 bob * 255 0 //..."}}),
              (Lines{"alice - now authenticates against LDAP"}));
    EXPECT_EQ(Methods(), (Lines{"alice=1", "bob=0", "dave=1", "root=0"}));
    EXPECT_EQ(Run({"setldapusers"}, {{"protect0", "0 0 bob * 255 0 //..."}}), (Lines{"No users were updated."}));
    EXPECT_EQ(Run({"setldapusers", "-n"}), (Lines{"bob - now authenticates against LDAP"}));
    EXPECT_EQ(Run({"resetpassword", "-a"}), (Lines{"bob - must reset password", "root - must reset password"}))
        << "users of LDAP keep no password to reset";
}

}   // namespace
