/*
 * run_report.cpp - JSON and CSV pieces, confusion matrices, the SVG charts
 * and the HTML page.  Numbers go through number_text, which ignores the
 * locale.  The page puts what a reader compares first: the maps side by
 * side at one whole factor of the scene, with crisp pixels and one legend
 * for all (each picture's own legend cut off), then the charts, then the
 * figures in full.
 */
#include "host/workflow/run_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "host/workflow/number_text.h"
#include "host/workflow/pictures.h"

namespace quindor {

namespace {

// Serves both element text and attribute values. The single quote passes through unchanged, so
// attributes holding escaped text must stay in double quotes, as they are throughout this code.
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

// The output is sized up front, four characters for each started group of three bytes, and filled
// with '='. Digits then overwrite all but the padding: 4 bytes give 8 characters, of which the
// last group writes two and leaves "==".
std::string base64(const std::string &bytes) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Written in place, whole groups without a test: the false colour alone
  // is megabytes, and appending a character at a time took most of the
  // report's time.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  // Read as unsigned bytes: where char is signed, a byte from 0x80 up would otherwise be
  // sign-extended and spoil the upper bits of its group.
  const auto *in = reinterpret_cast<const uint8_t *>(bytes.data());
  const size_t whole = bytes.size() / 3 * 3;
  char *o = &out[0];
  for (size_t i = 0; i < whole; i += 3, o += 4) {
    // Three bytes make 24 bits, so the shift by 18 already leaves a value of at most 63 and the
    // first digit needs no mask.
    const uint32_t group = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    o[0] = digits[group >> 18];
    o[1] = digits[(group >> 12) & 63];
    o[2] = digits[(group >> 6) & 63];
    o[3] = digits[group & 63];
  }
  if (const size_t left = bytes.size() - whole) {  // the last one or two bytes, '=' after them
    // A missing second byte counts as zero bits. The single byte 0xFF gives the group 0xFF0000,
    // digits 63 and 48, and so "/w==".
    const uint32_t group = uint32_t(in[whole]) << 16 | (left > 1 ? uint32_t(in[whole + 1]) << 8 : 0);
    o[0] = digits[group >> 18];
    o[1] = digits[(group >> 12) & 63];
    if (left > 1) o[2] = digits[(group >> 6) & 63];
  }
  return out;
}

// Reads the whole file in one go, its size taken from the position at the end. An empty file gives
// an empty string; a file that cannot be opened or read to that size throws, which also ends
// report_html.
std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + " for the report");
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, which as a size_t would ask for an enormous string. It is clamped
  // to 0, and the read below then fails on the stream's error state and throws.
  std::string bytes(size_t(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  if (!in.read(&bytes[0], std::streamsize(bytes.size())))
    throw std::runtime_error("cannot read " + path + " for the report");
  return bytes;
}

// Keeps the stages' order. The pointers lead into `stages`, so they hold only while that vector
// lives and is not resized.
std::vector<const StageRecord *> map_stages(const std::vector<StageRecord> &stages) {
  std::vector<const StageRecord *> maps;
  for (const StageRecord &r : stages)
    if (r.has_map) maps.push_back(&r);
  return maps;
}

// The page's layout depends on two of these rules: .crop hides whatever of a picture reaches
// beyond its box, which is how the legend inside each picture disappears, and image-rendering
// keeps enlarged pixels sharp instead of blurring them.
constexpr const char kStyle[] =
    "body{font-family:sans-serif;margin:2em;color:#222}"
    "table{border-collapse:collapse;margin:1em 0}"
    "th,td{border:1px solid #bbb;padding:2px 8px;text-align:right}"
    "th{background:#eee}td:first-child{text-align:left}td.diagonal{background:#dfd}"
    "th[colspan]{text-align:center}"
    ".maps{display:flex;flex-wrap:wrap;gap:1em;align-items:flex-start}"
    "figure{margin:0}figcaption{font-size:90%;color:#444}"
    ".crop{overflow:hidden;border:1px solid #ccc}"
    "img{image-rendering:pixelated;display:block}"
    ".legend{display:flex;flex-wrap:wrap;gap:.3em 1.2em;margin:.8em 0;font-size:90%}"
    ".swatch{display:inline-block;width:.9em;height:.9em;border:1px solid #666;"
    "vertical-align:-.1em;margin-right:.3em}"
    ".charts{display:flex;flex-wrap:wrap;gap:2em}svg.chart{font-family:sans-serif}"
    ".wide{overflow-x:auto}pre{background:#f6f6f6;padding:1em;overflow:auto}";

// A PNG's size from its header (0 x 0 for anything else).
std::pair<uint32_t, uint32_t> png_size(const std::string &bytes) {
  // A PNG starts with an 8-byte signature, then the IHDR chunk's length and type of 4 bytes each,
  // so the width lies at offset 16 and the height at 20. 24 bytes are therefore enough.
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  auto big_endian = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | uint8_t(bytes[at + i]);
    return v;
  };
  return {big_endian(16), big_endian(20)};
}

