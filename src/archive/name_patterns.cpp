#include "archive/name_patterns.hpp"

#include <algorithm>
#include <numeric>

namespace brisvale {
namespace {

// The bytes of the UTF-8 character that begins at `text[at]`.
std::size_t characterLength(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

bool classCharacter(std::string_view character) {
  if (character.size() != 1) {
    return false;
  }
  char c = character.front();
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

class Divider {
 public:
  Divider(const std::vector<std::string_view>& names, std::size_t limit)
      : names_(names), limit_(limit) {}

  // `names_[begin, end)` are all names beginning with `prefix`.
  void divide(std::size_t begin, std::size_t end, std::string prefix) {
    // Sorted, they all begin with what the first and the last have in common, cut back to
    // a whole character.
    std::string_view first = names_[begin];
    std::string_view last = names_[end - 1];
    std::size_t common = static_cast<std::size_t>(
        std::mismatch(first.begin(), first.end(), last.begin(), last.end()).first - first.begin());
    while (common < first.size() && (static_cast<unsigned char>(first[common]) & 0xC0) == 0x80) {
      --common;
    }
    prefix = std::string(first.substr(0, std::max(common, prefix.size())));
    if (end - begin <= limit_) {
      made_.push_back({.prefix = prefix, .files = end - begin});
      return;
    }
    if (first == prefix) {
      made_.push_back({.prefix = prefix, .exact = true, .files = 1});
      ++begin;
    }
    // The names beginning with the prefix and one more character, character by character;
    // neighbours that are letters or digits and together within the limit share a pattern.
    Selection run;
    auto closeRun = [&] {
      if (run.low != 0 && run.low == run.high) {
        run.prefix += run.low;
        run.low = run.high = 0;
      }
      if (run.files > 0) {
        made_.push_back(run);
      }
      run = Selection{};
    };
    for (std::size_t at = begin; at < end;) {
      std::string_view name = names_[at];
      std::string_view character = name.substr(prefix.size(), characterLength(name, prefix.size()));
      std::size_t next = at + 1;
      while (next < end && names_[next].compare(prefix.size(), character.size(), character) == 0) {
        ++next;
      }
      std::size_t files = next - at;
      if (files > limit_) {
        closeRun();
        divide(at, next, prefix + std::string(character));
      } else {
        bool joins = run.files > 0 && run.low != 0 && classCharacter(character) &&
                     run.files + files <= limit_;
        if (joins) {
          run.high = character.front();
        } else {
          closeRun();
          run.prefix = prefix;
          if (classCharacter(character)) {
            run.low = run.high = character.front();
          } else {
            run.prefix += character;
          }
        }
        run.files += files;
      }
      at = next;
    }
    closeRun();
  }

  std::vector<Selection> made() && { return std::move(made_); }

 private:
  const std::vector<std::string_view>& names_;
  std::size_t limit_;
  std::vector<Selection> made_;
};

}  // namespace

bool literalMember(std::string_view name) {
  return !name.starts_with('-') && name.find_first_of("*?[]") == std::string_view::npos &&
         name.find("\xEF\xBF\xBD") == std::string_view::npos;
}

std::string Selection::pattern(Wildcards rule) const {
  if (exact) {
    return prefix;
  }
  const std::string any = rule == Wildcards::stopAtSlash ? "**" : "*";
  if (low == 0) {
    return prefix + any;
  }
  return prefix + "[" + low + "-" + high + "]" + any;
}

bool Selection::selects(std::string_view name) const {
  if (exact || !name.starts_with(prefix)) {
    return exact && name == prefix;
  }
  return low == 0 ||
         (name.size() > prefix.size() && name[prefix.size()] >= low && name[prefix.size()] <= high);
}

std::vector<Selection> divideNames(const std::vector<std::string_view>& sorted, std::size_t limit) {
  Divider divider(sorted, limit);
  if (!sorted.empty()) {
    divider.divide(0, sorted.size(), "");
  }
  return std::move(divider).made();
}

std::vector<std::vector<std::size_t>> dealSelections(const std::vector<Selection>& selections,
                                                     std::size_t count) {
  std::vector<std::size_t> order(selections.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return selections[a].files > selections[b].files;
  });
  std::vector<std::vector<std::size_t>> shares(count);
  std::vector<std::size_t> load(count, 0);
  for (std::size_t index : order) {
    auto least =
        static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[least] += selections[index].files;
    shares[least].push_back(index);
  }
  return shares;
}

}  // namespace brisvale
