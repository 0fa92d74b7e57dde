// Users, permissions, triggers, LDAP words, passwords and public keys.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

// User types "standard" 0, "service" 1, "operator" 2 (type word "user
// type"); the "userlevel" text.
void DmvParseUserType(int &target, const StrPtr &text, Error *e);
StrPtr &FmtUserType(int v);

// Authentication methods: "varnholt" 0 or "ldap" 1 under the mask 0xf,
// with the modifier "+2fa" (0x10).
void DmvParseUserAuth(int &target, const StrPtr &text, Error *e);
StrPtr &DmvFmtUserAuth(int v);

// Protection levels (type word "permission"); formatting takes the first
// name of the value, "none" when no name has it.
void DmvParsePerm(int &target, const StrPtr &text, Error *e);
StrPtr &FmtProtectLevel(int v);

// Graph permissions (type word "permission").
void DmvParseGraphPerm(int &target, const StrPtr &text, Error *e);
StrPtr &FmtGraphPerm(int v);
// Whether a granted set satisfies one needed permission.
bool GraphPermGrants(int granted, int needed);

// The 38 trigger types; the short words "submit" ... "delete" give 0-6.
void DmvParseTrigger(int &target, const StrPtr &text, Error *e);
StrPtr &DmvFmtTrigger(int v);

// LDAP bind methods, encryption, search scopes; "invalid" out of range.
void DmvParseLdapBind(int &target, const StrPtr &text, Error *e);
StrPtr &DmvFmtLdapBind(int v);
void DmvParseLdapEncrypt(int &target, const StrPtr &text, Error *e);
StrPtr &DmvFmtLdapEncrypt(int v);
void DmvParseLdapScope(int &target, const StrPtr &text, Error *e);
StrPtr &DmvFmtLdapScope(int v);
// A decimal port, stored; outside 1-65535 then reported.
void DmvParseLdapPort(int &target, const StrPtr &text, Error *e);
StrPtr &DmvFmtLdapPort(int v);

// Passwords. Set: a clear text is stored as its MD5 digest (32 upper-case
// hex digits) scrambled under the key; 32 hex digits are scrambled as
// they are; the mask "******" is stored unchanged.
struct DmvPassword {
    static constexpr const char *MaskText = "******";
    static void Set(StrBuf &target, const StrPtr &value, const StrPtr &key);
    // "******" for a stored password, else the (empty) value.
    static const StrPtr &Shown(const StrPtr &value);
};

// Public keys. Parse: skips leading "#" comment lines; the line must start
// "ssh-" or "ecdsa-", a blank, and a base64 key part; key gets the key
// part, whole the line up to its end.
void DmvParsePubKey(const StrPtr &text, StrBuf &key, StrBuf &whole, Error *e);
// The stored form of a pasted key (the whole line); refuses any text
// holding "PRIVATE" and key parts that are not whole base64.
void DmvCheckPubKey(StrBuf &target, const StrPtr &text, Error *e);
// The MD5 digest of the decoded key, 32 upper-case hex digits.
void DmvPubKeyFingerprint(const StrPtr &text, StrBuf &target, Error *e);
