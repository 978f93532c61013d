#pragma once
// Domain patterns: validation and splitting shared by every domain structure, and a trie
// from patterns to values with the plain, "*.", "x.*.y", leading-dot and "+." forms.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace engine::component::trie {

extern const Error ErrInvalidDomain;  // "invalid domain"

// The lower-cased labels of a domain or pattern, in written order.
Result<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain);

template <class T>
class DomainTrie {
 public:
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> childMap;  // two or more children
    std::unique_ptr<Node> childNode;                                     // the only child
    std::string childStr;
    bool inited = false;
    T data{};

    Node* Child(std::string_view label) const {
      if (childNode) return childStr == label ? childNode.get() : nullptr;
      auto it = childMap.find(label);
      return it == childMap.end() ? nullptr : it->second.get();
    }
    Node* GetOrNewChild(const std::string& label) {
      if (Node* c = Child(label)) return c;
      auto n = std::make_unique<Node>();
      Node* raw = n.get();
      if (!childNode && childMap.empty()) {
        childNode = std::move(n);
        childStr = label;
      } else if (childNode) {
        childMap.emplace(std::move(childStr), std::move(childNode));
        childStr.clear();
        childMap.emplace(label, std::move(n));
      } else {
        childMap.emplace(label, std::move(n));
      }
      return raw;
    }
  };

  Result<void> Insert(std::string_view pattern, T value) {
    auto labels = ValidAndSplitDomain(pattern);
    if (!labels) return labels.error();
    if ((*labels)[0] == "+") {
      std::vector<std::string> rest(labels->begin() + 1, labels->end());
      InsertLabels(rest, value);
      (*labels)[0].clear();
      InsertLabels(*labels, std::move(value));
    } else {
      InsertLabels(*labels, std::move(value));
    }
    return Ok();
  }

  // The node of the best matching pattern, or nullptr.
  const Node* Search(std::string_view name) const {
    auto labels = ValidAndSplitDomain(name);
    if (!labels || (*labels)[0].empty()) return nullptr;
    const Node* n = SearchFrom(&root_, *labels, labels->size());
    return n && n->inited ? n : nullptr;
  }

  // Compacts the trie after loading; lookups give the same results.
  void Optimize() { OptimizeNode(root_); }

  bool Empty() const { return !root_.childNode && root_.childMap.empty() && !root_.inited; }

 private:
  void InsertLabels(const std::vector<std::string>& labels, T value) {
    Node* n = &root_;
    for (size_t i = labels.size(); i-- > 0;) n = n->GetOrNewChild(labels[i]);
    n->data = std::move(value);
    n->inited = true;
  }

  // A matching plain label first, then "*", then the leading-dot wildcard, which covers all
  // remaining labels at once.
  static const Node* SearchFrom(const Node* node, const std::vector<std::string>& labels, size_t left) {
    if (left == 0) return node;
    const std::string& last = labels[left - 1];
    if (const Node* c = node->Child(last)) {
      const Node* r = SearchFrom(c, labels, left - 1);
      if (r && r->inited) return r;
    }
    if (const Node* c = node->Child("*")) {
      const Node* r = SearchFrom(c, labels, left - 1);
      if (r && r->inited) return r;
    }
    return node->Child("");
  }

  static void OptimizeNode(Node& n) {
    n.childStr.shrink_to_fit();
    if (n.childNode) OptimizeNode(*n.childNode);
    if (n.childMap.empty()) return;
    if (n.childMap.size() == 1) {
      auto it = n.childMap.begin();
      n.childStr = it->first;
      n.childNode = std::move(it->second);
      n.childMap.clear();
      OptimizeNode(n);
      return;
    }
    for (auto it = n.childMap.begin(); it != n.childMap.end();) {
      if (!it->second) {
        it = n.childMap.erase(it);
        continue;
      }
      OptimizeNode(*it->second);
      ++it;
    }
  }

  Node root_;
};

}  // namespace engine::component::trie
