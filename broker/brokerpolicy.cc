#include "broker/brokerpolicy.h"

#include "broker/msgbroker.h"
#include "support/cmdlongoptions.h"
#include "support/debug.h"
#include "support/regex.h"
#include "support/tunables.h"

namespace {

// Handler expressions match without regard to case through the engine's
// caseless mode: folding pattern and text to upper case would turn "\w"
// into "\W".
bool Search(const StrPtr &pattern, const StrPtr &text) {
    RegexMatcher rx(RegexMatcher::RM_BASIC | RegexMatcher::RM_NOCASE);
    Error e;
    if (!rx.Compile(pattern, &e)) return false;
    return rx.Match(text) == 1;
}

// The flags an argument gives the server's option parser: every letter of
// a bundle ("-df" is -d and -f), and a long option ("--force=x") both as
// its name and as each short letter the parser takes it for (-f). A value
// glued to a letter reads as more letters: a rule then matches more often,
// never less.
void Spellings(const StrBuf &arg, std::vector<StrBuf> &out) {
    if (arg.Length() <= 1 || arg.Text()[0] != '-') return;
    const char *s = arg.Text();
    if (s[1] == '-') {
        int n = 2;
        while (n < arg.Length() && s[n] != '=') n++;
        out.emplace_back(StrRef(s, n));
        StrBuf letters;
        ShortLettersOfLong(StrRef(s + 2, n - 2), letters);
        for (int i = 0; i < letters.Length(); i++) {
            char flag[3] = {'-', letters.Text()[i], 0};
            out.emplace_back(StrRef(flag));
        }
        return;
    }
    for (int i = 1; i < arg.Length(); i++) {
        char flag[3] = {'-', s[i], 0};
        out.emplace_back(StrRef(flag, 2));
    }
}

void Copy(StrDict &msg, const char *name, StrBuf &to) {
    if (StrPtr *v = msg.GetVar(name)) to.Set(*v);
}

}   // namespace

BrokerRequest::BrokerRequest(StrDict &message, const std::vector<StrRef> &arguments, const StrPtr &peerAddress,
                             int clientProto, int apiProto, int proxyLvl, int brokerLvl, const StrPtr &ip,
                             const StrPtr &pxIp, const StrPtr *port)
    : clientProtocol(clientProto), apiProtocol(apiProto), proxyLevel(proxyLvl), brokerLevel(brokerLvl) {
    clientIp.Set(ip);
    proxyIp.Set(pxIp);
    if (port) clientPort.Set(*port);
    prog.Set("unknown");
    workspace.Set("unknown");
    user.Set("unknown");
    version.Set("v");
    version.Append((int64_t)clientProtocol);

    if (StrPtr *f = message.GetVar("func")) {
        function.Set(*f);
        if (function.StartsWith("user-", 5)) command.Set(function.Text() + 5, function.Length() - 5);
    }
    Copy(message, "client", workspace);
    Copy(message, "host", clientHost);
    Copy(message, "user", user);
    Copy(message, "prog", prog);
    Copy(message, "cwd", cwd);
    Copy(message, "version", version);
    message.GetVarCCompare(StrRef("maxLockTime"), maxLockTime);
    message.GetVarCCompare(StrRef("maxOpenFiles"), maxOpenFiles);
    message.GetVarCCompare(StrRef("maxScanRows"), maxScanRows);
    message.GetVarCCompare(StrRef("maxResults"), maxResults);

    clientAddress.Set(peerAddress);
    argv.reserve(arguments.size());
    for (const StrRef &a : arguments) argv.emplace_back(a);
}

void BrokerRequest::Print(StrBuf &out) const {
    out.Append("Request\n-------\n\n");
    struct {
        const char *label;
        const StrBuf *value;
    } rows[] = {
        {"Command:          ", &function}, {"User:             ", &user},    {"Client Workspace: ", &workspace},
        {"Client Program:   ", &prog},     {"Client Version:   ", &version}, {"Client Address:   ", &clientAddress},
    };
    for (const auto &row : rows) {
        out.Append(row.label);
        out.Append(*row.value);
        out.Extend('\n');
    }
    out.Append("Arguments:\n");
    if (argv.empty()) out.Append("\t(none)\n");
    for (const StrBuf &a : argv) {
        out.Extend('\t');
        out.Append(a);
        out.Extend('\n');
    }
    out.Extend('\n');
}

BrokerAction::BrokerAction(int c, const BrokerRequest &r) : code(c), command(r.function), args(r.argv) {}

BrokerAction::BrokerAction(const StrPtr &name, const BrokerRequest &r, Error *e) : BrokerAction(BA_PASS, r) {
    for (int i = 0; i < BA_COUNT; i++) {
        if (name == BrokerActionName(i)) {
            code = i;
            return;
        }
    }
    e->Set(MsgBroker::InvalidAction) << name;
}

int CommandHandler::Matches(const BrokerRequest &r) const {
    const StrBuf *conditions[][2] = {
        {&prog, &r.prog}, {&version, &r.version}, {&workspace, &r.workspace}, {&user, &r.user}};
    for (const auto &c : conditions)
        if (!c[0]->IsEmpty() && !Search(*c[0], *c[1])) return 0;

    const StrPtr *text;
    if (r.function.StartsWith("user-", 5)) text = &r.command;
    else if (r.function.StartsWith("rmt-", 4) || r.function.StartsWith("push-", 5)) text = &r.function;
    else return 0;
    if (!Search(pattern == "*" ? StrRef(".*") : StrRef(pattern), *text)) return 0;

    if (hasFlags && !flags.empty()) {
        std::vector<StrBuf> given;
        for (const StrBuf &a : r.argv) Spellings(a, given);
        for (const StrBuf &f : flags) {
            // A rule's long flag is the server's short one too.
            std::vector<StrBuf> wanted;
            if (f.StartsWith("--", 2)) Spellings(f, wanted);
            else wanted.push_back(f);
            bool found = false;
            for (const StrBuf &w : wanted)
                for (const StrBuf &g : given) found = found || g == w;
            if (!found) return 0;
        }
    }

    if (!args.IsEmpty()) {
        bool any = false;
        for (const StrBuf &a : r.argv) any = any || Search(args, a);
        if (!any) return 0;
    }
    return 1;
}

std::vector<CommandHandler> BrokerConfig::Match(const BrokerRequest &r) const {
    std::vector<CommandHandler> out;
    for (const CommandHandler &h : handlers) {
        if (!h.Matches(r)) continue;
        if (Tunables::Get(DT_SERVER) > 2) {
            StrBuf trace;
            r.Print(trace);
            trace.Append("Matching entry\n--------------\n\n");
            h.Print(trace);
            DebugPrintf("%s", trace.Text());
        }
        out.push_back(h);
    }
    if (out.empty()) out.emplace_back(StrRef(".*"));
    return out;
}

std::vector<BrokerAction> BrokerConfig::ActionsFor(const CommandHandler &h, const BrokerRequest &r, StrDict *perms,
                                                   Error *e) const {
    std::vector<BrokerAction> out;
    int code;
    switch (h.action) {
    case BA_PASS:
    case BA_ROUTE: code = BA_PASS; break;
    case BA_REJECT: code = BA_REJECT; break;
    case BA_REDIRECT: code = BA_REDIRECT; break;
    case BA_RESPOND: code = BA_RESPOND; break;
    case BA_FILTER: RunFilterProgram(h, r, out, *this, perms, e); return out;
    default: return out;
    }
    out.emplace_back(code, r);
    out.back().message.Set(h.message);
    if (code == BA_REDIRECT) out.back().altserver.Set(h.destination);
    return out;
}
