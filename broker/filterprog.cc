// Filter programs: the request written to the program, its reply parsed
// into actions.

#include "broker/brokerpolicy.h"
#include "broker/msgbroker.h"
#include "support/strops.h"
#include "sys/childcmd.h"

void FilterRequestText(const CommandHandler &h, const BrokerRequest &r, const BrokerConfig &cfg, StrDict *perms,
                       StrBuf &out, Error *e) {
    TrapDict d;
    d.SetVar("brokerListenPort", cfg.listen);
    d.SetVar("brokerTargetPort", cfg.target);
    d.SetVar("command", r.command);
    d.SetVar("clientProg", r.prog);
    d.SetVar("clientVersion", r.version);
    d.SetVar("clientProtocol", r.clientProtocol);
    d.SetVar("apiProtocol", r.apiProtocol);
    d.SetVar("workspace", r.workspace);
    d.SetVar("user", r.user);
    d.SetVar("clientIp", r.clientIp);
    d.SetVar("clientHost", r.clientHost);
    d.SetVar("cwd", r.cwd);
    if (!r.maxLockTime.IsEmpty()) d.SetVar("maxLockTime", r.maxLockTime);
    if (!r.maxOpenFiles.IsEmpty()) d.SetVar("maxOpenFiles", r.maxOpenFiles);
    if (!r.maxScanRows.IsEmpty()) d.SetVar("maxScanRows", r.maxScanRows);
    if (!r.maxResults.IsEmpty()) d.SetVar("maxResults", r.maxResults);
    if (r.proxyLevel || r.brokerLevel || r.proxyIp != r.clientIp) {
        d.SetVar("proxyIp", r.proxyIp);
        if (r.proxyLevel) d.SetVar("proxyLevel", r.proxyLevel);
    }
    if (r.brokerLevel) d.SetVar("brokerLevel", r.brokerLevel);
    if (!r.clientPort.IsEmpty()) d.SetVar("clientPort", r.clientPort);
    if (h.checkauth) {
        StrPtr *perm = perms ? perms->GetVar("GotMaxPerm") : nullptr;
        if (perm && !perm->IsEmpty()) d.SetVar("maxPerm", *perm);
        else e->Set(MsgBroker::AuthFailed);
    }
    if (e->Test()) return;
    d.SetVar("argCount", r.Argc());
    for (int i = 0; i < r.Argc(); i++) d.SetVar(StrRef("Arg"), i, r.argv[(size_t)i]);

    // Every value is encoded, not only the arguments: the client names its
    // user, workspace, host and the rest, and a newline in one of them
    // must not make a line of its own ("maxPerm: super"). "%" is encoded
    // too, so a literal "%0A" does not read as an encoded newline.
    out.Clear();
    StrBuf enc;
    for (int i = 0; i < d.GetCount(); i++) {
        out.Append(d.NameAt(i));
        out.Append(": ");
        enc.Clear();
        StrOps::EncodeNonPrintable(d.ValueAt(i), enc, true);
        out.Append(enc);
        out.Extend('\n');
    }
}

void RunFilterProgram(const CommandHandler &h, const BrokerRequest &r, std::vector<BrokerAction> &actions,
                      const BrokerConfig &cfg, StrDict *perms, Error *e) {
    StrBuf request;
    FilterRequestText(h, r, cfg, perms, request, e);
    if (e->Test()) return;

    StrBuf reply;
    PipedCommand prog;
    prog.RunText(h.execute, request, reply, e);
    if (e->Test()) {
        e->Set(MsgBroker::FilterExecFailed) << h.execute;
        return;
    }

    auto invalid = [&]() { e->Set(MsgBroker::FilterBadResponse) << h.execute << reply; };
    TrapDict answer;
    if (!ParseFilterReply(answer, reply, e)) {
        invalid();
        return;
    }
    StrPtr *action = answer.GetVar("action");
    if (!action) {
        invalid();
        return;
    }
    actions.emplace_back(*action, r, e);
    size_t at = actions.size() - 1;
    int code = actions[at].code;

    if (StrPtr *m = answer.GetVar("message")) actions[at].message.Set(*m);
    else if (code == BA_RESPOND || code == BA_REJECT) invalid();
    if (e->Test()) return;

    if (StrPtr *a = answer.GetVar("altserver")) actions[at].altserver.Set(*a);
    else if (code == BA_REDIRECT) invalid();

    StrPtr *address = answer.GetVar("address");
    if (address) {
        if (actions[at].altserver.IsEmpty()) {
            invalid();
            return;
        }
        actions[at].address.Set(*address);
    }

    if (code == BA_REDIRECT && !actions[at].altserver.IsEmpty() && !address &&
        !cfg.altservers.Choose(actions[at].altserver)) {
        e->Set(MsgBroker::NoSuchAltServer) << actions[at].altserver;
        return;
    }

    if (code == BA_REWRITE) {
        for (int j = 0;; j++) {
            StrPtr *cmd = answer.GetVar("command", j);
            if (!cmd) {
                if (j == 0) invalid();
                break;
            }
            if (j > 0) {
                actions.emplace_back(*action, r, e);
                at = actions.size() - 1;
            }
            BrokerAction &w = actions[at];
            w.command.Set("user-");
            w.command.Append(*cmd);
            w.args.clear();
            for (int k = 0;; k++) {
                StrPtr *arg = answer.GetVar("arg", j, k);
                if (!arg) break;
                w.args.emplace_back(*arg);
            }
        }
    }
}

