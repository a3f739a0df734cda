// Path expansion over the host's file system and the amdgpu GPU listing.
#ifndef QUELTROCM_DISCOVERY_HPP
#define QUELTROCM_DISCOVERY_HPP

#include <string>
#include <vector>

#include "queltrocm/export.hpp"

/// Expands the shell pattern `pattern` (glob(3) with GLOB_TILDE only) and
/// returns every match as a full path, in glob's sorted order. A pattern that
/// matches nothing, or any other glob failure, throws std::runtime_error with
/// the message "glob() failed with return_value <code>\n" (3 for no match).
/// Directories that cannot be read are passed over. Nothing is cached.
QUELTROCM_EXPORT std::vector<std::string> glob_helper(const std::string& pattern);

/// The DRM directory of each GPU bound to the amdgpu driver, sorted:
/// glob_helper("/sys/module/amdgpu/drivers/pci:amdgpu/*/drm"). Throws the
/// no-match error when the driver is not loaded or has no GPU bound.
QUELTROCM_EXPORT std::vector<std::string> get_amd_cards();

/// The host's render nodes, sorted: glob_helper("/dev/dri/render*").
QUELTROCM_EXPORT std::vector<std::string> get_render_nodes();

#endif
