// The whole road through a real q9d, for the end-to-end tests:
//
//   Server       one q9d on a fresh root, reached over one road: loopback
//                TCP or TLS to a listening server in its default
//                multi-process mode, or "q9d -i" per connection through a
//                pipe. TLS clients speak through "openssl s_client" and
//                must first trust the server's key: its fingerprint, read
//                over the project's TLS transport, is checked against a
//                trust file of their own (AcceptKey records it once).
//   PrintTree    the depot's head as "print" sends it, written as a tree
//                of files, for "diff -r" against a workspace
//   DepotState   the change and revision rows of a root (read with the
//                server stopped), and the checks the road must keep
//   Offline      a checkpoint of a root by q9d, its replay into another
//                root and the dump of each; the verification of every table
//   RssSampler   the peak resident size of the server and its workers
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kit/scratch.h"
#include "kit/serverproc.h"
#include "kit/testclient.h"

namespace e2e {

enum class Road { Tcp, Tls, Stdio };
const char *RoadName(Road road);

class Server {
public:
    explicit Server(Road road);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // TCP and TLS start a listening q9d (TLS makes its key and certificate
    // first); "-i" has nothing to start. extra goes on every q9d command
    // line.
    bool Start(std::string *why, const std::vector<std::string> &extra = {});
    // The same root again after a stop or a kill (a new port).
    bool Restart(std::string *why);
    // A new connection for the client. TLS refuses a server whose key the
    // trust file does not hold.
    bool Connect(kit::TestClient &c, std::string *why);
    // TLS: checks the server's key against the trust file; on first
    // contact (*message: the refusal) records it. False when the key
    // cannot be read or differs from the one recorded.
    bool AcceptKey(std::string *message, std::string *why);
    // The key fingerprint the server shows over TLS.
    bool PeerFingerprint(std::string *fingerprint, std::string *why);

    // SIGKILL for the server and every worker it forked.
    void Kill();
    // SIGTERM; the exit status.
    int Stop();

    Road GetRoad() const { return road; }
    const std::string &Root() const { return root.Dir(); }
    std::string SslDir() const { return root.Path("ssl"); }
    std::string TrustFile() const { return home.Path("trust"); }
    int Port() const { return proc ? proc->Port() : 0; }
    pid_t Pid() const { return proc ? proc->Pid() : -1; }
    std::string Log() const;

private:
    Road road;
    ScratchDir root{"q9e2e"};
    ScratchDir home{"q9e2ehome"};
    std::vector<std::string> extra;
    std::unique_ptr<kit::ServerProcess> proc;
};

// A client of the road with its own workspace directory and workspace
// (client) name: user, client and workspace set; the workspace form with
// the view lines given ("//depot/... //NAME/..." when empty) is saved.
bool MakeWorkspace(kit::TestClient &c, const std::string &name, const std::string &user, const std::string &dir,
                   const std::vector<std::string> &view, std::string *why);

// Runs "print" of the depot path and writes each file it sends under dir,
// at its depot path with the prefix stripped ("//depot/a/b" under
// "//depot/" is dir/a/b). False when the print failed.
bool PrintTree(kit::TestClient &c, const std::string &depotPath, const std::string &prefix, const std::string &dir,
               std::string *why);
// "diff -r" of two trees; empty when equal, else its output.
std::string DiffTrees(const std::string &a, const std::string &b);

struct ChangeRow {
    int change = 0;
    bool submitted = false;
    std::string client, user, desc;
};
struct RevRow {
    std::string depotFile;
    int rev = 0;
    int change = 0;
    std::string archive;
    std::string archiveRev;
    int lbrType = 0;
};

struct DepotState {
    std::map<int, ChangeRow> changes;
    std::vector<RevRow> revs;
    int opened = 0;   // db.working rows

    // The problems of the history: a revision of a change that is not
    // submitted, a file whose revisions are not 1..n, a change holding
    // two revisions of one file, a revision whose archive is missing.
    std::vector<std::string> Problems(const std::string &root) const;
};
bool ReadDepotState(const std::string &root, DepotState *out, std::string *why);

// The server's offline modes on a stopped root: "-jc" (the checkpoint
// file made), "-jr" of a file into another root, "-jd -" (the dump).
bool OfflineCheckpoint(const std::string &root, std::string *file, std::string *why);
bool OfflineReplay(const std::string &root, const std::string &file, std::string *why);
bool OfflineDump(const std::string &root, std::string *dump, std::string *why);
// A dump without what differs between a root and its copy by design: the
// header, trailer and flush markers, the checkpoint history and the
// counters the journal operations keep.
std::string DumpRows(const std::string &dump);
// Verifies every table of the root; the report of what is wrong, empty
// when every table verifies (why set when the check could not run).
bool VerifyTables(const std::string &root, std::string *report, std::string *why);

// The peak resident size of a process and its children, sampled until
// stopped. The process may change (a restarted server): pid is asked
// each time.
class RssSampler {
public:
    explicit RssSampler(std::function<pid_t()> pid);
    ~RssSampler();
    void Stop();
    long PeakKb() const { return peak.load(); }

private:
    std::function<pid_t()> pid;
    std::atomic<bool> stop{false};
    std::atomic<long> peak{0};
    std::thread thread;
};

// Resident size of a process and of every process whose parent it is (kB).
long TreeRssKb(pid_t pid);
// The processes whose parent is pid.
std::vector<pid_t> ChildrenOf(pid_t pid);

}   // namespace e2e
