// The login engine: one turn per call. The login state word S says which
// steps are left; it travels to the client in "state" and comes back with
// "dm-Login", bound by the "func2" token. A login ends with a ticket: a
// per-user secret (all hosts) and a per-host secret, kept scrambled in the
// user and ticket rows; the client holds MD5 of the secret (and the host),
// enciphered under its password's digest for clients that can take it.
#pragma once

#include <cstdint>

#include "support/error.h"
#include "support/handlers.h"
#include "support/strbuf.h"

class Rh;
class StrBufDict;
struct DmrUser;

enum LoginStateBits : int {
    LS_SSO = 0x0001,
    LS_SSO_ANSWER = 0x0002,
    LS_PROMPT = 0x0004,
    LS_VERIFY = 0x0008,
    LS_TICKET = 0x0010,
    LS_ALL_HOSTS = 0x0020,
    LS_PRINT = 0x0040,
    LS_OTHER_USER = 0x0080,
    LS_FORWARD_AFTER = 0x0100,
    LS_NEW_USER = 0x0200,
    LS_REPLICA_PROMPT = 0x0400,
    LS_NESTED = 0x0800,
    LS_SECOND_FACTOR = 0x1000,
    LS_FORWARD_FIRST = 0x2000,
    LS_MASTER_DONE = 0x4000,
};

// One turn of a login.
void RhLogin(Rh *rh, const StrPtr &user, const StrPtr *answer, const StrPtr *host, int S, Error *e);
// A login nested in another command's gate: 0 failed, 1 logged in here.
int RhAutoLogin(Rh *rh, Error *e);

// The ticket step: the ticket, its end date, the reply.
void RhIssueTicket(Rh *rh, DmrUser &row, const StrPtr *host, int S, int delay, Error *e);
// The new end date of the user's ticket at now (a new ticket, or an
// extension by a third of the timeout, never past now + timeout; timeout
// 0: no end, 0x7FFFFFFF).
int64_t TicketEndDate(bool newTicket, int64_t end, int64_t now, int64_t timeout);
// Ends (clear) or resets the second factor of the user's ticket rows: one
// host's, or all (others: all but that host's). Persistent approvals stay
// unless force. The number of rows written.
int UpdateUserTickets(Rh *rh, const DmrUser &row, const StrPtr *host, bool force, bool clear, bool others, Error *e);

// What a login asked for that the client's callback must not change: the
// host of the ticket.
class LoginTurn : public LastChance {
public:
    bool haveHost = false;
    StrBuf host;
    // A nested login's outcome, for the command that started it.
    Error nestedError;
    bool nestedDone = false;
};
LoginTurn *RhLoginTurn(Rh *rh, bool create, Error *e);
void RhDropLoginTurn(Rh *rh);
// The arguments of a login forwarded to the master ("-p", "-a", "-h"
// host, the user when a super user names one), as positional variables.
void RhLoginForwardArgs(const StrPtr &user, const StrPtr *host, int S, StrBufDict &args);
// Ends a login: the nested dispatch of another command, or the command.
void RhEndLogin(Rh *rh, int S, Error *e);
