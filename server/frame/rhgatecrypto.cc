// "crypto": the client's answer to the gate's "client-Crypto" challenge.
// It checks the route through intermediaries (each hop vouches for itself
// with its service user's ticket) and recognises the client's password or
// ticket proof. It never fails on a wrong proof: it only leaves authUser
// unset, and the gate reports the failure.
#include <utility>
#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "net/netportparser.h"
#include "schema/dmrrows.h"
#include "server/auth/rhauth.h"
#include "server/auth/rhpasswordturn.h"
#include "server/frame/dispatch.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhgate.h"
#include "server/frame/serversettings.h"
#include "server/frame/slogrh.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/mangle.h"
#include "support/strops.h"
#include "support/tunables.h"

namespace {

const char *const ProblemTexts[] = {
    // clang-format off
    "Service user is unknown.",
    "Service user ticket has expired.",
    "Service user has no ticket.",
    "Intermediatary/Server address mismatch.",
    "Client/Server address mismatch.",
    "Intermediatary attack detected.",
    "Route hash mismatch.",
    "No destination address provided.",
    "No server record found with matching address.",
    "No user specified in server record",
    "Service user mismatch with user in server record",
    // clang-format on
};

enum : int {
    P_NO_USER = 0x001,
    P_TICKET_EXPIRED = 0x002,
    P_NO_TICKET = 0x004,
    P_HOP_ADDRESS = 0x008,
    P_CLIENT_ADDRESS = 0x010,
    P_ATTACK = 0x020,
    P_HASH = 0x040,
    P_NO_DADDR = 0x080,
    P_NO_SERVER = 0x100,
    P_SERVER_NO_USER = 0x200,
    P_SERVER_USER = 0x400,
};

// The secret scrambled under the user name, then MD5 with the host.
void TicketProof(const StrPtr &secret, const StrPtr &user, const StrPtr &host, StrBuf &out) {
    out.Clear();
    if (secret.IsEmpty()) return;
    Mangle m;
    m.SetScrambleTable(Mangle::ScrambleTable);
    StrBuf scrambled;
    Error ignored;
    m.DoIt(secret, user, scrambled, 0, StrOps::IsHex32(secret), &ignored);
    if (ignored.Test()) return;
    MD5 md5;
    md5.Update(scrambled);
    if (!host.IsEmpty()) md5.Update(host);
    md5.Final(out);
}

// The proof a hop makes with the ticket its service user holds: the
// client form of a stored secret (MD5 of it, with the host for a host
// ticket), as login handed it out. Empty when there is no secret.
void HeldTicketProof(const StrPtr &stored, const StrPtr &user, const StrPtr *boundTo, const StrPtr &host, StrBuf &out) {
    out.Clear();
    if (stored.IsEmpty()) return;
    StrBuf secret, held;
    Error e;
    UnscrambleSecret(stored, user, secret, &e);
    if (e.Test()) return;
    Md5Of(held, secret, boundTo);
    TicketProof(held, user, host, out);
}

StrBuf HostOf(const StrPtr *address) {
    StrBuf host;
    if (!address || address->IsEmpty()) return host;
    Error pe;
    NetPortParser pp(*address, &pe);
    if (!pe.Test()) host.Set(pp.Host());
    return host;
}

struct Route {
    int hops = 0;
    std::vector<int> words;
};

void AppendProblems(StrBuf &line, int word) {
    if (!word) return;
    line.Append(" ");
    bool first = true;
    for (int b = 0; b < 11; b++) {
        if (!(word & (1 << b))) continue;
        if (!first) line.Append(" ");
        line.Append(ProblemTexts[b]);
        first = false;
    }
}

// One line per hop; it goes to the structured logs once they exist.
void WriteRoute(Rh *rh, const Route &r) {
    StrBuf text;
    for (int d = 0; d <= r.hops; d++) {
        if (d) text.Append("\n");
        text << (d + 1) << "-";
        StrPtr *src, *usr, *dst;
        if (d == 0) {
            src = rh->GetVar("caddr");
            usr = nullptr;
            dst = rh->GetVar("daddr");
            if (src) text.Append(*src);
            else text.Append(r.hops == 0 ? StrRef(rh->peerAddress) : StrRef("unknown"));
            if (rh->caller && !rh->caller->user.USuser.IsEmpty()) text << "-(" << rh->caller->user.USuser << ")";
        } else {
            src = rh->GetVar(StrOps::Indexed("caddr", d));
            usr = rh->GetVar(StrOps::Indexed("svrname", d - 1));
            dst = rh->GetVar(StrOps::Indexed("daddr", d - 1));
            if (src) text.Append(*src);
            else text.Append(d == r.hops ? StrRef(rh->peerAddress) : StrRef("unknown"));
            if (usr) text << "-(" << *usr << ")";
        }
        if (dst) text << "-" << *dst;
        AppendProblems(text, r.words[(size_t)d]);
    }
    RhLogRoute(rh, r.hops, text);
    if (Tunables::Get(DT_SERVER) >= 2) DebugPrintf("route %d\n%s\n", r.hops, text.Text());
}

// The walk of the route back from this server: the route's record, and
// the problems found on it.
struct RouteCheck {
    explicit RouteCheck(Rh *handler) : rh(handler) {}
    Rh *rh;
    int L = 0, S = 0;
    StrBuf own;
    Route route;
    int problems = 0;
    StrPtr *daddr = nullptr;
    int lastHop = 0;
};

// One hop: the address it names (H) and dialled (D), its service user,
// and what its digest may cover.
struct Hop {
    StrPtr *H = nullptr, *D = nullptr, *svc = nullptr;
    StrBuf hName;
    // What the hop's digest covers so far (MD5 over the texts fed in
    // order is MD5 over their concatenation).
    StrBuf A;
    // What goes into both digests once they part ways.
    StrBuf common, proofA, proofB;
    bool split = false, vouched = false;
};

void StartHop(RouteCheck &c, int i, Hop &h) {
    Rh *rh = c.rh;
    const int n = c.route.hops;
    h.H = i == 0 ? c.daddr : rh->GetVar(StrOps::Indexed("daddr", i - 1));
    h.D = rh->GetVar(StrOps::Indexed("daddr", i));
    h.hName = h.H ? StrBuf(*h.H) : StrBuf();
    if (i == n - 1 && c.L > 2 && h.D && *h.D != c.own) {
        c.problems++;
        c.route.words[(size_t)n] |= P_HOP_ADDRESS;
    }
    if (i == 0 && rh->GetVar("attack")) h.A.Append("caddr");
    if (StrPtr *attack = rh->GetVar(StrOps::Indexed("attack", i))) {
        h.A.Append(*attack);
        c.route.words[(size_t)i + 1] |= P_ATTACK;
        if (c.L > 2) c.problems++;
    }
    h.split = c.L > 4 || c.S > 4;
    h.svc = rh->GetVar(StrOps::Indexed("svrname", i));
}

// At the checking levels the hop's service user must hold a live ticket.
// False when the tables could not be read (the route is written).
bool CheckedProofs(RouteCheck &c, int i, Hop &h, Error *e) {
    Rh *rh = c.rh;
    int &word = c.route.words[(size_t)i + 1];
    if (!h.svc) {
        c.problems++;
        word |= P_NO_USER;
        if (c.S > 4 && !e->Test()) e->Set(MsgServer::IntermediaryAuth) << h.hName;
        return true;
    }
    h.common.Set(*h.svc);
    DmrUser u;
    Error re;
    bool known = rh->dm->GetUser(*h.svc, u, &re);
    StrBuf tHost = HostOf(h.H);
    DmrTicket t;
    if (!re.Test()) rh->dm->GetTicket(*h.svc, tHost, t, 1, &re);
    if (re.Test()) {
        WriteRoute(rh, c.route);
        rh->authState = 5;
        *e = re;
        return false;
    }
    bool bad = false;
    if (!known) {
        word |= P_NO_USER;
        bad = true;
    } else if (u.USticket.IsEmpty()) {
        word |= P_NO_TICKET;
        bad = true;
    } else if (u.USenddate && u.USenddate < DateTime::Now()) {
        word |= P_TICKET_EXPIRED;
        bad = true;
    } else {
        HeldTicketProof(u.USticket, *h.svc, nullptr, tHost, h.proofA);
        HeldTicketProof(t.UTticket, *h.svc, &tHost, tHost, h.proofB);
    }
    if (bad) {
        c.problems++;
        if (c.S > 4 && !e->Test()) e->Set(MsgServer::IntermediaryAuth) << h.hName;
    }
    return true;
}

// Below the checking levels no hop needs a service user, but a hop that
// has one vouches with it: its digest then covers the user and the proof
// of its ticket.
void VouchedProofs(RouteCheck &c, Hop &h) {
    Rh *rh = c.rh;
    h.vouched = true;
    h.common.Set(*h.svc);
    DmrUser u;
    DmrTicket t;
    Error re;
    const StrBuf tHost = HostOf(h.H);
    if (rh->dm->GetUser(*h.svc, u, &re) && !re.Test() && !u.USticket.IsEmpty()) {
        rh->dm->GetTicket(*h.svc, tHost, t, 1, &re);
        HeldTicketProof(u.USticket, *h.svc, nullptr, tHost, h.proofA);
        if (!re.Test()) HeldTicketProof(t.UTticket, *h.svc, &tHost, tHost, h.proofB);
    }
}

// The hop must be a server this one knows, with that user.
void CheckHopServer(RouteCheck &c, int i, const Hop &h, Error *e) {
    if (c.S <= 5) return;
    int &word = c.route.words[(size_t)i + 1];
    if (!h.H) {
        c.problems++;
        word |= P_NO_DADDR;
        return;
    }
    if (!h.svc) return;
    DmrServer row;
    Error fe;
    int found = c.rh->dm->FindServerByAddress(*h.H, h.svc, row, &fe);
    if (!found) {
        c.problems++;
        word |= P_NO_SERVER;
        if (!e->Test()) e->Set(MsgServer::IntermediaryNoServer) << h.hName;
    } else if (row.SVuser.IsEmpty()) {
        c.problems++;
        word |= P_SERVER_NO_USER;
        if (!e->Test()) e->Set(MsgServer::IntermediaryNoUser) << h.hName;
    } else if (found < 0) {
        c.problems++;
        word |= P_SERVER_USER;
        if (!e->Test()) e->Set(MsgServer::IntermediaryUserMismatch) << h.hName;
    }
}

// The hop's digest over what it saw.
void CheckHopDigest(RouteCheck &c, int i, const Hop &h, Error *e) {
    Rh *rh = c.rh;
    auto hashOf = [&](bool withUser, const StrBuf &proof) {
        StrBuf text(h.A), out;
        if (withUser) text << h.common << proof;
        text << rh->caller->challenge;
        if (h.D) text << *h.D;
        MD5 md5;
        md5.Update(text);
        md5.Final(out);
        return out;
    };
    // Each digest the hop may have sent, and whether it holds a proof of
    // the hop's ticket (an empty proof is one any peer could make).
    std::vector<std::pair<StrBuf, bool>> accepted;
    if (h.split) {
        if (!h.proofA.IsEmpty()) accepted.emplace_back(hashOf(true, h.proofA), true);
        if (!h.proofB.IsEmpty()) accepted.emplace_back(hashOf(true, h.proofB), true);
    } else {
        accepted.emplace_back(hashOf(false, h.proofA), false);
        if (h.vouched) {
            accepted.emplace_back(hashOf(true, StrBuf()), false);
            if (!h.proofA.IsEmpty()) accepted.emplace_back(hashOf(true, h.proofA), true);
            if (!h.proofB.IsEmpty()) accepted.emplace_back(hashOf(true, h.proofB), true);
        }
    }
    StrPtr *dhash = rh->GetVar(StrOps::Indexed("dhash", i));
    bool matched = false, proved = false;
    for (const auto &[hash, withProof] : accepted)
        if (dhash && *dhash == hash) {
            matched = true;
            proved = proved || withProof;
        }
    // The hop that connected here proved who it is: the servers' calls it
    // relays may pass as its own (the remote-call gate).
    if (i == c.route.hops - 1 && proved && h.svc) rh->relayUser.Set(*h.svc);
    if (!matched) {
        c.problems++;
        c.route.words[(size_t)i + 1] |= P_HASH;
        if (c.S > 4 && !e->Test()) e->Set(MsgServer::IntermediaryAuth) << h.hName;
    }
}

// Each hop from the server's side back to the client's. False when the
// command ends here.
bool WalkHops(RouteCheck &c, Error *e) {
    for (int i = c.route.hops - 1; i >= 0; i--) {
        c.lastHop = i + 1;
        Hop h;
        StartHop(c, i, h);
        if (h.split) {
            if (!CheckedProofs(c, i, h, e)) return false;
        } else if (h.svc && !h.svc->IsEmpty()) {
            VouchedProofs(c, h);
        }
        if (!c.rh->caller) return false;
        CheckHopServer(c, i, h, e);
        CheckHopDigest(c, i, h, e);
    }
    if (c.L > 1 && c.rh->GetVar("attack")) c.problems++;
    return true;
}

// Proofs bound to the address the client dialled. False when the command
// ends here (the route is written).
bool BindProofs(RouteCheck &c, StrPtr *ipaddr, Error *e) {
    Rh *rh = c.rh;
    if (ipaddr || c.daddr) {
        if (ipaddr && c.L == 1 && *ipaddr != c.own) {
            e->Set(MsgServer::ResolvedPortAuth) << *ipaddr;
            WriteRoute(rh, c.route);
            return false;
        }
        rh->caller->BindProofsToAddress(ipaddr ? *ipaddr : *c.daddr);
    }
    if (!Tunables::Get(TN_RPC_IPADDR_MISMATCH)) return true;
    StrPtr *caddr = rh->GetVar("caddr");
    if (caddr) {
        if (*caddr != rh->clientAddress) {
            e->Set(MsgServer::ClientAddressMismatch) << rh->clientAddress << *caddr;
            WriteRoute(rh, c.route);
            return false;
        }
    } else if (c.route.hops == 0 && rh->clientAddress != rh->peerAddress) {
        e->Set(MsgServer::ClientAddressMismatch) << rh->clientAddress << rh->peerAddress;
        WriteRoute(rh, c.route);
        return false;
    }
    return true;
}

// Which proof the client knew.
void RecogniseProof(Rh *rh, const StrBuf &token) {
    DmCaller *c = rh->caller;
    const bool external = rh->UsesExternalOrLdapUser();
    const bool strict = rh->SecurityAtLeast3();
    const bool passwordLive = c->passwordTimeLeft >= 0;
    StrPtr *token2V = rh->GetVar("token2");
    const StrBuf token2(token2V ? StrRef(*token2V) : StrRef(""));
    auto ticket = [&](const StrPtr &t) -> bool {
        int state = RhSameProof(c->ticketProof3, t)   ? 3
                    : RhSameProof(c->ticketProof4, t) ? 4
                    : RhSameProof(c->ticketProof2, t) ? 2
                                                      : 0;
        if (!state) return false;
        rh->authState = state;
        if (c->ticketTimeLeft > 0 && passwordLive) {
            rh->authUser.Set(c->user.USuser);
            return true;
        }
        return false;
    };
    // Tickets first: nobody guesses one, so they need no turn.
    if (ticket(token) || (token2V && ticket(token2))) return;
    if (external || c->passwordProof.IsEmpty()) return;
    // A password proof, or a guess: in turn with every other check of this
    // user's password, after the delay its failed attempts ask for.
    RhPasswordTurn turn(rh, c->user.USuser);
    if (RhSameProof(c->passwordProof, token) || (token2V && RhSameProof(c->passwordProof, token2))) {
        rh->authState = 1;
        if (!strict && passwordLive) {
            rh->authUser.Set(c->user.USuser);
            turn.Passed();
        }
        return;
    }
    // Neither a ticket of the user's nor the password.
    if (!rh->authState) turn.Failed();
}

}   // namespace

