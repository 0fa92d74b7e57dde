/*
 * Runs a q9d server for end-to-end tests over TCP, TLS or a spawned stdio process, and checks what
 * it leaves behind. Start fixes the arguments and Restart launches the process from them; Connect
 * then attaches a test client, which on the TLS road succeeds only once AcceptKey has recorded the
 * server's key. Other helpers read the tables in this process, run q9d offline on a root
 * directory, or compare file trees. The last part samples the memory of a process and its children
 * from a background thread.
 */
#include "tests/e2e/e2e_helper.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "db/env.h"
#include "db/journal.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "kit/errortext.h"
#include "net/netendpoint.h"
#include "net/nettransport.h"
#include "net/nettrust.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace e2e {

namespace {

std::string Q9d() { return kit::DefaultServerProgram(); }

// Makes one shell word of s. A single quote can't be escaped inside single quotes, so it closes
// the string, adds an escaped quote and reopens: it's becomes 'it'\''s'.
std::string Quote(const std::string &s) {
    std::string out = "'";
    for (char ch : s) {
        if (ch == '\'') out += "'\\''";
        else out += ch;
    }
    return out + "'";
}

std::string Text(const Error &e) {
    StrBuf b;
    e.Fmt(b);
    return b.Text();
}

// Copies by length, so a null byte inside the value doesn't cut it short.
std::string S(const StrPtr &s) { return std::string(s.Text(), (size_t)s.Length()); }

// Calls each for the rows of one table under a read lock. On a failure partway, each has already
// seen the earlier rows, so the caller's result may be partial.
template <class Row, class F>
bool Scan(DbEnv *env, int table, F each, std::string *why) {
    DbLockSet ls(env);
    DbTable *t = ls.GetDb(table, DbLockSet::READ);
    Error e;
    if (!ls.Lock(&e)) {
        *why = Text(e);
        return false;
    }
    DbCursor cur(t);
    Row r;
    while (cur.Next(&r, &e)) {
        each(r);
        // A fresh row for the next read, so no field carries over from this one.
        r = Row();
    }
    // The loop ends both at the last row and on an error; only e tells them apart.
    if (e.Test()) {
        *why = Text(e);
        return false;
    }
    return true;
}

// Expects an absolute path. For /a/b it tries /, then /a, and last /a/b. Failures on the way are
// ignored because parents usually exist; the final mkdir decides the result, and an existing path
// counts as success.
bool MakeDirs(const std::string &path) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
        std::string p = path.substr(0, at);
        if (!p.empty()) mkdir(p.c_str(), 0755);
    }
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

}   // namespace

const char *RoadName(Road road) {
    switch (road) {
    case Road::Tcp: return "tcp";
    case Road::Tls: return "tls";
    case Road::Stdio: return "stdio";
    }
    return "?";
}

Server::Server(Road r) : road(r) {}

Server::~Server() {
    if (proc && proc->Pid() > 0) Stop();
}

// The arguments are kept in extra, so that Restart and the servers spawned by Connect get the same
// ones. On the stdio road nothing is started here, as each Connect spawns its own server.
bool Server::Start(std::string *why, const std::vector<std::string> &more) {
    extra = {"-L", root.Path("log")};
    extra.insert(extra.end(), more.begin(), more.end());
    if (road == Road::Stdio) return true;
    if (road == Road::Tls) {
        mkdir(SslDir().c_str(), 0700);
        std::string out;
        // The key has to exist before the server listens, and Restart passes the same Q9SSLDIR so
        // the server finds it.
        if (::RunShell("Q9SSLDIR=" + Quote(SslDir()) + " " + Quote(Q9d()) + " -r " + Quote(Root()) + " -Gc 2>&1",
                       &out) != 0) {
            *why = "q9d -Gc: " + out;
            return false;
        }
    }
    return Restart(why);
}

bool Server::Restart(std::string *why) {
    if (road == Road::Stdio) return true;
    // A new object replaces the old one, so Log afterwards shows process output from the newest
    // run only, while the log file in root stays.
    proc = std::make_unique<kit::ServerProcess>();
    std::vector<std::string> env = {"TEMP=" + Root()};
    if (road == Road::Tls) {
        proc->portPrefix = "ssl:";
        env.push_back("Q9SSLDIR=" + SslDir());
    }
    if (!proc->Start(Root(), extra, env)) {
        *why = proc->Why();
        return false;
    }
    return true;
}

