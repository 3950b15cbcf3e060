// Check-in and removal of revisions, and the file lock context.
#include <ctime>
#include <new>
#include <string_view>
#include <unordered_map>

#include "lbr/lbrpath.h"
#include "lbr/msglbr.h"
#include "lbr/rcsarchive.h"
#include "lbr/rcsdiff.h"
#include "support/debug.h"
#include "support/osfile.h"

// Where a check-in puts revision r.
struct RcsArchive::Place {
  RcsNode* existing = nullptr;     // r itself, when it exists
  RcsNode* base = nullptr;         // node whose text r's script starts from
  RcsNode* follow = nullptr;       // node after r in its chain
  StrBuf* link = nullptr;          // slot that is to name r
  RcsNode* newBranchAt = nullptr;  // r starts a new branch here
};

namespace {

bool SameShape(const StrPtr& a, const StrPtr& b) { return RcsRevGroups(a) == RcsRevGroups(b); }

bool LeadsTo(RcsRevRel r) {
  return r == RCS_EQUAL || r == RCS_ATBRANCH || r == RCS_NUMBRANCH || r == RCS_OUT;
}

void FormatDate(int64_t when, StrBuf* out) {
  time_t t = when ? static_cast<time_t>(when) : time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, tm.tm_year + 1900 < 2000 ? "%y.%m.%d.%H.%M.%S" : "%Y.%m.%d.%H.%M.%S", &tm);
  out->Set(StrPtr(buf));
}

}  // namespace

void RcsArchive::FindPlace(const StrPtr& rev, Place* pl, Error* e) {
  pl->link = &head_;
  if (head_.Empty()) return;
  RcsNode* n = Find(head_);
  if (!n) {
    e->Add(MsgLbr::RevisionMissing) << head_;
    return;
  }
  for (size_t steps = 0; steps <= nodes_.size(); steps++) {
    RcsRevRel rel = RcsRevCmp(rev, n->num);
    if (DebugLevel(DT_RCS) >= 2) {
      DebugPrintf("rev cmp %s %s: %s\n", StrBuf(rev).Text(), n->num.Text(), RcsRevRelName(rel));
    }
    StrPtr step;
    switch (rel) {
      case RCS_EQUAL:
        pl->existing = n;
        if (!n->next.Empty() && !(pl->follow = Find(n->next))) e->Add(MsgLbr::RevisionMissing) << n->next;
        return;
      case RCS_UP:
      case RCS_IN:
        if (!SameShape(rev, n->num)) { e->Add(MsgLbr::NoBranchTo) << rev; return; }
        pl->follow = n;
        return;
      case RCS_DOWN:
      case RCS_OUT:
        if (n->next.Empty() && !SameShape(rev, n->num)) { e->Add(MsgLbr::NoBranchTo) << rev; return; }
        pl->base = n;
        pl->link = &n->next;
        if (n->next.Empty()) return;
        step = n->next;
        break;
      case RCS_ATBRANCH:
      case RCS_NUMBRANCH:
        for (StrBuf& b : n->branches) {
          RcsRevRel br = RcsRevCmp(rev, b);
          if (LeadsTo(br) || (br == RCS_IN && SameShape(rev, b))) {
            pl->base = n;
            pl->link = &b;
            step = b;
            break;
          }
        }
        if (!step.Empty()) break;
        if (rel == RCS_ATBRANCH && RcsRevGroups(rev) == RcsRevGroups(n->num) + 2) {
          pl->base = n;
          pl->newBranchAt = n;
          return;
        }
        e->Add(MsgLbr::NoBranchTo) << rev;
        return;
      default:
        e->Add(MsgLbr::BadCheckinRevision) << rev;
        return;
    }
    RcsRevRel back = RcsRevCmp(step, n->num);
    if (back == RCS_EQUAL || back == RCS_MISMATCH || back == RCS_UP || back == RCS_IN) {
      e->Add(MsgLbr::Loop) << n->num;
      return;
    }
    n = Find(step);
    if (!n) {
      e->Add(MsgLbr::RevisionMissing) << step;
      return;
    }
  }
  e->Add(MsgLbr::Loop) << head_;
}

