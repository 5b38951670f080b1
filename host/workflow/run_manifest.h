/*
 * run_manifest.h - run.json, the list of the files a classification run
 * wrote into its folder, and the clearing of the previous run's files.
 *
 * A rerun into the same folder with another map format, fewer steps or no
 * training map writes other names than the run before it, and files of
 * that run left beside the new ones would be taken for this run's.  So a
 * run first removes what the folder's run.json lists, then writes its own
 * run.json at once and again before every new file, and a last time at the
 * end with its finish time and parameters: a run that fails or is stopped
 * on the way still leaves a manifest naming everything it may have
 * written, and the next run clears that too.
 *
 * The manifest on disk is outside input: only regular files inside the
 * folder are removed (an entry that is absolute, holds "..", or goes
 * through a symbolic link is left, and so is anything but a regular file),
 * never one of the run's own inputs, and a manifest that cannot be read as
 * one removes nothing.  Entries are not matched against the names a run
 * writes: that list grows with every new output, and a name missing from
 * it would leave exactly the stale files this is for; the confinement to
 * the folder is what keeps other files safe.
 */
#ifndef QUINDOR_WORKFLOW_RUN_MANIFEST_H
#define QUINDOR_WORKFLOW_RUN_MANIFEST_H

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace quindor {

inline constexpr char kManifestName[] = "run.json";

// What clearing a folder of the previous run's files found and did.
struct PreviousRun {
  bool listed = false;    // run.json was read as a manifest
  std::string refused;    // why run.json was not taken as one (empty: taken, or none)
  size_t removed = 0;     // regular files removed
  std::vector<std::string> kept;     // listed but one of this run's inputs: left
  std::vector<std::string> strange;  // listed but no regular file inside the folder: left
  std::vector<std::string> failed;   // could not be removed: "NAME (reason)"
  size_t unlisted = 0;  // without a manifest: entries besides plugins/ and this run's inputs
};

// Removes the regular files inside `folder` that its run.json lists, except
// those that are the same file as one of `inputs`; touches nothing else.
// A folder that does not exist holds nothing.
PreviousRun remove_previous_run(const std::string &folder,
                                const std::vector<std::string> &inputs);

// A run's manifest in `folder` (which exists).  Any thread may list files.
class RunManifest {
 public:
  // Removes the previous run's files (one console line says how many, a
  // warning what was left and why), then writes this run's run.json.
  // `identity` is JSON members (`"cube": ..., `) written into every version.
  RunManifest(std::string folder, std::string identity, const std::vector<std::string> &inputs);
  RunManifest(const RunManifest &) = delete;
  RunManifest &operator=(const RunManifest &) = delete;

  // `name`, relative to the folder, is about to be written: it is listed
  // (run.json is written again when it is new).  Returns its path.
  std::string file(const std::string &name);
  // The run has written everything: run.json a last time, synced, with
  // the finish time, the run's parameters (JSON) and the listed files that
  // are regular files now.
  void finish(const std::string &parameters);

 private:
  void write(const std::string &finished, const std::string &parameters);

  std::mutex mutex_;
  const std::string folder_, identity_, started_;
  std::vector<std::string> files_;
};

}  // namespace quindor

#endif