// Opens a connection of its own just for the handshake and closes it again. It makes no trust
// decision; callers compare the fingerprint with the trust file.
bool Server::PeerFingerprint(std::string *fingerprint, std::string *why) {
    Error e;
    StrBuf addr("ssl:127.0.0.1:");
    addr.Append(StrNum(Port()));
    std::unique_ptr<NetEndPoint> ep(NetEndPoint::Create(addr, &e));
    std::unique_ptr<NetTransport> t;
    if (ep) t = ep->Connect(&e);
    if (t) t->DoHandshake(&e);
    StrBuf fp;
    if (!e.Test() && t && !t->GetPeerFingerprint(fp)) *why = "the server showed no key";
    if (e.Test()) *why = Text(e);
    if (t) t->Close();
    if (fp.IsEmpty()) return false;
    *fingerprint = fp.Text();
    return true;
}

// If the key is already trusted, message stays untouched. Otherwise message gets the text of the
// failed check and the key is recorded, so the next Verify for this address can pass.
bool Server::AcceptKey(std::string *message, std::string *why) {
    std::string fp;
    if (!PeerFingerprint(&fp, why)) return false;
    StrBuf path(TrustFile().c_str()), addr(("127.0.0.1:" + std::to_string(Port())).c_str()), key(fp.c_str());
    Error e;
    NetSslTrust::Verify(path, addr, key, &e);
    if (!e.Test()) return true;
    *message = Text(e);
    NetSslTrust trust;
    Error le;
    // Loading first keeps the entries of other addresses when the file is saved again. An error
    // from either step makes the call fail.
    trust.Load(path, &le);
    trust.Set(addr, key);
    trust.Save(&le);
    if (le.Test()) {
        *why = Text(le);
        return false;
    }
    return true;
}

