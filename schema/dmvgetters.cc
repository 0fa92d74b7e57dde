// The getters of the shared domain instances.
#include "schema/dmvtypes.h"

const DmvTypeInt *DmvTypeInt::Get() {
    static const DmvTypeInt *k = new DmvTypeInt;
    return k;
}
const DmvType2FAState *DmvType2FAState::Get() {
    static const DmvType2FAState *k = new DmvType2FAState;
    return k;
}
const DmvTypeInt8 *DmvTypeInt8::Get() {
    static const DmvTypeInt8 *k = new DmvTypeInt8;
    return k;
}
const DmvTypeAction *DmvTypeAction::Get() {
    static const DmvTypeAction *k = new DmvTypeAction;
    return k;
}
const DmvTypeChange *DmvTypeChange::Get() {
    static const DmvTypeChange *k = new DmvTypeChange;
    return k;
}
const DmvTypeChangeType *DmvTypeChangeType::Get() {
    static const DmvTypeChangeType *k = new DmvTypeChangeType;
    return k;
}
const DmvTypeKey *DmvTypeKey::Get() {
    static const DmvTypeKey *k = new DmvTypeKey;
    return k;
}
const DmvTypeCounter *DmvTypeCounter::Get() {
    static const DmvTypeCounter *k = new DmvTypeCounter;
    return k;
}
const DmvTypeDate *DmvTypeDate::Get() {
    static const DmvTypeDate *k = new DmvTypeDate;
    return k;
}
const DmvTypeDepotType *DmvTypeDepotType::Get() {
    static const DmvTypeDepotType *k = new DmvTypeDepotType;
    return k;
}
const DmvTypeText *DmvTypeText::Get() {
    static const DmvTypeText *k = new DmvTypeText;
    return k;
}
const DmvTypeDescShort *DmvTypeDescShort::Get() {
    static const DmvTypeDescShort *k = new DmvTypeDescShort;
    return k;
}
const DmvTypeDigest *DmvTypeDigest::Get() {
    static const DmvTypeDigest *k = new DmvTypeDigest;
    return k;
}
const DmvTypeDomain *DmvTypeDomain::Get() {
    static const DmvTypeDomain *k = new DmvTypeDomain;
    return k;
}
const DmvTypeDomainCIDR *DmvTypeDomainCIDR::Get() {
    static const DmvTypeDomainCIDR *k = new DmvTypeDomainCIDR;
    return k;
}
const DmvTypeDomainOpts *DmvTypeDomainOpts::Get() {
    static const DmvTypeDomainOpts *k = new DmvTypeDomainOpts;
    return k;
}
const DmvTypeDomainType *DmvTypeDomainType::Get() {
    static const DmvTypeDomainType *k = new DmvTypeDomainType;
    return k;
}
const DmvTypeDomainWild *DmvTypeDomainWild::Get() {
    static const DmvTypeDomainWild *k = new DmvTypeDomainWild;
    return k;
}
const DmvTypeErrorValue *DmvTypeErrorValue::Get() {
    static const DmvTypeErrorValue *k = new DmvTypeErrorValue;
    return k;
}
const DmvTypeFile *DmvTypeFile::Get() {
    static const DmvTypeFile *k = new DmvTypeFile;
    return k;
}
const DmvTypeFileSize *DmvTypeFileSize::Get() {
    static const DmvTypeFileSize *k = new DmvTypeFileSize;
    return k;
}
const DmvTypeFileType *DmvTypeFileType::Get() {
    static const DmvTypeFileType *k = new DmvTypeFileType;
    return k;
}
const DmvTypeFixStatus *DmvTypeFixStatus::Get() {
    static const DmvTypeFixStatus *k = new DmvTypeFixStatus;
    return k;
}
const DmvTypeGroupLimit *DmvTypeGroupLimit::Get() {
    static const DmvTypeGroupLimit *k = new DmvTypeGroupLimit;
    return k;
}
const DmvTypeIntegHow *DmvTypeIntegHow::Get() {
    static const DmvTypeIntegHow *k = new DmvTypeIntegHow;
    return k;
}
const DmvTypeJob *DmvTypeJob::Get() {
    static const DmvTypeJob *k = new DmvTypeJob;
    return k;
}
const DmvTypeJobStat *DmvTypeJobStat::Get() {
    static const DmvTypeJobStat *k = new DmvTypeJobStat;
    return k;
}
const DmvTypeJournalOffset *DmvTypeJournalOffset::Get() {
    static const DmvTypeJournalOffset *k = new DmvTypeJournalOffset;
    return k;
}
const DmvTypeLbrRev *DmvTypeLbrRev::Get() {
    static const DmvTypeLbrRev *k = new DmvTypeLbrRev;
    return k;
}
const DmvTypeLdap *DmvTypeLdap::Get() {
    static const DmvTypeLdap *k = new DmvTypeLdap;
    return k;
}
const DmvTypeLdapBind *DmvTypeLdapBind::Get() {
    static const DmvTypeLdapBind *k = new DmvTypeLdapBind;
    return k;
}
const DmvTypeLdapEncrypt *DmvTypeLdapEncrypt::Get() {
    static const DmvTypeLdapEncrypt *k = new DmvTypeLdapEncrypt;
    return k;
}
const DmvTypeLdapOpts *DmvTypeLdapOpts::Get() {
    static const DmvTypeLdapOpts *k = new DmvTypeLdapOpts;
    return k;
}
const DmvTypeLdapPort *DmvTypeLdapPort::Get() {
    static const DmvTypeLdapPort *k = new DmvTypeLdapPort;
    return k;
}
const DmvTypeLdapScope *DmvTypeLdapScope::Get() {
    static const DmvTypeLdapScope *k = new DmvTypeLdapScope;
    return k;
}
const DmvTypeLocked *DmvTypeLocked::Get() {
    static const DmvTypeLocked *k = new DmvTypeLocked;
    return k;
}
const DmvTypeMapFlag *DmvTypeMapFlag::Get() {
    static const DmvTypeMapFlag *k = new DmvTypeMapFlag;
    return k;
}
const DmvTypeMapping *DmvTypeMapping::Get() {
    static const DmvTypeMapping *k = new DmvTypeMapping;
    return k;
}
const DmvTypeMaxResult *DmvTypeMaxResult::Get() {
    static const DmvTypeMaxResult *k = new DmvTypeMaxResult;
    return k;
}
const DmvTypeObjectData *DmvTypeObjectData::Get() {
    static const DmvTypeObjectData *k = new DmvTypeObjectData;
    return k;
}
const DmvTypeObjectType *DmvTypeObjectType::Get() {
    static const DmvTypeObjectType *k = new DmvTypeObjectType;
    return k;
}
const DmvTypeContents *DmvTypeContents::Get() {
    static const DmvTypeContents *k = new DmvTypeContents;
    return k;
}
const DmvTypePassword *DmvTypePassword::Get() {
    static const DmvTypePassword *k = new DmvTypePassword;
    return k;
}
const DmvTypePerm *DmvTypePerm::Get() {
    static const DmvTypePerm *k = new DmvTypePerm;
    return k;
}
const DmvTypeRefAction *DmvTypeRefAction::Get() {
    static const DmvTypeRefAction *k = new DmvTypeRefAction;
    return k;
}
const DmvTypeRefType *DmvTypeRefType::Get() {
    static const DmvTypeRefType *k = new DmvTypeRefType;
    return k;
}
const DmvTypeRefName *DmvTypeRefName::Get() {
    static const DmvTypeRefName *k = new DmvTypeRefName;
    return k;
}
const DmvTypeRemoteID *DmvTypeRemoteID::Get() {
    static const DmvTypeRemoteID *k = new DmvTypeRemoteID;
    return k;
}
const DmvTypeRemoteOpts *DmvTypeRemoteOpts::Get() {
    static const DmvTypeRemoteOpts *k = new DmvTypeRemoteOpts;
    return k;
}
const DmvTypeRepoName *DmvTypeRepoName::Get() {
    static const DmvTypeRepoName *k = new DmvTypeRepoName;
    return k;
}
const DmvTypeRepoOpts *DmvTypeRepoOpts::Get() {
    static const DmvTypeRepoOpts *k = new DmvTypeRepoOpts;
    return k;
}
const DmvTypeResolved *DmvTypeResolved::Get() {
    static const DmvTypeResolved *k = new DmvTypeResolved;
    return k;
}
const DmvTypeResolveState *DmvTypeResolveState::Get() {
    static const DmvTypeResolveState *k = new DmvTypeResolveState;
    return k;
}
const DmvTypeRev *DmvTypeRev::Get() {
    static const DmvTypeRev *k = new DmvTypeRev;
    return k;
}
const DmvTypeReviewer *DmvTypeReviewer::Get() {
    static const DmvTypeReviewer *k = new DmvTypeReviewer;
    return k;
}
const DmvTypeRevNone *DmvTypeRevNone::Get() {
    static const DmvTypeRevNone *k = new DmvTypeRevNone;
    return k;
}
const DmvTypeRunState *DmvTypeRunState::Get() {
    static const DmvTypeRunState *k = new DmvTypeRunState;
    return k;
}
const DmvTypeServerID *DmvTypeServerID::Get() {
    static const DmvTypeServerID *k = new DmvTypeServerID;
    return k;
}
const DmvTypeServerServices *DmvTypeServerServices::Get() {
    static const DmvTypeServerServices *k = new DmvTypeServerServices;
    return k;
}
const DmvTypeServerType *DmvTypeServerType::Get() {
    static const DmvTypeServerType *k = new DmvTypeServerType;
    return k;
}
const DmvTypeSHA1 *DmvTypeSHA1::Get() {
    static const DmvTypeSHA1 *k = new DmvTypeSHA1;
    return k;
}
const DmvTypeStashType *DmvTypeStashType::Get() {
    static const DmvTypeStashType *k = new DmvTypeStashType;
    return k;
}
const DmvTypeStatus *DmvTypeStatus::Get() {
    static const DmvTypeStatus *k = new DmvTypeStatus;
    return k;
}
const DmvTypeStreamPathType *DmvTypeStreamPathType::Get() {
    static const DmvTypeStreamPathType *k = new DmvTypeStreamPathType;
    return k;
}
const DmvTypeStreamType *DmvTypeStreamType::Get() {
    static const DmvTypeStreamType *k = new DmvTypeStreamType;
    return k;
}
const DmvTypeStrength *DmvTypeStrength::Get() {
    static const DmvTypeStrength *k = new DmvTypeStrength;
    return k;
}
const DmvTypeSvrViewType *DmvTypeSvrViewType::Get() {
    static const DmvTypeSvrViewType *k = new DmvTypeSvrViewType;
    return k;
}
const DmvTypeTamperCheck *DmvTypeTamperCheck::Get() {
    static const DmvTypeTamperCheck *k = new DmvTypeTamperCheck;
    return k;
}
const DmvTypeTimeout *DmvTypeTimeout::Get() {
    static const DmvTypeTimeout *k = new DmvTypeTimeout;
    return k;
}
const DmvTypeTraitValue *DmvTypeTraitValue::Get() {
    static const DmvTypeTraitValue *k = new DmvTypeTraitValue;
    return k;
}
const DmvTypeTraitKey *DmvTypeTraitKey::Get() {
    static const DmvTypeTraitKey *k = new DmvTypeTraitKey;
    return k;
}
const DmvTypeTraitLot *DmvTypeTraitLot::Get() {
    static const DmvTypeTraitLot *k = new DmvTypeTraitLot;
    return k;
}
const DmvTypeTraitType *DmvTypeTraitType::Get() {
    static const DmvTypeTraitType *k = new DmvTypeTraitType;
    return k;
}
const DmvTypeTreeMode *DmvTypeTreeMode::Get() {
    static const DmvTypeTreeMode *k = new DmvTypeTreeMode;
    return k;
}
const DmvTypeTrigger *DmvTypeTrigger::Get() {
    static const DmvTypeTrigger *k = new DmvTypeTrigger;
    return k;
}
const DmvTypeUser *DmvTypeUser::Get() {
    static const DmvTypeUser *k = new DmvTypeUser;
    return k;
}
const DmvTypeUserAuth *DmvTypeUserAuth::Get() {
    static const DmvTypeUserAuth *k = new DmvTypeUserAuth;
    return k;
}
const DmvTypeUserLevel *DmvTypeUserLevel::Get() {
    static const DmvTypeUserLevel *k = new DmvTypeUserLevel;
    return k;
}
const DmvTypeUserType *DmvTypeUserType::Get() {
    static const DmvTypeUserType *k = new DmvTypeUserType;
    return k;
}
const DmvTypeUserWild *DmvTypeUserWild::Get() {
    static const DmvTypeUserWild *k = new DmvTypeUserWild;
    return k;
}
const DmvTypeValue *DmvTypeValue::Get() {
    static const DmvTypeValue *k = new DmvTypeValue;
    return k;
}
