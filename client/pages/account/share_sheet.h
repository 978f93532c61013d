// The system's share sheet: a text with a subject, or a file with a text. Linux has none,
// so its side refuses (`LinuxShareSheet`); tests install a recording fake.
#pragma once

#include <memory>
#include <string>

namespace zup::accountpages {

class ShareSheet {
 public:
  virtual ~ShareSheet() = default;
  // Raises std::runtime_error when the text cannot be handed over.
  virtual void shareText(const std::string& text, const std::string& subject) = 0;
  virtual void shareFile(const std::string& path, const std::string& text) = 0;
};

class LinuxShareSheet : public ShareSheet {
 public:
  void shareText(const std::string& text, const std::string& subject) override;
  void shareFile(const std::string& path, const std::string& text) override;
};

}  // namespace zup::accountpages
