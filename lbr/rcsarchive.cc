/*
 * Opens RCS archives, rebuilds the text of single revisions and writes archives back through a
 * temporary file. Open settles the path, takes the lock and creates the output before it parses;
 * Write then puts the node list into that output, and Commit moves it over the archive, so the
 * calls must come in this order and the old archive stays as it was until Commit. For reading,
 * PathTo collects the nodes from the head to the wanted revision and ReadRevision applies their
 * edit scripts in that order.
 */
#include "lbr/rcsarchive.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "lbr/msglbr.h"
#include "lbr/rcsdiff.h"
#include "support/debug.h"
#include "support/osfile.h"
#include "support/tunables.h"

RcsArchive::RcsArchive() = default;

// Destroying an archive without Commit discards its output and releases its lock.
RcsArchive::~RcsArchive() { Close(); }

// ---------------------------------------------------------------------------
// Nodes.

RcsNode* RcsArchive::NewNode(const StrPtr& num, RcsNode* after) {
  auto n = std::make_unique<RcsNode>();
  n->num.Set(num);
  n->hash = RcsRevHash(num);
  // The node lives on the heap, so this pointer stays valid when later insertions move the
  // elements of nodes_.
  RcsNode* raw = n.get();
  size_t at = 0;
  // The new node goes right behind after: if that is at index 2, the new one gets index 3. With a
  // null after, or one that is not in the list, it goes to the front.
  if (after) {
    for (size_t i = 0; i < nodes_.size(); i++) {
      if (nodes_[i].get() == after) { at = i + 1; break; }
    }
  }
  nodes_.insert(nodes_.begin() + static_cast<ptrdiff_t>(at), std::move(n));
  // Insertion shifts the indexes behind it, so the search hint is set to the new node and the next
  // Find begins just after it.
  lastFound_ = at;
  return raw;
}

