// LDAP configurations (db.ldap rows): read, write and delete one by name,
// the ordered list that authentication walks, and the scrambled form in
// which a configuration keeps its search-bind password.
#pragma once

#include <vector>

#include "schema/dmrrows.h"
#include "support/error.h"
#include "support/msggroups.h"
#include "support/strbuf.h"
#include "support/strdict.h"

class Dm;

struct MsgDmLdap {
    // clang-format off
    static constexpr ErrorId SimpleNeedsPattern = {ErrorOf(MsgGroup::Dm, 764, E_FAILED, EV_USAGE, 0),
        "Bind type 'simple' requires SimplePattern to be set."};
    static constexpr ErrorId SearchNeedsBase = {ErrorOf(MsgGroup::Dm, 765, E_FAILED, EV_USAGE, 0),
        "Bind type 'search' requires SearchBaseDN to be set."};
    static constexpr ErrorId SearchNeedsFilter = {ErrorOf(MsgGroup::Dm, 766, E_FAILED, EV_USAGE, 0),
        "Bind type 'search' requires SearchFilter to be set."};
    static constexpr ErrorId GroupFilterNeedsBase = {ErrorOf(MsgGroup::Dm, 767, E_FAILED, EV_USAGE, 0),
        "GroupSearchFilter requires SearchBaseDN or GroupBaseDN to be set."};
    static constexpr ErrorId NoSuchLdap = {ErrorOf(MsgGroup::Dm, 768, E_FAILED, EV_UNKNOWN, 1),
        "LDAP configuration '%name%' doesn't exist."};
    static constexpr ErrorId CannotRemoveFile = {ErrorOf(MsgGroup::Dm, 769, E_FAILED, EV_FAULT, 1),
        "Cannot remove LDAP configuration file %file%."};
    static constexpr ErrorId ConfigMissing = {ErrorOf(MsgGroup::Dm, 770, E_FAILED, EV_UNKNOWN, 1),
        "LDAP configuration %ldap% does not exist."};
    // clang-format on
};

// Option bits of LDoptions.
enum DmLdapOptions { LDO_DOWNCASE = 1, LDO_GETATTRS = 2, LDO_REALM_IN_USER = 4 };
// LDtype.
enum DmLdapBind { LDB_SIMPLE = 0, LDB_SEARCH = 1, LDB_SASL = 2 };

// Names of configurations: blanks become "_", "/" allowed.
void DmLdapValidateName(StrBuf &name, Error *e);

// The row of the name; false when there is none.
bool DmGetLdap(Dm *dm, const StrPtr &name, DmrLdap &row, Error *e);
// Writes the row unless an equal one is stored; whether it was written.
bool DmPutLdap(Dm *dm, const DmrLdap &row, Error *e);
// Deletes the row ("LDAP configuration '%name%' doesn't exist." when none).
void DmDelLdap(Dm *dm, const StrPtr &name, Error *e);

// The search-bind password as a configuration stores it: the password
// followed by the configuration's name, scrambled under MD5 of the name and
// a fixed 4-byte value. Unscrambling gives the password only when the text
// ends with the name; otherwise false and out empty.
void DmLdapScramblePassword(const StrPtr &name, const StrPtr &clear, StrBuf &out, Error *e);
bool DmLdapUnscramblePassword(const StrPtr &name, const StrPtr &stored, StrBuf &out);

// A configuration as an old configuration file ("ldap/NAME.q9s", a form
// without codes) holds it: false (in e) when the file does not read or
// parse. A scrambled password in the file is kept as it is; one in the
// clear is scrambled on the way.
bool DmLdapConfLoad(const StrPtr &path, const StrPtr &name, DmrLdap &row, Error *e);

// The configurations authentication tries. With an order ("auth.ldap.order.N"
// settings, N to name) and active set: the named rows in ascending N (a
// name listed twice comes twice, a missing one is skipped). Otherwise every
// row in name order.
class DmLdapList {
public:
    DmLdapList(Dm *dm, const StrBufDict *order, bool activeOnly, Error *e);
    // Rows already read, all of them active.
    explicit DmLdapList(std::vector<DmrLdap> list);

    int Count() const { return (int)rows.size(); }
    DmrLdap *Get(int i) { return i >= 0 && i < Count() ? &rows[(size_t)i] : nullptr; }
    // The next row, or null at the end.
    DmrLdap *Next() { return Get(next++); }
    // The first row of that name under the server's case mode.
    DmrLdap *Find(const StrPtr &name);
    // Whether an order setting names the row (byte for byte).
    bool IsActive(const DmrLdap &row) const;
    // "%name% %host%:%port% %type% (%status%)".
    void Describe(const DmrLdap &row, Error *e) const;

private:
    std::vector<DmrLdap> rows;
    std::vector<StrBuf> active;
    int next = 0;
};

struct MsgDmLdapList {
    // clang-format off
    static constexpr ErrorId Line = {ErrorOf(MsgGroup::Dm, 771, E_INFO, EV_NONE, 5),
        "%name% %host%:%port% %type% (%status%)"};
    // clang-format on
};
