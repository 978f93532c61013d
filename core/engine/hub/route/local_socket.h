#pragma once
// Local stream sockets for the control API: a listener on a socket file and its
// connections as engine streams, and the named-pipe layer that maps a Windows pipe name onto
// such a socket.

#include <memory>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/socket/conn.h"

namespace engine::hub::route {

class LocalListener {
 public:
  virtual ~LocalListener() = default;
  virtual awaitable<Result<ConnPtr>> Accept() = 0;
  virtual Result<void> Close() = 0;
  virtual std::string Path() const = 0;
};

// Listens at path with the given permission bits on the socket file. A file left at the path
// is removed first only when it is a socket (never followed through a link); any other file
// stays and the listen fails.
Result<std::unique_ptr<LocalListener>> ListenUnix(const std::string& path, unsigned mode);

// Dials a socket file (tests and the pipe's clients).
awaitable<Result<ConnPtr>> DialUnix(std::string path);

// The descriptor used when LISTEN_NAMEDPIPE_SDDL is unset or empty: the owner only.
inline constexpr std::string_view kDefaultPipeSDDL = "D:P(A;;GA;;;OW)";
// Checks a security descriptor's text form; the error names what is malformed.
Result<void> ParseSDDL(std::string_view sddl);
// The socket file a pipe name "\\.\pipe\NAME" stands for: NAME inside the pipe folder
// (under $XDG_RUNTIME_DIR, else the temporary folder, one folder per user, 0700).
Result<std::string> NamedPipePath(std::string_view name);
// The descriptor is checked before anything is created; the socket is the owner's only.
Result<std::unique_ptr<LocalListener>> ListenNamedPipe(std::string_view name);

}  // namespace engine::hub::route