// At most `most` characters (UTF-8 sequences count as one), else cut to
// most - 1 and an ellipsis.
std::string shortened(const std::string &text, size_t most) {
  // `cut` becomes the byte offset at which character number `most` starts, so a cut never splits a
  // UTF-8 sequence. Bytes of the form 10xxxxxx continue a character and are not counted. With
  // `most` 28, a text of 30 characters keeps 27 and gets the ellipsis; one of exactly 28 also sets
  // `cut` but is returned whole.
  size_t characters = 0, cut = text.size();
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80 && characters++ == most - 1) cut = i;
  return characters <= most ? text : text.substr(0, cut) + "\u2026";
}

// Colours of a chart's series, far apart from each other.
constexpr const char *kSeriesColours[] = {"#1b6ac9", "#d2461e", "#2e9b3c", "#8a3fb5",
                                          "#c98a00", "#0f9ea8", "#c2327a", "#5c5c5c"};

}  // namespace

std::string percent_text(double share) { return std::isfinite(share) ? number_text(100 * share, 2) : "-"; }

// Four decimals would show every small p as 0.0000, hence the scientific form below 0.001. A p
// that has underflowed to 0 is given as a bound, since a plain 0 would read as an exact result.
std::string p_value_text(double p) {
  if (!std::isfinite(p)) return "-";
  if (p >= 0.001) return number_text(p, 4);
  // erfc reaches 0 only below the smallest double (about 5e-324).
  return p > 0 ? number_text(p, 1, std::chars_format::scientific) : "< 1e-323";
}

