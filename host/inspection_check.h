/*
 * inspection_check.h - whether a plug-in run wrote the inspection images
 * that the host means to keep or read back.  A plug-in whose picture cannot
 * be written still hands back its maps and succeeds, since the maps are the
 * result, so the host looks for itself: what lies at each picture's place is noted
 * before the run and compared afterwards, and a picture counts as this
 * run's only when a regular file is there that was not there before.  The
 * earlier file is not removed first: a kept folder's earlier picture stays
 * as it was when a write fails, as every other output does.
 */
#ifndef QUINDOR_HOST_INSPECTION_CHECK_H
#define QUINDOR_HOST_INSPECTION_CHECK_H

#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/plugin_call.h"

namespace quindor {

// The inspection images `plugin_id` writes under plugins/output
// ("watershed.pgm" for the watershed, "majorityVote.pgm" for the votes).
std::vector<std::string> inspection_images(const std::string &plugin_id);

class PictureCheck {
 public:
  // Notes what lies now at the place of each of `names` in `folder`.
  PictureCheck(const InspectionFolder &folder, const std::vector<std::string> &names);
  // After the run: whether `name` (one of the names) was written by it.
  // A file counts as written when its identity (device and inode) or its
  // modification time differs from what was there before: the plug-ins
  // rename a new file into place, so a new inode is what a write leaves,
  // and the time still tells a writer that rewrote the same file.
  bool written(const std::string &name) const;
  // After the run: the names it did not write, in the order given.
  std::vector<std::string> missing() const;
  // One sentence naming the picture's path, for a warning line.
  std::string not_written_text(const std::string &name) const;

 private:
  struct Place {
    std::string name, path;
    bool existed = false;
    struct stat before {};
  };
  const Place &place(const std::string &name) const;
  std::vector<Place> places_;
};

// For the program: one "quindor: warning: ..." line on standard error per
// picture `check` finds missing, with `consequence` after it when given;
// returns the names missing.
std::vector<std::string> warn_missing_pictures(const PictureCheck &check,
                                               const std::string &consequence = "");

}  // namespace quindor

#endif
