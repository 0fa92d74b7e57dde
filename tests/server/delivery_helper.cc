/*
 * Runs the delivery code of the server inside a test: it sets up a scratch root with a database
 * and a service, and lets a test client talk to one request handler over a socket pair. The
 * commands in testTable look up or build revision rows and hand them straight to the handler's
 * send, grep, merge and upload methods, so a test drives those without the real user commands
 * around them. Rows and archives have to be in place before a command names them, and the handler
 * has to be waited for before the database and service go away. Two further functions measure how
 * far a server process's memory grows while it delivers one large file.
 */
#include "delivery_helper.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "dm/dmcaller.h"
#include "dm/dmservices.h"
#include "kit/tablerows.h"
#include "kit/workspace.h"
#include "lbr/lbr.h"
#include "net/netfdtransport.h"
#include "schema/dmvwords.h"
#include "schema/schemas.h"
#include "server/delivery/rhcontent.h"
#include "server/frame/dispatch.h"
#include "server/frame/rh.h"
#include "server/frame/rhservice.h"
#include "server/frame/serversettings.h"
#include "support/digest.h"
#include "support/regex.h"
#include "support/strops.h"
#include "support/tunables.h"
#include "tests/server/form_helper.h"

namespace {

// --- Test commands ------------------------------------------------------------

void TestCaller(Rh *rh, Error *e) {
    // Replaces whatever caller the handler had with a fixed user. The workspace is optional: its
    // lookup reports into an error of its own, so a missing t-ws row leaves the caller without a
    // client and does not fail the command.
    delete rh->caller;
    rh->caller = new DmCaller;
    rh->caller->user.USuser.Set("tester");
    DmrDomain c;
    Error quiet;
    if (rh->dm->GetDomain('c', StrRef("t-ws"), c, 0, &quiet) && !quiet.Test())
        rh->caller->SetClient(c, StrRef("UNIX"), e);
}

// "//depot/path#rev" to its db.rev row.
bool FindRev(Rh *rh, const StrPtr &arg, DmrRev &r, Error *e) {
    // "//depot/a.txt#3" gives the file "//depot/a.txt" and revision 3. An argument without "#"
    // returns false and leaves e unset, so the callers then have no error to report for it.
    const char *hash = strchr(arg.Text(), '#');
    if (!hash) return false;
    r.REdfile.Set(arg.Text(), (int)(hash - arg.Text()));
    r.RErev = atoi(hash + 1);
    return rh->dm->GetRev(r, e) && !e->Test();
}

// The path of a depot file in the workspace: what follows the depot name.
StrBuf ClientPathOf(const StrPtr &depotFile) {
    // The search starts after the two leading slashes, so "//depot/a/b.txt" gives "a/b.txt". The
    // text must be at least two characters long.
    const char *p = strchr(depotFile.Text() + 2, '/');
    return StrBuf(p ? p + 1 : depotFile.Text());
}

int IntVar(Rh *rh, const char *name, int dflt) {
    StrPtr *v = rh->GetVar(name);
    return v ? v->Atoi() : dflt;
}

// Sends each revision named in the arguments with one SendFile call. The request's variables
// replace the defaults, so a test can vary one delivery condition at a time.
void TestSend(Rh *rh, Error *e) {
    TestCaller(rh, e);
    StrPtr *xfer = rh->GetVar("xfer");
    const StrBuf xferFunc(xfer ? *xfer : StrRef(""));
    const int clobber = IntVar(rh, "clobber", 0), force = IntVar(rh, "force", 0);
    const int access = IntVar(rh, "access", Rh::ACCESS_SYNC), checkType = IntVar(rh, "checkType", 0xffff);
    const bool compressed = rh->GetVar("compressed") != nullptr;
    std::vector<StrBuf> args;
    // The loop works on its own copies of the arguments and does not rely on the request's storage
    // while replies are being built.
    for (int i = 0; i < rh->GetArgc(); i++) args.emplace_back(*rh->GetArgv(i));
    for (size_t i = 0; i < args.size() && !e->Test(); i++) {
        DmrRev r;
        if (!FindRev(rh, args[i], r, e)) {
            rh->ReportIfError(e);
            continue;
        }
        if (compressed) rh->SetDeliveryLbrType(r);
        // The handle follows the argument's position, not the number of files sent: if the second
        // of three arguments is not found, the others still get "h0" and "h2".
        StrBuf handle("h");
        handle.Append(StrNum((int)i));
        rh->SendFile(clobber, force, ClientPathOf(r.REdfile), handle, r, checkType, access, e, nullptr,
                     xferFunc.IsEmpty() ? nullptr : xferFunc.Text());
        rh->ReportIfError(e);
    }
    rh->Release(e);
}

// The arguments are passed on as client paths without a look into the database, so a path needs no
// revision behind it. They share the handle "d".
void TestDelete(Rh *rh, Error *e) {
    TestCaller(rh, e);
    const int type = IntVar(rh, "type", 0xffff);
    for (int i = 0; i < rh->GetArgc(); i++) {
        StrBuf path(*rh->GetArgv(i));
        rh->SendDeleteFile(0, path, StrRef("d"), type, e);
        rh->ReportIfError(e);
    }
    rh->Release(e);
}

// Sends the answer of UseFaultFile as "1" or "0", together with whatever SetFaultFile adds to the
// same message. Without a revision found, client-TestFault is not sent and the command only
// reports and releases.
void TestFault(Rh *rh, Error *e) {
    TestCaller(rh, e);
    DmrRev r;
    if (rh->GetArgc() && FindRev(rh, *rh->GetArgv(0), r, e)) {
        rh->SetVar("fault", rh->UseFaultFile(r) ? "1" : "0");
        rh->SetFaultFile(r, e);
        rh->Invoke("client-TestFault");
    }
    rh->ReportIfError(e);
    rh->Release(e);
}

void TestGrep(Rh *rh, Error *e) {
    TestCaller(rh, e);
    StrPtr *pattern = rh->GetVar("pattern", e);
    if (!pattern) {
        rh->ReportIfError(e);
        rh->Release(e);
        return;
    }
    RegexMatcher matcher(IntVar(rh, "flags", RegexMatcher::RM_BASIC));
    // A pattern that does not compile leaves e set, and the loop below then stops before it opens
    // an archive.
    matcher.Compile(*pattern, e);
    RhGrep grep;
    // Holds a pointer to the matcher on this stack frame, so both have to last until the loop is
    // done.
    grep.matcher = &matcher;
    grep.pattern.Set(*pattern);
    grep.output = IntVar(rh, "output", 0);
    grep.lineNumbers = IntVar(rh, "lines", 1);
    grep.quiet = IntVar(rh, "quiet", 0);
    grep.before = IntVar(rh, "before", 0);
    grep.after = IntVar(rh, "after", 0);
    std::vector<StrBuf> args;
    for (int i = 0; i < rh->GetArgc(); i++) args.emplace_back(*rh->GetArgv(i));
    for (const StrBuf &a : args) {
        if (e->Test()) break;
        DmrRev r;
        // Unlike TestSend, the first revision not found ends the whole run.
        if (!FindRev(rh, a, r, e)) break;
        std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(r, Rh::KEYWORDS_FULL, Rh::ACCESS_GREP, e));
        if (lbr) rh->GrepLbrFile(grep, lbr.get(), nullptr, r.REtype & 0x30, r.REdfile, StrNum(r.RErev), e);
    }
    rh->ReportIfError(e);
    rh->Release(e);
}

