// The test client's side of the revert check, shared by the revert tests.
#pragma once

#include <string>

#include "kit/scratch.h"
#include "kit/testclient.h"
#include "kit/workspace.h"
#include "tests/server/form_helper.h"

// Compares the workspace file with the digest it was given and says
// "same", "diff" or "missing"; other checks get the default answer.
inline bool RevertCheck(kit::TestClient &tc, const WireMsg &m) {
    if (Val(m, "confirm") != "server-ReleaseFile") return kit::TestClient::DefaultHandler("client-CheckFile")(tc, m);
    std::string bytes, why;
    long long mt = 0;
    std::string status = "missing";
    if (tc.Ws()->Exists(Val(m, "path")) || PathExists(Val(m, "path"))) {
        status = "diff";
        if (tc.Ws()->ReadForUpload(Val(m, "path"), Val(m, "type"), &bytes, &mt, &why) && m.Get("digest") &&
            kit::Md5Hex(bytes) == Val(m, "digest"))
            status = "same";
    }
    return tc.Answer(m, true, {{"status", status}});
}
