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

}   // namespace

void rhCrypto(Rh *rh, Error *e) {
    // 1. Only an answer to a challenge of the gate.
    if (!rh->gateEntered) {
        e->Set(MsgServer::UnknownCommand);
        return;
    }
    ServerSettings *s = rh->settings;
    const int L = s->MimCheck();
    const int S = s->Security();

    // 2.
    StrPtr *tokenV = rh->GetVar("token", e);
    if (e->Test()) return;
    StrBuf token(*tokenV);
    StrPtr *ipaddr = rh->GetVar("ipaddr");
    StrBuf own;
    rh->GetAddress(NAF_PORT, own);
    Route route;
    while (rh->GetVar(StrOps::Indexed("daddr", route.hops))) route.hops++;
    const int n = route.hops;
    rh->intermediaries = n;
    rh->relayUser.Clear();
    route.words.assign((size_t)n + 1, 0);
    int problems = 0;
    StrPtr *daddr = rh->GetVar("daddr");
    int lastHop = 0;

    if (n == 0) {
        // 3. A direct client told us where it connected.
        if (daddr && L > 1 && *daddr != own) {
            problems = 1;
            route.words[0] |= P_CLIENT_ADDRESS;
        }
    } else {
        // 4. Each hop from the server's side back to the client's.
        for (int i = n - 1; i >= 0; i--) {
            lastHop = i + 1;
            StrPtr *H = i == 0 ? daddr : rh->GetVar(StrOps::Indexed("daddr", i - 1));
            StrPtr *D = rh->GetVar(StrOps::Indexed("daddr", i));
            StrBuf hName = H ? StrBuf(*H) : StrBuf();
            // What the hop's digest covers so far (MD5 over the texts fed
            // in order is MD5 over their concatenation).
            StrBuf A;
            if (i == n - 1 && L > 2 && D && *D != own) {
                problems++;
                route.words[(size_t)n] |= P_HOP_ADDRESS;
            }
            if (i == 0 && rh->GetVar("attack")) A.Append("caddr");
            if (StrPtr *attack = rh->GetVar(StrOps::Indexed("attack", i))) {
                A.Append(*attack);
                route.words[(size_t)i + 1] |= P_ATTACK;
                if (L > 2) problems++;
            }
            bool split = L > 4 || S > 4;
            bool vouched = false;
            StrPtr *svc = rh->GetVar(StrOps::Indexed("svrname", i));
            // What goes into both digests once they part ways.
            StrBuf common, proofA, proofB;
            if (split) {
                if (!svc) {
                    problems++;
                    route.words[(size_t)i + 1] |= P_NO_USER;
                    if (S > 4 && !e->Test()) e->Set(MsgServer::IntermediaryAuth) << hName;
                } else {
                    common.Set(*svc);
                    DmrUser u;
                    Error re;
                    bool known = rh->dm->GetUser(*svc, u, &re);
                    StrBuf tHost = HostOf(H);
                    DmrTicket t;
                    if (!re.Test()) rh->dm->GetTicket(*svc, tHost, t, 1, &re);
                    if (re.Test()) {
                        WriteRoute(rh, route);
                        rh->authState = 5;
                        *e = re;
                        return;
                    }
                    bool bad = false;
                    if (!known) {
                        route.words[(size_t)i + 1] |= P_NO_USER;
                        bad = true;
                    } else if (u.USticket.IsEmpty()) {
                        route.words[(size_t)i + 1] |= P_NO_TICKET;
                        bad = true;
                    } else if (u.USenddate && u.USenddate < DateTime::Now()) {
                        route.words[(size_t)i + 1] |= P_TICKET_EXPIRED;
                        bad = true;
                    } else {
                        HeldTicketProof(u.USticket, *svc, nullptr, tHost, proofA);
                        HeldTicketProof(t.UTticket, *svc, &tHost, tHost, proofB);
                    }
                    if (bad) {
                        problems++;
                        if (S > 4 && !e->Test()) e->Set(MsgServer::IntermediaryAuth) << hName;
                    }
                }
            } else if (svc && !svc->IsEmpty()) {
                // Below the checking levels no hop needs a service user,
                // but a hop that has one vouches with it: its digest then
                // covers the user and the proof of its ticket.
                vouched = true;
                common.Set(*svc);
                DmrUser u;
                DmrTicket t;
                Error re;
                const StrBuf tHost = HostOf(H);
                if (rh->dm->GetUser(*svc, u, &re) && !re.Test() && !u.USticket.IsEmpty()) {
                    rh->dm->GetTicket(*svc, tHost, t, 1, &re);
                    HeldTicketProof(u.USticket, *svc, nullptr, tHost, proofA);
                    if (!re.Test()) HeldTicketProof(t.UTticket, *svc, &tHost, tHost, proofB);
                }
            }
            // 5.
            if (!rh->caller) return;
            // 6. The hop must be a server this one knows, with that user.
            if (S > 5) {
                if (!H) {
                    problems++;
                    route.words[(size_t)i + 1] |= P_NO_DADDR;
                } else if (svc) {
                    DmrServer row;
                    Error fe;
                    int found = rh->dm->FindServerByAddress(*H, svc, row, &fe);
                    if (!found) {
                        problems++;
                        route.words[(size_t)i + 1] |= P_NO_SERVER;
                        if (!e->Test()) e->Set(MsgServer::IntermediaryNoServer) << hName;
                    } else if (row.SVuser.IsEmpty()) {
                        problems++;
                        route.words[(size_t)i + 1] |= P_SERVER_NO_USER;
                        if (!e->Test()) e->Set(MsgServer::IntermediaryNoUser) << hName;
                    } else if (found < 0) {
                        problems++;
                        route.words[(size_t)i + 1] |= P_SERVER_USER;
                        if (!e->Test()) e->Set(MsgServer::IntermediaryUserMismatch) << hName;
                    }
                }
            }
            // 7, 8. The hop's digest over what it saw.
            auto hashOf = [&](bool withUser, const StrBuf &proof) {
                StrBuf text(A), out;
                if (withUser) text << common << proof;
                text << rh->caller->challenge;
                if (D) text << *D;
                MD5 md5;
                md5.Update(text);
                md5.Final(out);
                return out;
            };
            // Each digest the hop may have sent, and whether it holds a
            // proof of the hop's ticket (an empty proof is one any peer
            // could make).
            std::vector<std::pair<StrBuf, bool>> accepted;
            if (split) {
                if (!proofA.IsEmpty()) accepted.emplace_back(hashOf(true, proofA), true);
                if (!proofB.IsEmpty()) accepted.emplace_back(hashOf(true, proofB), true);
            } else {
                accepted.emplace_back(hashOf(false, proofA), false);
                if (vouched) {
                    accepted.emplace_back(hashOf(true, StrBuf()), false);
                    if (!proofA.IsEmpty()) accepted.emplace_back(hashOf(true, proofA), true);
                    if (!proofB.IsEmpty()) accepted.emplace_back(hashOf(true, proofB), true);
                }
            }
            StrPtr *dhash = rh->GetVar(StrOps::Indexed("dhash", i));
            bool matched = false, proved = false;
            for (const auto &[h, withProof] : accepted)
                if (dhash && *dhash == h) {
                    matched = true;
                    proved = proved || withProof;
                }
            // The hop that connected here proved who it is: the servers'
            // calls it relays may pass as its own (the remote-call gate).
            if (i == n - 1 && proved && svc) rh->relayUser.Set(*svc);
            if (!matched) {
                problems++;
                route.words[(size_t)i + 1] |= P_HASH;
                if (S > 4 && !e->Test()) e->Set(MsgServer::IntermediaryAuth) << hName;
            }
        }
        if (L > 1 && rh->GetVar("attack")) problems++;
    }

    // 5. Old clients send no destination.
    if (!daddr && L > 3) {
        problems++;
        route.words[(size_t)lastHop] |= P_NO_DADDR;
    }

    // 6.
    rh->authState = 0;
    if (problems > 0) {
        rh->relayUser.Clear();
        e->Clear();
        e->Set(MsgServer::RouteProblem);
        WriteRoute(rh, route);
        rh->authState = 5;
        return;
    }

    // 7. Proofs bound to the address the client dialled.
    if (!e->Test() && !token.IsEmpty() && rh->caller) {
        if (ipaddr || daddr) {
            if (ipaddr && L == 1 && *ipaddr != own) {
                e->Set(MsgServer::ResolvedPortAuth) << *ipaddr;
                WriteRoute(rh, route);
                return;
            }
            rh->caller->BindProofsToAddress(ipaddr ? *ipaddr : *daddr);
        }
        if (Tunables::Get(TN_RPC_IPADDR_MISMATCH)) {
            StrPtr *caddr = rh->GetVar("caddr");
            if (caddr) {
                if (*caddr != rh->clientAddress) {
                    e->Set(MsgServer::ClientAddressMismatch) << rh->clientAddress << *caddr;
                    WriteRoute(rh, route);
                    return;
                }
            } else if (n == 0 && rh->clientAddress != rh->peerAddress) {
                e->Set(MsgServer::ClientAddressMismatch) << rh->clientAddress << rh->peerAddress;
                WriteRoute(rh, route);
                return;
            }
        }
    }

    // 8.
    WriteRoute(rh, route);
    if (!rh->caller || rh->caller->challenge.IsEmpty() || e->Test()) return;

    // 9. Which proof the client knew.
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