// Only the first argument is used; further ones are ignored.
void TestText(Rh *rh, Error *e) {
    TestCaller(rh, e);
    DmrRev r;
    if (rh->GetArgc() && FindRev(rh, *rh->GetArgv(0), r, e)) {
        std::unique_ptr<Lbr> lbr(rh->OpenLbrFile(r, Rh::KEYWORDS_FULL, Rh::ACCESS_PRINT, e));
        if (lbr) rh->SendLbrText(nullptr, lbr.get(), nullptr, r.REtype & 0x30, IntVar(rh, "utf8", 0), e);
    }
    rh->ReportIfError(e);
    rh->Release(e);
}

// Serves the client's callbacks until "test-Done".
void ServeCallbacks(Rh *rh) { rh->Dispatch(RPC_DISPATCH_NESTED); }

// The arguments are theirs, base and yours, the last two optional. With "//depot/a#3", "" and
// "//depot/a#2" there is a merge of 3 into 2 without a base, which is why the empty second
// argument keeps its place.
void TestMerge(Rh *rh, Error *e) {
    TestCaller(rh, e);
    DmrRev theirs, base, yours;
    const int n = rh->GetArgc();
    // An empty second argument: no base.
    const bool hasBase = n >= 2 && rh->GetArgv(1)->Length();
    if (n >= 1 && FindRev(rh, *rh->GetArgv(0), theirs, e) && (!hasBase || FindRev(rh, *rh->GetArgv(1), base, e)) &&
        (n < 3 || FindRev(rh, *rh->GetArgv(2), yours, e))) {
        StrBuf depotRec, baseRec, yourRec;
        GetSchemas().rev->Pack(&theirs, depotRec);
        if (hasBase) GetSchemas().rev->Pack(&base, baseRec);
        if (n >= 3) GetSchemas().rev->Pack(&yours, yourRec);
        // The token is made over the same packed record that goes out as "depotRec". dm-TestOpen
        // checks it under the same name, "dm-Transfer".
        rh->SetFunc2("dm-Transfer", 0, nullptr, &depotRec);
        rh->SetVar("depotRec", depotRec);
        if (hasBase) rh->SetVar("baseDepotRec", baseRec);
        if (n >= 3) rh->SetVar("yourDepotRec", yourRec);
        rh->SetVar("type", theirs.REtype);
        rh->Invoke("client-TestMerge");
        // The client's callbacks are served from within this command. Release comes only after
        // test-Done has ended the nested dispatch; released earlier, the client would take the
        // command as finished.
        ServeCallbacks(rh);
    }
    rh->ReportIfError(e);
    rh->Release(e);
}

