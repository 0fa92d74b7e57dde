/*
 * Converts user, permission, trigger and LDAP words to stored numbers and back, and prepares
 * passwords and public keys for storage. Words whose number is their position sit in plain lists,
 * while permissions, whose numbers are bit masks, sit in name and value pairs. The word parsers
 * assign target even when the lookup fails, so a caller has to look at the Error and not at the
 * number. Checking a key and taking its fingerprint both pass through DecodeKey, which builds on
 * DmvParsePubKey, so the two share one rule for a well-formed key.
 */
#include "schema/vocabusers.h"

#include <cstring>

#include "schema/dmvwords.h"
#include "schema/vocabmsgs.h"
#include "support/digest.h"
#include "support/mangle.h"
#include "support/strops.h"

namespace {

// A word whose value is not its position; a null name ends a table of these.
struct Level {
    const char *name;
    int value;
};

// The last entry is left out as the closing nullptr, so a table without one would lose its last
// word.
template <size_t N>
StrPtr &Word(const char *const (&table)[N], int v, const char *fallback) {
    return DmvSlots::Wrap(v >= 0 && v < (int)N - 1 ? table[v] : fallback);
}

// A miss returns 0, the same value as "none"; only the Error tells the two apart.
int LookupLevel(const Level *table, const StrPtr &text, Error *e) {
    for (const Level *l = table; l->name; ++l)
        if (text == l->name) return l->value;
    VocabReport(e, MsgSchema::InvalidWord, "permission", StrBuf(text));
    return 0;
}

// Compares the whole value, not single bits, and the first match wins. Graph permissions 0x3 (read
// and write-ref together) match no entry, so FmtGraphPerm prints "none".
const char *LevelName(const Level *table, int v) {
    for (const Level *l = table; l->name; ++l)
        if (l->value == v) return l->name;
    return nullptr;
}

const char *const userTypes[] = {"standard", "service", "operator", nullptr};

const DmvTypeWord authMethods[] = {{"varnholt", 0}, {"ldap", 1}, {nullptr, 0}};
// 0x10 lies outside the method mask 0xf, so method and modifier do not collide: ldap with 2fa is
// 0x11.
const DmvOption authMods[] = {{"2fa", 0x10, 0x10}, {nullptr, 0, 0}};

// The plain names include lower rights: read 7 is 1 + 2 + 4, open 15 adds 8, write 31 adds 16, and
// review 39 is read plus 32. The "=" names are one bit each. Owner 256 lies outside the 255 of
// super.
const Level protectLevels[] = {
    // clang-format off
    {"none", 0},   {"list", 1},    {"read", 7},     {"write", 31},  {"admin", 191},
    {"super", 255}, {"review", 39}, {"open", 15},   {"owner", 256}, {"=read", 2},
    {"=branch", 4}, {"=write", 16}, {"=open", 8},   {nullptr, 0},
    // clang-format on
};

// One bit per permission; the cases in GraphPermGrants repeat these values and must change with
// them.
const Level graphPerms[] = {
    // clang-format off
    {"none", 0},          {"read", 0x1},         {"write-ref", 0x2},  {"write-all", 0x4},
    {"create-repo", 0x8}, {"delete-repo", 0x10}, {"create-ref", 0x20}, {"delete-ref", 0x40},
    {"force-push", 0x80}, {"admin", 0x100},      {"restricted-ref", 0x1000}, {nullptr, 0},
    // clang-format on
};

const char *const triggerTypes[] = {
    // clang-format off
    "change-submit", "change-content", "change-commit", "form-in", "form-out", "form-save", "form-delete",
    "form-commit", "auth-check", "auth-check-sso", "auth-set", "fix-add", "fix-delete", "archive",
    "shelve-submit", "shelve-commit", "shelve-delete", "service-check", "edge-submit", "edge-content",
    "change-failed", "command", "push-submit", "push-content", "push-commit", "journal-rotate",
    "journal-rotate-lock", "graph-push-start", "graph-push-complete", "graph-push-reference",
    "graph-push-reference-complete", "graph-lfs-push", "graph-fork-repo", "pull-archive", "auth-pre-2fa",
    "auth-init-2fa", "auth-check-2fa", "bgtask", nullptr,
    // clang-format on
};
// Must line up with the first seven trigger types: "submit" is 0 like "change-submit", and "in" is
// 3 like "form-in".
const char *const shortTriggers[] = {"submit", "content", "commit", "in", "out", "save", "delete", nullptr};

const char *const ldapBinds[] = {"simple", "search", "sasl", nullptr};
const char *const ldapEncrypts[] = {"none", "ssl", "tls", nullptr};
const char *const ldapScopes[] = {"baseonly", "subtree", "children", nullptr};

}   // namespace

void DmvParseUserType(int &target, const StrPtr &text, Error *e) {
    target = DmvLookupWord(text, userTypes, "user type", e);
}

