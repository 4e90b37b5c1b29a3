#include "cli/plot.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "cli/controls.h"
#include "cli/filter_response.h"

namespace quillmoor::cli {

namespace {

constexpr int kWidth = 1280;
constexpr int kLeft = 110;  // room for the amplitude axis and the panel names
constexpr int kRight = 40;
constexpr int kPlotWidth = kWidth - kLeft - kRight;
constexpr int kTop = 84;
constexpr int kWaveHeight = 170;
constexpr int kWaveGap = 60;
constexpr int kFilterHeight = 260;
constexpr int kHeight = kTop + 3 * (kWaveHeight + kWaveGap) + 30 + kFilterHeight + 60;

struct Rgb {
  double r, g, b;
};
constexpr Rgb kInk{0.10, 0.10, 0.12};
constexpr Rgb kGrid{0.86, 0.87, 0.89};
constexpr Rgb kTraceColors[3] = {{0.35, 0.35, 0.40}, {0.10, 0.40, 0.75}, {0.80, 0.30, 0.15}};
constexpr Rgb kCurveColors[] = {
    {0.10, 0.45, 0.25}, {0.60, 0.20, 0.60}, {0.85, 0.55, 0.05}, {0.15, 0.55, 0.70}};

void SetColor(cairo_t* cr, Rgb c) {
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
}

void Text(cairo_t* cr, double x, double y, const std::string& text, double size, double align = 0.0,
          bool bold = false) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  cairo_text_extents(cr, text.c_str(), &e);
  cairo_move_to(cr, x - align * e.x_advance, y);
  cairo_show_text(cr, text.c_str());
}

// A line of text within `width` from x: at `size` where it fits, else smaller down to
// `smallest`, and beyond that cut short with an ellipsis.
void FittedText(cairo_t* cr, double x, double y, std::string text, double size, double smallest,
                double width, bool bold = false) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  const auto advance = [cr](const std::string& t, double at) {
    cairo_set_font_size(cr, at);
    cairo_text_extents_t e;
    cairo_text_extents(cr, t.c_str(), &e);
    return e.x_advance;
  };
  // Text does not scale exactly with its size (glyphs snap to pixels): smaller in small steps.
  const double natural = advance(text, size);
  if (natural > width) size = std::max(smallest, size * width / natural);
  while (size > smallest && advance(text, size) > width) size = std::max(smallest, size - 0.25);
  if (advance(text, size) > width) {
    // Whole UTF-8 characters off the end until the rest and an ellipsis fit.
    while (!text.empty() && advance(text + "\u2026", size) > width) {
      while (!text.empty()) {
        const auto last = static_cast<unsigned char>(text.back());
        text.pop_back();
        if ((last & 0xC0) != 0x80) break;
      }
    }
    text += "\u2026";
  }
  Text(cr, x, y, text, size, 0.0, bold);
}

// A tick step of 1, 2 or 5 times a power of ten giving at most `ticks` steps over `span`.
double NiceStep(double span, int ticks) {
  const double raw = span / ticks;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * power >= raw) return m * power;
  }
  return 10.0 * power;
}

