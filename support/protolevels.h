// The protocol levels peers announce, named by what each level brought.
// A name is the first level that has its behaviour: "level >= Name" has
// it, "level < Name" does not. Levels stay the ints they arrive as.
#pragma once

// A peer that announced no level, and the lowest one it can announce.
inline constexpr int LevelNone = 0;
inline constexpr int LevelFirst = 1;

// A client's "client" and "api" levels (one scale).
namespace ClientLevels {
inline constexpr int SafeResolve = 2;          // resolve -as
inline constexpr int ResolveShowAll = 3;       // resolve -v
inline constexpr int BinaryOutput = 4;         // print streams revisions as binary output
inline constexpr int SetPassword = 5;          // passwd and the gate's password challenge
inline constexpr int Compression = 6;          // the workspace option "compress"
inline constexpr int NoClobber = 7;            // "noclobber" on delivered files
inline constexpr int BinaryErrors = 7;         // errors in Marshall0 form ("client-HandleError")
inline constexpr int RevertSetsPerms = 8;      // an unchanged revert sends permissions only
inline constexpr int ClientChmodsSubmit = 9;   // the client sets a submitted file's permissions
inline constexpr int ForceTypeIgnored = 50;    // "forceType" no longer decides an open's type
inline constexpr int TaggedFiles = 52;         // tagged files, grep and graph lists
inline constexpr int TaggedIntegrated = 53;
inline constexpr int ClientMessage = 54;   // errors as "client-Message" with their variables
inline constexpr int TaggedResolved = 55;
inline constexpr int TaggedInfo = 56;        // tagged info and diskspace
inline constexpr int ChallengeDigest = 56;   // passwords mixed with the server's challenge
inline constexpr int SecondFactor = 56;      // second-factor prompts
inline constexpr int TaggedWhere = 57;
inline constexpr int TaggedDiff2 = 57;          // and diff2's "< none >" form
inline constexpr int TaggedGroups = 57;         // one tagged row per group
inline constexpr int ExternalAuth = 57;         // external authentication
inline constexpr int CompressedDelivery = 57;   // compressed binary revisions sent as stored
inline constexpr int TaggedCommands = 58;       // tagged output of most commands
inline constexpr int PasswordUnderOld = 58;     // a new password enciphered under the old one
inline constexpr int LoginSso = 61;             // login's single sign-on and verify steps
inline constexpr int Utf16Files = 61;           // utf16 delivered as itself, not as unicode
inline constexpr int TypeMerge = 61;            // open -t merges type modifiers
inline constexpr int TriggerMessages = 62;      // a passing trigger's message
inline constexpr int MoveActions = 65;          // move/add and move/delete by their names
inline constexpr int PingRemoteBuffers = 66;    // ping -r
inline constexpr int GroupIsUser = 66;          // groups -v "isUser" for "isValidUser"
inline constexpr int DifferingWording = 67;     // "differing files" and the stale-file wording
inline constexpr int MoveForce = 67;            // move -f
inline constexpr int ArchiveActions = 68;       // "archive" as an action and archive depots
inline constexpr int EncipheredTicket = 68;     // login's ticket enciphered for the client
inline constexpr int TaggedLogins = 68;         // tagged tickets and logins rows
inline constexpr int StreamWarnings = 68;       // open and reconcile warn about stream files
inline constexpr int PasswordTimeout = 68;      // the group form's PasswordTimeout
inline constexpr int UnshelveCheckFile = 69;    // unshelve asks the client about open files
inline constexpr int TaggedAutoResolve = 69;    // tagged automatic resolves
inline constexpr int CopyWording = 69;          // integrate's wording for an empty copy
inline constexpr int ResolveActions = 70;       // resolves of non-content kinds
inline constexpr int LongPasswords = 70;        // passwords longer than 16 characters
inline constexpr int InfoAddresses = 71;        // "peerAddress" beside "clientAddress"
inline constexpr int InfoServices = 71;         // info's server services and replica lines
inline constexpr int LoginForwarding = 71;      // logins and logouts forwarded after the local one
inline constexpr int OpenIgnores = 71;          // open honours the ignore files
inline constexpr int ReconcileClient = 71;      // reconcile and status
inline constexpr int DomainServerId = 71;       // "ServerID" in domain rows
inline constexpr int FileCharsets = 74;         // per-file character sets
inline constexpr int PropertySequence = 74;     // property -A rows with their sequence
inline constexpr int ReconcileMoves = 74;       // reconcile pairs deletes with adds as moves
inline constexpr int ManyMessages = 76;         // more than 8 messages in one error
inline constexpr int ConvertFile = 76;          // "client-ConvertFile" on a charset retype
inline constexpr int ParallelSync = 76;
inline constexpr int IntegResolves = 76;        // integrate's resolve and move summaries
inline constexpr int ErrorFormats = 77;         // Marshall1's newer form, formats unstripped
inline constexpr int SubmitNoRetransfer = 77;   // submit -f without retransfer
inline constexpr int ParallelSubmit = 78;       // parallel submit and shelve
inline constexpr int StatusListsOpened = 78;    // status lists opened files
inline constexpr int FullFileTypes = 79;        // file types with all their modifiers
inline constexpr int OpenedStream = 79;         // opened names the stream spec open in the workspace
inline constexpr int Utf8Files = 79;            // utf8 as its own kind, with digests
inline constexpr int AutoLoginPrompt = 80;
inline constexpr int StreamsByDefault = 80;      // streams-capable unless "enableStreams" says no
inline constexpr int IntegPhrases = 81;          // the newest integration how-phrases
inline constexpr int FstatPartial = 81;          // "client-FstatPartial" between files
inline constexpr int ProtectUpdate = 81;         // the protections form's Update field
inline constexpr int GraphCommands = 82;         // push, fetch and graph diff -s, reconcile, revert -a
inline constexpr int TaggedLoginMessage = 83;    // tagged login without the "logged in" line
inline constexpr int ErrorVars = 83;             // errors set as variables in Marshall1 form
inline constexpr int TicketProofs = 83;          // a replica's "ticket2" is the third proof
inline constexpr int ProtectComments = 84;       // protection comments beside the old admin client
inline constexpr int CommandLineTools = 99999;   // the level the command line tools announce
}   // namespace ClientLevels