StrPtr &FmtUserType(int v) { return Word(userTypes, v, "invalid"); }

void DmvParseUserAuth(int &target, const StrPtr &text, Error *e) {
    target = DmvParseTypeMods(text, authMethods, authMods, "auth method", e);
}

// The text is built in a local buffer that ends with the call, so it is copied to a DmvSlots text,
// cut to leave room for the closing zero.
StrPtr &DmvFmtUserAuth(int v) {
    StrBuf out;
    DmvFmtTypeMods(out, authMethods, 0xf, authMods, v);
    char *t = DmvSlots::Text();
    int n = out.Length() < DmvSlots::TextSize ? out.Length() : DmvSlots::TextSize - 1;
    memcpy(t, out.Text(), (size_t)n);
    t[n] = 0;
    return DmvSlots::Wrap(t, n);
}

void DmvParsePerm(int &target, const StrPtr &text, Error *e) { target = LookupLevel(protectLevels, text, e); }

StrPtr &FmtProtectLevel(int v) {
    const char *n = LevelName(protectLevels, v);
    return DmvSlots::Wrap(n ? n : "none");
}

void DmvParseGraphPerm(int &target, const StrPtr &text, Error *e) { target = LookupLevel(graphPerms, text, e); }

StrPtr &FmtGraphPerm(int v) {
    const char *n = LevelName(graphPerms, v);
    return DmvSlots::Wrap(n ? n : "none");
}

// A direct match of bits is enough; otherwise "by" lists the permissions that imply the needed
// one. Granted write-ref (0x2) satisfies read, as 0x1187 holds 0x2, but not write-all, as 0x1184
// does not. Admin (0x100) is in every list. A needed value of 0 is refused for any grant.
bool GraphPermGrants(int granted, int needed) {
    if (granted & needed) return true;
    int by;
    switch (needed) {
    case 0x1: by = 0x1187; break;
    case 0x2: by = 0x1186; break;
    case 0x4: by = 0x1184; break;
    case 0x8: by = 0x108; break;
    case 0x10: by = 0x110; break;
    case 0x20: by = 0x1a0; break;
    case 0x40: by = 0x1c0; break;
    case 0x80: by = 0x180; break;
    case 0x100: by = 0x100; break;
    default: return false;
    }
    return (granted & by) != 0;
}

void DmvParseTrigger(int &target, const StrPtr &text, Error *e) {
    // Takes the miss on the long names, so a short word such as "submit" leaves no error in e.
    // When both lookups miss, only the second reports to the caller.
    Error mine;
    target = DmvLookupWord(text, triggerTypes, "trigger", &mine);
    if (mine.Test()) target = DmvLookupWord(text, shortTriggers, "trigger", e);
}

StrPtr &DmvFmtTrigger(int v) { return Word(triggerTypes, v, "invalid"); }

void DmvParseLdapBind(int &target, const StrPtr &text, Error *e) {
    target = DmvLookupWord(text, ldapBinds, "bind method", e);
}
StrPtr &DmvFmtLdapBind(int v) { return Word(ldapBinds, v, "invalid"); }

void DmvParseLdapEncrypt(int &target, const StrPtr &text, Error *e) {
    target = DmvLookupWord(text, ldapEncrypts, "encryption type", e);
}
StrPtr &DmvFmtLdapEncrypt(int v) { return Word(ldapEncrypts, v, "invalid"); }

void DmvParseLdapScope(int &target, const StrPtr &text, Error *e) {
    target = DmvLookupWord(text, ldapScopes, "search scope", e);
}
StrPtr &DmvFmtLdapScope(int v) { return Word(ldapScopes, v, "invalid"); }

void DmvParseLdapPort(int &target, const StrPtr &text, Error *e) {
    // Atoi64's reading, saturating: a long digit run must not wrap into a
    // valid port.
    StrBuf t(text);
    const char *p = t.Text();
    while (*p == ' ' || *p == '\t') ++p;
    bool neg = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t v = 0;
    // Once v exceeds INT32_MAX it stops growing but the digits are still consumed, so v cannot
    // overflow 64 bits. "99999999999" stops at 9999999999, is stored as INT32_MAX and reported.
    for (; *p >= '0' && *p <= '9'; ++p)
        if (v <= INT32_MAX) v = v * 10 + (*p - '0');
    if (neg) v = -v;
    target = v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : (int)v;
    // Empty text or text without leading digits reads as 0 and is reported here.
    if (v <= 0 || v > 65535) VocabReport(e, MsgVocab::PortRange);
}

StrPtr &DmvFmtLdapPort(int v) { return DmvSlots::Number(v); }

// --- Passwords ----------------------------------------------------------------

