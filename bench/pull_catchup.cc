// layers: testkit server dmc dm lbr diff rpc net map schema db i18n sys support
// A replica catching up a master's history of N changes of F files of S
// bytes each (text, a few lines changed per revision). Two ways, chosen by
// the last argument (default "fresh,pending"):
//
// fresh: a new replica starts with "pull -i 0" (the journal) and "pull -u
// -I 1 --batch=50" (the archives, 1 ms between batches) and is timed until
// it has applied the whole journal and its transfer table is empty. Beside
// it, on loopback in the same run: `svnsync sync` of a fresh mirror of the
// same history served by `svnserve`, and `rsync -a` of the master's
// archive directory into an empty one. Changes per second and MB per
// second (of the history's content; for rsync, of the archive bytes), and
// the ratios of the times.
//
// pending: a replica that has applied the whole journal with no archive
// pull running holds N x F pending transfers, as one that fell behind
// under a load does. From a copy of that root, the archive pull alone is
// timed from the server's start until the table is empty: the continuous
// mode ("pull -u -i 1") and batches ("pull -u -I 1 --batch=50"), beside
// `rsync -a --fsync` of the master's archive directory into an empty one,
// interleaved run by run; medians, transfers per second and the ratios of
// the medians. Each pull's run also prints the CPU seconds the replica and
// the master spent on it: where the time goes that rsync has not to spend
// (it copies each archive whole, the replica gets every revision of it).
//
//   bench_pull_catchup [q9d] [changes] [files] [size] [master port] [replica port] [runs] [ways] [other q9d]
//                      [other's role]
//
// The ports default to free ones the kernel names (0 too); runs defaults
// to 3. With Q9CATCH_KEEP naming a directory, the master's root (and its
// port) and the pending root are kept there and used again by the next
// invocation with the same sizes: a change measured again without making
// the history again. With another q9d, the pending runs of its replica ("... (other)")
// are interleaved with those of the first, against the same master: a
// change to the replica measured before and after in one run. With the
// role "master" the other q9d serves the master's root for its runs
// instead (the master is restarted with the binary each run needs), and
// the replica is the first q9d's: a change to the master measured so. The
// CPU figures of each way are given as medians at the end.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "bench/replicabench.h"
#include "diff/filediff.h"
#include "kit/serverproc.h"
#include "lbr/lbrstatus.h"
#include "lbr/rcsarchive.h"
#include "lbr/rcsrev.h"

