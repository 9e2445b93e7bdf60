/*
 * Stops a cluster distribution and handles the host directories that have to go when it is purged.
 * A purge runs in two halves: beginPurge gathers the volumes while the cluster can still answer
 * and writes them to the record file, and finishPurge removes the directories and then the record.
 * That file is the state the halves share across runs, so a rerun after an interruption merges it
 * with whatever the cluster still reports. The caller has to run beginPurge before it stops the
 * cluster.
 */
#include "install/stop_purge.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "base/command.h"
#include "base/filesystem.h"
#include "base/json_text.h"
#include "base/log.h"
#include "install/sensor_cluster.h"
#include "kube/kube_api_client.h"

namespace sw {

Status stopDistribution(ServiceManager& service, const StopTexts& t) {
  log::debug("stopping {}", t.name);
  if (auto st = service.Stop(); !st) return fail(fmt::format("error stopping {} service", t.name));
  CommandOutput out =
      runner().run(Command{.program = "/bin/bash", .args = {"--", t.killAllScript}, .combineOutput = true});
  if (!out.status) {
    return fail(
        wrapText(fmt::format("error stopping {}: {}: {}", t.name, out.status.error().message(), out.out),
                 out.status.error()));
  }
  return {};
}

namespace {

// The record is the tool's own small file; anything larger or of another shape is not one.
constexpr uint64_t kPurgeRecordLimit = 1 << 20;

Error recordError(const Error& cause) {
  return wrap(fmt::format("problem reading the purge record {}", kPurgeRecordPath), cause);
}

// Tells three cases apart: no file gives an empty optional, a readable record gives its map even
// if that map has no entries, and anything else is an error. The presence of the optional, not the
// size of the map, is what beginPurge takes as the sign of an interrupted purge.
Result<std::optional<HostPathMap>> readPurgeRecord() {
  auto text = fs().readRegularFile(kPurgeRecordPath, kPurgeRecordLimit);
  if (!text) {
    if (text.error().code() == ENOENT) return std::optional<HostPathMap>();
    return fail(recordError(text.error()));
  }
  auto doc = parseJSON(*text);
  if (!doc) return fail(recordError(doc.error()));
  auto volumes = doc->is_object() ? doc->find("volumes") : doc->end();
  if (!doc->is_object() || volumes == doc->end() || !volumes->is_object()) {
    return fail(recordError(Error("no map of host path volumes")));
  }
  HostPathMap out;
  for (const auto& [path, name] : volumes->items()) {
    if (!name.is_string()) return fail(recordError(Error(fmt::format("volume at {} has no name", path))));
    out.emplace(path, name.get<std::string>());
  }
  return std::optional<HostPathMap>(std::move(out));
}

Status writePurgeRecord(const HostPathMap& volumes) {
  // The inner object is created explicitly so that an empty map is written as {"volumes":{}}.
  // readPurgeRecord refuses a record whose "volumes" is absent or not an object.
  nlohmann::json doc = {{"volumes", nlohmann::json::object()}};
  for (const auto& [path, name] : volumes) doc["volumes"][path] = name;
  if (auto st = fs().mkdirAll(dirName(kPurgeRecordPath), 0755); !st) return st;
  return fs().writeFile(kPurgeRecordPath, toJSON(doc) + "\n", 0600);
}

}  // namespace

// The old record is read first because the write at the end replaces it. If it exists but cannot
// be read, the purge stops here, before the cluster is asked and with the file untouched.
Result<PurgeVolumes> beginPurge(const std::string& kubeconfig) {
  auto recorded = readPurgeRecord();
  if (!recorded) return fail(recorded.error());
  PurgeVolumes out;
  out.resumed = recorded->has_value();
  // Collected while the cluster still runs: afterwards nobody can say which directories were the Sensor's.
  Result<HostPathMap> found = fail(Error());
  auto client = NewKubeAPIClient(kubeconfig);
  if (!client) {
    found = fail(client.error());
  } else if (found = FindHostPathVolumes(**client, kSensorNamespace, kSensorDataPathPrefix); !found) {
    found = fail(wrap("problem retrieving host path volumes", found.error()));
  }
  // A cluster that cannot be asked is fatal only without a record. After an interrupted purge it
  // may already be stopped, and the recorded volumes then stand in for the live answer.
  if (!found && !out.resumed) return fail(found.error());
  if (!found) {
    log::warn("{}; going on with the {} host path volumes an interrupted purge recorded",
              found.error().message(), (*recorded)->size());
  } else {
    out.volumes = std::move(*found);
  }
  if (out.resumed) {
    log::info("resuming an interrupted purge");
    out.volumes.insert((*recorded)->begin(), (*recorded)->end());
  }
  // Written even when no volumes were found, so that a rerun still counts as resumed. It must
  // succeed before the caller changes the host, which is why a failed write fails the purge.
  if (auto st = writePurgeRecord(out.volumes); !st) {
    return fail(wrap(fmt::format("problem writing the purge record {}", kPurgeRecordPath), st.error()));
  }
  return out;
}

Status finishPurge(const HostPathMap& volumes) {
  if (auto failures = RemoveHostPathVolumes(kSensorNamespace, kSensorDataPathPrefix, volumes);
      !failures.empty()) {
    return fail(fmt::format("failed to remove {} directories. Sensor purge failed", failures.size()));
  }
  // Reached only when no directory failed to go. Dropping the record any earlier would lose the
  // list that a rerun needs.
  if (auto st = dropPurgeRecord(); !st) return st;
  log::debug("removed {} hostpath volumes", volumes.size());
  return {};
}

Status dropPurgeRecord() {
  if (auto st = fs().removeAll(kPurgeRecordPath); !st) {
    return fail(wrap(fmt::format("problem removing the purge record {}", kPurgeRecordPath), st.error()));
  }
  return {};
}

}  // namespace sw
