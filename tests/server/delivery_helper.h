// A server for the content-path tests: a real request handler (Rh::Run,
// its settings, data manager and services, the server's dispatch tables)
// on one end of a socket pair, the protocol test client on the other.
//
// The handler runs on a thread of the test, or in a forked process when
// the test measures the server's memory. Its scratch root holds depots,
// revisions with real archive files and a workspace directory; test
// commands ("user-test...", below) drive the handler's content services
// the way the file commands do, with the variables they are given:
//
//   "user-testsend"     SendFile for each argument "//depot/path#rev";
//                       variables "clobber", "force", "xfer" (the transfer
//                       function), "access", "compressed" (apply
//                       SetDeliveryLbrType first), "checkType"
//   "user-testdelete"   SendDeleteFile for each argument (a client path)
//                       with "type"
//   "user-testfault"    SetFaultFile for one "//depot/path#rev", then
//                       "client-TestFault"
//   "user-testgrep"     GrepLbrFile over each "//depot/path#rev" with
//                       "pattern", "before", "after", "output", "lines",
//                       "quiet"
//   "user-testtext"     SendLbrText of one revision
//   "user-testmerge"    sends "client-TestMerge" with a "dm-Transfer" token
//                       bound to "depotRec" (the argument's revision) and
//                       the packed rows "depotRec", "baseDepotRec" (the
//                       second argument, when given), then serves the
//                       client's callbacks until "test-Done"
//   "user-testupload"   the same for uploads: "client-TestUpload" with the
//                       token and "depotRec" of a new revision (argument
//                       "//depot/path#rev" and variable "type"), then
//                       serves callbacks; "dm-TestClose" closes the handle
//                       (Rh::CloseTransferHandle) and reports its digest
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dm/dm.h"
#include "kit/scratch.h"
#include "kit/scriptedserver.h"
#include "kit/testclient.h"
#include "kit/wirepeer.h"
#include "kit/xferservice.h"
#include "schema/dmrrows.h"

class RhService;

class DeliveryServer {
public:
    // settings: variables set on the listening service's settings before
    // it is made (the transfer service's, for one).
    explicit DeliveryServer(const std::vector<std::pair<std::string, std::string>> &settings = {});
    ~DeliveryServer();

    const std::string &Root() const { return root; }
    std::string WorkspaceDir() const { return root + "/ws"; }
    Dm &Db() { return *dm; }

    // A depot row (map "name/..." when map is empty).
    void AddDepot(const std::string &name, int type = 0, const std::string &map = "");
    // Writes content as revision rev of depotFile (librarian type from the
    // storage bits of type) and its db.rev row; the row.
    DmrRev AddRevision(const std::string &depotFile, int rev, int type, const std::string &content, int change = 1);
    // A revision of size bytes of pseudo-random content, written in pieces
    // (never whole in memory); its MD5 in hex to *digest.
    DmrRev AddLargeRevision(const std::string &depotFile, int type, int64_t size, std::string *digest);
    // A client row "t-ws" rooted at the workspace directory with options.
    void SetClientOptions(int options);
    void AddChange(int change, const std::string &user);
    // A configuration variable for every server ("any"): a setting, or a
    // tunable (handlers reset their tunables and read these).
    void SetConfig(const std::string &var, const std::string &value);

    // Serves one connection: the client is attached to a fresh handler.
    // forked: the handler runs in a child process (ServerPid).
    void Serve(kit::TestClient &client, bool forked = false);
    // Waits for the handler to end (the client has ended its side).
    void Finish();
    pid_t ServerPid() const { return child; }

private:
    ScratchDir scratch;
    std::string root;
    std::string oldDir;
    std::unique_ptr<RhService> service;
    std::unique_ptr<Dm> dm;
    std::thread thread;
    pid_t child = -1;
};

// Delivers one file of size bytes from a handler in its own process and
// returns how far the handler's peak resident size rose while it did (kB),
// or -1 when the delivery failed (why says how).
long DeliveryPeakGrowthKb(int64_t size, std::string *why);

// The same through the real q9d: the file is submitted from one workspace
// and synced into another over a connection of its own; how far that
// server process's peak resident size rose during the sync (kB), or -1.
long SyncPeakGrowthKb(int64_t size, std::string *why);

// The peak and current resident size of a process in kB (VmHWM, VmRSS).
long ProcessPeakKb(pid_t pid);
long ProcessRssKb(pid_t pid);

// The transfer service and master of the kit, for the server's tests.
using kit::FakeTransferService;
using kit::StartTransferMaster;
using kit::XferSignature;
