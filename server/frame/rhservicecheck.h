// The service check as a decision: from the command's flag word and what
// the server and the command's workspace are, whether the command runs
// here, goes to the master, or is refused (and with which message).
#pragma once

// Bits of a command's flag word.
enum RhServiceFlags {
    SVCF_META_READ = 0x01,
    SVCF_META_WRITE = 0x02,
    SVCF_ARCHIVE_READ = 0x10,
    SVCF_ARCHIVE_WRITE = 0x20,
    SVCF_MAY_FORWARD = 0x100,     // may go to the master as a whole
    SVCF_BOUND_MAY_RUN = 0x200,   // may run on a replica its workspaces are bound to
    SVCF_OWN_WORKSPACE = 0x400,   // the workspace must belong to this edge server
};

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