void rhCrypto(Rh *rh, Error *e) {
    // Only an answer to a challenge of the gate.
    if (!rh->gateEntered) {
        e->Set(MsgServer::UnknownCommand);
        return;
    }
    RouteCheck c(rh);
    c.L = rh->settings->MimCheck();
    c.S = rh->settings->Security();

    StrPtr *tokenV = rh->GetVar("token", e);
    if (e->Test()) return;
    StrBuf token(*tokenV);
    StrPtr *ipaddr = rh->GetVar("ipaddr");
    rh->GetAddress(NAF_PORT, c.own);
    while (rh->GetVar(StrOps::Indexed("daddr", c.route.hops))) c.route.hops++;
    const int n = c.route.hops;
    rh->intermediaries = n;
    rh->relayUser.Clear();
    c.route.words.assign((size_t)n + 1, 0);
    c.daddr = rh->GetVar("daddr");

    if (n == 0) {
        // A direct client told us where it connected.
        if (c.daddr && c.L > 1 && *c.daddr != c.own) {
            c.problems = 1;
            c.route.words[0] |= P_CLIENT_ADDRESS;
        }
    } else if (!WalkHops(c, e)) {
        return;
    }

    // Old clients send no destination.
    if (!c.daddr && c.L > 3) {
        c.problems++;
        c.route.words[(size_t)c.lastHop] |= P_NO_DADDR;
    }

    rh->authState = 0;
    if (c.problems > 0) {
        rh->relayUser.Clear();
        e->Clear();
        e->Set(MsgServer::RouteProblem);
        WriteRoute(rh, c.route);
        rh->authState = 5;
        return;
    }
    if (!e->Test() && !token.IsEmpty() && rh->caller && !BindProofs(c, ipaddr, e)) return;

    WriteRoute(rh, c.route);
    if (!rh->caller || rh->caller->challenge.IsEmpty() || e->Test()) return;
    RecogniseProof(rh, token);
}
