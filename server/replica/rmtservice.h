// The common start of the calls other servers make to this one: the role
// check of "server.rolechecks" and the remote-call gate
// (Rh::CheckRemoteCaller, rmtgate.cc).
#pragma once

#include <cstdint>
#include <vector>

#include "schema/vocabserver.h"

class Dm;
struct DmrRev;
struct DmrTraits;
struct DmrWorking;
class Error;
class Rh;
class StrPtr;

// False with "Server does not provide this service." when role checks
// are on and this server's services lack the one demanded.
bool RmtRoleCheck(Rh *rh, SvcMask service, Error *e);

// A depot path that names one file: "//" and components that are neither
// empty, "." nor "..", without wildcards.
bool RmtPlainDepotPath(const StrPtr &path);
// Whether the calling server may act on a workspace bound to this server
// id: one bound to the caller (its protocol "serverID"), or any when the
// caller is a read-only or forwarding replica of this server (which
// checked its own caller before it passed the request on). A workspace
// bound to no server is one of this server's own users, which an edge
// does not hold (its own commands refuse it).
bool RmtCallerOwns(Rh *rh, const StrPtr &boundTo, Error *e);
// Whether a server this one knows proved itself on this connection: the
// gate passed its service user here before, or passes user now. A call it
// makes for one of its users ("rmt-Auth", which names that user) needs no
// proof of the user's own. False with the gate's refusal set.
bool RmtCallerProved(Rh *rh, const StrPtr *user, Error *e);
// A push or fetch partner acts for one of this server's users, whose
// rights decide what it may bring or take: the user's own gate, never
// "remote" or no user, and never a service user (a server's name here,
// for that server's own calls). False with the refusal set.
bool RmtPartnerCaller(Rh *rh, const StrPtr *user, Error *e);
// Whether the caller is such a replica (reads db.server: ask it before a
// lock set holds tables after it).
bool RmtCallerForwards(Rh *rh, Error *e);
// Whether a spec with these services makes such a replica (its metadata
// replicated, not written, or forwarding; no workspaces of its own).
bool RmtServicesForward(SvcMask mask);
// Whether the caller (past the gate) may write this server's names,
// changes, counters and unload files: its spec makes it an edge or the
// commit server, or a replica that passes its callers' requests on.
// False with the refusal set.
bool RmtCallerWrites(Rh *rh, Error *e);
// Whether the caller proved itself as the service user of a server whose
// spec makes it a replica of this one's metadata (a replica, standby or
// edge, which check logins from what they replicate): it may have the
// secret columns of the journal.
bool RmtCallerIsReplica(Rh *rh);
// Whether a parallel transfer's target is the calling server's own
// "ExternalAddress": this server connects there with its own identity.
bool RmtTargetIsCaller(Rh *rh, const StrPtr &target, Error *e);

// Every archive a shelf's revision rows from an edge name (their content
// is written, read and purged here): a plain depot path and a revision
// that is a plain file name. False, with the refusal set and written to
// this server's log, at the first that is not; rows without content pass.
bool RmtShelfArchiveNames(Rh *rh, const std::vector<DmrRev> &revs, Error *e);

// Whether a submitted revision keeps its content in this archive
// revision: such an archive is no shelf's to write or purge. True too
// when the revisions could not be read, with e set.
bool RmtSubmittedArchive(Rh *rh, const DmrRev &r, Error *e);

// The attribute sets of a shelf an edge sent: the edge's numbers are not
// this server's sets, and this server's holders are not the edge's (the
// pulled journal brings this server's sets back over the edge's). Each
// set the shelf's files name becomes a new set of this server with the
// pairs the edge sent, one holder a file, and the files and their
// revisions name it; a file whose set did not come has none.
void RmtOwnTraitSets(Rh *rh, const std::vector<DmrTraits> &sent, std::vector<DmrWorking> &working,
                     std::vector<DmrRev> &revs, Error *e);
