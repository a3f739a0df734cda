// Path expansion over the host's file system and the amdgpu GPU listing.
#ifndef QUELTROCM_DISCOVERY_HPP
#define QUELTROCM_DISCOVERY_HPP

#include <stdexcept>
#include <string>
#include <vector>

#include "queltrocm/export.hpp"

/// The error of a failed expansion. Its message is
/// "glob() failed with return_value <code>\n"; code() is glob's own result:
/// GLOB_NOMATCH (3) when nothing matches, GLOB_NOSPACE (1) when glob ran out
/// of memory, GLOB_ABORTED (2) on a read error.
class glob_error : public std::runtime_error {
 public:
  explicit glob_error(int code)
      : std::runtime_error("glob() failed with return_value " + std::to_string(code) + "\n"),
        code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

/// Expands the shell pattern `pattern` (glob(3) with GLOB_TILDE only) and
/// returns every match as a full path, sorted in byte order whatever the
/// process's or thread's locale (the thread's locale is left as it was). A
/// pattern that matches nothing, or any other glob failure, throws glob_error
/// (a std::runtime_error) with the message
/// "glob() failed with return_value <code>\n" (3 for no match). Directories
/// that cannot be read are passed over. Nothing is cached: each call reads
/// the file system as it is then, with no snapshot, so a tree that changes
/// during a call can give a list that no single state of it had.
///
/// Limits, all glibc's:
/// - "~user" for an unknown user, and "~" when there is no home directory,
///   come back unexpanded (GLOB_TILDE's rule), so the pattern is matched with
///   the tilde in it.
/// - When opendir's own allocation fails, glob takes the directory for an
///   unreadable one and passes over it, so the answer can be "no match"
///   rather than GLOB_NOSPACE.
/// - glob recurses once per wildcard component, so a pattern of hundreds of
///   "/*" components can overflow a small thread stack.
QUELTROCM_EXPORT std::vector<std::string> glob_helper(const std::string& pattern);

/// The DRM directory of each GPU bound to the amdgpu driver, sorted:
/// glob_helper("/sys/module/amdgpu/drivers/pci:amdgpu/*/drm"). Throws the
/// no-match error when the driver is not loaded or has no GPU bound.
QUELTROCM_EXPORT std::vector<std::string> get_amd_cards();

/// The host's render nodes, sorted: glob_helper("/dev/dri/render*").
QUELTROCM_EXPORT std::vector<std::string> get_render_nodes();

#endif
