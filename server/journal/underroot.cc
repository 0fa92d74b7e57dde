#include "server/journal/underroot.h"

#include <unistd.h>

#include <string>

// The prefix names files this server reads: it stays under the server
// root, relative to it or absolute within it, with no ".." component.
bool RhPathUnderRoot(const StrPtr &prefix, const StrPtr &root) {
    const std::string p(prefix.Text(), (size_t)prefix.Length());
    if (p.empty() || p.find('\0') != std::string::npos) return false;
    for (size_t at = 0; at <= p.size();) {
        size_t slash = p.find('/', at);
        if (slash == std::string::npos) slash = p.size();
        if (slash - at == 2 && p.compare(at, 2, "..") == 0) return false;
        at = slash + 1;
    }
    if (p[0] != '/') return true;
    std::string r(root.Text(), (size_t)root.Length());
    if (r.empty()) {
        char cwd[4096];
        if (!getcwd(cwd, sizeof(cwd))) return false;
        r = cwd;
    }
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0 && (p[r.size()] == '/' || r == "/");
}
