// The second factor: a step machine (one turn per call) that lists the
// methods "auth-pre-2fa" offers, starts one with "auth-init-2fa", prompts
// for the code and checks it (or polls an external approval) with
// "auth-check-2fa". The approval is the second-factor state (UTstate) of
// the user's ticket row for the host; the command gate admits a user who
// needs a second factor only when that state says "validated".
//
// Step word F (travels in "state", bound by "func2"): 0x01 release at the
// end (else end the nested dispatch), 0x02 super-user override, 0x04
// persistent, 0x08 method given, 0x10 check-auth, 0x20 answer to the code
// prompt, 0x40 scripted (-S), 0x80 restart.
#pragma once

#include <utility>
#include <vector>

#include "support/error.h"
#include "support/handlers.h"
#include "support/strbuf.h"

class Rh;
struct DmrTicket;
struct DmrUser;

enum SecondFactorState : int {
    SF_SCHEME = 0x00FF,
    SF_VALIDATED = 0x0100,
    SF_PERSISTENT = 0x0200,
    SF_FORCED = 0x0400,
    SF_SKIPPED = 0x0800,
    SF_WAITING = 0x1000,
    SF_TOKEN = 0x2000,
    SF_PRE_RAN = 0x4000,
    SF_REJECTED = 0x8000,
};

// The words of a state: "validated" or "required", then "persistent",
// "forced", "skipped", "waiting", "token", "rejected" as they hold.
void SecondFactorWords(int state, StrBuf &out);

// The methods offered in this command ("2faMethods"), and what the
// connection asked for: the host and method of the turn, so that the
// client's callback cannot switch them.
class SecondFactorMethods : public LastChance {
public:
    std::vector<std::pair<StrBuf, StrBuf>> methods;
    bool preRan = false;
    bool haveHost = false;
    StrBuf host, method;
    // A nested exchange's failure, handed to the command that started it.
    Error nestedError;
    bool nestedDone = false;

    const StrPtr *Find(const StrPtr &id) const;
};
SecondFactorMethods *RhSecondFactorMethods(Rh *rh, bool create, Error *e);
void RhDropSecondFactorMethods(Rh *rh);

// 0 failed (e says why), 1 methods listed, 2 approve without a factor.
int RhRunPreSecondFactor(Rh *rh, SecondFactorMethods &methods, DmrTicket &row, Error *e);
// 0 failed, 1 success, 2 pending (checks of the external scheme).
int RhRunSecondFactorTrigger(Rh *rh, DmrTicket &row, bool check, const StrPtr *method, const StrPtr *answer,
                             StrBuf *challengeOut, bool setVars, Error *e);
bool RhHasSecondFactorTriggers(Rh *rh, Error *e);

// One turn; true when it waits for the client's "dm-Login2".
bool RhLogin2(Rh *rh, const StrPtr &user, const StrPtr *answer, const StrPtr *host, const StrPtr *method, int F,
              Error *e);
void RhEndLoginStep(Rh *rh, int F, Error *e);
// 0 failed, 1 done here, 2 done through the authentication server.
int RhStartSecondFactor(Rh *rh, const DmrUser *row, const StrPtr *host, bool other, bool release, Error *e);
// 1 approved, 2 approved elsewhere, 3 rejected, 4 pending, 0 not approved.
int RhCheckSecondFactor(Rh *rh, DmrTicket &row, bool remote, Error *e);
// The command gate's second-factor step for the caller's ticket.
void RhSecondFactorGate(Rh *rh, Error *e);
void RhLogSecondFactorEvent(Rh *rh, const DmrTicket &row, bool success, const ErrorId &message);
