// The form kinds' makers and the kinds the spec depot keeps.
#include "dm/forms/dmdomainmgrmsg.h"
#include "schema/schemas.h"
#include "server/forms/rhspec.h"
#include "server/frame/rh.h"

// Makers defined with their kinds.
DmSpecMgr *RhMakeTypeMapMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeTriggerMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeClientMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeLabelMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeBranchMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeDepotMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeServerMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeChangeMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeJobMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeProtectMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeUserMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeGroupMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeLdapMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeStreamMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeSpecMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeRemoteMgr(RhSpecMakeArgs &a, Error *e);
DmSpecMgr *RhMakeRepoMgr(RhSpecMakeArgs &a, Error *e);

namespace {

// The right each kind checks first (none: the command checks its own).
const RhSpecKindEntry kindTable[] = {
    // clang-format off
    {RSK_BRANCH, PB_LIST, RhMakeBranchMgr},
    {RSK_CHANGE, PB_OPEN, RhMakeChangeMgr},
    {RSK_CHANGE_FIX, PB_OPEN, RhMakeChangeMgr},
    {RSK_CLIENT, PB_LIST, RhMakeClientMgr},
    {RSK_CLIENT_INTERNAL, PB_LIST, RhMakeClientMgr},
    {RSK_SPEC, DmRight(), RhMakeSpecMgr},
    {RSK_DEPOT, DmRight(), RhMakeDepotMgr},
    {RSK_GROUP, DmRight(), RhMakeGroupMgr},
    {RSK_JOB, DmRight(), RhMakeJobMgr},
    {RSK_LABEL, PB_LIST, RhMakeLabelMgr},
    {RSK_LDAP, DmRight(), RhMakeLdapMgr},
    {11, DmRight(), nullptr},
    {RSK_PROTECT, DmRight(), RhMakeProtectMgr},
    {RSK_REMOTE, DmRight(), RhMakeRemoteMgr},
    {RSK_REPO, DmRight(), RhMakeRepoMgr},
    {RSK_SERVER, DmRight(), RhMakeServerMgr},
    {RSK_STREAM, PB_LIST, RhMakeStreamMgr},
    {RSK_SUBMIT, PB_OPEN, RhMakeChangeMgr},
    {RSK_SUBMIT_FIX, PB_OPEN, RhMakeChangeMgr},
    {RSK_TRIGGERS, DmRight(), RhMakeTriggerMgr},
    {RSK_TYPEMAP, DmRight(), RhMakeTypeMapMgr},
    {RSK_USER, DmRight(), RhMakeUserMgr},
    {RSK_USER_PASSWD, DmRight(), RhMakeUserMgr},
    // clang-format on
};

}   // namespace

const ErrorId *const RhSpecShelvedRefusal = &MsgDomainMgr::HasShelved;

const StrPtr *RhSpecTemporaryClient(Rh *rh) { return rh->temporaryClient.IsEmpty() ? nullptr : &rh->temporaryClient; }

const RhSpecKindEntry *RhSpecKindOf(int kind) {
    unsigned u = (unsigned)kind;
    if (u >= sizeof(kindTable) / sizeof(kindTable[0]) || kind == 11) return nullptr;
    return &kindTable[u];
}

const SpecTypeRow SpecTypeTable[] = {
    // clang-format off
    {"client", TBL_DOMAIN, 'c', RSK_CLIENT},
    {"label", TBL_DOMAIN, 'l', RSK_LABEL},
    {"branch", TBL_DOMAIN, 'b', RSK_BRANCH},
    {"depot", TBL_DOMAIN, 'd', RSK_DEPOT},
    {"typemap", TBL_DOMAIN, 't', RSK_TYPEMAP},
    {"group", TBL_GROUP, 'g', RSK_GROUP},
    {"user", TBL_USER, 'u', RSK_USER},
    {"job", TBL_JOB, 'j', RSK_JOB},
    {"remote", TBL_REMOTE, 'r', RSK_REMOTE},
    {"repo", TBL_REPO, 'R', RSK_REPO},
    {"stream", TBL_DOMAIN, 's', RSK_STREAM},
    {"server", TBL_SERVER, 'S', RSK_SERVER},
    {"protect", TBL_PROTECT, 'p', RSK_PROTECT},
    {"triggers", TBL_TRIGGER, 'T', RSK_TRIGGERS},
    {"jobspec", TBL_BODTEXT, 'e', RSK_SPEC},
    {nullptr, 0, 0, 0},
    // clang-format on
};
