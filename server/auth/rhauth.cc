/*
 * Handles the password steps that login and passwd commands share. RhIssueChallenge stores a fresh
 * challenge among the command's handles and RhTakeChallenge accepts an echo only when it equals
 * the stored one, so a challenge has to be issued before RhRunAuthTrigger or RhMixChallenge can
 * use it. RhRunAuthTrigger joins these steps: it takes the challenge, decodes the password, feeds
 * it to an auth trigger on standard input and logs the outcome of a check. A clear password kept
 * by an auth-check waits in a PasswdHandle for the auth-set that consumes it.
 */
#include "server/auth/rhauth.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <memory>

#include "db/lockset.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmscan.h"
#include "schema/dmrrows.h"
#include "schema/vocabusers.h"
#include "server/auth/msglogin.h"
#include "server/frame/msgserver.h"
#include "server/frame/rh.h"
#include "server/frame/rhtrigger.h"
#include "server/frame/serversettings.h"
#include "server/frame/slogrh.h"
#include "support/datetime.h"
#include "support/debug.h"
#include "support/digest.h"
#include "support/mangle.h"
#include "support/protolevels.h"
#include "support/random.h"
#include "support/tunables.h"

// With a threshold of 3, two failures give 0, three give 1 and twelve give 10, where the delay
// stays; a threshold of 0 or less turns it off.
int LoginDelay(int count, int threshold) {
    if (count <= 0 || threshold <= 0 || count < threshold) return 0;
    int d = count - threshold + 1;
    return d > 10 ? 10 : d;
}

int LoginDelay(int count) { return LoginDelay(count, Tunables::Get(TN_DM_USER_LOGINATTEMPTS)); }

namespace {

// 0 to 999999 from the system's random source (the time-seeded generator
// only when the system has none).
int RandomPart() {
    uint32_t r = 0;
    size_t got = 0;
    while (got < sizeof r) {
        ssize_t n = getrandom(reinterpret_cast<unsigned char *>(&r) + got, sizeof r - got, 0);
        if (n > 0) {
            got += (size_t)n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            return RandomInRange(0, 999999);
        }
    }
    return (int)(r % 1000000u);
}

void SetTriggerVar(RhTrigger &t, const char *name, const StrPtr &value) {
    t.RemoveVar(name);
    t.SetVar(name, value);
}

}   // namespace

void MakeChallenge(StrBuf &out, const StrPtr &user) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    out << (int64_t)ts.tv_nsec << (int64_t)DateTime::Now() << RandomPart();
    StrBuf text(out);
    out.Clear();
    Md5Of(out, text, &user);
}

const unsigned char *GetScrambleTable() { return Mangle::ScrambleTable; }

// The parts run together with no separator, so both ends must hash the same texts in the same
// order; a null b or c is skipped.
void Md5Of(StrBuf &out, const StrPtr &a, const StrPtr *b, const StrPtr *c) {
    MD5 md5;
    md5.Update(a);
    if (b) md5.Update(*b);
    if (c) md5.Update(*c);
    out.Clear();
    md5.Final(out);
}

void StoreSecret(const StrPtr &secret, const StrPtr &user, StrBuf &out) { DmvPassword::Set(out, secret, user); }

void UnscrambleSecret(const StrPtr &stored, const StrPtr &user, StrBuf &out, Error *e) {
    Mangle m;
    m.SetScrambleTable(GetScrambleTable());
    out.Clear();
    m.DoIt(stored, user, out, 1, true, e);
}

void RhDecodeClientPassword(Rh *rh, const StrPtr &user, const StrPtr &text, const StrPtr &challenge, const DmrUser *row,
                            StrBuf &out, Error *e) {
    DecodeClientPassword(rh->clientLevel, user, text, challenge, row, out, e);
}

void DecodeClientPassword(int clientLevel, const StrPtr &user, const StrPtr &text, const StrPtr &challenge,
                          const DmrUser *row, StrBuf &out, Error *e) {
    StrBuf key;
    StrBuf old;
    // The old password joins the key only when the row holds a real one: an empty field or the
    // mask text falls back to challenge and user. Client and server must pick the same key, or the
    // password does not come back.
    if (clientLevel >= ClientLevels::PasswordUnderOld && row && !row->USpassword.IsEmpty() &&
        row->USpassword != DmvPassword::MaskText) {
        UnscrambleSecret(row->USpassword, row->USuser, old, e);
        if (e->Test()) return;
        Md5Of(key, challenge, &user, &old);
    } else {
        Md5Of(key, challenge, &user);
    }
    Mangle m;
    m.SetScrambleTable(GetScrambleTable());
    StrBuf clear;
    m.UnscrambleText(text, key, clear, e);
    if (e->Test()) return;
    out.Set(clear);
}

