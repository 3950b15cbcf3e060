// The review-value scanners on arbitrary bytes, taken as one value. The
// value is copied to a buffer of exactly its size, so that a read past its
// end is caught by the address sanitizer. Each scanner must:
//   - agree with a plain model of its rule where the rule is short
//     (numbers, substring searches, the changes array, the author, the
//     activity change, the comment topic);
//   - hand out only names that lie inside the value between two double
//     quotes, non-empty and without a quote;
//   - give the same results when run again on the same bytes;
//   - on a value cut short, give a prefix of what the whole value gives
//     (a scan never decides by bytes beyond the ones it has passed, except
//     the closing quote of a string, which a cut value lacks).
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "split/review/vantlescan.h"
#include "tests/fuzz/fuzz.h"

namespace {

using vantle::NameSink;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The lenient number as the rule states it: white space, a sign, the digits;
// beyond the 64-bit range the largest 64-bit value.
int64_t ModelNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) i++;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  size_t j = i;
  while (j < s.size() && IsDigit(s[j])) j++;
  std::string digits(s.substr(i, j - i));
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  static const std::string kMax = std::to_string(std::numeric_limits<int64_t>::max());
  int64_t v = 0;
  if (digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax)) {
    v = std::numeric_limits<int64_t>::max();
  } else {
    for (char c : digits) v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Position right after the first quoted key name, or npos.
size_t ModelAfterKey(std::string_view v, std::string_view name) {
  std::string quoted(1, '"');
  quoted.append(name);
  quoted.push_back('"');
  size_t k = v.find(quoted);
  return k == std::string_view::npos ? k : k + quoted.size();
}

struct Names {
  std::vector<std::string> list;
  NameSink Sink(const char* p, const char* end, const char* what) {
    return [this, p, end, what](std::string_view s) {
      // A name is a string of the value: inside it, between double quotes.
      FuzzCheck(s.data() > p && s.data() + s.size() < end, what, "a name outside the value");
      FuzzCheck(!s.empty(), what, "an empty name");
      FuzzCheck(s.find('"') == std::string_view::npos, what, "a name holding a quote");
      FuzzCheck(s.data()[-1] == '"' && s.data()[s.size()] == '"', what, "a name not between quotes");
      list.emplace_back(s);
    };
  }
};

bool IsPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::string Join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "[" + n + "]";
  return out;
}

// Every scanner on [p, end); the names and numbers they report, in order.
struct Results {
  int changes = 0;
  std::vector<int64_t> asked;  // numbers given to the changes predicate
  std::vector<std::string> author, participants, groups, projects, workflow;
  bool hasActivity = false;
  int64_t activity = -1;
  bool topic = false;
  std::vector<int64_t> topicAsked;  // review number, then change number

  bool operator==(const Results& o) const {
    return changes == o.changes && asked == o.asked && author == o.author && participants == o.participants &&
           groups == o.groups && projects == o.projects && workflow == o.workflow && hasActivity == o.hasActivity &&
           activity == o.activity && topic == o.topic && topicAsked == o.topicAsked;
  }
};

// The changes predicate: numbers whose remainder by 7 is 3 are changes, so
// that both a match (the scan stops) and no match are met.
bool IsChange(int64_t n) { return n % 7 == 3; }

Results ScanAll(const char* p, const char* end) {
  Results r;
  r.changes = vantle::ScanChanges(p, end, [&](int64_t n) {
    r.asked.push_back(n);
    return IsChange(n);
  });
  Names a, pa, g, pr, w;
  vantle::ScanAuthor(p, end, a.Sink(p, end, "author"));
  vantle::ScanParticipants(p, end, pa.Sink(p, end, "participants"));
  vantle::ScanGroups(p, end, g.Sink(p, end, "groups"));
  vantle::ScanProjects(p, end, pr.Sink(p, end, "projects"));
  vantle::ScanWorkflow(p, end, w.Sink(p, end, "workflow"));
  r.author = a.list;
  r.participants = pa.list;
  r.groups = g.list;
  r.projects = pr.list;
  r.workflow = w.list;
  r.hasActivity = vantle::ScanActivityChange(p, end, &r.activity);
  r.topic = vantle::ScanCommentTopic(
      p, end,
      [&](int64_t n) {
        r.topicAsked.push_back(n);
        return IsChange(n);
      },
      [&](int64_t n) {
        r.topicAsked.push_back(n);
        return IsChange(n);
      });
  return r;
}

