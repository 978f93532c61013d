// A panel answer on any bytes: the text decoding by Content-Type, the JSON reading, the
// message of a failed answer and the origin check of a list entry. Each either gives a
// value or raises one of the panel's own errors.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/pannel/http_service.h"
#include "client/pannel/panel_errors.h"
#include "client/pannel/panel_exchange.h"

namespace {

void PanelAnswerFuzzBody(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  static const char* const kTypes[] = {"application/json", "text/html", "", "application/json; charset=iso-8859-1",
                                       "text/plain; charset=\"utf-16\"", "application/json; charset=x-none"};
  const std::uint8_t selector = data[0];
  zup::pannel::PanelHttpAnswer answer;
  answer.status = 200 + (selector >> 3);
  answer.contentType = kTypes[selector % (sizeof kTypes / sizeof kTypes[0])];
  answer.body = QByteArray(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
  (void)zup::pannel::apiExceptionFromResponse(answer).what();
  try {
    zup::common::Json json = zup::pannel::parsePanelJson(zup::pannel::decodePanelText(answer.body, answer.contentType));
    if (json.is_array()) {
      for (const auto& element : json) {
        if (element.is_object() && element.contains("url") && element["url"].is_string()) {
          (void)zup::pannel::isUsablePanelOrigin(element["url"].get<std::string>());
        }
      }
    }
  } catch (const zup::pannel::PanelFormatError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PanelAnswerFuzzBody(data, size);
  return 0;
}