namespace {

using namespace bench;

struct History {
    int changes, files, size;
    std::string Name(int f) const { return "f" + std::to_string(f) + ".txt"; }
    // Lines of 64 bytes; revision r rewrites every 16th line.
    std::string Content(int f, int r) const {
        std::string s;
        char line[128];
        for (int i = 0; (int)s.size() + 64 <= size; i++) {
            const int rev = i % 16 == r % 16 ? r : 0;
            snprintf(line, sizeof line, "file %4d line %5d revision %6d %26s\n", f, i, rev, "text");
            s.append(line, 64);
        }
        return s;
    }
    double Megabytes() const { return (double)changes * files * size / 1e6; }
    int Transfers() const { return changes * files; }
};

// The master, left running, with the whole history; false when a step
// failed.
bool MakeHistory(const std::string &q9d, const History &h, ScratchDir &mroot, kit::ServerProcess &m, int masterPort) {
    const std::string q9tc = ClientBeside(q9d);
    auto fail = [](const char *why) {
        fprintf(stderr, "q9d: %s\n", why);
        return false;
    };
    if (access(q9tc.c_str(), X_OK) != 0) return fail("no q9tc");
    ScratchDir ws("q9catch-ws");
    if (!PutKnownReplica(mroot.Dir())) return fail("replica's rows");
    if (!StartOn(m, q9d, mroot.Dir(), masterPort)) return fail("master did not start");
    const std::string tc = Q9tc(q9tc, m.Port(), "bench", ws.Dir());
    std::vector<std::string> names;
    for (int f = 0; f < h.files; f++) {
        names.push_back(h.Name(f));
        WriteFileBytes(ws.Path(h.Name(f)), h.Content(f, 1));
    }
    const std::string in = "cd " + Quote(ws.Dir()) + " && ";
    if (!RunTimed("printf 'Client: bench\\nRoot: " + ws.Dir() + "\\nView:\\n\\t//depot/... //bench/...\\n' | " + tc +
                  "client -i >/dev/null && " + in + InGroups(tc + "add", names, 100) + " >/dev/null && " + tc +
                  "submit -d 1 >/dev/null")
             .Ok())
        return fail("first submit");
    const Clock::time_point building = Clock::now();
    for (int c = 2; c <= h.changes; c++) {
        if (!RunTimed(in + InGroups(tc + "edit", names, 100) + " >/dev/null").Ok()) return fail("edit");
        for (int f = 0; f < h.files; f++) WriteFileBytes(ws.Path(h.Name(f)), h.Content(f, c));
        if (!RunTimed(in + tc + "submit -d " + std::to_string(c) + " >/dev/null").Ok()) return fail("submit");
    }
    fprintf(stderr, "history of %d changes made in %.0f s\n", h.changes, Seconds(building));
    return true;
}

// Rows left in a replica's transfer table, -1 when it cannot be read.
int Pending(const std::string &root) {
    const StrRef dir(root.c_str());
    LbrStatus status(0, &dir);
    int n = 0;
    Error e;
    for (LbrStatusEntry row; status.Next(row, &e) != 2 && !e.Test(); row = LbrStatusEntry()) n++;
    return e.Test() ? -1 : n;
}

// Whether a replica's transfer table holds no row: one look at its first,
// under a read lock as brief as that. A count of every row each time the
// run is polled held the table's lock long enough, with thousands pending,
// that the pull's claims and commits waited on it.
bool NonePending(const std::string &root) {
    const StrRef dir(root.c_str());
    LbrStatus status(0, &dir);
    Error e;
    LbrStatusEntry row;
    const bool none = status.Next(row, &e) == 2 && !e.Test();
    status.Unlock();
    return none;
}

// The fresh replica's catch-up in seconds, -1 when it failed; the bytes of
// its archives after.
double FreshCatchUp(const std::string &q9d, const ScratchDir &mroot, int masterPort, int64_t &archiveBytes,
                    int replicaPort) {
    ScratchDir rroot("q9catch-r"), ws("q9catch-rws");
    kit::ServerProcess r;
    if (!MakeReplicaRoot(rroot, q9d, masterPort,
                         {"db.replication=readonly", "lbr.replication=readonly", "startup.1=pull -i 0",
                          "startup.2=pull -u -I 1 --batch=50"})) {
        fprintf(stderr, "q9d: replica root\n");
        return -1;
    }
    const std::string want = "0/" + std::to_string(FileSize(mroot.Path("journal"))) + "\n";
    const Clock::time_point start = Clock::now();
    if (!StartOn(r, q9d, rroot.Dir(), replicaPort)) {
        fprintf(stderr, "q9d: %s\n", r.Why().c_str());
        return -1;
    }
    const std::string onR = Q9tc(ClientBeside(q9d), r.Port(), "bench", ws.Dir());
    for (;;) {
        if (rroot.Read("state") == want &&
            Output(onR + "pull -l -s 2>&1").find("File transfers: 0 active/0 total") != std::string::npos)
            break;
        if (Seconds(start) > 3600) {
            fprintf(stderr, "q9d: the replica did not catch up; its log:\n%s\n", rroot.Read("log").c_str());
            return -1;
        }
        usleep(20000);
    }
    const double took = Seconds(start);
    archiveBytes = atoll(Output("du -sb " + Quote(rroot.Path("depot")) + " | cut -f1").c_str());
    return took;
}

// A stopped replica root that has applied the master's whole journal and
// copied no archive: every transfer of the history pending.
bool PendingRoot(const std::string &q9d, const ScratchDir &mroot, int masterPort, const ScratchDir &proot,
                 int replicaPort, int transfers) {
    if (!MakeReplicaRoot(proot, q9d, masterPort,
                         {"db.replication=readonly", "lbr.replication=readonly", "startup.1=pull -i 0"})) {
        fprintf(stderr, "q9d: pending replica root\n");
        return false;
    }
    kit::ServerProcess r;
    if (!StartOn(r, q9d, proot.Dir(), replicaPort)) {
        fprintf(stderr, "q9d: %s\n", r.Why().c_str());
        return false;
    }
    const std::string want = "0/" + std::to_string(FileSize(mroot.Path("journal"))) + "\n";
    const Clock::time_point start = Clock::now();
    while (proot.Read("state") != want || Pending(proot.Dir()) != transfers) {
        if (Seconds(start) > 1800) {
            fprintf(stderr, "q9d: the journal was not applied (%d rows); its log:\n%s\n", Pending(proot.Dir()),
                    proot.Read("log").c_str());
            return false;
        }
        usleep(50000);
    }
    return r.Stop() != -1;
}

// CPU seconds of a process and of the children it has reaped.
double ProcessCpu(int pid) {
    std::string stat = ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    // After the name: state, then fields 4-13, then utime, stime, cutime,
    // cstime.
    std::vector<std::string> f;
    size_t at = end + 2;
    while (at < stat.size() && f.size() < 15) {
        const size_t sp = stat.find(' ', at);
        f.push_back(stat.substr(at, sp - at));
        at = sp == std::string::npos ? stat.size() : sp + 1;
    }
    if (f.size() < 15) return 0;
    const double ticks = (double)sysconf(_SC_CLK_TCK);
    return (atof(f[11].c_str()) + atof(f[12].c_str()) + atof(f[13].c_str()) + atof(f[14].c_str())) / ticks;
}

// The same with that of its children, live or not reaped yet: the
// master's worker for a replica's connection is a child the master reaps
// only when it starts the next, so its CPU would show in the next run.
double TreeCpu(int pid) {
    double cpu = ProcessCpu(pid);
    DIR *d = opendir("/proc");
    if (!d) return cpu;
    const std::string parent = std::to_string(pid);
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
        const std::string stat = ReadFileBytes(std::string("/proc/") + e->d_name + "/stat");
        const size_t end = stat.rfind(')');
        // After the name: the state, then the parent's pid.
        if (end == std::string::npos || stat.size() < end + 4) continue;
        const size_t at = end + 4, sp = stat.find(' ', at);
        if (stat.compare(at, sp - at, parent) == 0) cpu += ProcessCpu(atoi(e->d_name));
    }
    closedir(d);
    return cpu;
}

