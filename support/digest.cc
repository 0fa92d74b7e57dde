#include "support/digest.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "support/strops.h"

namespace {

// Each algorithm is fetched once per process and kept: a digest started
// with the built-in descriptor (EVP_md5() and the like) looks the
// algorithm up again at every start, which costs a small file's digest
// more than the digest itself. The fetched object is never changed after.
const EVP_MD *Fetched(const char *name, const EVP_MD *builtIn) {
    const EVP_MD *md = EVP_MD_fetch(nullptr, name, nullptr);
    return md ? md : builtIn;
}

const EVP_MD *Md5() {
    static const EVP_MD *const md = Fetched("MD5", EVP_md5());
    return md;
}

const EVP_MD *Sha1Md() {
    static const EVP_MD *const md = Fetched("SHA1", EVP_sha1());
    return md;
}

const EVP_MD *Sha256Md() {
    static const EVP_MD *const md = Fetched("SHA256", EVP_sha256());
    return md;
}

}   // namespace

DigestBase::DigestBase(const evp_md_st *m) : md(m) { Init(); }

DigestBase::~DigestBase() { EVP_MD_CTX_free(ctx); }

void DigestBase::Init() {
    if (!ctx) ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) abort();
}

void DigestBase::Update(const void *bytes, int n) {
    if (n <= 0) return;
    if (!ctx) Init();
    if (EVP_DigestUpdate(ctx, bytes, (size_t)n) != 1) abort();
}

void DigestBase::FinalBytes(unsigned char *out) {
    if (!ctx) Init();
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out, &len) != 1) abort();
    Init();
}

MD5::MD5() : DigestBase(Md5()) {}

void MD5::Final(StrBuf &out) {
    unsigned char d[Size];
    FinalBytes(d);
    StrOps::OtoX(d, Size, out);
}

namespace {

// One pass: walks read an id from every commit and parent line.
bool FromHexN(const StrPtr &hex, unsigned char *out, int n) {
    if (hex.Length() != 2 * n || n > 64) return false;
    const auto digit = [](unsigned char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        c |= 0x20;   // either case
        return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    const unsigned char *p = (const unsigned char *)hex.Text();
    unsigned char bytes[64];
    int bad = 0;
    for (int i = 0; i < n; ++i) {
        const int hi = digit(p[2 * i]), lo = digit(p[2 * i + 1]);
        bad |= hi | lo;
        bytes[i] = (unsigned char)(hi << 4 | lo);
    }
    if (bad < 0) return false;
    memcpy(out, bytes, (size_t)n);
    return true;
}

}   // namespace

Sha1::Sha1() : DigestBase(Sha1Md()) {}

void Sha1::FmtHex(const unsigned char digest[Size], StrBuf &out) { StrOps::OtoXLower(digest, Size, out); }

bool Sha1::FromHex(const StrPtr &hex, unsigned char out[Size]) { return FromHexN(hex, out, Size); }

bool Sha1::IsSet(const unsigned char digest[Size]) {
    for (int i = 0; i < Size; ++i)
        if (digest[i]) return true;
    return false;
}

Sha256::Sha256() : DigestBase(Sha256Md()) {}

void Sha256::FmtHex(const unsigned char digest[Size], StrBuf &out) { StrOps::OtoXLower(digest, Size, out); }

bool Sha256::FromHex(const StrPtr &hex, unsigned char out[Size]) { return FromHexN(hex, out, Size); }