// A server's level as it announces itself ("server2") to a proxy, a
// broker or another server.
namespace ServerLevels {
inline constexpr int MixedCaseRules = 8;      // peers can mix their case rules
inline constexpr int AuthText = 14;           // "rmt-Auth" errors as text a user reads
inline constexpr int ForProxy = 14;           // the oldest a proxy serves
inline constexpr int RevisionLayouts = 18;    // names its revision layout ("revver")
inline constexpr int ForBroker = 23;          // the oldest a broker serves
inline constexpr int NoTimeCheck = 24;        // proxies skip the clock check
inline constexpr int ServiceUser = 30;        // takes the service user as "user"
inline constexpr int ChainedReports = 33;     // info and version reports through a chain
inline constexpr int ChangeRegistry = 37;     // "rmt-ChangeAdd"
inline constexpr int FileExists = 40;         // "rmt-FileExists"
inline constexpr int GlobalLocks = 40;        // locks held at the commit server
inline constexpr int ExportedContexts = 40;   // exports leave out unsubmitted contexts
inline constexpr int RemoteShelves = 41;      // shelves and remote access between servers
inline constexpr int ParallelShelve = 44;     // parallel shelving to a commit server
}   // namespace ServerLevels

// A caching proxy's level ("proxy").
namespace ProxyLevels {
inline constexpr int LibrarianFaults = 1;      // faults name the librarian file
inline constexpr int RevLayout3 = 2;           // reads revision layout 3
inline constexpr int ClientCompress = 2;       // "px-ClientCompress"
inline constexpr int RevLayout4 = 3;           // reads revision layout 4 unless it names one
inline constexpr int PrintFaults = 4;          // print through the proxy's cache
inline constexpr int InfoStat = 5;             // "px-InfoStat"
inline constexpr int SubmitCachePaths = 5;     // submits name the cache path of a revision
inline constexpr int CompressedDelivery = 6;   // compressed binary revisions sent as stored
inline constexpr int BrokerChains = 8;         // answers chained version and info reports
inline constexpr int GraphDelivery = 9;        // graph objects through the proxy
}   // namespace ProxyLevels

// A broker's level ("broker").
namespace BrokerLevels {
inline constexpr int Chained = 2;   // compression and reports through the broker
}   // namespace BrokerLevels

// The old graphical client announces a level from 1 to this.
inline constexpr int OldGuiLevelLast = 8;