double ReapedCpu() {
    struct rusage u;
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The master, run by the binary a run asks for: restarted on its root and
// port when another runs it now.
struct Master {
    kit::ServerProcess &m;
    const ScratchDir &root;
    std::string running;
    int Pid(const std::string &q9d) {
        if (q9d == running) return m.Pid();
        const int port = m.Port();
        m.Stop();
        if (!StartOn(m, q9d, root.Dir(), port)) {
            fprintf(stderr, "q9d: the master did not start again: %s\n", m.Why().c_str());
            return -1;
        }
        running = q9d;
        return m.Pid();
    }
};

// CPU seconds of a way's runs, replica and master.
struct CpuSeries {
    Series replica, master;
};

// The archive pull given over a copy of the pending root: seconds from the
// start until no transfer is left, -1 when it failed. The CPU the replica
// and the master spent on it is printed and added to cpu.
double PendingRun(const std::string &q9d, const ScratchDir &mroot, int masterPid, const ScratchDir &proot,
                  const std::string &archivePull, int replicaPort, CpuSeries &cpu) {
    if (masterPid < 0) return -1;
    ScratchDir copy("q9catch-p");
    if (Sh("cp -a " + Quote(proot.Dir() + "/.") + " " + Quote(copy.Dir()) + " && rm -f " + Quote(copy.Path("log")) +
           " && " + Quote(q9d) + " -r " + Quote(copy.Dir()) + " -c " +
           Quote(std::string("set ") + ReplicaId() + "#startup.2=" + archivePull) + " >/dev/null 2>&1") != 0) {
        fprintf(stderr, "q9d: copy of the pending root\n");
        return -1;
    }
    kit::ServerProcess r;
    const double replicaFrom = ReapedCpu(), masterFrom = TreeCpu(masterPid);
    const Clock::time_point start = Clock::now();
    if (!StartOn(r, q9d, copy.Dir(), replicaPort)) {
        fprintf(stderr, "q9d: %s\n", r.Why().c_str());
        return -1;
    }
    while (!NonePending(copy.Dir())) {
        if (Seconds(start) > 3600) {
            fprintf(stderr, "q9d: the transfers were not done; its log:\n%s\n", copy.Read("log").c_str());
            return -1;
        }
        usleep(20000);
    }
    const double took = Seconds(start);
    // The master's worker for the replica ends with its connection a
    // moment later.
    r.Stop();
    usleep(500000);
    const double replicaCpu = ReapedCpu() - replicaFrom, masterCpu = TreeCpu(masterPid) - masterFrom;
    printf("    (CPU: replica %.2f s, master %.2f s)\n", replicaCpu, masterCpu);
    cpu.replica.Add(replicaCpu);
    cpu.master.Add(masterCpu);
    if (!HoldsEveryArchive(copy, mroot)) return -1;
    return took;
}

// The same history as a Subversion dump: one revision per change.
std::string SvnDump(const History &h) {
    auto props = [](const std::vector<std::pair<std::string, std::string>> &kv) {
        std::string p;
        for (const auto &[k, v] : kv)
            p += "K " + std::to_string(k.size()) + "\n" + k + "\nV " + std::to_string(v.size()) + "\n" + v + "\n";
        return p + "PROPS-END\n";
    };
    std::string d = "SVN-fs-dump-format-version: 2\n\n";
    for (int c = 1; c <= h.changes; c++) {
        const std::string p = props({{"svn:log", std::to_string(c)}, {"svn:author", "bench"}});
        d += "Revision-number: " + std::to_string(c) + "\nProp-content-length: " + std::to_string(p.size()) +
             "\nContent-length: " + std::to_string(p.size()) + "\n\n" + p + "\n";
        if (c == 1) d += "Node-path: trunk\nNode-kind: dir\nNode-action: add\n\n";
        for (int f = 0; f < h.files; f++) {
            const std::string text = h.Content(f, c);
            d += "Node-path: trunk/" + h.Name(f) + "\nNode-kind: file\nNode-action: " + (c == 1 ? "add" : "change") +
                 "\nText-content-length: " + std::to_string(text.size()) +
                 "\nContent-length: " + std::to_string(text.size()) + "\n\n" + text + "\n";
        }
    }
    return d;
}

double SvnCatchUp(const History &h) {
    if (!Have("svnserve") || !Have("svnsync") || !Have("svnadmin")) return -1;
    ScratchDir base("q9catch-svn");
    pid_t d = 0;
    const std::string url = SvnServe(base, d);
    const std::string repo = url.substr(0, url.rfind("/trunk"));
    WriteFileBytes(base.Path("dump"), SvnDump(h));
    const std::string mirror = base.Path("mirror");
    double took = -1;
    if (Sh("svnadmin load -q " + base.Path("repo") + " < " + base.Path("dump") + " >/dev/null 2>&1") == 0 &&
        Sh("svnadmin create " + mirror + " && printf '#!/bin/sh\\nexit 0\\n' > " + mirror +
           "/hooks/pre-revprop-change && chmod +x " + mirror + "/hooks/pre-revprop-change") == 0 &&
        Sh("svnsync init -q file://" + mirror + " " + repo + " >/dev/null 2>&1") == 0) {
        Timed t = RunTimed("svnsync sync -q file://" + mirror + " >/dev/null 2>&1");
        if (t.Ok() && Output("svnlook youngest " + mirror) == std::to_string(h.changes) + "\n") took = t.seconds;
    }
    Stop(d);
    return took;
}

double RsyncCopy(const ScratchDir &mroot, int64_t &bytes, bool fsync) {
    if (!Have("rsync")) return -1;
    ScratchDir to("q9catch-rsync");
    bytes = atoll(Output("du -sb " + Quote(mroot.Path("depot")) + " | cut -f1").c_str());
    Timed t = RunTimed(std::string("rsync -a ") + (fsync ? "--fsync " : "") + Quote(mroot.Path("depot") + "/") + " " +
                       Quote(to.Path("depot") + "/"));
    return t.Ok() ? t.seconds : -1;
}

int Fresh(const std::string &q9d, const History &h, const ScratchDir &mroot, int masterPort, int replicaPort) {
    int64_t archive = 0, rsynced = 0;
    const double q9 = FreshCatchUp(q9d, mroot, masterPort, archive, replicaPort);
    const double svn = SvnCatchUp(h);
    const double rs = q9 > 0 ? RsyncCopy(mroot, rsynced, false) : -1;
    auto line = [&](const char *name, double s, double mb) {
        if (s <= 0) printf("%-8s skipped (missing or failed)\n", name);
        else printf("%-8s %7.2f s  %8.1f changes/s  %7.1f MB/s\n", name, s, h.changes / s, mb / s);
    };
    printf("fresh replica:\n");
    line("q9d", q9, h.Megabytes());
    if (q9 > 0) printf("         (replica archives %.1f MB)\n", (double)archive / 1e6);
    line("svnsync", svn, h.Megabytes());
    if (rs > 0)
        printf("%-8s %7.2f s  %24.1f MB/s of %.1f MB of archives\n", "rsync", rs, rsynced / 1e6 / rs, rsynced / 1e6);
    else printf("%-8s skipped (missing or failed)\n", "rsync");
    if (q9 > 0 && svn > 0) printf("ratio q9d/svnsync (time): %.2f\n", q9 / svn);
    if (q9 > 0 && rs > 0) printf("ratio q9d/rsync (time): %.2f\n", q9 / rs);
    return q9 > 0 ? 0 : 1;
}

// The floor: the least a replica must do for the same revisions, as near
// as it can be measured. A sender standing for the master writes every
// revision's text over a loopback socket, file by file and oldest first
// as the table hands them out; the receiver reads each, digests it (MD5,
// as the replica checks what it receives), makes the reverse delta of the
// revision before it with the replica's own diff, and writes each archive
// once, whole, with the replica's own generator: flushed, renamed into
// place, and its directory flushed. No table, no protocol, no archive
// written again per batch. Its archives must match the master's, their
// dates aside. The receiver's CPU is what it reports.
bool ReadAll(int fd, char *p, size_t n) {
    while (n) {
        const ssize_t got = read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= (size_t)got;
    }
    return true;
}

bool WriteAll(int fd, const char *p, size_t n) {
    while (n) {
        const ssize_t put = write(fd, p, n);
        if (put <= 0) return false;
        p += put;
        n -= (size_t)put;
    }
    return true;
}

// The delta that turns `from` into `to`, as the replica makes it.
bool RcsDelta(const std::vector<char> &from, const std::vector<char> &to, std::vector<char> &out) {
    DiffOptions opts("");
    opts.form = DiffOptions::Rcs;
    Error e;
    FileDiff fd;
    fd.SetFast(true);
    fd.Diff(from.data(), (int64_t)from.size(), to.data(), (int64_t)to.size(), opts, &e);
    out.clear();
    if (!e.Test()) fd.WriteRcs(out, &e);
    return !e.Test();
}

// The receiver's side, in a process of its own: 0 when every archive was
// written.
int FloorReceive(int fd, const History &h, const std::string &dir) {
    unsigned char sums[MD5::Size];
    for (int f = 0; f < h.files; f++) {
        RcsArchive a;
        std::vector<char> prev, cur;
        std::vector<std::unique_ptr<RcsSource>> deltas((size_t)h.changes);
        for (int r = 1; r <= h.changes; r++) {
            uint32_t len = 0;
            if (!ReadAll(fd, (char *)&len, sizeof len)) return 1;
            cur.resize(len);
            if (!ReadAll(fd, cur.data(), len)) return 1;
            MD5 md5;
            md5.Update(cur.data(), (int)len);
            md5.Final(sums);
            if (r > 1) {
                std::vector<char> d;
                if (!RcsDelta(cur, prev, d)) return 1;
                deltas[(size_t)r - 2] = std::make_unique<RcsSource>();
                deltas[(size_t)r - 2]->SetOwned(std::move(d));
            }
            prev.swap(cur);
        }
        auto head = std::make_unique<RcsSource>();
        head->SetOwned(std::move(prev));
        deltas[(size_t)h.changes - 1] = std::move(head);
        a.head.Set(StrBuf() << "1." << StrNum(h.changes));
        for (int r = h.changes; r >= 1; r--) {
            RcsRevision *x = a.AddRevision(StrBuf() << "1." << StrNum(r), true, nullptr);
            RcsDateFormat(x->date, (int64_t)time(nullptr));
            x->author.Set("q9");
            x->state.Set("Exp");
            if (r > 1) x->next.Set(StrBuf() << "1." << StrNum(r - 1));
            const RcsSource *src = a.Adopt(std::move(deltas[(size_t)r - 1]));
            x->text = {src, 0, src->Size(), RcsChunk::AsIsFromFile};
            x->hasText = true;
        }
        Error e;
        const std::string name = dir + "/" + h.Name(f) + ",v";
        std::unique_ptr<FileSys> tmp = FileSys::Create(FST_BINARY), target = FileSys::Create(FST_BINARY);
        tmp->Set(StrRef((name + ".tmp").c_str()));
        target->Set(StrRef(name.c_str()));
        tmp->Open(FOM_WRITE, &e);
        if (!e.Test()) RcsGenerate(tmp.get(), a, &e);
        if (!e.Test()) tmp->Fsync(&e);
        if (!e.Test()) tmp->Close(&e);
        if (!e.Test()) tmp->Rename(target.get(), &e);
        if (e.Test()) return 1;
    }
    Error e;
    std::unique_ptr<FileSys> any = FileSys::Create(FST_BINARY);
    any->Set(StrRef((dir + "/" + h.Name(0) + ",v").c_str()));
    any->SyncDirectory(&e);
    return e.Test() ? 1 : 0;
}

// The archive with its dates masked: the replica's clock stamps them.
std::string Undated(const std::string &path) {
    return Output("sed 's/^date     [0-9.]*;/date     D;/' " + Quote(path) + " | md5sum");
}

// Seconds of the floor's run, -1 when it failed; its receiver's CPU is
// added to cpu.
double FloorRun(const History &h, const ScratchDir &mroot, Series &cpu) {
    ScratchDir to("q9catch-floor");
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    // The texts are made before the clock starts: the master has them.
    std::vector<std::string> texts;
    for (int f = 0; f < h.files; f++)
        for (int r = 1; r <= h.changes; r++) texts.push_back(h.Content(f, r));
    fflush(nullptr);
    const Clock::time_point start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        _exit(FloorReceive(fds[1], h, to.Dir()));
    }
    close(fds[1]);
    bool sent = pid > 0;
    for (const std::string &t : texts) {
        const uint32_t len = (uint32_t)t.size();
        if (!sent || !WriteAll(fds[0], (const char *)&len, sizeof len) || !WriteAll(fds[0], t.data(), t.size())) {
            sent = false;
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    struct rusage u = {};
    if (pid > 0) wait4(pid, &status, 0, &u);
    const double took = Seconds(start);
    if (!sent || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    const double used = u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    printf("    (CPU: floor's receiver %.2f s)\n", used);
    cpu.Add(used);
    for (int f = 0; f < h.files; f++)
        if (Undated(to.Path(h.Name(f) + ",v")) != Undated(mroot.Path("depot/" + h.Name(f) + ",v"))) {
            fprintf(stderr, "floor: %s differs from the master's\n", h.Name(f).c_str());
            return -1;
        }
    return took;
}

// The kept roots of Q9CATCH_KEEP: the master's, the pending replica's,
// and the master's port (they name it).
struct Kept {
    std::string dir;
    explicit Kept(const History &h) {
        const char *k = getenv("Q9CATCH_KEEP");
        if (k && *k)
            dir = std::string(k) + "/" + std::to_string(h.changes) + "x" + std::to_string(h.files) + "x" +
                  std::to_string(h.size);
    }
    std::string Path(const char *name) const { return dir + "/" + name; }
    bool Has(const char *name) const { return !dir.empty() && access(Path(name).c_str(), F_OK) == 0; }
    int Port() const { return Has("port") ? atoi(ReadFileBytes(Path("port")).c_str()) : 0; }
    // Copies a root in or out of the kept ones.
    static bool Copy(const std::string &from, const std::string &to) {
        return Sh("mkdir -p " + Quote(to) + " && cp -a " + Quote(from + "/.") + " " + Quote(to)) == 0;
    }
    void Keep(const std::string &root, const char *name) const {
        if (dir.empty()) return;
        Sh("rm -rf " + Quote(Path(name)));
        if (!Copy(root, Path(name))) fprintf(stderr, "q9d: %s not kept\n", name);
    }
};

int Behind(const std::string &q9d, const std::string &other, bool otherMasters, const History &h,
           const ScratchDir &mroot, kit::ServerProcess &m, int replicaPort, int runs, const Kept &kept) {
    ScratchDir proot("q9catch-pending");
    if (kept.Has("pending")) {
        // The replica names its tickets by their path.
        if (!Kept::Copy(kept.Path("pending"), proot.Dir()) ||
            Sh(Quote(q9d) + " -r " + Quote(proot.Dir()) + " -c " +
               Quote(std::string("set ") + ReplicaId() + "#Q9TICKETS=" + proot.Path("service.tickets")) +
               " >/dev/null 2>&1") != 0)
            return 1;
    } else {
        if (!PendingRoot(q9d, mroot, m.Port(), proot, replicaPort, h.Transfers())) return 1;
        kept.Keep(proot.Dir(), "pending");
    }
    Master master{m, mroot, q9d};
    std::vector<CopyWay> ways;
    std::deque<std::pair<std::string, CpuSeries>> cpu;   // stable places for the ways
    for (const std::string &which : {q9d, other}) {
        if (which.empty()) continue;
        const std::string suffix = which == q9d ? "" : " (other)";
        const std::string replica = otherMasters ? q9d : which, serving = otherMasters ? which : q9d;
        for (const auto &[name, pull] : {std::pair<const char *, const char *>{"continuous", "pull -u -i 1"},
                                         {"batch", "pull -u -I 1 --batch=50"}}) {
            cpu.emplace_back(name + suffix, CpuSeries());
            CpuSeries &c = cpu.back().second;
            ways.push_back({name + suffix,
                            [&, replica, serving, pull = pull] {
                                return PendingRun(replica, mroot, master.Pid(serving), proot, pull, replicaPort, c);
                            },
                            {}});
        }
    }
    Series floorCpu;
    ways.push_back({"floor", [&] { return FloorRun(h, mroot, floorCpu); }, {}});
    ways.push_back({"rsync",
                    [&mroot] {
                        int64_t bytes = 0;
                        return RsyncCopy(mroot, bytes, true);
                    },
                    {}});
    printf("pending: %d transfers behind, %d runs interleaved (%s)\n", h.Transfers(), runs, LoadNote().c_str());
    const bool ok = RunInterleaved(ways, runs, h.Transfers(), "transfers", "rsync --fsync");
    for (const auto &[name, c] : cpu)
        if (!c.master.Empty())
            printf("%-18s CPU median: replica %.2f s (range %.2f - %.2f), master %.2f s (range %.2f - %.2f)\n",
                   name.c_str(), c.replica.Median(), c.replica.Min(), c.replica.Max(), c.master.Median(),
                   c.master.Min(), c.master.Max());
    if (!floorCpu.Empty())
        printf("%-18s CPU median: receiver %.2f s (range %.2f - %.2f)\n", "floor", floorCpu.Median(), floorCpu.Min(),
               floorCpu.Max());
    return ok ? 0 : 1;
}

}   // namespace

int main(int argc, char **argv) {
    const std::string q9d = Absolute(argc > 1 ? argv[1] : "./q9d");
    History h{argc > 2 ? atoi(argv[2]) : 2000, argc > 3 ? atoi(argv[3]) : 5, argc > 4 ? atoi(argv[4]) : 10240};
    const Kept kept(h);
    const int masterPort = kept.Has("master")          ? kept.Port()
                           : argc > 5 && atoi(argv[5]) ? atoi(argv[5])
                                                       : kit::FreePort();
    const int replicaPort = argc > 6 && atoi(argv[6]) ? atoi(argv[6]) : kit::FreePort();
    const int runs = argc > 7 && atoi(argv[7]) > 0 ? atoi(argv[7]) : 3;
    const std::string chosen = argc > 8 ? argv[8] : "fresh,pending";
    const std::string other = argc > 9 ? Absolute(argv[9]) : "";
    const bool otherMasters = argc > 10 && std::string(argv[10]) == "master";
    printf("replica catch-up, %d changes of %d files of %d bytes, %.1f MB of content (%s)\n", h.changes, h.files,
           h.size, h.Megabytes(), LoadNote().c_str());
    if (!other.empty())
        printf("the other q9d (%s) serves as the %s\n", other.c_str(), otherMasters ? "master" : "replica");
    ScratchDir mroot("q9catch-m");
    kit::ServerProcess m;
    if (kept.Has("master")) {
        if (!Kept::Copy(kept.Path("master"), mroot.Dir()) || !StartOn(m, q9d, mroot.Dir(), masterPort)) {
            fprintf(stderr, "q9d: the kept master did not start\n");
            return 1;
        }
    } else {
        if (!MakeHistory(q9d, h, mroot, m, masterPort)) return 1;
        if (!kept.dir.empty() && m.Stop() != -1) {
            kept.Keep(mroot.Dir(), "master");
            WriteFileBytes(kept.Path("port"), std::to_string(masterPort));
            if (!StartOn(m, q9d, mroot.Dir(), masterPort)) return 1;
        }
    }
    int rc = 0;
    if (chosen.find("fresh") != std::string::npos) rc |= Fresh(q9d, h, mroot, m.Port(), replicaPort);
    if (chosen.find("pending") != std::string::npos)
        rc |= Behind(q9d, other, otherMasters, h, mroot, m, replicaPort, runs, kept);
    return rc;
}