// The revision does not have to exist yet, so its row is built from the argument and the "type"
// variable instead of being read. The archive gets the depot file's own name and a revision made
// from the same number.
void TestUpload(Rh *rh, Error *e) {
    TestCaller(rh, e);
    DmrRev r;
    const char *hash = rh->GetArgc() ? strchr(rh->GetArgv(0)->Text(), '#') : nullptr;
    if (hash) {
        const StrPtr &arg = *rh->GetArgv(0);
        r.REdfile.Set(arg.Text(), (int)(hash - arg.Text()));
        r.RErev = atoi(hash + 1);
        r.REtype = IntVar(rh, "type", 1);
        r.REafile.Set(r.REdfile);
        MakeLbrRev(r.REarev, r.RErev);
        // The archive type keeps the low six bits of the file type: 0x10001 becomes 0x01.
        r.REatype = r.REtype & 0x3f;
        StrBuf depotRec;
        GetSchemas().rev->Pack(&r, depotRec);
        rh->SetFunc2("dm-Transfer", 0, nullptr, &depotRec);
        rh->SetVar("depotRec", depotRec);
        rh->Invoke("client-TestUpload");
        ServeCallbacks(rh);
    }
    rh->ReportIfError(e);
    rh->Release(e);
}

// "dm-TestOpen": opens the upload handle of "depotRec"/"handle".
void TestOpenUpload(Rh *rh, Error *e) {
    // The check comes first, so a callback whose token fails opens no handle.
    rh->CheckFunc2("dm-Transfer", e);
    if (!e->Test()) rh->OpenTransferHandle(e);
}

