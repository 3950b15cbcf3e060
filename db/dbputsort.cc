#include "db/dbputsort.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <queue>

#include "support/faultfs.h"

// A run file is a sequence of records, each
//   lead     8 bytes, the sort's lead value (native order: the file lives
//            only as long as the process that wrote it)
//   key      4 bytes, the stored key's length
//   data     4 bytes, the stored data's length
//   the key bytes, then the data bytes
// in the sort's order.
namespace {

constexpr size_t kHeader = 16;
constexpr size_t kWriteBuffer = 1 << 20;

}  // namespace

// Reads one run file front to back through a buffer.
class DbPutSorter::Reader {
 public:
  Reader(const std::string& path, size_t buffer, Error* e) : path_(path), buf_(buffer) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) e->AddSystemError("open for read", StrPtr(path.c_str()));
  }
  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next record; false at the end of the file or on failure (in e).
  // The texts stay valid until the next call.
  bool Next(Error* e) {
    if (e->IsFailure() || fd_ < 0) return false;
    if (!Fill(kHeader, e)) return false;
    const char* h = buf_.data() + at_;
    std::memcpy(&lead, h, 8);
    uint32_t k, d;
    std::memcpy(&k, h + 8, 4);
    std::memcpy(&d, h + 12, 4);
    size_t n = kHeader + k + d;
    if (!Fill(n, e)) {
      if (!e->IsFailure()) Short(e);
      return false;
    }
    const char* r = buf_.data() + at_;
    key = StrPtr(r + kHeader, k);
    data = StrPtr(r + kHeader + k, d);
    at_ += n;
    return true;
  }

  int64_t lead = 0;
  StrPtr key, data;

 private:
  // Makes n bytes available at at_; false at a clean end of the file (no
  // byte of the record read) or on failure.
  bool Fill(size_t n, Error* e) {
    if (end_ - at_ >= n) return true;
    std::memmove(buf_.data(), buf_.data() + at_, end_ - at_);
    end_ -= at_;
    at_ = 0;
    if (buf_.size() < n) buf_.resize(n);
    while (end_ < n) {
      ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (r < 0) {
        if (errno == EINTR) continue;
        e->AddSystemError("read", StrPtr(path_.c_str()));
        return false;
      }
      if (r == 0) {
        if (end_ != 0) Short(e);
        return false;
      }
      end_ += static_cast<size_t>(r);
    }
    return true;
  }
  void Short(Error* e) {
    // The file was written whole before it is read; a short one was
    // changed under the run.
    e->AddSystemError(EIO, "read", StrPtr(path_.c_str()));
  }

  std::string path_;
  std::vector<char> buf_;
  size_t at_ = 0, end_ = 0;
  int fd_ = -1;
};

DbPutSorter::DbPutSorter(DbTable* table, size_t budgetBytes, const char* leadInt, const StrPtr& spillDir)
    : table_(table), budget_(budgetBytes), spillDir_(spillDir) {
  const DbRecordDb& key = table->Key();
  if (leadInt && key.LayoutIndex(0) == table->Layout().MustFind(StrPtr(leadInt))) {
    lead_ = key.LayoutIndex(0);
    direction_ = key.Field(0).direction;
  }
}

DbPutSorter::~DbPutSorter() { RemoveRuns(); }

void DbPutSorter::Put(const char* rec, Error* e) {
  if (e->IsFailure()) return;
  const DbRecordIo& l = table_->Layout();
  int k = table_->Key().KeyCount();
  l.EncodeKey(rec, k, &key_, e);
  l.EncodeData(rec, k, &data_, e);
  if (e->IsFailure()) return;
  if (bytes_.capacity() < budget_ / 2) bytes_.reserve(budget_ / 2);
  int64_t lead = lead_ < 0 ? 0 : l.GetInt(rec, lead_) * direction_;
  items_.push_back(Item{lead, bytes_.size(), key_.Length(), data_.Length()});
  bytes_.append(key_.Text(), key_.Length());
  bytes_.append(data_.Text(), data_.Length());
  if (bytes_.size() + items_.size() * sizeof(Item) < budget_) return;
  if (spillDir_.Empty()) Flush(e);
  else Spill(e);
}

