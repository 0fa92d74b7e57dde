// RpcCryptoInfo: an intermediary's part in the login challenge.
//
// The server challenges a client with "client-Crypto" ("token", the
// challenge, and "serverAddress"); the client answers "crypto". An
// intermediary on the road records the challenge and looks up its service
// user's ticket for that server address (SetChallenge), and when the
// client's "crypto" passes through it adds its own hop entries
// (ForwardCrypto), so that the server can check every hop.
//
// Hop entries, i being the number of consecutive daddr<j> entries the
// message already has (this hop's index):
//   caddr (i = 0) or caddr<i>  the address this hop sees its client at
//                              (numeric, no port)
//   daddr<i>                   the address this hop connected on to
//                              (numeric, ":" and the port)
//   svrname<i>                 the service user
//   dhash<i>                   32 upper-case hex digits:
//       MD5( ["caddr" when i = 0 and "attack" is set]
//            + [attack<i> when set]
//            + service user
//            + TicketProof(ticket, service user, host of H(i))
//            + challenge
//            + daddr<i> )
//     where H(i) is the address the client dialled ("daddr") for i = 0,
//     else daddr<i-1>.
//   When the client already sent the caddr entry this hop must write (a
//   client cannot vouch for its own address), the forged value goes into
//   "attack" (i = 0) or attack<i>, and the hop writes its own.
#pragma once

#include "rpc/rpc.h"
#include "support/strbuf.h"

class RpcCryptoInfo {
public:
    RpcCryptoInfo() = default;

    // The service user and the ticket file to take its tickets from.
    void SetUserTicket(const StrPtr &user, const StrPtr &ticketFile);
    // Records a server's challenge and looks up the service user's ticket
    // for the server's address (none: the ticket stays empty).
    void SetChallenge(const StrPtr &token, const StrPtr &serverAddress, Error *e);

    // The client's "crypto" (the message being dispatched on client) goes
    // to server with this hop's entries added.
    void ForwardCrypto(Rpc *client, Rpc *server, Error *e);

    // The proof of a secret: the secret scrambled (Mangle; 32 hex digits
    // in hex mode, else as text) under the user name, then MD5 over that
    // and the host text; 32 upper-case hex digits.
    static void TicketProof(const StrPtr &secret, const StrPtr &user, const StrPtr &host, StrBuf &out, Error *e);

    const StrBuf &GetUser() const { return user; }
    const StrBuf &GetTicketFile() const { return ticketFile; }
    const StrBuf &GetToken() const { return token; }
    const StrBuf &GetServerAddress() const { return serverAddress; }
    const StrBuf &GetTicket() const { return ticket; }

private:
    StrBuf user, ticketFile, token, serverAddress, ticket;
};
