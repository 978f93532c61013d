// Attachment picking: the sources (this platform offers only the open-file dialog), files
// turned into `PickedFile`s, a PNG on the clipboard saved into the private "support/paste"
// folder, and a picked file turned into a draft `PendingAttachment` with a unique id.
//
// The chat's temporary folder is private: `$XDG_RUNTIME_DIR` (else the user's cache folder),
// "support" below it, every level created 0700 and checked before use (a directory of this
// user, not a symbolic link, no access for others), files 0600. The shared /tmp would let
// another user read the downloads or plant a file of the right length for Open.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <qcoro/qcorotask.h>

#include "client/common/clock.h"
#include "client/pannel/support/support_records.h"

namespace zup::pannel::support {

// The folder the private folders are made in; empty restores the default (tests).
void setSupportTempBase(std::string base);
// "<base>/support" followed by the segments, created and checked; raises SupportStateError
// when a level is not this user's private directory.
std::string supportFolder(const std::vector<std::string>& segments = {});
// Raises unless the path is a directory of this user that is not a link; tightens its mode.
void checkPrivateDirectory(const std::string& path);

// This platform has no sheet: the source is always `file`.
QCoro::Task<SupportPickSource> showSupportAttachSheet();
QCoro::Task<bool> ensureCameraPermission();

// The open-file dialog: the chosen paths, empty when cancelled.
using OpenFilesDialog = std::function<QCoro::Task<std::vector<std::string>>()>;
// `file` opens the dialog; only regular files are kept. The gallery, the camera and the
// recorder do not exist on this platform and fail with SupportStateError.
QCoro::Task<std::vector<PickedFile>> pickSupportAttachments(SupportPickSource source, OpenFilesDialog dialog);
// The paths as picked files (regular files only, links followed), in order.
std::vector<PickedFile> pickedFilesFromPaths(const std::vector<std::string>& paths);

// The clipboard's PNG bytes, none when it holds no image.
using ClipboardPng = std::function<std::optional<QByteArray>()>;
// Saves the clipboard's PNG as "paste/paste-<ms>.png" (flushed, 0600); none on any problem.
std::optional<PickedFile> readClipboardImage(const ClipboardPng& clipboard, common::Clock* clock = nullptr);

// A new draft of the file: "att-<µs>-<counter>-<random>", MIME from the name, progress 0.
PendingAttachmentPtr toPending(const PickedFile& file, common::Clock* clock = nullptr);

}  // namespace zup::pannel::support
