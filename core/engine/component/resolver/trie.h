#pragma once
// A map from domain patterns to values: plain names, "*" for one label, a leading dot for
// one or more labels in front, and "+." for a name and everything under it. The routing
// package's own domain trie will replace this one; both follow the same matching rules.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::component::resolver {

extern const Error ErrInvalidDomain;  // "invalid domain"

// The lower-cased labels of a domain or pattern, or why it is not one.
Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

template <class T>
class DomainTrie {
 public:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    bool inited = false;
    T data{};
    const Node* Child(std::string_view label) const {
      auto it = children.find(label);
      return it == children.end() ? nullptr : it->second.get();
    }
  };

  Result<void> Insert(std::string_view pattern, T value) {
    auto labels = ValidAndSplitDomain(pattern);
    if (!labels) return labels.error();
    if ((*labels)[0] == "+") {
      std::vector<std::string> rest(labels->begin() + 1, labels->end());
      InsertLabels(rest, value);
      rest.insert(rest.begin(), "");
      InsertLabels(rest, std::move(value));
    } else {
      InsertLabels(*labels, std::move(value));
    }
    return Ok();
  }

  // The node of the best-matching pattern, or null.
  const Node* Search(std::string_view name) const {
    if (root_.children.empty()) return nullptr;
    auto labels = ValidAndSplitDomain(name);
    if (!labels || (*labels)[0].empty()) return nullptr;
    const Node* n = SearchFrom(&root_, *labels, labels->size());
    return n && n->inited ? n : nullptr;
  }

  bool Empty() const { return root_.children.empty(); }
  // Kept for the loading code's shape: the map form needs no compaction.
  void Optimize() {}

 private:
  void InsertLabels(const std::vector<std::string>& labels, T value) {
    Node* n = &root_;
    for (size_t i = labels.size(); i-- > 0;) {
      auto& c = n->children[labels[i]];
      if (!c) c = std::make_unique<Node>();
      n = c.get();
    }
    n->data = std::move(value);
    n->inited = true;
  }

  // A plain label first, then "*", then the leading-dot wildcard that covers the rest.
  static const Node* SearchFrom(const Node* n, const std::vector<std::string>& labels, size_t left) {
    if (left == 0) return n;
    const std::string& last = labels[left - 1];
    if (const Node* c = n->Child(last)) {
      const Node* r = SearchFrom(c, labels, left - 1);
      if (r && r->inited) return r;
    }
    if (const Node* c = n->Child("*")) {
      const Node* r = SearchFrom(c, labels, left - 1);
      if (r && r->inited) return r;
    }
    return n->Child("");
  }

  Node root_;
};

}  // namespace engine::component::resolver
