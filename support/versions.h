// The program's version record, shown by "-V" and in identification texts.
#pragma once

#include "support/strbuf.h"

struct VersionInfo {
    static const char *Release();    // "2026.1"
    static const char *Platform();   // "linux-x86_64"
    static const char *Change();     // build change number
    static const char *Date();       // build date "YYYY/MM/DD"
};

// Appends, one per line: "<program>/<platform>/<release>/<change> (<date>)",
// the notice lines, then the versions of the libraries linked in.
void AppendVersionNotices(StrBuf &out, const char *program);