void RcsArchive::MakeScript(const StrPtr& from, const StrPtr& to, const StrPtr& diffName, RcsString* out,
                            Error* e) {
  if (e->IsFailure()) return;
  StrBuf script;
  try {
    changeCount_ = RcsMakeScript(from, to, &script);
  } catch (const std::bad_alloc&) {
    e->Add(MsgLbr::DiffFailed) << diffName;
    return;
  }
  if (script.Empty() && changeCount_ > 0) {
    e->Add(MsgLbr::DeltaMangled) << "empty";
  } else if (!script.Empty() && script[0] != 'a' && script[0] != 'd') {
    int len = script.Find(StrPtr("\n"));
    if (len < 0 || len > 127) len = static_cast<int>(std::min<uint32_t>(script.Length(), 127));
    e->Add(MsgLbr::DeltaMangled) << StrPtr(script.Text(), static_cast<uint32_t>(len));
  }
  if (e->IsFailure()) return;
  out->length = script.Length();
  out->src = RcsSource::FromBuffer(&script, StrPtr());
  out->offset = 0;
  out->escape = RCS_ESC_RAW;
}

void RcsArchive::Checkin(const StrPtr& rev, const StrPtr& contentFile, const StrPtr& author,
                         const StrPtr& state, int64_t date, Error* e) {
  if (e->IsFailure()) return;
  auto f = FileSys::CreateUnique(FST_BINARY);
  f->Set(contentFile);
  StrBuf content;
  f->Open(FOM_READ, e);
  if (!e->IsFailure()) f->ReadAll(&content, e);
  Error ce;
  f->Close(&ce);
  if (e->IsFailure()) {
    e->Add(MsgLbr::CheckinFailed) << contentFile << rev;
    return;
  }
  CheckinText(rev, content, contentFile, author, state, date, e);
}

void RcsArchive::CheckinText(const StrPtr& rev, const StrPtr& content, const StrPtr& name,
                             const StrPtr& author, const StrPtr& state, int64_t date, Error* e) {
  if (e->IsFailure()) return;
  Place pl;
  if (author.Empty() || state.Empty()) {
    e->Add(MsgLbr::AuthorStateEmpty);
  } else if (!RcsRevValid(rev) || RcsRevGroups(rev) % 2 != 0) {
    e->Add(MsgLbr::BadCheckinRevision) << rev;
  } else {
    FindPlace(rev, &pl, e);
  }
  // Texts are rebuilt byte for byte (CR LF kept): the scripts must
  // reproduce every other revision exactly. Every text needed is rebuilt before anything changes, so a failure
  // leaves the archive as it was. The nodes whose scripts start from r's
  // text: the one following r, and the branches of r when it is replaced.
  std::vector<RcsNode*> deps;
  if (pl.follow) deps.push_back(pl.follow);
  if (pl.existing) {
    for (const StrBuf& b : pl.existing->branches) {
      RcsNode* d = Find(b);
      if (!d && !e->IsFailure()) e->Add(MsgLbr::RevisionMissing) << b;
      if (d) deps.push_back(d);
    }
  }
  std::vector<StrBuf> depTexts(deps.size());
  for (size_t i = 0; i < deps.size(); i++) ReadText(deps[i]->num, &depTexts[i], e, true);
  StrBuf baseText;
  if (pl.base) ReadText(pl.base->num, &baseText, e, true);
  if (DebugLevel(DT_RCS) >= 2 && !e->IsFailure()) {
    DebugPrintf("checkin new %s following %s\n", StrBuf(rev).Text(),
                pl.base ? pl.base->num.Text() : "none");
  }
  RcsString text;
  if (pl.base) {
    MakeScript(baseText, content, name, &text, e);
  } else {
    StrBuf copy(content);
    text.length = copy.Length();
    text.src = RcsSource::FromBuffer(&copy, name);
    text.escape = RCS_ESC_RAW;
  }
  std::vector<RcsString> depScripts(deps.size());
  for (size_t i = 0; i < deps.size(); i++) MakeScript(content, depTexts[i], name, &depScripts[i], e);
  if (e->IsFailure()) {
    e->Add(MsgLbr::CheckinFailed) << name << rev;
    return;
  }
  // Link r in.
  RcsNode* n = pl.existing;
  if (!n) {
    n = NewNode(rev, pl.base);
    n->next.Set(pl.follow ? pl.follow->num : StrPtr());
    if (pl.newBranchAt) pl.newBranchAt->branches.emplace_back(rev);
    else pl.link->Set(rev);
  }
  FormatDate(date, &n->date);
  n->author.Set(author);
  n->state.Set(state);
  n->log = RcsString();
  n->text = text;
  n->hasText = true;
  for (size_t i = 0; i < deps.size(); i++) deps[i]->text = depScripts[i];
  if (!pl.existing) Reorder();
}

