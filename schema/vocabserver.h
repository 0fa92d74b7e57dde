// Server, replica and stream words: the 64-bit service set of a server
// (one server type name or a comma list of service names), the server spec
// words, run states, stashes, streams and the release table.
#pragma once

#include <cstdint>

#include "support/error.h"
#include "support/flagword.h"
#include "support/strbuf.h"

// A server's services: the bits of its services word, in the order of the
// service names ("db-read" is bit 0). Code tests a mask with these names;
// the stored word (db.server's and db.jnlack's services, a peer's value)
// becomes a mask through SvcMask::FromWord and back through Word().
using SvcMask = FlagWord<struct SvcMaskTag, uint64_t>;
inline constexpr SvcMask SvcDbRead = SvcMask::FromWord(1ull << 0);
inline constexpr SvcMask SvcDbWrite = SvcMask::FromWord(1ull << 1);
inline constexpr SvcMask SvcDbReplication = SvcMask::FromWord(1ull << 2);
inline constexpr SvcMask SvcBoundClients = SvcMask::FromWord(1ull << 3);
inline constexpr SvcMask SvcBrokering = SvcMask::FromWord(1ull << 4);
inline constexpr SvcMask SvcForwarding = SvcMask::FromWord(1ull << 5);
inline constexpr SvcMask SvcFileReplication = SvcMask::FromWord(1ull << 6);
inline constexpr SvcMask SvcFileCacheing = SvcMask::FromWord(1ull << 7);
inline constexpr SvcMask SvcRmtDepot = SvcMask::FromWord(1ull << 8);
inline constexpr SvcMask SvcRmtAuth = SvcMask::FromWord(1ull << 9);
inline constexpr SvcMask SvcRmtChange = SvcMask::FromWord(1ull << 10);
inline constexpr SvcMask SvcRmtJournal = SvcMask::FromWord(1ull << 11);
inline constexpr SvcMask SvcLocalOpens = SvcMask::FromWord(1ull << 12);
inline constexpr SvcMask SvcDistributedMaster = SvcMask::FromWord(1ull << 13);
inline constexpr SvcMask SvcQ9zkManaged = SvcMask::FromWord(1ull << 14);
inline constexpr SvcMask SvcJournalCopy = SvcMask::FromWord(1ull << 15);
inline constexpr SvcMask SvcDvcsLocal = SvcMask::FromWord(1ull << 16);
inline constexpr SvcMask SvcClusterId = SvcMask::FromWord(1ull << 17);
inline constexpr SvcMask SvcZookeeper = SvcMask::FromWord(1ull << 18);
inline constexpr SvcMask SvcVexa = SvcMask::FromWord(1ull << 19);
inline constexpr SvcMask SvcHollowgate = SvcMask::FromWord(1ull << 20);

// A server type name, or a comma list of service names (no blanks). The
// first unknown item, or a list without any bit, reports "Invalid %type%
// '%arg%'." with "server services"; bits set before it stay.
void DmvParseServerServices(int64_t &target, const StrPtr &text, Error *e);
// The type name whose mask equals the set exactly, else the names of the
// set bits 0-20 joined by ",". The thread's service-list buffer.
StrPtr &DmvFmtServerServices(int64_t mask);
inline StrPtr &DmvFmtServerServices(SvcMask mask) { return DmvFmtServerServices((int64_t)mask.Word()); }

// Server spec types (type word "server type"); "invalid" out of range.
void DmvParseServerType(int &target, const StrPtr &text, Error *e);
StrPtr &DmvFmtServerType(int v);
// Server view types, stash types, run-state letters, the reviewer flag.
StrPtr &DmvFmtSvrViewType(int v);
StrPtr &DmvFmtStashType(int v);
StrPtr &FmtRunState(int v);
StrPtr &DmvFmtReviewer(int v);

// Stream types ("task" parses to 4; 4 and 5 both print "task").
void DmvParseStreamType(int &target, const StrPtr &text, Error *e);
StrPtr &DmvFmtStreamType(int v);
// Stream path types ("?" from 8 on).
void DmvParseStreamPathType(int &target, const StrPtr &text, Error *e);
StrPtr &DmvFmtStreamPathType(int v);

// 1 release, 0 mainline and virtual, -1 development and task; above 5 the
// type itself.
int StreamFirmness(int streamType);
// "true", "false", "n/a", or "UNKNOWN" above 5.
const char *FmtFirmerThanParent(int streamType);

// A release name or a bare level into the level (decimal) of the release;
// refused when newer than a client of level clientLevel (above 0).
void ParseMinClientRelease(StrBuf &target, const StrPtr &text, int clientLevel, Error *e);
// "name: level", or "unknown: level".
void FmtClientRelease(const StrPtr &level, StrBuf &target);

// "wadl/0", or the letters W A D L (upper case when bits 8 4 2 1 are set),
// "/" and the decimal flags.
StrPtr &FmtJnlAckFlags(int flags);
