// Server, replica and stream words: the 64-bit service set of a server
// (one server type name or a comma list of service names), the server spec
// words, run states, stashes, streams and the release table.
#pragma once

#include <cstdint>

#include "support/error.h"
#include "support/strbuf.h"

// The bits of a server's services word, in the order of the service
// names ("db-read" is bit 0); code tests the word with these names.
constexpr uint64_t SvcDbRead = 1ull << 0;
constexpr uint64_t SvcDbWrite = 1ull << 1;
constexpr uint64_t SvcDbReplication = 1ull << 2;
constexpr uint64_t SvcBoundClients = 1ull << 3;
constexpr uint64_t SvcBrokering = 1ull << 4;
constexpr uint64_t SvcForwarding = 1ull << 5;
constexpr uint64_t SvcFileReplication = 1ull << 6;
constexpr uint64_t SvcFileCacheing = 1ull << 7;
constexpr uint64_t SvcRmtDepot = 1ull << 8;
constexpr uint64_t SvcRmtAuth = 1ull << 9;
constexpr uint64_t SvcRmtChange = 1ull << 10;
constexpr uint64_t SvcRmtJournal = 1ull << 11;
constexpr uint64_t SvcLocalOpens = 1ull << 12;
constexpr uint64_t SvcDistributedMaster = 1ull << 13;
constexpr uint64_t SvcQ9zkManaged = 1ull << 14;
constexpr uint64_t SvcJournalCopy = 1ull << 15;
constexpr uint64_t SvcDvcsLocal = 1ull << 16;
constexpr uint64_t SvcClusterId = 1ull << 17;
constexpr uint64_t SvcZookeeper = 1ull << 18;
constexpr uint64_t SvcVexa = 1ull << 19;
constexpr uint64_t SvcHollowgate = 1ull << 20;

// A server type name, or a comma list of service names (no blanks). The
// first unknown item, or a list without any bit, reports "Invalid %type%
// '%arg%'." with "server services"; bits set before it stay.
void DmvParseServerServices(int64_t &target, const StrPtr &text, Error *e);
// The type name whose mask equals the set exactly, else the names of the
// set bits 0-20 joined by ",". The thread's service-list buffer.
StrPtr &DmvFmtServerServices(int64_t mask);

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
