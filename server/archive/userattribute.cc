// attribute (attrib, trait): attributes set or cleared on opened files or
// submitted revisions; with -i the value is read by the client and comes
// back through "dm-Attribute".
#include "dmc/archive/msgdmattribute.h"
#include "server/frame/rh.h"
#include "server/frame/rhargs.h"
#include "server/frame/rhhandlers.h"
#include "server/frame/serversettings.h"
#include "server/submit/rhattributes.h"
#include "support/options.h"

namespace {

// What the callback echoes and the token binds: the state word, the
// argument (when there is one) and the name.
void BindValues(const StrPtr &state, const StrPtr *arg, const StrPtr &name, StrBuf &out) {
    out.Clear();
    out << state << "\n" << (arg ? "1" : "0") << (arg ? *arg : StrRef("")) << "\n" << name;
}

}   // namespace

void userAttribute(Rh *rh, Error *e) {
    rh->LoadLanguage();
    static const RhLong forms[] = {{"--encoded", 'e', RhLong::Letter},     {"--force", 'f', RhLong::Letter},
                                   {"--input", 'i', RhLong::Letter},       {"--name", 'n', RhLong::Letter, true},
                                   {"--propagating", 'p', RhLong::Letter}, {"--value", 'v', RhLong::Letter, true}};
    RhArgs a(rh);
    if (!a.Parse(forms, "efin:pv:", Options::NONE | Options::ONE | Options::TWO | Options::THREE | Options::MORE,
                 MsgDmAttribute::Usage, e))
        return;
    const Options &opts = a.opts;
    if (!opts['n']) {
        e->Set(MsgDmAttribute::Usage);
        return;
    }
    const bool force = opts['f'] != nullptr;
    if (opts['p'] && !force && rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS)) {
        e->Set(MsgDmAttribute::EdgePropagating);
        return;
    }
    if (!opts['i']) {
        if (!a.argc) {
            e->Set(MsgDmAttribute::Usage);
            return;
        }
        rh->SetAttributes(a.argc, a.argv, nullptr, &opts, e);
        return;
    }
    if (opts['v'] || a.argc > 1) {
        e->Set(MsgDmAttribute::InputUsage);
        return;
    }
    int state = 0;
    if (!force) state |= ATTR_STATE_OPENED;
    if (opts['e']) state |= ATTR_STATE_ENCODED;
    if (opts['p']) state |= ATTR_STATE_PROPAGATING;
    const StrPtr *arg = a.argc ? &a.argv[0] : nullptr;
    const StrPtr &name = *opts['n'];
    rh->EchoClientVars();
    if (arg) rh->SetVar("arg", *arg);
    rh->SetVar("state", StrNum(state));
    rh->SetVar("data2", name);
    rh->SetVar("confirm", "dm-Attribute");
    StrBuf bound;
    BindValues(StrNum(state), arg, name, bound);
    rh->SetFunc2("dm-Attribute", 0, nullptr, &bound);
    rh->InvokeAndFlush("client-InputData");
}

void dmAttribute(Rh *rh, Error *e) {
    StrPtr *stateText = rh->GetVar("state", e);
    if (e->Test()) return;
    StrPtr *arg = rh->GetVar("arg");
    StrPtr *name = rh->GetVar("data2", e);
    if (e->Test()) return;
    // The edge server's refusal does not rest on the request side alone.
    const int state = stateText->Atoi();
    if ((state & ATTR_STATE_PROPAGATING) && (state & ATTR_STATE_OPENED) &&
        rh->settings->HasService(ServerSettings::SVC_LOCAL_OPENS)) {
        e->Set(MsgDmAttribute::EdgePropagating);
        return;
    }
    // Only what the command sent comes back: the token binds the state,
    // the argument and the name.
    StrBuf bound;
    BindValues(*stateText, arg, *name, bound);
    rh->CheckFunc2("dm-Attribute", &bound, e);
    if (e->Test()) return;
    rh->SetAttributes(arg ? 1 : 0, arg, &state, nullptr, e);
}
