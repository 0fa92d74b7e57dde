// The archive callbacks of the real server: merges and forsaken uploads
// need the token of the command that asked for them.
#include <gtest/gtest.h>

#include "kit/scratch.h"
#include "kit/testclient.h"

TEST(LbrHandleQ9d, CallbacksWithoutTheirTokenAreRefused) {
    ScratchDir root("lbrq9d");
    kit::TestClient c;
    ASSERT_TRUE(c.SpawnServer(root.Dir(), {"-L", root.Path("log")}, {}, root.Path("stderr")));
    for (const char *func : {"lbr-OpenMerge", "lbr-MergeFile3", "lbr-ForsakeFile"}) {
        SCOPED_TRACE(func);
        kit::RunResult r = c.Run(func, {{"handle", "h"}, {"depotRec", "x"}});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("Required parameter 'func2' not set!")) << r.Describe();
        r = c.Run(func, {{"handle", "h"}, {"depotRec", "x"}, {"func2", "00112233445566778899AABBCCDDEEFF"}});
        ASSERT_TRUE(r.Released()) << r.Describe();
        EXPECT_TRUE(r.HasMessage("Illegal command usage.")) << r.Describe();
    }
    c.End();
}