// Puts the nodes in tree order (see Node()). Nodes that the tree does not
// reach keep their order after the others.
void RcsArchive::Reorder() {
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < nodes_.size(); i++) index.emplace(nodes_[i]->num.View(), i);
  std::vector<std::unique_ptr<RcsNode>> out;
  out.reserve(nodes_.size());
  std::vector<size_t> stack;
  auto push = [&](const StrPtr& num) {
    auto it = index.find(num.View());
    if (it != index.end()) stack.push_back(it->second);
  };
  push(head_);
  while (!stack.empty()) {
    size_t i = stack.back();
    stack.pop_back();
    if (!nodes_[i]) continue;  // seen already
    RcsNode* n = nodes_[i].get();
    out.push_back(std::move(nodes_[i]));
    for (size_t b = n->branches.size(); b-- > 0;) push(n->branches[b]);
    push(n->next);
  }
  for (auto& n : nodes_) {
    if (n) out.push_back(std::move(n));
  }
  nodes_.swap(out);
  lastFound_ = 0;
}

void RcsArchive::Remove(const StrPtr& rev, Error* e) {
  if (e->IsFailure()) return;
  RcsNode* n = Find(rev);
  if (!n) {
    e->Add(MsgLbr::NoRevisionToDelete) << rev;
    return;
  }
  n->state.Set("deleted");
  // r and the nodes after it in its chain (their texts depend on r's).
  std::vector<RcsNode*> chain;
  bool all = true;
  for (RcsNode* m = n; m; m = m->next.Empty() ? nullptr : Find(m->next)) {
    if (chain.size() >= nodes_.size()) return;  // a loop: leave the chain alone
    chain.push_back(m);
    all = all && m->state == "deleted" && m->branches.empty();
    if (!m->next.Empty() && !Find(m->next)) all = false;
  }
  if (!all) return;
  Error pe;
  std::vector<RcsNode*> path;
  PathTo(rev, &path, &pe);
  for (RcsNode* m : chain) m->removal = 1;
  // Clear the link to r: the head, a next, or a branch entry.
  if (head_ == rev) head_.Clear();
  for (auto& p : nodes_) {
    if (p->next == rev) p->next.Clear();
    auto& br = p->branches;
    for (size_t i = 0; i < br.size(); i++) {
      if (br[i] == rev) {
        br.erase(br.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
    }
  }
  // The archive goes only when nothing in it is left alive: every node from
  // the head down to r, and every other node as well, is deleted.
  bool gone = !pe.IsFailure();
  for (RcsNode* m : path) gone = gone && m->state == "deleted";
  for (auto& p : nodes_) gone = gone && (p->removal || p->state == "deleted");
  removeAtCommit_ = gone;
}

// ---------------------------------------------------------------------------
// The file lock context.

RcsLockContext::~RcsLockContext() = default;

struct RcsFileLockContext::Held {
  StrBuf name;
  OsFile file;
};

RcsFileLockContext::RcsFileLockContext(const StrPtr& dir) : dir_(dir) {}
RcsFileLockContext::~RcsFileLockContext() = default;

// The lock file of an archive name: the name with every byte other than
// letters, digits and ".,-_" written as "%xx", so it stays one file name.
bool RcsFileLockContext::Lock(const StrPtr& name, bool write, Error* e) {
  static const char kHex[] = "0123456789abcdef";
  StrBuf path(dir_);
  path.Append("/");
  for (uint32_t i = 0; i < name.Length(); i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == ',' || c == '-' || c == '_';
    if (plain && !(i == 0 && c == '.')) {
      path.Extend(static_cast<char>(c));
      continue;
    }
    path.Extend('%');
    path.Extend(kHex[c >> 4]);
    path.Extend(kHex[c & 15]);
  }
  // The encoded name is one file name; checked like every name made from
  // a record before the lock file is created.
  if (!LbrPath::CheckInside("archive lock", name, dir_, path, true, e)) return false;
  auto h = std::make_unique<Held>();
  h->name.Set(name);
  h->file.Open(path, true, true, e);
  if (e->IsFailure()) return false;
  if (h->file.Lock(write ? OsFile::LOCK_EXCLUSIVE_WAIT : OsFile::LOCK_SHARED_WAIT, e) != 0) return false;
  held_.push_back(std::move(h));
  return true;
}

void RcsFileLockContext::Unlock(const StrPtr& name) {
  for (size_t i = 0; i < held_.size(); i++) {
    if (held_[i]->name == name) {
      Error e;
      held_[i]->file.Lock(OsFile::LOCK_UNLOCK, &e);
      held_.erase(held_.begin() + static_cast<ptrdiff_t>(i));
      return;
    }
  }
}
