// pubkey and pubkeys: users' SSH public keys, stored (db.pubkey) and
// listed. An upload asks the client for the key text and goes on in the
// "dm-GetPubKey" callback.
#include "db/dbarray.h"
#include "dm/dm.h"
#include "dm/dmcaller.h"
#include "dm/dmfileargs.h"
#include "dm/ident/dmprotect.h"
#include "dm/ident/msgdmident.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"
#include "schema/vocabusers.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "server/graph/msggraphperm.h"
#include "support/datetime.h"
#include "support/strops.h"

namespace {

// Answers the two key commands and the upload callback. userPubkey finishes a listing or a
// deletion itself; for an upload it sends "client-InputData" and returns without Release, and
// dmGetPubKey finishes the command when the client's data arrives. Both build the token's text
// with BindValues, so they must pass the same values in the same order or the callback is refused.
// The right to act for another user is tested in both handlers.
const StrRef DefaultScope("default");

// The values the callback echoes, bound into its token so that a client
// cannot turn an upload for itself into one for another user or scope.
void BindValues(const StrPtr *user, const StrPtr *force, const StrPtr &scope, StrBuf &out) {
    // Lengths keep the borders between values fixed, and "-" sets an absent value apart from an
    // empty one. User "bob", no force and scope "default" give "3:bob;-;7:default;"; with force
    // the middle part is "0:;".
    out.Clear();
    for (const StrPtr *v : {user, force, &scope}) {
        if (!v) out.Append("-;");
        else out << StrNum(v->Length()) << ":" << *v << ";";
    }
}

// Acting on another user's key needs super.
bool MayActForOthers(Rh *rh, Error *e) {
    // The arguments object is built just for its check: an error from the constructor is the
    // refusal.
    DmFileArgs args(rh->dm, rh->services, rh->caller, PB_SUPER, e);
    return !e->Test();
}

void ListKeys(Rh *rh, const Options &o, Error *e) {
    DbArray rows(*GetSchemas().pubKey);
    rh->dm->ListPubKeys(rows, o['u'], o['s'], e);
    if (e->Test()) return;
    for (int i = 0; i < rows.Count(); ++i) {
        const DmrPubKey &k = *(const DmrPubKey *)rows.Get(i);
        if (rh->taggedOutput) {
            StrBuf digest;
            StrOps::OtoX(k.PKdigest, (int)sizeof(k.PKdigest), digest);
            char date[DateTime::DateTimeBufSize];
            DateTime::Fmt(k.PKupdate, date);
            rh->SetVar("user", k.PKuser);
            rh->SetVar("scope", k.PKscope);
            rh->SetVar("digest", digest);
            rh->SetVar("lastUpdate", date);
            rh->SetVar("key", k.PKkey);
            rh->Invoke("client-FstatInfo");
        } else {
            Error line;
            line.Set(MsgGraphPerm::PubKeyLine) << k.PKkey;
            rh->ReportError(&line);
        }
    }
    rh->Release(e);
}

}   // namespace

void userPubkey(Rh *rh, Error *e) {
    rh->LoadLanguage();
    const StrPtr *func = rh->GetVar("func", e);
    if (e->Test()) return;
    const bool listing = *func == "user-pubkeys";
    RhArgs args(rh);
    if (listing) {
        args.Parse("u:s:", Options::NONE, MsgGraphPerm::UsagePubkeys, e);
    } else {
        args.Parse("dfiu:s:", Options::NONE, MsgGraphPerm::UsagePubkey, e);
        // The two negations are equal when both flags or neither are given, so exactly one of -i
        // and -d passes.
        if (!e->Test() && !args.opts['i'] == !args.opts['d']) e->Set(MsgGraphPerm::UsagePubkey);
    }
    if (e->Test()) return;
    const Options &o = args.opts;
    if (rh->CheckService(listing ? SVCF_META_READ : SVCF_META_RW, e)) return;
    rh->CheckAccess(Rh::GATE_NO_CLIENT, 0, e);
    if (e->Test()) return;
    if (listing) return ListKeys(rh, o, e);

    if (o['u'] && !MayActForOthers(rh, e)) return;
    const StrPtr &scope = o['s'] ? *o['s'] : DefaultScope;
    if (o['i']) {
        const StrRef empty("");
        // -f travels as presence alone: an empty value stands for given, null for not given, and
        // the callback tests it the same way.
        const StrPtr *force = o['f'] ? &empty : nullptr;
        rh->EchoClientVars();
        StrBuf bound;
        BindValues(o['u'], force, scope, bound);
        rh->SetFunc2("dm-GetPubKey", 0, nullptr, &bound);
        if (o['u']) rh->SetVar("userName", *o['u']);
        if (force) rh->SetVar("doForce");
        rh->SetVar("scope", scope);
        rh->SetVar("confirm", "dm-GetPubKey");
        rh->InvokeAndFlush("client-InputData");
        return;
    }
    DmrPubKey row;
    row.PKuser.Set(o['u'] ? *o['u'] : rh->caller->user.USuser);
    row.PKscope.Set(scope);
    rh->dm->DelPubKey(row, e);
    if (e->Test()) return;
    Error done;
    done.Set(MsgGraphPerm::PubKeyDeleted) << row.PKuser << row.PKscope;
    rh->ReportError(&done);
    rh->Release(e);
}

void dmGetPubKey(Rh *rh, Error *e) {
    // userName and doForce may rightly be missing; scope is always sent by userPubkey, so its
    // absence is an error.
    const StrPtr *user = rh->GetVar("userName");
    const StrPtr *force = rh->GetVar("doForce");
    const StrPtr *scope = rh->GetVar("scope", e);
    if (e->Test()) return;
    StrBuf bound;
    // Rebuilt from what the client sent back, before the key is looked at; a changed user or scope
    // gives another text and CheckFunc2 fails.
    BindValues(user, force, *scope, bound);
    rh->CheckFunc2("dm-GetPubKey", &bound, e);
    if (e->Test()) return;
    const StrPtr *data = rh->GetVar("data", e);
    if (e->Test()) return;

    const StrPtr &caller = rh->caller->user.USuser;
    if (user) {
        DmrUser found;
        if (!rh->dm->GetUser(*user, found, e)) {
            if (!e->Test()) e->Set(MsgDmIdent::NoSuchUser) << *user;
            return;
        }
        // The callback is a request of its own, so the privilege is tested again. Naming oneself
        // needs none here.
        if (StrPtr::SCompare(*user, caller) && !MayActForOthers(rh, e)) return;
    }
    DmrPubKey row;
    row.PKuser.Set(user ? *user : caller);
    row.PKscope.Set(*scope);
    // Puts the key into the row and refuses malformed text before the fingerprint is taken. The
    // fingerprint comes as hex and is turned into the bytes of PKdigest.
    DmvCheckPubKey(row.PKkey, *data, e);
    if (e->Test()) return;
    StrBuf digest;
    DmvPubKeyFingerprint(*data, digest, e);
    if (e->Test()) return;
    StrOps::XtoO(digest.Text(), row.PKdigest, (int)sizeof(row.PKdigest));
    row.PKupdate = (int32_t)DateTime::Now();
    rh->dm->PutPubKey(row, force != nullptr, e);
    if (e->Test()) return;
    Error done;
    done.Set(MsgGraphPerm::PubKeyUpdated) << row.PKuser << row.PKscope;
    rh->ReportError(&done);
    rh->Release(e);
}