void CheckPasswordStrength(const StrPtr &password, Error *e) {
    int min = Tunables::Get(TN_DM_PASSWORD_MINLENGTH);
    if (password.Length() < min) {
        e->Set(MsgLogin::PasswordTooShort) << min;
        return;
    }
    bool lower = false, upper = false, other = false;
    for (int i = 0; i < password.Length(); i++) {
        unsigned char c = (unsigned char)password[i];
        if (c >= 'a' && c <= 'z') lower = true;
        else if (c >= 'A' && c <= 'Z') upper = true;
        else other = true;
    }
    // Digits, punctuation and bytes above 127 count as other, so with a minimum of 6 "abcdef" is
    // weak and "abcde1" passes.
    if ((int)lower + (int)upper + (int)other < 2) e->Set(MsgLogin::PasswordWeak);
}

bool CheckAuthTrigger(Rh *rh, int type, Error *e) {
    RhTrigger t(rh, StrRef("auth"), e);
    if (e->Test()) return false;
    if (!t.FindType(type)) {
        e->Set(MsgLogin::NoAuthTrigger) << RhTriggerTypeName(type);
        return false;
    }
    return true;
}

PasswdHandle::~PasswdHandle() {
    // The clear password does not outlive its use.
    for (int i = 0; i < clear.Length(); i++) clear.Text()[i] = 0;
}

void RhAuthHost(Rh *rh, StrBuf &out, bool origin) {
    if (!rh->PeerAddressText().IsEmpty()) out.Set(rh->PeerAddressText());
    else if (StrPtr *h = rh->GetVar("host")) out.Set(*h);
    else out.Clear();
    if (origin) RhAppendOriginHost(rh, out);
}

void RhLogAuthEvent(Rh *rh, const StrPtr &user, const StrPtr &host, const char *method, bool success,
                    const Error *why) {
    // A success may have its text too (the second factor's approvals).
    RhLogAuth(rh, user, host.IsEmpty() ? nullptr : &host, StrRef(method), success ? 1 : 0,
              why && why->GetErrorCount() ? why : nullptr);
}

void RhRunAuthTrigger(Rh *rh, const StrPtr &user, const StrPtr &text, int type, int keep, Error *e) {
    // 1. An auth-set takes the old password an auth-check kept.
    StrBuf oldClear;
    // The kept password is copied out before its handle is deleted, and before any check that can
    // fail, so a failed auth-set uses it up as well. With nothing kept, the trigger reads an empty
    // first line.
    if (type == TRIG_AUTH_SET) {
        if (LastChance *h = rh->Handles().Get("passwd")) {
            if (auto *p = dynamic_cast<PasswdHandle *>(h)) oldClear.Set(p->Text());
            delete h;
        }
    }

    // 2.
    if (!CheckAuthTrigger(rh, type, e)) return;
    RhTrigger t(rh, StrRef("auth"), e);
    if (e->Test()) return;

    // 3. The clear password.
    StrBuf clear;
    PasswdHandle *made = nullptr;
    // The SSO text arrives unscrambled and needs no challenge. For the other types the null row
    // keeps the old password out of the key, and an empty text reaches the trigger as an empty
    // line.
    if (type != TRIG_AUTH_CHECK_SSO) {
        StrBuf challenge;
        if (!RhTakeChallenge(rh, "mangle", challenge, e)) return;
        if (!text.IsEmpty()) RhDecodeClientPassword(rh, user, text, challenge, nullptr, clear, e);
        if (e->Test()) return;
        if (keep && (type == TRIG_AUTH_CHECK || type == TRIG_SERVICE_CHECK)) {
            made = new PasswdHandle(clear);
            rh->Handles().Install("passwd", made, e);
            // Until Install succeeds the handle belongs to this function; afterwards it stays with
            // the command's handles.
            if (e->Test()) {
                delete made;
                return;
            }
        }
    }

    // 4. Standard input.
    StrBuf input;
    if (type == TRIG_AUTH_CHECK_SSO) input.Set(text);
    else if (type == TRIG_AUTH_SET) input << oldClear << "\n" << clear << "\n";
    else input << clear << "\n";

    // 5.
    SetTriggerVar(t, "user", user);
    t.SetInput(input);
    t.RunType(type, e);

    // 6.
    if (e->Test()) {
        // made is deleted only while it is still the installed handle, so one already removed is
        // not deleted twice. A password that failed its check is not left behind for an auth-set.
        if (made && rh->Handles().Get("passwd") == made) delete made;
        if (type == TRIG_AUTH_SET) e->Set(MsgLogin::PasswordNotChanged);
        else if (type == TRIG_AUTH_CHECK_SSO) e->Set(MsgLogin::LoginInvalid);
        else e->Set(MsgLogin::PasswordInvalid);
        rh->failedPasswords++;
    }

    // 7.
    if (type != TRIG_AUTH_SET) {
        StrBuf host;
        RhAuthHost(rh, host);
        RhLogAuthEvent(rh, user, host, RhTriggerTypeName(type), !e->Test(), e->Test() ? e : nullptr);
    }
    for (int i = 0; i < clear.Length(); i++) clear.Text()[i] = 0;
    for (int i = 0; i < input.Length(); i++) input.Text()[i] = 0;
}

