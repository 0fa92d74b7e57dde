// The client's side of reconcile, clean and status: what a client answers
// when the server asks it to look at its workspace.
//
//   client-ReconcileEdit   one file the have list or the opened files name:
//                          "missing" when it is gone, else "same" or
//                          "exists" by "fileSize" (when given), "time"
//                          (when given: an equal modification time is the
//                          same file) and the MD5 of its upload bytes
//                          against "digest"; answered to "confirm" with
//                          every received variable and "status"
//   client-ReconcileAdd    walks "dir" ("traverse": into subdirectories)
//                          for files the "mapTable"N lines admit (the
//                          highest-numbered line deciding, "-" excluding),
//                          leaving out what the ignore rules drop unless
//                          "skipIgnore"; answers "file"N and "fileSize"N,
//                          or with "sendDigest" "file"N and "digest"N.
//                          With "summary", a subdirectory that no
//                          "depotDirs"N names and that holds no
//                          "depotFiles"N is sent as one "dir/..." entry,
//                          and "skipCurrent" leaves out the files of "dir"
//                          itself
//   client-ReconcileFlush  nothing to do
//   client-ExactMatch      answers with "index" the "index"N of the first
//                          "toFile"N whose upload bytes have the MD5
//                          "digest" (no "index" when none has)
//   client-OpenMatch ...   the deleted revision's text, kept in the run's
//   client-CloseMatch      matches
//   client-AckMatch        compares that text with each "toFile"N, lines
//                          taken without their blanks: "lower" the lines
//                          both share, "upper" the larger of the two line
//                          counts, "index" the best candidate's "index"N
#pragma once

#include <string>

#include "kit/testclient.h"

namespace kit {

bool ClientReconcileEdit(TestClient &c, const WireMsg &m);
bool ClientReconcileAdd(TestClient &c, const WireMsg &m);
bool ClientReconcileFlush(TestClient &c, const WireMsg &m);
bool ClientExactMatch(TestClient &c, const WireMsg &m);
bool ClientOpenMatch(TestClient &c, const WireMsg &m);
bool ClientWriteMatch(TestClient &c, const WireMsg &m);
bool ClientCloseMatch(TestClient &c, const WireMsg &m);
bool ClientAckMatch(TestClient &c, const WireMsg &m);
// The lines two texts share when blanks are left out, and the larger of
// their line counts.
void SharedLines(const std::string &a, const std::string &b, long long *lower, long long *upper);

// A "mapTable" pattern against a local path: "..." matches anything, "*"
// anything but "/".
bool MapPatternMatches(const char *pattern, const char *path);

}   // namespace kit
