#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "layout.hpp"
#include "paths.hpp"

// The KFD topology, /sys/devices/virtual/kfd/kfd/topology: a node for each
// CPU (NUMA) node and each compute device, with their memory banks and
// links, as the kernel's kfd_topology.c writes them.
namespace simhost {
namespace {

constexpr const char* kTopology = "/sys/devices/virtual/kfd/kfd/topology";
// io_link types of the KFD topology.
constexpr unsigned kLinkPcie = 2;
constexpr unsigned kLinkXgmi = 11;
// Link weights as the kernel gives them: a PCIe hop, an XGMI hop, and
// partitions of one GPU to each other.
constexpr unsigned kWeightPcie = 20;
constexpr unsigned kWeightXgmi = 15;
constexpr unsigned kWeightSameGpu = 13;

using Properties = std::vector<std::pair<std::string, unsigned long long>>;

std::string properties_text(const Properties& properties) {
  std::string text;
  for (const auto& [name, value] : properties) text += name + " " + std::to_string(value) + "\n";
  return text;
}

std::string node_dir(unsigned long node) {
  return std::string(kTopology) + "/nodes/" + std::to_string(node);
}

// The value of `name` in a KFD properties file.
unsigned long long property(const std::string& file, const std::string& name) {
  std::istringstream lines(read_file(file));
  std::string key;
  unsigned long long value = 0;
  while (lines >> key >> value)
    if (key == name) return value;
  throw std::runtime_error(file + " has no " + name);
}

// The value of `name` in a KFD properties file, or `otherwise` when it has none.
unsigned long long property_or(const std::string& file, const std::string& name,
                               unsigned long long otherwise) {
  std::istringstream lines(read_file(file));
  std::string key;
  unsigned long long value = 0;
  while (lines >> key >> value)
    if (key == name) return value;
  return otherwise;
}

// Adds `count` to the number `name` in a KFD properties file.
void add_to_property(const std::string& file, const std::string& name, unsigned long long count) {
  std::istringstream lines(read_file(file));
  std::string text;
  std::string key;
  unsigned long long value = 0;
  while (lines >> key >> value)
    text += key + " " + std::to_string(key == name ? value + count : value) + "\n";
  write_file(file, text);
}

// A link's own directory and properties; the count in the node is left to the caller.
void write_link(const std::string& kind, unsigned long from, unsigned long to, unsigned long type,
                unsigned long weight, unsigned long long index) {
  const unsigned long bandwidth = type == kLinkXgmi ? 64000 : 31000;
  const Properties properties = {{"type", type},
                                 {"version_major", 0},
                                 {"version_minor", 0},
                                 {"node_from", from},
                                 {"node_to", to},
                                 {"weight", weight},
                                 {"min_latency", 0},
                                 {"max_latency", 0},
                                 {"min_bandwidth", bandwidth},
                                 {"max_bandwidth", bandwidth},
                                 {"recommended_transfer_size", 0},
                                 {"recommended_sdma_engine_id_mask", 0},
                                 {"flags", 1}};
  const std::string dir = node_dir(from) + "/" + kind + "/" + std::to_string(index);
  make_dir(dir);
  make_file(dir + "/properties", properties_text(properties));
}

// One link from `from` to `to`, in io_links or p2p_links.
void add_link(bool p2p, unsigned long from, unsigned long to, unsigned long type,
              unsigned long weight) {
  const std::string file = node_dir(from) + "/properties";
  if (!exists(file) || !exists(node_dir(to) + "/properties"))
    throw std::runtime_error("no KFD node " + std::to_string(exists(file) ? to : from));
  const std::string count = p2p ? "p2p_links_count" : "io_links_count";
  write_link(p2p ? "p2p_links" : "io_links", from, to, type, weight, property(file, count));
  add_to_property(file, count, 1);
}

// A KFD node's directory: gpu_id, name, properties, one memory bank, and
// empty caches and links.
void write_node(unsigned long node, unsigned long gpu_id, const std::string& name,
                const Properties& properties, unsigned long long memory, unsigned long heap_type) {
  const std::string dir = node_dir(node);
  if (exists(dir)) throw std::runtime_error("KFD node " + std::to_string(node) + " exists already");
  make_dir(dir + "/caches");
  make_dir(dir + "/io_links");
  make_dir(dir + "/p2p_links");
  make_file(dir + "/gpu_id", std::to_string(gpu_id) + "\n");
  make_file(dir + "/name", name + "\n");
  make_file(dir + "/properties", properties_text(properties));
  make_dir(dir + "/mem_banks/0");
  make_file(dir + "/mem_banks/0/properties",
            properties_text({{"heap_type", heap_type},
                             {"size_in_bytes", memory},
                             {"flags", 0},
                             {"width", heap_type == 0 ? 64 : 8192},
                             {"mem_clk_max", heap_type == 0 ? 4800 : 1300}}));
}

// The first of `node`'s io_links that leads to a CPU node: its target and
// weight; none when it has no such link.
std::optional<std::pair<unsigned long long, unsigned long long>> cpu_link(unsigned long node) {
  const unsigned long long links = property(node_dir(node) + "/properties", "io_links_count");
  for (unsigned long long i = 0; i < links; ++i) {
    const std::string file = node_dir(node) + "/io_links/" + std::to_string(i) + "/properties";
    const unsigned long long to = property(file, "node_to");
    if (property(node_dir(to) + "/properties", "simd_count") == 0)
      return std::make_pair(to, property(file, "weight"));
  }
  return std::nullopt;
}

// A GPU node's properties, as KFD writes them for an MI300-class device.
// Kernels from before KFD reported PCI domains write no "domain" line:
// domain=none leaves it out.
Properties gpu_properties(const Options& given, unsigned long node, const Pci& pci,
                          unsigned long long location) {
  const unsigned long xcc = number_option(given, "num_xcc", 1);
  Properties properties = {{"cpu_cores_count", 0},
                           {"simd_count", 152 * xcc / 4 * 4},
                           {"mem_banks_count", 1},
                           {"caches_count", 0},
                           {"io_links_count", 0},
                           {"p2p_links_count", 0},
                           {"cpu_core_id_base", 0},
                           {"simd_id_base", 2147487744 + node * 16},
                           {"max_waves_per_simd", 8},
                           {"lds_size_in_kb", 64},
                           {"gds_size_in_kb", 0},
                           {"num_gws", 64},
                           {"wave_front_size", 64},
                           {"array_count", 4 * xcc},
                           {"simd_arrays_per_engine", 1},
                           {"cu_per_simd_array", 10},
                           {"simd_per_cu", 4},
                           {"max_slots_scratch_cu", 32},
                           {"gfx_target_version", 90402},
                           {"vendor_id", 4098},
                           {"device_id", number_option(given, "device_id", 29857)},
                           {"location_id", location},
                           {"domain", pci.domain},
                           {"drm_render_minor", number_option(given, "render", 0)},
                           {"hive_id", wide_option(given, "hive")},
                           {"num_sdma_engines", 2},
                           {"num_sdma_xgmi_engines", 6},
                           {"num_sdma_queues_per_engine", 8},
                           {"num_cp_queues", 24},
                           {"max_engine_clk_fcompute", 2100},
                           {"local_mem_size", 0},
                           {"fw_version", 177},
                           {"capability", 746000384},
                           {"debug_prop", 1495},
                           {"sdma_fw_version", 19},
                           {"unique_id", wide_option(given, "unique_id")},
                           {"num_xcc", xcc},
                           {"max_engine_clk_ccompute", 3700}};
  if (option(given, "domain", "") == "none") {
    properties.erase(std::find_if(properties.begin(), properties.end(),
                                  [](const auto& property) { return property.first == "domain"; }));
  } else if (!option(given, "domain", "").empty()) {
    throw std::runtime_error("domain takes none alone: the domain is the PCI address's");
  }
  return properties;
}

}  // namespace

// kfd MAJOR: /dev/kfd, its sysfs device and /proc/devices line, and an
// empty topology.
void make_kfd(const Words& words) {
  if (words.size() != 2) throw std::runtime_error("usage: kfd MAJOR");
  unsigned long major_number = 0;
  if (!parse_decimal(words[1], kMaxMajor, major_number))
    throw std::runtime_error("a major is decimal digits, at most " + std::to_string(kMaxMajor) +
                             ": " + words[1]);
  const std::string dir = "/sys/devices/virtual/kfd/kfd";
  const std::string number = words[1] + ":0";
  make_dir(dir);
  make_file(dir + "/dev", number + "\n");
  make_file(dir + "/uevent", "MAJOR=" + words[1] + "\nMINOR=0\nDEVNAME=kfd\n");
  make_link(dir + "/subsystem", "../../../../class/kfd");
  make_link("/sys/class/kfd/kfd", "../../devices/virtual/kfd/kfd");
  make_file(std::string(kTopology) + "/generation_id", "1\n");
  make_file(std::string(kTopology) + "/system_properties",
            "platform_oem 0\nplatform_id 0\nplatform_rev 0\n");
  make_dir(std::string(kTopology) + "/nodes");
  make_node("/dev/kfd", S_IFCHR, makedev(static_cast<unsigned>(major_number), 0));
  add_chardev(words[1], "kfd");
}

// kfdcpu N [cores=C] [memory=BYTES]
void make_kfd_cpu(const Words& words) {
  if (words.size() < 2) throw std::runtime_error("usage: kfdcpu N [cores=C] [memory=BYTES]");
  const unsigned long node = node_number(words[1]);
  const auto given = options(words, 2);
  const unsigned long cores = number_option(given, "cores", 64);
  const Properties properties = {{"cpu_cores_count", cores},
                                 {"simd_count", 0},
                                 {"mem_banks_count", 1},
                                 {"caches_count", 0},
                                 {"io_links_count", 0},
                                 {"p2p_links_count", 0},
                                 {"cpu_core_id_base", node * cores},
                                 {"simd_id_base", 0},
                                 {"max_waves_per_simd", 0},
                                 {"lds_size_in_kb", 0},
                                 {"gds_size_in_kb", 0},
                                 {"num_gws", 0},
                                 {"wave_front_size", 0},
                                 {"array_count", 0},
                                 {"simd_arrays_per_engine", 0},
                                 {"cu_per_simd_array", 0},
                                 {"simd_per_cu", 0},
                                 {"max_slots_scratch_cu", 0},
                                 {"gfx_target_version", 0},
                                 {"vendor_id", 0},
                                 {"device_id", 0},
                                 {"location_id", 0},
                                 {"domain", 0},
                                 {"drm_render_minor", 0},
                                 {"hive_id", 0},
                                 {"num_sdma_engines", 0},
                                 {"num_sdma_xgmi_engines", 0},
                                 {"num_sdma_queues_per_engine", 0},
                                 {"num_cp_queues", 0},
                                 {"max_engine_clk_fcompute", 0},
                                 {"local_mem_size", 0},
                                 {"fw_version", 0},
                                 {"capability", 0},
                                 {"debug_prop", 0},
                                 {"sdma_fw_version", 0},
                                 {"unique_id", 0},
                                 {"num_xcc", 0},
                                 {"max_engine_clk_ccompute", 3700}};
  write_node(node, 0, "", properties, wide_option(given, "memory"), 0);
}

// kfdgpu N pci=BDF render=M [partition=K] [cpu=NODE] [gpu_id=X] [unique_id=DEC]
//        [hive=H] [memory=BYTES] [num_xcc=X] [device_id=D] [domain=none]
void make_kfd_gpu(const Words& words) {
  if (words.size() < 2)
    throw std::runtime_error("usage: kfdgpu N pci=BDF render=M [NAME=VALUE...]");
  const unsigned long node = node_number(words[1]);
  const auto given = options(words, 2);
  const std::string address = option(given, "pci", "");
  if (address.empty() || option(given, "render", "").empty())
    throw std::runtime_error("a GPU's KFD node needs pci=BDF and render=MINOR");
  const Pci pci = parse_pci(address);
  const unsigned long partition = number_option(given, "partition", 0);
  if (partition > 7) throw std::runtime_error("a partition is 0 to 7");
  const unsigned long long location =
      (pci.bus << 8) | (pci.device << 3) | (pci.function | partition);
  const Properties properties = gpu_properties(given, node, pci, location);
  write_node(node, number_option(given, "gpu_id", (node * 40503 + 4099) & 0xffff), "gfx942",
             properties, wide_option(given, "memory"), 1);
  const std::string cpu = option(given, "cpu", "");
  if (!cpu.empty()) {
    add_link(false, node, node_number(cpu), kLinkPcie, kWeightPcie);
    add_link(false, node_number(cpu), node, kLinkPcie, kWeightPcie);
  }
}

// xgmi NODE...: an XGMI link each way between every two of the GPU nodes,
// weighted as the kernel weighs them: partitions of one GPU (same domain,
// bus and device) closer than two GPUs.
void make_xgmi(const Words& words) {
  const std::vector<unsigned long> nodes = node_list(words, 1);
  if (nodes.size() < 2)
    throw std::runtime_error("usage: xgmi NODE... (two or more; A-B for a range)");
  std::vector<std::pair<unsigned long long, unsigned long long>> where;
  std::vector<unsigned long long> counts;
  for (const unsigned long node : nodes) {
    const std::string file = node_dir(node) + "/properties";
    if (!exists(file)) throw std::runtime_error("no KFD node " + std::to_string(node));
    where.emplace_back(property_or(file, "domain", 0), property(file, "location_id") >> 3);
    counts.push_back(property(file, "io_links_count"));
  }
  for (std::size_t a = 0; a < nodes.size(); ++a) {
    unsigned long long added = 0;
    for (std::size_t b = 0; b < nodes.size(); ++b) {
      if (a == b) continue;
      write_link("io_links", nodes[a], nodes[b], kLinkXgmi,
                 where[a] == where[b] ? kWeightSameGpu : kWeightXgmi, counts[a] + added++);
    }
    add_to_property(node_dir(nodes[a]) + "/properties", "io_links_count", added);
  }
}

// p2p NODE...: a p2p link (PCIe, type 2) each way between every two of the
// GPU nodes, the indirect path through their CPU nodes, weighted as the sum
// of its hops: each GPU's link to its CPU node, and the CPU nodes' link when
// they differ.
void make_p2p(const Words& words) {
  const std::vector<unsigned long> nodes = node_list(words, 1);
  if (nodes.size() < 2)
    throw std::runtime_error("usage: p2p NODE... (two or more; A-B for a range)");
  std::vector<std::pair<unsigned long long, unsigned long long>> cpus;
  for (const unsigned long node : nodes) {
    if (!exists(node_dir(node) + "/properties"))
      throw std::runtime_error("no KFD node " + std::to_string(node));
    const auto cpu = cpu_link(node);
    if (!cpu)
      throw std::runtime_error("KFD node " + std::to_string(node) + " has no link to a CPU node");
    cpus.push_back(*cpu);
  }
  // Each CPU node's links to the other CPU nodes, read once: a link per pair
  // of GPUs, not a scan of a CPU node's links for each.
  std::map<std::pair<unsigned long long, unsigned long long>, unsigned long long> between;
  std::set<unsigned long long> read;
  for (const auto& cpu : cpus) {
    if (!read.insert(cpu.first).second) continue;
    const unsigned long from = static_cast<unsigned long>(cpu.first);
    const unsigned long long links = property(node_dir(from) + "/properties", "io_links_count");
    for (unsigned long long i = 0; i < links; ++i) {
      const std::string link = node_dir(from) + "/io_links/" + std::to_string(i) + "/properties";
      between.emplace(std::make_pair(cpu.first, property(link, "node_to")),
                      property(link, "weight"));
    }
  }
  for (std::size_t a = 0; a < nodes.size(); ++a) {
    const std::string file = node_dir(nodes[a]) + "/properties";
    const unsigned long long first = property(file, "p2p_links_count");
    unsigned long long added = 0;
    for (std::size_t b = 0; b < nodes.size(); ++b) {
      if (a == b) continue;
      unsigned long long weight = cpus[a].second + cpus[b].second;
      if (cpus[a].first != cpus[b].first) {
        const auto link = between.find(std::make_pair(cpus[a].first, cpus[b].first));
        if (link == between.end())
          throw std::runtime_error("CPU nodes " + std::to_string(cpus[a].first) + " and " +
                                   std::to_string(cpus[b].first) + " have no link (kfdlink)");
        weight += link->second;
      }
      write_link("p2p_links", nodes[a], nodes[b], kLinkPcie, static_cast<unsigned long>(weight),
                 first + added++);
    }
    add_to_property(file, "p2p_links_count", added);
  }
}

// kfdlink FROM TO TYPE WEIGHT, kfdp2p FROM TO TYPE WEIGHT: one link, one way.
void make_kfd_link(const Words& words, bool p2p) {
  if (words.size() != 5)
    throw std::runtime_error(std::string("usage: ") + (p2p ? "kfdp2p" : "kfdlink") +
                             " FROM TO TYPE WEIGHT");
  unsigned long type = 0;
  unsigned long weight = 0;
  if (!parse_decimal(words[3], 0xffff, type) || !parse_decimal(words[4], 0xffff, weight))
    throw std::runtime_error("a link's type and weight are numbers");
  add_link(p2p, node_number(words[1]), node_number(words[2]), type, weight);
}

}  // namespace simhost
