#include "diff_helper.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

DiffTempDir::DiffTempDir() {
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/q9diff.XXXXXX";
    char *p = mkdtemp(tmpl.data());
    dir = p ? p : "/tmp";
}

DiffTempDir::~DiffTempDir() {
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str())) {
    }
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