std::string Number(double v, double step) {
  char text[32];
  const int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string Hertz(double f) {
  char text[32];
  if (f >= 1000.0) {
    std::snprintf(text, sizeof text, f >= 10000.0 ? "%.0fk" : "%.3gk", f / 1000.0);
  } else {
    std::snprintf(text, sizeof text, "%.0f", f);
  }
  return text;
}

std::string KiloHertz(double f) {
  char text[32];
  std::snprintf(text, sizeof text, f >= 1000.0 ? "%.2f kHz" : "%.0f Hz",
                f >= 1000.0 ? f / 1000.0 : f);
  return text;
}

void Frame(cairo_t* cr, double x, double y, double w, double h) {
  SetColor(cr, kInk);
  cairo_set_line_width(cr, 1.0);
  cairo_rectangle(cr, x + 0.5, y + 0.5, w, h);
  cairo_stroke(cr);
}

// A line down a panel at x, or across the panels' width at y, on the pixel grid.
void VerticalLine(cairo_t* cr, double x, double top, double bottom) {
  cairo_move_to(cr, std::round(x) + 0.5, top);
  cairo_line_to(cr, std::round(x) + 0.5, bottom);
  cairo_stroke(cr);
}
void HorizontalLine(cairo_t* cr, double y) {
  cairo_move_to(cr, kLeft, std::round(y) + 0.5);
  cairo_line_to(cr, kLeft + kPlotWidth, std::round(y) + 0.5);
  cairo_stroke(cr);
}

void DashedVerticalLine(cairo_t* cr, double x, double top, double bottom) {
  const double dashes[] = {4.0, 3.0};
  cairo_set_dash(cr, dashes, 2, 0);
  VerticalLine(cr, x, top, bottom);
  cairo_set_dash(cr, nullptr, 0, 0);
}

// A panel's frame, its name `name_gap` above it, and the names of its axes: the one across
// `x_name_gap` below the panel, the one down the side turned beside it.
struct PanelNames {
  std::string name;
  double name_gap;
  std::string x_name;
  double x_name_gap;
  std::string y_name;
};
void PanelLabels(cairo_t* cr, double top, double height, const PanelNames& names) {
  Frame(cr, kLeft, top, kPlotWidth, height);
  SetColor(cr, kInk);
  Text(cr, kLeft, top - names.name_gap, names.name, 14, 0.0, true);
  Text(cr, kLeft + kPlotWidth, top + height + names.x_name_gap, names.x_name, 12, 1.0);
  cairo_save(cr);
  cairo_translate(cr, 30, top + height / 2.0);
  cairo_rotate(cr, -std::numbers::pi / 2);
  Text(cr, 0, 0, names.y_name, 12, 0.5);
  cairo_restore(cr);
}

// The waveform panels: time across, one amplitude scale shared by all three.
struct WaveScale {
  double duration;
  double time_step;
  double amplitude;  // the top of the scale
  double amplitude_step;

  double X(double seconds) const { return kLeft + seconds / duration * kPlotWidth; }
};

// The grid of a waveform panel whose top is `top`, with the time and amplitude ticks.
void WaveAxes(cairo_t* cr, double top, const WaveScale& scale) {
  const double mid = top + kWaveHeight / 2.0;
  const double half = kWaveHeight / 2.0;
  cairo_set_line_width(cr, 1.0);
  for (double t = 0.0; t <= scale.duration + 1e-9; t += scale.time_step) {
    const double x = scale.X(t);
    SetColor(cr, kGrid);
    VerticalLine(cr, x, top, top + kWaveHeight);
    SetColor(cr, kInk);
    Text(cr, x, top + kWaveHeight + 16, Number(t, scale.time_step), 11, 0.5);
  }
  for (double a = -scale.amplitude; a <= scale.amplitude + 1e-12; a += scale.amplitude_step) {
    const double y = mid - a / scale.amplitude * half;
    SetColor(cr, kGrid);
    HorizontalLine(cr, y);
    SetColor(cr, kInk);
    Text(cr, kLeft - 6, y + 4, Number(std::fabs(a) < 1e-12 ? 0.0 : a, scale.amplitude_step), 11,
         1.0);
  }
}

// A signal, as the range of its samples in each column.
void WaveTrace(cairo_t* cr, double top, const WaveScale& scale, const std::vector<float>& low,
               const std::vector<float>& high, Rgb color) {
  const double mid = top + kWaveHeight / 2.0;
  const double half = kWaveHeight / 2.0;
  SetColor(cr, color);
  const double column_width = static_cast<double>(kPlotWidth) / Plot::kColumns;
  for (int c = 0; c < Plot::kColumns; ++c) {
    const double high_y = mid - high[static_cast<size_t>(c)] / scale.amplitude * half;
    const double low_y = mid - low[static_cast<size_t>(c)] / scale.amplitude * half;
    cairo_rectangle(cr, kLeft + c * column_width, high_y, column_width + 0.3,
                    std::max(low_y - high_y, 0.8));
  }
  cairo_fill(cr);
}

// The setting changes, as dashed lines; `labelled` also names them.
void WaveMarkers(cairo_t* cr, double top, const WaveScale& scale,
                 const std::vector<Plot::Marker>& markers, bool labelled) {
  for (size_t k = 0; k < markers.size(); ++k) {
    const Plot::Marker& m = markers[k];
    const double x = scale.X(m.seconds);
    if (x > kLeft + kPlotWidth) continue;
    cairo_set_source_rgb(cr, 0.75, 0.1, 0.1);
    DashedVerticalLine(cr, x, top, top + kWaveHeight);
    // Labels of neighbouring changes go on three staggered rows.
    if (labelled) Text(cr, x + 4, top + 12 + 13.0 * static_cast<double>(k % 3), m.label, 11);
  }
}

// The filter panel: frequency across on a logarithmic axis from 10 Hz to half the sample rate,
// gain in dB down the side.
struct ResponseScale {
  double top;
  double nyquist;
  double db_top;
  static constexpr double kLowest = 10.0;
  static constexpr double kDbBottom = -72.0;

  double X(double f) const {
    return kLeft + std::log(f / kLowest) / std::log(nyquist / kLowest) * kPlotWidth;
  }
  double Y(double db) const {
    db = std::clamp(db, kDbBottom, db_top);
    return top + (db_top - db) / (db_top - kDbBottom) * kFilterHeight;
  }
  // The frequency at a fraction of the way across.
  double At(double fraction) const { return kLowest * std::pow(nyquist / kLowest, fraction); }
};

// The grid of the filter panel: 1, 2 and 5 of each decade across, every 12 dB down the side.
void ResponseAxes(cairo_t* cr, const ResponseScale& scale) {
  cairo_set_line_width(cr, 1.0);
  for (double decade = 10.0; decade < scale.nyquist; decade *= 10.0) {
    for (double m : {1.0, 2.0, 5.0}) {
      const double f = decade * m;
      if (f < ResponseScale::kLowest || f > scale.nyquist) continue;
      const double x = scale.X(f);
      SetColor(cr, kGrid);
      VerticalLine(cr, x, scale.top, scale.top + kFilterHeight);
      SetColor(cr, kInk);
      Text(cr, std::round(x) + 0.5, scale.top + kFilterHeight + 16, Hertz(f), 11, 0.5);
    }
  }
  for (double db = ResponseScale::kDbBottom; db <= scale.db_top + 1e-9; db += 12.0) {
    const double y = scale.Y(db);
    SetColor(cr, db == 0.0 ? Rgb{0.6, 0.6, 0.62} : kGrid);
    HorizontalLine(cr, y);
    SetColor(cr, kInk);
    Text(cr, kLeft - 6, std::round(y) + 0.5 + 4, Number(db, 1.0), 11, 1.0);
  }
}

Rgb CurveColor(size_t i) {
  return kCurveColors[i % std::size(kCurveColors)];
}

// Each setting's magnitude response, with its corner frequency as a dashed line, clipped to the
// panel.
void ResponseCurves(cairo_t* cr, const ResponseScale& scale,
                    const std::vector<Plot::FilterSetting>& filters,
                    const std::vector<Biquad>& designs, float sample_rate) {
  cairo_rectangle(cr, kLeft, scale.top, kPlotWidth, kFilterHeight);
  cairo_save(cr);
  cairo_clip(cr);
  for (size_t i = 0; i < designs.size(); ++i) {
    SetColor(cr, CurveColor(i));
    cairo_set_line_width(cr, 2.0);
    for (int p = 0; p <= kPlotWidth; ++p) {
      const double freq = scale.At(static_cast<double>(p) / kPlotWidth);
      const double y = scale.Y(MagnitudeDb(designs[i], freq, sample_rate));
      if (p == 0) {
        cairo_move_to(cr, kLeft + p, y);
      } else {
        cairo_line_to(cr, kLeft + p, y);
      }
    }
    cairo_stroke(cr);
    const double corner = CornerFrequency(filters[i].cutoff, sample_rate);
    cairo_set_line_width(cr, 1.0);
    DashedVerticalLine(cr, scale.X(corner), scale.top, scale.top + kFilterHeight);
  }
  cairo_restore(cr);
}

// One line per filter setting, in its curve's colour, at the panel's foot.
void ResponseLegend(cairo_t* cr, const ResponseScale& scale,
                    const std::vector<Plot::FilterSetting>& filters,
                    const std::vector<Biquad>& designs, float sample_rate) {
  for (size_t i = 0; i < filters.size(); ++i) {
    const Plot::FilterSetting& f = filters[i];
    char text[200];
    std::snprintf(text, sizeof text,
                  "cutoff %.3g, resonance %.3g: corner %s (dashed), Q %.2f, gain at 0 Hz %+.1f dB",
                  host::HostUnitsFromSample(f.cutoff), host::HostUnitsFromSample(f.resonance),
                  KiloHertz(CornerFrequency(f.cutoff, sample_rate)).c_str(),
                  QualityFactor(f.resonance),
                  std::round(MagnitudeDb(designs[i], 0.0, sample_rate) * 10.0) / 10.0 + 0.0);
    std::string line = text;
    if (filters.size() > 1) {
      char from[40];
      std::snprintf(from, sizeof from, "from %.3g s: ", f.from_seconds);
      line = from + line;
    }
    const double ly =
        scale.top + kFilterHeight - 14 - 18.0 * static_cast<double>(filters.size() - 1 - i);
    SetColor(cr, CurveColor(i));
    cairo_rectangle(cr, kLeft + 12, ly - 9, 18, 4);
    cairo_fill(cr);
    Text(cr, kLeft + 36, ly - 3, line, 12);
  }
}

}  // namespace

