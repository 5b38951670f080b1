/*
 * run_report.cpp - JSON and CSV pieces, confusion matrices and the HTML page.
 * Numbers go through number_text, which ignores the locale.
 */
#include "run_report.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "number_text.h"

namespace quindor {

namespace {

std::string html_escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string base64(const std::string &bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t left = bytes.size() - i;
    uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
    if (left > 1) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (left > 2) group |= uint8_t(bytes[i + 2]);
    out += digits[(group >> 18) & 63];
    out += digits[(group >> 12) & 63];
    out += left > 1 ? digits[(group >> 6) & 63] : '=';
    out += left > 2 ? digits[group & 63] : '=';
  }
  return out;
}

std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + " for the report");
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<const StageRecord *> map_stages(const std::vector<StageRecord> &stages) {
  std::vector<const StageRecord *> maps;
  for (const StageRecord &r : stages)
    if (r.has_map) maps.push_back(&r);
  return maps;
}

constexpr const char kStyle[] =
    "body{font-family:sans-serif;margin:2em;color:#222}"
    "table{border-collapse:collapse;margin:1em 0}"
    "th,td{border:1px solid #bbb;padding:2px 8px;text-align:right}"
    "th{background:#eee}td:first-child{text-align:left}td.diagonal{background:#dfd}"
    "figure{display:inline-block;margin:0 1em 1em 0;vertical-align:top}"
    "img{image-rendering:pixelated;border:1px solid #ccc;max-width:100%}"
    "pre{background:#f6f6f6;padding:1em;overflow:auto}";

}  // namespace

std::string percent_text(double share) { return std::isfinite(share) ? number_text(100 * share, 2) : "-"; }

std::string spread_text(const Spread &spread, bool percent) {
  if (!std::isfinite(spread.mean)) return "-";
  const double scale = percent ? 100 : 1;
  const int decimals = percent ? 2 : 4;
  return number_text(scale * spread.mean, decimals) + " \u00b1 " +
         (std::isfinite(spread.sd) ? number_text(scale * spread.sd, decimals) : "-");
}

std::string json_number(double value) { return std::isfinite(value) ? number_text(value, 6) : "null"; }

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::vector<uint32_t> confusion_labels(const TrainingSplit &split) {
  std::vector<uint32_t> labels;
  for (size_t c = 1; c < split.pixels_per_class.size(); ++c)
    if (split.pixels_per_class[c] > 0) labels.push_back(uint32_t(c));
  return labels;
}

std::vector<std::vector<size_t>> confusion_rows(const Accuracy &accuracy,
                                                const std::vector<uint32_t> &labels) {
  std::vector<std::vector<size_t>> rows;
  for (uint32_t t : labels) {
    std::vector<size_t> row;
    for (uint32_t p : labels)
      row.push_back(t < accuracy.confusion.size() ? accuracy.confusion[t][p] : 0);
    row.push_back(t < accuracy.confusion.size() ? accuracy.confusion[t][0] : 0);
    rows.push_back(row);
  }
  return rows;
}

std::string confusion_json(const Accuracy &accuracy, const std::vector<uint32_t> &labels) {
  std::string json = "[";
  const std::vector<std::vector<size_t>> rows = confusion_rows(accuracy, labels);
  for (size_t r = 0; r < rows.size(); ++r) {
    json += r ? ", [" : "[";
    for (size_t c = 0; c < rows[r].size(); ++c) json += (c ? ", " : "") + std::to_string(rows[r][c]);
    json += "]";
  }
  return json + "]";
}

std::string confusion_csv(const Accuracy &accuracy, const std::vector<uint32_t> &labels,
                          const std::vector<uint32_t> &names) {
  std::string csv = "reference";
  for (uint32_t p : labels) csv += "," + std::to_string(names[p]);
  csv += ",0\n";
  const std::vector<std::vector<size_t>> rows = confusion_rows(accuracy, labels);
  for (size_t r = 0; r < rows.size(); ++r) {
    csv += std::to_string(names[labels[r]]);
    for (size_t count : rows[r]) csv += "," + std::to_string(count);
    csv += "\n";
  }
  return csv;
}

