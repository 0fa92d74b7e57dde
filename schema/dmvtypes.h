// Column domains: a domain gives a column its meaning on top of a value
// kind: a domain name ("dmtype"), a format kind ("integer", "hex" or
// "string") and a user-facing formatter (FmtVar). Storage, packing, order
// and journal form stay the kind's. One shared instance per domain (Get),
// built on first use and never freed; the five base-only classes have none.
//
// Formatters of the vocabulary domains print the plain value until their
// word tables are wired in (see schema/dmvwords.h for the mechanisms).
#pragma once

#include "schema/dbvtypes.h"

class DmvTypeInt : public DbvTypeInt {
public:
    static const DmvTypeInt *Get();
    const char *DmType() const override { return "int"; }
    const char *FmtKind() const override { return "integer"; }
};

class DmvType2FAState : public DmvTypeInt {
public:
    static const DmvType2FAState *Get();
    const char *DmType() const override { return "2FAState"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeInt8 : public DbvTypeInt8 {
public:
    static const DmvTypeInt8 *Get();
    const char *DmType() const override { return "int8"; }
    const char *FmtKind() const override { return "integer"; }
};

class DmvTypeAction : public DmvTypeInt8 {
public:
    static const DmvTypeAction *Get();
    const char *DmType() const override { return "action"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeChange : public DmvTypeInt {
public:
    static const DmvTypeChange *Get();
    const char *DmType() const override { return "change"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeChangeType : public DmvTypeInt {
public:
    static const DmvTypeChangeType *Get();
    const char *DmType() const override { return "changeType"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeKey : public DbvTypeKey {
public:
    static const DmvTypeKey *Get();
    const char *DmType() const override { return "key"; }
    const char *FmtKind() const override { return "string"; }
};

class DmvTypeCounter : public DmvTypeKey {
public:
    static const DmvTypeCounter *Get();
    const char *DmType() const override { return "counter"; }
};

class DmvTypeDate : public DmvTypeInt {
public:
    static const DmvTypeDate *Get();
    const char *DmType() const override { return "date"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeDepotType : public DmvTypeInt {
public:
    static const DmvTypeDepotType *Get();
    const char *DmType() const override { return "depottype"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeText : public DbvTypeText {
public:
    static const DmvTypeText *Get();
    const char *DmType() const override { return "text"; }
    const char *FmtKind() const override { return "string"; }
};

class DmvTypeDescShort : public DmvTypeText {
public:
    static const DmvTypeDescShort *Get();
    const char *DmType() const override { return "descshort"; }
};

class DmvTypeOctet : public DbvTypeOctet {
public:
    static const DmvTypeOctet *Get() = delete;   // base only
    const char *DmType() const override { return "octet"; }
    const char *FmtKind() const override { return "hex"; }
};

class DmvTypeDigest : public DmvTypeOctet {
public:
    static const DmvTypeDigest *Get();
    const char *DmType() const override { return "digest"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeDomain : public DmvTypeKey {
public:
    static const DmvTypeDomain *Get();
    const char *DmType() const override { return "domain"; }
};

class DmvTypeDomainCIDR : public DmvTypeDomain {
public:
    static const DmvTypeDomainCIDR *Get();
    const char *DmType() const override { return "domainCIDR"; }
};

class DmvTypeDomainOpts : public DmvTypeInt {
public:
    static const DmvTypeDomainOpts *Get();
    const char *DmType() const override { return "domainopts"; }
};

class DmvTypeDomainType : public DmvTypeInt8 {
public:
    static const DmvTypeDomainType *Get();
    const char *DmType() const override { return "domaintype"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeDomainWild : public DmvTypeDomain {
public:
    static const DmvTypeDomainWild *Get();
    const char *DmType() const override { return "domainwild"; }
};

class DmvTypeOctets : public DbvTypeOctets {
public:
    static const DmvTypeOctets *Get() = delete;   // base only
    const char *DmType() const override { return "octets"; }
    const char *FmtKind() const override { return "hex"; }
};

class DmvTypeErrorValue : public DmvTypeOctets {
public:
    static const DmvTypeErrorValue *Get();
    const char *DmType() const override { return "errorvalue"; }
    const char *FmtKind() const override { return "string"; }
};

class DmvTypeFile : public DmvTypeKey {
public:
    static const DmvTypeFile *Get();
    const char *DmType() const override { return "file"; }
};

class DmvTypeInt64 : public DbvTypeInt64 {
public:
    static const DmvTypeInt64 *Get() = delete;   // base only
    const char *DmType() const override { return "int64"; }
    const char *FmtKind() const override { return "integer"; }
};

class DmvTypeFileSize : public DmvTypeInt64 {
public:
    static const DmvTypeFileSize *Get();
    const char *DmType() const override { return "filesize"; }
};

class DmvTypeFileType : public DmvTypeInt {
public:
    static const DmvTypeFileType *Get();
    const char *DmType() const override { return "filetype"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeFixStatus : public DmvTypeText {
public:
    static const DmvTypeFixStatus *Get();
    const char *DmType() const override { return "fixstatus"; }
};

class DmvTypeGroupLimit : public DmvTypeInt {
public:
    static const DmvTypeGroupLimit *Get();
    const char *DmType() const override { return "grouplimit"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeIntegHow : public DmvTypeInt8 {
public:
    static const DmvTypeIntegHow *Get();
    const char *DmType() const override { return "integhow"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeJob : public DmvTypeKey {
public:
    static const DmvTypeJob *Get();
    const char *DmType() const override { return "job"; }
};

class DmvTypeJobStat : public DmvTypeInt8 {
public:
    static const DmvTypeJobStat *Get();
    const char *DmType() const override { return "jobstat"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeJournalOffset : public DmvTypeInt64 {
public:
    static const DmvTypeJournalOffset *Get();
    const char *DmType() const override { return "journaloffset"; }
};

class DmvTypeRCS : public DbvTypeRCS {
public:
    static const DmvTypeRCS *Get() = delete;   // base only
    const char *DmType() const override { return "RCS"; }
    const char *FmtKind() const override { return "string"; }
};

class DmvTypeLbrRev : public DmvTypeRCS {
public:
    static const DmvTypeLbrRev *Get();
    const char *DmType() const override { return "lbrrev"; }
};

class DmvTypeLdap : public DmvTypeKey {
public:
    static const DmvTypeLdap *Get();
    const char *DmType() const override { return "ldap"; }
};

class DmvTypeLdapBind : public DmvTypeInt {
public:
    static const DmvTypeLdapBind *Get();
    const char *DmType() const override { return "ldapbind"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeLdapEncrypt : public DmvTypeInt {
public:
    static const DmvTypeLdapEncrypt *Get();
    const char *DmType() const override { return "ldapencrypt"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeLdapOpts : public DmvTypeInt {
public:
    static const DmvTypeLdapOpts *Get();
    const char *DmType() const override { return "ldapopts"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeLdapPort : public DmvTypeInt {
public:
    static const DmvTypeLdapPort *Get();
    const char *DmType() const override { return "ldapport"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeLdapScope : public DmvTypeInt {
public:
    static const DmvTypeLdapScope *Get();
    const char *DmType() const override { return "ldapscope"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeLocked : public DmvTypeInt {
public:
    static const DmvTypeLocked *Get();
    const char *DmType() const override { return "locked"; }
};

class DmvTypeMapFlag : public DmvTypeInt {
public:
    static const DmvTypeMapFlag *Get();
    const char *DmType() const override { return "mapflag"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeMapping : public DmvTypeFile {
public:
    static const DmvTypeMapping *Get();
    const char *DmType() const override { return "mapping"; }
};

class DmvTypeMaxResult : public DmvTypeGroupLimit {
public:
    static const DmvTypeMaxResult *Get();
    const char *DmType() const override { return "maxresult"; }
};

class DmvTypeObjectData : public DmvTypeOctets {
public:
    static const DmvTypeObjectData *Get();
    const char *DmType() const override { return "objectdata"; }
};

class DmvTypeObjectType : public DmvTypeInt {
public:
    static const DmvTypeObjectType *Get();
    const char *DmType() const override { return "objecttype"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeOctet20 : public DbvTypeOctet20 {
public:
    static const DmvTypeOctet20 *Get() = delete;   // base only
    const char *DmType() const override { return "octet20"; }
    const char *FmtKind() const override { return "hex"; }
};

class DmvTypeContents : public DmvTypeInt {
public:
    static const DmvTypeContents *Get();
    const char *DmType() const override { return "partition"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypePassword : public DmvTypeText {
public:
    static const DmvTypePassword *Get();
    const char *DmType() const override { return "password"; }
};

class DmvTypePerm : public DmvTypeInt {
public:
    static const DmvTypePerm *Get();
    const char *DmType() const override { return "perm"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeRefAction : public DmvTypeInt {
public:
    static const DmvTypeRefAction *Get();
    const char *DmType() const override { return "referenceaction"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeRefType : public DmvTypeInt {
public:
    static const DmvTypeRefType *Get();
    const char *DmType() const override { return "referencetype"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeRefName : public DmvTypeText {
public:
    static const DmvTypeRefName *Get();
    const char *DmType() const override { return "refname"; }
};

class DmvTypeRemoteID : public DmvTypeKey {
public:
    static const DmvTypeRemoteID *Get();
    const char *DmType() const override { return "remoteID"; }
};

class DmvTypeRemoteOpts : public DmvTypeInt {
public:
    static const DmvTypeRemoteOpts *Get();
    const char *DmType() const override { return "remoteopts"; }
};

class DmvTypeRepoName : public DmvTypeKey {
public:
    static const DmvTypeRepoName *Get();
    const char *DmType() const override { return "reponame"; }
};

class DmvTypeRepoOpts : public DmvTypeInt {
public:
    static const DmvTypeRepoOpts *Get();
    const char *DmType() const override { return "repoopts"; }
};

class DmvTypeResolved : public DmvTypeInt {
public:
    static const DmvTypeResolved *Get();
    const char *DmType() const override { return "resolved"; }
};

class DmvTypeResolveState : public DmvTypeInt {
public:
    static const DmvTypeResolveState *Get();
    const char *DmType() const override { return "resolvestate"; }
};

class DmvTypeRev : public DmvTypeInt {
public:
    static const DmvTypeRev *Get();
    const char *DmType() const override { return "rev"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeReviewer : public DmvTypeInt8 {
public:
    static const DmvTypeReviewer *Get();
    const char *DmType() const override { return "reviewer"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeRevNone : public DmvTypeRev {
public:
    static const DmvTypeRevNone *Get();
    const char *DmType() const override { return "revnone"; }
};

class DmvTypeRunState : public DmvTypeInt {
public:
    static const DmvTypeRunState *Get();
    const char *DmType() const override { return "runstate"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeServerID : public DmvTypeKey {
public:
    static const DmvTypeServerID *Get();
    const char *DmType() const override { return "serverID"; }
};

class DmvTypeServerServices : public DmvTypeInt64 {
public:
    static const DmvTypeServerServices *Get();
    const char *DmType() const override { return "serverservices"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeServerType : public DmvTypeInt {
public:
    static const DmvTypeServerType *Get();
    const char *DmType() const override { return "servertype"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeSHA1 : public DmvTypeOctet20 {
public:
    static const DmvTypeSHA1 *Get();
    const char *DmType() const override { return "sha1"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeStashType : public DmvTypeInt8 {
public:
    static const DmvTypeStashType *Get();
    const char *DmType() const override { return "stashtype"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeStatus : public DmvTypeInt8 {
public:
    static const DmvTypeStatus *Get();
    const char *DmType() const override { return "status"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeStreamPathType : public DmvTypeInt {
public:
    static const DmvTypeStreamPathType *Get();
    const char *DmType() const override { return "streampathtype"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeStreamType : public DmvTypeInt {
public:
    static const DmvTypeStreamType *Get();
    const char *DmType() const override { return "streamtype"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeStrength : public DmvTypeInt {
public:
    static const DmvTypeStrength *Get();
    const char *DmType() const override { return "strength"; }
};

class DmvTypeSvrViewType : public DmvTypeInt {
public:
    static const DmvTypeSvrViewType *Get();
    const char *DmType() const override { return "svrviewType"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeTamperCheck : public DmvTypeInt {
public:
    static const DmvTypeTamperCheck *Get();
    const char *DmType() const override { return "tampercheck"; }
};

class DmvTypeTimeout : public DmvTypeGroupLimit {
public:
    static const DmvTypeTimeout *Get();
    const char *DmType() const override { return "timeout"; }
};

class DmvTypeTraitValue : public DmvTypeOctets {
public:
    static const DmvTypeTraitValue *Get();
    const char *DmType() const override { return "trait"; }
};

class DmvTypeTraitKey : public DmvTypeKey {
public:
    static const DmvTypeTraitKey *Get();
    const char *DmType() const override { return "traitkey"; }
};

class DmvTypeTraitLot : public DmvTypeInt {
public:
    static const DmvTypeTraitLot *Get();
    const char *DmType() const override { return "traitlot"; }
};

class DmvTypeTraitType : public DmvTypeInt {
public:
    static const DmvTypeTraitType *Get();
    const char *DmType() const override { return "traittype"; }
};

class DmvTypeTreeMode : public DmvTypeInt {
public:
    static const DmvTypeTreeMode *Get();
    const char *DmType() const override { return "treemode"; }
};

class DmvTypeTrigger : public DmvTypeInt {
public:
    static const DmvTypeTrigger *Get();
    const char *DmType() const override { return "trigger"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeUser : public DmvTypeKey {
public:
    static const DmvTypeUser *Get();
    const char *DmType() const override { return "user"; }
};

class DmvTypeUserAuth : public DmvTypeInt {
public:
    static const DmvTypeUserAuth *Get();
    const char *DmType() const override { return "userauth"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeUserLevel : public DmvTypeInt {
public:
    static const DmvTypeUserLevel *Get();
    const char *DmType() const override { return "userlevel"; }
    const char *FmtKind() const override { return "string"; }
    void FmtVar(const void *v, StrDict &d, const StrPtr &name) const override;
};

class DmvTypeUserType : public DmvTypeInt {
public:
    static const DmvTypeUserType *Get();
    const char *DmType() const override { return "usertype"; }
};

class DmvTypeUserWild : public DmvTypeUser {
public:
    static const DmvTypeUserWild *Get();
    const char *DmType() const override { return "userwild"; }
};

class DmvTypeValue : public DmvTypeText {
public:
    static const DmvTypeValue *Get();
    const char *DmType() const override { return "value"; }
};
