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
#pragma once

#include <string>

#include "kit/testclient.h"

namespace kit {

bool ClientReconcileEdit(TestClient &c, const WireMsg &m);
bool ClientReconcileAdd(TestClient &c, const WireMsg &m);
bool ClientReconcileFlush(TestClient &c, const WireMsg &m);

// A "mapTable" pattern against a local path: "..." matches anything, "*"
// anything but "/".
bool MapPatternMatches(const char *pattern, const char *path);

}   // namespace kit
