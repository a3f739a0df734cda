// What amdgpu tells of a GPU's health, laid out as the kernel lays it out:
// the RAS error counts and bad pages below the PCI device's ras/, the
// bad-page threshold among the module's parameters, the temperatures of
// its hwmon device, and KFD's processes. Each value comes checked: a
// description of a real host's state, not of any text (a test that wants a
// malformed file writes it with `file`).
#include <dirent.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "layout.hpp"
#include "paths.hpp"

namespace simhost {
namespace {

// A decimal count of 64 bits, as the kernel prints it.
std::string count(const std::string& name, const std::string& text) {
  Options one{{name, text}};
  return std::to_string(wide_option(one, name));
}

// A signed decimal of at most 10 digits: millidegrees, a threshold.
std::string signed_number(const std::string& what, const std::string& text) {
  const bool negative = !text.empty() && text[0] == '-';
  unsigned long value = 0;
  if (!parse_decimal(text.substr(negative ? 1 : 0), 0x7fffffffUL, value))
    throw std::runtime_error(what + " takes a decimal number, - before it if negative: " + text);
  return (negative ? "-" : "") + std::to_string(value);
}

// A RAS block's name as the kernel gives its file: lower case, digits, '_'.
void check_block(const std::string& block) {
  if (block.empty() ||
      block.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos)
    throw std::runtime_error("a RAS block is named in a-z, 0-9 and _: " + block);
}

// The PCI device's directory, which a `pci` directive made first.
std::string gpu_dir(const std::string& address) {
  std::string dir = pci_dir(address);
  if (!exists(dir))
    throw std::runtime_error("no PCI device " + address + " (a pci directive makes it)");
  return dir;
}

// `text` added at the end of `path`, made when missing.
void append(const std::string& path, const std::string& text) {
  if (exists(path)) {
    write_file(path, read_file(path) + text);
  } else {
    make_file(path, text);
  }
}

// The hwmon directory of the GPU at `dir`: the one it has, else a new
// hwmonN (N the next free one of /sys/class/hwmon) with the class's link.
std::string hwmon_dir(const std::string& dir) {
  const std::string below = dir + "/hwmon";
  if (exists(below)) {
    auto [parent, leaf] = open_parent(below + "/x", false);
    DIR* entries = ::fdopendir(::dup(parent.get()));
    if (entries == nullptr) fail_errno("open " + below);
    std::string found;
    while (const dirent* entry = ::readdir(entries)) {
      const std::string name = entry->d_name;
      if (name.compare(0, 5, "hwmon") == 0) found = name;
    }
    ::closedir(entries);
    if (!found.empty()) return below + "/" + found;
  }
  unsigned n = 0;
  while (exists("/sys/class/hwmon/hwmon" + std::to_string(n))) ++n;
  const std::string name = "hwmon" + std::to_string(n);
  make_dir(below + "/" + name);
  make_file(below + "/" + name + "/name", "amdgpu\n");
  make_link("/sys/class/hwmon/" + name,
            "../../devices/" + dir.substr(std::string("/sys/devices/").size()) + "/hwmon/" + name);
  return below + "/" + name;
}

}  // namespace

// ras BDF BLOCK ue=N ce=N [de=N] | ras BDF BLOCK inaccessible
void make_ras(const Words& words) {
  const std::string dir = gpu_dir(words[1]) + "/ras";
  const std::string& block = words[2];
  check_block(block);
  std::string text;
  if (words.size() == 4 && words[3] == "inaccessible") {
    // What a block's file holds while the GPU recovers.
    text = "Query currently inaccessible\n";
  } else {
    const auto given = options(words, 3);
    for (const auto& [name, value] : given) {
      if (name != "ue" && name != "ce" && name != "de")
        throw std::runtime_error(
            "usage: ras BDF BLOCK ue=N ce=N [de=N] | ras BDF BLOCK inaccessible");
      text += name + ": " + count(name, value) + "\n";
    }
    if (option(given, "ue", "").empty() || option(given, "ce", "").empty())
      throw std::runtime_error(
          "ras: a block's counts are ue=N and ce=N (and de=N on newer kernels)");
  }
  const std::string file = dir + "/" + block + "_err_count";
  if (exists(file)) {
    write_file(file, text);
  } else {
    make_file(file, text);
  }
  if (!exists(dir + "/features")) make_file(dir + "/features", "feature mask: 0x1ff\n");
}

// badpage BDF 0xPAGE 0xSIZE R|P|F: a line of ras/gpu_vram_bad_pages.
void make_bad_page(const Words& words) {
  const std::string dir = gpu_dir(words[1]) + "/ras";
  for (const std::size_t at : {std::size_t{2}, std::size_t{3}}) {
    const std::string& hex = words[at];
    if (hex.size() < 3 || hex.size() > 18 || hex.compare(0, 2, "0x") != 0 ||
        hex.find_first_not_of("0123456789abcdef", 2) != std::string::npos)
      throw std::runtime_error("badpage: a page and a size are 0x and lower-case hex: " + hex);
  }
  if (words[4] != "R" && words[4] != "P" && words[4] != "F")
    throw std::runtime_error(
        "badpage: a page is R (retired), P (pending) or F (failed to retire): " + words[4]);
  append(dir + "/gpu_vram_bad_pages", words[2] + " : " + words[3] + " : " + words[4] + "\n");
}

// badpagethreshold N: the amdgpu module's bad_page_threshold parameter.
void make_bad_page_threshold(const Words& words) {
  const std::string file = "/sys/module/amdgpu/parameters/bad_page_threshold";
  const std::string text = signed_number("badpagethreshold", words[1]) + "\n";
  if (exists(file)) {
    write_file(file, text);
  } else {
    make_file(file, text);
  }
}

// temp BDF N LABEL MILLIDEGREES [crit=M] [emergency=M]: tempN of the GPU's hwmon device.
void make_temperature(const Words& words) {
  const std::string dir = hwmon_dir(gpu_dir(words[1]));
  unsigned long n = 0;
  if (!parse_decimal(words[2], 99, n) || n == 0)
    throw std::runtime_error("temp: a sensor's number is 1 to 99: " + words[2]);
  check_block(words[3]);
  const std::string base = dir + "/temp" + std::to_string(n);
  const auto given = options(words, 5);
  for (const auto& [name, value] : given) {
    if (name != "crit" && name != "emergency")
      throw std::runtime_error("usage: temp BDF N LABEL MILLIDEGREES [crit=M] [emergency=M]");
  }
  make_file(base + "_label", std::string(words[3]).append("\n"));
  make_file(base + "_input", signed_number("temp", words[4]) + "\n");
  for (const auto& [name, value] : given)
    make_file(std::string(base).append("_").append(name), signed_number(name, value) + "\n");
}

// kfdproc PID [GPUID=BYTES...]: a process that holds KFD, with the VRAM it
// has on each GPU (by its KFD gpu_id).
void make_kfd_process(const Words& words) {
  unsigned long pid = 0;
  if (!parse_decimal(words[1], 4194304, pid) || pid == 0)
    throw std::runtime_error("kfdproc: a PID is 1 to 4194304: " + words[1]);
  const std::string dir = "/sys/devices/virtual/kfd/kfd/proc/" + std::to_string(pid);
  if (!exists("/sys/devices/virtual/kfd/kfd"))
    throw std::runtime_error("kfdproc: no KFD (a kfd directive makes it)");
  make_dir(dir);
  make_file(dir + "/pasid", std::to_string(32768 + pid % 32768) + "\n");
  for (std::size_t i = 2; i < words.size(); ++i) {
    const auto equals = words[i].find('=');
    unsigned long gpu = 0;
    if (equals == std::string::npos ||
        !parse_decimal(words[i].substr(0, equals), 0xffffffffUL, gpu))
      throw std::runtime_error("usage: kfdproc PID [GPUID=BYTES...]");
    make_file(dir + "/vram_" + std::to_string(gpu),
              count("vram", words[i].substr(equals + 1)) + "\n");
  }
}

}  // namespace simhost