bool Server::Connect(kit::TestClient &c, std::string *why) {
    switch (road) {
    case Road::Stdio:
        if (c.SpawnServer(Root(), extra, {"TEMP=" + Root()}, root.Path("stderr"))) return true;
        *why = "cannot run q9d -i";
        return false;
    case Road::Tcp:
        if (c.Connect(Port())) return true;
        *why = "cannot connect to port " + std::to_string(Port());
        return false;
    case Road::Tls: {
        std::string fp;
        // The trust check happens here, since s_client below isn't given the trust file. It needs
        // the server to be running already.
        if (!PeerFingerprint(&fp, why)) return false;
        StrBuf path(TrustFile().c_str()), addr(("127.0.0.1:" + std::to_string(Port())).c_str()), key(fp.c_str());
        Error e;
        NetSslTrust::Verify(path, addr, key, &e);
        if (e.Test()) {
            *why = Text(e);
            return false;
        }
        // s_client serves as the TLS tunnel for the client's plain byte stream. With -quiet it
        // prints no session details into that stream and doesn't take lines starting with Q or R
        // as commands.
        if (c.Spawn({"/usr/bin/openssl", "s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(Port())}, {},
                    home.Path("s_client.err")))
            return true;
        *why = "cannot run openssl s_client";
        return false;
    }
    }
    return false;
}

void Server::Kill() {
    if (!proc || proc->Pid() <= 0) return;
    pid_t pid = proc->Pid();
    // Workers first (they would live on without their parent), then the
    // server itself; the group holds those forked since.
    for (pid_t child : ChildrenOf(pid)) kill(child, SIGKILL);
    // A negative pid addresses the whole process group. The children had to be listed before this,
    // because once the parent is dead they get another parent and ChildrenOf(pid) misses them.
    kill(-pid, SIGKILL);
    proc->Stop(SIGKILL, 15000);
}

// Gives -1 when no process was ever launched, as on the stdio road.
int Server::Stop() {
    if (!proc) return -1;
    return proc->Stop(SIGTERM, 30000);
}

std::string Server::Log() const { return root.Read("log") + (proc ? proc->Output() : std::string()); }

// The client and user variables stay set on c, so its later commands run in this workspace. An
// empty view maps the whole depot. Any reply without the exact saved message counts as failure.
bool MakeWorkspace(kit::TestClient &c, const std::string &name, const std::string &user, const std::string &dir,
                   const std::vector<std::string> &view, std::string *why) {
    c.SetWorkspace(dir);
    c.SetVar("client", name);
    c.SetVar("user", user);
    std::string form = "Client: " + name + "\nOwner: " + user + "\nRoot: " + dir + "\nView:\n";
    if (view.empty()) form += "\t//depot/... //" + name + "/...\n";
    for (const std::string &line : view) form += "\t" + line + "\n";
    c.QueueForm(form);
    kit::RunResult r = c.Run("user-client", {}, {"-i"});
    if (!r.Released() || !r.HasMessage("Client " + name + " saved.")) {
        *why = r.Describe();
        return false;
    }
    return true;
}

// A message with depotFile opens the next file, and the data messages after it are appended there
// until another header comes. With prefix //depot/ and dir /t, //depot/a/b.txt lands in
// /t/a/b.txt. On failure, files already written stay.
bool PrintTree(kit::TestClient &c, const std::string &depotPath, const std::string &prefix, const std::string &dir,
               std::string *why) {
    kit::RunResult r = c.Run("user-print", {}, {depotPath});
    if (!r.Released() || r.WorstSeverity() >= 3) {
        *why = r.Describe();
        return false;
    }
    std::ofstream out;
    for (const WireMsg &m : r.received) {
        const std::string *file = m.func == "client-Message" ? m.Get("depotFile") : nullptr;
        if (file) {
            if (out.is_open()) out.close();
            if (file->compare(0, prefix.size(), prefix) != 0) {
                *why = "printed outside " + prefix + ": " + *file;
                return false;
            }
            std::string path = dir + "/" + file->substr(prefix.size());
            MakeDirs(path.substr(0, path.rfind('/')));
            out.open(path, std::ios::binary | std::ios::trunc);
            if (!out) {
                *why = "cannot write " + path;
                return false;
            }
        } else if ((m.func == "client-OutputText" || m.func == "client-OutputBinary") && out.is_open()) {
            if (const std::string *d = m.Get("data")) out << *d;
        }
    }
    return true;
}

std::string DiffTrees(const std::string &a, const std::string &b) {
    std::string out;
    if (::RunShell("diff -r " + Quote(a) + " " + Quote(b) + " 2>&1", &out) == 0) return std::string();
    // An empty result means equal trees, so a failing diff without output still needs some text.
    return out.empty() ? "diff failed" : out;
}

std::vector<std::string> DepotState::Problems(const std::string &root) const {
    std::vector<std::string> out;
    std::map<std::string, std::vector<int>> byFile;
    std::set<std::pair<int, std::string>> perChange;
    for (const RevRow &r : revs) {
        std::string name = r.depotFile + "#" + std::to_string(r.rev);
        auto ch = changes.find(r.change);
        if (ch == changes.end() || !ch->second.submitted)
            out.push_back(name + " belongs to change " + std::to_string(r.change) + ", which is not submitted");
        // The insert fails when this pair of change and file was seen before.
        if (!perChange.insert({r.change, r.depotFile}).second)
            out.push_back("change " + std::to_string(r.change) + " holds " + r.depotFile + " twice");
        byFile[r.depotFile].push_back(r.rev);
        // Drops the leading slashes: //depot/a with archive revision 1.5 is looked for as
        // depot/a,v, then depot/a,d/1.5.gz, then depot/a,d/1.5. For ,v only the file's presence is
        // checked, not the revision in it.
        std::string a = root + "/" + r.archive.substr(2);
        if (!::PathExists(a + ",v") && !::PathExists(a + ",d/" + r.archiveRev + ".gz") &&
            !::PathExists(a + ",d/" + r.archiveRev))
            out.push_back(name + " has no archive at " + a);
    }
    for (auto &[file, list] : byFile) {
        // Sorted revisions must run 1, 2, 3 without gaps or repeats. 1, 2, 4 reports #4 and 1, 2,
        // 2 reports #2; only the first mismatch of a file is told.
        std::sort(list.begin(), list.end());
        for (size_t i = 0; i < list.size(); i++)
            if (list[i] != (int)i + 1) {
                out.push_back(file + " has revisions out of order at #" + std::to_string(list[i]));
                break;
            }
    }
    return out;
}

bool ReadDepotState(const std::string &root, DepotState *out, std::string *why) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    *out = DepotState();
    // Each scan takes and drops its own lock, so the three tables match one another only if
    // nothing is writing meanwhile. A failed scan skips the rest, which keeps its reason in why.
    bool ok = Scan<DmrChange>(
        dm.Env(), TBL_CHANGE,
        [&](const DmrChange &c) {
            ChangeRow row;
            row.change = c.CHchange;
            row.submitted = (c.CHstatus & 1) != 0;
            row.client = S(c.CHclient);
            row.user = S(c.CHuser);
            row.desc = S(c.CHdesc);
            out->changes[row.change] = row;
        },
        why);
    ok = ok && Scan<DmrRev>(
                   dm.Env(), TBL_REV,
                   [&](const DmrRev &r) {
                       out->revs.push_back({S(r.REdfile), r.RErev, r.REchange, S(r.REafile), S(r.REarev), r.REatype});
                   },
                   why);
    ok = ok && Scan<DmrWorking>(
                   dm.Env(), TBL_WORKING, [&](const DmrWorking &) { out->opened++; }, why);
    return ok;
}

