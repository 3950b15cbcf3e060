// A record of a layout, allocated with the scope and freed at its end.
#pragma once

#include "db/dbrecord.h"

class Rec {
 public:
  explicit Rec(const DbRecord& l) : l_(l), r_(l.NewRecord()) {}
  ~Rec() { l_.FreeRecord(r_); }
  Rec(const Rec&) = delete;
  Rec& operator=(const Rec&) = delete;
  operator char*() { return r_; }
  char* get() { return r_; }

 private:
  const DbRecord& l_;
  char* r_;
};
