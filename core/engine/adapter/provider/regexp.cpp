#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/engine/adapter/provider/regexp.h"

#include <pcre2.h>

namespace engine::adapter::provider {
namespace regexp_detail {

constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

std::string PcreMessage(int code) {
  PCRE2_UCHAR buf[256];
  pcre2_get_error_message(code, buf, sizeof(buf));
  return reinterpret_cast<const char*>(buf);
}

// One match block per thread, so a filter pass allocates nothing per name.
pcre2_match_data* ThreadMatchData() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder h;
  return h.data;
}

}  // namespace regexp_detail

Result<RegexpPtr> Regexp::Compile(std::string_view pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
  if (re == nullptr) return Errorf("%s at offset %d", regexp_detail::PcreMessage(code), static_cast<int>(offset));
  std::shared_ptr<Regexp> out(new Regexp());
  out->source_ = std::string(pattern);
  out->code_ = re;
  auto* ctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(ctx, regexp_detail::kMatchLimit);
  pcre2_set_depth_limit(ctx, regexp_detail::kDepthLimit);
  out->match_ctx_ = ctx;
  return RegexpPtr(std::move(out));
}

Regexp::~Regexp() {
  pcre2_match_context_free(static_cast<pcre2_match_context*>(match_ctx_));
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool Regexp::MatchString(std::string_view text) const {
  int rc = pcre2_match(static_cast<const pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                       0, 0, regexp_detail::ThreadMatchData(), static_cast<pcre2_match_context*>(match_ctx_));
  return rc >= 0;
}

Result<std::string> Regexp::ReplaceAllString(std::string_view text, std::string_view replacement) const {
  std::string out(text.size() + replacement.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE len = out.size();
    int rc = pcre2_substitute(static_cast<const pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(text.data()),
                              text.size(), 0, PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr,
                              static_cast<pcre2_match_context*>(match_ctx_),
                              reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc >= 0) {
      out.resize(len);
      return out;
    }
    // The first try tells the length the result needs.
    if (rc == PCRE2_ERROR_NOMEMORY && attempt == 0) {
      out.assign(len, '\0');
      continue;
    }
    return NewError(regexp_detail::PcreMessage(rc));
  }
  return NewError("regexp substitution did not fit");
}

}  // namespace engine::adapter::provider
