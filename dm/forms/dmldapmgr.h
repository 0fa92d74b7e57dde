// LdapMgr: the form manager of LDAP configurations (db.ldap rows), and
// LdapSpecData, one LDAP configuration form. The search-bind password is
// never shown: the form carries "******" for a stored one, keeps it while
// the mask comes back, and stores any other text scrambled.
#pragma once

#include "dm/forms/dmspec.h"
#include "schema/dmrrows.h"
#include "support/spec.h"
#include "support/strbuf.h"

struct MsgDmLdapForm {
    // clang-format off
    static constexpr ErrorId Comment = {ErrorOf(MsgGroup::None, 0, E_INFO, EV_NONE, 0),
        "# A %'Varnholt Ldap'% Configuration Specification.\n#\n#  %'Name'%:          The %'LDAP'% configuration name.\n#  %'Host'%:          The %'FQDN'% of the directory server.\n#  %'Port'%:          The port number on which to connect to the directory server.\n#  %'Encryption'%:    The encryption method to use when connecting to the\n#                 directory server. Options are: '%'none'%', '%'ssl'%' and '%'tls'%'.\n#  %'BindMethod'%:    The bind method to use with this directory. Options are:\n#                 '%'simple'%', '%'search'%' and '%'sasl'%'.\n#  %'Options'%:       LDAP Options:\n#                     %'[no]downcase [no]getattrs [no]realminusername'%\n#\n#  The following field only applies to the '%'simple'%' bind method.\n#\n#  %'SimplePattern'%: This is the %'DN'% which will be used to bind against to\n#                 validate the user's credentials. The %%%'user'%%% placeholder\n#                 will be replaced with the user's userId.\n#\n#  The following fields only apply to the '%'search'%' bind method; however they\n#  may also be used by '%'q9 ldapsync'%' and for user creation with '%'q9 login'%'.\n#\n#  %'SearchBaseDN'%:  The %'DN'% from which to start the search for the user object.\n#  %'SearchFilter'%:  The %'LDAP'% query filter to use to identify the user object\n#                 which will be used to bind against. The %%%'user'%%% placeholder\n#                 will be replaced with the user's userId.\n#  %'SearchScope'%:   The scope to use when searching for the user records.\n#  %'               Options are'%:\n#                         %'baseonly'% - Just the %'BaseDN'% object\n#                         %'children'% - The %'BaseDN'% and its direct children\n#                         %'subtree'% - The %'BaseDN'% and all objects below it\n#  %'SearchBindDN'%:  The %'DN'% to bind against in order to search the directory.\n#  %'SearchPasswd'%:  The password for the %'BindDN'% record.\n#\n#  The following field only applies to the '%'sasl'%' bind method.\n#\n#  %'SaslRealm'%: The optional realm to use when authenticating the user via %'SASL'%.\n#\n#  The following fields are related to group membership within the directory.\n#  Set '%'GroupSearchFilter'%' if users must belong to a specific group within\n#  the directory. The remaining two fields may also be used by '%'q9 ldapsync'%'.\n#\n#  %'GroupSearchFilter'%: The filter to use for the group search.\n#  %'GroupBaseDN'%:       The search base for performing the group search. If unset\n#                     this will default to the %'SearchBaseDN'%.\n#  %'GroupSearchScope'%:  The scope to use when performing the group search.\n#                     Options are:\n#                             %'baseonly'% - Just the %'BaseDN'% object\n#                             %'children'% - The %'BaseDN'% and its direct children\n#                             %'subtree'% - The %'BaseDN'% and all objects below it\n#\n#  The following fields are used to populate new user specifications created\n#  with '%'q9 login'%' when the '%'auth.ldap.userautocreate'%' configurable is set\n#  to to 1 and the '%'getattrs'%' option is enabled.\n#\n#  %'AttributeUid'%:      The name of the attribute in the directory's user\n#                     records that contain the users' UIDs.\n#  %'AttributeName'%:     The name(s) of the attribute(s) in the directory's user\n#                     records that contain the users' full names.\n#  %'AttributeEmail'%:    The name of the attribute in the directory's user\n#                     records that contain the users' email addresses.\n#\n# Use '%'q9 help ldap'%' to see more about ldap specification.\n"};
    // clang-format on
};

class LdapSpecData : public SpecData {
public:
    bool GetValue(SpecElem *sd, int x, StrArray &words, StrBuf &cmt) override;
    void SetValue(SpecElem *sd, int x, const StrArray &words, Error *e) override;

    DmrLdap ldap;
    StrBuf entered;   // SearchPasswd as the form gave it

    static constexpr const char *Mask = "******";
};

class LdapMgr : public DmSpecMgr {
public:
    LdapMgr(Dm *dm, DmCaller *caller, DmSpecMsg *msg, Error *e);

    SpecData *MakeSpecData(bool force, bool forceOutput, Error *e) override;
    void Load(const StrPtr *formName, SpecData *data, Error *e) override;
    void Validate(SpecData *data, Error *e) override;
    int Save(SpecData *data, Error *e) override;
    int Delete(const StrPtr *formName, bool force, Error *e) override;
};