// A field without special characters is returned as it is. Otherwise it is put in quotes and each
// quote inside is doubled, so that a"b becomes "a""b".
std::string csv_field(const std::string &text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// The mean decides whether there is a figure at all. A finite mean without a finite deviation
// still shows, as in "97.64 ± -". In percent, a mean of 0.9764 and a deviation of 0.0041 give
// "97.64 ± 0.41".
std::string spread_text(const Spread &spread, bool percent) {
  if (!std::isfinite(spread.mean)) return "-";
  const double scale = percent ? 100 : 1;
  const int decimals = percent ? 2 : 4;
  return number_text(scale * spread.mean, decimals) + " \u00b1 " +
         (std::isfinite(spread.sd) ? number_text(scale * spread.sd, decimals) : "-");
}

// The member pointers in `figure` pick the vector, so one function serves all three groups of
// columns. Whether the stage has draws decides which of the two sources is read; `c` is tested
// against the length of that source, and a class beyond it gets a placeholder value instead of an
// access past the end.
std::string class_figure_text(const StageRecord &record, const AccuracySpread &spread,
                              const ClassFigure &figure, uint32_t c) {
  const std::vector<double> &figures = record.accuracy.*figure.figures;
  const std::vector<Spread> &spreads = spread.*figure.spread;
  return record.draws.empty() ? percent_text(c < figures.size() ? figures[c] : NAN)
                              : spread_text(c < spreads.size() ? spreads[c] : Spread(), true);
}

// JSON has no notation for NaN or infinity, so writing them as numbers would make the whole
// document unreadable to a parser.
std::string json_number(double value) { return std::isfinite(value) ? number_text(value, 6) : "null"; }

std::string json_string(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Six characters for the escape and the terminating zero make 7, which fits.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Starts at 1 because index 0 stands for unlabelled pixels. The result is ascending: pixel counts
// of {50, 10, 0, 4} give the labels 1 and 3. The matrices, the F1 chart and the per-class table
// all take their order from this list.
std::vector<uint32_t> confusion_labels(const TrainingSplit &split) {
  std::vector<uint32_t> labels;
  for (size_t c = 1; c < split.pixels_per_class.size(); ++c)
    if (split.pixels_per_class[c] > 0) labels.push_back(uint32_t(c));
  return labels;
}

// Each row has one entry more than `labels`, because predicted class 0 is moved from the front to
// the end. With labels 1 and 3, the row of class 3 holds confusion[3][1], confusion[3][3] and
// confusion[3][0]. A reference class beyond the matrix gives a row of zeros; a row that does exist
// must reach up to the largest label.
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

// Writes an array of row arrays, such as [[5, 1, 0], [2, 7, 0]] for two labels. The labels
// themselves are not in it, so a reader needs the same `labels` list to name rows and columns.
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

// `labels` holds class numbers, which index `originals`; class names are looked up by the original
// label, not by the class number. Header and rows both test `named`, so their column counts stay
// equal.
std::string confusion_csv(const Accuracy &accuracy, const std::vector<uint32_t> &labels,
                          const std::vector<uint32_t> &originals, const ClassNames &names) {
  const bool named = !names.empty();
  std::string csv = named ? "reference,name" : "reference";
  for (uint32_t p : labels) csv += "," + std::to_string(originals[p]);
  csv += ",0\n";
  const std::vector<std::vector<size_t>> rows = confusion_rows(accuracy, labels);
  for (size_t r = 0; r < rows.size(); ++r) {
    csv += std::to_string(originals[labels[r]]);
    if (named) csv += "," + csv_field(class_name(names, originals[labels[r]]));
    for (size_t count : rows[r]) csv += "," + std::to_string(count);
    csv += "\n";
  }
  return csv;
}

// Works in three steps: the finite values fix the axis range, the counts and text lengths fix the
// layout, and then the elements are written back to front. y_of and x_of are the only mapping from
// data to pixels, so grid, lines, bars and points agree.
std::string svg_dot_chart(const DotChart &chart) {
  const size_t categories = chart.categories.size(), series = chart.series.size();
  // The value axis: from 0, or zoomed to a round value below the lowest
  // point (error bar included); to 1 (values above 1 widen it).
  double lowest = 0, highest = 1;
  // Set once a finite value has been seen. The first one replaces the initial 0 of `lowest`; a
  // plain minimum with 0 could never rise above 0, and zooming would have no effect.
  bool any = false;
  for (const ChartSeries &s : chart.series)
    for (const ChartValue &v : s.values) {
      if (!std::isfinite(v.mean)) continue;
      const double sd = std::isfinite(v.sd) ? v.sd : 0;
      lowest = any ? std::min(lowest, v.mean - sd) : v.mean - sd;
      highest = std::max(highest, v.mean + sd);
      any = true;
    }
  double low = 0;
  // Rounds down to a multiple of 0.05: a lowest point of 0.873 gives 17.46, then 17, then 0.85.
  // The cap at 0.95 leaves a span of at least 0.05 even when every value is 1.
  if (chart.zoom && any) low = std::min(0.95, std::floor(lowest * 20) / 20);
  // Without zoom the axis starts at 0 unless a value or its error bar is negative, as kappa can
  // be: -0.13 gives a start of -0.2.
  if (!chart.zoom && any) low = std::min(0.0, std::floor(lowest * 10) / 10);
  // Rounds up to a multiple of 0.05, so 1.02 gives 1.05. The small deduction keeps rounding noise
  // just above 1 from adding another 0.05.
  const double high = std::ceil(highest * 20 - 1e-9) / 20;
  const double span = high - low;
  // The limits lie slightly above 0.3 and 0.6 because differences such as 1 - 0.7 come out a
  // little larger than 0.3 in floating point and would otherwise get the coarser step.
  const double step = span <= 0.31 ? 0.05 : span <= 0.61 ? 0.1 : 0.2;
  // Layout in pixels: the plot, the axis labels on the left, the category
  // names below (slanted when there are many), the legend on the right.
  const double slot = std::max(80.0, 12.0 * double(series) + 20), plot_height = 220;
  // At least one slot is laid out, so a chart without categories still has a plot area with a
  // width.
  const double left = 52, top = 34, plot_width = slot * double(std::max<size_t>(categories, 1));
  const bool slanted = categories > 6;
  size_t longest_category = 0;
  for (const std::string &c : chart.categories) longest_category = std::max(longest_category, c.size());
  // Text widths are estimated from byte counts, here 6 pixels a byte, so names with non-ASCII
  // characters reserve somewhat more than they need. A longest name of 20 bytes reserves 136
  // pixels. The limit of 28 matches the length to which f1_chart shortens its names.
  const double bottom = slanted ? 16 + 6.0 * double(std::min<size_t>(longest_category, 28)) : 30;
  size_t longest_series = 0;
  for (const ChartSeries &s : chart.series) longest_series = std::max(longest_series, s.name.size());
  const double legend_x = left + plot_width + 20;
  // The picture must hold the legend and also the title, which can be wider than a plot of few
  // categories.
  const double width = std::max(legend_x + 28 + 7.5 * double(longest_series) + 10,
                                left + 9.0 * double(chart.title.size()));
  const double height = top + plot_height + bottom;
  // SVG's y grows downwards, so `high` lands on the top edge. On an axis from 0.8 to 1, the value
  // 0.9 lies at 34 + 220 * 0.5 = 144. `span` cannot be 0, since `high` is at least 1 and `low` at
  // most 0.95.
  auto y_of = [&](double v) { return top + plot_height * (high - v) / span; };
  auto x_of = [&](size_t category, size_t s) {
    // Series are set side by side about the slot's centre so that their points and error bars do
    // not cover each other: three series are shifted by -12, 0 and 12 pixels.
    const double spread = series > 1 ? std::min(12.0, (slot - 16) / double(series)) : 0;
    return left + slot * (double(category) + 0.5) + spread * (double(s) - double(series - 1) / 2);
  };
  auto n = [](double v) { return number_text(v, 1); };

  std::string svg = "<svg class=\"chart\" id=\"" + html_escaped(chart.id) +
                    "\" width=\"" + n(width) + "\" height=\"" +
                    n(height) + "\" viewBox=\"0 0 " + n(width) + " " + n(height) +
                    "\" role=\"img\" aria-label=\"" + html_escaped(chart.title) + "\">\n";
  svg += "<text x=\"" + n(left) + "\" y=\"18\" font-size=\"14\" font-weight=\"bold\">" +
         html_escaped(chart.title) + "</text>\n";
  // Grid lines and their values.
  for (double v = low; v <= high + 1e-9; v += step) {
    const double y = y_of(v);
    svg += "<line x1=\"" + n(left) + "\" x2=\"" + n(left + plot_width) + "\" y1=\"" + n(y) +
           "\" y2=\"" + n(y) + "\" stroke=\"#ddd\"/>" + "<text x=\"" + n(left - 6) + "\" y=\"" +
           n(y + 4) + "\" font-size=\"11\" text-anchor=\"end\">" + number_text(v, 2) + "</text>\n";
  }
  svg += "<rect x=\"" + n(left) + "\" y=\"" + n(top) + "\" width=\"" + n(plot_width) +
         "\" height=\"" + n(plot_height) + "\" fill=\"none\" stroke=\"#888\"/>\n";
  for (size_t c = 0; c < categories; ++c) {
    const double x = left + slot * (double(c) + 0.5), y = top + plot_height + 14;
    svg += "<text x=\"" + n(x) + "\" y=\"" + n(y) + "\" font-size=\"11\"" +
           (slanted ? " text-anchor=\"end\" transform=\"rotate(-40 " + n(x) + " " + n(y) + ")\""
                    : std::string(" text-anchor=\"middle\"")) +
           ">" + html_escaped(chart.categories[c]) + "</text>\n";
  }
  for (size_t s = 0; s < series; ++s) {
    const ChartSeries &line = chart.series[s];
    // After eight series the colours start again from the first.
    const std::string colour = kSeriesColours[s % (sizeof kSeriesColours / sizeof *kSeriesColours)];
    std::string points;
    // A series may hold fewer values than there are categories. Values that are not finite are
    // skipped, so a joined line runs straight from the point before the gap to the one after it.
    for (size_t c = 0; c < categories && c < line.values.size(); ++c) {
      const ChartValue &v = line.values[c];
      if (!std::isfinite(v.mean)) continue;
      points += (points.empty() ? "" : " ") + n(x_of(c, s)) + "," + n(y_of(v.mean));
    }
    if (chart.join && !points.empty())
      svg += "<polyline points=\"" + points + "\" fill=\"none\" stroke=\"" + colour +
             "\" stroke-width=\"1.5\" opacity=\"0.6\"/>\n";
    // The points come in a second pass because SVG paints in document order: the circles must
    // follow the line to lie on top of it.
    for (size_t c = 0; c < categories && c < line.values.size(); ++c) {
      const ChartValue &v = line.values[c];
      if (!std::isfinite(v.mean)) continue;
      const double x = x_of(c, s), y = y_of(v.mean);
      // A deviation of exactly 0 draws no bar, yet the point's title below still reports it.
      if (std::isfinite(v.sd) && v.sd > 0) {
        const double y0 = y_of(v.mean - v.sd), y1 = y_of(v.mean + v.sd);
        // The path is the vertical bar from y0 to y1, then a cap 6 pixels wide at each end,
        // starting 3 pixels left of the bar.
        svg += "<path class=\"sd\" d=\"M" + n(x) + " " + n(y0) + "V" + n(y1) + "M" + n(x - 3) +
               " " + n(y0) + "h6M" + n(x - 3) + " " + n(y1) + "h6\" stroke=\"" + colour +
               "\" fill=\"none\"/>";
      }
      // Browsers show the <title> inside a circle as its tooltip, which gives the value with four
      // decimals where the axis allows only a rough reading.
      svg += "<circle class=\"point\" cx=\"" + n(x) + "\" cy=\"" + n(y) + "\" r=\"4\" fill=\"" +
             colour + "\"><title>" + html_escaped(line.name + ", " + chart.categories[c]) + ": " +
             number_text(v.mean, 4) +
             (std::isfinite(v.sd) ? " \u00b1 " + number_text(v.sd, 4) : std::string()) +
             "</title></circle>\n";
    }
    const double y = top + 8 + 18 * double(s);
    svg += "<circle cx=\"" + n(legend_x + 6) + "\" cy=\"" + n(y) + "\" r=\"5\" fill=\"" + colour +
           "\"/><text x=\"" + n(legend_x + 16) + "\" y=\"" + n(y + 4) + "\" font-size=\"12\">" +
           html_escaped(line.name) + "</text>\n";
  }
  return svg + "</svg>";
}

// The series are filled by position, 0 for OA, 1 for AA and 2 for kappa. Each stage with a map
// adds one category and one value to every series, and this is what keeps values and categories
// aligned.
DotChart accuracy_chart(const std::vector<StageRecord> &stages) {
  DotChart chart;
  chart.id = "accuracy-chart";
  chart.title = "Overall accuracy, average accuracy and kappa by stage";
  chart.join = chart.zoom = true;
  chart.series = {{"OA", {}}, {"AA", {}}, {"kappa", {}}};
  // Over repeated draws, the mean and sd the tables give; else the run's figures.
  for (const StageRecord &r : stages) {
    if (!r.has_map) continue;
    chart.categories.push_back(r.name);
    const AccuracySpread spread = spread_of(r.draws);
    const bool draws = !r.draws.empty();
    // A single run passes NaN as the deviation, which svg_dot_chart takes as no error bar.
    chart.series[0].values.push_back(draws ? ChartValue{spread.overall.mean, spread.overall.sd}
                                           : ChartValue{r.accuracy.overall, NAN});
    chart.series[1].values.push_back(draws ? ChartValue{spread.average.mean, spread.average.sd}
                                           : ChartValue{r.accuracy.average, NAN});
    chart.series[2].values.push_back(draws ? ChartValue{spread.kappa.mean, spread.kappa.sd}
                                           : ChartValue{r.accuracy.kappa, NAN});
  }
  return chart;
}

// The other way round from accuracy_chart: classes are the categories and stages the series.
// Points are not joined, since neighbouring classes have no order that a line could follow.
DotChart f1_chart(const std::vector<StageRecord> &stages, const std::vector<uint32_t> &labels,
                  const std::vector<uint32_t> &originals, const ClassNames &names) {
  DotChart chart;
  chart.id = "f1-chart";
  chart.title = "F1 of every class by stage";
  chart.zoom = true;
  for (uint32_t c : labels) chart.categories.push_back(shortened(labelled_name(names, originals[c]), 28));
  for (const StageRecord &r : stages) {
    if (!r.has_map) continue;
    ChartSeries series{r.name, {}};
    // Empty when the stage has no draws; the loop below then reads the run's own F1 instead.
    // Either way a class beyond the figures gets a NaN mean, so the series keeps one value per
    // label and its later points stay over their classes.
    const std::vector<Spread> spread = spread_of(r.draws).f1;
    for (uint32_t c : labels)
      series.values.push_back(!r.draws.empty()
                                  ? (c < spread.size() ? ChartValue{spread[c].mean, spread[c].sd}
                                                       : ChartValue{})
                                  : ChartValue{c < r.accuracy.f1.size() ? r.accuracy.f1[c] : NAN, NAN});
    chart.series.push_back(series);
  }
  return chart;
}

// Builds the whole page in memory and returns it; writing it is left to the caller. `page.stages`
// and `page.split` must be set, as they are dereferenced without a test, and `label_names` needs
// an entry for every class in `labels`. A picture whose path cannot be read makes it throw, so no
// partial page is returned.
std::string report_html(const ReportPage &page) {
  const TrainingSplit &split = *page.split;
  const std::vector<const StageRecord *> maps = map_stages(*page.stages);
  const std::vector<uint32_t> labels = confusion_labels(split);
  const bool named = !page.class_names.empty();
  auto label_cell = [&](uint32_t c) { return std::to_string(page.label_names[c]); };
  // Without class names this gives nothing rather than an empty cell. The table headers test
  // `named` in the same way; if one side changed alone, the columns would shift.
  auto name_cell = [&](uint32_t c) {
    return named ? "<td>" + html_escaped(class_name(page.class_names, page.label_names[c])) + "</td>"
                 : std::string();
  };
  std::string h = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                  html_escaped(page.title) + "</title>\n<style>" + kStyle +
                  "</style>\n</head>\n<body>\n<h1>" + html_escaped(page.title) + "</h1>\n";
  h += "<p>" + std::to_string(split.test.size()) + " test pixels, " +
       std::to_string(split.train.size()) + " training pixels.";
  // One sentence covers all tables, with the number of draws taken from the first mapped stage
  // that has any.
  for (const StageRecord *r : maps)
    if (!r->draws.empty()) {
      h += " Every figure is the mean \u00b1 sample standard deviation over " +
           std::to_string(r->draws.size()) + " training draws; the maps are the first draw's.";
      break;
    }
  h += "</p>\n";

  // The maps: the scene and the ground truth first, then the class maps in
  // stage order, then the rest.  Every one at the same whole factor of the
  // scene (about 480 pixels on the long side; a scene larger than that is
  // shrunk to it), the legend drawn into each picture cut off and shown
  // once above them, since the colours are the same in every map.
  std::vector<Picture> pictures = page.pictures;
  // Works on a copy because `page` is const. The order follows PictureKind's enumerators, so
  // reordering them reorders the page; the sort must be stable to keep class maps in stage order.
  std::stable_sort(pictures.begin(), pictures.end(),
                   [](const Picture &a, const Picture &b) { return a.kind < b.kind; });
  // At least 1, so that a scene size of 0 does not divide by zero below.
  const size_t longest = std::max<size_t>(1, std::max(page.scene_width, page.scene_height));
  // The integer division is what makes the factor whole: a long side of 145 gives 3 and 435 pixels
  // on the page. A long side of 610 gives about 0.787, a reduction to 480.
  const double shown = longest <= 480 ? double(480 / longest) : 480.0 / double(longest);
  // The files are already enlarged by `picture_scale`, so that factor is divided out again. With
  // pictures at scale 2 and `shown` 3, each file pixel takes 1.5 pixels on the page, and the scene
  // inside the picture exactly fills its crop box.
  const double zoom = shown / double(std::max<size_t>(1, page.picture_scale));
  auto pixels = [](double v) { return std::to_string(size_t(std::lround(v))); };
  h += "<h2>Maps</h2>\n<div class=\"legend\" id=\"legend\">";
  auto swatch = [](uint32_t label) {
    const std::array<uint8_t, 3> c = class_colour(label);
    return "<span class=\"swatch\" style=\"background:rgb(" + std::to_string(c[0]) + "," +
           std::to_string(c[1]) + "," + std::to_string(c[2]) + ")\"></span>";
  };
  // Label 0 is written separately because confusion_labels never returns it.
  h += "<span>" + swatch(0) + "0 unlabelled</span>";
  for (uint32_t c : labels)
    h += "<span>" + swatch(page.label_names[c]) +
         html_escaped(labelled_name(page.class_names, page.label_names[c])) + "</span>";
  h += "</div>\n";
  h += "<div class=\"maps\">\n";
  for (const Picture &picture : pictures) {
    if (picture.path.empty()) continue;
    const std::string bytes = file_bytes(picture.path);
    // A file not recognised as PNG yields 0 by 0, so its image takes no space, though box and
    // caption are still written.
    const auto [width, height] = png_size(bytes);
    // The box has the scene's size, the image inside it the full size of the file. What lies right
    // of or below the scene, such as the legend, overflows and is hidden; this requires the scene
    // to start at the picture's top left corner.
    h += "<figure><div class=\"crop\" style=\"width:" + pixels(double(page.scene_width) * shown) +
         "px;height:" + pixels(double(page.scene_height) * shown) + "px\"><img alt=\"" +
         html_escaped(picture.title) + "\" width=\"" + pixels(width * zoom) + "\" height=\"" +
         pixels(height * zoom) + "\" src=\"data:image/png;base64," + base64(bytes) +
         "\"></div><figcaption>" + html_escaped(picture.title) + "</figcaption></figure>\n";
  }
  h += "</div>\n";
  for (const Picture &picture : pictures)
    if (picture.path.empty())
      h += "<p class=\"missing\">Not shown, " + html_escaped(picture.title) + ": " +
           html_escaped(picture.note) + ".</p>\n";

  // Without any class map both charts would be empty, so the whole section is dropped. The chart
  // functions receive all stages and skip those without a map themselves.
  if (!maps.empty())
    h += "<h2>Charts</h2>\n<div class=\"charts\">\n" + svg_dot_chart(accuracy_chart(*page.stages)) +
         "\n" + svg_dot_chart(f1_chart(*page.stages, labels, page.label_names, page.class_names)) +
         "\n</div>\n";

  h += "<h2>Accuracy</h2>\n";
  h += "<table id=\"accuracy\">\n<tr><th>stage</th><th>OA %</th><th>AA %</th><th>kappa</th>"
       "<th>seconds</th></tr>\n";
  // Goes over all stages, not only `maps`: a stage without a map still has a running time to show,
  // and its three accuracy cells stay blank to keep the columns in place.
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

  if (!page.comparisons.empty()) {
    h += "<h2>Between stages</h2>\n<p>McNemar's test on the test pixels: the pixels right in one "
         "map only, &chi;&sup2; with continuity correction (|b &minus; c| &minus; 1, not below 0) "
         "and its p with 1 degree of freedom; no such pixel gives &chi;&sup2; 0, p 1.</p>\n"
         "<table id=\"mcnemar\">\n<tr><th>stages</th><th>right only in the first</th>"
         "<th>right only in the second</th><th>&chi;&sup2;</th><th>p</th></tr>\n";
    for (const StageComparison &m : page.comparisons)
      h += "<tr><td>" + html_escaped(m.first) + " &rarr; " + html_escaped(m.second) + "</td><td>" +
           std::to_string(m.test.first_only) + "</td><td>" + std::to_string(m.test.second_only) +
           "</td><td>" + number_text(m.test.chi2, 2) + "</td><td>" + p_value_text(m.test.p) +
           "</td></tr>\n";
    h += "</table>\n";
  }

  // Per class: the pixel counts, then producer's accuracy, user's accuracy
  // and F1 of every stage, each a group of columns.
  h += "<h2>Per class</h2>\n<p>Producer's accuracy (recall), user's accuracy (precision) and F1, "
       "in %.</p>\n<div class=\"wide\"><table id=\"per-class\">\n<tr><th rowspan=\"2\">class</th>" +
       std::string(named ? "<th rowspan=\"2\">name</th>" : "") +
       "<th rowspan=\"2\">pixels</th><th rowspan=\"2\">train</th><th rowspan=\"2\">test</th>";
  // These three titles, the count of 3 below and the entries of kClassFigures must correspond in
  // number and order, or figures would appear under the wrong heading.
  for (const char *title : {"producer's", "user's", "F1"})
    h += "<th colspan=\"" + std::to_string(maps.size()) + "\">" + title + "</th>";
  h += "</tr>\n<tr>";
  for (size_t g = 0; g < 3; ++g)
    for (const StageRecord *r : maps) h += "<th>" + html_escaped(r->name) + "</th>";
  h += "</tr>\n";
  std::vector<AccuracySpread> spreads;  // each stage's, over its draws (if any)
  // Computed once per stage instead of once per cell; `spreads[m]` belongs to `maps[m]`.
  for (const StageRecord *r : maps) spreads.push_back(spread_of(r->draws));
  for (uint32_t c : labels) {
    // The test count is derived as all labelled pixels of the class less the training ones: 50
    // pixels with 5 in training show 45.
    h += "<tr><td>" + label_cell(c) + "</td>" + name_cell(c) + "<td>" +
         std::to_string(split.pixels_per_class[c]) + "</td><td>" +
         std::to_string(split.train_per_class[c]) + "</td><td>" +
         std::to_string(split.pixels_per_class[c] - split.train_per_class[c]) + "</td>";
    // Figures in the outer loop and stages in the inner one, the same nesting as the header row
    // with the stage names.
    for (const ClassFigure &figure : kClassFigures)
      for (size_t m = 0; m < maps.size(); ++m)
        h += "<td>" + class_figure_text(*maps[m], spreads[m], figure, c) + "</td>";
    h += "</tr>\n";
  }
  h += "</table></div>\n";

  h += "<h2>Confusion matrices</h2>\n<p>Rows: reference class; columns: predicted class "
       "(0: no class); test pixels only.</p>\n";
  // With several draws these matrices are still those of `accuracy`, the first draw's, like the
  // maps; they are not summed or averaged.
  for (const StageRecord *r : maps) {
    h += "<h3>" + html_escaped(r->name) + "</h3>\n<table class=\"confusion\">\n<tr><th></th>" +
         std::string(named ? "<th></th>" : "");
    for (uint32_t p : labels) h += "<th>" + label_cell(p) + "</th>";
    h += "<th>0</th></tr>\n";
    const std::vector<std::vector<size_t>> rows = confusion_rows(r->accuracy, labels);
    for (size_t t = 0; t < rows.size(); ++t) {
      h += "<tr><th>" + label_cell(labels[t]) + "</th>" +
           (named ? "<th>" + html_escaped(class_name(page.class_names, page.label_names[labels[t]])) +
                        "</th>"
                  : std::string());
      // Columns follow the same label order as rows, so equal positions mean a correct prediction.
      // The last column, for no class, has an index beyond any row's and is therefore never
      // shaded.
      for (size_t p = 0; p < rows[t].size(); ++p)
        h += std::string(p == t ? "<td class=\"diagonal\">" : "<td>") + std::to_string(rows[t][p]) +
             "</td>";
      h += "</tr>\n";
    }
    h += "</table>\n";
  }

  // The JSON text is shown exactly as given, and <pre> keeps its line breaks. Escaping is needed
  // since names or paths within it may hold characters that HTML would take as markup.
  h += "<h2>Parameters</h2>\n<pre id=\"parameters\">" + html_escaped(page.parameters_json) +
       "</pre>\n</body>\n</html>\n";
  return h;
}

}  // namespace quindor
