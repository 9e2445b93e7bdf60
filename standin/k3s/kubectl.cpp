/*
 * Answers a plain "get nodes" in-process and replaces this process with a real kubectl for other
 * commands. runKubectl first settles the kubeconfig path from the leading flag, the environment or
 * the distribution's default, and both routes use that path. For nodes, the server is asked for a
 * ready-made table, which printTable lays out as text. Errors go to standard error with exit code
 * 1.
 */
#include "kubectl.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "base/command.h"
#include "base/filesystem.h"
#include "kube/rest_client.h"
#include "node_config.h"
#include "node_object.h"
#include "processes.h"
#include "standin_paths.h"

namespace sw::standin {
namespace {

// Strings are printed without JSON quotes; numbers and booleans take their JSON form, so 3 becomes
// "3".
std::string cellText(const nlohmann::json& cell) {
  if (cell.is_string()) return cell.get<std::string>();
  if (cell.is_null()) return "<none>";
  return cell.dump();
}

// The match is exact: "get nodes -o wide" has four arguments and so goes to the real kubectl.
bool isGetNodes(const std::vector<std::string>& args) {
  return args.size() == 2 && args[0] == "get" && (args[1] == "nodes" || args[1] == "node" || args[1] == "no");
}

// K3s's kubectl uses the administrator kubeconfig unless KUBECONFIG or --kubeconfig says otherwise.
std::string kubeconfigPath(std::string flag) {
  // An empty flag value or an empty KUBECONFIG counts as not given.
  if (!flag.empty()) return flag;
  const char* env = std::getenv("KUBECONFIG");
  return env != nullptr && *env != '\0' ? env : distribution().kubeconfig;
}

// Takes a leading --kubeconfig=PATH (or --kubeconfig PATH) off the arguments.
std::string takeKubeconfigFlag(std::vector<std::string>& args) {
  // Only the first position is looked at; a later --kubeconfig stays in the arguments and reaches
  // the real kubectl. The 13 below is the length of "--kubeconfig=".
  if (!args.empty() && args[0].rfind("--kubeconfig=", 0) == 0) {
    std::string path = args[0].substr(13);
    args.erase(args.begin());
    return path;
  }
  if (args.size() >= 2 && args[0] == "--kubeconfig") {
    std::string path = args[1];
    args.erase(args.begin(), args.begin() + 2);
    return path;
  }
  return "";
}

int getNodes(const std::string& path) {
  if (!fs().exists(path)) {
    std::cerr << "The connection to the server localhost:8080 was refused - did you specify the right host "
                 "or port?\n";
    return 1;
  }
  auto transport = openCluster(path);
  if (!transport) {
    std::cerr << "error: " << transport.error().message() << "\n";
    return 1;
  }
  HttpRequest req;
  req.path = "/api/v1/nodes?limit=500";
  // Asks for the table form first and names plain JSON as the fallback; printTable turns a plain
  // node list into an error.
  req.accept = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json";
  auto answer = (*transport)->send(req);
  if (!answer) {
    std::cerr << "Unable to connect to the server: " << answer.error().message() << "\n";
    return 1;
  }
  auto table = decodeAnswer(*answer);
  if (!table) {
    std::cerr << "Error from server: " << table.error().message() << "\n";
    return 1;
  }
  auto text = printTable(*table);
  if (!text) {
    std::cerr << "error: " << text.error().message() << "\n";
    return 1;
  }
  // An empty table is a success with nothing on standard output, as with kubectl.
  if (text->empty()) {
    std::cerr << "No resources found\n";
    return 0;
  }
  std::cout << *text;
  return 0;
}

}  // namespace

Result<std::string> printTable(const nlohmann::json& table) {
  if (!table.is_object() || table.value("kind", "") != "Table")
    return fail("the server did not answer with a table");
  // Holds the indexes of the default columns, so that cells are picked by their original position
  // after other columns are dropped.
  std::vector<size_t> shown;
  std::vector<std::vector<std::string>> lines(1);
  const auto& cols = table.value("columnDefinitions", nlohmann::json::array());
  for (size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].value("priority", 0) != 0) continue;
    shown.push_back(i);
    std::string name = cols[i].value("name", "");
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    lines[0].push_back(name);
  }
  for (const auto& row : table.value("rows", nlohmann::json::array())) {
    const auto& cells = row.value("cells", nlohmann::json::array());
    std::vector<std::string> line;
    // A row shorter than the header gets empty cells, which keeps every line as long as the shown
    // list and the width indexing in range.
    for (size_t i : shown) line.push_back(i < cells.size() ? cellText(cells[i]) : "");
    lines.push_back(std::move(line));
  }
  if (lines.size() == 1) return std::string();
  std::vector<size_t> width(shown.size(), 0);
  for (const auto& l : lines) {
    for (size_t i = 0; i < l.size(); ++i) width[i] = std::max(width[i], l[i].size());
  }
  std::string out;
  for (const auto& l : lines) {
    for (size_t i = 0; i < l.size(); ++i) {
      out += l[i];
      // A widest entry of 4 gives max(6, 7) = 7, so "NAME" gets 3 blanks and "n1" gets 5; a widest
      // entry of 2 gives 6. The subtraction cannot wrap, since no cell is longer than its column's
      // width. The last column gets no padding.
      if (i + 1 < l.size()) out.append(std::max<size_t>(6, width[i] + 3) - l[i].size(), ' ');
    }
    out += '\n';
  }
  return out;
}

int runKubectl(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  // Taking the flag off changes args, so this has to run before isGetNodes counts them.
  const std::string path = kubeconfigPath(takeKubeconfigFlag(args));
  if (isGetNodes(args)) return getNodes(path);
  // Everything else goes to a real kubectl, when the build unpacked one, with the same kubeconfig.
  const std::string kubectl = SW_STANDIN_KUBECTL;
  if (!fs().exists(kubectl)) {
    std::cerr << "error: this K3s development stand-in answers only 'kubectl get nodes' (no kubectl at "
              << kubectl << ")\n";
    return 1;
  }
  std::vector<std::string> argv{kubectl};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> ptrs;
  // These pointers refer to the strings in argv, so argv must not change between here and execv,
  // which also needs the closing null pointer.
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  ::setenv("KUBECONFIG", path.c_str(), 1);
  ::execv(kubectl.c_str(), ptrs.data());
  // Reached only when execv failed, since on success it does not return.
  std::cerr << "error: exec " << kubectl << ": " << std::strerror(errno) << "\n";
  return 1;
}

}  // namespace sw::standin