// "dm-TestClose": the digest, then the check-in; answered with
// "client-TestClosed" carrying "digest".
void TestCloseUpload(Rh *rh, Error *e) {
    StrBuf digest;
    // Read before the handle is closed and kept in a local buffer, so the reply can still carry it
    // afterwards. The reply is sent after a failed check-in too, once the error has been reported.
    rh->TransferHandleDigest(digest);
    rh->CloseTransferHandle(e);
    rh->ReportIfError(e);
    rh->SetVar("digest", digest);
    rh->Invoke("client-TestClosed");
}

// Ends the dispatch started by ServeCallbacks, which returns control to TestMerge or TestUpload.
void TestDone(Rh *rh, Error *) { rh->EndDispatch(); }

// The "user-" entries are started by a test; the "dm-" and "test-" ones are called back by the
// client while one of those waits. The null row ends the table.
const RpcFuncTable testTable[] = {
    // clang-format off
    {"user-testsend", RH(TestSend)},     {"user-testdelete", RH(TestDelete)}, {"user-testfault", RH(TestFault)},
    {"user-testgrep", RH(TestGrep)},     {"user-testtext", RH(TestText)},     {"user-testmerge", RH(TestMerge)},
    {"user-testupload", RH(TestUpload)}, {"dm-TestOpen", RH(TestOpenUpload)}, {"dm-TestClose", RH(TestCloseUpload)},
    {"test-Done", RH(TestDone)},         {nullptr, nullptr},
    // clang-format on
};

// Reads one figure from the process's status file. In "VmRSS:   1234 kB" the n + 1 steps over the
// name and the colon, and atol skips the blanks and stops at the unit, giving 1234. The result is
// -1 when the process is gone or has no such line.
long StatusKb(pid_t pid, const char *field) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const size_t n = strlen(field);
    while (std::getline(f, line))
        if (!line.compare(0, n, field)) return atol(line.c_str() + n + 1);
    return -1;
}

}   // namespace

// VmHWM is the kernel's high-water mark, so it still shows a peak after the memory was given back;
// VmRSS is the amount resident now.
long ProcessPeakKb(pid_t pid) { return StatusKb(pid, "VmHWM"); }
long ProcessRssKb(pid_t pid) { return StatusKb(pid, "VmRSS"); }

DeliveryServer::DeliveryServer(const std::vector<std::pair<std::string, std::string>> &vars) : scratch("delivery") {
    root = scratch.Dir();
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) oldDir = cwd;
    // The database below is opened without a root of its own, so the process moves into the
    // scratch directory. The working directory belongs to the whole process, so a second server
    // object alive at the same time would move this one's as well.
    if (chdir(root.c_str())) abort();
    Error e;
    ServerSettings *settings = new ServerSettings;
    for (const auto &v : vars) settings->Set(v.first.c_str(), v.second.c_str(), &e);
    service = std::make_unique<RhService>(GetTableList(), settings, 1, nullptr, nullptr, &e);
    if (e.Test()) abort();
    InstallDispatchTables(service.get(), false, StrRef(""));
    service->Dispatcher(testTable);
    // The fixture's own database object, through which the Add and Set methods write their rows.
    // It has to exist before SetClientOptions and AddDepot are called.
    dm = std::make_unique<Dm>(GetTableList(), nullptr, nullptr, nullptr);
    mkdir(WorkspaceDir().c_str(), 0755);
    SetClientOptions(0);
    AddDepot("depot");
}

DeliveryServer::~DeliveryServer() {
    // The handler still uses the service, so it is waited for before anything is torn down. The
    // directory is changed back in this body, before the scratch member is destroyed.
    Finish();
    dm.reset();
    service.reset();
    Tunables::ResetAll();
    if (!oldDir.empty() && chdir(oldDir.c_str())) abort();
}

