// The editor's readers of imported text: the UTF-8 check, the three highlighters line by
// line (carrying the state across lines as the document does), the fold ranges and the
// literal search. Spans must stay inside their line and folds inside the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <QByteArray>
#include <QStringList>

#include "client/pages/editor/code_text.h"

namespace zup::editor::fuzzing {

void CheckEditorText(const std::uint8_t* data, std::size_t size) {
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  const auto text = decodeUtf8(bytes);
  if (!text) return;
  const QStringList lines = text->split(u'\n');
  for (CodeLanguage language : {CodeLanguage::yaml, CodeLanguage::javaScript, CodeLanguage::json}) {
    LineState state = LineState::normal;
    for (const QString& line : lines) {
      const LineTokens tokens = tokenizeLine(language, line, state);
      for (const auto& span : tokens.spans) {
        if (span.start < 0 || span.length <= 0 || span.start + span.length > line.size()) std::abort();
      }
      state = tokens.after;
    }
  }
  for (const auto& r : foldRanges(lines)) {
    if (r.first < 0 || r.last <= r.first || r.last >= lines.size()) std::abort();
  }
  if (!lines.isEmpty()) {
    const auto matches = findMatches(*text, lines.front().left(8), false, false);
    if (matches) {
      for (const auto& m : *matches) {
        if (m.start < 0 || m.start + m.length > text->size()) std::abort();
      }
    }
  }
}

}  // namespace zup::editor::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zup::editor::fuzzing::CheckEditorText(data, size);
  return 0;
}