namespace {

// The args go into the shell line as they are, so callers quote file names themselves. Stderr goes
// to a file to keep it out of the captured output, and is read back only on failure. TZ=UTC makes
// the output independent of the machine's time zone.
bool Offline(const std::string &root, const std::string &args, std::string *out, std::string *why) {
    std::string text;
    int rc = ::RunShell("cd " + Quote(root) + " && TZ=UTC " + Quote(Q9d()) + " -r " + Quote(root) + " -J journal " +
                            args + " 2>" + Quote(root + "/offline.err"),
                        &text);
    if (out) *out = text;
    if (rc == 0) return true;
    *why = "q9d " + args + ": exit " + std::to_string(rc) + ": " + text + ReadFileBytes(root + "/offline.err");
    return false;
}

}   // namespace

bool OfflineCheckpoint(const std::string &root, std::string *file, std::string *why) {
    if (!Offline(root, "-jc", nullptr, why)) return false;
    // ls -t puts the newest file first; names containing md5 are left out so that a checksum file
    // isn't taken for the checkpoint.
    std::string newest = ::ShellOutput("cd " + Quote(root) + " && ls -t checkpoint.* | grep -v md5 | head -1");
    while (!newest.empty() && newest.back() == '\n') newest.pop_back();
    if (newest.empty()) {
        *why = "q9d -jc left no checkpoint file";
        return false;
    }
    *file = root + "/" + newest;
    return true;
}

bool OfflineReplay(const std::string &root, const std::string &file, std::string *why) {
    return Offline(root, "-jr " + Quote(file), nullptr, why);
}

bool OfflineDump(const std::string &root, std::string *dump, std::string *why) {
    return Offline(root, "-jd -", dump, why);
}

// Filters a dump line by line and keeps the remaining lines byte for byte, including a last one
// without a newline. A value that spans lines is filtered by each physical line.
std::string DumpRows(const std::string &dump) {
    std::string out;
    size_t at = 0;
    while (at < dump.size()) {
        size_t nl = dump.find('\n', at);
        size_t end = nl == std::string::npos ? dump.size() : nl + 1;
        std::string_view line(dump.data() + at, end - at);
        // Moves on before the filters, since their continue would otherwise repeat the same line
        // forever.
        at = end;
        if (line.starts_with("@mx@") || line.starts_with("@ex@") || line.starts_with("@nx@ 2 ") ||
            line.starts_with("@nx@ 3 "))
            continue;
        if (line.find("@db.ckphist@") != std::string_view::npos) continue;
        if (line.starts_with("@pv@ 1 @db.counters@ @journal@") ||
            line.starts_with("@pv@ 1 @db.counters@ @lastCheckpointAction@"))
            continue;
        out.append(line);
    }
    return out;
}

// Returns true once the check has run, whatever it found. Callers look at report and why, and an
// error with no report text is copied into report.
bool VerifyTables(const std::string &root, std::string *report, std::string *why) {
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    Error e;
    StrBuf out;
    dm.Env()->VerifyTables(&e, false, nullptr, 0, false, &out);
    *report = out.Text();
    if (e.Test()) {
        *why = Text(e);
        if (report->empty()) *report = *why;
    }
    return true;
}

// Lists direct children only, as a snapshot. A process that ends during the walk yields no stat
// line and is skipped.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d) return out;
    while (struct dirent *ent = readdir(d)) {
        if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
        std::ifstream f(std::string("/proc/") + ent->d_name + "/stat");
        std::string stat;
        std::getline(f, stat);
        // The process name stands in parentheses and may itself hold spaces or parentheses, so
        // parsing starts after the last one: 42 (a) b) S 7 gives state S and parent 7.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
            out.push_back((pid_t)atoi(ent->d_name));
    }
    closedir(d);
    return out;
}

namespace {

// Gives 0 when the process is gone or its status has no VmRSS line.
long RssKb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
    return 0;
}

}   // namespace

// Adds the direct children, not deeper ones. Pages shared between processes count once for each,
// so the sum can exceed the memory really in use.
long TreeRssKb(pid_t pid) {
    if (pid <= 0) return 0;
    long total = RssKb(pid);
    for (pid_t child : ChildrenOf(pid)) total += RssKb(child);
    return total;
}

RssSampler::RssSampler(std::function<pid_t()> p) : pid(std::move(p)) {
    // The thread uses this object's members, so it starts only after they are set up, and the
    // destructor joins it. The pid function runs on this thread in each round, so it may follow a
    // restarted server. Peaks shorter than the 50 ms pause can be missed.
    thread = std::thread([this] {
        while (!stop.load()) {
            long now = TreeRssKb(pid());
            if (now > peak.load()) peak.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

RssSampler::~RssSampler() { Stop(); }

// Can be called again, as a joined thread is no longer joinable. It may wait for the current pause
// and sample to end; after that peak no longer changes.
void RssSampler::Stop() {
    stop.store(true);
    if (thread.joinable()) thread.join();
}

}   // namespace e2e