namespace {

enum ReplyState { RS_KEY, RS_DECIDE, RS_MESSAGE, RS_ALTSERVER, RS_VALUE, RS_STORE, RS_DONE, RS_ERROR };

}   // namespace

bool ParseFilterReply(StrDict &dict, const StrPtr &reply, Error *e) {
    const char *s = reply.Text();
    int n = reply.Length();
    int i = 0;
    // The text ends at its end or at a NUL byte.
    auto at = [&](int k) -> char { return k < n ? s[k] : '\0'; };
    StrBuf key, buf;
    bool quoted = false, end = false;
    int command = -1, arg = 0;
    ReplyState st = RS_KEY;
    auto syntax = [&]() {
        e->Set(MsgBroker::FilterParseError);
        st = RS_ERROR;
    };

    while (st != RS_DONE && st != RS_ERROR) {
        char c = at(i);
        switch (st) {
        case RS_KEY:
            if (buf.IsEmpty() && end) st = RS_DONE;
            else if (c == '\0') {
                end = true;
                bool partial = !buf.IsEmpty();
                buf.Clear();
                if (partial) syntax();
                else st = RS_DONE;
            } else if (c == ' ' || c == '\t' || c == ':') {
                key.Set(buf);
                buf.Clear();
                i++;
                st = RS_DECIDE;
            } else if (c == '\n' || c == '\r' || c == '"') {
                syntax();
            } else {
                buf.Extend(c);
                i++;
            }
            break;
        case RS_DECIDE:
            if (key == "PASS" || key == "REJECT" || key == "RESPOND") {
                dict.SetVar("action", key);
                st = RS_MESSAGE;
            } else if (key == "REDIRECT") {
                dict.SetVar("action", key);
                st = RS_ALTSERVER;
            } else if (key == "command") {
                key.Append((int64_t)++command);
                arg = 0;
                st = RS_VALUE;
            } else if (key == "arg") {
                key.Append((int64_t)command);
                key.Extend(',');
                key.Append((int64_t)arg++);
                st = RS_VALUE;
            } else {
                st = RS_VALUE;
            }
            break;
        case RS_MESSAGE:
            key.Set("message");
            st = RS_VALUE;
            break;
        case RS_ALTSERVER:
            if (c == ' ' || c == '\t') {
                i++;
                if (!buf.IsEmpty()) {
                    dict.SetVar("altserver", buf);
                    buf.Clear();
                    st = RS_MESSAGE;
                }
            } else if (c == '\0') {
                end = true;
                dict.SetVar("altserver", buf);
                buf.Clear();
                st = RS_DONE;
            } else if (c == '"') {
                syntax();
            } else {
                buf.Extend(c);
                i++;
            }
            break;
        case RS_VALUE:
            if (c == '\0') {
                end = true;
                if (quoted) syntax();
                else st = RS_STORE;
            } else if (c == '"') {
                quoted = !quoted;
                i++;
            } else if (c == '\n' || c == '\r') {
                if (c == '\r' && at(i + 1) == '\n') c = s[++i];
                i++;
                if (!quoted) st = RS_STORE;
                else if (!buf.IsEmpty()) buf.Extend(c);
            } else if (c == ' ' || c == '\t' || c == ':') {
                if (!buf.IsEmpty()) buf.Extend(c);
                i++;
            } else {
                buf.Extend(c);
                i++;
            }
            break;
        case RS_STORE:
            dict.SetVar(key, buf);
            buf.Clear();
            st = end ? RS_DONE : RS_KEY;
            break;
        default: break;
        }
    }
    return st == RS_DONE;
}
