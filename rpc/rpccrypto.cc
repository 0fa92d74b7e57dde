/*
 * Adds an intermediary's own hop to a login answer and proves that hop with its service user's
 * ticket. State builds up over three calls in order: SetUserTicket names the user and ticket file,
 * SetChallenge keeps the server's token and looks for the ticket, and ForwardCrypto uses both when
 * the client's answer arrives. TicketProof keeps no state and supplies the part of the hash that
 * depends on the secret.
 */
#include "rpc/rpccrypto.h"

#include <cctype>

#include "net/netportparser.h"
#include "support/digest.h"
#include "support/mangle.h"
#include "support/strops.h"
#include "sys/ticketfile.h"

void RpcCryptoInfo::SetUserTicket(const StrPtr &u, const StrPtr &file) {
    user.Set(u);
    ticketFile.Set(file);
}

void RpcCryptoInfo::SetChallenge(const StrPtr &t, const StrPtr &address, Error *e) {
    token.Set(t);
    serverAddress.Set(address);
    // Cleared ahead of the early returns, so a ticket found for an earlier challenge cannot be
    // used for this one.
    ticket.Clear();
    if (user.IsEmpty() || ticketFile.IsEmpty() || address.IsEmpty()) return;
    TicketFile file(ticketFile);
    file.Load(e);
    if (e->Test()) return;
    if (const StrPtr *found = file.GetTicket(address, user)) ticket.Set(*found);
}

void RpcCryptoInfo::TicketProof(const StrPtr &secret, const StrPtr &u, const StrPtr &host, StrBuf &out, Error *e) {
    Mangle m;
    StrBuf scrambled;
    m.DoIt(secret, u, scrambled, 0, StrOps::IsHex32(secret), e);
    if (e->Test()) return;
    MD5 md5;
    md5.Update(scrambled);
    if (!host.IsEmpty()) md5.Update(host);
    out.Clear();
    md5.Final(out);
}

void RpcCryptoInfo::ForwardCrypto(Rpc *client, Rpc *server, Error *e) {
    // Counting stops at the first gap. With daddr0 and daddr1 present i becomes 2, so this hop
    // writes caddr2, daddr2, svrname2 and dhash2 and takes its host from daddr1.
    int i = 0;
    while (client->GetVar("daddr", i)) ++i;

    StrRef n, v;
    for (int k = 0; client->GetVar(k, n, v); ++k)
        if (n != "func") server->SetVar(n, v);

    StrBuf caddrName = i == 0 ? StrBuf("caddr") : StrOps::Indexed("caddr", i);
    StrBuf attackName = i == 0 ? StrBuf("attack") : StrOps::Indexed("attack", i);
    StrBuf forged;
    bool attacked = false;
    if (StrPtr *c = client->GetVar(caddrName)) {
        attacked = true;
        forged.Set(c->IsEmpty() ? StrRef("forged") : StrRef(*c));
        server->SetVar(attackName, forged);
    }
    StrBuf seen, onward;
    client->GetPeerAddress(NAF_NUMERIC, seen);
    server->GetPeerAddress(NAF_PORT, onward);
    server->SetVar(caddrName, seen);
    server->SetVar(StrOps::Indexed("daddr", i), onward);
    server->SetVar(StrOps::Indexed("svrname", i), user);

    // The host this hop was dialled at.
    StrPtr *dialled = i == 0 ? client->GetVar("daddr") : client->GetVar("daddr", i - 1);
    StrBuf host;
    if (dialled && !dialled->IsEmpty()) {
        // A local Error keeps an address that does not parse from failing the whole message: host
        // stays empty and TicketProof leaves it out.
        Error pe;
        NetPortParser pp(*dialled, &pe);
        if (!pe.Test()) host.Set(pp.Host());
    }
    // Without a ticket there is nothing to prove (as the server's own
    // proofs are empty for an empty secret).
    StrBuf proof;
    if (!ticket.IsEmpty()) TicketProof(ticket, user, host, proof, e);
    if (e->Test()) {
        server->ClearSend();
        return;
    }
    MD5 md5;
    if (attacked) md5.Update(i == 0 ? StrRef("caddr") : StrRef(forged));
    md5.Update(user);
    md5.Update(proof);
    md5.Update(token);
    md5.Update(onward);
    StrBuf dhash;
    md5.Final(dhash);
    server->SetVar(StrOps::Indexed("dhash", i), dhash);
    server->InvokeOne("crypto");
}
