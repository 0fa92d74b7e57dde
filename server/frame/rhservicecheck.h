// The service check as a decision: from the command's flag word and what
// the server and the command's workspace are, whether the command runs
// here, goes to the master, or is refused (and with which message).
#pragma once

// Bits of a command's flag word (the word CheckService takes).
inline constexpr int SVCF_META_READ = 0x01;
inline constexpr int SVCF_META_WRITE = 0x02;
inline constexpr int SVCF_META_RW = SVCF_META_READ | SVCF_META_WRITE;
inline constexpr int SVCF_ARCHIVE_READ = 0x10;
inline constexpr int SVCF_ARCHIVE_WRITE = 0x20;
inline constexpr int SVCF_ARCHIVE_RW = SVCF_ARCHIVE_READ | SVCF_ARCHIVE_WRITE;
inline constexpr int SVCF_MAY_FORWARD = 0x100;     // may go to the master as a whole
inline constexpr int SVCF_BOUND_MAY_RUN = 0x200;   // may run on a replica its workspaces are bound to
inline constexpr int SVCF_OWN_WORKSPACE = 0x400;   // the workspace must belong to this edge server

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

RhServiceOutcome RhDecideService(int flags, const RhServiceFacts &f);
