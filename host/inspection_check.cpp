/*
 * inspection_check.cpp - each inspection image's path looked at with lstat
 * before a plug-in call and again after it, without following a link, so
 * that a link or a folder at the path is never taken for a picture (see
 * inspection_check.h).
 */
#include "host/inspection_check.h"

#include <cstdio>
#include <stdexcept>

namespace quindor {

// An id not listed here gives an empty list, and a PictureCheck made from that has nothing to
// report as missing.
std::vector<std::string> inspection_images(const std::string &plugin_id) {
  if (plugin_id == "watershed") return {"watershed.pgm"};
  if (plugin_id == "shedvote" || plugin_id == "rqsvote") return {"majorityVote.pgm"};
  return {};
}

// Has to be constructed before the plug-in call, since written() compares against what is noted
// here.
PictureCheck::PictureCheck(const InspectionFolder &folder, const std::vector<std::string> &names) {
  for (const std::string &name : names) {
    Place p;
    p.name = name;
    p.path = folder.output_file(name);
    // `before` is meaningful only when existed is true. A link is noted as the link itself, not as
    // its target.
    p.existed = lstat(p.path.c_str(), &p.before) == 0;
    places_.push_back(p);
  }
}

const PictureCheck::Place &PictureCheck::place(const std::string &name) const {
  for (const Place &p : places_)
    if (p.name == name) return p;
  // Asking for a name that was not given to the constructor is a mistake in the calling code,
  // hence logic_error rather than runtime_error.
  throw std::logic_error("no inspection image " + name + " was noted before the run");
}

bool PictureCheck::written(const std::string &name) const {
  const Place &p = place(name);
  struct stat now {};
  if (lstat(p.path.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return false;
  if (!p.existed) return true;
  // One difference is enough. The nanoseconds are compared as well, so that a file rewritten in
  // place within the same second can still be told apart.
  return now.st_dev != p.before.st_dev || now.st_ino != p.before.st_ino ||
         now.st_mtim.tv_sec != p.before.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != p.before.st_mtim.tv_nsec;
}

std::vector<std::string> PictureCheck::missing() const {
  std::vector<std::string> names;
  for (const Place &p : places_)
    if (!written(p.name)) names.push_back(p.name);
  return names;
}

std::string PictureCheck::not_written_text(const std::string &name) const {
  const Place &p = place(name);
  struct stat now {};
  // Meant for a name that written() has refused: a regular file still at the path then dates from
  // before the run. A link or a folder there gets no such remark.
  const bool earlier = lstat(p.path.c_str(), &now) == 0 && S_ISREG(now.st_mode);
  return "the inspection image " + p.path + " was not written by this run" +
         (earlier ? " (the file there is an earlier one)" : "");
}

// Each name is looked at on disk again for its message, and the run goes on: a missing picture is
// a warning, and the caller decides what to do with the names.
std::vector<std::string> warn_missing_pictures(const PictureCheck &check,
                                               const std::string &consequence) {
  const std::vector<std::string> names = check.missing();
  for (const std::string &name : names)
    std::fprintf(stderr, "quindor: warning: %s%s%s\n", check.not_written_text(name).c_str(),
                 consequence.empty() ? "" : "; ", consequence.c_str());
  return names;
}

}  // namespace quindor
