// A print and a sync on q9d of a large RCS file whose archive another
// process cuts while the server sends it: each fails with the cut, hands
// out no whole file (the workspace file stays as it was), and the same
// connection then serves the file whole, as GNU co reads its archive.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/server/integ/resolve_helper.h"

using kit::RunResult;
using kit::TestClient;

namespace {

struct ArchiveCut : ResolveServer {};

TEST_F(ArchiveCut, APrintAndASyncOfAnArchiveCutWhileSentFailAndTheServerServesOn) {
    // A text far longer than the link holds: the server still reads the
    // archive when the first piece comes, and waits on the client while
    // that piece is not taken.
    constexpr int N = 1000000;
    const std::string text = Lines(N);
    Put("main/f", text);
    Ok(c.Run("user-add", {}, {"main/f"}));
    Submit();
    const std::string archive = root.Path("depot/main/f,v");
    const std::string whole = ReadFileBytes(archive);
    ASSERT_GT(whole.size(), text.size());
    root.Write("orig,v", whole);
    std::string co;
    ASSERT_EQ(RunShell("co -q -p1.1 '" + root.Path("orig,v") + "'", &co), 0);
    ASSERT_EQ(co, text);

    struct Case {
        const char *what;
        std::string func;
        std::vector<std::string> args;
        std::string piece;   // the message that carries the text
    } cases[] = {
        {"print", "user-print", {"-q", "//depot/main/f"}, "client-OutputText"},
        {"sync", "user-sync", {"-f", "//depot/main/f"}, "client-WriteFile"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        int cuts = 0;
        const TestClient::Handler take = TestClient::DefaultHandler(k.piece);
        c.SetHandler(k.piece, [&](TestClient &tc, const WireMsg &m) {
            if (!cuts++) { EXPECT_EQ(truncate(archive.c_str(), 3 * 4096 + 123), 0); }
            return take(tc, m);
        });
        RunResult r = c.Run(k.func, {}, k.args);
        c.SetHandler(k.piece, take);
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_GT(cuts, 0);
        // The server names its archives from its root.
        EXPECT_NE(r.AllText().find("File depot/main/f,v was cut short while it was read."), std::string::npos)
            << r.AllText();
        std::string printed;
        for (const std::string &t : r.texts) printed += t;
        EXPECT_EQ(printed.find('\0'), std::string::npos);
        EXPECT_LT(printed.size(), text.size());
        EXPECT_TRUE(ws.Read("main/f") == text) << "the workspace file was replaced";

        // The archive whole again: the same connection sends it whole.
        root.Write("depot/main/f,v", whole);
        EXPECT_TRUE(PrintBytes("//depot/main/f") == text);
    }
    Ok(c.Run("user-sync", {}, {"-f", "//depot/main/f"}));
    EXPECT_TRUE(ws.Read("main/f") == text);
}

}   // namespace