Plot::Plot(int64_t frames, float sample_rate)
    : m_frames(std::max<int64_t>(frames, 1)), m_sample_rate(sample_rate) {
  for (Trace& t : m_traces) {
    t.low.assign(kColumns, 0.0f);
    t.high.assign(kColumns, 0.0f);
  }
}

void Plot::Add(const float* input, const float* left, const float* right, int64_t count) {
  const float* signals[3] = {input, left, right};
  for (int64_t i = 0; i < count; ++i, ++m_added) {
    const auto column =
        static_cast<size_t>(std::min<int64_t>(kColumns - 1, m_added * kColumns / m_frames));
    for (int s = 0; s < 3; ++s) {
      const float v = signals[s] != nullptr ? signals[s][i] : 0.0f;
      if (!std::isfinite(v)) continue;
      Trace& t = m_traces[s];
      t.low[column] = std::min(t.low[column], v);
      t.high[column] = std::max(t.high[column], v);
      t.peak = std::max(t.peak, std::fabs(static_cast<double>(v)));
    }
  }
}

std::unique_ptr<TempFile> Plot::Draw(const std::string& path) const {
  auto file = std::make_unique<TempFile>(path);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  SetColor(cr, kInk);
  FittedText(cr, kLeft, 34, title, 22, 14, kPlotWidth, true);
  FittedText(cr, kLeft, 60, subtitle, 13, 9, kPlotWidth);
  DrawWaveforms(cr);
  DrawResponse(cr);

  cairo_destroy(cr);
  cairo_surface_flush(surface);
  const cairo_status_t status = cairo_surface_write_to_png(surface, file->Path().c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    throw UsageError{"cannot write '" + path + "': " + cairo_status_to_string(status)};
  }
  return file;
}

