// Option words of specs (clients, labels, branches, streams, LDAP
// configurations, remotes, repositories, second-factor state), depot
// types and the marks of view-map lines.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

// Bits of a client's options word.
enum {
    CLIENT_LINEEND_MASK = 0x0710,
    CLIENT_SUBMIT_MASK = 0x7000,
    CLIENT_TYPE_MASK = 0x190000,
    CLIENT_BACKUP_MASK = 0x20000,
    CLIENT_STREAM_OPEN = 0x40000,   // a stream spec is open for the client
};

// The Options field of a domain row by its spec-kind letter: branch words
// for "b", the client Options words for "c"/"C" (one per pair, the crlf
// pair never), label words for "l"/"L", else empty.
void DmvFmtDomainOptions(StrBuf &out, int options, char kind);
// Parses an Options field into the word: "b" and "l" replace it, "c" keeps
// the type, backup, submit, line-end and open-stream bits and adds the
// parsed ones, any other letter gives 0.
void DmvParseDomainOptions(int &options, char kind, const StrPtr &text, Error *e);

// Client Type, Backup, SubmitOptions and LineEnd fields.
void DmvParseClientType(int &options, const StrPtr &text, Error *e);
void DmvFmtClientType(StrBuf &out, int options);
void DmvParseClientBackup(int &options, const StrPtr &text, Error *e);
void DmvFmtClientBackup(StrBuf &out, int options);
void DmvParseSubmitOptions(int &options, const StrPtr &text, Error *e);
void DmvFmtSubmitOptions(StrBuf &out, int options);
void DmvParseLineEnd(int &options, const StrPtr &text, Error *e);
void DmvFmtLineEnd(StrBuf &out, int options);
// The submit options of shelving ("submitunchanged", "leaveunchanged").
void DmvParseShelveOptions(int &options, const StrPtr &text, Error *e);

// Stream options.
void DmvParseStreamOptions(int &options, const StrPtr &text, Error *e);
void DmvFmtStreamOptions(StrBuf &out, int options);
// toparent and fromparent as the stream type implies them.
void DmvSetStreamFlowDefaults(int &options, int streamType);
// "true" or "false" for the toparent and fromparent bits.
const char *FmtStreamToParent(int options);
const char *FmtStreamFromParent(int options);

// LDAP, remote and repository options.
void DmvParseLdapOptions(int &options, const StrPtr &text, Error *e);
void DmvFmtLdapOptions(StrBuf &out, int options);
void DmvParseRemoteOptions(int &options, const StrPtr &text, Error *e);
void DmvFmtRemoteOptions(StrBuf &out, int options);
void DmvParseRepoOptions(int &options, const StrPtr &text, Error *e);
void FmtRepoOptions(StrBuf &out, int options);

// Printed only: the second-factor state.
void DmvFmt2FAState(StrBuf &out, int state);

// Depot types (type word "depot type").
void DmvParseDepotType(int &target, const StrPtr &text, Error *e);
StrPtr &DmvFmtDepotType(int v);

// Map-line marks: 0 include (empty), 1 "-", 2 "+", 3 "$", 4 "@", 5 "&";
// "?" otherwise. ParsePrefix takes a leading "-", "+" or "&" off the text.
int DmvParseMapFlagPrefix(StrRef &text);
StrPtr &DmvFmtMapFlag(int v);

// The change part of a view entry back to plain text (a number as it is,
// else %25 and %2F unescaped).
void DmvDecodeChangeText(const StrPtr &text, StrBuf &target);
// The text before its first "/", %25 and %2F unescaped; empty without "/".
void PrefixBeforeSlash(const StrPtr &text, StrBuf &target);
