// Wraps PCRE2 so that a pattern is compiled once and then matched from many threads. The compiled
// code and its limits belong to the Regex object, while the scratch match block belongs to the
// thread. The code unit width must be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/engine/rules/common/regex.h"

#include <pcre2.h>

namespace engine::rules::common {
namespace {

constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

// One match block per thread: the hot path allocates nothing per connection.
pcre2_match_data* ThreadMatchData() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder h;
  return h.data;
}

}  // namespace

Result<RegexPtr> Regex::Compile(std::string_view pattern) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_MATCH_INVALID_UTF lets text with malformed bytes be searched instead of failing the
  // match.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                 PCRE2_CASELESS | PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &code, &offset, nullptr);
  if (re == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(code, buf, sizeof(buf));
    return Errorf("%s at offset %d", reinterpret_cast<const char*>(buf), static_cast<int>(offset));
  }
  // The constructor is private, so make_shared cannot be used.
  std::shared_ptr<Regex> out(new Regex());
  out->source_ = std::string(pattern);
  // From here the destructor frees the compiled code.
  out->code_ = re;
  auto* ctx = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(ctx, kMatchLimit);
  pcre2_set_depth_limit(ctx, kDepthLimit);
  out->match_ctx_ = ctx;
  return RegexPtr(std::move(out));
}

Regex::~Regex() {
  pcre2_match_context_free(static_cast<pcre2_match_context*>(match_ctx_));
  pcre2_code_free(static_cast<pcre2_code*>(code_));
}

bool Regex::MatchString(std::string_view text) const {
  int rc = pcre2_match(static_cast<const pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(text.data()),
                       text.size(), 0, 0, ThreadMatchData(), static_cast<pcre2_match_context*>(match_ctx_));
  // The match block holds one offset pair; a match with more groups returns 0, which still counts.
  // Errors and "no match" are negative.
  return rc >= 0;
}

}  // namespace engine::rules::common
