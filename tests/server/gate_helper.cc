/*
 * Prepares a server root and reaches it in two ways: through a spawned server process for
 * connections and settings, and through a Dm opened directly on the root for rows. A direct access
 * opens its own Dm and closes it on return, so the test process holds no table open between calls.
 * The constructor runs one full connection first, and the Put methods rely on the state it leaves.
 * For a login, StoredPassword makes the form that PutUser stores, and Proof turns that form and a
 * challenge into the answer.
 */
#include "tests/server/gate_helper.h"
#include "kit/tablerows.h"

#include <gtest/gtest.h>

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabusers.h"
#include "support/digest.h"
#include "support/mangle.h"

using namespace kit;

// The first connection upgrades the fresh root (which scrambles stored
// passwords once); rows are put after it, in their current form.
GateServer::GateServer() {
    auto c = Client();
    // Just the release is checked, not what the command answered.
    RunResult r = c->Run("user-nosuch");
    EXPECT_TRUE(r.Released()) << r.Describe();
    c->End();
    // Waits for the child to exit, so that its work on the root is over before a Put method opens
    // the tables.
    c->WaitChild();
}
GateServer::~GateServer() = default;

std::unique_ptr<TestClient> GateServer::Client(int level, const std::vector<std::string> &extra) {
    auto c = std::make_unique<TestClient>();
    c->SetLevel(level);
    std::vector<std::string> args = {"-L", root.Path("log")};
    args.insert(args.end(), extra.begin(), extra.end());
    // An EXPECT, since a fatal assertion cannot be used in a function that returns a value; after
    // a failed spawn the caller still gets the client.
    EXPECT_TRUE(c->SpawnServer(root.Dir(), args, {}, root.Path("stderr")));
    return c;
}

// The assignment stands in single quotes of a shell command: spaces are fine in it, a single quote
// would end it early.
void GateServer::Set(const std::string &var, const std::string &value) {
    std::string out;
    int st =
        RunShell(DefaultServerProgram() + " -r " + root.Dir() + " -c 'set any#" + var + "=" + value + "' 2>&1", &out);
    EXPECT_EQ(st, 0) << out;
}

// The caller owns the Dm; the methods here put it in a unique_ptr at once.
Dm *GateServer::Open() { return new Dm(GetTableList(), root.Dir().c_str(), nullptr, nullptr); }

namespace {

// Plain names include the weaker rights, names with "=" are one bit: read 7 is list 1 + =read 2 +
// =branch 4. Review 39 is 32 + read 7, so it has neither the open nor the write bit.
int Level(const char *perm) {
    static const struct {
        const char *name;
        int bits;
        // clang-format off
    } levels[] = {{"none", 0},    {"list", 1},    {"read", 7},    {"=read", 2},   {"=branch", 4},
                  {"open", 15},   {"=open", 8},   {"write", 31},  {"=write", 16}, {"review", 39},
                  // clang-format on
                  {"admin", 191},
                  {"super", 255},
                  {"owner", 256}};
    for (const auto &l : levels)
        if (std::string(perm) == l.name) return l.bits;
    // An unknown name fails the test but does not stop it; the 0 returned equals "none".
    ADD_FAILURE() << "no level " << perm;
    return 0;
}

}   // namespace

void GateServer::PutUser(const std::string &name, const std::string &password, int type) {
    std::unique_ptr<Dm> dm(Open());
    DmrUser u;
    u.USuser.Set(name.c_str());
    u.USemail.Set((name + "@t-ws").c_str());
    u.USfullname.Set(name.c_str());
    u.USupdate = u.USaccess = 1700000000;
    // Without a password the field stays unset, rather than holding the stored form of an empty
    // string.
    if (!password.empty()) u.USpassword.Set(StoredPassword(name, password).c_str());
    u.USstrength = 1;
    u.UStype = type;
    kit::PutRow(*dm, TBL_USER, u);
}

void GateServer::PutProtections(const std::vector<ProtectLine> &lines) {
    std::unique_ptr<Dm> dm(Open());
    // Numbering restarts at 0 with each call, so a test passes its whole table at once.
    int seq = 0;
    for (const auto &l : lines) {
        DmrProtect p;
        p.PRseq = seq++;
        std::string who = l.who;
        // "group:dev" gives PRgroup 1 and the name "dev": the prefix is six characters long.
        p.PRgroup = who.rfind("group:", 0) == 0 ? 1 : 0;
        p.PRuser.Set((p.PRgroup ? who.substr(6) : who).c_str());
        p.PRhost.Set("*");
        p.PRperm = Level(l.perm);
        std::string path = l.path;
        // "-//depot/x/..." becomes flag 1 with the path "//depot/x/...".
        p.PRmapflag = path[0] == '-' ? 1 : 0;
        p.PRdfile.Set((path[0] == '-' ? path.substr(1) : path).c_str());
        kit::PutRow(*dm, TBL_PROTECT, p);
    }
}

void GateServer::PutGroup(const std::string &group, const std::vector<std::string> &users, int maxResults,
                          int maxScanRows) {
    std::unique_ptr<Dm> dm(Open());
    // One row per user, each repeating both limits; with no users nothing is written.
    for (const auto &u : users) {
        DmrGroup g;
        g.GRuser.Set(u.c_str());
        g.GRgroup.Set(group.c_str());
        g.GRtype = 1;
        g.GRmaxr = maxResults;
        g.GRmaxs = maxScanRows;
        kit::PutRow(*dm, TBL_GROUP, g);
    }
}

void GateServer::PutClient(const std::string &name, const std::string &clientRoot, const std::string &owner,
                           const std::string &host, int options, const std::string &serverId) {
    std::unique_ptr<Dm> dm(Open());
    kit::PutRow(*dm, TBL_DOMAIN,
                kit::WorkspaceRow(name.c_str(), {.owner = owner,
                                                 .root = clientRoot,
                                                 .host = host,
                                                 .serverId = serverId,
                                                 .options = options,
                                                 .stamp = 1700000000}));
}

bool GateServer::HasUser(const std::string &name) {
    std::unique_ptr<Dm> dm(Open());
    DmrUser u;
    Error e;
    return dm->GetUser(StrRef(name.c_str()), u, &e);
}

std::string GateServer::Counter(const std::string &name) {
    std::unique_ptr<Dm> dm(Open());
    StrBuf v;
    Error e;
    dm->GetCounter(StrRef(name.c_str()), v, 0, &e);
    return v.Text();
}

std::string GateServer::StoredPassword(const std::string &user, const std::string &password) {
    StrBuf stored;
    // Password first, then user, the reverse of this method's own order. Both are strings, so the
    // compiler would not notice a swap.
    DmvPassword::Set(stored, StrRef(password.c_str()), StrRef(user.c_str()));
    return stored.Text();
}

// Takes the stored form, not the plain password. It is scrambled with the user name, then hashed
// after the challenge; the order of the two updates is part of the result.
std::string GateServer::Proof(const std::string &challenge, const std::string &user, const std::string &stored) {
    Mangle m;
    StrBuf scrambled;
    Error e;
    m.DoIt(StrRef(stored.c_str()), StrRef(user.c_str()), scrambled, 0, true, &e);
    MD5 md5;
    md5.Update(StrRef(challenge.c_str()));
    md5.Update(scrambled);
    StrBuf out;
    md5.Final(out);
    return out.Text();
}

std::vector<std::string> Texts(const RunResult &r) {
    std::vector<std::string> t;
    for (const auto &m : r.messages) t.push_back(m.Text());
    return t;
}
