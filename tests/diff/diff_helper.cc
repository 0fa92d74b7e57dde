#include "diff_helper.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/wait.h>

DiffTempDir::DiffTempDir() {
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/q9diff.XXXXXX";
    char *p = mkdtemp(tmpl.data());
    dir = p ? p : "/tmp";
}

// Removed in-process: many merges each make a directory, and a shell per
// removal made the tests wait on process start-up.
DiffTempDir::~DiffTempDir() {
    if (dir == "/tmp") return;
    nftw(dir.c_str(), [](const char *path, const struct stat *, int, struct FTW *) { return remove(path) ? -1 : 0; },
         16, FTW_DEPTH | FTW_PHYS);
}

std::string DiffTempDir::Write(const std::string &name, const std::string &content) const {
    std::string p = Path(name);
    std::ofstream f(p, std::ios::binary);
    f << content;
    return p;
}

std::string ReadFileText(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int RunCommand(const std::string &cmd, std::string *out) {
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
    int st = pclose(p);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

FileSys *TextFile(const std::string &path) {
    FileSys *f = FileSys::Create(FST_BINARY);
    f->Set(StrRef(path.c_str()));
    return f;
}
