/*
 * Implements the two kinds of byte source and the decoding of a string reference. A source sets
 * data_ and size_ while it is being made and then holds the bytes until its last shared_ptr goes,
 * so references into it stay valid for that long.
 */
#include "lbr/rcssource.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

RcsSource::~RcsSource() = default;

namespace {

class MappedSource : public RcsSource {
 public:
  ~MappedSource() override {
    if (map_) ::munmap(map_, size_);
  }
  void Map(const StrPtr& path, Error* e) {
    name_.Set(path);
    int fd = ::open(name_.Text(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      e->AddSystemError("open for read", name_);
      return;
    }
    struct stat st;
    if (::fstat(fd, &st) < 0) {
      e->AddSystemError("read", name_);
    } else if (st.st_size > 0) {
      // Mapping zero bytes fails, so an empty file skips this and keeps the base class's empty
      // data. The mapping outlasts the close of fd below.
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        e->AddSystemError("read", name_);
      } else {
        map_ = p;
        data_ = static_cast<const char*>(p);
        size_ = static_cast<uint64_t>(st.st_size);
      }
    }
    ::close(fd);
  }

 private:
  void* map_ = nullptr;
};

class BufferSource : public RcsSource {
 public:
  BufferSource(StrBuf* text, const StrPtr& name) : text_(std::move(*text)) {
    text->Clear();
    // data_ points into text_, so it is taken after the move, and text_ must not change later.
    data_ = text_.Text();
    size_ = text_.Length();
    name_.Set(name);
  }

 private:
  StrBuf text_;
};

}  // namespace

std::shared_ptr<RcsSource> RcsSource::MapFile(const StrPtr& path, Error* e) {
  auto s = std::make_shared<MappedSource>();
  s->Map(path, e);
  if (e->IsFailure()) return nullptr;
  return s;
}

std::shared_ptr<RcsSource> RcsSource::FromBuffer(StrBuf* text, const StrPtr& name) {
  return std::make_shared<BufferSource>(text, name);
}

StrBuf RcsString::Value() const {
  StrBuf out;
  if (!Present()) return out;
  const char* p = Begin();
  const char* end = End();
  if (escape != RCS_ESC_AT) {
    out.Append(p, static_cast<uint32_t>(end - p));
    return out;
  }
  while (p < end) {
    out.Extend(*p);
    // "a@@b" gives "a@b"; a single "@" is kept as it is.
    if (*p == '@' && p + 1 < end && p[1] == '@') p++;
    p++;
  }
  return out;
}
