// The last step of a login: the user's ticket secret (all hosts) and the
// host's, their end date, the ticket the client keeps (enciphered under
// the password's digest for clients from level 68), the reply, and what
// follows (the second factor, the end of the command).
#include <unistd.h>

#include <vector>

#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/ident/dmusers.h"
#include "schema/dmrrows.h"
#include "schema/vocabusers.h"
#include "server/auth/msglogin.h"
#include "server/auth/rh2fa.h"
#include "server/auth/rhauth.h"
#include "server/auth/rhlogin.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"

#include "server/frame/serversettings.h"
#include "support/datetime.h"
#include "support/mangle.h"
#include "support/protolevels.h"
#include "support/strdict.h"
#include "support/tunables.h"

namespace {

// The largest value a signed 32-bit end date can hold. Because it is later than any real date
// stored there, the plain comparison with now needs no special case.
constexpr int64_t NoEnd = 0x7FFFFFFF;

}   // namespace

// With timeout 43200 the step is 14400. A ticket with 10000 left gets 24400, and one with 30000
// left would get 44400, so it is cut to now + 43200. An end date beyond a timeout that has since
// been shortened is pulled back the same way.
int64_t TicketEndDate(bool newTicket, int64_t end, int64_t now, int64_t timeout) {
    if (!timeout) return NoEnd;
    if (newTicket) return now + timeout;
    const int64_t third = timeout / 3;
    if (third + (end - now) > timeout) return now + timeout;
    return end + third;
}

// Without others, a given host selects its one row; otherwise all of the user's rows are read and
// others skips the host's. A user without a second factor has nothing to reset, so only clear goes
// on. An error in the loop returns the number written so far.
int UpdateUserTickets(Rh *rh, const DmrUser &row, const StrPtr *host, bool force, bool clear, bool others, Error *e) {
    // 1.
    if (!(row.USauth & UA_SECOND_FACTOR) && !clear) return 0;
    // 2.
    std::vector<DmrTicket> rows;
    if (host && !others) {
        DmrTicket t;
        if (rh->dm->GetTicket(row.USuser, *host, t, 0, e)) rows.push_back(t);
    } else {
        RhTicketRows(rh, row.USuser, rows, e);
    }
    if (e->Test()) return 0;
    // 3.
    const int persist = Tunables::Get(TN_AUTH_2FA_PERSIST);
    const int32_t now = (int32_t)DateTime::Now();
    int count = 0;
    for (DmrTicket &t : rows) {
        if (!force && (t.UTstate & SF_PERSISTENT) && persist != 0) continue;
        if (others && host && !StrPtr::SCompare(t.UThost, *host)) continue;
        // Emptying the secret ends the ticket on that host; a plain reset touches only the second
        // factor's state.
        if (clear) t.UTticket.Clear();
        t.UTstate = 0;
        t.UTupdate = now;
        if (rh->dm->PutTicket(t, clear ? 1 : 0, e) > 0) count++;
        if (e->Test()) return count;
    }
    return count;
}

