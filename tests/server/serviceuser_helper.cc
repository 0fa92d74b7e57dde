/*
 * Sets up the rows, settings and ticket file by which one server calls another as a service user,
 * and lets a test client pose as such a server. One shared secret ties them together: the user row
 * stores a form of it, while the ticket file and the client's proof both use its MD5 text.
 */
#include "tests/server/serviceuser_helper.h"

#include <gtest/gtest.h>

#include <ctime>

#include "dm/dm.h"
#include "dm/ident/dmusers.h"
#include "kit/errortext.h"
#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/tablerows.h"
#include "kit/testclient.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "tests/server/login_helper.h"

namespace {

const char Secret[] = "5EA537F6143D27E74915309CD19675BF";

// Runs the server program's own "set" on the root: id "r1" with "serviceUser=svc-r1" becomes 'set
// r1#serviceUser=svc-r1'. Standard error is captured too, so a failure shows its message.
void Setting(const std::string &root, const std::string &id, const std::string &set) {
    std::string out;
    EXPECT_EQ(RunShell(kit::DefaultServerProgram() + " -r " + root + " -c 'set " + id + "#" + set + "' 2>&1", &out), 0)
        << out;
}

}   // namespace

std::string ServiceUserOf(const std::string &callerId) { return "svc-" + callerId; }
// The id is ignored, so callers share one ticket; the stored form still takes in the user name.
std::string ServiceTicketOf(const std::string &) { return Md5Text(Secret); }

void PutServiceUser(const std::string &targetRoot, const std::string &callerRoot, const std::string &callerId,
                    const char *services) {
    const std::string user = ServiceUserOf(callerId);
    DmrServer s;
    s.SVid.Set(callerId.c_str());
    int64_t mask = 0;
    Error e;
    DmvParseServerServices(mask, StrRef(services), &e);
    // ASSERT leaves only this function, not the test, and does so before any row is written.
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    s.SVservices = mask;
    s.SVuser.Set(user.c_str());
    DmrUser u;
    u.USuser.Set(user.c_str());
    u.USemail.Set((user + "@t-ws").c_str());
    u.USfullname.Set(user.c_str());
    u.USupdate = u.USaccess = 1700000000;
    // A password, so that the gate asks for a proof (which the ticket gives).
    u.USpassword.Set(GateServer::StoredPassword(user, "Service-Pass-1").c_str());
    u.USstrength = 1;
    u.UStype = UT_SERVICE;
    u.USticket.Set(GateServer::StoredPassword(user, Secret).c_str());
    u.USenddate = 2000000000;   // one value in every root that holds the row
    for (const std::string &root : {targetRoot, callerRoot}) {
        if (root.empty()) continue;
        // Each Dm closes at the end of its pass, so no root is still open here when Setting starts
        // the server program on it.
        Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
        kit::PutRow(dm, TBL_SERVER, s);
        kit::PutRow(dm, TBL_USER, u);
    }
    if (callerRoot.empty()) return;
    Setting(callerRoot, callerId, "serviceUser=" + user);
    Setting(callerRoot, callerId, "Q9TICKETS=" + callerRoot + "/service.tickets");
}

void WriteServiceTicket(const std::string &callerRoot, const std::string &callerId, const std::string &address) {
    const std::string file = callerRoot + "/service.tickets";
    std::string held;
    // The result is ignored, since the file need not exist before the first ticket. A second call
    // for the same address adds another line and replaces nothing.
    ReadFileBytes(file, &held);
    EXPECT_TRUE(WriteFileBytes(
        file, held + address + "\t" + ServiceUserOf(callerId) + "\t" + ServiceTicketOf(callerId) + "\n"));
}

void CallAsServer(kit::TestClient &client, const std::string &callerId) {
    // The id travels with the protocol variables, so once they are sent it is not added and only
    // the user and ticket change.
    if (!client.ProtocolSent()) client.ProtocolVars().emplace_back("serverID", callerId);
    client.SetVar("user", ServiceUserOf(callerId));
    const std::string ticket = ServiceTicketOf(callerId);
    // The ticket is captured by value because the handler runs after this function has returned. A
    // challenge without a token is answered as if the token were empty.
    client.cryptoToken = [ticket](const WireMsg &m) {
        const std::string *token = m.Get("token");
        return TicketProof(token ? *token : "", ticket);
    };
}

// The user is only named in the spec; its row is neither written nor checked here.
void PutServerSpec(const std::string &root, const std::string &id, const char *services, const std::string &user) {
    DmrServer s;
    s.SVid.Set(id.c_str());
    int64_t mask = 0;
    Error e;
    DmvParseServerServices(mask, StrRef(services), &e);
    ASSERT_FALSE(e.Test()) << ErrorText(e);
    s.SVservices = mask;
    s.SVuser.Set(user.c_str());
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    kit::PutRow(dm, TBL_SERVER, s);
}
