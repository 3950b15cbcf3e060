/*
 * Computes the MD5 of a revision's content with a digester attached to the librarian, which feeds
 * it while the read loop pulls the bytes through and discards them.
 */
#include "lbr/lbrdigest.h"

#include <openssl/evp.h>

#include <memory>

#include "lbr/msglibrarian.h"
#include "support/tunables.h"

namespace {

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

class Md5Digester : public LbrDigester {
 public:
  Md5Digester() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_md5(), nullptr) == 1;
  }
  void Update(const char* p, int n) override {
    // Update has no Error to report into, so the first failure sticks in ok_ and surfaces in
    // Final.
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), p, static_cast<size_t>(n)) == 1;
    size_ += n;
  }
  bool Final(StrBuf* out) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ok_ = ok_ && EVP_DigestFinal_ex(ctx_.get(), md, &len) == 1 && len == 16;
    if (ok_) out->Set(reinterpret_cast<const char*>(md), len);
    return ok_;
  }
  int64_t Size() const { return size_; }

 private:
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx_;
  bool ok_;
  int64_t size_ = 0;
};

}  // namespace

bool LbrContentDigest(Lbr* l, StrBuf* md5, int64_t* size, Error* e) {
  if (e->IsFailure()) return false;
  Md5Digester d;
  l->SetDigester(&d);
  l->Open(LBR_OPEN_READ, e);
  int bufSize = Tune("lbr.bufsize");
  // A zero-size read would return 0 and pass for the end of the content.
  if (bufSize < 1) bufSize = 1;
  std::unique_ptr<char[]> buf(new char[bufSize]);
  while (!e->IsFailure()) {
    if (l->Read(buf.get(), bufSize, e) <= 0) break;
  }
  Error ce;
  // After a failure the close reports into ce, so e keeps the first error.
  if (l->IsOpen()) l->Close(e->IsFailure() ? &ce : e);
  // d lives on this stack frame, so l must not keep its address.
  l->SetDigester(nullptr);
  if (e->IsFailure()) return false;
  if (!d.Final(md5)) {
    e->Add(MsgLibrarian::DigestFailed);
    return false;
  }
  *size = d.Size();
  return true;
}

StrBuf LbrDigestHex(const StrPtr& md5) {
  static const char kHex[] = "0123456789abcdef";
  StrBuf out;
  for (uint32_t i = 0; i < md5.Length(); i++) {
    // Unsigned, so that bytes from 0x80 up cannot give a negative index; 0xA7 becomes "a7".
    unsigned char c = static_cast<unsigned char>(md5[i]);
    out.Extend(kHex[c >> 4]);
    out.Extend(kHex[c & 15]);
  }
  return out;
}