// Searches from the node after the last one found to the end, then the whole
// list: reads and parses mostly look up nodes in list order.
RcsNode* RcsArchive::Find(const StrPtr& rev) {
  // An empty head or next entry therefore finds no node.
  if (rev.Empty()) return nullptr;
  uint32_t h = RcsRevHash(rev);
  size_t n = nodes_.size();
  for (size_t i = lastFound_ + 1; i < n; i++) {
    // The hash only rejects quickly; the comparison of the numbers decides, since two numbers may
    // share a hash.
    if (nodes_[i]->hash == h && nodes_[i]->num == rev) { lastFound_ = i; return nodes_[i].get(); }
  }
  // Also needed to find the node at lastFound_ itself, which the first loop skips, as when the
  // same revision is looked up twice.
  for (size_t i = 0; i < n; i++) {
    if (nodes_[i]->hash == h && nodes_[i]->num == rev) { lastFound_ = i; return nodes_[i].get(); }
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Open, write, commit, close.

void RcsArchive::Open(const StrPtr& base, int flags, Error* e, const StrPtr& stopAfter,
                      RcsLockContext* lock, bool caseFold) {
  if (e->IsFailure()) return;
  flags_ = flags;
  path_.Set(base);
  path_.Append(",v");
  // Folds only the letters A to Z, but in the whole path, directories included: Dir/File is probed
  // as dir/file,v. If that file does not exist, the name keeps its case.
  if (caseFold) {
    StrBuf lower(path_);
    for (uint32_t i = 0; i < lower.Length(); i++) {
      char c = lower[i];
      if (c >= 'A' && c <= 'Z') lower.Value()[i] = static_cast<char>(c - 'A' + 'a');
    }
    auto probe = FileSys::CreateUnique(FST_BINARY);
    probe->Set(lower);
    if (probe->Stat() & FSF_EXISTS) path_.Set(lower);
  }
  // lock_ stays null when the setting is off, so the later tests of lock_ cover both the missing
  // context and the disabled setting.
  if (lock && Tune("lbr.rcs.locking")) lock_ = lock;
  // Comes before reading so that the write lock is already held while the archive is parsed, and
  // nobody honouring the lock can change it between parse and commit. locked_ then keeps the read
  // lock below from being requested as well.
  if (flags & RCS_OPEN_WRITE) {
    OpenOutput(flags, e);
    if (e->IsFailure()) return;
  }
  if (!(flags & RCS_OPEN_READ)) return;
  if (lock_ && !locked_) {
    if (!lock_->Lock(path_, false, e)) {
      e->Add(MsgLbr::LockFailed) << path_;
      return;
    }
    locked_ = true;
  }
  // Kept apart from e because a parse failure is not always an error: it is dropped when the
  // archive is open for writing and no file exists. An existing archive that does not parse is
  // still reported.
  Error pe;
  Parse(stopAfter, &pe);
  if (!pe.IsFailure()) return;
  auto probe = FileSys::CreateUnique(FST_BINARY);
  probe->Set(path_);
  if ((flags & RCS_OPEN_WRITE) && !(probe->Stat() & FSF_EXISTS)) return;  // a new archive
  e->Append(pe);
}

void RcsArchive::OpenOutput(int flags, Error* e) {
  if (DebugLevel(DT_RCS) >= 2) DebugPrintf("rcsVfile (write) %s\n", path_.Text());
  auto dir = FileSys::CreateUnique(FST_BINARY);
  dir->Set(path_);
  Error me;
  dir->MkDir(&me);
  if (me.IsFailure()) {
    e->Append(me);
    e->Add(MsgLbr::CantMakeDirectory) << path_;
    return;
  }
  // The lock is on the archive's name, not the temporary's, and is taken before any output is
  // created.
  if (lock_) {
    if (!lock_->Lock(path_, true, e)) {
      e->Add(MsgLbr::LockFailed) << path_;
      return;
    }
    locked_ = true;
  }
  // The archive is a text file with LF line ends, written without
  // translation (type 0x1041, or 0x1001 when rcs.nofsync is set; 0x40 asks
  // for a flush to disk at close). Untranslated text with LF ends is the
  // same bytes as a binary file, so it goes through the binary class, which
  // writes whole buffers; the flush is done at commit.
  syncAtCommit_ = Tune("rcs.nofsync") == 0;
  // Created exclusively, so a file or link already at the temporary's
  // name is never written through.
  out_.reset(FileSys::Create(FST_BINARY | FST_M_EXCL));
  out_->MakeLocalTemp(path_);
  out_->SetDeleteOnClose();
  Error oe;
  out_->Open(FOM_WRITE, &oe);
  // The directory can vanish after it was made, for instance when another process removes it while
  // empty. It is made again and the open is tried once more, not repeatedly.
  if (oe.IsFailure() && out_->SysError() == ENOENT) {
    oe.Reset();
    dir->MkDir(&oe);
    if (!oe.IsFailure()) out_->Open(FOM_WRITE, &oe);
  }
  // out_ is dropped so that a later Write reports an error and Commit does nothing. The lock, if
  // taken, stays held until Close.
  if (oe.IsFailure()) {
    e->Append(oe);
    e->Add(MsgLbr::LockFailed) << path_;
    out_.reset();
  }
  (void)flags;
}

void RcsArchive::Commit(Error* e) {
  if (e->IsFailure() || !out_) return;
  if (DebugLevel(DT_RCS) >= 2) DebugPrintf("committing changes to %s\n", path_.Text());
  // Collects the outcome of the steps below; each runs only if the ones before it succeeded, so a
  // failed close or flush never replaces the archive.
  Error ce;
  out_->Close(&ce);
  // The flush comes before the rename: otherwise a crash could leave the archive's name on a file
  // whose data had not reached the disk.
  if (!ce.IsFailure() && syncAtCommit_) {
    OsFile f;
    f.Open(out_->Name(), true, false, &ce);
    if (!ce.IsFailure()) f.Sync(&ce);
  }
  auto target = FileSys::CreateUnique(FST_BINARY);
  target->Set(path_);
  // Removal unlinks the archive itself and throws the written output away.
  if (!ce.IsFailure() && ((flags_ & RCS_OPEN_REMOVE) || removeAtCommit_)) {
    target->Unlink(&ce);
    out_->Cleanup();
  } else if (!ce.IsFailure()) {
    // Permissions are set while the file still has its temporary name, so the archive never
    // appears with the wrong mode.
    out_->Chmod((flags_ & RCS_OPEN_WRITABLE) ? FPM_RW : FPM_RO, &ce);
    if (!ce.IsFailure()) out_->Rename(target.get(), &ce);
  }
  if (ce.IsFailure()) {
    e->Append(ce);
    e->Add(MsgLbr::CantCommit) << path_;
  }
  out_.reset();  // removes the output unless it was renamed
}

// May be called again, as the destructor does: the output and the lock are each released once.
// After a Commit only the lock is left to release.
void RcsArchive::Close() {
  if (out_) {
    out_->Cleanup();
    out_.reset();
  }
  if (locked_ && lock_) lock_->Unlock(path_);
  locked_ = false;
}

namespace {

// Writes a string in "@" form, where an "@" inside is doubled: raw a@b becomes @a@@b@. An absent
// string is written as @@.
void AppendString(StrBuf* out, const RcsString& s) {
  out->Extend('@');
  if (s.Present()) {
    const char* p = s.Begin();
    const char* end = s.End();
    // Text in any other escape mode is copied unchanged, since doubling its "@" characters again
    // would alter the content.
    if (s.escape != RCS_ESC_RAW) {
      out->Append(p, static_cast<uint32_t>(end - p));
    } else {
      while (p < end) {
        const char* at = static_cast<const char*>(memchr(p, '@', static_cast<size_t>(end - p)));
        const char* stop = at ? at + 1 : end;
        out->Append(p, static_cast<uint32_t>(stop - p));
        if (at) out->Extend('@');
        p = stop;
      }
    }
  }
  out->Extend('@');
}

void AppendItems(StrBuf* out, const std::vector<RcsItem>& items, bool withRev) {
  // The index cannot decide about the separator, because skipped items would leave a stray space:
  // a without a revision followed by b at 1.2 must give just b:1.2.
  bool first = true;
  for (size_t i = 0; i < items.size(); i++) {
    // A symbol or lock read without its revision names nothing; written as
    // "name:" it would make the archive unreadable.
    if (withRev && items[i].rev.Empty()) continue;
    if (!first) out->Extend(' ');
    first = false;
    out->Append(items[i].name);
    if (withRev) {
      out->Extend(':');
      out->Append(items[i].rev);
    }
  }
}

}  // namespace

void RcsArchive::WriteAll(StrBuf* out, Error* e) {
  // Output is gathered in memory and written once it reaches 1 MiB (1048576 bytes). The size is
  // tested after each node, so the buffer can grow past that by one node's entry or text.
  const uint32_t kFlush = 1 << 20;
  auto flush = [&](bool force) {
    if (!e->IsFailure() && (force || out->Length() >= kFlush)) {
      out_->Write(out->Text(), static_cast<int>(out->Length()), e);
      out->Clear();
    }
  };
  *out << "head     " << head_ << ";\r\n";
  if (!branch_.Empty()) *out << "branch   " << branch_ << ";\r\n";
  *out << "access   ";
  for (size_t i = 0; i < access_.size(); i++) {
    if (i) out->Extend(' ');
    out->Append(access_[i].name);
  }
  *out << ";\r\n" << "symbols  ";
  AppendItems(out, symbols_, true);
  *out << ";\r\n" << "locks    ";
  AppendItems(out, locks_, true);
  *out << ";";
  if (strict_) *out << " strict" << ";\r\n";
  *out << "comment  ";
  AppendString(out, comment_);
  *out << ";\r\n";
  if (expand_.Present()) {
    *out << "expand   ";
    AppendString(out, expand_);
    *out << ";\r\n";
  }
  *out << "\r\n";
  // The nodes are written in two passes, first the delta entries and then, after desc, the logs
  // and texts. Both passes skip the same removed nodes, so every text has its entry.
  for (auto& np : nodes_) {
    const RcsNode& n = *np;
    if (n.removal) continue;
    *out << "\r\n" << n.num << "\r\n" << "date     " << n.date << ";" << "  author " << n.author
         << ";" << "  state " << n.state << ";" << "\r\n" << "branches ";
    for (size_t i = 0; i < n.branches.size(); i++) {
      if (i) out->Extend(' ');
      out->Append(n.branches[i]);
    }
    *out << ";\r\n" << "next     " << n.next << ";\r\n";
    flush(false);
  }
  *out << "\r\n\r\n" << "desc" << "\r\n";
  AppendString(out, desc_);
  *out << "\r\n";
  for (auto& np : nodes_) {
    const RcsNode& n = *np;
    if (n.removal) continue;
    *out << "\r\n\r\n" << n.num << "\r\n" << "log" << "\r\n";
    AppendString(out, n.log);
    *out << "\r\n" << "text" << "\r\n";
    AppendString(out, n.text);
    *out << "\r\n";
    flush(false);
  }
  // Forced, because what is left is usually below the threshold and would otherwise be lost.
  flush(true);
}

void RcsArchive::Write(Error* e) {
  if (e->IsFailure()) return;
  // True when the archive was not opened for writing, when creating the output failed, and after
  // Commit or Close.
  if (!out_) {
    e->Add(MsgLbr::LockFailed) << path_;
    return;
  }
  // A node whose delta text never came (a damaged archive) would be written
  // as an empty text: refuse instead of passing the damage on as data.
  for (auto& n : nodes_) {
    if (!n->removal && !n->hasText) {
      e->Add(MsgLbr::RevisionMissing) << n->num;
      return;
    }
  }
  StrBuf buf;
  WriteAll(&buf, e);
}

// ---------------------------------------------------------------------------
// Reading a revision.

void RcsArchive::PathTo(const StrPtr& rev, std::vector<RcsNode*>* path, Error* e) {
  // Cleared before the error test, so a caller never sees the nodes of an earlier path.
  path->clear();
  if (e->IsFailure()) return;
  RcsNode* n = Find(head_);
  // The walk must start at the head, the only revision stored in full. An empty head means an
  // archive without revisions; a named head without node or text means damage, hence the two
  // messages.
  if (!n || !n->hasText) {
    if (head_.Empty()) e->Add(MsgLbr::NoSuchRevision) << rev;
    else e->Add(MsgLbr::RevisionMissing) << head_;
    return;
  }
  path->push_back(n);
  for (;;) {
    RcsRevRel rel = RcsRevCmp(rev, n->num);
    if (DebugLevel(DT_RCS) >= 2) {
      DebugPrintf("rev cmp %s %s: %s\n", StrBuf(rev).Text(), n->num.Text(), RcsRevRelName(rel));
    }
    StrPtr step;
    switch (rel) {
      case RCS_EQUAL: return;
      case RCS_DOWN:
      case RCS_OUT:
        // rev lies further along this chain, but the chain ends here.
        if (n->next.Empty()) {
          e->Add(MsgLbr::NoRevisionAfter) << n->num;
          return;
        }
        step = n->next;
        break;
      case RCS_ATBRANCH:
      case RCS_NUMBRANCH:
        // Takes the first branch whose starting revision is rev or leads on to it; the others
        // belong to different branches.
        for (const StrBuf& b : n->branches) {
          RcsRevRel br = RcsRevCmp(rev, b);
          if (br == RCS_EQUAL || br == RCS_ATBRANCH || br == RCS_NUMBRANCH || br == RCS_OUT) {
            step = b;
            break;
          }
        }
        if (step.Empty()) {
          StrBuf branch(rev);
          int dot = -1;
          for (uint32_t i = 0; i < branch.Length(); i++) if (branch[i] == '.') dot = static_cast<int>(i);
          if (dot > 0 && RcsRevGroups(rev) % 2 == 0) branch.SetLength(static_cast<uint32_t>(dot));
          e->Add(MsgLbr::NoSuchBranch) << branch;
          return;
        }
        break;
      default:
        e->Add(MsgLbr::NoSuchRevision) << rev;
        return;
    }
    // Checked before the step is taken: a next or branch entry that stays in place, goes back or
    // does not fit would otherwise send the walk in circles.
    RcsRevRel back = RcsRevCmp(step, n->num);
    if (back == RCS_EQUAL || back == RCS_MISMATCH || back == RCS_UP || back == RCS_IN) {
      e->Add(MsgLbr::Loop) << n->num;
      return;
    }
    RcsNode* m = Find(step);
    if (!m || !m->hasText) {
      e->Add(MsgLbr::RevisionMissing) << step;
      return;
    }
    // Every step moves strictly on through the tree, so a path never
    // visits more nodes than there are; a damaged archive gets no further.
    if (path->size() > nodes_.size()) {
      e->Add(MsgLbr::Loop) << n->num;
      return;
    }
    path->push_back(m);
    n = m;
  }
}

std::unique_ptr<RcsReader> RcsArchive::ReadRevision(const StrPtr& rev, Error* e) {
  if (e->IsFailure()) return nullptr;
  std::vector<RcsNode*> path;
  PathTo(rev, &path, e);
  if (e->IsFailure()) {
    e->Add(MsgLbr::CheckoutFailed) << path_;
    return nullptr;
  }
  auto r = std::make_unique<RcsReader>(path[0]->text);
  // The first node supplies the whole text and every later script edits the result of the one
  // before, so the order matters and a failure ends the loop.
  for (size_t i = 1; i < path.size() && !e->IsFailure(); i++) r->ApplyScript(path[i]->text, path[i]->num, e);
  if (e->IsFailure()) {
    e->Add(MsgLbr::CheckoutFailed) << path_;
    return nullptr;
  }
  return r;
}

void RcsArchive::ReadText(const StrPtr& rev, StrBuf* out, Error* e, bool raw) {
  // A caller that ignores the error finds no text left from an earlier read.
  out->Clear();
  auto r = ReadRevision(rev, e);
  if (!r) return;
  // Must be set before ReadAll, which produces the text.
  r->KeepCrLf(raw);
  r->ReadAll(out, e);
}