void DeliveryServer::AddDepot(const std::string &name, int type, const std::string &map) {
    DmrDepot d;
    d.DPname.Set(name.c_str());
    d.DPtype = type;
    d.DPmap.Set((map.empty() ? name + "/..." : map).c_str());
    Error e;
    dm->PutDepot(d, &e);
    if (e.Test()) abort();
}

// Writes the content through the server's own archive code and then the row that points to it. Any
// failure on the way collects in e and aborts the test at the end.
DmrRev DeliveryServer::AddRevision(const std::string &depotFile, int rev, int type, const std::string &content,
                                   int change) {
    Error e;
    DmServices services(dm.get(), nullptr, &e);
    DmrRev r;
    r.REdfile.Set(depotFile.c_str());
    r.RErev = rev;
    r.REtype = type;
    r.REchange = change;
    // Dates follow from the revision number, so they are the same in each run and rise with it:
    // revision 3 gets 1700000003 and 1690000003.
    r.REdate = 1700000000 + rev;
    r.REmodtime = 1690000000 + rev;
    r.REsize = (int64_t)content.size();
    r.REafile.Set(r.REdfile);
    MakeLbrRev(r.REarev, rev);
    r.REatype = type & 0x3f;
    MD5 md5;
    md5.Update(content.data(), (int)content.size());
    md5.Final(r.REdigest);
    std::unique_ptr<Lbr> lbr(services.MakeLbr(r.REafile, r.REarev, r.REatype, &e));
    if (!lbr) abort();
    lbr->Open(1, &e);
    // Content of 2.5 MiB goes out as two pieces of 1048576 bytes and one of 524288. Empty content
    // writes nothing, but the archive is still opened and checked in.
    for (size_t at = 0; at < content.size() && !e.Test(); at += 1 << 20) {
        const size_t n = std::min(content.size() - at, (size_t)1 << 20);
        lbr->Write(content.data() + at, (int)n, &e);
    }
    lbr->Close(&e);
    lbr->Checkin(&e);
    dm->PutRev(r, 0, 0, &e);
    if (e.Test()) {
        StrBuf t;
        e.Fmt(t);
        fprintf(stderr, "AddRevision: %s\n", t.Text());
        abort();
    }
    return r;
}

// Generates the content piece by piece, so a large size does not need that much memory in the test
// process. The optional digest is returned in hex, for comparison with a delivered file.
DmrRev DeliveryServer::AddLargeRevision(const std::string &depotFile, int type, int64_t size, std::string *digest) {
    Error e;
    DmServices services(dm.get(), nullptr, &e);
    DmrRev r;
    r.REdfile.Set(depotFile.c_str());
    r.RErev = 1;
    r.REtype = type;
    r.REchange = 1;
    r.REsize = size;
    r.REafile.Set(r.REdfile);
    MakeLbrRev(r.REarev, 1);
    r.REatype = type & 0x3f;
    std::unique_ptr<Lbr> lbr(services.MakeLbr(r.REafile, r.REarev, r.REatype, &e));
    if (!lbr) abort();
    lbr->Open(1, &e);
    MD5 md5;
    std::string piece(1 << 20, '\0');
    // A fixed start value makes the content the same in each run. It must not be zero, since the
    // shifts and xors below would then yield only zeros.
    uint64_t x = 88172645463325252ull;
    for (int64_t at = 0; at < size && !e.Test(); at += (int64_t)piece.size()) {
        for (char &c : piece) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = (char)x;
        }
        const int n = (int)std::min<int64_t>(size - at, (int64_t)piece.size());
        lbr->Write(piece.data(), n, &e);
        md5.Update(piece.data(), n);
    }
    lbr->Close(&e);
    lbr->Checkin(&e);
    md5.Final(r.REdigest);
    StrBuf hex;
    StrOps::OtoX(r.REdigest, 16, hex);
    if (digest) digest->assign(hex.Text(), (size_t)hex.Length());
    dm->PutRev(r, 0, 0, &e);
    if (e.Test()) abort();
    return r;
}

