// The resource routes' request readers: the first byte picks one (0: a PUT /proxies body,
// 1: a PATCH /rules/disable body, 2: a path parameter, 3: a delay query, 4: a version text
// of a release channel). A reader that accepts an input accepts it again the same way.

#include "core/engine/common/utils/ranges.h"
#include "core/engine/hub/route/http_server.h"
#include "core/engine/hub/route/resources.h"
#include "core/engine/hub/route/updaters.h"

static int FuzzRestResource(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  namespace route = engine::hub::route;
  switch (data[0] % 5) {
    case 0: {
      auto a = route::DecodeNameBody(text);
      auto b = route::DecodeNameBody(text);
      if (a != b) __builtin_trap();
      break;
    }
    case 1: {
      auto a = route::DecodeDisableBody(text);
      auto b = route::DecodeDisableBody(text);
      if (a != b) __builtin_trap();
      break;
    }
    case 2: {
      engine::hub::route::Request req;
      req.params["name"] = std::string(text);
      std::string v = route::getEscapeParam(req, "name");
      // Decoding never makes a parameter longer.
      if (v.size() > text.size()) __builtin_trap();
      break;
    }
    case 3: {
      auto q = route::ParseQuery(text);
      auto t = route::ParseDecimal(route::QueryGet(q, "timeout"), INT16_MIN, INT16_MAX);
      if (t && (*t < INT16_MIN || *t > INT16_MAX)) __builtin_trap();
      (void)engine::common::utils::NewUnsignedRanges<uint16_t>(route::QueryGet(q, "expected"));
      break;
    }
    default: {
      if (route::IsPlainVersion(text)) {
        if (text.find('/') != std::string_view::npos || text.find('\\') != std::string_view::npos) __builtin_trap();
      }
      (void)route::CompareVersions(text, "1.10.0");
      break;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return FuzzRestResource(data, size); }
