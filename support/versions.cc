#include "support/versions.h"

#include <openssl/crypto.h>

#ifndef Q9_RELEASE
#define Q9_RELEASE "2026.1"
#endif
#ifndef Q9_CHANGE
#define Q9_CHANGE "1"
#endif
#ifndef Q9_BUILD_DATE
#define Q9_BUILD_DATE "2026/12/21"
#endif

const char *VersionInfo::Release() { return Q9_RELEASE; }

const char *VersionInfo::Platform() {
#if defined(__linux__) && defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__linux__) && defined(__i386__)
    return "linux-x86";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#else
    return "unknown";
#endif
}

const char *VersionInfo::Change() { return Q9_CHANGE; }

const char *VersionInfo::Date() { return Q9_BUILD_DATE; }

void AppendVersionNotices(StrBuf &out, const char *program) {
    out << program << "/" << VersionInfo::Platform() << "/" << VersionInfo::Release() << "/" << VersionInfo::Change()
        << " (" << VersionInfo::Date() << ").\n";
    out << "Varnholt version control. This product includes software developed by the OpenSSL Project.\n";
    out << "OpenSSL version: " << OpenSSL_version(OPENSSL_VERSION) << "\n";
}
