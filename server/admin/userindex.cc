// "index": words from the client's standard input added to or deleted
// from the word index job searches use, under a name and an attribute.
// The command asks for the input; "dm-Index" carries it and does the work.
#include "dm/dm.h"
#include "dm/dmfileargs.h"
#include "server/admin/msgdiag.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/rhservicecheck.h"
#include "support/options.h"

namespace {

// The values "dm-Index" acts on, as one unambiguous text bound into its
// token: a client that echoes other values (db.uxtext instead of the job
// index, another name) fails the token check.
void BindValues(const StrPtr *del, const StrPtr *keyVal, const StrPtr *attrib, const StrPtr &value, StrBuf &out) {
    out.Clear();
    for (const StrPtr *v : {del, keyVal, attrib, &value}) {
        if (!v) {
            out.Append("-;");
            continue;
        }
        out << StrNum(v->Length()) << ":";
        out.Append(*v);
        out.Append(";");
    }
}

}   // namespace

void userIndex(Rh *rh, Error *e) {
    rh->LoadLanguage();
    RhArgs a(rh);
    a.Parse("a:du", Options::ONE, MsgDiag::IndexUsage, e);
    if (e->Test()) return;
    if (rh->CheckService(SVCF_META_RW, e)) return;
    const bool keyVal = a.opts['u'] != nullptr;
    DmFileArgs *ctx = nullptr;
    const bool ok = rh->MakePermContext(keyVal ? PB_ADMIN : PB_OPEN, &ctx, e);
    delete ctx;
    if (!ok) return;

    const StrRef yes("");
    const StrPtr *del = a.opts['d'] ? &yes : nullptr;
    const StrPtr *kv = keyVal ? &yes : nullptr;
    const StrPtr *attrib = a.opts['a'];
    const StrPtr &name = a.argv[0];
    if (del) rh->SetVar("delete", *del);
    if (kv) rh->SetVar("keyVal", *kv);
    if (attrib) rh->SetVar("attrib", *attrib);
    rh->SetVar("value", name);
    rh->SetVar("confirm", "dm-Index");
    StrBuf bound;
    BindValues(del, kv, attrib, name, bound);
    rh->SetFunc2("dm-Index", 0, nullptr, &bound);
    rh->InvokeAndFlush("client-InputData");
}

void dmIndex(Rh *rh, Error *e) {
    StrPtr *del = rh->GetVar("delete");
    StrPtr *keyVal = rh->GetVar("keyVal");
    StrPtr *attrib = rh->GetVar("attrib");
    StrPtr *value = rh->GetVar("value", e);
    if (e->Test()) return;
    StrBuf bound;
    BindValues(del, keyVal, attrib, *value, bound);
    rh->CheckFunc2("dm-Index", &bound, e);
    if (e->Test()) return;
    StrPtr *data = rh->GetVar("data", e);
    if (e->Test()) return;
    const int attr = attrib ? attrib->Atoi() : 0;
    const int n = rh->dm->UpdateJobIndex(del ? nullptr : data, del ? data : nullptr, attr, *value, keyVal ? 1 : 0, e);
    if (e->Test()) return;
    Error done;
    done.Set(MsgDiag::IndexDone) << StrNum(n);
    rh->ReportError(&done);
    rh->Release(e);
}