// Builds the new secrets and end date in u and row first, and writes them only after the delay, so
// a command terminated while it sleeps changes nothing. The reply follows the writes, so the
// client never gets a ticket whose rows failed to be stored.
void RhIssueTicket(Rh *rh, DmrUser &u, const StrPtr *host, int S, int delay, Error *e) {
    DmCaller *caller = rh->caller;
    const StrPtr &ticketHost = host ? *host : rh->clientAddress;

    // 1.
    const int64_t now = DateTime::Now();
    const bool own = caller && !StrPtr::SCompare(u.USuser, caller->user.USuser);
    int64_t timeout = own ? caller->timeout : DmCaller::UserTimeout(rh->dm, u.USuser, e);
    if (e->Test()) return;

    // 2.
    DmrTicket row;
    rh->dm->GetTicket(u.USuser, ticketHost, row, 1, e);
    if (e->Test()) return;

    // 3.
    const bool fresh = u.USticket.IsEmpty() || u.USenddate <= now;
    // Set when a still valid user ticket meets a host without a secret: the host row must then be
    // written although nothing else is new.
    bool changed = false;
    if (fresh) {
        StrBuf tUser, tHost;
        // The host's secret is made from the user's, and both are scrambled with the user name,
        // which must be the same name when they are read back.
        MakeChallenge(tUser, u.USuser);
        MakeChallenge(tHost, tUser);
        StoreSecret(tUser, u.USuser, u.USticket);
        StoreSecret(tHost, u.USuser, row.UTticket);
    }
    int64_t end = TicketEndDate(fresh, u.USenddate, now, timeout);

    // 4.
    StrBuf T;
    UnscrambleSecret(u.USticket, u.USuser, T, e);
    if (e->Test()) return;
    // Only this host gets a new secret. The user's secret stays as it is, so tickets already held
    // on other hosts go on working.
    if (row.UTticket.IsEmpty()) {
        StrBuf tHost;
        MakeChallenge(tHost, T);
        StoreSecret(tHost, u.USuser, row.UTticket);
        changed = true;
    }
    // 5.
    if (end < 0 || end > NoEnd) end = NoEnd;
    // The clamp above makes this cast fit: 1700000000 + 600000000 is past 2147483647 and becomes
    // NoEnd.
    u.USenddate = (int32_t)end;

    // 6.
    if (delay > 0) {
        sleep((unsigned)delay);
        if (rh->IsTerminated(1)) {
            e->Set(MsgServer::Terminated);
            return;
        }
    }
    // 7.
    u.USattempts = 0;
    // 8.
    if (fresh) {
        // A new user secret ends the tickets of the other hosts. This host is left out because its
        // row, still in memory, is written just below.
        UpdateUserTickets(rh, u, &ticketHost, false, true, true, e);
        if (e->Test()) return;
        if (!(row.UTstate & SF_PERSISTENT)) {
            row.UTstate = 0;
            row.UTupdate = (int32_t)now;
        }
    }
    // 9, 10.
    if (fresh || changed) rh->dm->PutTicket(row, 1, e);
    if (e->Test()) return;
    // Stores the end date, the secret and the cleared count of failed attempts together.
    rh->dm->PutUser(u, 0, 1, e);
    if (e->Test()) return;

    // 11. The ticket the client keeps.
    StrBuf K;
    if ((S & LS_ALL_HOSTS) || (Tunables::Get(TN_DM_USER_INSECURELOGIN) && u.UStype != UT_SERVICE)) {
        Md5Of(K, T);
    } else {
        StrBuf tHost;
        UnscrambleSecret(row.UTticket, u.USuser, tHost, e);
        if (e->Test()) return;
        Md5Of(K, tHost, &ticketHost);
    }

    // 12. Enciphered under what the client knows.
    const bool ldapUser = (u.USauth & UA_METHOD_MASK) == UA_LDAP;
    // The cipher needs a password digest held here, which users checked by a trigger or a
    // directory do not supply.
    if (rh->clientLevel >= ClientLevels::EncipheredTicket && (!rh->UsesExternalAuth() || rh->UsesLdapAuth()) &&
        !ldapUser) {
        StrBuf P;
        bool encipher = true;
        if (!(S & LS_OTHER_USER)) {
            UnscrambleSecret(u.USpassword, u.USuser, P, e);
        } else if (caller) {
            // A caller logging in another user does not know that user's password, so the key is
            // what the caller's own connection proved: its password digest, or the ticket value it
            // holds, rebuilt from the stored secret.
            DmrUser me;
            DmrTicket myTicket;
            rh->dm->GetUser(caller->user.USuser, me, e);
            if (!e->Test()) rh->dm->GetTicket(me.USuser, rh->clientAddress, myTicket, 1, e);
            if (e->Test()) return;
            encipher = !me.USpassword.IsEmpty() && me.USpassword != DmvPassword::MaskText;
            StrBuf secret;
            if (encipher) {
                switch (rh->authState) {
                case 1: UnscrambleSecret(me.USpassword, me.USuser, P, e); break;
                case 4:
                    UnscrambleSecret(myTicket.UTticket, me.USuser, secret, e);
                    Md5Of(P, secret, &rh->clientAddress);
                    break;
                case 3:
                    UnscrambleSecret(me.USticket, me.USuser, secret, e);
                    Md5Of(P, secret, &rh->clientAddress);
                    break;
                case 2:
                    UnscrambleSecret(me.USticket, me.USuser, secret, e);
                    Md5Of(P, secret);
                    break;
                default: encipher = false;   // nothing the connection proved
                }
            }
        } else {
            encipher = false;
        }
        if (e->Test()) return;
        if (encipher) {
            StrBuf N, X;
            MakeChallenge(N, u.USuser);
            Mangle m;
            m.SetScrambleTable(GetScrambleTable());
            // Only N is sent, never X: a client that knows P can compute X from N and undo the
            // exclusive-or.
            m.DoIt(N, P, X, 0, true, e);
            if (!e->Test()) Mangle::Xor(K, X, e);
            if (e->Test()) return;
            rh->SetVar("digest", N);
        }
    }

    // 13. The reply.
    if ((S & LS_PRINT) && rh->clientLevel < ClientLevels::EncipheredTicket) {
        e->Set(MsgLogin::TicketText) << K;
    } else {
        if (S & LS_PRINT) rh->SetVar("output", "");
        rh->SetServerAddressVar();
        rh->SetVar("data", K);
        rh->SetVar("user", u.USuser);
        rh->SetVar("data2", "login");
        if (rh->replicaLevel && !(S & LS_REPLICA_PROMPT)) rh->SetVar("noprompt", "");
        rh->Invoke("client-SetPassword");
        if (!(S & LS_PRINT) && !(rh->taggedOutput && rh->apiLevel >= ClientLevels::TaggedLoginMessage))
            e->Set(MsgLogin::LoggedIn) << u.USuser;
    }
    // K is not used again, so the ticket is wiped from this buffer.
    for (int i = 0; i < K.Length(); i++) K.Text()[i] = 0;

    // 14.
    if ((u.USauth & UA_SECOND_FACTOR) && (row.UTstate & SF_VALIDATED)) S &= ~LS_SECOND_FACTOR;

    // 15.
    if (rh->taggedOutput && rh->apiLevel >= ClientLevels::TaggedLoginMessage) {
        rh->SetVar("User", u.USuser);
        // Sent as time left, not as a date: an end 43200 after now goes out as 43200.
        if (u.USenddate) rh->SetVar("TicketExpiration", StrNum((int64_t)u.USenddate - now));
        if (u.USpassexpire) rh->SetVar("PasswordExpiration", StrNum((int64_t)u.USpassexpire - now));
        if (u.USauth & UA_SECOND_FACTOR) {
            StrBuf words;
            SecondFactorWords(row.UTstate, words);
            rh->SetVar("2FA", words);
        }
        rh->Invoke("client-FstatInfo");
    }

    // 16.
    if (!(S & LS_FORWARD_AFTER)) {
        // After ForwardFirst the master has already handled this login, so the local message is
        // dropped; an error is still reported.
        if ((S & LS_MASTER_DONE) && !e->Test()) e->Clear();
        rh->ReportError(e);
        if (S & LS_SECOND_FACTOR) {
            RhStartSecondFactor(rh, &u, &ticketHost, S & LS_OTHER_USER, !(S & LS_NESTED), e);
            return;
        }
        RhEndLogin(rh, S, e);
        return;
    }

    // 17. The master logs the client in too: its messages are the ones
    // the client sees, and the local ticket is already with the client.
    e->Clear();
    // This path does not go through RhEndLogin, so it has to forget the challenges and drop the
    // turn itself.
    RhForgetChallenges(rh);
    rh->WaitFlowAcks();
    StrBufDict args;
    // Passes host, not ticketHost, so "-h" is forwarded only when a host was named.
    RhLoginForwardArgs(u.USuser, host, S, args);
    const int noWait = rh->noJournalWait;
    rh->noJournalWait = 1;
    int failed = 0;
    rh->ForwardRequest(&args, "user-login", nullptr, (S & LS_NESTED) ? 1 : 0, &failed, 0, e);
    // Restored before the error test, so the setting covers this one forward even when it fails.
    rh->noJournalWait = noWait;
    if (e->Test()) return;
    if (S & LS_SECOND_FACTOR) {
        RhStartSecondFactor(rh, &u, &ticketHost, S & LS_OTHER_USER, !(S & LS_NESTED), e);
        return;
    }
    if (S & LS_NESTED) {
        // Lets RhAutoLogin, waiting in its nested dispatch, return 1.
        if (LoginTurn *t = RhLoginTurn(rh, false, e)) t->nestedDone = true;
        rh->EndDispatch();
    } else {
        RhDropLoginTurn(rh);
    }
}
