/*
 * inspection_check.h - whether a plug-in call left a fresh inspection image
 * at each path the host keeps (quindor run --keep-inspection) or reads back
 * (classify's gradient picture).  A call that could not write its picture
 * still succeeds and hands its maps back, so its status says nothing about
 * the picture: the host looks at what lies at each path before the call and
 * again after it.  A picture is this call's only when a regular file is
 * there that was not there before.  Nothing is removed beforehand, so an
 * earlier picture in a kept folder stays as it was when a write fails.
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
  // modification time differs from what was there before: a picture
  // written whole and renamed into place has a new inode, and the time
  // catches one rewritten where it lies.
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
