// A replica for the replica benchmarks: "r1", known to its master's
// remote-call gate (its server spec names its service user, a service
// user with a password and a ticket, in both roots), with its settings.
// Header only, like benchtools.h.
#pragma once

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

}   // namespace bench
