// A server root for tests of the command gate and the first commands:
// rows put straight into its tables before a q9d serves it ("-i"
// children), configuration through "q9d -c set", and the client's proof
// of a password computed the way a client does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"

class Dm;

struct ProtectLine {
    const char *who;    // user name, or "group:" and a group
    const char *perm;   // "list", "read", "=read", "super", ...
    const char *path;   // a leading "-" makes it an exclusion
};

class GateServer {
public:
    GateServer();
    ~GateServer();

    // A q9d on standard input and output for one connection.
    std::unique_ptr<kit::TestClient> Client(int level = 83, const std::vector<std::string> &extra = {});
    // "q9d -c 'set any#var=value'".
    void Set(const std::string &var, const std::string &value);

    // Rows, written before the server runs (the tables are closed again).
    void PutUser(const std::string &name, const std::string &password = "", int type = 0);
    void PutProtections(const std::vector<ProtectLine> &lines);
    void PutGroup(const std::string &group, const std::vector<std::string> &users, int maxResults = 0,
                  int maxScanRows = 0);
    void PutClient(const std::string &name, const std::string &root, const std::string &owner,
                   const std::string &host = "", int options = 0, const std::string &serverId = "");
    bool HasUser(const std::string &name);
    std::string Counter(const std::string &name);
    std::string Journal() const { return root.Read("journal"); }
    std::string Log() const { return root.Read("log") + root.Read("stderr"); }

    // The stored form of a password (as the user form stores it), and the
    // answer to a challenge for it.
    static std::string StoredPassword(const std::string &user, const std::string &password);
    static std::string Proof(const std::string &challenge, const std::string &user, const std::string &stored);

    ScratchDir root{"q9gate"};

private:
    Dm *Open();
};

// Every message's text of a run, one per line (in order).
std::vector<std::string> Texts(const kit::RunResult &r);