std::string report_html(const ReportPage &page) {
  const TrainingSplit &split = *page.split;
  const std::vector<const StageRecord *> maps = map_stages(*page.stages);
  const std::vector<uint32_t> labels = confusion_labels(split);
  std::string h = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                  html_escaped(page.title) + "</title>\n<style>" + kStyle +
                  "</style>\n</head>\n<body>\n<h1>" + html_escaped(page.title) + "</h1>\n";

  h += "<h2>Accuracy</h2>\n<p>" + std::to_string(split.test.size()) + " test pixels, " +
       std::to_string(split.train.size()) + " training pixels.";
  for (const StageRecord *r : maps)
    if (!r->draws.empty()) {
      h += " Every figure is the mean \u00b1 sample standard deviation over " +
           std::to_string(r->draws.size()) + " training draws; the maps are the first draw's.";
      break;
    }
  h += "</p>\n";
  h += "<table id=\"accuracy\">\n<tr><th>stage</th><th>OA %</th><th>AA %</th><th>kappa</th>"
       "<th>seconds</th></tr>\n";
  for (const StageRecord &r : *page.stages) {
    h += "<tr><td>" + html_escaped(r.name) + "</td>";
    const AccuracySpread spread = spread_of(r.draws);
    if (r.has_map && !r.draws.empty())
      h += "<td>" + spread_text(spread.overall, true) + "</td><td>" +
           spread_text(spread.average, true) + "</td><td>" + spread_text(spread.kappa, false) +
           "</td>";
    else if (r.has_map)
      h += "<td>" + percent_text(r.accuracy.overall) + "</td><td>" + percent_text(r.accuracy.average) +
           "</td><td>" + number_text(r.accuracy.kappa, 4) + "</td>";
    else
      h += "<td></td><td></td><td></td>";
    h += "<td>" + number_text(r.seconds, 3) + "</td></tr>\n";
  }
  h += "</table>\n";

  h += "<h2>Per class</h2>\n<table id=\"per-class\">\n<tr><th>class</th><th>pixels</th>"
       "<th>train</th><th>test</th>";
  for (const StageRecord *r : maps) h += "<th>" + html_escaped(r->name) + " %</th>";
  h += "</tr>\n";
  for (uint32_t c : labels) {
    h += "<tr><td>" + std::to_string(page.label_names[c]) + "</td><td>" +
         std::to_string(split.pixels_per_class[c]) + "</td><td>" +
         std::to_string(split.train_per_class[c]) + "</td><td>" +
         std::to_string(split.pixels_per_class[c] - split.train_per_class[c]) + "</td>";
    for (const StageRecord *r : maps) {
      const std::vector<Spread> spread = spread_of(r->draws).per_class;
      h += "<td>" +
           (r->draws.empty() ? percent_text(c < r->accuracy.per_class.size() ? r->accuracy.per_class[c] : NAN)
                             : spread_text(c < spread.size() ? spread[c] : Spread(), true)) +
           "</td>";
    }
    h += "</tr>\n";
  }
  h += "</table>\n";

  h += "<h2>Confusion matrices</h2>\n<p>Rows: reference class; columns: predicted class "
       "(0: no class); test pixels only.</p>\n";
  for (const StageRecord *r : maps) {
    h += "<h3>" + html_escaped(r->name) + "</h3>\n<table class=\"confusion\">\n<tr><th></th>";
    for (uint32_t p : labels) h += "<th>" + std::to_string(page.label_names[p]) + "</th>";
    h += "<th>0</th></tr>\n";
    const std::vector<std::vector<size_t>> rows = confusion_rows(r->accuracy, labels);
    for (size_t t = 0; t < rows.size(); ++t) {
      h += "<tr><th>" + std::to_string(page.label_names[labels[t]]) + "</th>";
      for (size_t p = 0; p < rows[t].size(); ++p)
        h += std::string(p == t ? "<td class=\"diagonal\">" : "<td>") + std::to_string(rows[t][p]) +
             "</td>";
      h += "</tr>\n";
    }
    h += "</table>\n";
  }

  h += "<h2>Pictures</h2>\n";
  for (const Picture &picture : page.pictures)
    if (picture.path.empty())
      h += "<p class=\"missing\">Not shown, " + html_escaped(picture.title) + ": " +
           html_escaped(picture.note) + ".</p>\n";
    else
      h += "<figure><img alt=\"" + html_escaped(picture.title) +
           "\" src=\"data:image/png;base64," + base64(file_bytes(picture.path)) +
           "\"><figcaption>" + html_escaped(picture.title) + "</figcaption></figure>\n";

  h += "<h2>Parameters</h2>\n<pre id=\"parameters\">" + html_escaped(page.parameters_json) +
       "</pre>\n</body>\n</html>\n";
  return h;
}

}  // namespace quindor