void DmvPassword::Set(StrBuf &target, const StrPtr &value, const StrPtr &key) {
    target.Set(value);
    // The mask has to leave before the hashing, or the six stars would be stored as a new
    // password.
    if (target == MaskText) return;
    // 32 hex digits count as a digest already made; hashing them again would give a different
    // stored value.
    bool hex = target.Length() == 32 && StrOps::IsHex(target);
    if (!target.IsEmpty() && !hex) {
        MD5 md5;
        md5.Update(value);
        target.Clear();
        md5.Final(target);
    }
    // The scrambler refuses what is not 32 hex digits (an empty password);
    // the value then stays as it is.
    Error ignored;
    Mangle().DoIt(target, key, target, 0, true, &ignored);
}

// Returns a reference to the caller's value when it is empty, so that value must outlive the
// result; the mask is static for the same reason.
const StrPtr &DmvPassword::Shown(const StrPtr &value) {
    static const StrRef mask(MaskText);
    return value.IsEmpty() ? value : mask;
}

// --- Public keys --------------------------------------------------------------

namespace {

// Both limits are inclusive: a key part of 5120 characters passes, 5121 is too long.
constexpr int MaxKeyPart = 5120;
constexpr int MaxKeyLine = 10240;

bool Base64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Parses and checks the key part decodes as base64 that encodes back to
// itself; the decoded bytes go to blob.
void DecodeKey(const StrPtr &text, StrBuf &key, StrBuf &whole, StrBuf &blob, Error *e) {
    DmvParsePubKey(text, key, whole, e);
    // An error already in e on entry also stops here, with blob left unfilled, so callers pass a
    // clean Error.
    if (e->Test()) return;
    StrBuf again;
    blob.Clear();
    if (!blob.Base64Decode(key)) again.Base64Encode(blob);
    // The length test comes first so that memcmp never reads past again. Only the key's own length
    // is compared, so characters the encoder adds at the end, such as padding, make no difference.
    if (again.Length() < key.Length() || memcmp(again.Text(), key.Text(), (size_t)key.Length()))
        VocabReport(e, MsgVocab::PubKeyBad);
}

}   // namespace

void DmvParsePubKey(const StrPtr &text, StrBuf &key, StrBuf &whole, Error *e) {
    const char *p = text.Text(), *end = text.End();
    // Runs of line ends after a comment are skipped too, so blank lines may follow it. A blank
    // line before any comment is not skipped and fails the prefix test.
    while (p < end && *p == '#') {
        while (p < end && *p != '\n' && *p != '\r') ++p;
        while (p < end && (*p == '\n' || *p == '\r')) ++p;
    }
    StrRef line(p, (int)(end - p));
    if (!line.StartsWith("ssh-", 4) && !line.StartsWith("ecdsa-", 6)) {
        VocabReport(e, MsgVocab::PubKeyBad);
        return;
    }
    const char *le = p;
    while (le < end && *le != '\r' && *le != '\n') ++le;
    // The search stops at the line end, so a blank on a later line cannot pass for the one before
    // the key part.
    const char *blank = (const char *)memchr(p, ' ', (size_t)(le - p));
    if (!blank || blank + 1 >= le) {
        VocabReport(e, MsgVocab::PubKeyBad);
        return;
    }
    const char *k = blank + 1, *ke = k;
    while (ke < le && *ke != ' ') {
        char c = *ke;
        // Only another "=", a blank or the line end may follow "=": "AB==" passes, "AB=C" is
        // refused.
        if (c == '=') {
            char after = ke + 1 < le ? ke[1] : 0;
            if (after != 0 && after != ' ' && after != '=') {
                VocabReport(e, MsgVocab::PubKeyBad);
                return;
            }
        } else if (!Base64Char(c)) {
            VocabReport(e, MsgVocab::PubKeyBad);
            return;
        }
        ++ke;
    }
    if (ke - k > MaxKeyPart || le - p > MaxKeyLine) {
        VocabReport(e, MsgVocab::PubKeyTooLong);
        return;
    }
    // Reached only after every check, so a refused key leaves key and whole untouched.
    key.Set(k, (int)(ke - k));
    whole.Set(p, (int)(le - p));
}

void DmvCheckPubKey(StrBuf &target, const StrPtr &text, Error *e) {
    // Searches the whole text, so a match in a "#" line or in the comment after the key refuses it
    // as well.
    if (text.View().find("PRIVATE") != std::string_view::npos) {
        VocabReport(e, MsgVocab::PubKeyBad);
        return;
    }
    StrBuf key, whole, blob;
    DecodeKey(text, key, whole, blob, e);
    if (e->Test()) return;
    target.Set(whole);
}

// Hashes the decoded bytes alone, so lines that differ only in the comment after the key give the
// same fingerprint. Target keeps its old value on error.
void DmvPubKeyFingerprint(const StrPtr &text, StrBuf &target, Error *e) {
    StrBuf key, whole, blob;
    DecodeKey(text, key, whole, blob, e);
    if (e->Test()) return;
    MD5 md5;
    md5.Update(blob);
    target.Clear();
    md5.Final(target);
}
