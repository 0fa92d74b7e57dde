#include "tests/proxy/pxfixture.h"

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

std::string ProxyLog(const Pair &p) { return ReadFileBytes(p.cache.Path("log")); }

}   // namespace pxtest