void DbPutSorter::Sort() {
  const DbRecordDb& order = table_->Key();
  const char* b = bytes_.data();
  // Stable: of equal keys the one put last is stored, as with direct puts.
  std::stable_sort(items_.begin(), items_.end(), [&](const Item& x, const Item& y) {
    if (x.lead != y.lead) return x.lead < y.lead;
    return order.Compare(b + x.offset, x.key, b + y.offset, y.key) < 0;
  });
}

void DbPutSorter::Flush(Error* e) {
  if (e->IsFailure()) return;
  if (!runFiles_.empty()) {
    Spill(e);
    Merge(e);
    return;
  }
  if (items_.empty()) return;
  Sort();
  const char* b = bytes_.data();
  for (const Item& it : items_) {
    table_->PutStored(StrPtr(b + it.offset, it.key), StrPtr(b + it.offset + it.key, it.data), e);
    if (e->IsFailure()) break;
  }
  runs_++;
  items_.clear();
  bytes_.clear();
}

void DbPutSorter::Spill(Error* e) {
  if (e->IsFailure() || items_.empty()) return;
  Sort();
  // A name another process of the same number left behind is skipped.
  std::string path;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 1000; tries++) {
    path = std::string(spillDir_.Text()) + "/karvex#puts." + std::to_string(::getpid()) + "." +
           std::to_string(spilled_ + tries);
    KillPoint();
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    e->AddSystemError("open for write", StrPtr(path.c_str()));
    return;
  }
  runFiles_.push_back(path);
  spilled_++;
  runs_++;
  std::string out;
  out.reserve(kWriteBuffer + kHeader);
  auto drain = [&]() {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t w = FaultWrite(fd, out.data() + done, out.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        e->AddSystemError(w < 0 ? errno : ENOSPC, "write", StrPtr(path.c_str()));
        return false;
      }
      done += static_cast<size_t>(w);
    }
    out.clear();
    return true;
  };
  const char* b = bytes_.data();
  for (const Item& it : items_) {
    char h[kHeader];
    std::memcpy(h, &it.lead, 8);
    std::memcpy(h + 8, &it.key, 4);
    std::memcpy(h + 12, &it.data, 4);
    out.append(h, kHeader);
    out.append(b + it.offset, it.key + it.data);
    if (out.size() >= kWriteBuffer && !drain()) break;
  }
  if (!e->IsFailure()) drain();
  ::close(fd);
  items_.clear();
  bytes_.clear();
}

void DbPutSorter::Merge(Error* e) {
  if (e->IsFailure()) return;
  // Every run gets a read buffer; together they stay within the budget.
  size_t buffer = std::max<size_t>(64 << 10, std::min<size_t>(1 << 20, budget_ / runFiles_.size()));
  std::vector<std::unique_ptr<Reader>> runs;
  for (const std::string& f : runFiles_) runs.push_back(std::make_unique<Reader>(f, buffer, e));
  const DbRecordDb& order = table_->Key();
  // The lowest record first; of equal keys that of the earlier run, so the
  // record put last is stored, as with direct puts.
  auto later = [&](size_t x, size_t y) {
    const Reader& a = *runs[x];
    const Reader& b = *runs[y];
    if (a.lead != b.lead) return a.lead > b.lead;
    int c = order.Compare(a.key.Text(), a.key.Length(), b.key.Text(), b.key.Length());
    return c != 0 ? c > 0 : x > y;
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t i = 0; i < runs.size(); i++)
    if (runs[i]->Next(e)) heap.push(i);
  while (!heap.empty() && !e->IsFailure()) {
    size_t i = heap.top();
    heap.pop();
    table_->PutStored(runs[i]->key, runs[i]->data, e);
    if (runs[i]->Next(e)) heap.push(i);
  }
  runs.clear();
  RemoveRuns();
}

void DbPutSorter::RemoveRuns() {
  for (const std::string& f : runFiles_) ::unlink(f.c_str());
  runFiles_.clear();
}
