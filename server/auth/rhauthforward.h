// Commands and login steps passed to the authentication server ("Q9AUTH")
// or, on a server that forwards logins, to its target: a connection of its
// own for one command, the client's identity presented, every answer
// relayed back to the client.
#pragma once

class Error;
class Rh;

enum RhAuthForwardKind {
    AUTHFWD_AS_SENT = 0,    // the client's message as it came
    AUTHFWD_LOGIN = 1,      // "user-login"
    AUTHFWD_LOGIN2 = 2,     // "user-login2"
    AUTHFWD_CHECK2FA = 3,   // "server-check2fa"
};

// replica: announce the connection as a replica's (journal waits come
// back); mustPrompt: the other server must prompt the client itself.
// For kinds 1-3 a failure the other server reported is left in e for the
// login code; kind 0 ends the client's command.
void RhForwardToAuth(Rh *rh, bool replica, bool mustPrompt, int kind, Error *e);
// One login step on the authentication server: true without failure.
bool RhRemoteAuth(Rh *rh, int kind, bool flag, Error *e);

// Handlers of the forwarding tables.
void forwardToAuthServer(Rh *rh, Error *e);
void forwardLoginToMaster(Rh *rh, Error *e);
