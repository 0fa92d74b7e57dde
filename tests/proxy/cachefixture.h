// The fixture of the cache tests: the real q9d with a q9p in front of it
// (its log at rpc debug level 3, so what reaches it can be counted), an
// author workspace, and helpers that read the cache and pdb.lbr.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "lbr/lbrstatus.h"
#include "tests/proxy/pxfixture.h"

namespace pxcache {

using kit::RunResult;
using kit::TestClient;

struct Kind {
    const char *prefix;
    const char *type;
};

// Text kept as RCS, binary, compressed and full copies.
const Kind Kinds[] = {{"t", "text"}, {"b", "binary"}, {"c", "text+C"}, {"f", "binary+F"}};

inline std::string Content(const std::string &name, int n) {
    std::string body;
    for (int line = 0; line < 20 + n * 7; ++line) body += name + " line " + std::to_string(line) + "\n";
    if (name[0] == 'b' || name[0] == 'f') body += std::string("\0\x01\xff\x7f", 4) + name;
    return body;
}

inline int Dispatched(const pxtest::Pair &p, const std::string &func) {
    std::string log = ReadFileBytes(p.root.Path("log"));
    std::string needle = "Rpc dispatch " + func + " ";
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
}

// Rows of pdb.lbr: all of them, or those in one state.
inline int PendingRows(const std::string &cache, int state = -1) {
    StrBuf dir(cache.c_str());
    LbrStatus status(1, &dir);
    LbrStatusEntry entry;
    Error e;
    int n = 0;
    while (status.Next(entry, &e) != LS_DONE && !e.Test()) n += state < 0 || entry.status == state;
    return n;
}

// Rows of pdb.lbr still claimed by a fault.
inline int ClaimedRows(const std::string &cache) { return PendingRows(cache, LS_ACTIVE); }

class Cache : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(pair.Start(&why, proxyArgs, {"-v", "rpc=3"})) << why;
        ASSERT_TRUE(pair.ConnectDirect(author));
        ASSERT_TRUE(pxtest::MakeWorkspace(author, "src", src.Dir(), &why)) << why;
    }

    // Submits n files of each kind; their names.
    std::vector<std::string> Submit(int n) {
        std::vector<std::string> all;
        for (const Kind &k : Kinds) {
            std::vector<std::string> names;
            for (int i = 0; i < n; ++i) {
                std::string name = std::string(k.prefix) + std::to_string(i);
                src.Write(name, Content(name, i));
                names.push_back(name);
            }
            std::vector<std::string> args = {"-t", k.type};
            args.insert(args.end(), names.begin(), names.end());
            RunResult r = author.Run("user-add", {}, args);
            EXPECT_TRUE(r.Released()) << r.Describe();
            all.insert(all.end(), names.begin(), names.end());
        }
        RunResult r = author.Run("user-submit", {}, {"-d", "files"});
        EXPECT_TRUE(r.HasMessage("submitted")) << r.Describe();
        return all;
    }

    RunResult SyncThrough(const std::string &name, const ScratchDir &ws) {
        TestClient c;
        EXPECT_TRUE(pair.ConnectProxy(c));
        std::string why;
        EXPECT_TRUE(pxtest::MakeWorkspace(c, name, ws.Dir(), &why)) << why;
        return c.Run("user-sync");
    }

    void ExpectSame(const ScratchDir &ws) {
        std::string diff;
        EXPECT_EQ(RunShell("diff -r '" + src.Dir() + "' '" + ws.Dir() + "' 2>&1", &diff), 0) << diff;
    }

    std::vector<std::string> proxyArgs;
    pxtest::Pair pair;
    ScratchDir src{"q9pxsrc"};
    TestClient author;
};

inline bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// Lines of letters that do not repeat, so that no archive kind shrinks
// them much.
inline std::string BigContent(size_t size, char seed) {
    std::string body;
    body.reserve(size + 80);
    uint64_t x = 0x9e3779b97f4a7c15ull ^ (uint64_t)seed;
    while (body.size() < size) {
        for (int i = 0; i < 63; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            body += (char)('a' + x % 26);
        }
        body += '\n';
    }
    return body;
}

// The live q9d connection process started last (serving the proxy).
inline int NewestChild(int parent) {
    std::string out;
    RunShell("pgrep -n -P " + std::to_string(parent), &out);
    return out.empty() ? -1 : std::stoi(out);
}

// The process that holds the claim of the only pdb.lbr row.
inline int ClaimOwner(const std::string &cache) {
    StrBuf dir(cache.c_str());
    LbrStatus status(1, &dir);
    LbrStatusEntry entry;
    Error e;
    return status.Next(entry, &e) != LS_DONE && !e.Test() ? entry.who : -1;
}

// Blocks a client in its first received file piece until released.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
    void Install(TestClient &c) {
        c.SetHandler("client-WriteFile", [this](TestClient &tc, const WireMsg &msg) {
            std::unique_lock<std::mutex> l(m);
            entered = true;
            cv.notify_all();
            cv.wait(l, [this] { return open; });
            return TestClient::DefaultHandler("client-WriteFile")(tc, msg);
        });
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [this] { return entered; });
    }
    void Open() {
        std::lock_guard<std::mutex> l(m);
        open = true;
        cv.notify_all();
    }
};

inline bool WaitForLog(const pxtest::Pair &p, const std::string &text) {
    for (int i = 0; i < 3000; ++i) {
        if (pxtest::ProxyLog(p).find(text) != std::string::npos) return true;
        usleep(10000);
    }
    return false;
}

}   // namespace pxcache