// Returns the growth in kilobytes, or -1 with the reason in why.
long DeliveryPeakGrowthKb(int64_t size, std::string *why) {
    DeliveryServer server;
    std::string digest;
    server.AddLargeRevision("//depot/large.bin", 0x10001, size, &digest);
    kit::TestClient client;
    // The test client keeps what it receives; the handler must not.
    client.SetTimeout(120000);
    // Forked, so that the handler's memory is counted apart from that of the test client, which
    // keeps the bytes it receives.
    server.Serve(client, true);
    const long before = ProcessRssKb(server.ServerPid());
    kit::RunResult r = client.Run("user-testsend", {}, {"//depot/large.bin#1"});
    // Read before the client ends the connection: once the handler has exited, its status has no
    // memory lines.
    const long peak = ProcessPeakKb(server.ServerPid());
    client.End();
    server.Finish();
    if (!r.Released() || !r.clientErrors.empty() || r.WorstSeverity() > 1) {
        *why = r.Describe();
        return -1;
    }
    std::string got;
    if (kit::Md5Hex(ReadFileBytes(server.WorkspaceDir() + "/large.bin")) != digest) {
        *why = "the delivered file differs";
        return -1;
    }
    // A figure of -1 means the status could not be read and must not enter the subtraction.
    if (before <= 0 || peak <= 0) {
        *why = "no memory figures of the handler";
        return -1;
    }
    // The high-water mark covers the handler's whole life, so a peak from before the first reading
    // counts as growth too.
    return peak - before;
}

namespace {

// Writes size bytes of pseudo-random content in pieces; their digest.
std::string WriteLargeFile(const std::string &path, int64_t size) {
    // Returns an empty string when the file cannot be created, which matches no digest later on.
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return "";
    MD5 md5;
    std::string piece(1 << 20, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int64_t at = 0; at < size; at += (int64_t)piece.size()) {
        for (char &c : piece) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = (char)x;
        }
        const size_t n = (size_t)std::min<int64_t>(size - at, (int64_t)piece.size());
        fwrite(piece.data(), 1, n, f);
        md5.Update(piece.data(), (int)n);
    }
    fclose(f);
    StrBuf hex;
    md5.Final(hex);
    return hex.Text();
}

// The form is queued before the command runs, because "-i" makes the server ask the client for it.
bool MakeClient(kit::TestClient &c, const std::string &dir, const std::string &name, std::string *why) {
    c.SetWorkspace(dir);
    c.SetVar("client", name);
    c.QueueForm("Client: " + name + "\nRoot: " + dir + "\nView:\n\t//depot/... //" + name + "/...\n");
    kit::RunResult r = c.Run("user-client", {}, {"-i"});
    if (r.HasMessage("Client " + name + " saved.")) return true;
    *why = r.Describe();
    return false;
}

// The two q9d connections on one root.
struct SyncRoad : FormServer {
    // The fixture is used here as a plain object outside any test macro, so the abstract test body
    // needs a definition, and SetUp is called by hand.
    void TestBody() override {}
};

}   // namespace

