// The service check's decision over replica flags, command flags and the
// workspace's binding.
#include <gtest/gtest.h>

#include "server/frame/rhservicecheck.h"

namespace {

// Servers.
RhServiceFacts Standard() { return {}; }
// Only the 0x01 flag marks this server as a replica; dbReplication and fileReplication keep their
// defaults. With a metadata write, mayForward decides between SVC_FORWARD and SVC_UNSUPPORTED.
RhServiceFacts MetadataReplica(bool forwarding) {
    RhServiceFacts f;
    f.replicaFlags = 0x01;
    f.mayForward = forwarding;
    f.hasServerId = true;
    return f;
}
// The mayForward fact keeps its default here, and the refused writes built on this server end in
// SVC_UNSUPPORTED or SVC_NOT_RESTRICTED, not in SVC_FORWARD.
RhServiceFacts FullReplica(bool boundClients) {
    RhServiceFacts f;
    f.replicaFlags = 0x11;
    f.dbReplication = f.fileReplication = true;
    f.boundClients = boundClients;
    f.hasServerId = true;
    return f;
}
// Carries the same 0x11 flags as FullReplica, so it is localOpens and mayForward, with the two
// replication facts left at their defaults, that set an edge apart.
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
    // The facts arrive by value, so the changes stay in the returned copy. Cases without a
    // workspace skip this helper and keep both fields at their defaults.
    f.hasWorkspace = workspace;
    f.boundHere = boundHere;
    return f;
}

}   // namespace

// Each row feeds one set of command flags and one set of facts to RhDecideService. Neighbouring
// rows mostly differ in a single input, so a failing row points at the rule that moved: "bound
// here may run" and "bound here may not run" differ only in SVCF_BOUND_MAY_RUN.
TEST(ServiceCheck, Matrix) {
    struct Case {
        const char *what;
        RhServiceFacts facts;
        SvcFlags flags;
        RhServiceOutcome want;
    } cases[] = {
        // A standard server runs everything.
        {"standard, metadata read", Standard(), SVCF_META_READ, SVC_RUN_AFTER_WAIT},
        {"standard, everything", With(Standard(), true, false), SVCF_OWN_WORKSPACE | SVCF_ARCHIVE_RW | SVCF_META_RW,
         SVC_RUN_AFTER_WAIT},
        // A metadata replica reads, forwards writes when it may, else refuses.
        // clang-format off
        {"metadata read", MetadataReplica(false), SVCF_META_READ, SVC_RUN_AFTER_WAIT},
        {"metadata write forwarded", MetadataReplica(true), SVCF_MAY_FORWARD | SVCF_META_RW, SVC_FORWARD},
        {"metadata write refused", MetadataReplica(false), SVCF_MAY_FORWARD | SVCF_META_RW, SVC_UNSUPPORTED},
        {"metadata write, may not forward, forwarding", MetadataReplica(true), SVCF_META_RW, SVC_FORWARD},
        {"metadata archive read", MetadataReplica(false), SVCF_META_READ | SVCF_ARCHIVE_READ, SVC_UNSUPPORTED},
        // clang-format on
        // Workspaces bound to this replica.
        // clang-format off
        {"bound here may run", With(FullReplica(true), true, true), SVCF_BOUND_MAY_RUN | SVCF_META_RW, SVC_RUN_AFTER_WAIT},
        {"bound here may not run", With(FullReplica(true), true, true), SVCF_META_RW, SVC_UNSUPPORTED},
        {"bound elsewhere", With(FullReplica(true), true, false), SVCF_BOUND_MAY_RUN | SVCF_META_RW, SVC_NOT_RESTRICTED},
        {"bound elsewhere, no bound clients", With(FullReplica(false), true, false), SVCF_BOUND_MAY_RUN | SVCF_META_RW, SVC_UNSUPPORTED},
        {"no workspace, bound clients", FullReplica(true), SVCF_BOUND_MAY_RUN | SVCF_META_RW, SVC_RUN_AFTER_WAIT},
        {"no workspace, no bound clients", FullReplica(false), SVCF_BOUND_MAY_RUN | SVCF_META_RW, SVC_UNSUPPORTED},
        {"no workspace, bound clients, may not run bound", FullReplica(true), SVCF_META_RW, SVC_UNSUPPORTED},
        {"full replica reads", With(FullReplica(true), true, false), SVCF_META_READ | SVCF_ARCHIVE_READ, SVC_RUN_AFTER_WAIT},
        // clang-format on
        // An edge server and its own workspaces.
        // clang-format off
        {"edge own workspace", With(Edge(), true, true), SVCF_OWN_WORKSPACE | SVCF_ARCHIVE_RW | SVCF_META_RW, SVC_RUN},
        {"edge other workspace", With(Edge(), true, false), SVCF_OWN_WORKSPACE | SVCF_META_RW, SVC_RESTRICTED},
        {"edge no workspace", Edge(), SVCF_OWN_WORKSPACE | SVCF_META_RW, SVC_RUN},
        {"edge, no own-workspace flag, forwarded", With(Edge(), true, true), SVCF_META_RW, SVC_FORWARD},
        {"edge bound here, local opens", With(Edge(), true, true), SVCF_BOUND_MAY_RUN | SVCF_META_RW, SVC_FORWARD},
        // clang-format on
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so the label is needed to tell which rows
    // failed.
    for (const Case &c : cases) EXPECT_EQ(RhDecideService(c.flags, c.facts), c.want) << c.what;

    // An edge server without a server id owns no workspace.
    RhServiceFacts noId = With(Edge(), true, true);
    // With the id, these facts give SVC_RUN in the "edge own workspace" row. Without it even a
    // metadata read is restricted, although boundHere is still true.
    noId.hasServerId = false;
    EXPECT_EQ(RhDecideService(SVCF_OWN_WORKSPACE | SVCF_META_READ, noId), SVC_RESTRICTED);
}