void CheckNumber(std::string_view v) {
  const char* next = nullptr;
  int64_t n = vantle::ReadNumber(v.data(), v.data() + v.size(), &next);
  FuzzCheck(n == ModelNumber(v), "ReadNumber differs from the rule", std::to_string(n));
  FuzzCheck(next >= v.data() && next <= v.data() + v.size(), "ReadNumber's end lies outside the value");
  FuzzCheck(next == v.data() + v.size() || !IsDigit(*next), "ReadNumber stopped on a digit");
}

void CheckSearches(std::string_view v) {
  const char* p = v.data();
  const char* end = p + v.size();
  for (std::string_view needle : {"changes", "\"", "reviews/", "{"}) {
    const char* f = vantle::Find(p, end, needle);
    size_t want = v.find(needle);
    FuzzCheck(want == std::string_view::npos ? f == nullptr : f == p + want, "Find differs from a plain search");
  }
  for (char c : {'[', ':', '"'}) {
    const char* f = vantle::FindByte(p, end, c);
    size_t want = v.find(c);
    FuzzCheck(want == std::string_view::npos ? f == nullptr : f == p + want, "FindByte differs from a plain search");
  }
  for (std::string_view name : {"changes", "author", "topic", "change"}) {
    const char* k = vantle::AfterQuotedKey(p, end, name);
    size_t want = ModelAfterKey(v, name);
    FuzzCheck(want == std::string_view::npos ? k == nullptr : k == p + want, "AfterQuotedKey differs from the rule",
              std::string(name));
  }
}

// The parts of the results that follow plainly from the rules.
void CheckModel(std::string_view v, const Results& r) {
  // Changes: after the quoted key, the next "[", then up to the first "]":
  // each run of digits is one number; those above 0 are asked in order,
  // until one is a change.
  size_t k = ModelAfterKey(v, "changes");
  size_t open = k == std::string_view::npos ? k : v.find('[', k);
  if (open == std::string_view::npos) {
    FuzzCheck(r.changes == -1 && r.asked.empty(), "changes found without a quoted key and a [");
  } else {
    size_t close = std::min(v.find(']', open + 1), v.size());
    std::vector<int64_t> want;
    bool match = false;
    for (size_t i = open + 1; i < close && !match;) {
      if (!IsDigit(v[i])) {
        i++;
        continue;
      }
      size_t j = i;
      while (j < close && IsDigit(v[j])) j++;
      int64_t n = ModelNumber(v.substr(i, j - i));
      if (n > 0) {
        want.push_back(n);
        match = IsChange(n);
      }
      i = j;
    }
    FuzzCheck(r.asked == want, "the changes array was read otherwise than its digits say");
    FuzzCheck(r.changes == (match ? 1 : 0), "the changes result disagrees with the numbers asked");
  }

  // Author: the string right after the key's colon (tabs, spaces, colons
  // skipped), when closed and not empty.
  std::vector<std::string> author;
  if (size_t a = ModelAfterKey(v, "author"); a != std::string_view::npos) {
    size_t colon = v.find(':', a);
    if (colon != std::string_view::npos) {
      size_t q = v.find_first_not_of(std::string_view("\t :", 3), colon);
      if (q != std::string_view::npos && v[q] == '"') {
        size_t close = v.find('"', q + 1);
        if (close != std::string_view::npos && close > q + 1) author.emplace_back(v.substr(q + 1, close - q - 1));
      }
    }
  }
  FuzzCheck(r.author == author, "the author differs from the rule", Join(r.author));
  FuzzCheck(r.workflow.size() <= 1, "more than one workflow");

  // Activity change: the number after the quoted key's colon.
  size_t c = ModelAfterKey(v, "change");
  size_t colon = c == std::string_view::npos ? c : v.find(':', c);
  FuzzCheck(r.hasActivity == (colon != std::string_view::npos), "the activity change found or missed wrongly");
  if (r.hasActivity) {
    size_t q = std::min(v.find_first_not_of(" \t", colon + 1), v.size());
    FuzzCheck(r.activity == ModelNumber(v.substr(q)), "the activity change differs from the rule");
  }

  // Comment topic: the number after "reviews/", then the one after
  // "changes/", both searched from the quoted key on.
  size_t t = ModelAfterKey(v, "topic");
  std::vector<int64_t> topicWant;
  bool topic = false;
  if (t != std::string_view::npos) {
    size_t rv = v.find("reviews/", t);
    if (rv != std::string_view::npos) {
      topicWant.push_back(ModelNumber(v.substr(rv + 8)));
      topic = IsChange(topicWant.back());
    }
    size_t ch = v.find("changes/", t);
    if (!topic && ch != std::string_view::npos) {
      topicWant.push_back(ModelNumber(v.substr(ch + 8)));
      topic = IsChange(topicWant.back());
    }
  }
  FuzzCheck(r.topicAsked == topicWant, "the topic numbers differ from the rule");
  FuzzCheck(r.topic == topic, "the topic result disagrees with the numbers asked");
}

