// Cache-on-submit through the real q9d: a submit through q9p leaves
// each submitted revision in the cache, under the path a later fault of it
// names, so that another workspace's sync through the proxy asks the
// server for nothing; a submit the server refuses leaves nothing cached.
#include "tests/proxy/cachefixture.h"

using namespace pxcache;

namespace {

class SubmitCache : public Cache {
protected:
    void SetUp() override {
        Cache::SetUp();
        ASSERT_TRUE(pair.ConnectProxy(up));
        std::string why;
        ASSERT_TRUE(pxtest::MakeWorkspace(up, "up", upDir.Dir(), &why)) << why;
    }

    // Adds one file of each kind in the submitting workspace; their names.
    std::vector<std::string> AddKinds() {
        std::vector<std::string> names;
        for (const Kind &k : Kinds) {
            std::string name = std::string(k.prefix) + "0";
            upDir.Write(name, Content(name, 0));
            EXPECT_TRUE(up.Run("user-add", {}, {"-t", k.type, name}).Released());
            names.push_back(name);
        }
        return names;
    }

    // The revision as q9d prints it.
    std::string Print(const std::string &file) {
        RunResult r = author.Run("user-print", {}, {"-q", "//depot/" + file});
        EXPECT_TRUE(r.Released()) << r.Describe();
        std::string out;
        for (const std::string &t : r.texts) out += t;
        return out + r.binary;
    }

    // The revision read from the cache by an outside tool ("" if absent).
    std::string Cached(const std::string &name, const std::string &rev) {
        const std::string cached = pair.cache.Path("depot/depot/" + name);
        std::string out;
        switch (name[0]) {
        case 't': RunShell("co -q -p -r" + rev + " '" + cached + ",v' 2>/dev/null", &out); break;
        case 'b':
        case 'c':
            if (RunShell("gzip -t '" + cached + ",d/" + rev + ".gz'") == 0)
                RunShell("zcat '" + cached + ",d/" + rev + ".gz'", &out);
            break;
        default:
            if (Exists(cached + ",d/" + rev)) out = ReadFileBytes(cached + ",d/" + rev);
        }
        return out;
    }

    std::string CacheFiles() {
        std::string listing;
        RunShell("cd '" + pair.cache.Dir() + "' && find . -type f ! -name log ! -name 'pdb.*' | sort", &listing);
        return listing;
    }

    TestClient up;
    ScratchDir upDir{"q9pxup"};
};

TEST_F(SubmitCache, SubmittedRevisionsAreServedWithoutFaults) {
    std::vector<std::string> names = AddKinds();
    RunResult r = up.Run("user-submit", {}, {"-d", "through the proxy"});
    ASSERT_TRUE(r.HasMessage("submitted")) << r.Describe();
    // A second revision of each goes into the cached archive beside the first.
    for (const std::string &n : names) {
        ASSERT_TRUE(up.Run("user-edit", {}, {n}).Released());
        chmod(upDir.Path(n).c_str(), 0644);
        upDir.Write(n, Content(n, 3));
    }
    r = up.Run("user-submit", {}, {"-d", "second"});
    ASSERT_TRUE(r.HasMessage("submitted")) << r.Describe();
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), 0);
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);

    for (const std::string &n : names) {
        EXPECT_EQ(Cached(n, "1.1"), Content(n, 0)) << n << "\n" << CacheFiles();
        EXPECT_EQ(Cached(n, "1.2"), Print(n)) << n << "\n" << CacheFiles();
        EXPECT_EQ(Print(n), Content(n, 3)) << n;
    }
    ScratchDir b{"q9pxb"};
    RunResult rb = SyncThrough("wb", b);
    ASSERT_TRUE(rb.Released()) << rb.Describe();
    EXPECT_EQ(rb.clientErrors, std::vector<std::string>{});
    std::string diff;
    EXPECT_EQ(RunShell("diff -r '" + upDir.Dir() + "' '" + b.Dir() + "' 2>&1", &diff), 0) << diff;
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), 0) << pxtest::ProxyLog(pair);
}

// The content trigger refuses the change after its files went up: the
// cache keeps none of them; the same change submitted again fills it.
TEST_F(SubmitCache, RefusedSubmitLeavesNothingCached) {
    const std::string flag = pair.root.Path("refuse");
    const std::string script =
        pair.root.Write("gate.sh", "#!/bin/sh\nif [ -e '" + flag + "' ]; then echo not this one; exit 1; fi\nexit 0\n");
    chmod(script.c_str(), 0755);
    WriteFileBytes(flag, "");
    author.QueueForm("Triggers:\n\tgate change-content //depot/... \"" + script + "\"\n");
    ASSERT_TRUE(author.Run("user-triggers", {}, {"-i"}).HasMessage("Triggers saved."));

    std::vector<std::string> names = AddKinds();
    RunResult r = up.Run("user-submit", {}, {"-d", "refused"});
    EXPECT_TRUE(r.HasMessage("not this one")) << r.Describe();
    EXPECT_FALSE(r.HasMessage("submitted")) << r.Describe();
    EXPECT_EQ(CacheFiles(), "");
    EXPECT_EQ(PendingRows(pair.cache.Dir()), 0);
    EXPECT_TRUE(up.Run("user-info").Released());

    unlink(flag.c_str());
    r = up.Run("user-submit", {}, {"-c", "1"});
    ASSERT_TRUE(r.HasMessage("submitted")) << r.Describe();
    for (const std::string &n : names) EXPECT_EQ(Cached(n, "1.1"), Print(n)) << n << "\n" << CacheFiles();
    ScratchDir b{"q9pxb"};
    ASSERT_TRUE(SyncThrough("wb", b).Released());
    EXPECT_EQ(Dispatched(pair, "dm-FaultFile"), 0);
}

}   // namespace
