#pragma once
// The control API's HTTP server is the shared one of component/httpserver: HTTP/1.1 over any
// engine stream (TCP, TLS, a local socket), kept alive between requests, with a response
// writer that buffers, flushes (switching to chunked framing when the handler flushes before
// it ends) and hands the connection over to a handler that takes it (WebSocket streams).
// Bodies are read whole, within the limits of ServeOptions, before a handler runs.

#include "core/engine/component/httpserver/httpserver.h"

namespace engine::hub::route {

namespace httpserver = component::httpserver;

using httpserver::Handler;
using httpserver::HeadGate;
using httpserver::HeaderList;
using httpserver::HeaderPresent;
using httpserver::HeaderReplace;
using httpserver::HeaderValue;
using httpserver::HeadRefusal;
using httpserver::ParseQuery;
using httpserver::PathUnescape;
using httpserver::QueryGet;
using httpserver::QueryValues;
using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::ServeConn;
using httpserver::ServeOptions;
using httpserver::StatusText;

}  // namespace engine::hub::route
