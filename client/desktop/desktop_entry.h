// The client's desktop entries: the URL-scheme handler (zup.desktop with the
// x-scheme-handler types, made the default in mimeapps.list) and launch at login
// (autostart/Zup.desktop). Exec lines are quoted by the Desktop Entry rules, so an
// executable path with blanks, "$", "%" or quotes reaches the launcher whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zup::desktop {

inline constexpr std::string_view kSchemes[] = {"zup", "orvexhalden", "vantix"};
inline constexpr std::string_view kSchemeEntryName = "zup.desktop";
inline constexpr std::string_view kAutostartEntryName = "Zup.desktop";
inline constexpr std::string_view kDesktopEntryGroup = "Desktop Entry";

// The per-user folders of the XDG base directories.
struct XdgDirs {
  std::string dataHome;    // $XDG_DATA_HOME, else ~/.local/share
  std::string configHome;  // $XDG_CONFIG_HOME, else ~/.config
  static XdgDirs fromEnvironment();
};

// One argument in double quotes with '"', '`', '$' and '\' escaped and '%' doubled.
std::string quoteExecArgument(std::string_view argument);
// The Exec value as it stands in the file: the quoted program, the field codes after it,
// then the string escapes of the key-file format.
std::string execValue(std::string_view program, const std::vector<std::string>& fieldCodes = {});
// The arguments of an Exec value read from a file (string escapes undone first); "%%"
// reads as "%", field codes stay as written. None when the quoting is broken.
std::optional<std::vector<std::string>> splitExecValue(std::string_view value);

// zup.desktop in <dataHome>/applications for the three schemes with Exec="<exe>" %u, and
// the schemes' defaults in <configHome>/mimeapps.list (other lines kept). Raises
// std::system_error when a file cannot be written.
void registerSchemes(const XdgDirs& dirs, const std::string& executable);

// Launch at login through <configHome>/autostart/Zup.desktop.
class AutoLaunch {
 public:
  AutoLaunch(XdgDirs dirs, std::string executable);

  // The entry's Exec names this executable and the entry is not switched off
  // (Hidden=true, X-GNOME-Autostart-enabled=false).
  bool isEnable() const;
  bool enable();
  bool disable();
  // Changes launch at login only when it differs from the wanted value.
  void updateStatus(bool wanted);

  std::string entryPath() const;

 private:
  XdgDirs dirs_;
  std::string executable_;
};

}  // namespace zup::desktop
