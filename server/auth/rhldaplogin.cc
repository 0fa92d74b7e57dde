/*
 * Checks a user's password, or with a null text a single sign-on authorization, against the
 * configured LDAP directories. The password is decoded under the mangle challenge and tried
 * through AuthLdap::CheckAll, and with update set the accepted configuration may change row in
 * memory. A refusal by the directories and an empty password both end in fail, which gives one
 * general error.
 */
#include "server/auth/rhldaplogin.h"

#include <unistd.h>

#include "dm/dm.h"
#include "dm/ident/dmldap.h"
#include "schema/dmrrows.h"
#include "server/auth/authldap.h"
#include "server/auth/msglogin.h"
#include "server/auth/rhauth.h"
#include "server/frame/rh.h"
#include "server/frame/serversettings.h"
#include "support/strops.h"

void RhRequireLdapConfigs(Rh *rh, Error *e) {
    const int n = AuthLdapCountActive(rh->dm, rh->settings, e);
    if (!e->Test() && !n) e->Set(MsgLogin::NoLdapConfigs);
}

void RhLdapLogin(Rh *rh, DmrUser &row, const StrPtr *text, bool update, bool known, Error *e) {
    // A copy, because row.USuser may be lowered below while the log keeps the name as given.
    const StrBuf user(row.USuser);
    StrBuf host;
    RhAuthHost(rh, host, true);
    const char *method = text ? "ldap" : "auth-check-sso-ldap-authorize";

    auto fail = [&]() {
        // Detailed causes go to the log and are cleared from e; ce keeps a failed count out of the
        // answer.
        e->Clear();
        e->Set(MsgLogin::AuthFailed);
        rh->failedPasswords++;
        if (known) {
            Error ce;
            rh->dm->CountLoginFailure(user, &ce);
        }
    };

    // The password, refused empty before any directory sees it.
    StrBuf clear;
    if (text) {
        StrBuf challenge;
        if (!RhTakeChallenge(rh, "mangle", challenge, e)) return;
        if (!text->IsEmpty()) RhDecodeClientPassword(rh, user, *text, challenge, nullptr, clear, e);
        if (e->Test()) return;
        if (clear.IsEmpty()) {
            Error why;
            why.Set(MsgLogin::LdapEmptyPassword);
            RhLogAuthEvent(rh, user, host, method, false, &why);
            fail();
            return;
        }
    }

    DmLdapList list(rh->dm, &rh->settings->LdapOrder(), true, e);
    if (e->Test()) return;
    AuthLdap a{LdapSettings(rh->settings)};
    const DmrLdap *accepted = a.CheckAll(
        list, user, text ? &clear : nullptr,
        [&](const DmrLdap &, const Error &why) { RhLogAuthEvent(rh, user, host, method, false, &why); }, e);

    if (accepted && text && update) {
        if (accepted->LDoptions & LDO_DOWNCASE) StrOps::Lower(row.USuser);
        if (accepted->LDoptions & LDO_GETATTRS) {
            StrBuf name, email;
            // Failing to fetch attributes does not fail the login; row then keeps its name and
            // email.
            Error ae;
            if (!a.GetUserAttributes(*accepted, user, clear, name, email, &ae)) {
                if (!name.IsEmpty()) row.USfullname.Set(name);
                if (!email.IsEmpty()) row.USemail.Set(email);
            }
        }
    }
    // The wipe waits until here because GetUserAttributes still needs the password.
    for (int i = 0; i < clear.Length(); i++) clear.Text()[i] = 0;
    if (!accepted) {
        fail();
        return;
    }
    RhLogAuthEvent(rh, user, host, method, true, nullptr);
    // Drops what refusing directories may have left in e before one accepted.
    e->Clear();
}