void RhIssueChallenge(Rh *rh, const char *name, const StrPtr &user, StrBuf &out, Error *e) {
    out.Clear();
    MakeChallenge(out, user);
    // "mangle" becomes "challenge.mangle"; RhTakeChallenge and RhForgetChallenges use the same
    // names and must change together with this.
    StrBuf slot("challenge.");
    slot << name;
    auto *h = new ChallengeHandle;
    h->value.Set(out);
    rh->Handles().Install(slot, h, e);
    if (e->Test()) delete h;
}

bool RhTakeChallenge(Rh *rh, const char *name, StrBuf &out, Error *e) {
    StrPtr *given = rh->GetVar(name, e);
    if (e->Test()) return false;
    StrBuf slot("challenge.");
    slot << name;
    auto *h = dynamic_cast<ChallengeHandle *>(rh->Handles().Get(slot));
    // A challenge that was not issued fails like a wrong echo. A match does not remove the stored
    // one, so later calls in the command can check it again until RhForgetChallenges runs.
    if (!h || h->value != *given) {
        e->Set(MsgLogin::PasswordInvalid);
        return false;
    }
    out.Set(*given);
    return true;
}

// P becomes MD5(P, digest) and then, with an address, MD5(that, address); the client has to mix in
// the same order. ipaddr wins over daddr, and with neither the first step is the proof. When the
// address check fails P is already half mixed and is of no further use.
bool RhMixChallenge(Rh *rh, StrBuf &P, Error *e) {
    StrBuf digest, mixed;
    if (!RhTakeChallenge(rh, "digest", digest, e)) return false;
    Md5Of(mixed, P, &digest);
    P.Set(mixed);
    StrPtr *ipaddr = rh->GetVar("ipaddr");
    StrPtr *daddr = rh->GetVar("daddr");
    if (ipaddr) {
        StrBuf own;
        rh->GetAddress(NAF_PORT, own);
        if (rh->settings->MimCheck() == 1 && StrPtr::SCompare(*ipaddr, own)) {
            e->Set(MsgServer::ResolvedPortAuth) << *ipaddr;
            return false;
        }
        Md5Of(mixed, P, ipaddr);
        P.Set(mixed);
    } else if (daddr) {
        Md5Of(mixed, P, daddr);
        P.Set(mixed);
    }
    return true;
}

void RhForgetChallenges(Rh *rh) {
    // A new name passed to RhIssueChallenge has to be added here, or its challenge is not
    // forgotten.
    for (const char *n : {"challenge.digest", "challenge.mangle"})
        if (LastChance *h = rh->Handles().Get(n)) delete h;
}

void RhTicketRows(Rh *rh, const StrPtr &user, std::vector<DmrTicket> &out, Error *e) {
    out.clear();
    DbLockSet ls(rh->dm->Env());
    DbTable *t = ls.GetDb(rh->dm->TicketTable(), DbLockSet::READ);
    if (!ls.Lock(e)) return;
    out = DmRowsUnder(t, user, &DmrTicket::UTuser, e);
}