void Plot::DrawWaveforms(cairo_t* cr) const {
  // The panels share one amplitude scale so the echoes' levels compare with the input's.
  double peak = 0.0;
  for (const Trace& t : m_traces) peak = std::max(peak, t.peak);
  WaveScale scale;
  scale.duration = static_cast<double>(m_frames) / m_sample_rate;
  scale.time_step = NiceStep(scale.duration, 14);
  scale.amplitude_step = NiceStep(std::max(peak, 1e-3), 2);
  scale.amplitude =
      scale.amplitude_step * std::ceil(std::max(peak, 1e-3) / scale.amplitude_step - 1e-9);
  const char* names[3] = {"Input", "Out Left", "Out Right"};

  for (int s = 0; s < 3; ++s) {
    const double top = kTop + s * (kWaveHeight + kWaveGap) + 10;
    const Trace& t = m_traces[s];
    WaveAxes(cr, top, scale);
    WaveTrace(cr, top, scale, t.low, t.high, kTraceColors[s]);
    WaveMarkers(cr, top, scale, markers, s == 0);
    PanelLabels(cr, top, kWaveHeight, {names[s], 6, "time (s)", 32, "amplitude"});
    char peak_text[64];
    std::snprintf(peak_text, sizeof peak_text, "peak %.3f", t.peak);
    Text(cr, kLeft + kPlotWidth, top - 6, peak_text, 11, 1.0);
  }
}

void Plot::DrawResponse(cairo_t* cr) const {
  ResponseScale scale;
  scale.top = kTop + 3 * (kWaveHeight + kWaveGap) + 40;
  scale.nyquist = m_sample_rate / 2.0;
  // The gain axis reaches the highest peak of the responses, rounded up to 6 dB.
  std::vector<Biquad> designs;
  double db_top = 0.0;
  for (const FilterSetting& f : filters) {
    designs.push_back(DesignLowPass(f.cutoff, f.resonance));
    for (int i = 0; i <= 400; ++i) {
      db_top = std::max(db_top, MagnitudeDb(designs.back(), scale.At(i / 400.0), m_sample_rate));
    }
  }
  scale.db_top = 6.0 * std::ceil(db_top / 6.0 + 1e-9);

  ResponseAxes(cr, scale);
  ResponseCurves(cr, scale, filters, designs, m_sample_rate);
  ResponseLegend(cr, scale, filters, designs, m_sample_rate);
  PanelLabels(cr, scale.top, kFilterHeight,
              {"Feedback low-pass: magnitude response", 8, "frequency (Hz)", 34, "gain (dB)"});
}

}  // namespace quillmoor::cli