// What a value cut short gives: a prefix of the whole value's results.
void CheckCut(const Results& whole, const Results& cut) {
  // The last number of a cut array may be cut short itself: fewer digits,
  // a smaller number.
  size_t m = cut.asked.size();
  FuzzCheck(m <= whole.asked.size() && std::equal(cut.asked.begin(), cut.asked.end() - (m ? 1 : 0), whole.asked.begin()) &&
                (m == 0 || cut.asked[m - 1] <= whole.asked[m - 1]),
            "a cut changes array asked other numbers");
  FuzzCheck(IsPrefix(cut.author, whole.author), "a cut value has another author", Join(cut.author));
  FuzzCheck(IsPrefix(cut.participants, whole.participants), "a cut value has other participants",
            Join(cut.participants) + " / " + Join(whole.participants));
  FuzzCheck(IsPrefix(cut.groups, whole.groups), "a cut value has other groups",
            Join(cut.groups) + " / " + Join(whole.groups));
  FuzzCheck(IsPrefix(cut.projects, whole.projects), "a cut value has other projects",
            Join(cut.projects) + " / " + Join(whole.projects));
  FuzzCheck(IsPrefix(cut.workflow, whole.workflow), "a cut value has another workflow", Join(cut.workflow));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exactly size bytes, no terminator after them.
  std::unique_ptr<char[]> buf(new char[size ? size : 1]);
  if (size) std::memcpy(buf.get(), data, size);
  const char* p = buf.get();
  std::string_view v(p, size);

  CheckNumber(v);
  CheckSearches(v);
  Results r = ScanAll(p, p + size);
  CheckModel(v, r);
  FuzzCheck(ScanAll(p, p + size) == r, "a second scan of the same bytes differs");

  // Cuts: the last byte off, half, and a place the value's own bytes pick.
  size_t cuts[] = {size ? size - 1 : 0, size / 2, size ? (static_cast<uint8_t>(p[0]) * 257u + size) % size : 0};
  for (size_t n : cuts) {
    std::unique_ptr<char[]> part(new char[n ? n : 1]);
    if (n) std::memcpy(part.get(), p, n);
    Results c = ScanAll(part.get(), part.get() + n);
    CheckModel(std::string_view(part.get(), n), c);
    CheckCut(r, c);
  }
  return 0;
}
