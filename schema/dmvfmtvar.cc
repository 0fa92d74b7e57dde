// User-facing texts of the vocabulary domains: each formats its stored
// value with the word tables of its vocabulary.
#include "schema/dmvtypes.h"
#include "schema/graphvocab.h"
#include "schema/vocabactions.h"
#include "schema/vocabfiletype.h"
#include "schema/vocabnames.h"
#include "schema/vocabnumbers.h"
#include "schema/vocaboptions.h"
#include "schema/vocabserver.h"
#include "schema/vocabusers.h"
#include "support/strdict.h"

void DmvType2FAState::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    StrBuf b;
    DmvFmt2FAState(b, *(const int32_t *)v);
    d.SetVar(name, b);
}

void DmvTypeAction::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtAction(*(const DmAction *)v, 9));
}

void DmvTypeChangeType::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, FmtChangeType(*(const int32_t *)v));
}

void DmvTypeDate::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtDate(*(const int32_t *)v));
}

void DmvTypeDepotType::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtDepotType(*(const int32_t *)v));
}

void DmvTypeDomainType::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, StrRef(SpecTypeNameUnload((char)*(const uint8_t *)v)));
}

void DmvTypeFileType::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFileType::Fmt(*(const int32_t *)v, false));
}

void DmvTypeIntegHow::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtIntegHow(*(const DmIntegHow *)v, 999));
}

void DmvTypeJobStat::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, FmtJobStatus(*(const uint8_t *)v));
}

void DmvTypeLdapBind::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtLdapBind(*(const int32_t *)v));
}

void DmvTypeLdapEncrypt::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtLdapEncrypt(*(const int32_t *)v));
}

void DmvTypeLdapScope::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtLdapScope(*(const int32_t *)v));
}

void DmvTypeLdapOpts::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    StrBuf b;
    DmvFmtLdapOptions(b, *(const int32_t *)v);
    d.SetVar(name, b);
}

void DmvTypeLdapPort::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtInt(*(const int32_t *)v));
}

void DmvTypeContents::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtInt(*(const int32_t *)v));
}

void DmvTypeMapFlag::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtMapFlag(*(const int32_t *)v));
}

void DmvTypePerm::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, FmtProtectLevel(*(const int32_t *)v));
}

void DmvTypeReviewer::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtReviewer(*(const uint8_t *)v));
}

void DmvTypeRunState::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, FmtRunState(*(const int32_t *)v));
}

void DmvTypeServerServices::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtServerServices(*(const int64_t *)v));
}

void DmvTypeServerType::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtServerType(*(const int32_t *)v));
}

void DmvTypeStashType::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtStashType(*(const uint8_t *)v));
}

void DmvTypeStreamPathType::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtStreamPathType(*(const int32_t *)v));
}

void DmvTypeStreamType::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtStreamType(*(const int32_t *)v));
}

void DmvTypeSvrViewType::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtSvrViewType(*(const int32_t *)v));
}

void DmvTypeTrigger::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtTrigger(*(const int32_t *)v));
}

void DmvTypeUserAuth::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtUserAuth(*(const int32_t *)v));
}

void DmvTypeUserLevel::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, FmtUserType(*(const int32_t *)v));
}

void DmvTypeObjectType::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtObjectType(*(const int32_t *)v));
}

void DmvTypeRefAction::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtRefAction(*(const int32_t *)v));
}

void DmvTypeRefType::FmtVar(const void *v, StrDict &d, const StrPtr &name) const {
    d.SetVar(name, DmvFmtRefType(*(const int32_t *)v));
}