// One connection submits the file and a second one syncs it into another workspace. The measured
// server process is the second one's, so memory used by the submit stays out of the figure.
long SyncPeakGrowthKb(int64_t size, std::string *why) {
    SyncRoad road;
    road.SetUp();
    ScratchDir ws1("q9big1"), ws2("q9big2");
    if (!MakeClient(road.c, ws1.Dir(), "t-one", why)) return -1;
    const std::string digest = WriteLargeFile(ws1.Path("big.bin"), size);
    road.c.SetTimeout(300000);
    kit::RunResult r = road.c.Run("user-add", {}, {"-t", "ubinary", "big.bin"});
    if (r.WorstSeverity() > 1) {
        *why = r.Describe();
        return -1;
    }
    r = road.c.Run("user-submit", {}, {"-d", "big"});
    if (!r.HasMessage("submitted.")) {
        *why = r.Describe();
        return -1;
    }
    kit::TestClient c2;
    c2.SetTimeout(300000);
    if (!road.Spawn(c2) || !MakeClient(c2, ws2.Dir(), "t-two", why)) return -1;
    const pid_t server = c2.ChildPid();
    // Taken after the workspace was created, so what that first command needed is already part of
    // the baseline.
    const long before = ProcessRssKb(server);
    r = c2.Run("user-sync");
    const long peak = ProcessPeakKb(server);
    c2.End();
    road.c.End();
    if (!r.Released() || !r.clientErrors.empty() || r.WorstSeverity() > 1) {
        *why = r.Describe();
        return -1;
    }
    if (kit::Md5Hex(ReadFileBytes(ws2.Path("big.bin"))) != digest) {
        *why = "the synced file differs";
        return -1;
    }
    if (before <= 0 || peak <= 0) {
        *why = "no memory figures of the server";
        return -1;
    }
    return peak - before;
}

// Writes the t-ws row that TestCaller looks up for each test command. The constructor calls this
// with 0 to create the workspace.
void DeliveryServer::SetClientOptions(int options) {
    DmrDomain c = kit::WorkspaceRow("t-ws", {.owner = "tester", .root = WorkspaceDir(), .options = options});
    Error e;
    dm->PutDomain(c, 1, &e);
    if (e.Test()) abort();
}

// AddRevision stores only a change number in its row; a test that needs the change itself adds it
// here.
void DeliveryServer::AddChange(int change, const std::string &user) {
    DmrChange c;
    c.CHchange = change;
    c.CHkey = change;
    c.CHclient.Set("t-ws");
    c.CHuser.Set(user.c_str());
    c.CHstatus = 1;
    c.CHdesc.Set("test");
    Error e;
    dm->PutChange(c, nullptr, &e);
    if (e.Test()) abort();
}

// Stores the setting in the database, while the constructor's vars go into the settings object
// before the service is built.
void DeliveryServer::SetConfig(const std::string &var, const std::string &value) {
    Error e;
    dm->SetConfig(StrRef("any"), StrRef(var.c_str()), StrRef(value.c_str()), nullptr, 0, &e);
    if (e.Test()) abort();
}

// Serves one connection, in a thread or in a forked child. Finish has to come before another
// Serve: assigning over a thread that is still joinable terminates the process, and only one child
// id is kept.
void DeliveryServer::Serve(kit::TestClient &client, bool forked) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv)) abort();
    Rh *rh = new Rh(service.get());
    rh->Attach(std::make_unique<NetTcpTransport>(sv[0], true));
    if (forked) {
        // Empties the output buffers first, so the child does not inherit pending text it could
        // write a second time.
        fflush(nullptr);
        child = fork();
        if (child == 0) {
            // If the child kept the client's end open, it would not see the connection close when
            // the client goes away.
            close(sv[1]);
            rh->Run();
            delete rh;
            // Leaves at once, without returning into the copied test or running its exit handlers.
            _exit(0);
        }
        delete rh;   // the parent's copy: its end of the pair closes
    } else {
        // The thread takes over the handler and deletes it when the connection is done.
        thread = std::thread([rh]() {
            rh->Run();
            delete rh;
        });
    }
    client.Attach(sv[1]);
    client.SetWorkspace(WorkspaceDir());
}

// Neither wait has a time limit, so the client's side is ended first. A second call does nothing,
// as a joined thread is no longer joinable and child is set back to -1; the destructor relies on
// this after an explicit Finish.
void DeliveryServer::Finish() {
    if (thread.joinable()) thread.join();
    if (child > 0) {
        int status;
        waitpid(child, &status, 0);
        child = -1;
    }
}
