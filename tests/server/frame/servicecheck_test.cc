// The service check's decision over replica flags, command flags and the
// workspace's binding.
#include <gtest/gtest.h>

#include "server/frame/rhservicecheck.h"

namespace {

// Servers.
RhServiceFacts Standard() { return {}; }
RhServiceFacts MetadataReplica(bool forwarding) {
    RhServiceFacts f;
    f.replicaFlags = 0x01;
    f.mayForward = forwarding;
    f.hasServerId = true;
    return f;
}
RhServiceFacts FullReplica(bool boundClients) {
    RhServiceFacts f;
    f.replicaFlags = 0x11;
    f.dbReplication = f.fileReplication = true;
    f.boundClients = boundClients;
    f.hasServerId = true;
    return f;
}
RhServiceFacts Edge() {
    RhServiceFacts f;
    f.replicaFlags = 0x11;
    f.localOpens = true;
    f.mayForward = true;
    f.hasServerId = true;
    return f;
}
// Workspaces.
RhServiceFacts With(RhServiceFacts f, bool workspace, bool boundHere) {
    f.hasWorkspace = workspace;
    f.boundHere = boundHere;
    return f;
}

}   // namespace

TEST(ServiceCheck, Matrix) {
    struct Case {
        const char *what;
        RhServiceFacts facts;
        int flags;
        RhServiceOutcome want;
    } cases[] = {
        // A standard server runs everything.
        {"standard 0x1", Standard(), 0x1, SVC_RUN_AFTER_WAIT},
        {"standard 0x433", With(Standard(), true, false), 0x433, SVC_RUN_AFTER_WAIT},
        // A metadata replica reads, forwards writes when it may, else refuses.
        // clang-format off
        {"metadata read", MetadataReplica(false), 0x1, SVC_RUN_AFTER_WAIT},
        {"metadata write forwarded", MetadataReplica(true), 0x103, SVC_FORWARD},
        {"metadata write refused", MetadataReplica(false), 0x103, SVC_UNSUPPORTED},
        {"metadata write, no 0x100, forwarding", MetadataReplica(true), 0x3, SVC_FORWARD},
        {"metadata archive read", MetadataReplica(false), 0x11, SVC_UNSUPPORTED},
        // clang-format on
        // Workspaces bound to this replica.
        // clang-format off
        {"bound here may run", With(FullReplica(true), true, true), 0x203, SVC_RUN_AFTER_WAIT},
        {"bound here may not run", With(FullReplica(true), true, true), 0x3, SVC_UNSUPPORTED},
        {"bound elsewhere", With(FullReplica(true), true, false), 0x203, SVC_NOT_RESTRICTED},
        {"bound elsewhere, no bound clients", With(FullReplica(false), true, false), 0x203, SVC_UNSUPPORTED},
        {"no workspace, bound clients", FullReplica(true), 0x203, SVC_RUN_AFTER_WAIT},
        {"no workspace, no bound clients", FullReplica(false), 0x203, SVC_UNSUPPORTED},
        {"no workspace, bound clients, no 0x200", FullReplica(true), 0x3, SVC_UNSUPPORTED},
        {"full replica reads", With(FullReplica(true), true, false), 0x11, SVC_RUN_AFTER_WAIT},
        // clang-format on
        // An edge server and its own workspaces.
        // clang-format off
        {"edge own workspace", With(Edge(), true, true), 0x433, SVC_RUN},
        {"edge other workspace", With(Edge(), true, false), 0x403, SVC_RESTRICTED},
        {"edge no workspace", Edge(), 0x403, SVC_RUN},
        {"edge 0x3 forwarded", With(Edge(), true, true), 0x3, SVC_FORWARD},
        {"edge bound here, local opens", With(Edge(), true, true), 0x203, SVC_FORWARD},
        // clang-format on
    };
    for (const Case &c : cases) EXPECT_EQ(RhDecideService(c.flags, c.facts), c.want) << c.what;

    // An edge server without a server id owns no workspace.
    RhServiceFacts noId = With(Edge(), true, true);
    noId.hasServerId = false;
    EXPECT_EQ(RhDecideService(0x401, noId), SVC_RESTRICTED);
}
