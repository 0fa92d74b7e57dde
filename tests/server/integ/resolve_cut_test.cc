// A merge on q9d whose inputs another process cuts while the merge goes
// back to them: the resolve fails with the cut, records nothing, leaves
// the workspace file as it was, and the server serves on.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "tests/server/integ/resolve_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

// Regular files directly in dir larger than min bytes.
std::set<std::string> LargeFiles(const std::string &dir, off_t min) {
    std::set<std::string> out;
    DIR *d = opendir(dir.c_str());
    while (dirent *ent = d ? readdir(d) : nullptr) {
        const std::string path = dir + "/" + ent->d_name;
        struct stat sb;
        if (stat(path.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > min) out.insert(path);
    }
    if (d) closedir(d);
    return out;
}

TEST_F(ResolveServer, MergeInputsCutWhileMergingFailTheResolveAndTheServerServesOn) {
    // Mapped inputs (over 64 KiB) and a merge far longer than the link
    // holds: the server is still copying from them when the first piece
    // comes, and waits on the client while it is not read.
    constexpr int N = 400000;
    Branch({{"f", Lines(N)}});
    Edit({{"main/f", Lines(N, {{3, "theirs3"}})}});
    Edit({{"rel/f", Lines(N, {{N - 3, "yours"}})}});
    Integrate();
    const std::string yours = ws.Read("rel/f");
    const DmrResolve before = ResolveRow("//t-ws/rel/f");
    const std::set<std::string> held = LargeFiles(root.Dir(), 64 << 10);

    int cuts = 0;
    const TestClient::Handler write = TestClient::DefaultHandler("client-WriteMerge");
    c.SetHandler("client-WriteMerge", [&](TestClient &tc, const WireMsg &m) {
        if (!cuts) {
            // The server's own copies of the three versions, in its TEMP.
            for (const std::string &path : LargeFiles(root.Dir(), 64 << 10))
                if (!held.count(path) && truncate(path.c_str(), 0) == 0) cuts++;
        }
        return write(tc, m);
    });
    RunResult r = c.Run("user-resolve", {}, {"-am", "rel/f"});
    c.SetHandler("client-WriteMerge", write);
    ASSERT_TRUE(r.Released()) << r.Describe();
    EXPECT_GE(cuts, 2) << r.Describe();
    EXPECT_NE(r.AllText().find("was cut short while it was read."), std::string::npos) << r.AllText();
    EXPECT_EQ(r.Count("dm-ResolvedFile"), 0) << r.Describe();
    for (const WireMsg &m : r.sent) EXPECT_NE(m.func, "dm-ResolvedFile");
    EXPECT_TRUE(ws.Read("rel/f") == yours);
    const DmrResolve after = ResolveRow("//t-ws/rel/f");
    EXPECT_EQ(after.RSstate, before.RSstate);
    EXPECT_EQ(after.RShow, before.RShow);

    // The same connection serves on, and the merge works once nothing
    // cuts its inputs.
    r = c.Run("user-resolve", {}, {"-am", "rel/f"});
    Ok(r);
    EXPECT_EQ(r.Count("client-CloseMerge"), 1) << r.Describe();
    EXPECT_EQ(ws.Read("rel/f"), Lines(N, {{3, "theirs3"}, {N - 3, "yours"}}));
}

}   // namespace
