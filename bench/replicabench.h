// A replica for the replica benchmarks: "r1", known to its master's
// remote-call gate (its server spec names its service user, a service
// user with a password and a ticket, in both roots), with its settings;
// and the interleaved runs of ways to bring a copy up to date beside
// their peer. Header only, like benchtools.h.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/benchtools.h"
#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "dm/ident/dmusers.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabserver.h"
#include "schema/vocabusers.h"
#include "support/digest.h"

namespace bench {

inline const char *ReplicaId() { return "r1"; }
inline const char *ReplicaUser() { return "svc-r1"; }
inline const char *ReplicaTicketSecret() { return "0C4F7A1D9E2B6358A1C0D7E9F4B2A613"; }

// The replica's spec and its service user, written into root (the master's
// and the replica's: a replica holds the rows its master does).
inline bool PutKnownReplica(const std::string &root) {
    DmrServer s;
    s.SVid.Set(ReplicaId());
    int64_t mask = 0;
    Error e;
    DmvParseServerServices(mask, StrRef("replica"), &e);
    if (e.Test()) return false;
    s.SVservices = mask;
    s.SVuser.Set(ReplicaUser());
    DmrUser u;
    u.USuser.Set(ReplicaUser());
    u.USemail.Set("svc-r1@bench");
    u.USfullname.Set(ReplicaUser());
    u.USupdate = u.USaccess = 1700000000;
    // A password, so that the master asks for the proof the ticket gives.
    StrBuf password, ticket;
    DmvPassword::Set(password, StrRef("Service-Pass-1"), StrRef(ReplicaUser()));
    u.USpassword.Set(password);
    u.USstrength = 1;
    u.UStype = UT_SERVICE;
    DmvPassword::Set(ticket, StrRef(ReplicaTicketSecret()), StrRef(ReplicaUser()));
    u.USticket.Set(ticket);
    u.USenddate = 2000000000;
    Dm dm(GetTableList(), root.c_str(), nullptr, nullptr);
    DbLockSet ls(dm.Env());
    DbTable *servers = ls.GetDb(TBL_SERVER, DbLockSet::WRITE);
    DbTable *users = ls.GetDb(TBL_USER, DbLockSet::WRITE);
    if (!ls.Lock(&e)) return false;
    servers->Put(&s, &e);
    if (!e.Test()) users->Put(&u, &e);
    return !e.Test();
}

// A fresh replica root pulling from the master on masterPort: the known
// replica's rows, its ticket for the master, "Q9TARGET", its service user
// and the settings given ("name=value").
inline bool MakeReplicaRoot(const ScratchDir &root, const std::string &q9d, int masterPort,
                            const std::vector<std::string> &settings) {
    // A replica does not upgrade a fresh database itself.
    if (Sh(Quote(q9d) + " -r " + Quote(root.Dir()) + " -xu >/dev/null 2>&1") != 0) return false;
    WriteFileBytes(root.Path("server.id"), std::string(ReplicaId()) + "\n");
    if (!PutKnownReplica(root.Dir())) return false;
    const std::string master = "127.0.0.1:" + std::to_string(masterPort);
    MD5 md5;
    md5.Update(StrRef(ReplicaTicketSecret()));
    StrBuf proof;
    md5.Final(proof);
    WriteFileBytes(root.Path("service.tickets"), master + "\t" + ReplicaUser() + "\t" + proof.Text() + "\n");
    std::vector<std::string> all = {"Q9TARGET=" + master, std::string("serviceUser=") + ReplicaUser(),
                                    "Q9TICKETS=" + root.Path("service.tickets")};
    all.insert(all.end(), settings.begin(), settings.end());
    for (const std::string &s : all)
        if (Sh(Quote(q9d) + " -r " + Quote(root.Dir()) + " -c " + Quote(std::string("set ") + ReplicaId() + "#" + s) +
               " >/dev/null 2>&1") != 0)
            return false;
    return true;
}

// A q9d on 127.0.0.1:port with its log in the root.
inline bool StartOn(kit::ServerProcess &srv, const std::string &q9d, const std::string &root, int port) {
    return srv.StartProgram(q9d, {"-r", root, "-p", "127.0.0.1:" + std::to_string(port), "-L", root + "/log"}, port);
}

// True when the copy holds as many archives as the master; else says so.
inline bool HoldsEveryArchive(const ScratchDir &copy, const ScratchDir &master) {
    const std::string held = Output("find " + Quote(copy.Path("depot")) + " -type f | wc -l");
    const std::string want = Output("find " + Quote(master.Path("depot")) + " -type f | wc -l");
    if (held == want) return true;
    fprintf(stderr, "the replica holds %s archives, the master %s", held.c_str(), want.c_str());
    return false;
}

// One way of bringing a copy up to date: a run's seconds, or a negative
// number when it failed.
struct CopyWay {
    std::string name;
    std::function<double()> run;
    Series series;
};

// Runs the ways interleaved (one run of each in turn, runs times), each
// run printed; then per way the median, the range and items per second,
// and each way's median against the last way's, the peer (named so in the
// ratio lines). False when a run failed.
inline bool RunInterleaved(std::vector<CopyWay> &ways, int runs, int items, const char *unit, const char *peer) {
    bool ok = true;
    for (int r = 0; r < runs; r++)
        for (CopyWay &w : ways) {
            const double sec = w.run();
            if (sec < 0) {
                printf("  run %d %-10s failed\n", r + 1, w.name.c_str());
                ok = false;
                continue;
            }
            w.series.Add(sec);
            printf("  run %d %-10s %.3f s\n", r + 1, w.name.c_str(), sec);
            fflush(stdout);
        }
    for (const CopyWay &w : ways)
        if (!w.series.Empty())
            printf("%-10s median %.3f s (range %.3f - %.3f), %.0f %s/s\n", w.name.c_str(), w.series.Median(),
                   w.series.Min(), w.series.Max(), items / w.series.Median(), unit);
    const Series &last = ways.back().series;
    for (size_t i = 0; i + 1 < ways.size(); i++)
        if (!ways[i].series.Empty() && !last.Empty())
            printf("%s / %s median time: %.2f\n", ways[i].name.c_str(), peer, ways[i].series.Median() / last.Median());
    printf("(%s)\n", LoadNote().c_str());
    return ok;
}

}   // namespace bench
