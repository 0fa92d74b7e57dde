// The service check as a decision: from the command's flag word and what
// the server and the command's workspace are, whether the command runs
// here, goes to the master, or is refused (and with which message).
#pragma once

#include "support/flagword.h"

// A command's service flags (the word CheckService and the gates take).
// The low byte names what the command needs of a replica in the replica
// flags' bits.
using SvcFlags = FlagWord<struct SvcFlagsTag, int>;
inline constexpr SvcFlags SVCF_META_READ = SvcFlags::FromWord(0x01);
inline constexpr SvcFlags SVCF_META_WRITE = SvcFlags::FromWord(0x02);
inline constexpr SvcFlags SVCF_META_RW = SVCF_META_READ | SVCF_META_WRITE;
inline constexpr SvcFlags SVCF_ARCHIVE_READ = SvcFlags::FromWord(0x10);
inline constexpr SvcFlags SVCF_ARCHIVE_WRITE = SvcFlags::FromWord(0x20);
inline constexpr SvcFlags SVCF_ARCHIVE_RW = SVCF_ARCHIVE_READ | SVCF_ARCHIVE_WRITE;
// May go to the master as a whole.
inline constexpr SvcFlags SVCF_MAY_FORWARD = SvcFlags::FromWord(0x100);
// May run on a replica its workspaces are bound to.
inline constexpr SvcFlags SVCF_BOUND_MAY_RUN = SvcFlags::FromWord(0x200);
// The workspace must belong to this edge server.
inline constexpr SvcFlags SVCF_OWN_WORKSPACE = SvcFlags::FromWord(0x400);

struct RhServiceFacts {
    int replicaFlags = 0;   // the settings' replica flags; 0 on no replica
    bool localOpens = false;
    bool boundClients = false;
    bool dbReplication = false;
    bool fileReplication = false;
    bool mayForward = false;
    bool hasServerId = false;
    bool hasWorkspace = false;
    bool boundHere = false;   // the workspace's binding is this server's id
};

enum RhServiceOutcome {
    SVC_RUN,              // run here
    SVC_RUN_AFTER_WAIT,   // run here once a replica applied the journal the client asked for
    SVC_FORWARD,          // relay the command to the master
    SVC_RESTRICTED,       // the workspace belongs to another server
    SVC_NOT_RESTRICTED,   // the workspace is not bound to this replica
    SVC_UNSUPPORTED,      // this replica cannot run it
};

RhServiceOutcome RhDecideService(SvcFlags flags, const RhServiceFacts &f);
