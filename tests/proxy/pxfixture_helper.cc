#include "tests/proxy/pxfixture.h"

#include "db/lockset.h"
#include "db/table.h"
#include "dm/dm.h"
#include "schema/dmrrows.h"
#include "schema/schemas.h"

namespace pxtest {

std::string ProxyProgram() { return Q9_BINARY_DIR "/q9p"; }

bool StartProxy(kit::ServerProcess &proxy, const std::string &cache, int targetPort,
                const std::vector<std::string> &extra, const std::vector<std::string> &env) {
    std::vector<std::string> args = {"-t", "127.0.0.1:" + std::to_string(targetPort), "-L", "log"};
    args.insert(args.end(), extra.begin(), extra.end());
    return proxy.Start(cache, args, env, ProxyProgram());
}

bool Pair::Start(std::string *why, const std::vector<std::string> &proxyArgs,
                 const std::vector<std::string> &serverArgs) {
    std::vector<std::string> sargs = {"-L", "log"};
    sargs.insert(sargs.end(), serverArgs.begin(), serverArgs.end());
    if (!server.Start(root.Dir(), sargs)) {
        *why = "q9d: " + server.Why();
        return false;
    }
    if (!StartProxy(proxy, cache.Dir(), server.Port(), proxyArgs)) {
        *why = "q9p: " + proxy.Why() + "\n" + proxy.Output();
        return false;
    }
    return true;
}

bool MakeWorkspace(kit::TestClient &c, const std::string &name, const std::string &dir, std::string *why) {
    c.SetWorkspace(dir);
    c.SetVar("client", name);
    c.SetVar("user", "alice");
    c.QueueForm("Client: " + name + "\nOwner: alice\nRoot: " + dir + "\nView:\n\t//depot/... //" + name + "/...\n");
    kit::RunResult r = c.Run("user-client", {}, {"-i"});
    if (!r.Released() || !r.HasMessage("Client " + name + " saved.")) {
        *why = r.Describe();
        return false;
    }
    return true;
}

bool PutMessage(const std::string &cache, const std::string &lang, uint32_t code, const std::string &text,
                std::string *why) {
    Dm dm(GetTableList(), cache.c_str(), nullptr, nullptr);
    DbLockSet ls(dm.Env());
    DbTable *t = ls.GetDb(TBL_MESSAGE, DbLockSet::WRITE);
    Error e;
    if (ls.Lock(&e)) {
        DmrMessage row;
        row.MSlang.Set(lang.c_str());
        row.MSid = (int32_t)code;
        row.MSmsg.Set(text.c_str());
        t->Put(&row, &e);
    }
    if (!e.Test()) return true;
    StrBuf m;
    e.Fmt(m);
    *why = m.Text();
    return false;
}

std::string ProxyLog(const Pair &p) { return ReadFileBytes(p.cache.Path("log")); }

namespace {

bool IsFlow(const std::string &f) { return f == "flush2" || f == "compress1" || f == "compress2"; }

}   // namespace

kit::ScriptedServer::Step Take(const std::string &func, const WireVars &mustHave) {
    return [func, mustHave](kit::ScriptedServer &s, std::string *why) {
        WireMsg m;
        do {
            if (!s.Peer().Receive(&m, 10000)) {
                *why = "waiting for " + func;
                return false;
            }
        } while (IsFlow(m.func) && m.func != func);
        if (m.func != func) {
            *why = "expected " + func + ", got " + m.func;
            return false;
        }
        for (const auto &[n, v] : mustHave) {
            const std::string *got = m.Get(n);
            if (!got || (v != "*" && *got != v)) {
                *why = func + ": " + n + " is " + (got ? *got : "absent") + ", not " + v;
                return false;
            }
        }
        return true;
    };
}

}   // namespace pxtest
