// What login, login2 and passwd share: the delay after failed password
// checks, the challenge sent with each password prompt (kept on the
// connection, so that a client can only answer the challenge it was given),
// the recovery of a password the client scrambled under that challenge,
// the strength rules, and the external-authentication triggers
// ("auth-check", "auth-check-sso", "auth-set", "service-check").
//
// Secrets (clear passwords, stored digests) never go to a log, a message
// or a trigger's command line; programs read them on standard input.
#pragma once

#include <cstdint>
#include <vector>

#include "support/error.h"
#include "support/handlers.h"
#include "support/strbuf.h"

class Rh;
struct DmrUser;

// Seconds to sleep after a password check, given the user's failed
// attempts ("dm.user.loginattempts" is the threshold).
int LoginDelay(int failedAttempts);
int LoginDelay(int failedAttempts, int threshold);

// Appends a fresh challenge for the user: MD5 (upper-case hex) over the
// nanoseconds, the seconds and a random number, then the user name. The
// random part comes from the system's random source.
void MakeChallenge(StrBuf &out, const StrPtr &user);

// The 8-byte scramble table every scrambler of stored secrets loads.
const unsigned char *GetScrambleTable();

// The stored form of a secret (32 hex digits, or a password text) and
// back: scrambled and unscrambled under the user name.
void StoreSecret(const StrPtr &secret, const StrPtr &user, StrBuf &out);
void UnscrambleSecret(const StrPtr &stored, const StrPtr &user, StrBuf &out, Error *e);
// MD5 of the texts in order, 32 upper-case hex digits.
void Md5Of(StrBuf &out, const StrPtr &a, const StrPtr *b = nullptr, const StrPtr *c = nullptr);

// The clear password the client scrambled under the challenge. With a
// user row holding a password (and a client above level 57) the old
// password's digest is part of the key.
void RhDecodeClientPassword(Rh *rh, const StrPtr &user, const StrPtr &text, const StrPtr &challenge, const DmrUser *row,
                            StrBuf &out, Error *e);
void DecodeClientPassword(int clientLevel, const StrPtr &user, const StrPtr &text, const StrPtr &challenge,
                          const DmrUser *row, StrBuf &out, Error *e);

// Length ("dm.password.minlength") and two of lower case, upper case and
// other bytes.
void CheckPasswordStrength(const StrPtr &password, Error *e);

// Fails when the command has no "auth" trigger of the type.
bool CheckAuthTrigger(Rh *rh, int type, Error *e);

// Runs the triggers of one external-authentication type for the user with
// the client's scrambled text (or, for "auth-check-sso", its plain text).
// keep: remember the clear password (as the "passwd" handle) for a later
// "auth-set" in the same command.
void RhRunAuthTrigger(Rh *rh, const StrPtr &user, const StrPtr &text, int type, int keep, Error *e);

// Authentication events (user, host, method, outcome): they go to the
// server's "auth" structured log.
void RhLogAuthEvent(Rh *rh, const StrPtr &user, const StrPtr &host, const char *method, bool success, const Error *why);
// The host an authentication event names: the peer, else the client's
// "host"; with origin, the client an intermediary relays is added as the
// command entries add it (the password and LDAP checks do).
void RhAuthHost(Rh *rh, StrBuf &out, bool origin = false);

// The password a passwd kept from its auth-check for the auth-set.
class PasswdHandle : public LastChance {
public:
    explicit PasswdHandle(const StrPtr &text) : clear(text) {}
    ~PasswdHandle() override;
    const StrPtr &Text() const { return clear; }

private:
    StrBuf clear;
};

// Challenges the connection handed out in the running command, under a
// name per use ("digest", "mangle"). A client's echo is taken only when
// it is the one this connection sent.
class ChallengeHandle : public LastChance {
public:
    StrBuf value;
};
// A fresh challenge for the user, remembered under the name.
void RhIssueChallenge(Rh *rh, const char *name, const StrPtr &user, StrBuf &out, Error *e);
// The client's echo of the named variable; fails ("Password invalid.")
// when it is missing or not the remembered one.
bool RhTakeChallenge(Rh *rh, const char *name, StrBuf &out, Error *e);
void RhForgetChallenges(Rh *rh);
// The proof a client above level 55 sends for the clear secret P: P mixed
// with the "digest" challenge the server issued, then with the address an
// intermediary reports ("ipaddr", checked against our own when the
// man-in-the-middle check is 1, else "daddr"). P becomes that proof.
bool RhMixChallenge(Rh *rh, StrBuf &P, Error *e);

// Every ticket row of the user, in host order.
struct DmrTicket;
void RhTicketRows(Rh *rh, const StrPtr &user, std::vector<DmrTicket> &out, Error *e);
